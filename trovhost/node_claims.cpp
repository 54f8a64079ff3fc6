// Node claims (node_claims.h): who this process is, the claim file's text,
// judging a holder gone, taking, rewriting and dropping one claim file,
// then the claims one call holds.
#include "trovhost/node_claims.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string_view>

#include "platform/dos/runtime.h"
#include "trovhost/trovhost.h"

namespace {

// How often, and how far apart, a claim being rewritten is looked at again.
constexpr int kHalfWrittenLooks = 10;
constexpr int kHalfWrittenLookMs = 10;

constexpr std::string_view kClaimHeading = "trovhost claim 1";
// TakeClaim's looks at a claim that changes under it before it counts as busy.
constexpr int kTakeRounds = 4;

std::int64_t WallNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Path(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// The first line of a small system file, without its line end.
std::string FirstLine(const char* path) {
  const std::optional<std::string> text = ReadFile(path);
  if (!text) return "";
  return text->substr(0, text->find('\n'));
}

bool SameProcess(const ClaimHolder& a, const ClaimHolder& b) {
  return a.host == b.host && a.boot == b.boot && a.pidSpace == b.pidSpace && a.pid == b.pid && a.start == b.start;
}

// Process ids mean the same thing for both: one machine, one boot, one
// process-id namespace.
bool SameSystem(const ClaimHolder& a, const ClaimHolder& b) {
  return !a.host.empty() && !a.boot.empty() && !a.pidSpace.empty() && a.host == b.host && a.boot == b.boot &&
         a.pidSpace == b.pidSpace;
}

std::optional<std::int64_t> Number(std::string_view text) {
  const std::optional<long> value = WholeNumber(text, 0, LONG_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// The start time in a /proc/PID/stat text; nullopt for a zombie.
std::optional<std::int64_t> StartOf(const std::string& stat) {
  // After the command's name in parentheses (which may hold anything):
  // field 3, the state, then on to field 22, the start time.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const std::size_t word = rest.find_first_not_of(' ');
    if (word == std::string_view::npos) break;
    rest.remove_prefix(word);
    const std::size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return Number(fields[19]);
}

// A process's command name in a /proc/PID/stat text: what stands between
// the first '(' and the last ')'.
std::string CommandOf(const std::string& stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return stat.substr(open + 1, close - open - 1);
}

// The command name the kernel gives a program started from `path`: its
// file name, cut to 15 bytes.
std::string CommandName(const std::string& path) {
  constexpr std::size_t kCommandBytes = 15;
  return std::filesystem::path(path).filename().string().substr(0, kCommandBytes);
}

// Whether a process of that command name is one of ours, a process that
// holds claims: the host stand-in or the module by their own names, this
// program by the name it runs under, and the module by the name this
// program would start it under (TROVDM may name a script of another name).
bool OurCommand(const std::string& command) {
  static const std::vector<std::string> ours = [] {
    std::vector<std::string> names = {"trovhost", "trovdm", CommandName(ModulePath())};
    const std::optional<std::string> self = ReadFile("/proc/self/stat");
    if (self) names.push_back(CommandOf(*self));
    return names;
  }();
  return std::find(ours.begin(), ours.end(), command) != ours.end();
}

// Whether the process that started at `start` is still there and is one of
// ours.  Where its /proc entry cannot be read (a /proc mounted with hidepid
// hides other users' processes) but the process id is in use, it counts as
// ours: a claim is never broken on a guess.
bool AliveAndOurs(std::int64_t pid, std::int64_t start) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  const std::optional<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    const std::optional<std::int64_t> now = StartOf(*stat);
    return now && *now == start && OurCommand(CommandOf(*stat));
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// ClaimInjectLinkFault: the errno, and how many links are left to fail.
int linkFault = 0;
int linkFaults = 0;
// ClaimInjectWriteFault: the same for the rewrites in place.
int writeFault = 0;
int writeFaults = 0;

int LinkClaim(const std::string& from, const std::string& to) {
  if (linkFaults > 0) {
    --linkFaults;
    errno = linkFault;
    return -1;
  }
  return ::link(from.c_str(), to.c_str());
}

// Sixteen hex digits nobody can foretell, for a temporary file's name.
std::string RandomPart() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No entropy pool yet: the clock's nanoseconds; the exclusive create
    // still refuses a name that is taken.
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  std::array<char, 17> text{};
  std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(bits));
  return text.data();
}

// A fresh name for one of this process's temporary files: letters, digits,
// dots and dashes of the machine's name only, so no name can reach
// elsewhere, and a random part, so no name can be foretold.
std::string TempName(const std::string& name, const ClaimHolder& self) {
  std::string host;
  for (const char c : self.host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    host += plain ? c : '_';
  }
  return name + "." + host + "." + std::to_string(self.pid) + "." + RandomPart() + ".new";
}

// Whether another open file (another process's, or another open of this
// one) holds a lock on the file open at `fd`.
bool LockedElsewhere(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// What stands at a claim's name.
enum class Standing : std::uint8_t {
  kNothing,  // no file: the name is free
  kOdd,      // anything but a regular file (or a name that cannot be looked at)
  kFile,     // a regular file
};

// One claim file as found: its bytes, identity and change time, and whether
// its holder has it locked.
struct ClaimFile {
  Standing standing = Standing::kNothing;
  bool readable = false;  // its bytes were read (at most kClaimMaxBytes + 1)
  std::string text;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified = 0;
  bool locked = false;
};

// Reads a claim as the module reads its files: no link followed, no wait
// at a FIFO, the type checked on the descriptor, the read bounded.
ClaimFile ReadClaimFile(const std::string& path) {
  ClaimFile file;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    file.standing = errno == ENOENT ? Standing::kNothing : Standing::kOdd;
    return file;
  }
  file.standing = S_ISREG(info.st_mode) ? Standing::kFile : Standing::kOdd;
  if (file.standing != Standing::kFile) return file;
  file.device = info.st_dev;
  file.inode = info.st_ino;
  file.modified = static_cast<std::int64_t>(info.st_mtime);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) file.standing = Standing::kNothing;
    if (errno == ELOOP) file.standing = Standing::kOdd;  // made a link since
    return file;
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    file.standing = Standing::kOdd;
    return file;
  }
  file.device = info.st_dev;
  file.inode = info.st_ino;
  file.modified = static_cast<std::int64_t>(info.st_mtime);
  file.locked = LockedElsewhere(fd);
  file.readable = ReadStartOf(fd, kClaimMaxBytes, file.text);
  ::close(fd);
  if (!file.readable) file.text.clear();
  return file;
}

