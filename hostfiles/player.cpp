// The player file.  Both operations scan the whole file inside its lock;
// the file is small (one record per player), so a scan is cheap.
//
// WritePlayer writes the complete new contents into the temporary file,
// has the system put it on disk, and then puts it in the place of the
// player file in one step.  Whatever fails, the player file is either the
// old one or the new one, never a mix, and every other player's record is
// byte for byte as it was.  The new file takes over the old one's group,
// mode and (where the node may) owner, so nodes that run as different users
// of one group go on sharing it.
//
// Two nodes can both be inside WritePlayer: a waiter that has waited out
// the stale limit breaks the lock, even one a live but slow node still
// holds (lockfile.h).  Each rewrite therefore writes a temporary file of
// its own (a new file under the shared name), and only the rewrite whose
// file still bears the name puts it in place; the other ends with the
// error and changes nothing.  Sharing one file, the later rewrite would
// empty it while the earlier one put it in the place of the player file.
#include "hostfiles/player.h"

#include <cstring>
#include <string>

#include "hostfiles/lockfile.h"
#include "platform/console/screen.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"

String255 PlayerRecord::Name() const {
  String255 name;
  std::size_t length = bytes[kPlayerName];
  for (std::size_t i = 0; i < length && 1 + i < bytes.size(); ++i) name += static_cast<char>(bytes[1 + i]);
  return name;
}

void PlayerRecord::SetName(std::string_view name) {
  std::size_t length = name.size() < 255 ? name.size() : 255;
  if (length > bytes.size() - 1) length = bytes.size() - 1;
  bytes[kPlayerName] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < length; ++i) bytes[1 + i] = static_cast<std::uint8_t>(name[i]);
}

std::int16_t PlayerRecord::Get16(std::size_t offset) const {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)));
}

