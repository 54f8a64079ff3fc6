// The sysop's console in the browser (web_console.h): the requests of its
// page, the lists it is given and the watched node's screen.
#include "trovhost/web_console.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/console/screen_share.h"
#include "trovhost/console_secret.h"
#include "trovhost/node_claims.h"
#include "trovhost/trovhost.h"

extern char** environ;

namespace {

// What a change's own process may say, at most.
constexpr std::size_t kSetOutputBytes = 4096;
constexpr std::size_t kMaxSetWords = 16;

std::string JsonInt(long long value) { return std::to_string(value); }

std::string Field(const char* name, const std::string& json) { return std::string("\"") + name + "\":" + json; }

std::string Object(const std::vector<std::string>& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i == 0 ? "" : ",") + fields[i];
  return out + "}";
}

std::string Array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + items[i];
  return out + "]";
}

std::string Error(const std::string& text) {
  return Object({Field("type", "\"error\""), Field("text", JsonString(text))});
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::string PlayerFields(long number, const PlayerRecord& r) {
  return Field("number", JsonInt(number)) + "," + Field("name", JsonString(TrimmedName(r))) + "," +
         Field("level", JsonInt(r.Level())) + "," + Field("hp", JsonInt(r.HitPoints())) + "," +
         Field("maxhp", JsonInt(r.MaxHitPoints())) + "," + Field("gems", JsonInt(r.Gems())) + "," +
         Field("gold", JsonInt(r.Gold())) + "," + Field("status", JsonInt(r.Status()));
}

std::string LinesOf(const std::string& path) {
  std::string data;
  std::vector<std::string> lines;
  if (ReadGameFile(path, data) == ReadResult::kRead) {
    for (const std::string& line : TextLines(data)) lines.push_back(JsonString(line));
  }
  return Array(lines);
}

void StopWatch(ConsoleSession& s) {
  if (s.watchFd >= 0) ::close(s.watchFd);
  s.watchFd = -1;
  s.watchNode = 0;
  s.pending.clear();
}

void Watch(ConsoleSession& s, const std::string& nodeText, ConsoleOut& out) {
  const std::optional<long> node = WholeNumber(nodeText, 1, kClaimMaxNode);
  if (!node) return out.texts.push_back(Error("no node " + nodeText));
  StopWatch(s);
  // The same checks as `trovhost watch`: a place or a visit another user
  // put there is never connected to.
  std::string refused;
  const int fd = ShareConnect(s.dir, static_cast<std::int32_t>(*node), refused);
  if (fd < 0) {
    if (!refused.empty()) return out.texts.push_back(Error(refused + ": not watched"));
    return out.texts.push_back(Error("no visit on node " + std::to_string(*node)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  s.watchFd = fd;
  s.watchNode = static_cast<int>(*node);
  s.screen = TextScreen{};
  s.shown = ConsoleShadow{};  // the first frame is drawn whole
  s.shown.ascii = false;      // the browser's terminal takes UTF-8
  out.texts.push_back(Object({Field("type", "\"watching\""), Field("node", JsonInt(*node))}));
}

void SendKeys(ConsoleSession& s, const std::string& codes, ConsoleOut& out) {
  if (s.watchFd < 0) return out.texts.push_back(Error("no node is watched"));
  if (codes.empty()) return;
  if (::send(s.watchFd, codes.data(), codes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
    const int node = s.watchNode;
    StopWatch(s);
    out.texts.push_back(Object({Field("type", "\"watch-ended\""), Field("node", JsonInt(node))}));
  }
}

// The console keys by name, as the node's console has them.
std::optional<std::string> NamedKey(const std::string& name) {
  struct Named {
    const char* name;
    std::uint8_t scan;
  };
  constexpr std::array<Named, 5> kKeys = {
      {{"F1", kScanF1}, {"F2", kScanF1 + 1}, {"F7", kScanF1 + 6}, {"F8", kScanF1 + 7}, {"F10", kScanF10}}};
  if (name == "ESC") return std::string(1, '\x1b');
  for (const Named& k : kKeys) {
    if (name == k.name) return std::string{'\0', static_cast<char>(k.scan)};
  }
  return std::nullopt;
}

std::string SelfProgram() {
  std::array<char, 4096> path{};
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// `trovhost set DIR N FIELD=VALUE ...` in a process of its own: the lock
// wait and a run-time error of the file services are that process's, never
// the front's.  Waits for it (the lock's wait is bounded by its stale rule).
void Set(ConsoleSession& s, const std::vector<std::string>& words, ConsoleOut& out) {
  if (words.size() < 3 || words.size() > kMaxSetWords) return out.texts.push_back(Error("set takes N FIELD=VALUE ..."));
  const std::string program = s.hostProgram.empty() ? SelfProgram() : s.hostProgram;
  std::vector<std::string> args = {program, "set", s.dir};
  args.insert(args.end(), words.begin() + 1, words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::array<int, 2> pipe{};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return out.texts.push_back(Error(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return out.texts.push_back(Error("cannot run " + program + ": " + std::strerror(spawned)));
  }
  std::string said;
  std::array<char, 512> buffer{};
  while (true) {
    const ssize_t n = ::read(pipe[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < kSetOutputBytes) said.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (said.starts_with("trovhost: ")) said.erase(0, 10);
  // A front that reaps every child may have taken the status first: what
  // the change said then tells (it says nothing when it worked).
  const bool ok = reaped == pid ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : said.empty();
  if (said.empty()) said = ok ? "player " + words[1] + " changed" : "the change failed";
  out.texts.push_back(
      Object({Field("type", "\"set\""), Field("ok", ok ? "true" : "false"), Field("text", JsonString(said))}));
}

}  // namespace

namespace {
std::string frontSecret;
}  // namespace

const std::string& ConsoleSecretOfFront() { return frontSecret; }

std::string ConsoleOpen(const std::string& address, int port) {
  ConsoleSecret secret;
  const SecretStatus status = LoadConsoleSecret(ConsoleSecretDirectory(), secret);
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  const std::string page = "http://" + host + ":" + std::to_string(port) + "/console";
  if (status == SecretStatus::kRefused) {
    std::fprintf(stderr, "trovhost: the sysop's console stays shut: %s\n", secret.problem.c_str());
    return {};
  }
  if (status == SecretStatus::kMade) {
    std::printf("console: %s#%s\n", page.c_str(), secret.text.c_str());
  } else {
    std::printf("console: %s (its secret, after the #, is in %s)\n", page.c_str(), secret.path.c_str());
  }
  std::fflush(stdout);
  frontSecret = secret.text;
  return secret.text;
}

std::string JsonString(std::string_view cp437) {
  std::string out = "\"";
  for (const char c : cp437) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", byte);
      out += escaped.data();
    } else if (byte < 0x80) {
      out += c;
    } else {
      std::array<char, 4> glyph{};
      out.append(glyph.data(), Cp437ToUtf8(byte, glyph.data()));
    }
  }
  return out + "\"";
}

std::string ConsoleNodesJson(const std::string& dir) {
  std::vector<std::string> rows;
  for (const OnlineRow& r : OnlineRows(dir, ShownTo::kCaller)) {
    rows.push_back(Object({Field("node", JsonString(r.node)), Field("onNode", JsonInt(r.onNode)),
                           Field("player", JsonString(r.player)), Field("where", JsonString(r.where)),
                           Field("since", JsonString(r.since)), Field("machine", JsonString(r.machine))}));
  }
  return Object({Field("type", "\"nodes\""), Field("rows", Array(rows))});
}

std::string ConsolePlayersJson(const std::string& dir) {
  const std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
  if (!records) return Error("cannot read " + PlayerFile(dir));
  std::vector<std::string> rows;
  long n = 1;
  for (const PlayerRecord& r : *records) rows.push_back("{" + PlayerFields(n++, r) + "}");
  return Object({Field("type", "\"players\""), Field("rows", Array(rows))});
}

std::string ConsolePlayerJson(const std::string& dir, long number) {
  const std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
  if (!records) return Error("cannot read " + PlayerFile(dir));
  if (number < 1 || static_cast<std::size_t>(number) > records->size())
    return Error("no player " + std::to_string(number));
  bool online = false;
  for (const NodeClaim& c : NodesOnline(dir)) online = online || c.player == number;
  return "{" + Field("type", "\"player\"") + "," +
         PlayerFields(number, (*records)[static_cast<std::size_t>(number - 1)]) + "," +
         Field("online", online ? "true" : "false") + "," +
         Field("mail", LinesOf(dir + "/mail" + std::to_string(number) + ".dat")) + "}";
}

std::string ConsoleTextJson(const std::string& dir, std::string_view which) {
  const char* file = which == "news" ? "lognow.txt" : which == "daily" ? "trovdm.dat" : nullptr;
  if (file == nullptr) return Error("no text " + std::string(which));
  return Object(
      {Field("type", "\"text\""), Field("name", JsonString(which)), Field("lines", LinesOf(dir + "/" + file))});
}

bool ConsoleOriginAllowed(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme) && origin.substr(scheme.size()) == host) return true;
  }
  return false;
}

void ConsoleReceive(ConsoleSession& s, std::string_view message, ConsoleOut& out) {
  if (!s.admitted) {
    // Nothing but the secret is taken before it; whatever else comes
    // first, or a wrong secret, closes the connection.
    constexpr std::string_view kAuth = "auth ";
    const bool asked = message.starts_with(kAuth);
    if (asked && SecretMatches(message.substr(kAuth.size()), s.secret)) {
      s.admitted = true;
      out.texts.push_back(Object({Field("type", "\"welcome\"")}));
      return;
    }
    out.close = true;
    out.reason = asked && message.size() > kAuth.size() ? "refused: wrong secret" : "refused: no secret";
    return;
  }
  // Typed keys are passed on as they came, blanks and all.
  if (message.starts_with("keys ")) return SendKeys(s, KeyboardDecodeWhole(message.substr(5)), out);
  const std::vector<std::string> words = Words(message);
  if (words.empty()) return out.texts.push_back(Error("an empty request"));
  const std::string& verb = words[0];
  if (verb == "nodes" && words.size() == 1) return out.texts.push_back(ConsoleNodesJson(s.dir));
  if (verb == "players" && words.size() == 1) return out.texts.push_back(ConsolePlayersJson(s.dir));
  if ((verb == "news" || verb == "daily") && words.size() == 1)
    return out.texts.push_back(ConsoleTextJson(s.dir, verb));
  if (verb == "player" && words.size() == 2) {
    const std::optional<long> n = WholeNumber(words[1], 1, static_cast<long>(kMaxPlayers));
    return out.texts.push_back(n ? ConsolePlayerJson(s.dir, *n) : Error("no player " + words[1]));
  }
  if (verb == "watch" && words.size() == 2) return Watch(s, words[1], out);
  if (verb == "unwatch" && words.size() == 1) {
    StopWatch(s);
    return;
  }
  if (verb == "key" && words.size() == 2) {
    const std::optional<std::string> code = NamedKey(words[1]);
    return code ? SendKeys(s, *code, out) : out.texts.push_back(Error("no key " + words[1]));
  }
  if (verb == "set") {
    // A name may hold blanks: it comes last, and is the rest of the line.
    constexpr std::string_view kName = " name=";
    const std::size_t name = message.find(kName);
    std::vector<std::string> fields = Words(message.substr(0, name));
    if (name != std::string_view::npos) fields.emplace_back(message.substr(name + 1));
    return Set(s, fields, out);
  }
  out.texts.push_back(Error("unknown request " + verb.substr(0, 32)));
}

int ConsoleWatchFd(const ConsoleSession& s) { return s.watchFd; }

void ConsoleWatchReadable(ConsoleSession& s, ConsoleOut& out) {
  if (s.watchFd < 0) return;
  std::array<char, 16384> buffer{};
  bool ended = false;
  while (true) {
    const ssize_t n = ::read(s.watchFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      ended = true;
      break;
    }
    s.pending.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // Every whole frame is taken; only the last one is drawn.
  std::size_t at = 0;
  bool got = false;
  while (!ended) {
    bool bad = false;
    const std::size_t used = ShareReadFrame(reinterpret_cast<const std::uint8_t*>(s.pending.data()) + at,
                                            s.pending.size() - at, s.screen, s.cursorShown, bad);
    if (bad) ended = true;
    if (used == 0) break;
    at += used;
    got = true;
  }
  s.pending.erase(0, at);
  if (got) {
    ConsoleRender(s.screen, s.shown, out.screen);
    out.screen += s.cursorShown ? "\x1b[?25h" : "\x1b[?25l";
  }
  if (ended) {
    const int node = s.watchNode;
    StopWatch(s);
    out.texts.push_back(Object({Field("type", "\"watch-ended\""), Field("node", JsonInt(node))}));
  }
}

void ConsoleEnd(ConsoleSession& s) { StopWatch(s); }
