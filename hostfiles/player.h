// The host game's player file: records of 236 bytes, packed, little-endian,
// no header.  The module names seven fields and carries every other byte
// through unchanged, so the record is kept as its bytes with accessors for
// the named fields.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/dos/strings.h"

constexpr std::uint16_t kPlayerRecordSize = 236;
constexpr const char* kPlayerFile = "player.dat";
constexpr const char* kPlayerLockName = "Player.Dat";  // the spelling the lock is taken under
constexpr const char* kPlayerTempFile = "dTemp.zzz";

// Field offsets.
constexpr std::size_t kPlayerName = 0;  // length byte, then the characters
constexpr std::size_t kPlayerHitPoints = 72;
constexpr std::size_t kPlayerMaxHitPoints = 78;
constexpr std::size_t kPlayerGold = 109;
constexpr std::size_t kPlayerLevel = 127;
constexpr std::size_t kPlayerStatus = 154;
constexpr std::size_t kPlayerGems = 156;

constexpr std::uint8_t kStatusKilledInHouse = 5;

struct PlayerRecord {
  std::array<std::uint8_t, kPlayerRecordSize> bytes{};

  String255 Name() const;
  std::int16_t HitPoints() const { return Get16(kPlayerHitPoints); }
  std::int16_t MaxHitPoints() const { return Get16(kPlayerMaxHitPoints); }
  std::int32_t Gold() const { return Get32(kPlayerGold); }
  std::int16_t Level() const { return Get16(kPlayerLevel); }
  std::uint8_t Status() const { return bytes[kPlayerStatus]; }
  std::int16_t Gems() const { return Get16(kPlayerGems); }

  void SetName(std::string_view name);  // for the host stand-in and tests
  void SetHitPoints(std::int16_t v) { Set16(kPlayerHitPoints, v); }
  void SetMaxHitPoints(std::int16_t v) { Set16(kPlayerMaxHitPoints, v); }
  void SetGold(std::int32_t v) { Set32(kPlayerGold, v); }
  void SetLevel(std::int16_t v) { Set16(kPlayerLevel, v); }
  void SetStatus(std::uint8_t v) { bytes[kPlayerStatus] = v; }
  void SetGems(std::int16_t v) { Set16(kPlayerGems, v); }

  std::int16_t Get16(std::size_t offset) const;
  std::int32_t Get32(std::size_t offset) const;
  void Set16(std::size_t offset, std::int16_t v);
  void Set32(std::size_t offset, std::int32_t v);
};

// True when the record's name, upper-cased, is the upper-cased key.
bool PlayerNameMatches(const PlayerRecord& record, std::string_view name);
// The same on the bytes of a record as it lies in the file.
bool PlayerNameMatchesBytes(const std::uint8_t* record, std::string_view name);
// A name made ready for a scan: cut at 255 and upper-cased once.
struct PlayerKey {
  std::array<char, 255> upper{};
  std::size_t length = 0;
};
PlayerKey MakePlayerKey(std::string_view name);
bool PlayerKeyMatches(const std::uint8_t* record, const PlayerKey& key);

// Finds the first record of that name; "Player Not Found Error" when none.
void ReadPlayer(PlayerRecord& record, std::string_view name);
// Replaces every record of that name with `record`, keeping the order of
// all records.  The player file is replaced whole: it is never left cut
// short or half-written.
void WritePlayer(const PlayerRecord& record, std::string_view name);
