// The front as a service of the system (service.h).
#include "trovhost/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/dos/runtime.h"
#include "trovhost/node_claims.h"
#include "trovhost/trovhost.h"

namespace {

constexpr const char* kListenPid = "LISTEN_PID";
constexpr const char* kListenFds = "LISTEN_FDS";
constexpr const char* kListenFdNames = "LISTEN_FDNAMES";
constexpr const char* kNotifySocket = "NOTIFY_SOCKET";
constexpr const char* kJournalStream = "JOURNAL_STREAM";

// The names the protocol gives a socket that was given none.
bool Unnamed(const std::string& name) { return name.empty() || name == "unknown"; }

std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (true) {
    const std::size_t colon = text.find(':', at);
    names.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) return names;
    at = colon + 1;
  }
}

bool KindOfName(const std::string& name, ListenKind& kind) {
  for (const ListenKind k : {ListenKind::kTelnet, ListenKind::kRlogin, ListenKind::kWeb}) {
    if (name == ListenKindName(k)) {
      kind = k;
      return true;
    }
  }
  return false;
}

// Why `fd` cannot be a listener of the front's, or empty when it can.
std::string NotAListener(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "is not open";
  if (!S_ISSOCK(info.st_mode)) return std::string("is not a socket but ") + FileTypeText(info.st_mode);
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return "is not a stream socket (the front takes ListenStream= sockets)";
  }
  int listening = 0;
  length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) {
    return "is a socket that does not listen (a socket unit with Accept=yes passes one connection; the front "
           "wants Accept=no)";
  }
  return {};
}

}  // namespace

const char* ListenKindName(ListenKind kind) {
  switch (kind) {
    case ListenKind::kTelnet:
      return "telnet";
    case ListenKind::kRlogin:
      return "rlogin";
    case ListenKind::kWeb:
      return "web";
  }
  return "telnet";
}

ActivationStatus ParseListenFds(const ListenEnvironment& env, pid_t self, int firstFd,
                                std::vector<PassedSocket>& sockets, std::string& why) {
  sockets.clear();
  why.clear();
  if (env.pid == nullptr) return ActivationStatus::kNone;
  const std::optional<long> pid = WholeNumber(env.pid, 1, INT32_MAX);
  if (!pid) {
    why = std::string(kListenPid) + "=" + env.pid + " is not a process number";
    return ActivationStatus::kFailed;
  }
  if (*pid != self) {
    // Left by a parent that did not take them for itself: another
    // process's sockets, not to be touched.
    why = std::string(kListenPid) + "=" + env.pid + " names another process (this is " + std::to_string(self) +
          "): its sockets are not the front's";
    return ActivationStatus::kNone;
  }
  if (env.fds == nullptr) return ActivationStatus::kNone;
  const std::optional<long> count = WholeNumber(env.fds, 0, kMaxPassedSockets);
  if (!count) {
    why = std::string(kListenFds) + "=" + env.fds + " is not a number of sockets from 0 to " +
          std::to_string(kMaxPassedSockets);
    return ActivationStatus::kFailed;
  }
  if (*count == 0) return ActivationStatus::kNone;
  std::vector<std::string> names(static_cast<std::size_t>(*count));
  if (env.names != nullptr) {
    names = SplitNames(env.names);
    if (names.size() != static_cast<std::size_t>(*count)) {
      why = std::string(kListenFdNames) + "=" + env.names + " names " + std::to_string(names.size()) + " sockets, " +
            kListenFds + " passes " + env.fds;
      return ActivationStatus::kFailed;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int fd = firstFd + static_cast<int>(i);
    const std::string named = "descriptor " + std::to_string(fd) +
                              (Unnamed(names[i]) ? std::string(" (no name)") : " (named " + names[i] + ")");
    PassedSocket socket{.fd = fd};
    if (Unnamed(names[i])) {
      if (names.size() > 1) {
        why = named + ": of " + std::to_string(names.size()) +
              " sockets, each needs its name (telnet, rlogin or web; FileDescriptorName= of the socket unit)";
        sockets.clear();
        return ActivationStatus::kFailed;
      }
      socket.kind = ListenKind::kTelnet;
    } else if (!KindOfName(names[i], socket.kind)) {
      why = named + ": the front knows the names telnet, rlogin and web";
      sockets.clear();
      return ActivationStatus::kFailed;
    }
    const std::string wrong = NotAListener(fd);
    if (!wrong.empty()) {
      why = named + " " + wrong;
      sockets.clear();
      return ActivationStatus::kFailed;
    }
    sockets.push_back(socket);
  }
  // Every one is the front's: none goes on to the module or any other
  // program the front starts.
  for (const PassedSocket& s : sockets) {
    const int flags = ::fcntl(s.fd, F_GETFD);
    if (flags < 0 || ::fcntl(s.fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      why = "descriptor " + std::to_string(s.fd) + ": cannot make it close-on-exec: " + std::strerror(errno);
      sockets.clear();
      return ActivationStatus::kFailed;
    }
  }
  return ActivationStatus::kTaken;
}

ActivationStatus TakeListenFds(std::vector<PassedSocket>& sockets, std::string& why) {
  auto take = [](const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text != nullptr) value = text;
    ::unsetenv(name);
    return text != nullptr;
  };
  std::string pid;
  std::string fds;
  std::string names;
  ListenEnvironment env;
  if (take(kListenPid, pid)) env.pid = pid.c_str();
  if (take(kListenFds, fds)) env.fds = fds.c_str();
  if (take(kListenFdNames, names)) env.names = names.c_str();
  return ParseListenFds(env, ::getpid(), kFirstPassedFd, sockets, why);
}

std::string SocketAddressText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "an unknown address";
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) == nullptr) return "an IPv4 address";
    return std::string(text.data()) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size()) == nullptr) return "an IPv6 address";
    return "[" + std::string(text.data()) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (address.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&address);
    const std::size_t pathBytes =
        length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (pathBytes == 0) return "an unnamed Unix-domain socket";
    if (un->sun_path[0] == '\0')
      return "@" + ShownName(std::string_view(un->sun_path + 1, pathBytes - 1), ShownTo::kTerminal);
    return ShownName(std::string_view(un->sun_path, ::strnlen(un->sun_path, pathBytes)), ShownTo::kTerminal);
  }
  return "an address of family " + std::to_string(address.ss_family);
}