// The claim a file holds; nullopt when it holds none (cut, too long, not a
// claim at all, not read).
std::optional<NodeClaim> ClaimIn(const ClaimFile& file) {
  if (!file.readable || file.text.size() > kClaimMaxBytes) return std::nullopt;
  return ParseClaim(file.text);
}

// Writes all of `text` at offset 0 of the descriptor.
bool WriteAllAt(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Empties the claim open at `fd` and writes `text` in its place.  A write
// that fails after the claim was emptied still marks the file changed now
// (whatever the file system makes of a truncation to the size a file has):
// a taker that cannot read the claim counts its lease from that try.
bool RewriteAt(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return false;
  bool written = false;
  if (writeFaults > 0) {
    --writeFaults;
    errno = writeFault;
  } else {
    written = WriteAllAt(fd, text);
  }
  if (!written) {
    const int err = errno;
    (void)::futimens(fd, nullptr);
    errno = err;
  }
  return written;
}

// Makes a fresh temporary file for the claim `name` in `dir`, exclusively
// and never through a link, open for reading and writing; -1 when the
// directory takes none.  A name that is taken (planted there, or a
// leftover) is passed over for another.
int MakeTemp(const std::string& dir, const std::string& name, const ClaimHolder& self, std::string& temp) {
  constexpr int kTempNames = 8;
  for (int attempt = 0; attempt < kTempNames; ++attempt) {
    temp = Path(dir, TempName(name, self));
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Locks the claim open at `fd` for as long as it stays open: the sign,
// seen by every taker on this machine, that its holder lives.  Where the
// file system takes no lock the claim is judged by what it says alone.
void LockHeld(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_OFD_SETLK, &lock);
}

bool SameFile(const KeptClaim& kept, const struct stat& info) {
  return kept.device == static_cast<std::uint64_t>(info.st_dev) &&
         kept.inode == static_cast<std::uint64_t>(info.st_ino);
}

// Keeps the claim just linked at `path` open and locked.  It is opened by
// its own name, not kept through the temporary file's descriptor: through
// sshfs each name is a file of its own to the kernel, and a lock or an
// identity taken on the temporary name would not be the claim's.
KeptClaim KeepTaken(const std::string& path) {
  KeptClaim kept;
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kept;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return kept;
  }
  LockHeld(fd);
  kept.fd = fd;
  kept.device = static_cast<std::uint64_t>(info.st_dev);
  kept.inode = static_cast<std::uint64_t>(info.st_ino);
  return kept;
}

// The take lock: one taker at a time takes an abandoned claim back.  A take
// lock whose time stamp is more than kTakeLockSeconds old was left by a
// taker that died in the middle of a take: it is deleted and the create is
// tried once more.  Its age is judged by the wall clock, as the claims are,
// and by the name itself, never by what a link there leads to.  (A
// directory at its name cannot be deleted: ClaimsThatCannotBeTakenBack
// names it.)
bool LockTake(const std::string& lock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    struct stat info {};
    if (errno != EEXIST || ::lstat(lock.c_str(), &info) != 0) return false;
    if (WallNow() - static_cast<std::int64_t>(info.st_mtime) <= kTakeLockSeconds) return false;
    ::unlink(lock.c_str());
  }
  return false;
}

