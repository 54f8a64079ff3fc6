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
constexpr mode_t kOthersAccess = 077;  // group and others: none of it in a runtime directory
constexpr mode_t kRuntimeDirMode = 0700;

// A directory only this user may enter: owned by us, no access for the
// group or others.  `st` from stat (XDG_RUNTIME_DIR, which the login's
// session manager made) or lstat (the /tmp fallback, where a link planted by
// another user must not lead us elsewhere).
bool PrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & kOthersAccess) == 0;
}

std::string FallbackDirectory(uid_t uid) { return kRuntimeFallbackBase + std::to_string(uid); }

std::string SocketName(const struct stat& game, std::int32_t node) {
  return "trovdm-" + std::to_string(static_cast<std::uint64_t>(game.st_dev)) + "-" +
         std::to_string(static_cast<std::uint64_t>(game.st_ino)) + "." + std::to_string(node) + ".screen";
}

}  // namespace

std::string ShareRuntimeDirectory(bool make) {
  struct stat st {};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (::stat(xdg, &st) == 0 && PrivateDirectory(st)) return xdg;
  }
  const std::string fallback = FallbackDirectory(::geteuid());
  if (make) (void)::mkdir(fallback.c_str(), kRuntimeDirMode);  // EEXIST: judged below like any other
  if (::lstat(fallback.c_str(), &st) == 0 && PrivateDirectory(st)) return fallback;
  return "";
}

std::string ShareSocketPath(const std::string& gameDir, std::int32_t node, bool make) {
  struct stat game {};
  if (::stat(gameDir.c_str(), &game) != 0) return "";
  const std::string dir = ShareRuntimeDirectory(make);
  if (dir.empty()) return "";
  return dir + "/" + SocketName(game, node);
}

std::vector<std::string> ShareSocketPaths(const std::string& gameDir, std::int32_t node) {
  std::vector<std::string> paths;
  struct stat game {};
  if (::stat(gameDir.c_str(), &game) != 0) return paths;
  const std::string name = SocketName(game, node);
  std::vector<std::string> dirs = {ShareRuntimeDirectory(false), FallbackDirectory(::geteuid())};
  if (game.st_uid != ::geteuid()) {
    dirs.push_back("/run/user/" + std::to_string(game.st_uid));
    dirs.push_back(FallbackDirectory(game.st_uid));
  }
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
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

struct Watcher {
  int fd = -1;
  std::uint32_t shownSerial = 0;  // the frame it was last sent (0: none yet)
  bool waitsForRoom = false;      // its socket was full: EPOLLOUT is asked for
  bool sentAny = false;
  std::int64_t lastSentMs = 0;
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
  if (!ignoreRate && w.sentAny && now - w.lastSentMs < kShareFrameMs) return;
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
  w.sentAny = true;
  w.lastSentMs = now;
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
    const std::int64_t left = w.sentAny ? std::max<std::int64_t>(0, w.lastSentMs + kShareFrameMs - now) : 0;
    if (wait < 0 || left < wait) wait = static_cast<int>(left);
  }
  return wait;
}

bool ShareStart() {
  if (share.running) return true;
  const char* setting = std::getenv("TROV_SHARE");
  if (setting != nullptr && std::strcmp(setting, "off") == 0) return false;
  const std::optional<std::int32_t> node = ReadWholeNumber(ParamStr(1).View());
  if (!node.has_value()) return false;
  const std::string path = ShareSocketPath(".", *node, true);
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  const std::size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (name.size() >= sizeof emergencyName) return false;
  struct stat found {};
  if (::lstat(path.c_str(), &found) == 0) {
    if (!S_ISSOCK(found.st_mode)) return false;  // someone else's file: left alone
    ::unlink(path.c_str());                      // left by a program that did not end in order
  }
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const mode_t before = ::umask(kOwnerOnlyUmask);
  const int bound = ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(before);
  if (bound != 0 || ::listen(listenFd, static_cast<int>(kShareMaxWatchers)) != 0) {
    if (bound == 0) ::unlink(path.c_str());
    ::close(listenFd);
    return false;
  }
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerTag;
  const int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (epollFd < 0 || dirFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event) != 0) {
    ::unlink(path.c_str());
    for (int fd : {listenFd, epollFd, dirFd})
      if (fd >= 0) ::close(fd);
    return false;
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
