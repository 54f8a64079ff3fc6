// The local screen on a socket for the sysop's watchers: frames of the
// screen sent to each watcher, keys taken back from them.
//
// Everything runs on the door's own thread from the platform's waits and
// polls: the console flush pushes frames, the idle wait sleeps on the
// share's epoll set as well, and SharePoll serves what woke it.  No call
// here waits: a watcher's socket that is full just leaves the watcher
// marked as owing a frame until the socket has room again.
#include "platform/console/screen_share.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/console/console.h"
#include "platform/dos/runtime.h"
#include "platform/dos/strings.h"

namespace {

constexpr const char* kRuntimeFallbackBase = "/tmp/trovdm-";
constexpr const char* kGroupDirSetting = "TROV_SHARE_DIR";
constexpr mode_t kOthersAccess = 077;  // group and others: none of it in a user's directory
constexpr mode_t kRuntimeDirMode = 0700;
constexpr mode_t kModeBits = 07777;
// The group's directory: set-group-ID (its sockets take the game's group),
// everything for its owner and the group, nothing for others; with the
// sticky bit a member cannot remove another's socket.
constexpr mode_t kGroupDirMode = 02770;
constexpr mode_t kGroupDirStickyMode = 03770;

// A directory only this user may enter: owned by us, no access for the
// group or others.  `st` from stat: XDG_RUNTIME_DIR, which the login's
// session manager made.
bool PrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & kOthersAccess) == 0;
}

std::string FallbackDirectory(uid_t uid) { return kRuntimeFallbackBase + std::to_string(uid); }

std::string SocketName(const struct stat& game, std::int32_t node) {
  return "trovdm-" + std::to_string(static_cast<std::uint64_t>(game.st_dev)) + "-" +
         std::to_string(static_cast<std::uint64_t>(game.st_ino)) + "." + std::to_string(node) + ".screen";
}

std::string Octal(mode_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) text.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
  return text;
}

std::string Uid(uid_t uid) { return "uid " + std::to_string(uid); }

// Whether the user `uid` (whose process runs with the group `primary`) is
// of the group `group`: as its process's group, its account's group, or
// one of the account's other groups.
bool UserInGroup(uid_t uid, gid_t primary, gid_t group) {
  if (primary == group) return true;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (entry.pw_gid == group) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The group's directory for the game directory `game`, when the setting
// names one.
bool GroupDirectory(const struct stat& game, ShareDir& dir) {
  const char* setting = std::getenv(kGroupDirSetting);
  if (setting == nullptr || setting[0] == '\0') return false;
  dir = ShareDir{setting, ShareDirKind::kGroup, game.st_uid, game.st_gid};
  return true;
}

// A directory by its path, no link followed (but for throughLink).
int StatDirectory(const ShareDir& dir, struct stat& st) {
  return dir.throughLink ? ::stat(dir.path.c_str(), &st) : ::lstat(dir.path.c_str(), &st);
}

// Looks at a directory by its path: "" when it may hold sockets, else why
// not.  A missing directory is named with its error.
std::string LookAt(const ShareDir& dir, struct stat& st) {
  if (dir.path.empty() || dir.path[0] != '/')
    return std::string(kGroupDirSetting) + "=" + dir.path + " is not an absolute path";
  if (StatDirectory(dir, st) != 0) return dir.path + ": " + std::strerror(errno);
  return ShareDirProblem(dir, st);
}

// This user's own directory (XDG_RUNTIME_DIR, else /tmp/trovdm-<uid>);
// `problem` says why the /tmp directory cannot be used.
bool UserDirectory(bool make, ShareDir& dir, std::string& problem) {
  struct stat st {};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (::stat(xdg, &st) == 0 && PrivateDirectory(st)) {
      dir = ShareDir{xdg, ShareDirKind::kUser, ::geteuid(), 0, true};
      return true;
    }
  }
  dir = ShareDir{FallbackDirectory(::geteuid()), ShareDirKind::kUser, ::geteuid(), 0};
  if (make) (void)::mkdir(dir.path.c_str(), kRuntimeDirMode);  // EEXIST: judged below like any other
  problem = LookAt(dir, st);
  return problem.empty();
}