// A place as a claim file's "place" line names it.
struct PlaceName {
  NodePlace place;
  std::string_view word;
};
constexpr std::array<PlaceName, 3> kPlaceWords = {{
    {NodePlace::kLoggingIn, "login"},
    {NodePlace::kHostMenu, "menu"},
    {NodePlace::kDuskmire, "duskmire"},
}};

std::string PlaceWord(NodePlace place) {
  for (const PlaceName& name : kPlaceWords) {
    if (name.place == place) return std::string(name.word);
  }
  return std::string(kPlaceWords[0].word);
}

std::optional<NodePlace> PlaceOfWord(std::string_view word) {
  for (const PlaceName& name : kPlaceWords) {
    if (name.word == word) return name.place;
  }
  return std::nullopt;
}

// The node number in a claim file's name "node.<N>.claim", 0 for any
// other name.
int NodeOfName(const std::string& name) {
  constexpr std::string_view kFront = "node.";
  constexpr std::string_view kBack = ".claim";
  if (name.size() <= kFront.size() + kBack.size() || !name.starts_with(kFront) || !name.ends_with(kBack)) return 0;
  const std::string_view digits =
      std::string_view(name).substr(kFront.size(), name.size() - kFront.size() - kBack.size());
  const std::optional<long> node = WholeNumber(digits, 1, kClaimMaxNode);
  return node && NodeClaimName(static_cast<int>(*node)) == name ? static_cast<int>(*node) : 0;
}

}  // namespace

// ---- one claim file ----

void ClaimInjectLinkFault(int err, int times) {
  linkFault = err;
  linkFaults = times;
}

std::optional<std::int64_t> ProcessStart(pid_t pid) {
  const std::optional<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return StartOf(*stat);
}

