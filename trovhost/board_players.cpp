// The players of other boards (board_players.h).
#include "trovhost/board_players.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "hostfiles/lockfile.h"
#include "platform/dos/strings.h"
#include "trovhost/trovhost.h"

namespace {

// The most lines the file is read for: one a player the game can hold.
constexpr std::size_t kMaxBoardLineBytes = 200;
constexpr std::size_t kMaxBoardFileBytes = kMaxPlayers * kMaxBoardLineBytes;
// Numbers tried after "Name-Tag" before a name is given up.
constexpr int kMaxNameNumber = 99;

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
    parts.push_back(line.substr(at, tab - at));
  }
  parts.push_back(line.substr(at));
  return parts;
}

std::vector<BoardPlayer> Parse(const std::string& data, const std::vector<PlayerRecord>& records) {
  std::vector<BoardPlayer> players;
  for (const std::string& line : TextLines(data)) {
    const std::vector<std::string> parts = Split(line);
    if (parts.size() != 4) continue;
    const std::optional<long> record = WholeNumber(parts[0], 1, static_cast<long>(kMaxPlayers));
    if (!record || static_cast<std::size_t>(*record) > records.size()) continue;
    if (TrimmedName(records[static_cast<std::size_t>(*record - 1)]) != parts[3]) continue;
    players.push_back({*record, parts[1], parts[2], parts[3]});
  }
  return players;
}

bool SameName(const std::string& a, const std::string& b) { return UpperCased(a) == UpperCased(b); }

std::string Cut(std::string text, std::size_t most) {
  if (text.size() > most) text.resize(most);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// `given` made fit for the name rule: a refused character becomes a dash.
std::string FitName(const std::string& given) {
  std::string name;
  for (const char c : given) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    name += letter || digit || c == ' ' || c == '-' || c == '\'' || c == '.' ? c : '-';
  }
  return Cut(name, kNameChars);
}

}  // namespace

std::string BoardRecordName(const std::string& board, const std::string& given, const std::vector<std::string>& taken) {
  const std::string fit = FitName(given);
  const auto free = [&](const std::string& name) {
    return ValidPlayerName(name) && std::find(taken.begin(), taken.end(), UpperCased(name)) == taken.end();
  };
  if (!ValidPlayerName(fit)) return "";
  if (free(fit)) return fit;
  const std::string tagged = "-" + board;
  const std::string withTag = Cut(fit, kNameChars - tagged.size()) + tagged;
  if (free(withTag)) return withTag;
  for (int number = 2; number <= kMaxNameNumber; ++number) {
    const std::string suffix = tagged + std::to_string(number);
    const std::string numbered = Cut(fit, kNameChars - suffix.size()) + suffix;
    if (free(numbered)) return numbered;
  }
  return "";
}

std::vector<BoardPlayer> LoadBoardPlayers(const std::string& dir) {
  std::string data;
  const std::string path = dir + "/" + kBoardPlayersFile;
  if (ReadHostFile(path, kMaxBoardFileBytes, ReadLinks::kSameDirectory, data) != ReadResult::kRead) return {};
  const std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
  if (!records) return {};
  return Parse(data, *records);
}

std::string BoardOfRecord(const std::string& dir, long record, const std::string& name) {
  for (const BoardPlayer& p : LoadBoardPlayers(dir)) {
    if (p.record == record && p.name == name) return p.board;
  }
  return "";
}

long TakeBoardPlayer(const std::string& board, const std::string& given, std::string& name, std::string& why) {
  HeldLock lock(kPlayerLockName);
  std::optional<std::string> data = ReadFile(kPlayerFile);
  if (!data || data->size() % kPlayerRecordSize != 0) {
    why = "the player file cannot be read";
    return 0;
  }
  const std::vector<PlayerRecord> records = RecordsOf(*data);
  std::string lines;
  const ReadResult read = ReadHostFile(kBoardPlayersFile, kMaxBoardFileBytes, ReadLinks::kSameDirectory, lines);
  if (read != ReadResult::kRead && read != ReadResult::kMissing) {
    why = std::string(kBoardPlayersFile) + " " + ReadFailure(read, kBoardPlayersFile);
    return 0;
  }
  const std::vector<BoardPlayer> known = Parse(lines, records);
  for (const BoardPlayer& p : known) {
    if (p.board == board && SameName(p.given, given)) {
      name = p.name;
      return p.record;
    }
  }
  if (records.size() >= kMaxPlayers) {
    why = "the game has " + std::to_string(kMaxPlayers) + " players";
    return 0;
  }
  std::vector<std::string> taken;
  for (const PlayerRecord& r : records) taken.push_back(UpperCased(TrimmedName(r)));
  name = BoardRecordName(board, given, taken);
  if (name.empty()) {
    why = "no player name can be made of \"" + given + "\"";
    return 0;
  }
  const PlayerRecord record = StartingRecord(name);
  data->append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
  if (!ReplaceFile(kPlayerFile, *data)) {
    why = std::string("the player file cannot be written (") + std::strerror(errno) + ")";
    return 0;
  }
  const long number = static_cast<long>(records.size() + 1);
  // Only the lines that still hold are kept: a line of a record that has
  // another name now would take that record from its player.
  std::vector<std::string> out;
  for (const BoardPlayer& p : known) {
    out.push_back(std::to_string(p.record) + "\t" + p.board + "\t" + p.given + "\t" + p.name);
  }
  out.push_back(std::to_string(number) + "\t" + board + "\t" + given + "\t" + name);
  if (!WriteFile(kBoardPlayersFile, Crlf(out))) {
    why = std::string("the file of boards' players cannot be written (") + std::strerror(errno) + ")";
    return 0;
  }
  return number;
}
