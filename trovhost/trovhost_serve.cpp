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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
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
// The front's listeners, which a caller's process closes first.
std::vector<int> listeners;
// The web connections that wait for a request: the read ends of their
// pipes (web_front.h), closed by the front when the other end is.
std::vector<int> webWaiting;
// The front's options, for the web caller's call (WebCallRunner).
const ServeOptions* serving = nullptr;

void Log(const std::string& line) { HostLog(line); }

// Logs what stands at a claim's name that no taker can take back (a
// directory where a claim belongs, say), naming each file: the nodes it
// keeps busy are the sysop's to free.
void LogClaimsNeverTakenBack() {
  for (const std::string& line : ClaimsThatCannotBeTakenBack(".")) Log(line);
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
    Log(node == 0 ? "a caller found every node busy"
                  : "a caller was turned away: no node can be claimed in " + options.dir);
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
    Log("node " + std::to_string(node) + ": " + why);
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
      std::fprintf(stderr, "trovhost serve: unknown option %s\n", word.c_str());
      return std::nullopt;
    }
  }
  if (options.port < 0 && options.rlogin.port < 0 && options.web.port < 0) {
    std::fprintf(stderr,
                 "trovhost serve: --port P (telnet), --rlogin P (RLogin) or --web P (a web page) is needed (0 picks a "
                 "free port)\n");
    return std::nullopt;
  }
  if (options.rlogin.port < 0 && !options.rlogin.from.empty()) {
    std::fprintf(stderr, "trovhost serve: --rlogin-from is for --rlogin P\n");
    return std::nullopt;
  }
  return options;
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
    for (const int other : listeners) ::close(other);
    for (const int other : webWaiting) ::close(other);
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
  // The front says what failed in its own words, whichever step it was.
  std::string why;
  int telnet = -1;
  int rlogin = -1;
  if (options->port >= 0 && (telnet = LineListenLoopback(options->port, ListenBacklog(), why)) < 0) {
    std::fprintf(stderr, "trovhost serve: cannot listen on 127.0.0.1:%d: %s\n", options->port, std::strerror(errno));
    return 1;
  }
  if (options->rlogin.port >= 0 && (rlogin = RloginListen(options->rlogin, ListenBacklog())) < 0) {
    std::fprintf(stderr, "trovhost serve: cannot listen for RLogin on port %d: %s\n", options->rlogin.port,
                 std::strerror(errno));
    return 1;
  }
  int web = -1;
  if (options->web.port >= 0 && (web = WebListen(options->web, ListenBacklog(), why)) < 0) {
    std::fprintf(stderr, "trovhost serve: cannot listen for the web on %s port %d: %s\n", options->web.address.c_str(),
                 options->web.port, why.c_str());
    return 1;
  }
  options->web.runCall = RunWebCall;
  serving = &*options;
  for (const int listener : {telnet, rlogin, web}) {
    if (listener >= 0) listeners.push_back(listener);
  }
  CatchStopSignals();
  Log("serving " + options->dir + (telnet >= 0 ? " on 127.0.0.1:" + std::to_string(BoundPort(telnet)) : "") +
      ", nodes 1-" + std::to_string(options->nodes) + ", " + (options->call.fossil ? "FOSSIL" : "UART") + " driver" +
      (rlogin >= 0 ? ", " + RloginListenText(options->rlogin, rlogin) : "") +
      (web >= 0 ? ", " + WebListenText(options->web, web) : ""));
  if (web >= 0) ConsoleOpen(options->web.address, BoundPort(web));
  LogClaimsNeverTakenBack();
  while (!callsStopping) {
    std::vector<pollfd> waiting{pollfd{telnet, POLLIN, 0}, pollfd{rlogin, POLLIN, 0}, pollfd{web, POLLIN, 0}};
    for (const int fd : webWaiting) waiting.push_back(pollfd{fd, POLLIN, 0});
    const int ready = ::poll(waiting.data(), waiting.size(), 200);
    ReapSessions();
    if (ready <= 0) continue;
    SeeWebWaiting(waiting, 3);
    if ((waiting[0].revents & POLLIN) != 0) Accept(telnet, *options, CallerKind::kTelnet);
    if ((waiting[1].revents & POLLIN) != 0) Accept(rlogin, *options, CallerKind::kRlogin);
    if ((waiting[2].revents & POLLIN) != 0) Accept(web, *options, CallerKind::kWeb);
  }
  for (const int fd : webWaiting) ::close(fd);
  for (const int listener : listeners) ::close(listener);
  StopSessions();
  Log("stopped");
  return 0;
}
