// trovhost serve: a stand-in for a BBS that runs the host game on several
// nodes, for telnet callers on 127.0.0.1.
//
// The front accepts connections and gives each a process of its own,
// which claims the lowest free node number (1 to --nodes) in the game
// directory (node_claims.h) and runs the call (host_session.h) over
// telnet: the login, the host menu and visits of the module with the
// connection as its line.  A node is free again once its caller leaves or
// hangs up; several fronts and doors on one game directory share its
// nodes.  With --rlogin the front is also a game server for other boards
// (rlogin_front.h): their RLogin callers go straight into the game, on the
// same nodes.  With --web the front also serves a page with a terminal
// whose callers come in through a WebSocket (web_front.h): callers of this
// same front, on the same nodes, each on a raw UTF-8 line of 80x25.
//
// Started by the service manager with socket activation (service.h), the
// front takes its listeners from it instead: the sockets named telnet,
// rlogin and web (a single unnamed one is the telnet one), on whatever
// addresses and ports the socket units give.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "trovhost/board_players.h"
#include "trovhost/host_session.h"
#include "trovhost/node_claims.h"
#include "trovhost/rlogin_front.h"
#include "trovhost/service.h"
#include "trovhost/trovhost.h"
#include "trovhost/web_console.h"
#include "trovhost/web_front.h"

