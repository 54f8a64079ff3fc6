// The host's files as the host writes them, shared by the stand-in's
// commands, the front and the door: whole files and their one-step
// replacement, numbers on the command line, player records, the node's
// drop file and where the module's program is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/trovhost.h"

const std::array<DemoPlayer, kDemoPlayerCount> kDemoPlayers = {{
    {"Moth", "Mary", "Moth", 12, 85, 120, 4, 15000},
    {"Grimwald", "Gary", "Grim", 30, 400, 450, 11, 990000},
    {"Tansy", "Tanya", "Sy", 1, 12, 15, 0, 200},
    {"Old Bartholomew", "Bart", "Holm", 7, 1, 60, 2, 3100},
    {"Wren", "Ren", "Wright", 3, 30, 30, 1, 750},
}};

// Sets the name as the host writes it: the length byte, the characters and
// blanks to the end of the field.
void SetPaddedName(PlayerRecord& record, const std::string& name) {
  record.SetName(name);
  for (std::size_t i = 1 + name.size(); i <= kNameChars; ++i) record.bytes[i] = ' ';
}

std::string PlayerFile(const std::string& dir) { return dir + "/" + kPlayerFile; }

std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long> WholeNumber(std::string_view text, long low, long high) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<long> OptionNumber(const std::string& command, const std::vector<std::string>& args, std::size_t& i,
                                 long low, long high) {
  const std::string& option = args[i];
  const std::string range = " from " + std::to_string(low) + " to " + std::to_string(high);
  if (i + 1 >= args.size()) {
    std::cerr << "trovhost " << command << ": " << option << " needs a number" << range << "\n";
    return std::nullopt;
  }
  const std::string& text = args[++i];
  std::optional<long> value = WholeNumber(text, low, high);
  if (!value)
    std::cerr << "trovhost " << command << ": " << option << " " << text << " is not a number" << range << "\n";
  return value;
}

bool ReplaceFile(const std::string& path, const std::string& data) {
  const std::string temp = path + ".new";
  struct stat old {};
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int here = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here >= 0) {
    ::fsync(here);
    ::close(here);
  }
  return true;
}

PlayerRecord NewRecord(const std::string& name) {
  PlayerRecord record;
  // Bytes the module does not name belong to the host: fill them with a
  // pattern, so a visit that disturbs them shows.
  for (std::size_t i = 0; i < record.bytes.size(); ++i) record.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  SetPaddedName(record, name);
  record.SetStatus(0);
  return record;
}

std::vector<PlayerRecord> RecordsOf(const std::string& data) {
  std::vector<PlayerRecord> records;
  for (std::size_t at = 0; at + kPlayerRecordSize <= data.size(); at += kPlayerRecordSize) {
    PlayerRecord& r = records.emplace_back();
    std::memcpy(r.bytes.data(), data.data() + at, kPlayerRecordSize);
  }
  return records;
}

std::optional<std::vector<PlayerRecord>> LoadPlayers(const std::string& dir) {
  std::optional<std::string> data = ReadFile(PlayerFile(dir));
  if (!data) return std::nullopt;
  return RecordsOf(*data);
}

std::string TrimmedName(const PlayerRecord& r) {
  std::string name = r.Name().Str();
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

bool WriteDropFile(const std::string& dir, const std::string& node, long player, const std::string& name,
                   const DropOptions& options) {
  // The caller's names: the demo players' own, otherwise the first word of
  // the player's name and the rest.
  std::string first = name, last;
  if (std::size_t blank = name.find(' '); blank != std::string::npos) {
    first = name.substr(0, blank);
    last = name.substr(blank + 1);
  }
  for (const DemoPlayer& p : kDemoPlayers) {
    if (name == p.name) first = p.first, last = p.last;
  }
  std::vector<std::string> lines = {std::to_string(player),
                                    std::to_string(options.graphics),
                                    "RIP NO",
                                    "FAIRY NO",
                                    std::to_string(options.minutes),
                                    name,
                                    first,
                                    last,
                                    std::to_string(options.port),
                                    "38400",
                                    "0",
                                    options.fossil ? "FOSSIL" : "NO",
                                    "none",
                                    "CLEAN MODE OFF"};
  return WriteFile(dir + "/INFO." + node, Crlf(lines));
}

std::string ModulePath() {
  if (const char* env = std::getenv("TROVDM"); env != nullptr && *env != '\0') return env;
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "trovdm";
  return (self.parent_path() / "trovdm").string();
}