ClaimHolder ThisProcess() {
  // Cached per process: a fork makes another holder.
  static ClaimHolder self;
  if (self.pid == ::getpid()) return self;
  ClaimHolder now;
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) now.host = host.data();
  now.boot = FirstLine("/proc/sys/kernel/random/boot_id");
  std::error_code error;
  now.pidSpace = std::filesystem::read_symlink("/proc/self/ns/pid", error).string();
  now.pid = ::getpid();
  now.start = ProcessStart(::getpid()).value_or(0);
  self = now;
  return self;
}

std::string NodeClaimName(int node) { return "node." + std::to_string(node) + ".claim"; }
std::string PlayerClaimName(long player) { return "player." + std::to_string(player) + ".claim"; }

std::string ClaimText(const NodeClaim& c) {
  std::string text = std::string(kClaimHeading) + "\n";
  const auto line = [&text](const char* key, const std::string& value) { text += key + ("=" + value) + "\n"; };
  line("node", std::to_string(c.node));
  line("player", std::to_string(c.player));
  line("name", c.name);
  line("place", PlaceWord(c.place));
  line("since", std::to_string(c.since));
  line("renewed", std::to_string(c.renewed));
  line("host", c.holder.host);
  line("boot", c.holder.boot);
  line("pidns", c.holder.pidSpace);
  line("pid", std::to_string(c.holder.pid));
  line("start", std::to_string(c.holder.start));
  line("module", std::to_string(c.modulePid));
  line("modulestart", std::to_string(c.moduleStart));
  if (!c.via.empty()) line("via", c.via);
  return text;
}

std::optional<NodeClaim> ParseClaim(const std::string& text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line is ended: a cut file is no claim
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (lines.empty() || lines[0] != kClaimHeading) return std::nullopt;
  NodeClaim c;
  int seen = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t eq = lines[i].find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = lines[i].substr(0, eq);
    const std::string value(lines[i].substr(eq + 1));
    std::optional<std::int64_t> number = Number(value);
    const auto take = [&](std::int64_t& field) {
      if (!number) return false;
      field = *number;
      return true;
    };
    std::int64_t wide = 0;
    bool ok = true;
    if (key == "node") {
      ok = take(wide) && wide <= kClaimMaxNode;
      c.node = static_cast<int>(wide);
    } else if (key == "player") {
      ok = take(wide);
      c.player = static_cast<long>(wide);
    } else if (key == "name") {
      c.name = value;
    } else if (key == "place") {
      const std::optional<NodePlace> place = PlaceOfWord(value);
      ok = place.has_value();
      c.place = place.value_or(NodePlace::kLoggingIn);
    } else if (key == "since") {
      ok = take(c.since);
    } else if (key == "renewed") {
      ok = take(c.renewed);
    } else if (key == "host") {
      c.holder.host = value;
    } else if (key == "boot") {
      c.holder.boot = value;
    } else if (key == "pidns") {
      c.holder.pidSpace = value;
    } else if (key == "pid") {
      ok = take(c.holder.pid);
    } else if (key == "start") {
      ok = take(c.holder.start);
    } else if (key == "module") {
      ok = take(c.modulePid);
    } else if (key == "modulestart") {
      ok = take(c.moduleStart);
    } else if (key == "via") {
      c.via = value;
      continue;  // not one of the keys every claim has
    } else {
      continue;  // a key of a later version
    }
    if (!ok) return std::nullopt;
    ++seen;
  }
  if (seen < 13) return std::nullopt;
  return c;
}

std::optional<NodeClaim> ReadClaim(const std::string& dir, const std::string& name) {
  const ClaimFile file = ReadClaimFile(Path(dir, name));
  if (file.standing != Standing::kFile) return std::nullopt;
  return ClaimIn(file);
}

bool ClaimAbandoned(const NodeClaim& claim, const ClaimHolder& self, std::int64_t now) {
  if (SameSystem(claim.holder, self)) {
    return !AliveAndOurs(claim.holder.pid, claim.holder.start) && !AliveAndOurs(claim.modulePid, claim.moduleStart);
  }
  return now - claim.renewed > kClaimLeaseSeconds;
}