namespace {

constexpr int kDefaultNodes = 32;
// How long the front gives its callers' processes to end at a shutdown.
constexpr int kStopWaitMs = 5000;
// Where the system's most connections a listener may keep waiting is set.
constexpr const char* kSomaxconnFile = "/proc/sys/net/core/somaxconn";

struct ServeOptions {
  std::string dir = ".";
  int port = -1;
  int nodes = kDefaultNodes;
  CallOptions call;
  RloginFront rlogin;
  WebFront web;
};

// The callers' processes the front started and has not reaped.
std::vector<pid_t> callers;
// One socket the front accepts callers on.
struct Listener {
  int fd = -1;
  ListenKind kind = ListenKind::kTelnet;
  bool passed = false;  // the service manager's (socket activation)
};
// The front's listeners, which a caller's process closes first.
std::vector<Listener> listeners;
// The signal mask the front was started with, which its callers' processes
// get back: the front itself keeps the signals it waits for blocked except
// inside its one wait (FrontWait), which lets them all in.
sigset_t startMask;
sigset_t waitMask;
// The web connections that wait for a request: the read ends of their
// pipes (web_front.h), closed by the front when the other end is.
std::vector<int> webWaiting;
// The front's options, for the web caller's call (WebCallRunner).
const ServeOptions* serving = nullptr;

void Log(const std::string& line) { HostLog(line); }
void Log(LogLevel level, const std::string& line) { HostLog(level, line); }

void Error(const std::string& line) { HostMessage(LogLevel::kError, "trovhost serve: " + line); }

// Logs what stands at a claim's name that no taker can take back (a
// directory where a claim belongs, say), naming each file: the nodes it
// keeps busy are the sysop's to free.
void LogClaimsNeverTakenBack() {
  for (const std::string& line : ClaimsThatCannotBeTakenBack(".")) Log(LogLevel::kWarning, line);
}

// The connections the listener keeps waiting while the front forks for
// one: the system's most, so a crowd calling at once is all answered (with
// a node or "all nodes are busy") rather than left to the connection's
// retries, which double their wait each time (1,000 callers at once on a
// backlog of 64 left 389 unanswered after 40 s).
int ListenBacklog() {
  std::ifstream in(kSomaxconnFile);
  long most = 0;
  if (in >> most && most > 0) return static_cast<int>(std::min<long>(most, INT_MAX));
  return SOMAXCONN;
}

// ---- one caller ----

// What the RLogin opening said of the terminal: an ANSI-BBS terminal's
// type is enough (code page 437, no probe); any other is probed as a
// telnet caller's is, with the type kept.  The caller's keys that came
// with the opening go to the login under a raw wire's Enter rules.
void TakeRloginTerminal(CallerSession& s, const RloginCall& call) {
  s.terminalType = call.terminalType;
  s.columns = call.columns;
  s.rows = call.rows;
  s.terminalGiven = AnsiBbsTerminalType(call.terminalType);
  for (const char c : call.typedAhead) {
    const bool afterCr = s.afterCr;
    s.afterCr = c == '\r';
    if (afterCr && (c == '\n' || c == '\0')) continue;
    s.pending += c == '\n' ? '\r' : c;
  }
  if (s.terminalGiven) {
    Log("node " + std::to_string(s.claims->claim.node) + ": terminal " + call.terminalType +
        " from the RLogin opening: code page 437, no probe");
  }
}

// An RLogin caller's opening, answered, and the player it names: a board's
// player is found (or made) in the player file first.  False when the call
// cannot go on (the caller was told, the connection closed).
bool OpenRloginCall(int fd, RloginCall& call, CallOptions& options) {
  if (!RloginOpen(fd, call)) return false;
  options.user = call.who.name;
  options.board = call.who.board;
  options.askNewPlayer = false;  // a board's player is made on the first call
  if (!call.who.board.empty()) {
    std::string why;
    if (TakeBoardPlayer(call.who.board, call.who.name, options.user, why) == 0) {
      RloginRefuse(fd, call.peer, "no player can be had for [" + call.who.board + "]" + call.who.name + ": " + why);
      return false;
    }
  }
  if (!RloginAnswer(fd)) {
    ::close(fd);
    return false;
  }
  return true;
}

// The caller's process: the lowest free node of the front's, claimed in the
// game directory (other fronts and doors on it claim there too), then the
// call.  An RLogin caller's opening comes first, so a board that never
// finishes it holds no node.
enum class CallerKind { kTelnet, kRlogin, kWeb };

// A web caller's terminal is the page's: UTF-8, 80x25, an ANSI terminal,
// no probe.
void TakeWebTerminal(CallerSession& s) {
  s.terminalGiven = true;
  s.coding = TerminalCoding::kUtf8;
  s.ansiBbs = true;
  s.columns = kWebColumns;
  s.rows = kWebRows;
  s.terminalType = "web";
}

// How the caller's process ended the call, for a web caller's page.
enum class SessionEnd { kEnded, kBusy, kNoClaim };

SessionEnd RunSession(int fd, const ServeOptions& options, CallerKind kind, const std::string& peer = {}) {
  const bool rlogin = kind == CallerKind::kRlogin;
  CallerSession s;
  CallOptions callOptions = options.call;
  RloginCall call;
  if (rlogin && !OpenRloginCall(fd, call, callOptions)) return SessionEnd::kEnded;
  s.options = &callOptions;
  HeldClaims held;
  if (kind == CallerKind::kWeb) held.claim.via = "web";
  s.claims = &held;
  const int node = ClaimFreeNode(held, 0, 1, options.nodes);
  if (node <= 0) {
    const std::string busy =
        node == 0 ? "\r\n All " + std::to_string(options.nodes) + " nodes are busy.  Call again later.\r\n"
                  : std::string("\r\n The BBS cannot take calls just now.\r\n");
    (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (node == 0) {
      Log(LogLevel::kWarning, "a caller found every node busy");
    } else {
      Log(LogLevel::kError, "a caller was turned away: no node can be claimed in " + options.dir);
    }
    if (node == 0) LogClaimsNeverTakenBack();
    return node == 0 ? SessionEnd::kBusy : SessionEnd::kNoClaim;
  }
  Log("node " + std::to_string(node) + ": a " + (kind == CallerKind::kWeb ? "web caller from " + peer : "caller") +
      " connected");
  std::string why;
  if (OpenSocketCaller(s, fd, kind == CallerKind::kTelnet, why)) {
    if (rlogin) TakeRloginTerminal(s, call);
    if (kind == CallerKind::kWeb) TakeWebTerminal(s);
    RunCall(s);
  } else {
    Log(LogLevel::kWarning, "node " + std::to_string(node) + ": " + why);
  }
  ReleaseClaims(held);
  CloseCaller(s, true);
  ::close(fd);
  return SessionEnd::kEnded;
}

WebCallEnd RunWebCall(int lineFd, const std::string& peer) {
  const SessionEnd end = RunSession(lineFd, *serving, CallerKind::kWeb, peer);
  if (callsStopping) return {kWebCloseStopping, "The BBS is shutting down."};
  if (end == SessionEnd::kBusy) {
    return {kWebCloseBusy, "All " + std::to_string(serving->nodes) + " nodes are busy.  Call again later."};
  }
  if (end == SessionEnd::kNoClaim) return {kWebCloseRefused, "The BBS cannot take calls just now."};
  return {kWebCloseEnded, "The call has ended."};
}

// ---- the front ----

std::optional<ServeOptions> ParseServeOptions(const std::vector<std::string>& args) {
  ServeOptions options;
  bool haveDir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::optional<long> value;
    if (word == "--fossil") {
      options.call.fossil = true;
    } else if (word == "--uart") {
      options.call.fossil = false;
    } else if (word == "--port") {
      if (!(value = OptionNumber("serve", args, i, 0, 65535))) return std::nullopt;
      options.port = static_cast<int>(*value);
    } else if (bool bad = false; RloginOption(args, i, options.rlogin, bad)) {
      if (bad) return std::nullopt;
    } else if (word == "--web") {
      if (!(value = OptionNumber("serve", args, i, 0, 65535))) return std::nullopt;
      options.web.port = static_cast<int>(*value);
    } else if (word == "--web-address" || word == "--web-files") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "trovhost serve: %s needs a value\n", word.c_str());
        return std::nullopt;
      }
      (word == "--web-address" ? options.web.address : options.web.files) = args[++i];
    } else if (word == "--nodes") {
      if (!(value = OptionNumber("serve", args, i, 1, kClaimMaxNode))) return std::nullopt;
      options.nodes = static_cast<int>(*value);
    } else if (word == "--minutes") {
      if (!(value = OptionNumber("serve", args, i, 1, kMaxCallMinutes))) return std::nullopt;
      options.call.minutes = *value;
    } else if (!haveDir && !word.starts_with("--")) {
      options.dir = word;
      haveDir = true;
    } else {
      Error("unknown option " + word);
      return std::nullopt;
    }
  }
  return options;
}