ServiceNotifier TakeNotifySocket() {
  ServiceNotifier notifier;
  if (const char* text = std::getenv(kNotifySocket); text != nullptr) notifier.socket = text;
  ::unsetenv(kNotifySocket);
  return notifier;
}

bool Notify(const ServiceNotifier& notifier, std::string_view state, std::string& why) {
  if (notifier.socket.empty()) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = notifier.socket.front() == '@';
  if (!abstract && notifier.socket.front() != '/') {
    why = std::string(kNotifySocket) + "=" + notifier.socket + " is neither a path nor an abstract name ('@')";
    return false;
  }
  if (notifier.socket.size() > sizeof address.sun_path) {
    why = std::string(kNotifySocket) + " is longer than a socket's address may be";
    return false;
  }
  std::memcpy(address.sun_path, notifier.socket.data(), notifier.socket.size());
  // An abstract name starts with a NUL and is as long as it is: no NUL ends it.
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifier.socket.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("cannot make a socket to notify the service manager: ") + std::strerror(errno);
    return false;
  }
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    std::min<socklen_t>(length, sizeof address));
  } while (sent < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(state.size())) {
    why = "cannot notify the service manager at " + ShownName(notifier.socket, ShownTo::kTerminal) + ": " +
          (sent < 0 ? std::strerror(error) : "the message was cut short");
    return false;
  }
  return true;
}

const char* LogLevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kNotice:
      return "notice";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "info";
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // Both numbers are decimal, as the service manager writes them.
  auto number = [](std::string_view digits, unsigned long long& value) {
    if (digits.empty() || digits.size() > 20) return false;
    value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
  };
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode)) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string LogLineText(LogLevel level, std::string_view text, bool journal, std::string_view stamp) {
  if (journal) return MessageLineText(level, text, true);
  std::string line(stamp);
  if (!line.empty()) line += ' ';
  return line + "trovhost: " + LogLevelWord(level) + ": " + ShownName(text, ShownTo::kTerminal) + "\n";
}

std::string MessageLineText(LogLevel level, std::string_view text, bool journal) {
  const std::string shown = ShownName(text, ShownTo::kTerminal) + "\n";
  if (!journal) return shown;
  return "<" + std::to_string(static_cast<int>(level)) + ">" + shown;
}

void HostMessage(LogLevel level, const std::string& text) {
  const bool journal = IsJournalStream(STDERR_FILENO, std::getenv(kJournalStream));
  (void)WriteAllToFd(STDERR_FILENO, MessageLineText(level, text, journal));
}