namespace {

// The file as found is abandoned: not locked by a holder, and a claim whose
// holder is gone, or bytes that are no claim (a rewrite cut short, or never
// a claim) that have not changed for a lease.  A holder that fails to
// rewrite its claim tries again within kClaimRetryMs, and every try empties
// the file anew, which changes it: a holder on another machine that lives
// keeps its half-written claim fresh, one on this machine holds its lock.
// Anything but a regular file is never abandoned: it is no claim of ours
// to remove.
bool Abandoned(const ClaimFile& file, const ClaimHolder& self, std::int64_t now) {
  if (file.standing != Standing::kFile || file.locked) return false;
  const std::optional<NodeClaim> claim = ClaimIn(file);
  if (!claim) return now - file.modified > kClaimLeaseSeconds;
  return ClaimAbandoned(*claim, self, now);
}

// Whether the kept claim at `path` is still the holder's: its name names the
// file kept, and that file does not name another holder (a taker elsewhere,
// through a file system that names files by path, may have put its own
// claim there).  What the file says is not needed: a claim emptied by a
// failed rewrite is still the holder's.
enum class Kept : std::uint8_t { kOurs, kLost, kUnknown };
Kept StillKept(const std::string& path, const KeptClaim& kept, const ClaimHolder& self) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Kept::kLost : Kept::kUnknown;
  if (!SameFile(kept, info)) return Kept::kLost;
  std::string text;
  if (!ReadStartOf(kept.fd, kClaimMaxBytes, text)) return Kept::kOurs;
  const std::optional<NodeClaim> says = text.size() > kClaimMaxBytes ? std::nullopt : ParseClaim(text);
  return says && !SameProcess(says->holder, self) ? Kept::kLost : Kept::kOurs;
}

enum class Renewal : std::uint8_t { kWritten, kFailed, kLost };

// Rewrites a claim of the holder's in place: through the kept file where
// there is one, else by name (RewriteClaim).
Renewal RewriteHeld(const std::string& dir, const std::string& name, const KeptClaim& kept, const NodeClaim& claim) {
  if (kept.fd < 0) return RewriteClaim(dir, name, claim) ? Renewal::kWritten : Renewal::kLost;
  switch (StillKept(Path(dir, name), kept, claim.holder)) {
    case Kept::kLost:
      return Renewal::kLost;
    case Kept::kUnknown:
      return Renewal::kFailed;
    case Kept::kOurs:
      break;
  }
  return RewriteAt(kept.fd, ClaimText(claim)) ? Renewal::kWritten : Renewal::kFailed;
}

// Removes a kept claim if it is still the holder's, and lets go of its file
// (and so of its lock).
void DropKept(const std::string& dir, const std::string& name, KeptClaim& kept, const ClaimHolder& self) {
  if (kept.fd < 0) {
    DropClaim(dir, name, self);
  } else {
    if (StillKept(Path(dir, name), kept, self) == Kept::kOurs) ::unlink(Path(dir, name).c_str());
    ::close(kept.fd);
  }
  kept = KeptClaim{};
}

}  // namespace

