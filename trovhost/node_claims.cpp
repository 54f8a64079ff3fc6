// Node claims (node_claims.h): who this process is, the claim file's text,
// judging a holder gone, taking, rewriting and dropping one claim file,
// then the claims one call holds.
#include "trovhost/node_claims.h"

#include <fcntl.h>
#include <poll.h>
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

// Whether the process that started at `start` is still there.  Where its
// /proc entry cannot be read (a /proc mounted with hidepid hides other
// users' processes) but the process id is in use, it counts as there: a
// claim is never broken on a guess.
bool Alive(std::int64_t pid, std::int64_t start) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  const std::optional<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    const std::optional<std::int64_t> now = StartOf(*stat);
    return now && *now == start;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// ClaimInjectLinkFault: the errno, and how many links are left to fail.
int linkFault = 0;
int linkFaults = 0;

int LinkClaim(const std::string& from, const std::string& to) {
  if (linkFaults > 0) {
    --linkFaults;
    errno = linkFault;
    return -1;
  }
  return ::link(from.c_str(), to.c_str());
}

// A name for this process's temporary files: letters, digits, dots and
// dashes of the machine's name only, so no name can reach elsewhere.
std::string TempName(const std::string& name, const ClaimHolder& self) {
  std::string host;
  for (const char c : self.host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    host += plain ? c : '_';
  }
  return name + "." + host + "." + std::to_string(self.pid) + ".new";
}

// One claim file as found: its bytes, inode and change time.
struct ClaimFile {
  std::string text;
  ino_t inode = 0;
  std::int64_t modified = 0;
};

std::optional<ClaimFile> ReadClaimFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ClaimFile file;
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    file.inode = info.st_ino;
    file.modified = static_cast<std::int64_t>(info.st_mtime);
  }
  std::array<char, 1024> buffer{};
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0 && file.text.size() < 8192) {
    file.text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return file;
}

bool WriteTemp(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAllToFd(fd, text);
  const bool ok = ::close(fd) == 0 && written;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// The file as found, read as `claim`, is abandoned: a claim whose holder is
// gone, or bytes that are no claim and have stood longer than a lease (a
// claim is never seen half written, so only a crash or a hand leaves such a
// file).
bool Abandoned(const ClaimFile& file, const std::optional<NodeClaim>& claim, const ClaimHolder& self,
               std::int64_t now) {
  if (!claim) return now - file.modified > kClaimLeaseSeconds;
  return ClaimAbandoned(*claim, self, now);
}

// The take lock: one taker at a time takes an abandoned claim back.  A take
// lock whose time stamp is more than kTakeLockSeconds old was left by a
// taker that died in the middle of a take: it is deleted and the create is
// tried once more.  Its age is judged by the wall clock, as the claims are.
bool LockTake(const std::string& lock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    struct stat info {};
    if (errno != EEXIST || ::stat(lock.c_str(), &info) != 0) return false;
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
  const std::optional<ClaimFile> file = ReadClaimFile(Path(dir, name));
  if (!file) return std::nullopt;
  return ParseClaim(file->text);
}

bool ClaimAbandoned(const NodeClaim& claim, const ClaimHolder& self, std::int64_t now) {
  if (SameSystem(claim.holder, self)) {
    return !Alive(claim.holder.pid, claim.holder.start) && !Alive(claim.modulePid, claim.moduleStart);
  }
  return now - claim.renewed > kClaimLeaseSeconds;
}

ClaimTake TakeClaim(const std::string& dir, const std::string& name, const NodeClaim& claim,
                    std::optional<NodeClaim>* holder) {
  const std::string path = Path(dir, name);
  const std::string temp = Path(dir, TempName(name, claim.holder));
  if (!WriteTemp(temp, ClaimText(claim))) return ClaimTake::kFailed;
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
    const std::optional<ClaimFile> found = ReadClaimFile(path);
    if (!found) continue;  // released meanwhile
    const std::optional<NodeClaim> foundClaim = ParseClaim(found->text);
    if (!Abandoned(*found, foundClaim, claim.holder, WallNow())) {
      if (holder != nullptr) *holder = foundClaim;
      break;
    }
    const std::string lock = path + ".take";
    if (!LockTake(lock)) break;  // another taker is at it
    const std::optional<ClaimFile> again = ReadClaimFile(path);
    if (again && again->inode == found->inode && again->text == found->text) ::unlink(path.c_str());
    ::unlink(lock.c_str());
  }
  ::unlink(temp.c_str());
  return result;
}

