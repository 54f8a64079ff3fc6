// A sysop's change to a player's fields (player_edit.h).
#include "trovhost/player_edit.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "hostfiles/lockfile.h"
#include "trovhost/trovhost.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

}  // namespace

std::string ApplyPlayerField(PlayerRecord& record, const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string::npos) return "not FIELD=VALUE: " + assignment;
  const std::string field = Lower(assignment.substr(0, eq));
  const std::string text = assignment.substr(eq + 1);
  if (field == "name") {
    if (text.empty() || text.size() > kNameChars)
      return "a name has 1 to " + std::to_string(kNameChars) + " characters";
    SetPaddedName(record, text);
    return {};
  }
  const bool wide = field == "gold";
  const bool byte = field == "status";
  if (field != "level" && field != "hp" && field != "maxhp" && field != "gems" && !wide && !byte) {
    return "unknown field " + field;
  }
  const std::optional<long> value = byte   ? WholeNumber(text, 0, 255)
                                    : wide ? WholeNumber(text, INT32_MIN, INT32_MAX)
                                           : WholeNumber(text, INT16_MIN, INT16_MAX);
  if (!value) return "bad value for " + field + ": " + text;
  const auto v16 = static_cast<std::int16_t>(*value);
  if (field == "level") record.SetLevel(v16);
  if (field == "hp") record.SetHitPoints(v16);
  if (field == "maxhp") record.SetMaxHitPoints(v16);
  if (field == "gems") record.SetGems(v16);
  if (wide) record.SetGold(static_cast<std::int32_t>(*value));
  if (byte) record.SetStatus(static_cast<std::uint8_t>(*value));
  return {};
}

EditResult SetPlayerFields(long number, const std::vector<std::string>& assignments, std::string& problem) {
  problem.clear();
  // Every assignment is judged before the lock is taken: a bad one writes
  // nothing and keeps no node waiting.
  PlayerRecord scratch;
  for (const std::string& a : assignments) {
    if (problem = ApplyPlayerField(scratch, a); !problem.empty()) return EditResult::kBadField;
  }
  int error = 0;
  EditResult result = EditResult::kChanged;
  {
    // Read under the lock: a rewrite between a read outside it and the
    // write below would be undone by the write.
    HeldLock lock(kPlayerLockName);
    std::optional<std::vector<PlayerRecord>> records = LoadPlayers(".");
    if (!records) {
      error = errno;
      problem = std::string("cannot read ") + kPlayerFile;
      result = EditResult::kFailed;
    } else if (number < 1 || static_cast<std::size_t>(number) > records->size()) {
      problem = "no player " + std::to_string(number);
      result = EditResult::kNoPlayer;
    } else {
      PlayerRecord& record = (*records)[static_cast<std::size_t>(number - 1)];
      for (const std::string& a : assignments) (void)ApplyPlayerField(record, a);
      std::string data;
      for (const PlayerRecord& r : *records) data.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
      if (!ReplaceFile(kPlayerFile, data)) {
        error = errno;
        problem = std::string("cannot write ") + kPlayerFile + ": " + std::strerror(error);
        result = EditResult::kFailed;
      }
    }
  }
  // The lock's release makes calls of its own: errno says why the file
  // failed, not what the release met.
  errno = error;
  return result;
}
