// The front's RLogin side (rlogin_front.h).
#include "trovhost/rlogin_front.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "trovhost/host_session.h"
#include "trovhost/service.h"
#include "trovhost/trovhost.h"

namespace {

constexpr in_addr_t kLoopbackNet = 0x7F000000;  // 127.0.0.0/8, host order
constexpr in_addr_t kLoopbackMask = 0xFF000000;

std::vector<in_addr_t> Allowed(const RloginFront& front) {
  return front.from.empty() ? std::vector<in_addr_t>{htonl(INADDR_LOOPBACK)} : front.from;
}

bool AllLoopback(const RloginFront& front) {
  const std::vector<in_addr_t> allowed = Allowed(front);
  return std::all_of(allowed.begin(), allowed.end(),
                     [](in_addr_t a) { return (ntohl(a) & kLoopbackMask) == kLoopbackNet; });
}

std::string AddressText(in_addr_t address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  in_addr in{address};
  return ::inet_ntop(AF_INET, &in, text.data(), text.size()) != nullptr ? text.data() : "?";
}

std::string Peer(int fd, in_addr_t& address) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  address = 0;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "an unknown address";
  if (peer.ss_family == AF_INET6) {
    // An IPv4 caller of a listener on every IPv6 and IPv4 address (a socket
    // unit's ListenStream=513) comes as ::ffff:a.b.c.d.
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&in6)) return "an address that is not IPv4";
    std::memcpy(&address, in6.s6_addr + 12, sizeof address);
    return AddressText(address);
  }
  if (peer.ss_family != AF_INET) return "an address that is not IPv4";
  address = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr;
  return AddressText(address);
}

void Close(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

bool RloginOption(const std::vector<std::string>& args, std::size_t& i, RloginFront& front, bool& bad) {
  if (args[i] == "--rlogin") {
    const std::optional<long> port = OptionNumber("serve", args, i, 0, 65535);
    if (!port) {
      bad = true;
    } else {
      front.port = static_cast<int>(*port);
    }
    return true;
  }
  if (args[i] != "--rlogin-from") return false;
  if (i + 1 >= args.size()) {
    HostMessage(LogLevel::kError, "trovhost serve: --rlogin-from needs an address (or a comma list of them)");
    bad = true;
    return true;
  }
  const std::string& list = args[++i];
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = list.find(',', at);
    const std::string word = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    in_addr address{};
    if (::inet_pton(AF_INET, word.c_str(), &address) != 1) {
      HostMessage(LogLevel::kError, "trovhost serve: --rlogin-from: " + word + " is not an IPv4 address");
      bad = true;
      return true;
    }
    front.from.push_back(address.s_addr);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

int RloginListen(const RloginFront& front, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(front.port));
  address.sin_addr.s_addr = htonl(AllLoopback(front) ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string RloginListenText(const RloginFront& front, const std::string& where) {
  std::string from;
  for (const in_addr_t a : Allowed(front)) from += (from.empty() ? "" : ",") + AddressText(a);
  return "RLogin on " + where + " from " + from;
}

void RloginRefuse(int fd, const std::string& peer, const std::string& why) {
  const std::string line =
      "\x01"
      "trovhost: " +
      why + ".\r\n";
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Close(fd);
  HostLog(LogLevel::kWarning, "an RLogin call from " + peer + " was refused: " + why);
}

bool RloginAdmit(int fd, const RloginFront& front) {
  in_addr_t address = 0;
  const std::string peer = Peer(fd, address);
  const std::vector<in_addr_t> allowed = Allowed(front);
  if (address != 0 && std::find(allowed.begin(), allowed.end(), address) != allowed.end()) return true;
  RloginRefuse(fd, peer, "this game server takes no calls from " + peer);
  return false;
}

bool RloginOpen(int fd, RloginCall& call) {
  in_addr_t address = 0;
  call.peer = Peer(fd, address);
  RloginHandshake h;
  const std::int64_t deadline = NowMs() + kRloginHandshakeMs;
  std::array<std::uint8_t, 256> buffer{};
  std::string why;
  while (h.status == RloginStatus::kMore && why.empty()) {
    const std::int64_t now = NowMs();
    if (now >= deadline || callsStopping) {
      why = callsStopping ? "the server is shutting down" : RloginIncomplete(h, false);
      break;
    }
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno != EINTR) why = "the connection failed";
    if (ready <= 0) continue;
    // What follows the opening in the same read is the caller's (a key
    // typed ahead), less any window-size message.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      why = RloginIncomplete(h, true);
      break;
    }
    call.typedAhead += RloginFeed(h, buffer.data(), static_cast<std::size_t>(n));
  }
  if (h.status == RloginStatus::kFailed) why = h.failure;
  if (why.empty()) {
    call.who = RloginWho(h);
    why = call.who.failure;
  }
  if (!why.empty()) {
    RloginRefuse(fd, call.peer, why);
    return false;
  }
  // A window-size message cut off by the end of the read: its bytes were
  // the caller's after all.
  if (h.controlAt > 0) call.typedAhead.append(reinterpret_cast<const char*>(h.control), h.controlAt);
  call.terminalType = RloginTerminalType(h);
  call.columns = h.columns;
  call.rows = h.rows;
  HostLog("an RLogin call from " + call.peer + " for " +
          (call.who.board.empty() ? call.who.name + " (of no board)" : "[" + call.who.board + "]" + call.who.name) +
          ", terminal " + (h.terminal.empty() ? "not named" : h.terminal));
  return true;
}

// The opening answered: one NUL, after which the connection is the call's.
bool RloginAnswer(int fd) {
  const char nul = 0;
  return ::send(fd, &nul, 1, MSG_NOSIGNAL) == 1;
}