bool Passed(const std::vector<PassedSocket>& passed, ListenKind kind) {
  return std::any_of(passed.begin(), passed.end(), [kind](const PassedSocket& p) { return p.kind == kind; });
}

// What the front listens on, from the options and the sockets passed: a
// socket the service manager passed takes the place of the option for its
// kind (the unit's address and port are the sysop's choice), and an option
// for a kind it did not pass is listened on by the front itself.  False,
// with the message given, when the front would listen on nothing.
bool CheckListeners(const ServeOptions& options, const std::vector<PassedSocket>& passed) {
  const bool telnet = options.port >= 0 || Passed(passed, ListenKind::kTelnet);
  const bool rlogin = options.rlogin.port >= 0 || Passed(passed, ListenKind::kRlogin);
  const bool web = options.web.port >= 0 || Passed(passed, ListenKind::kWeb);
  if (!telnet && !rlogin && !web) {
    Error(
        "--port P (telnet), --rlogin P (RLogin) or --web P (a web page) is needed (0 picks a free port), or "
        "sockets named telnet, rlogin or web passed by socket activation");
    return false;
  }
  if (!rlogin && !options.rlogin.from.empty()) {
    Error("--rlogin-from is for --rlogin P (or an rlogin socket passed by socket activation)");
    return false;
  }
  return true;
}

// The addresses of the front's listeners of `kind`, for the first line:
// "127.0.0.1:2323", "0.0.0.0:23 and [::]:23 (systemd's sockets)".
std::string ListenersText(ListenKind kind) {
  std::string text;
  int count = 0;
  bool passed = false;
  for (const Listener& l : listeners) {
    if (l.kind != kind) continue;
    text += (count++ == 0 ? "" : " and ") + SocketAddressText(l.fd);
    passed = passed || l.passed;
  }
  if (passed) text += count == 1 ? " (systemd's socket)" : " (systemd's sockets)";
  return text;
}

bool Listens(ListenKind kind) {
  return std::any_of(listeners.begin(), listeners.end(), [kind](const Listener& l) { return l.kind == kind; });
}

int FirstListener(ListenKind kind) {
  for (const Listener& l : listeners)
    if (l.kind == kind) return l.fd;
  return -1;
}

// The sysop's console on the web listener: its address as a browser on
// this machine reaches it (a listener on every address is reached on the
// loopback one).
void OpenConsoleOn(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  int port = 0;
  std::string host = "127.0.0.1";
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    port = ntohs(in->sin_port);
    if (in->sin_addr.s_addr != htonl(INADDR_ANY) && ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()))
      host = text.data();
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    port = ntohs(in6->sin6_port);
    if (!IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) && ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size()))
      host = text.data();
  } else {
    return;
  }
  ConsoleOpen(host, port);
}

CallerKind KindOf(ListenKind kind) {
  if (kind == ListenKind::kRlogin) return CallerKind::kRlogin;
  return kind == ListenKind::kWeb ? CallerKind::kWeb : CallerKind::kTelnet;
}

void CloseListeners() {
  for (const Listener& l : listeners) ::close(l.fd);
  listeners.clear();
}

// Tells the service manager, when one listens (Type=notify), how the front
// is; a notification that cannot be sent is logged, once is enough.
void NotifyManager(const ServiceNotifier& notifier, const std::string& state) {
  static bool failedOnce = false;
  std::string why;
  if (!Notify(notifier, state, why) && !failedOnce) {
    failedOnce = true;
    Log(LogLevel::kWarning, why);
  }
}

