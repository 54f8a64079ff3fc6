// The DOOR32.SYS reader (door32.h).
#include "trovhost/door32.h"

#include <climits>
#include <string_view>
#include <vector>

#include "trovhost/trovhost.h"

namespace {

constexpr std::size_t kDoor32Lines = 11;
constexpr int kMaxNode = 255;

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

std::optional<Door32Info> ParseDoor32(const std::string& text, std::string& why) {
  std::vector<std::string> lines;
  for (std::string_view rest = text; !rest.empty() && lines.size() < kDoor32Lines;) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(Trimmed(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (lines.size() < kDoor32Lines) {
    why = "has " + std::to_string(lines.size()) + " lines, not the 11 of DOOR32.SYS";
    return std::nullopt;
  }
  const auto bad = [&why, &lines](std::size_t line, const char* what) {
    why = "line " + std::to_string(line) + " (" + what + ") is \"" + lines[line - 1] + "\"";
    return std::nullopt;
  };
  Door32Info info;
  const std::optional<long> comm = WholeNumber(lines[0], 0, 2);
  if (!comm) return bad(1, "the comm type: 0 local, 1 serial or 2 telnet");
  info.comm = static_cast<Door32Comm>(*comm);
  const std::optional<long> handle = WholeNumber(lines[1], kDoor32NoHandle, INT_MAX);
  if (!handle) return bad(2, "the comm handle: a descriptor number, or -1 for none");
  info.handle = static_cast<int>(*handle);
  info.baud = WholeNumber(lines[2], 0, LONG_MAX).value_or(0);
  info.bbsName = lines[3];
  info.realName = lines[5];
  info.alias = lines[6];
  const std::optional<long> minutes = WholeNumber(lines[8], 0, kMaxCallMinutes);
  if (!minutes) return bad(9, "the minutes left: 0 to 32767");
  info.minutes = *minutes;
  const std::optional<long> emulation = WholeNumber(lines[9], 0, 4);
  if (!emulation) return bad(10, "the emulation: 0 to 4");
  info.emulation = static_cast<int>(*emulation);
  const std::optional<long> node = WholeNumber(lines[10], 1, kMaxNode);
  if (!node) return bad(11, "the node: 1 to 255");
  info.node = static_cast<int>(*node);
  return info;
}

long Door32Graphics(int emulation) {
  // The module draws ANSI for every caller; ASCII and RIP only change the
  // label on its status line.
  switch (emulation) {
    case 0:
      return 1;  // ASCII
    case 3:
      return 4;  // RIP
    default:
      return 3;  // ANSI, Avatar (a superset of it) and the terminal's best
  }
}

std::string PlayerNameOfHandle(std::string_view handle) {
  if (ValidPlayerName(std::string(handle))) return std::string(handle);
  std::string name;
  for (const char c : handle) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    const bool kept = letter || digit || c == '-' || c == '\'' || c == '.';
    if (kept) {
      name += c;
    } else if (!name.empty() && name.back() != ' ') {
      name += ' ';
    }
  }
  if (name.size() > kNameChars) name.resize(kNameChars);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return ValidPlayerName(name) ? name : std::string();
}