// In place, emptied first and then written whole, not renamed over: through
// sshfs a rename over a file that another process of the same machine has
// open is two renames (libfuse first moves the open file aside to a hidden
// name), and in between the claim's name is free, so a taker on another
// machine could link its own claim there and have it replaced a moment
// later.  A reader that meets the rewrite half done finds nothing or a cut
// text, which is no claim: a fresh file that is no claim counts as busy,
// never as free, and only a claim whole to its thirteenth line is read as
// one.  A holder that dies in the middle leaves such a file, which is taken
// back after a lease.
bool RewriteClaim(const std::string& dir, const std::string& name, const NodeClaim& claim) {
  const std::string path = Path(dir, name);
  const std::optional<NodeClaim> now = ReadClaim(dir, name);
  if (!now || !SameProcess(now->holder, claim.holder)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = WriteAllToFd(fd, ClaimText(claim));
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
    std::optional<NodeClaim> claim = ReadClaim(dir, NodeClaimName(node));
    if (!claim || ClaimAbandoned(*claim, self, now)) continue;
    claim->node = node;
    online.push_back(*claim);
  }
  std::sort(online.begin(), online.end(), [](const NodeClaim& a, const NodeClaim& b) { return a.node < b.node; });
  return online;
}

// ---- the claims of one call ----

namespace {

ClaimTake TakeNode(HeldClaims& held, int node, std::optional<NodeClaim>* holder) {
  NodeClaim claim = held.claim;
  claim.node = node;
  claim.holder = ThisProcess();
  claim.renewed = WallNow();
  if (claim.since == 0) claim.since = claim.renewed;
  const ClaimTake taken = TakeClaim(held.dir, NodeClaimName(node), claim, holder);
  if (taken != ClaimTake::kTaken) return taken;
  held.claim = claim;
  held.renewAtMs = SteadyMs() + kClaimRenewSeconds * 1000;
  return taken;
}

}  // namespace

bool ClaimNode(HeldClaims& held, int node, std::optional<NodeClaim>* holder) {
  if (node < 1 || node > kClaimMaxNode) return false;
  return TakeNode(held, node, holder) == ClaimTake::kTaken;
}

int ClaimFreeNode(HeldClaims& held, int preferred, int first, int last) {
  std::vector<int> order;
  if (preferred >= 1 && preferred <= kClaimMaxNode) order.push_back(preferred);
  for (int node = std::max(first, 1); node <= std::min(last, kClaimMaxNode); ++node) {
    if (node != preferred) order.push_back(node);
  }
  for (const int node : order) {
    const ClaimTake taken = TakeNode(held, node, nullptr);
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
  ClaimTake taken = TakeClaim(held.dir, PlayerClaimName(player), claim, &holder);
  // A claim its holder is renewing in place reads as no claim for a moment
  // (busy, but with no node to name): look again, briefly, so the refusal
  // can say where the player is.
  for (int look = 0; taken == ClaimTake::kBusy && !holder && look < kHalfWrittenLooks; ++look) {
    ::poll(nullptr, 0, kHalfWrittenLookMs);
    taken = TakeClaim(held.dir, PlayerClaimName(player), claim, &holder);
  }
  onNode = holder ? holder->node : 0;
  if (taken != ClaimTake::kTaken) return taken;
  held.claim = claim;
  held.playerHeld = true;
  RewriteClaim(held.dir, NodeClaimName(claim.node), claim);
  return taken;
}

bool MoveToNode(HeldClaims& held, int to) {
  const int from = held.claim.node;
  if (!ClaimNode(held, to)) return false;
  DropClaim(held.dir, NodeClaimName(from), held.claim.holder);
  if (held.playerHeld) RewriteClaim(held.dir, PlayerClaimName(held.claim.player), held.claim);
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
  RewriteClaim(held.dir, NodeClaimName(held.claim.node), held.claim);
  if (held.playerHeld) RewriteClaim(held.dir, PlayerClaimName(held.claim.player), held.claim);
  held.renewAtMs = SteadyMs() + kClaimRenewSeconds * 1000;
  return held.renewAtMs;
}

void ReleaseClaims(HeldClaims& held) {
  if (held.playerHeld) DropClaim(held.dir, PlayerClaimName(held.claim.player), held.claim.holder);
  held.playerHeld = false;
  if (held.claim.node != 0) DropClaim(held.dir, NodeClaimName(held.claim.node), held.claim.holder);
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