void ReapSessions() {
  int status = 0;
  pid_t pid = 0;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) std::erase(callers, pid);
}

// Tells every caller's process to end (each ends its module first) and
// waits for them, a few seconds at most.  A process killed at the end
// leaves its claims behind; the next taker takes them back.
void StopSessions() {
  for (const pid_t pid : callers) ::kill(pid, SIGTERM);
  const std::int64_t deadline = NowMs() + kStopWaitMs;
  while (NowMs() < deadline && !callers.empty()) {
    ReapSessions();
    ::usleep(20000);
  }
  for (const pid_t pid : callers) ::kill(pid, SIGKILL);
  while (!callers.empty() && ::waitpid(-1, nullptr, 0) > 0) ReapSessions();
  callers.clear();
}

// What wakes the front besides its listeners: a caller's process ending,
// and the stop signals (CatchStopSignals).
constexpr std::array<int, 4> kFrontSignals = {SIGCHLD, SIGTERM, SIGINT, SIGHUP};

void OnChildEnded(int) {}

// The front sleeps until something happens: a caller at a listener, one of
// its callers' processes ending (SIGCHLD) or a stop signal.  The signals are
// blocked everywhere but in the wait itself, which lets them in and waits
// in one step (ppoll), so one that comes just before the wait still ends
// it; no timer wakes the front.
void BlockFrontSignals() {
  struct sigaction ended {};
  ended.sa_handler = OnChildEnded;
  sigemptyset(&ended.sa_mask);
  ended.sa_flags = SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &ended, nullptr);
  sigset_t awaited;
  sigemptyset(&awaited);
  for (const int signo : kFrontSignals) sigaddset(&awaited, signo);
  ::sigprocmask(SIG_BLOCK, &awaited, &startMask);
  waitMask = startMask;
  for (const int signo : kFrontSignals) sigdelset(&waitMask, signo);
}

// Waits for the listeners; the number of them ready (0 after a signal).
int FrontWait(std::vector<pollfd>& waiting) {
  const int ready = ::ppoll(waiting.data(), waiting.size(), nullptr, &waitMask);
  return ready < 0 ? 0 : ready;
}

// A caller's process starts with the signals as the front was started with
// them: its own waits are woken by a stop signal, and its module's end is
// no signal to it.
void UnblockFrontSignals() {
  ::signal(SIGCHLD, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &startMask, nullptr);
}

// A web connection's pipe whose other end is closed: it no longer waits.
void SeeWebWaiting(const std::vector<pollfd>& waiting, std::size_t first) {
  for (std::size_t i = first; i < waiting.size(); ++i) {
    if (waiting[i].revents == 0) continue;
    ::close(waiting[i].fd);
    std::erase(webWaiting, waiting[i].fd);
  }
}