ClaimTake TakeClaim(const std::string& dir, const std::string& name, const NodeClaim& claim,
                    std::optional<NodeClaim>* holder, KeptClaim* kept) {
  const std::string path = Path(dir, name);
  std::string temp;
  const int fd = MakeTemp(dir, name, claim.holder, temp);
  if (fd < 0) return ClaimTake::kFailed;
  const bool written = WriteAllAt(fd, ClaimText(claim));
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    return ClaimTake::kFailed;
  }
  ClaimTake result = ClaimTake::kBusy;
  // A claim can be released, or taken back, between our looks at it: a
  // few rounds settle it; a claim that keeps changing is busy.
  for (int round = 0; round < kTakeRounds; ++round) {
    if (LinkClaim(temp, path) == 0) {
      result = ClaimTake::kTaken;
      break;
    }
    // Over SFTP (sshfs) a link refused because another machine made the
    // name a moment before comes back as EPERM, not EEXIST: what stands at
    // the name then decides, as for EEXIST.  With nothing standing the
    // other machine may have let go again: the next round links again,
    // and only a refusal in every round (a file system without hard links
    // says EPERM) means the directory takes no claim.
    const int refused = errno;
    struct stat standing {};
    if (refused != EEXIST && ::lstat(path.c_str(), &standing) != 0) {
      if (refused == EPERM && round + 1 < kTakeRounds) continue;
      result = ClaimTake::kFailed;
      break;
    }
    const ClaimFile found = ReadClaimFile(path);
    if (found.standing == Standing::kNothing) continue;  // released meanwhile
    if (!Abandoned(found, claim.holder, WallNow())) {
      if (holder != nullptr) *holder = ClaimIn(found);
      break;
    }
    const std::string lock = path + ".take";
    if (!LockTake(lock)) break;  // another taker is at it
    const ClaimFile again = ReadClaimFile(path);
    if (again.standing == Standing::kFile && !again.locked && again.inode == found.inode &&
        again.device == found.device && again.modified == found.modified && again.readable == found.readable &&
        again.text == found.text) {
      ::unlink(path.c_str());
    }
    ::unlink(lock.c_str());
  }
  ::unlink(temp.c_str());
  if (result == ClaimTake::kTaken && kept != nullptr) *kept = KeepTaken(path);
  return result;
}

void ClaimInjectWriteFault(int err, int times) {
  writeFault = err;
  writeFaults = times;
}

// In place, emptied first and then written whole, not renamed over: through
// sshfs a rename over a file that another process of the same machine has
// open is two renames (libfuse first moves the open file aside to a hidden
// name), and in between the claim's name is free, so a taker on another
// machine could link its own claim there and have it replaced a moment
// later.  A reader that meets the rewrite half done finds nothing or a cut
// text, which is no claim: a file that is no claim counts as busy while it
// is locked or has changed within a lease, never as free, and only a claim
// whole to its thirteenth line is read as one.  A holder that dies in the
// middle leaves such a file, which is taken back after a lease.
bool RewriteClaim(const std::string& dir, const std::string& name, const NodeClaim& claim) {
  const std::string path = Path(dir, name);
  const std::optional<NodeClaim> now = ReadClaim(dir, name);
  if (!now || !SameProcess(now->holder, claim.holder)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && RewriteAt(fd, ClaimText(claim));
  return ::close(fd) == 0 && ok;
}

void DropClaim(const std::string& dir, const std::string& name, const ClaimHolder& self) {
  const std::optional<NodeClaim> now = ReadClaim(dir, name);
  if (now && SameProcess(now->holder, self)) ::unlink(Path(dir, name).c_str());
}

std::vector<NodeClaim> NodesOnline(const std::string& dir) {
  std::vector<NodeClaim> online;
  const ClaimHolder self = ThisProcess();
  const std::int64_t now = WallNow();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const int node = NodeOfName(entry.path().filename().string());
    if (node == 0) continue;
    const ClaimFile file = ReadClaimFile(Path(dir, NodeClaimName(node)));
    if (file.standing != Standing::kFile || Abandoned(file, self, now)) continue;
    // A claim that is held but cannot be read as one (its renewal half
    // done, or failed) keeps its node busy: listed with its node alone.
    NodeClaim claim = ClaimIn(file).value_or(NodeClaim{});
    if (claim.holder.pid == 0) claim.since = file.modified;
    claim.node = node;
    online.push_back(claim);
  }
  std::sort(online.begin(), online.end(), [](const NodeClaim& a, const NodeClaim& b) { return a.node < b.node; });
  return online;
}