// Where a visit of the game directory `game` publishes its screen.
bool PublishDirectory(const struct stat& game, bool make, ShareDir& dir, std::string& problem) {
  problem.clear();
  if (GroupDirectory(game, dir)) {
    struct stat st {};
    problem = LookAt(dir, st);
    return problem.empty();
  }
  return UserDirectory(make, dir, problem);
}

// Where a watcher looks, in order (ShareSocketPaths).
std::vector<ShareDir> WatchDirectories(const struct stat& game) {
  std::vector<ShareDir> dirs;
  auto add = [&dirs](const ShareDir& dir) {
    for (const ShareDir& known : dirs)
      if (known.path == dir.path) return;
    dirs.push_back(dir);
  };
  if (ShareDir group; GroupDirectory(game, group)) add(group);
  ShareDir own;
  std::string ignored;
  if (UserDirectory(false, own, ignored)) add(own);
  add(ShareDir{FallbackDirectory(::geteuid()), ShareDirKind::kUser, ::geteuid(), 0});
  if (game.st_uid != ::geteuid()) {
    add(ShareDir{"/run/user/" + std::to_string(game.st_uid), ShareDirKind::kUser, game.st_uid, 0});
    add(ShareDir{FallbackDirectory(game.st_uid), ShareDirKind::kUser, game.st_uid, 0});
  }
  return dirs;
}

}  // namespace

std::string ShareDirProblem(const ShareDir& dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return dir.path + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return dir.path + " is not a directory";
  const mode_t mode = st.st_mode & kModeBits;
  if (dir.kind == ShareDirKind::kUser) {
    if (st.st_uid != dir.owner) {
      const std::string whose = dir.owner == ::geteuid() ? "yours" : Uid(dir.owner) + "'s";
      return dir.path + " is not " + whose + " (owner " + std::to_string(st.st_uid) + ")";
    }
    if ((mode & kOthersAccess) != 0) return dir.path + " is open to others (mode " + Octal(mode) + ")";
    return "";
  }
  if (st.st_uid != 0 && st.st_uid != dir.owner)
    return dir.path + " is not root's or the game directory owner's (owner " + std::to_string(st.st_uid) +
           ", the game directory's " + std::to_string(dir.owner) + ")";
  if (st.st_gid != dir.group)
    return dir.path + " is not of the game directory's group (group " + std::to_string(st.st_gid) +
           ", the game directory's " + std::to_string(dir.group) + ")";
  if (mode != kGroupDirMode && mode != kGroupDirStickyMode)
    return dir.path + " has mode " + Octal(mode) + ", not " + Octal(kGroupDirMode) + " or " +
           Octal(kGroupDirStickyMode);
  return "";
}

std::string SharePeerProblem(const ShareDir& dir, uid_t peerUid, gid_t peerGid, const struct stat& socketFile) {
  const std::string served = "the visit's socket in " + dir.path + " is served by " + Uid(peerUid);
  if (dir.kind == ShareDirKind::kUser) {
    if (peerUid == dir.owner) return "";
    return served + ", not by " + (dir.owner == ::geteuid() ? std::string("you") : Uid(dir.owner));
  }
  if (!S_ISSOCK(socketFile.st_mode) || socketFile.st_uid != peerUid)
    return served + " but the file is " + Uid(socketFile.st_uid) + "'s";
  if (peerUid == 0 || peerUid == dir.owner || UserInGroup(peerUid, peerGid, dir.group)) return "";
  return served + ", who is not of the game directory's group (group " + std::to_string(dir.group) + ")";
}

std::string ShareRuntimeDirectory(bool make) {
  ShareDir dir;
  std::string problem;
  return UserDirectory(make, dir, problem) ? dir.path : "";
}