void Accept(int listener, const ServeOptions& options, CallerKind kind) {
  const int fd = LineAcceptCaller(listener);
  if (fd < 0) return;
  if (kind == CallerKind::kRlogin && !RloginAdmit(fd, options.rlogin)) return;
  std::array<int, 2> waitPipe{-1, -1};
  if (kind == CallerKind::kWeb) {
    if (webWaiting.size() >= static_cast<std::size_t>(kWebWaitingMost) || ::pipe2(waitPipe.data(), O_CLOEXEC) != 0) {
      WebTurnAway(fd);
      return;
    }
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    for (const int end : waitPipe) {
      if (end >= 0) ::close(end);
    }
    return;
  }
  if (pid == 0) {
    for (const Listener& other : listeners) ::close(other.fd);
    for (const int other : webWaiting) ::close(other);
    UnblockFrontSignals();
    if (kind == CallerKind::kWeb) {
      ::close(waitPipe[0]);
      RunWebConnection(fd, options.web, waitPipe[1]);
    } else {
      RunSession(fd, options, kind);
    }
    std::exit(0);
  }
  callers.push_back(pid);
  ::close(fd);
  if (kind == CallerKind::kWeb) {
    ::close(waitPipe[1]);
    webWaiting.push_back(waitPipe[0]);
  }
}

}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
  // Taken before anything else, so that no process the front starts sees
  // the variables of the sockets or of the notifications.
  std::vector<PassedSocket> passed;
  std::string activation;
  const ActivationStatus activated = TakeListenFds(passed, activation);
  const ServiceNotifier notifier = TakeNotifySocket();
  std::optional<ServeOptions> options = ParseServeOptions(args);
  if (!options) return 2;
  if (activated == ActivationStatus::kFailed) {
    Error("socket activation: " + activation);
    return 1;
  }
  if (!CheckListeners(*options, passed)) return 2;
  if (::chdir(options->dir.c_str()) != 0) {
    Error("cannot enter " + options->dir + ": " + std::strerror(errno));
    return 1;
  }
  if (!ReadFile(kPlayerFile)) {
    Error(options->dir + " has no " + kPlayerFile + " (make one with trovhost init)");
    return 1;
  }
  for (const PassedSocket& p : passed) listeners.push_back(Listener{.fd = p.fd, .kind = p.kind, .passed = true});
  // The front says what failed in its own words, whichever step it was.
  std::string why;
  if (options->port >= 0 && !Passed(passed, ListenKind::kTelnet)) {
    const int fd = LineListenLoopback(options->port, ListenBacklog(), why);
    if (fd < 0) {
      Error("cannot listen on 127.0.0.1:" + std::to_string(options->port) + ": " + std::strerror(errno));
      return 1;
    }
    listeners.push_back(Listener{.fd = fd, .kind = ListenKind::kTelnet});
  }
  if (options->rlogin.port >= 0 && !Passed(passed, ListenKind::kRlogin)) {
    const int fd = RloginListen(options->rlogin, ListenBacklog());
    if (fd < 0) {
      Error("cannot listen for RLogin on port " + std::to_string(options->rlogin.port) + ": " + std::strerror(errno));
      return 1;
    }
    listeners.push_back(Listener{.fd = fd, .kind = ListenKind::kRlogin});
  }
  if (options->web.port >= 0 && !Passed(passed, ListenKind::kWeb)) {
    const int fd = WebListen(options->web, ListenBacklog(), why);
    if (fd < 0) {
      Error("cannot listen for the web on " + options->web.address + " port " + std::to_string(options->web.port) +
            ": " + why);
      return 1;
    }
    listeners.push_back(Listener{.fd = fd, .kind = ListenKind::kWeb});
  }
  options->web.runCall = RunWebCall;
  serving = &*options;
  CatchStopSignals();
  BlockFrontSignals();
  const std::string servingText =
      "serving " + options->dir + (Listens(ListenKind::kTelnet) ? " on " + ListenersText(ListenKind::kTelnet) : "") +
      ", nodes 1-" + std::to_string(options->nodes) + ", " + (options->call.fossil ? "FOSSIL" : "UART") + " driver" +
      (Listens(ListenKind::kRlogin) ? ", " + RloginListenText(options->rlogin, ListenersText(ListenKind::kRlogin))
                                    : "") +
      (Listens(ListenKind::kWeb) ? ", " + WebListenText(options->web, FirstListener(ListenKind::kWeb)) : "");
  Log(LogLevel::kNotice, servingText);
  if (!activation.empty()) Log(LogLevel::kWarning, "socket activation: " + activation);
  if (options->port >= 0 && Passed(passed, ListenKind::kTelnet)) {
    Log(LogLevel::kNotice, "--port " + std::to_string(options->port) + " is not used: the telnet socket is systemd's");
  }
  if (options->rlogin.port >= 0 && Passed(passed, ListenKind::kRlogin)) {
    Log(LogLevel::kNotice,
        "--rlogin " + std::to_string(options->rlogin.port) + " is not used: the rlogin socket is systemd's");
  }
  if (options->web.port >= 0 && Passed(passed, ListenKind::kWeb)) {
    Log(LogLevel::kNotice, "--web " + std::to_string(options->web.port) + " is not used: the web socket is systemd's");
  }
  if (Listens(ListenKind::kWeb)) OpenConsoleOn(FirstListener(ListenKind::kWeb));
  LogClaimsNeverTakenBack();
  NotifyManager(notifier, "READY=1\nSTATUS=" + ShownName(servingText, ShownTo::kTerminal));
  while (!callsStopping) {
    std::vector<pollfd> waiting;
    for (const Listener& l : listeners) waiting.push_back(pollfd{l.fd, POLLIN, 0});
    for (const int fd : webWaiting) waiting.push_back(pollfd{fd, POLLIN, 0});
    const int ready = FrontWait(waiting);
    ReapSessions();
    if (ready <= 0) continue;
    SeeWebWaiting(waiting, listeners.size());
    for (std::size_t i = 0; i < listeners.size() && !callsStopping; ++i) {
      if ((waiting[i].revents & POLLIN) != 0) Accept(listeners[i].fd, *options, KindOf(listeners[i].kind));
    }
  }
  NotifyManager(notifier, "STOPPING=1");
  for (const int fd : webWaiting) ::close(fd);
  webWaiting.clear();
  CloseListeners();
  StopSessions();
  Log(LogLevel::kNotice, "stopped");
  return 0;
}