namespace {

// What a claim's name holds, in words: "node 2", "player 7"; its kind and
// number from the file's name (a take lock's too), or nullopt for a name
// that is no claim's.
std::optional<std::string> WhatItHolds(const std::string& name) {
  std::string claim = name;
  if (claim.ends_with(".take")) claim.resize(claim.size() - 5);
  if (const int node = NodeOfName(claim); node != 0) return "node " + std::to_string(node);
  constexpr std::string_view kFront = "player.";
  constexpr std::string_view kBack = ".claim";
  if (claim.size() <= kFront.size() + kBack.size() || !claim.starts_with(kFront) || !claim.ends_with(kBack)) {
    return std::nullopt;
  }
  const std::optional<long> player = WholeNumber(
      std::string_view(claim).substr(kFront.size(), claim.size() - kFront.size() - kBack.size()), 1, LONG_MAX);
  if (!player || PlayerClaimName(*player) != claim) return std::nullopt;
  return "player " + std::to_string(*player);
}

}  // namespace

std::vector<std::string> ClaimsThatCannotBeTakenBack(const std::string& dir) {
  std::vector<std::string> lines;
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0) return lines;
  const uid_t self = ::geteuid();
  // In a sticky directory only a file's owner, the directory's owner and
  // root may remove the file.
  const bool sticky = (folder.st_mode & S_ISVTX) != 0 && self != 0 && folder.st_uid != self;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    const std::optional<std::string> holds = WhatItHolds(name);
    if (!holds) continue;
    const bool lock = name.ends_with(".take");
    const std::string busy = *holds + (holds->starts_with("node") ? " stays busy" : " cannot log in");
    struct stat info {};
    if (::lstat(Path(dir, name).c_str(), &info) != 0) continue;
    if (lock) {
      // Any other take lock is deleted once stale; a directory is not.
      if (S_ISDIR(info.st_mode)) {
        lines.push_back(name + ": a directory, not a take lock: a claim of " + *holds +
                        " left by a holder that is gone is never taken back until it is removed");
      }
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      lines.push_back(name + ": " + FileTypeText(info.st_mode) + ", not a claim file: " + busy +
                      " until it is removed");
    } else if (sticky && info.st_uid != self) {
      lines.push_back(name + ": belongs to user " + std::to_string(info.st_uid) +
                      " in a sticky directory: no other user's taker can remove it once its holder is gone");
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- the claims of one call ----

namespace {

// Takes node `node` for `held`, kept in `kept`.
ClaimTake TakeNode(HeldClaims& held, int node, std::optional<NodeClaim>* holder, KeptClaim& kept) {
  NodeClaim claim = held.claim;
  claim.node = node;
  claim.holder = ThisProcess();
  claim.renewed = WallNow();
  if (claim.since == 0) claim.since = claim.renewed;
  const ClaimTake taken = TakeClaim(held.dir, NodeClaimName(node), claim, holder, &kept);
  if (taken != ClaimTake::kTaken) return taken;
  held.claim = claim;
  held.renewAtMs = SteadyMs() + kClaimRenewSeconds * 1000;
  return taken;
}

// A node taken for a process that holds none yet: a node it held before
// (which ClaimNode's callers never leave it) is let go of as it stands.
ClaimTake TakeFirstNode(HeldClaims& held, int node, std::optional<NodeClaim>* holder) {
  KeptClaim kept;
  const ClaimTake taken = TakeNode(held, node, holder, kept);
  if (taken != ClaimTake::kTaken) return taken;
  if (held.nodeFile.fd >= 0) ::close(held.nodeFile.fd);
  held.nodeFile = kept;
  return taken;
}

// Writes both claims as `held.claim` says; a claim that could not be
// written is tried again within kClaimRetryMs, one its holder lost is
// left alone.
void WriteHeld(HeldClaims& held) {
  bool failed = RewriteHeld(held.dir, NodeClaimName(held.claim.node), held.nodeFile, held.claim) == Renewal::kFailed;
  if (held.playerHeld) {
    failed =
        RewriteHeld(held.dir, PlayerClaimName(held.claim.player), held.playerFile, held.claim) == Renewal::kFailed ||
        failed;
  }
  held.renewAtMs = SteadyMs() + (failed ? kClaimRetryMs : kClaimRenewSeconds * 1000);
}

}  // namespace

bool ClaimNode(HeldClaims& held, int node, std::optional<NodeClaim>* holder) {
  if (node < 1 || node > kClaimMaxNode) return false;
  return TakeFirstNode(held, node, holder) == ClaimTake::kTaken;
}

int ClaimFreeNode(HeldClaims& held, int preferred, int first, int last) {
  std::vector<int> order;
  if (preferred >= 1 && preferred <= kClaimMaxNode) order.push_back(preferred);
  for (int node = std::max(first, 1); node <= std::min(last, kClaimMaxNode); ++node) {
    if (node != preferred) order.push_back(node);
  }
  for (const int node : order) {
    const ClaimTake taken = TakeFirstNode(held, node, nullptr);
    if (taken == ClaimTake::kTaken) return node;
    if (taken == ClaimTake::kFailed) return -1;  // no node can be claimed there at all
  }
  return 0;
}

ClaimTake ClaimPlayer(HeldClaims& held, long player, const std::string& name, int& onNode) {
  NodeClaim claim = held.claim;
  claim.player = player;
  claim.name = name;
  claim.renewed = WallNow();
  std::optional<NodeClaim> holder;
  KeptClaim kept;
  ClaimTake taken = TakeClaim(held.dir, PlayerClaimName(player), claim, &holder, &kept);
  // A claim its holder is renewing in place reads as no claim for a moment
  // (busy, but with no node to name): look again, briefly, so the refusal
  // can say where the player is.
  for (int look = 0; taken == ClaimTake::kBusy && !holder && look < kHalfWrittenLooks; ++look) {
    ::poll(nullptr, 0, kHalfWrittenLookMs);
    taken = TakeClaim(held.dir, PlayerClaimName(player), claim, &holder, &kept);
  }
  onNode = holder ? holder->node : 0;
  if (taken != ClaimTake::kTaken) return taken;
  held.claim = claim;
  held.playerHeld = true;
  held.playerFile = kept;
  WriteHeld(held);
  return taken;
}

bool MoveToNode(HeldClaims& held, int to) {
  const int from = held.claim.node;
  KeptClaim kept;
  if (to < 1 || to > kClaimMaxNode || TakeNode(held, to, nullptr, kept) != ClaimTake::kTaken) return false;
  DropKept(held.dir, NodeClaimName(from), held.nodeFile, held.claim.holder);
  held.nodeFile = kept;
  if (held.playerHeld) WriteHeld(held);
  return true;
}

void SetPlace(HeldClaims& held, NodePlace place, pid_t module) {
  held.claim.place = place;
  held.claim.since = WallNow();
  held.claim.modulePid = module;
  held.claim.moduleStart = module > 0 ? ProcessStart(module).value_or(0) : 0;
  KeepClaims(held, true);
}

std::int64_t KeepClaims(HeldClaims& held, bool force) {
  if (held.claim.node == 0) return SteadyMs() + kClaimRenewSeconds * 1000;
  if (!force && SteadyMs() < held.renewAtMs) return held.renewAtMs;
  held.claim.renewed = WallNow();
  WriteHeld(held);
  return held.renewAtMs;
}

void ReleaseClaims(HeldClaims& held) {
  if (held.playerHeld) DropKept(held.dir, PlayerClaimName(held.claim.player), held.playerFile, held.claim.holder);
  held.playerHeld = false;
  if (held.claim.node != 0) DropKept(held.dir, NodeClaimName(held.claim.node), held.nodeFile, held.claim.holder);
  held.claim.node = 0;
}

int WaitKeepingClaims(pid_t pid, HeldClaims& held) {
  // The child's pidfd wakes the wait when it ends; where there is none
  // (an old kernel) the wait looks every tenth of a second.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    const std::int64_t left = std::max<std::int64_t>(0, KeepClaims(held) - SteadyMs());
    if (ended >= 0) {
      pollfd wake{ended, POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(left));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left, 100)));
    }
  }
  if (ended >= 0) ::close(ended);
  return status;
}
