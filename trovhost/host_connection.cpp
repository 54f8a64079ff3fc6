// The caller's connection for the host stand-in's calls (host_session.h):
// opening it on a socket, a terminal or standard input and output, sending
// and receiving bytes (telnet or raw), and letting go of it; then the
// clock and the log.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"
#include "platform/lines/coding.h"
#include "platform/lines/line.h"
#include "trovhost/host_session.h"
#include "trovhost/node_claims.h"
#include "trovhost/service.h"
#include "trovhost/trovhost.h"

namespace {

// A caller who takes no output for this long is gone.
constexpr int kSendStallMs = 30000;

// ---- descriptors ----

bool DescriptorOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

bool IsSocket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// A socket of the internet's (a caller's own TCP connection), not a
// Unix-domain one (a program's pipe to its child).
bool IsInternetSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && (domain == AF_INET || domain == AF_INET6);
}

// How long a BBS's port may take to answer the door's connect.
constexpr int kConnectMs = 10000;

// A connected TCP socket to host:port, or -1 with `why` set.
int ConnectTo(const std::string& host, const std::string& port, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int looked = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (looked != 0) {
    why = "cannot find " + host + ": " + ::gai_strerror(looked);
    return -1;
  }
  int fd = -1;
  for (const addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int error = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      // A bounded wait: a port that never answers must not hold the BBS's
      // node with the door.
      pollfd done{fd, POLLOUT, 0};
      int ready = 0;
      const std::int64_t deadline = NowMs() + kConnectMs;
      do {
        ready = ::poll(&done, 1, static_cast<int>(std::max<std::int64_t>(deadline - NowMs(), 0)));
      } while (ready < 0 && errno == EINTR && !callsStopping);
      socklen_t length = sizeof error;
      if (ready <= 0) {
        error = ready == 0 ? ETIMEDOUT : errno;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    }
    if (error != 0) {
      why = std::strerror(error);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// A description of our own of what `fd` is open on, non-blocking, so a
// read or write never waits without the shared description (the BBS's)
// turning non-blocking too.  -1 where no such thing can be had: a regular
// file (a description of its own would start at another offset), a
// pseudo-terminal's master (opening it again makes a new terminal) or
// anything that opens as something else.
int OwnDescription(int fd, int access) {
  struct stat shared {};
  if (::fstat(fd, &shared) != 0 || !(S_ISCHR(shared.st_mode) || S_ISFIFO(shared.st_mode))) return -1;
  int ptyNumber = 0;
  if (S_ISCHR(shared.st_mode) && ::ioctl(fd, TIOCGPTN, &ptyNumber) == 0) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat ours {};
  const bool same = ::fstat(own, &ours) == 0 &&
                    (S_ISCHR(shared.st_mode) ? ours.st_rdev == shared.st_rdev
                                             : ours.st_ino == shared.st_ino && ours.st_dev == shared.st_dev);
  if (!same) {
    ::close(own);
    return -1;
  }
  return own;
}

// Raw mode on a terminal for the call (no echo, no signals, no flow
// control, no output processing: the host sends its own CR LF), the
// module's line's own, so the two hand the terminal on unchanged.
void MakeRaw(SavedMode& slot, int fd) {
  termios mode{};
  if (::isatty(fd) != 1 || ::tcgetattr(fd, &mode) != 0) return;
  slot.fd = fd;
  slot.mode = mode;
  LineRawMode(mode, false);
  ::tcsetattr(fd, TCSANOW, &mode);
}

void Restore(SavedMode& slot) {
  if (slot.fd < 0) return;
  ::tcsetattr(slot.fd, TCSADRAIN, &slot.mode);
  slot.fd = -1;
}

// A plain descriptor for reading or writing: our own description where
// there is one, the shared one otherwise.
void Attach(int fd, int access, int& used, bool& owned) {
  const int own = OwnDescription(fd, access);
  owned = own >= 0;
  used = owned ? own : fd;
}

// ---- receiving ----

// One received byte into the session: the tap sees it first; then telnet
// (answers go straight back) or, on a raw wire, the Enter rules of a
// terminal: CR LF, CR NUL and a bare LF are each one CR.
void Take(CallerSession& s, std::uint8_t byte, std::string& replies) {
  if (s.tap != nullptr) s.tap(s, byte);
  if (s.telnetOn) {
    const TelnetStep step = TelnetFeed(s.telnet, byte);
    if (step.hasData) s.pending += static_cast<char>(step.data);
    replies.append(reinterpret_cast<const char*>(step.reply.data()), step.replyLength);
    return;
  }
  const bool afterCr = s.afterCr;
  s.afterCr = byte == kCr;
  if (afterCr && (byte == kLf || byte == kNul)) return;
  s.pending += static_cast<char>(byte == kLf ? kCr : byte);
}

// Reads what is there now (the descriptor was readable): false when the
// caller is gone.
bool Receive(CallerSession& s) {
  std::array<std::uint8_t, 512> buffer{};
  ssize_t n = 0;
  do {
    n = s.socket ? ::recv(s.readFd, buffer.data(), buffer.size(), MSG_DONTWAIT)
                 : ::read(s.readFd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;  // end of file, a reset, a terminal's EIO: the caller hung up
  std::string replies;
  for (ssize_t i = 0; i < n; ++i) Take(s, buffer[static_cast<std::size_t>(i)], replies);
  if (!replies.empty()) SendWire(s, replies);
  return true;
}

// Waits until the caller takes output again, renewing the claims
// meanwhile (a caller on a slow line must not cost the node its lease);
// false after kSendStallMs without room, or a signal to stop.
bool WaitForRoom(CallerSession& s) {
  const std::int64_t deadline = NowMs() + kSendStallMs;
  while (!callsStopping) {
    const std::int64_t now = NowMs();
    if (now >= deadline) return false;
    const std::int64_t wake = s.claims != nullptr ? std::min(deadline, KeepClaims(*s.claims)) : deadline;
    pollfd room{s.writeFd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(std::max<std::int64_t>(wake - now, 0)));
    if (ready > 0) return (room.revents & POLLOUT) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

void Start(CallerSession& s) {
  s.startMs = NowMs();
  if (!s.telnetOn) return;
  std::array<std::uint8_t, kTelnetOpeningLength> opening{};
  const std::size_t length = TelnetStart(s.telnet, opening);
  SendWire(s, std::string_view(reinterpret_cast<const char*>(opening.data()), length));
}

}  // namespace

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Outside the journal each line starts with the local time to the second
// (ISO 8601's date and time, as syslog-free logs are read and sorted); the
// journal keeps a time of its own.
void HostLog(LogLevel level, const std::string& line) {
  if (IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"))) {
    (void)WriteAllToFd(STDOUT_FILENO, LogLineText(level, line, true, {}));
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::array<char, 32> stamp{};
  if (::localtime_r(&now, &local) == nullptr ||
      std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    stamp[0] = '\0';
  }
  (void)WriteAllToFd(STDOUT_FILENO, LogLineText(level, line, false, stamp.data()));
}

void HostLog(const std::string& line) { HostLog(LogLevel::kInfo, line); }

bool OpenSocketCaller(CallerSession& s, int fd, bool telnet, std::string& why) {
  if (!DescriptorOpen(fd)) {
    why = "descriptor " + std::to_string(fd) + " is not open";
    return false;
  }
  if (!LineIsConnectedStream(fd, why)) return false;
  s.readFd = s.writeFd = s.lineFd = fd;
  s.socket = true;
  s.telnetOn = telnet;
  Start(s);
  return true;
}

bool OpenConnectedCaller(CallerSession& s, const std::string& address, std::string& why) {
  const std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  // [::1]:PORT, as addresses with a port are written for IPv6.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!WholeNumber(port, 1, 65535) || host.empty()) {
    why = "--connect " + address + " is not PORT or HOST:PORT (a port from 1 to 65535)";
    return false;
  }
  const int fd = ConnectTo(host, port, why);
  if (fd < 0) {
    why = "cannot connect to " + host + " port " + port + ": " + why;
    return false;
  }
  s.readFd = s.writeFd = s.lineFd = fd;
  s.socket = true;
  s.telnetOn = false;
  Start(s);
  return true;
}

bool OpenTerminalCaller(CallerSession& s, int fd, std::string& why) {
  if (!DescriptorOpen(fd)) {
    why = "descriptor " + std::to_string(fd) + " is not open";
    return false;
  }
  if (::isatty(fd) != 1) {
    why = "descriptor " + std::to_string(fd) + " is not a terminal";
    return false;
  }
  MakeRaw(s.savedIn, fd);
  Attach(fd, O_RDWR, s.readFd, s.readOwned);
  s.writeFd = s.readFd;
  s.lineFd = fd;
  Start(s);
  return true;
}

bool OpenStdioCaller(CallerSession& s, std::string& why) {
  if (!DescriptorOpen(STDIN_FILENO) || !DescriptorOpen(STDOUT_FILENO)) {
    why = "standard input or output is not open";
    return false;
  }
  s.stdio = true;
  if (IsSocket(STDIN_FILENO) && IsSocket(STDOUT_FILENO)) {
    // inetd's way: the caller's own TCP connection on both, telnet here and
    // on the module's line.  A Unix-domain socket is a BBS's pipe to its
    // door (a Node.js BBS's standard I/O): the BBS speaks telnet with the
    // caller, the door and the module raw bytes (",raw" on the line).
    s.readFd = STDIN_FILENO;
    s.writeFd = STDOUT_FILENO;
    s.socket = true;
    s.telnetOn = IsInternetSocket(STDIN_FILENO) && IsInternetSocket(STDOUT_FILENO);
    Start(s);
    return true;
  }
  if (IsSocket(STDIN_FILENO) || IsSocket(STDOUT_FILENO)) {
    why = "standard input and output are not one connection";
    return false;
  }
  MakeRaw(s.savedIn, STDIN_FILENO);
  struct stat in {};
  struct stat out {};
  const bool oneTerminal = s.savedIn.fd >= 0 && ::isatty(STDOUT_FILENO) == 1 && ::fstat(STDIN_FILENO, &in) == 0 &&
                           ::fstat(STDOUT_FILENO, &out) == 0 && in.st_rdev == out.st_rdev;
  if (!oneTerminal) MakeRaw(s.savedOut, STDOUT_FILENO);
  Attach(STDIN_FILENO, O_RDONLY, s.readFd, s.readOwned);
  Attach(STDOUT_FILENO, O_WRONLY, s.writeFd, s.writeOwned);
  Start(s);
  return true;
}

void CloseCaller(CallerSession& s, bool hangUp) {
  Restore(s.savedOut);
  Restore(s.savedIn);
  if (s.readOwned) ::close(s.readFd);
  if (s.writeOwned && s.writeFd != s.readFd) ::close(s.writeFd);
  s.readOwned = s.writeOwned = false;
  if (hangUp && s.socket) {
    ::shutdown(s.readFd, SHUT_RDWR);
    ::close(s.readFd);
  }
  s.readFd = s.writeFd = -1;
  s.gone = true;
}

bool SendWire(CallerSession& s, std::string_view bytes) {
  std::size_t sent = 0;
  while (!s.gone && sent < bytes.size()) {
    const ssize_t n = s.socket
                          ? ::send(s.writeFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT)
                          : ::write(s.writeFd, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom(s)) continue;
    s.gone = true;
  }
  return !s.gone;
}

bool SendText(CallerSession& s, std::string_view text) {
  // Coded as the module's line codes its output, but for the form feed: the
  // host has always sent it to a UTF-8 terminal as it is.
  const LineCoding coding{.telnet = s.telnetOn,
                          .utf8 = s.coding == TerminalCoding::kUtf8,
                          .ascii = s.coding == TerminalCoding::kAscii,
                          .formFeedClears = false};
  std::string wire(text.size() * kLineCodedMax, '\0');
  std::size_t consumed = 0;
  wire.resize(LineEncode(coding, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                         reinterpret_cast<std::uint8_t*>(wire.data()), wire.size(), consumed));
  return SendWire(s, wire);
}

bool CallGoesOn(CallerSession& s) {
  if (s.gone) return false;
  const char* goodbye = nullptr;
  const std::int64_t now = NowMs();
  if (callsStopping) {
    goodbye = "\r\n The BBS is shutting down.  Goodbye.\r\n";
  } else if (s.loginEndsMs > 0 && now >= s.loginEndsMs) {
    goodbye = "\r\n You took too long to log in.  Goodbye.\r\n";
  } else if (s.callEndsMs > 0 && now >= s.callEndsMs) {
    goodbye = "\r\n Your time for this call is used up.  Goodbye.\r\n";
  }
  if (goodbye == nullptr) return true;
  SendText(s, goodbye);
  s.gone = true;
  return false;
}

int NextByte(CallerSession& s, int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  while (!s.gone) {
    if (s.pendingAt < s.pending.size()) return static_cast<std::uint8_t>(s.pending[s.pendingAt++]);
    s.pending.clear();
    s.pendingAt = 0;
    if (!CallGoesOn(s)) break;
    const std::int64_t now = NowMs();
    if (now >= deadline) return kCallerTimedOut;
    // Awake for whatever comes first: the caller's byte, the time asked
    // for, a deadline of the call's, the claims' renewal.
    std::int64_t wake = deadline;
    if (s.loginEndsMs > 0) wake = std::min(wake, s.loginEndsMs);
    if (s.callEndsMs > 0) wake = std::min(wake, s.callEndsMs);
    if (s.claims != nullptr) wake = std::min(wake, KeepClaims(*s.claims));
    pollfd readable{s.readFd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(wake - now, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    if (!Receive(s)) s.gone = true;
  }
  return kCallerGone;
}
