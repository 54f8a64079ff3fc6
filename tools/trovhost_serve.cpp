// trovhost serve: a stand-in for a BBS that runs the host game on several
// nodes, for telnet callers on 127.0.0.1.
//
// The front accepts connections and gives each the lowest free node number
// (1 to --nodes).  Every caller gets a process of their own, which runs the
// call (host_session.h) over telnet: the login, the host menu and visits
// of the module with the connection as its line.  A node is free again
// once its caller leaves or hangs up.
//
// The node table lives in memory shared by the front and the callers'
// processes, so a returning sleeper can move to the node of the note when
// that node is free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tools/host_session.h"
#include "tools/trovhost.h"

namespace {

constexpr int kMaxNodes = 255;
constexpr int kDefaultNodes = 32;

constexpr std::int32_t kReserved = -1;  // a node the front is handing out

struct ServeOptions {
  std::string dir = ".";
  int port = -1;
  int nodes = kDefaultNodes;
  CallOptions call;
};

// Who holds each node: 0 free, kReserved, or the caller's process id.
struct NodeTable {
  std::array<std::atomic<std::int32_t>, kMaxNodes + 1> owner;
};
NodeTable* table = nullptr;

void Log(const std::string& line) { HostLog(line); }

// ---- the node table ----

int ReserveNode(int nodes) {
  for (int n = 1; n <= nodes; ++n) {
    std::int32_t expected = 0;
    if (table->owner[n].compare_exchange_strong(expected, kReserved)) return n;
  }
  return 0;
}

// Gives back every node the process held (the front, when it reaps it).
void FreeNodesOf(pid_t pid) {
  for (auto& owner : table->owner) {
    std::int32_t expected = pid;
    owner.compare_exchange_strong(expected, 0);
  }
}

// The caller's process marks the node it was given as its own (the front
// does the same right after the fork; whichever comes first).
void ClaimNode(int node) {
  std::int32_t expected = kReserved;
  table->owner[node].compare_exchange_strong(expected, ::getpid());
}

// The caller's process lets go of its node.  Only a node marked with its
// own process id: a reserved mark may already be the next caller's.
void FreeNode(int node) {
  std::int32_t expected = ::getpid();
  table->owner[node].compare_exchange_strong(expected, 0);
}

// The caller's process takes node `to` if it is free and lets go of `from`.
bool MoveNode(int from, int to) {
  const std::int32_t self = ::getpid();
  std::int32_t expected = 0;
  if (!table->owner[to].compare_exchange_strong(expected, self)) return false;
  FreeNode(from);
  return true;
}

// ---- one caller ----

bool MoveCallerNode(int from, int to) { return MoveNode(from, to); }
void FreeCallerNode(int node) { FreeNode(node); }

void RunSession(int fd, int node, const CallOptions& options) {
  ClaimNode(node);
  CallerSession s;
  s.options = &options;
  s.node = node;
  std::string why;
  if (OpenSocketCaller(s, fd, true, why)) RunCall(s);
  FreeNode(node);
  CloseCaller(s, true);
  ::close(fd);
}

// ---- the front ----

std::optional<ServeOptions> ParseServeOptions(const std::vector<std::string>& args) {
  ServeOptions options;
  bool haveDir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool hasValue = i + 1 < args.size();
    std::optional<long> value;
    if (word == "--fossil") {
      options.call.fossil = true;
    } else if (word == "--uart") {
      options.call.fossil = false;
    } else if (word == "--port" && hasValue && (value = WholeNumber(args[i + 1], 0, 65535))) {
      options.port = static_cast<int>(*value);
      ++i;
    } else if (word == "--nodes" && hasValue && (value = WholeNumber(args[i + 1], 1, kMaxNodes))) {
      options.nodes = static_cast<int>(*value);
      ++i;
    } else if (word == "--minutes" && hasValue && (value = WholeNumber(args[i + 1], 1, 32767))) {
      options.call.minutes = *value;
      ++i;
    } else if (!haveDir && !word.starts_with("--")) {
      options.dir = word;
      haveDir = true;
    } else {
      std::fprintf(stderr, "trovhost serve: bad option %s\n", word.c_str());
      return std::nullopt;
    }
  }
  if (options.port < 0) {
    std::fprintf(stderr, "trovhost serve: --port P is needed (0 picks a free port)\n");
    return std::nullopt;
  }
  return options;
}

int Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void ReapSessions() {
  int status = 0;
  pid_t pid = 0;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) FreeNodesOf(pid);
}

// Tells every caller's process to end (each ends its module first) and
// waits for them, a few seconds at most.
void StopSessions() {
  for (auto& owner : table->owner) {
    const std::int32_t pid = owner.load();
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  const std::int64_t deadline = NowMs() + 5000;
  while (NowMs() < deadline) {
    ReapSessions();
    bool any = false;
    for (auto& owner : table->owner) any = any || owner.load() > 0;
    if (!any) return;
    ::usleep(20000);
  }
  for (auto& owner : table->owner) {
    const std::int32_t pid = owner.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  ReapSessions();
}

void Accept(int listener, const ServeOptions& options) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int node = ReserveNode(options.nodes);
  if (node == 0) {
    const std::string busy = "\r\n All " + std::to_string(options.nodes) + " nodes are busy.  Call again later.\r\n";
    (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    Log("a caller found every node busy");
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    table->owner[node].store(0);
    ::close(fd);
    return;
  }
  if (pid == 0) {
    ::close(listener);
    RunSession(fd, node, options.call);
    std::exit(0);
  }
  std::int32_t expected = kReserved;
  table->owner[node].compare_exchange_strong(expected, pid);
  ::close(fd);
  Log("node " + std::to_string(node) + ": a caller connected");
}

}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
  std::optional<ServeOptions> options = ParseServeOptions(args);
  if (!options) return 2;
  if (::chdir(options->dir.c_str()) != 0) {
    std::fprintf(stderr, "trovhost serve: cannot enter %s: %s\n", options->dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (!ReadFile(kPlayerFile)) {
    std::fprintf(stderr, "trovhost serve: %s has no %s (make one with trovhost init)\n", options->dir.c_str(),
                 kPlayerFile);
    return 1;
  }
  void* shared = ::mmap(nullptr, sizeof(NodeTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  table = new (shared) NodeTable{};
  const int listener = Listen(options->port);
  if (listener < 0) {
    std::fprintf(stderr, "trovhost serve: cannot listen on 127.0.0.1:%d: %s\n", options->port, std::strerror(errno));
    return 1;
  }
  options->call.moveNode = MoveCallerNode;
  options->call.freeNode = FreeCallerNode;
  CatchStopSignals();
  Log("serving " + options->dir + " on 127.0.0.1:" + std::to_string(BoundPort(listener)) + ", nodes 1-" +
      std::to_string(options->nodes) + ", " + (options->call.fossil ? "FOSSIL" : "UART") + " driver");
  while (!callsStopping) {
    pollfd waiting{listener, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 200);
    ReapSessions();
    if (ready > 0 && (waiting.revents & POLLIN) != 0) Accept(listener, *options);
  }
  ::close(listener);
  StopSessions();
  Log("stopped");
  return 0;
}
