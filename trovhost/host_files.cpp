// The host's files as the host writes them, shared by the stand-in's
// commands, the front and the door: whole files and their one-step
// replacement, numbers on the command line, player records, the node's
// drop file and where the module's program is, the players' names and a
// new player, the host's text files and sleep notes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hostfiles/lockfile.h"
#include "platform/dos/files.h"
#include "platform/dos/strings.h"
#include "trovhost/service.h"
#include "trovhost/trovhost.h"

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

namespace {

// The directory part of a path: "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string EntryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The module's files that the sysop may keep elsewhere behind a link (the
// module writes them where the link leads): the player file, the module
// list, the daily list and the sleeper record.
bool SharedGameFile(const std::string& entry) {
  for (const char* shared : {kPlayerFile, "3rdparty.dat", "trovdm.dat", "dmstay.dat"}) {
    if (SameNameIgnoringCase(entry, shared)) return true;
  }
  return false;
}

}  // namespace

bool ReadStartOf(int fd, std::size_t bound, std::string& data) {
  data.clear();
  std::array<char, 65536> buffer;  // filled by the reads, not cleared first
  while (data.size() <= bound) {
    const std::size_t want = std::min(buffer.size(), bound + 1 - data.size());
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string text = real;
  std::free(real);
  return text;
}

const char* FileTypeText(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

ReadResult ReadHostFile(const std::string& path, std::size_t bound, ReadLinks links, std::string& data) {
  data.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  // The name itself is opened without following anything; a link is
  // opened at the file it leads to, by its full path, so a link swapped in
  // between the look and the open is refused, not followed.
  std::string open = path;
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  if (S_ISLNK(st.st_mode)) {
    const std::optional<std::string> real = RealPath(path);
    if (!real) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
    if (links == ReadLinks::kSameDirectory && DirectoryOf(*real) != RealPath(DirectoryOf(path))) {
      return ReadResult::kLinkOut;
    }
    open = *real;
  }
  const int fd = ::open(open.c_str(), kFlags);
  if (fd < 0)
    return errno == ELOOP ? ReadResult::kLinkOut : errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  ReadResult result = ReadResult::kNotAFile;
  if (::fstat(fd, &st) != 0) {
    result = ReadResult::kFailed;
  } else if (S_ISREG(st.st_mode)) {
    result = !ReadStartOf(fd, bound, data) ? ReadResult::kFailed
             : data.size() > bound         ? ReadResult::kTooLarge
                                           : ReadResult::kRead;
    if (result != ReadResult::kRead) data.clear();
  }
  const int err = errno;
  ::close(fd);
  errno = err;
  return result;
}

std::string ReadFailure(ReadResult result, const std::string& path) {
  switch (result) {
    case ReadResult::kRead:
      return "was read";
    case ReadResult::kMissing:
      return "is not there";
    case ReadResult::kNotAFile: {
      // What the name stands for, a link followed: looking never opens it.
      struct stat st {};
      const bool known = ::stat(path.c_str(), &st) == 0;
      if (known && S_ISFIFO(st.st_mode)) return "is a FIFO, not a regular file";
      if (known && S_ISDIR(st.st_mode)) return "is a directory, not a regular file";
      if (known && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) return "is a device, not a regular file";
      return "is not a regular file";
    }
    case ReadResult::kLinkOut:
      return "is a link that leads out of its directory";
    case ReadResult::kTooLarge:
      return "is too large";
    case ReadResult::kFailed:
      break;
  }
  return std::string("cannot be read: ") + std::strerror(errno);
}

ReadResult ReadGameFile(const std::string& path, std::string& data) {
  const std::string entry = EntryOf(path);
  const bool shared = SharedGameFile(entry);
  const std::size_t bound = SameNameIgnoringCase(entry, kPlayerFile) ? kMaxPlayerFileBytes : kMaxTextFileBytes;
  return ReadHostFile(path, bound, shared ? ReadLinks::kFollow : ReadLinks::kSameDirectory, data);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::string data;
  if (ReadGameFile(path, data) != ReadResult::kRead) return std::nullopt;
  return data;
}

namespace {

// Writes `data` whole into a file made afresh and exclusively at `temp`
// (whatever had that name goes first, nothing is written through it) and
// puts it on the disk; `made` is the new file, which the caller deletes
// when this or its next step fails (DeleteMadeKeepingErrno).
std::uint16_t WriteNewFile(const std::string& temp, const std::string& data, FileIdentity& made) {
  TextFile file;
  std::uint16_t code = TextCreateNew(file, temp, made);
  if (code == kDosOk) code = TextWrite(file, data);
  if (code == kDosOk) code = TextSync(file);
  if (file.mode != FileMode::Closed) {
    const std::uint16_t closed = TextClose(file);
    if (code == kDosOk) code = closed;
  }
  return code;
}

// Deletes the temporary file of a write that failed, leaving errno as the
// failure left it, so the caller can still say why.
void DeleteMadeKeepingErrno(const std::string& temp, const FileIdentity& made) {
  const int error = errno;
  (void)FileDeleteMade(temp, made);
  errno = error;
}

}  // namespace

bool WriteFile(const std::string& path, const std::string& data) {
  const std::string temp = path + ".new";
  FileIdentity made;
  std::uint16_t code = WriteNewFile(temp, data, made);
  if (code == kDosOk) code = FileReplaceOwnMade(temp, made, path);
  if (code != kDosOk) DeleteMadeKeepingErrno(temp, made);
  return code == kDosOk;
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
    HostMessage(LogLevel::kError, "trovhost " + command + ": " + option + " needs a number" + range);
    return std::nullopt;
  }
  const std::string& text = args[++i];
  std::optional<long> value = WholeNumber(text, low, high);
  if (!value)
    HostMessage(LogLevel::kError, "trovhost " + command + ": " + option + " " + text + " is not a number" + range);
  return value;
}

// The module's own whole-file replace (platform/dos/files.h): the temporary
// file is made afresh beside the file it replaces (where a link leads, for
// one of the module's shared files that is a link), and the new file takes
// over the old one's mode, group and owner, so the nodes of other users of
// the group can still write it after the stand-in has.  Any other file is
// replaced only as the name itself: a link there is refused.
bool ReplaceFile(const std::string& path, const std::string& data) {
  std::string target = path;
  if (SharedGameFile(EntryOf(path)) && FileReplaceTarget(path, target) != kDosOk) return false;
  const std::string temp = target + ".new";
  FileIdentity made;
  std::uint16_t code = WriteNewFile(temp, data, made);
  // As the module's rewrites: nothing is put in place once a lock this
  // program holds (the player file's, say) was broken by another node.
  if (code == kDosOk) code = FileReplaceMade(temp, made, target, HeldLockFiles());
  if (code != kDosOk) DeleteMadeKeepingErrno(temp, made);
  return code == kDosOk;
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

PlayerRecord StartingRecord(const std::string& name) {
  PlayerRecord record = NewRecord(name);
  record.SetLevel(1);
  record.SetHitPoints(20);
  record.SetMaxHitPoints(20);
  record.SetGems(0);
  record.SetGold(500);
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

// Read without the player file's lock, as a host reads it to look a name
// up: a rewrite puts the new file in place in one step.  Through sshfs that
// step is two when a process of the writer's machine has the file open
// (libfuse first moves the open file aside to a hidden name), and the name
// is missing for a moment (longer on a loaded machine): a missing file is
// looked for again for a few seconds before it counts as missing.
std::optional<std::vector<PlayerRecord>> LoadPlayers(const std::string& dir) {
  constexpr auto kMissingLooks = std::chrono::seconds(3);
  constexpr useconds_t kMissingPauseUs = 2000;
  const std::string path = PlayerFile(dir);
  std::optional<std::string> data = ReadFile(path);
  struct stat st {};
  const auto until = std::chrono::steady_clock::now() + kMissingLooks;
  while (!data && std::chrono::steady_clock::now() < until && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    ::usleep(kMissingPauseUs);
    data = ReadFile(path);
  }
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

bool ValidPlayerName(const std::string& name) {
  if (name.size() < kMinNameChars || name.size() > kNameChars) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != ' ' && c != '-' && c != '\'' && c != '.') return false;
  }
  return true;
}

long FindPlayer(const std::vector<PlayerRecord>& records, const std::string& name) {
  // Names match as the host matches them: only the letters a to z change.
  const std::string key = UpperCased(name);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (UpperCased(TrimmedName(records[i])) == key) return static_cast<long>(i + 1);
  }
  return 0;
}

long AddPlayer(const std::string& name) {
  long number = 0;
  int error = 0;
  {
    HeldLock lock(kPlayerLockName);
    std::optional<std::string> data = ReadFile(kPlayerFile);
    if (data && data->size() % kPlayerRecordSize == 0) {
      const std::vector<PlayerRecord> records = RecordsOf(*data);
      number = FindPlayer(records, name);
      if (number == 0 && records.size() < kMaxPlayers) {
        const PlayerRecord record = StartingRecord(name);
        data->append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
        if (ReplaceFile(kPlayerFile, *data)) {
          number = static_cast<long>(records.size() + 1);
        } else {
          error = errno;
        }
      }
    }
  }
  // The lock's release makes calls of its own: errno says why the write
  // failed, not what the release met.
  errno = error;
  return number;
}

std::vector<std::string> TextLines(const std::string& data) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
      continue;
    }
    line += data[i];
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::optional<int> SleepNoteNode(const std::string& data) {
  const std::vector<std::string> lines = TextLines(data);
  if (lines.size() < 2) return std::nullopt;
  const std::string& command = lines[1];
  const std::size_t blank = command.rfind(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::optional<long> node = WholeNumber(std::string_view(command).substr(blank + 1), 1, kMaxSleepNoteNode);
  if (!node) return std::nullopt;
  return static_cast<int>(*node);
}