std::int32_t PlayerRecord::Get32(std::size_t offset) const {
  std::uint32_t v = static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
                    (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
                    (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
  return static_cast<std::int32_t>(v);
}

void PlayerRecord::Set16(std::size_t offset, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  bytes[offset] = static_cast<std::uint8_t>(u & 0xFF);
  bytes[offset + 1] = static_cast<std::uint8_t>(u >> 8);
}

void PlayerRecord::Set32(std::size_t offset, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Compared in place, a character at a time: a scan of the player file
// makes this comparison once per record.
PlayerKey MakePlayerKey(std::string_view name) {
  PlayerKey key;
  key.length = name.size() > 255 ? 255 : name.size();
  for (std::size_t i = 0; i < key.length; ++i) key.upper[i] = UpCase(name[i]);
  return key;
}

// The key is upper-cased once per scan; per record the length decides most
// cases, and the last character is tried before the rest, since names of
// one length often share their beginning.
bool PlayerKeyMatches(const std::uint8_t* record, const PlayerKey& key) {
  std::size_t length = record[kPlayerName];
  if (length > kPlayerRecordSize - 1) length = kPlayerRecordSize - 1;
  if (length != key.length) return false;
  if (length == 0) return true;
  if (UpCase(static_cast<char>(record[length])) != key.upper[length - 1]) return false;
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (UpCase(static_cast<char>(record[1 + i])) != key.upper[i]) return false;
  }
  return true;
}

bool PlayerNameMatchesBytes(const std::uint8_t* record, std::string_view name) {
  return PlayerKeyMatches(record, MakePlayerKey(name));
}

bool PlayerNameMatches(const PlayerRecord& record, std::string_view name) {
  return PlayerNameMatchesBytes(record.bytes.data(), name);
}

namespace {

// The number of records in the open player file.  A file whose length is
// not a whole number of records is broken: a scan would meet the short
// piece and a rewrite would drop it, so it is a read error before anything
// is read or written.  A failed status query is an error as well, never the
// end of the file (a rewrite that stopped there would cut the file short).
std::uint16_t CountRecords(RecordFile& file, std::uint32_t& count) {
  if (std::uint16_t rc = RecordCount(file, count)) return rc;
  // The same descriptor counted in records of one byte is the file's length.
  RecordFile asBytes = file;
  asBytes.recordSize = 1;
  std::uint32_t length = 0;
  if (std::uint16_t rc = RecordCount(asBytes, length)) return rc;
  if (static_cast<std::uint64_t>(length) != static_cast<std::uint64_t>(count) * kPlayerRecordSize)
    return kDosDiskReadError;
  return kDosOk;
}

}  // namespace

void ReadPlayer(PlayerRecord& record, std::string_view name) {
  HeldLock lock(kPlayerLockName);
  RecordFile file;
  IoCheck(RecordOpen(file, kPlayerFile, kPlayerRecordSize), kPlayerFile);
  std::uint32_t count = 0;
  IoCheck(CountRecords(file, count), kPlayerFile);
  // Names are compared where the records lie in the read window; only the
  // record that matches (or, with none, the last one) is copied out.
  bool found = false;
  const PlayerKey key = MakePlayerKey(name);
  const std::uint8_t* view = nullptr;
  for (std::uint32_t i = 0; i < count && !found; ++i) {
    IoCheck(RecordReadView(file, view), kPlayerFile);
    found = PlayerKeyMatches(view, key);
  }
  if (view != nullptr) std::memcpy(record.bytes.data(), view, kPlayerRecordSize);
  IoCheck(RecordClose(file), kPlayerFile);
  lock.Release();
  // Meant for the sysop: the local screen, never the caller's line.
  if (!found) ScreenWriteLn("Player Not Found Error");
}

namespace {

// One rewrite of the player file, from its locks to the new file in its
// place.  The locks are taken as the rewrite is made, in the order
// temporary file, player file, and given back in the other order when it
// ends.
struct PlayerRewrite {
  HeldLock tempLock{kPlayerTempFile};
  HeldLock playerLock{kPlayerLockName};
  std::string target;    // the file replaced: the player file, or the file its link leads to
  std::string tempName;  // the temporary file beside it; empty until its create is tried
  RecordFile temp, player;
  FileIdentity made;  // the temporary file as made
};

// What a rewrite came to: kDosOk, or the first failure and the file it is
// reported under.
struct RewriteStatus {
  std::uint16_t code = kDosOk;
  const char* file = nullptr;
};

// The new contents go to the temporary file, which the system puts on disk
// before it takes the player file's place; the first step that fails ends
// the rewrite with its status.
RewriteStatus RunRewrite(PlayerRewrite& w, const PlayerRecord& record, const PlayerKey& key) {
  if (std::uint16_t rc = FileReplaceTarget(kPlayerFile, w.target)) return {rc, kPlayerFile};
  w.tempName = NameBeside(w.target, kPlayerTempFile);
  if (std::uint16_t rc = RecordCreateNew(w.temp, w.tempName, kPlayerRecordSize, w.made)) return {rc, kPlayerTempFile};
  if (std::uint16_t rc = RecordOpen(w.player, w.target, kPlayerRecordSize)) return {rc, kPlayerFile};
  std::uint32_t count = 0;
  if (std::uint16_t rc = CountRecords(w.player, count)) return {rc, kPlayerFile};
  PlayerRecord current;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (std::uint16_t rc = RecordRead(w.player, current.bytes.data())) return {rc, kPlayerFile};
    const PlayerRecord& out = PlayerKeyMatches(current.bytes.data(), key) ? record : current;
    if (std::uint16_t rc = RecordWrite(w.temp, out.bytes.data())) return {rc, kPlayerTempFile};
  }
  if (std::uint16_t rc = RecordSync(w.temp)) return {rc, kPlayerTempFile};
  if (std::uint16_t rc = RecordClose(w.player)) return {rc, kPlayerFile};
  // Still open, the temporary file keeps its identity until it is in place.
  if (std::uint16_t rc = FileReplaceMade(w.tempName, w.made, w.target, HeldLockFiles())) return {rc, kPlayerFile};
  if (std::uint16_t rc = RecordClose(w.temp)) return {rc, kPlayerTempFile};
  return {};
}

// The one way a rewrite fails: the files it opened are closed, the
// temporary file goes (unless another rewrite has put its own file under
// the name since), the player file stays as it was, and the program ends
// with the error; the exit procedure gives the locks back.  A rewrite whose
// locks were broken meanwhile (this node was stopped past the stale limit,
// and another took the file over: its temporary file gone, or its own in
// its place) ends with the broken lock's error instead of the step's.
[[noreturn]] void FailRewrite(PlayerRewrite& w, const RewriteStatus& status) {
  if (!w.tempName.empty()) {
    if (w.temp.fd >= 0) (void)RecordClose(w.temp);
    if (w.player.fd >= 0) (void)RecordClose(w.player);
    (void)FileDeleteMade(w.tempName, w.made);
  }
  EndIfLockBroken();
  RunError(status.code, status.file);
}

}  // namespace

// A player file that is a symbolic link (kept elsewhere by the sysop) is
// rewritten where it lies, with its temporary file beside it, and the link
// stays; one of several hard links is refused before anything is written,
// since replacing it would leave the other names on the old records.
void WritePlayer(const PlayerRecord& record, std::string_view name) {
  PlayerRewrite rewrite;
  const RewriteStatus status = RunRewrite(rewrite, record, MakePlayerKey(name));
  if (status.code != kDosOk) FailRewrite(rewrite, status);
}