std::string ShareSocketPath(const std::string& gameDir, std::int32_t node, bool make) {
  struct stat game {};
  if (::stat(gameDir.c_str(), &game) != 0) return "";
  ShareDir dir;
  std::string problem;
  if (!PublishDirectory(game, make, dir, problem)) return "";
  return dir.path + "/" + SocketName(game, node);
}

std::vector<std::string> ShareSocketPaths(const std::string& gameDir, std::int32_t node) {
  std::vector<std::string> paths;
  struct stat game {};
  if (::stat(gameDir.c_str(), &game) != 0) return paths;
  const std::string name = SocketName(game, node);
  for (const ShareDir& dir : WatchDirectories(game)) paths.push_back(dir.path + "/" + name);
  return paths;
}

namespace {

// The directory opened, no link followed, and judged again on what was
// opened: the same directory the path showed, still fit.  -1 with
// `refused` set when it is not.
int OpenChecked(const ShareDir& dir, const struct stat& looked, std::string& refused) {
  const int dirFd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (dir.throughLink ? 0 : O_NOFOLLOW));
  if (dirFd < 0) {
    refused = dir.path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat opened {};
  if (::fstat(dirFd, &opened) != 0 || opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) {
    refused = dir.path + " changed while it was looked at";
  } else {
    refused = ShareDirProblem(dir, opened);
  }
  if (refused.empty()) return dirFd;
  ::close(dirFd);
  return -1;
}

int ConnectTo(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The node's socket `name` in `dir`, connected and its peer judged.  -1
// with `refused` set for a directory or peer that is not fit; -1 with
// errno set and `refused` empty when no visit answers there.
int ConnectIn(const ShareDir& dir, const std::string& name, std::string& refused) {
  refused.clear();
  struct stat looked {};
  if (dir.path.empty() || dir.path[0] != '/') {
    refused = LookAt(dir, looked);
    return -1;
  }
  if (StatDirectory(dir, looked) != 0) {
    // No directory of the user's: no visit there.  The group's directory
    // was set up on purpose, and its absence is the sysop's to know.
    if (dir.kind == ShareDirKind::kGroup) refused = dir.path + ": " + std::strerror(errno);
    return -1;
  }
  refused = ShareDirProblem(dir, looked);
  if (!refused.empty()) return -1;
  const int dirFd = OpenChecked(dir, looked, refused);
  if (dirFd < 0) return -1;
  const int fd = ConnectTo(dir.path + "/" + name);
  if (fd < 0) {
    const int error = errno;
    ::close(dirFd);
    errno = error;
    return -1;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  struct stat socketFile {};
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    refused = "the visit's socket in " + dir.path + " gives no credentials";
  } else if (::fstatat(dirFd, name.c_str(), &socketFile, AT_SYMLINK_NOFOLLOW) != 0) {
    refused = "the visit's socket in " + dir.path + " went away";
  } else {
    refused = SharePeerProblem(dir, peer.uid, peer.gid, socketFile);
  }
  ::close(dirFd);
  if (refused.empty()) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

int ShareConnect(const std::string& gameDir, std::int32_t node, std::string& problem) {
  problem.clear();
  struct stat game {};
  if (::stat(gameDir.c_str(), &game) != 0) return -1;
  const std::string name = SocketName(game, node);
  int failure = ENOENT;
  for (const ShareDir& dir : WatchDirectories(game)) {
    std::string refused;
    const int fd = ConnectIn(dir, name, refused);
    if (fd >= 0) return fd;
    if (!refused.empty()) {
      if (problem.empty()) problem = refused;
      continue;
    }
    if (errno != ENOENT && errno != ECONNREFUSED && failure == ENOENT) failure = errno;
  }
  errno = failure;
  return -1;
}

namespace {

constexpr std::size_t kCellsAt = kShareHeaderBytes + 4;

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace

void ShareEncodeFrame(const TextScreen& screen, ShareFrame& frame) {
  std::copy(kShareMagic.begin(), kShareMagic.end(), frame.begin());
  PutLe32(frame.data() + kShareMagic.size(), static_cast<std::uint32_t>(kSharePayloadBytes));
  frame[kShareHeaderBytes] = screen.cursorColumn;
  frame[kShareHeaderBytes + 1] = screen.cursorRow;
  // The PC's text screen here always shows its cursor.
  frame[kShareHeaderBytes + 2] = kShareCursorShown;
  frame[kShareHeaderBytes + 3] = screen.mode;
  std::uint8_t* cell = frame.data() + kCellsAt;
  for (const ScreenCell& c : screen.cells) {
    *cell++ = c.ch;
    *cell++ = c.attr;
  }
}

std::size_t ShareReadFrame(const std::uint8_t* data, std::size_t size, TextScreen& screen, bool& cursorShown,
                           bool& bad) {
  bad = false;
  const std::size_t magicSeen = std::min(size, kShareMagic.size());
  if (!std::equal(data, data + magicSeen, reinterpret_cast<const std::uint8_t*>(kShareMagic.data()))) {
    bad = true;
    return 0;
  }
  if (size < kShareHeaderBytes) return 0;
  if (GetLe32(data + kShareMagic.size()) != kSharePayloadBytes) {
    bad = true;
    return 0;
  }
  if (size < kShareFrameBytes) return 0;
  const std::uint8_t* payload = data + kShareHeaderBytes;
  screen.cursorColumn = std::clamp<std::uint8_t>(payload[0], 1, kScreenColumns);
  screen.cursorRow = std::clamp<std::uint8_t>(payload[1], 1, kScreenRows);
  cursorShown = (payload[2] & kShareCursorShown) != 0;
  screen.mode = payload[3];
  const std::uint8_t* cell = data + kCellsAt;
  for (ScreenCell& c : screen.cells) {
    c.ch = *cell++;
    c.attr = *cell++;
  }
  ++screen.changes;
  return kShareFrameBytes;
}

namespace {

// A watcher's socket holds a few frames; one that stops reading is found
// out after that much and gets no more until it reads.
constexpr int kWatcherSendBuffer = 4 * static_cast<int>(kShareFrameBytes);
constexpr std::size_t kKeyReadBytes = 128;
// Keys a watcher sent ahead of the door; more are dropped, as a full BIOS
// keyboard buffer drops them.
constexpr std::size_t kMaxWaitingKeys = 256;
constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};
constexpr mode_t kOwnerOnlyUmask = 0177;  // the socket comes out 0600
constexpr mode_t kGroupUmask = 0117;      // 0660 in the group's directory: the sysop may connect

struct Watcher {
  int fd = -1;
  std::uint32_t shownSerial = 0;  // the frame it was last sent (0: none yet)
  bool waitsForRoom = false;      // its socket was full: EPOLLOUT is asked for
  // The pace of its frames: the time its next frame would be due if frames
  // went out one every kShareFrameMs.  A frame may go up to
  // kShareFrameBurst - 1 frame times ahead of it, so after a quiet spell a
  // few frames in a row go at once (the clock's second, then the echo of a
  // key) and a stream of changes is held to one frame every kShareFrameMs.
  std::int64_t paceMs = 0;
  // The rest of a frame the socket took only part of; it goes first.
  ShareFrame rest{};
  std::size_t restAt = 0, restEnd = 0;
  std::string keys;  // PC key codes received, not yet handed to the keyboard
};

struct ShareState {
  bool running = false;
  int listenFd = -1;
  int epollFd = -1;
  int dirFd = -1;    // the runtime directory, for the removal whatever becomes of its path
  std::string name;  // the socket's name in it
  std::array<Watcher, kShareMaxWatchers> watchers{};
  std::size_t watcherCount = 0;
  // The latest frame, and its number; the number moves only when the
  // screen really looks different (the screen's change count also moves
  // when the cursor is put back where it was).
  std::uint32_t seenChanges = 0;
  ShareFrame frame{};
  ShareFrame scratch{};
  std::uint32_t frameSerial = 1;
  bool atExitRegistered = false;
};

ShareState share;
ShareAttachHook attachHook = nullptr;  // kept across starts and stops, as the door sets it

// The signal path reads only these.
volatile std::sig_atomic_t emergencyArmed = 0;
int emergencyDirFd = -1;
char emergencyName[128] = {};

bool OwesFrame(const Watcher& w) { return w.shownSerial != share.frameSerial; }

void SetWaitsForRoom(Watcher& w, bool waits) {
  if (w.waitsForRoom == waits) return;
  epoll_event event{};
  event.events = waits ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  event.data.u64 = static_cast<std::uint64_t>(&w - share.watchers.data());
  ::epoll_ctl(share.epollFd, EPOLL_CTL_MOD, w.fd, &event);
  w.waitsForRoom = waits;
}

void Drop(Watcher& w) {
  ::epoll_ctl(share.epollFd, EPOLL_CTL_DEL, w.fd, nullptr);
  ::close(w.fd);
  w = Watcher{};
  --share.watcherCount;
}

enum class Sent : std::uint8_t { kAll, kPart, kNone, kGone };

Sent SendSome(Watcher& w, const std::uint8_t* data, std::size_t size, std::size_t& taken) {
  taken = 0;
  while (taken < size) {
    const ssize_t n = ::send(w.fd, data + taken, size - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return taken > 0 ? Sent::kPart : Sent::kNone;
    return Sent::kGone;
  }
  return Sent::kAll;
}

// When the watcher may be sent its next frame.
std::int64_t FrameAllowedMs(const Watcher& w) { return w.paceMs - std::int64_t{kShareFrameBurst - 1} * kShareFrameMs; }

// Finishes a frame half sent; true when nothing of it is left.
bool SendRest(Watcher& w) {
  if (w.restAt == w.restEnd) return true;
  std::size_t taken = 0;
  const Sent sent = SendSome(w, w.rest.data() + w.restAt, w.restEnd - w.restAt, taken);
  if (sent == Sent::kGone) {
    Drop(w);
    return false;
  }
  w.restAt += taken;
  if (sent != Sent::kAll) {
    SetWaitsForRoom(w, true);
    return false;
  }
  w.restAt = w.restEnd = 0;
  return true;
}

// The latest screen, when the watcher owes one and is due it.  A socket
// that takes nothing leaves it owing; one that takes part keeps the rest
// (the stream must stay whole), and the watcher is back to owing a frame
// only when the screen changes again.
void Serve(Watcher& w, std::int64_t now, bool ignoreRate) {
  if (!SendRest(w)) return;
  if (!OwesFrame(w)) {
    SetWaitsForRoom(w, false);
    return;
  }
  if (!ignoreRate && now < FrameAllowedMs(w)) return;
  const ShareFrame& frame = share.frame;
  std::size_t taken = 0;
  const Sent sent = SendSome(w, frame.data(), frame.size(), taken);
  if (sent == Sent::kGone) {
    Drop(w);
    return;
  }
  if (sent == Sent::kNone) {
    SetWaitsForRoom(w, true);
    return;
  }
  w.shownSerial = share.frameSerial;
  w.paceMs = std::max(w.paceMs, now) + kShareFrameMs;
  if (sent == Sent::kPart) {
    std::copy(frame.begin() + static_cast<std::ptrdiff_t>(taken), frame.end(), w.rest.begin());
    w.restAt = 0;
    w.restEnd = frame.size() - taken;
    SetWaitsForRoom(w, true);
    return;
  }
  SetWaitsForRoom(w, false);
}

void NoteScreenChanges() {
  if (Screen.changes == share.seenChanges) return;
  share.seenChanges = Screen.changes;
  ShareEncodeFrame(Screen, share.scratch);
  if (share.scratch == share.frame) return;
  share.frame = share.scratch;
  ++share.frameSerial;
}

// Keys wait here and go to the keyboard one at a time (ShareSupplyKey), as
// typed keys arrive: the door reads a second key waiting at once as if it
// replaced the first.
void ReadKeys(Watcher& w) {
  std::array<char, kKeyReadBytes> bytes{};
  const ssize_t n = ::recv(w.fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    Drop(w);
    return;
  }
  if (n < 0) return;
  const std::size_t room = kMaxWaitingKeys - std::min(kMaxWaitingKeys, w.keys.size());
  w.keys.append(bytes.data(), std::min(room, static_cast<std::size_t>(n)));
}

void Accept() {
  while (true) {
    const int fd = ::accept4(share.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: no one else waits (other errors: try again at the next wake)
    }
    Watcher* slot = nullptr;
    for (Watcher& w : share.watchers)
      if (w.fd < 0) {
        slot = &w;
        break;
      }
    if (slot == nullptr || !SharePeerAllowed(fd)) {
      ::close(fd);
      continue;
    }
    // While the watcher is not counted yet, so the hook can tell whether
    // anyone saw the screen before.
    if (attachHook != nullptr) attachHook();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kWatcherSendBuffer, sizeof kWatcherSendBuffer);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(slot - share.watchers.data());
    if (::epoll_ctl(share.epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    *slot = Watcher{};
    slot->fd = fd;
    ++share.watcherCount;
    NoteScreenChanges();
    Serve(*slot, MonotonicMs(), true);
  }
}

void StopAtExit() { ShareStop(); }

}  // namespace

bool SharePeerAllowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  struct stat dir {};
  if (::stat(".", &dir) != 0) return false;
  return peer.uid == dir.st_uid;
}

void ShareSetAttachHook(ShareAttachHook hook) { attachHook = hook; }

bool ShareRunning() { return share.running; }

bool ShareWatched() { return share.watcherCount > 0; }

int ShareWakeFd() { return share.running ? share.epollFd : -1; }

void ShareFlush() {
  if (share.watcherCount == 0) return;
  NoteScreenChanges();
  std::int64_t now = -1;
  for (Watcher& w : share.watchers) {
    if (w.fd < 0 || w.waitsForRoom || !OwesFrame(w)) continue;
    if (now < 0) now = MonotonicMs();
    Serve(w, now, false);
  }
}

void SharePoll() {
  if (!share.running) return;
  std::array<epoll_event, kShareMaxWatchers + 1> events{};
  const int count = ::epoll_wait(share.epollFd, events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events[static_cast<std::size_t>(i)];
    if (event.data.u64 == kListenerTag) {
      Accept();
      continue;
    }
    Watcher& w = share.watchers[static_cast<std::size_t>(event.data.u64)];
    if (w.fd < 0) continue;
    if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadKeys(w);
    if (w.fd >= 0 && (event.events & EPOLLOUT) != 0) {
      NoteScreenChanges();
      Serve(w, MonotonicMs(), false);
    }
  }
  ShareFlush();
}

bool ShareSupplyKey() {
  if (share.watcherCount == 0) return false;
  for (Watcher& w : share.watchers) {
    if (w.fd < 0 || w.keys.empty()) continue;
    // An extended key goes whole: its 0 waits for the scan code.
    const std::size_t size = w.keys[0] == '\0' ? 2 : 1;
    if (w.keys.size() < size) continue;
    KeyboardInject(std::string_view(w.keys).substr(0, size));
    w.keys.erase(0, size);
    return true;
  }
  return false;
}

int ShareWaitMs() {
  if (share.watcherCount == 0) return -1;
  const std::int64_t now = MonotonicMs();
  int wait = -1;
  for (const Watcher& w : share.watchers) {
    if (w.fd < 0 || !OwesFrame(w) || w.waitsForRoom) continue;
    const std::int64_t left = std::max<std::int64_t>(0, FrameAllowedMs(w) - now);
    if (wait < 0 || left < wait) wait = static_cast<int>(left);
  }
  return wait;
}

namespace {

// Why the screen is not shared, for the sysop (standard error when there
// is no console terminal, never the caller's line).
bool NotShared(const std::string& problem) {
  KeepForSysop("The local screen is not shared: " + problem);
  return false;
}

}  // namespace

bool ShareStart() {
  if (share.running) return true;
  const char* setting = std::getenv("TROV_SHARE");
  if (setting != nullptr && std::strcmp(setting, "off") == 0) return false;
  const std::optional<std::int32_t> node = ReadWholeNumber(ParamStr(1).View());
  if (!node.has_value()) return false;
  struct stat game {};
  if (::stat(".", &game) != 0) return false;
  ShareDir dir;
  std::string problem;
  if (!PublishDirectory(game, true, dir, problem)) return NotShared(problem);
  const std::string name = SocketName(game, *node);
  const std::string path = dir.path + "/" + name;
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path || name.size() >= sizeof emergencyName) return false;
  // The directory as opened is judged again, and every name in it is
  // looked at through that descriptor.
  struct stat looked {};
  if (StatDirectory(dir, looked) != 0) return NotShared(dir.path + ": " + std::strerror(errno));
  const int dirFd = OpenChecked(dir, looked, problem);
  if (dirFd < 0) return NotShared(problem);
  auto fail = [dirFd](const std::string& why) {
    ::close(dirFd);
    return why.empty() ? false : NotShared(why);
  };
  struct stat found {};
  if (::fstatat(dirFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(found.st_mode)) return fail(path + " is not a socket");  // someone else's file: left alone
    // Left by a program that did not end in order (in the group's sticky
    // directory only the socket's owner may remove it).
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(path + " is " + Uid(found.st_uid) + "'s: " + std::strerror(errno));
  }
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return fail("");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const mode_t before = ::umask(dir.kind == ShareDirKind::kGroup ? kGroupUmask : kOwnerOnlyUmask);
  const int bound = ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(before);
  // The socket must have come out in the directory judged above.
  struct stat made {};
  const bool ours = bound == 0 && ::fstatat(dirFd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISSOCK(made.st_mode) && made.st_uid == ::geteuid();
  if (!ours || ::listen(listenFd, static_cast<int>(kShareMaxWatchers)) != 0) {
    if (ours) ::unlinkat(dirFd, name.c_str(), 0);
    ::close(listenFd);
    return fail("");
  }
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerTag;
  if (epollFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event) != 0) {
    ::unlinkat(dirFd, name.c_str(), 0);
    for (int fd : {listenFd, epollFd})
      if (fd >= 0) ::close(fd);
    return fail("");
  }
  const bool atExitRegistered = share.atExitRegistered;
  share = ShareState{};
  share.running = true;
  share.listenFd = listenFd;
  share.epollFd = epollFd;
  share.dirFd = dirFd;
  share.name = name;
  ShareEncodeFrame(Screen, share.frame);
  share.seenChanges = Screen.changes;
  share.atExitRegistered = atExitRegistered;
  std::memcpy(emergencyName, name.c_str(), name.size() + 1);
  emergencyDirFd = dirFd;
  emergencyArmed = 1;
  // The program ends through Halt, which stops the share with the console;
  // this is for an end that goes around it.
  if (!share.atExitRegistered) {
    std::atexit(StopAtExit);
    share.atExitRegistered = true;
  }
  return true;
}

void ShareStop() {
  if (!share.running) return;
  emergencyArmed = 0;
  NoteScreenChanges();
  const std::int64_t now = MonotonicMs();
  for (Watcher& w : share.watchers) {
    if (w.fd < 0) continue;
    Serve(w, now, true);
    if (w.fd >= 0) Drop(w);
  }
  ::unlinkat(share.dirFd, share.name.c_str(), 0);
  for (int fd : {share.listenFd, share.epollFd, share.dirFd}) ::close(fd);
  const bool atExitRegistered = share.atExitRegistered;
  share = ShareState{};
  share.atExitRegistered = atExitRegistered;
  emergencyDirFd = -1;
}

void ShareEmergencyRemove() {
  if (emergencyArmed == 0) return;
  emergencyArmed = 0;
  ::unlinkat(emergencyDirFd, emergencyName, 0);
}
