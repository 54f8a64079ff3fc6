// trovhost serve: a stand-in for a BBS that runs the host game on several
// nodes, for telnet callers on 127.0.0.1.
//
// The front accepts connections and gives each the lowest free node number
// (1 to --nodes).  Every caller gets a process of their own, which speaks
// telnet, asks for the player's name (a new name gets a new player record,
// appended under the player file's lock), and offers the host menu: visit
// the Duskmire, read mail, read the news, UTF-8 on or off, quit.  A visit
// writes the node's drop file (port 1; the FOSSIL or the UART driver as
// --fossil says) and runs the module in the game directory with the
// connection as its line (TROV_COM1=fd:3), in a session of its own without
// a terminal, so its local screen stays in memory.  When the module ends
// the caller is back at the menu; a node is free again once its caller
// leaves or hangs up.
//
// A player who slept in the house is put straight back into the module
// with the node argument of the sleep note's command line, as the host game
// does; the host takes the note (deletes it) when it does so.  Only the
// node number is taken from the note: the program run is always the module
// next to this program, never a command read from a file.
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
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostfiles/lockfile.h"
#include "platform/ascii.h"
#include "platform/console.h"
#include "platform/telnet.h"
#include "tools/trovhost.h"

namespace {

constexpr int kMaxNodes = 255;
constexpr int kDefaultNodes = 32;
// A caller silent this long at a host prompt is hung up on.
constexpr int kIdleLimitMs = 180000;
// Bytes in a row that make no sense at a prompt before the host hangs up.
constexpr std::size_t kNoiseLimit = 4096;
// A caller who takes no output for this long is gone.
constexpr int kSendStallMs = 30000;
// Names the host takes: letters, digits, blanks and a little punctuation.
constexpr std::size_t kMinNameChars = 2;
constexpr int kNameTries = 3;
// Player numbers are 16-bit in the drop file; the host stops well before.
constexpr std::size_t kMaxPlayers = 30000;
// A text file shown at the menu: its last lines only.
constexpr std::size_t kShownLines = 60;

constexpr std::int32_t kReserved = -1;  // a node the front is handing out

constexpr std::uint8_t kBoxLine = 0xCD;  // code page 437 double horizontal

struct ServeOptions {
  std::string dir = ".";
  int port = -1;
  bool fossil = false;
  int nodes = kDefaultNodes;
  long minutes = 60;
};

// Who holds each node: 0 free, kReserved, or the caller's process id.
struct NodeTable {
  std::array<std::atomic<std::int32_t>, kMaxNodes + 1> owner;
};
NodeTable* table = nullptr;

volatile std::sig_atomic_t stopping = 0;
volatile pid_t modulePid = 0;

void OnStop(int) {
  stopping = 1;
  if (modulePid > 0) ::kill(modulePid, SIGTERM);
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One line on standard output, in one write so lines of several callers'
// processes never mix.
void Log(const std::string& line) {
  const std::string text = "trovhost: " + line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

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

// ---- one caller's connection ----

constexpr int kGone = -1;
constexpr int kTimedOut = -2;

struct Session {
  int fd = -1;
  int node = 0;
  const ServeOptions* options = nullptr;
  Telnet telnet;
  bool utf8 = false;
  bool gone = false;
  std::string pending;  // received data not yet taken
  std::size_t pendingAt = 0;
  std::size_t noise = 0;
  std::int64_t startMs = 0;
  long player = 0;  // record number, from 1
  std::string name;
};

// Sends bytes as they are (already encoded for the wire).
bool SendWire(Session& s, std::string_view bytes) {
  std::size_t sent = 0;
  while (!s.gone && sent < bytes.size()) {
    const ssize_t n = ::send(s.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{s.fd, POLLOUT, 0};
      if (::poll(&room, 1, kSendStallMs) > 0 && (room.revents & POLLOUT) != 0) continue;
    }
    s.gone = true;
  }
  return !s.gone;
}

// Sends code page 437 text: as UTF-8 when the caller asked for it,
// otherwise with telnet's 255 doubled.
bool Send(Session& s, std::string_view text) {
  std::string wire;
  wire.reserve(text.size() + 8);
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (s.utf8) {
      std::array<char, kCp437Utf8Max> glyph{};
      wire.append(glyph.data(), Cp437ToUtf8(byte, glyph.data()));
    } else {
      wire += c;
      if (byte == kTelnetIac) wire += c;
    }
  }
  return SendWire(s, wire);
}

// The next data byte from the caller, kGone, or kTimedOut after `timeoutMs`
// without one.  Telnet commands are answered on the way.
int Next(Session& s, int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  while (!s.gone) {
    if (s.pendingAt < s.pending.size()) return static_cast<std::uint8_t>(s.pending[s.pendingAt++]);
    s.pending.clear();
    s.pendingAt = 0;
    if (stopping) {
      Send(s, "\r\n The BBS is shutting down.  Goodbye.\r\n");
      s.gone = true;
      break;
    }
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) return kTimedOut;
    pollfd readable{s.fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    std::array<std::uint8_t, 512> buffer{};
    const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      s.gone = true;
      break;
    }
    std::string replies;
    for (ssize_t i = 0; i < n; ++i) {
      const TelnetStep step = TelnetFeed(s.telnet, buffer[static_cast<std::size_t>(i)]);
      if (step.hasData) s.pending += static_cast<char>(step.data);
      replies.append(reinterpret_cast<const char*>(step.reply.data()), step.replyLength);
    }
    if (!replies.empty()) SendWire(s, replies);
  }
  return kGone;
}

// Counts a byte that made no sense; a caller who sends nothing but such
// bytes is line noise, and is hung up on.
bool Noise(Session& s) {
  if (++s.noise < kNoiseLimit) return true;
  Send(s, "\r\n Too much line noise.  Goodbye.\r\n");
  s.gone = true;
  return false;
}

// What a timed-out or vanished read leaves: false when the call is over.
bool StillThere(Session& s, int c) {
  if (c == kTimedOut) {
    Send(s, "\r\n You have been idle too long.  Goodbye.\r\n");
    s.gone = true;
  }
  return c >= 0;
}

// Skips the rest of an escape sequence the caller's terminal sent (an arrow
// key, say) after its ESC.
bool SkipEscape(Session& s) {
  int c = Next(s, kIdleLimitMs);
  if (!StillThere(s, c)) return false;
  if (c != '[' && c != 'O') return true;
  for (int length = 0; length < 16; ++length) {
    c = Next(s, kIdleLimitMs);
    if (!StillThere(s, c)) return false;
    if (c >= 0x40 && c <= 0x7E) break;
  }
  return true;
}

// A line typed by the caller, echoed as typed, at most `limit` characters
// of printable ASCII; nullopt when the call is over.
std::optional<std::string> ReadLine(Session& s, std::size_t limit) {
  std::string text;
  while (true) {
    const int c = Next(s, kIdleLimitMs);
    if (!StillThere(s, c)) return std::nullopt;
    if (c == kEsc) {
      if (!SkipEscape(s)) return std::nullopt;
      continue;
    }
    if (c == '\r') {
      if (!Send(s, "\r\n")) return std::nullopt;
      s.noise = 0;
      return text;
    }
    if ((c == 8 || c == 127) && !text.empty()) {
      text.pop_back();
      if (!Send(s, "\b \b")) return std::nullopt;
      continue;
    }
    if (c >= 32 && c < 127 && text.size() < limit) {
      text += static_cast<char>(c);
      if (!Send(s, text.substr(text.size() - 1))) return std::nullopt;
      continue;
    }
    if (!Noise(s)) return std::nullopt;
  }
}

// One key of `keys` (upper case; lower case is taken too), echoed; 0 when
// the call is over.
char ReadChoice(Session& s, std::string_view keys) {
  while (true) {
    const int c = Next(s, kIdleLimitMs);
    if (!StillThere(s, c)) return 0;
    if (c == kEsc) {
      if (!SkipEscape(s)) return 0;
      continue;
    }
    const char key = UpperChar(static_cast<char>(c));
    if (c != 0 && keys.find(key) != std::string_view::npos) {
      s.noise = 0;
      return Send(s, std::string(1, key) + "\r\n") ? key : 0;
    }
    // Enter and line feeds left over from a typed answer are no noise.
    if (c == '\r' || c == '\n') continue;
    if (!Noise(s)) return 0;
  }
}

// ---- the host's files ----

bool ValidName(const std::string& name) {
  if (name.size() < kMinNameChars || name.size() > kNameChars) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != ' ' && c != '-' && c != '\'' && c != '.') return false;
  }
  return true;
}

// The record number (from 1) of the player called `name`, 0 when none is.
long FindPlayer(const std::vector<PlayerRecord>& records, const std::string& name) {
  const std::string key = Upper(name);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (Upper(TrimmedName(records[i])) == key) return static_cast<long>(i + 1);
  }
  return 0;
}

// Adds a player under the player file's lock, the way the module rewrites
// it: the whole new file under a temporary name, flushed to the disk, then
// renamed over the old one, so no reader ever sees half a file.  Returns
// the new record's number, the existing one if another node added the name
// meanwhile, or 0 when the file cannot be written.
long AddPlayer(const std::string& name) {
  AcquireLock(kPlayerLockName);
  long number = 0;
  std::optional<std::string> data = ReadFile(kPlayerFile);
  if (data && data->size() % kPlayerRecordSize == 0) {
    const std::vector<PlayerRecord> records = RecordsOf(*data);
    number = FindPlayer(records, name);
    if (number == 0 && records.size() < kMaxPlayers) {
      PlayerRecord record = NewRecord(name);
      record.SetLevel(1);
      record.SetHitPoints(20);
      record.SetMaxHitPoints(20);
      record.SetGems(0);
      record.SetGold(500);
      data->append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
      if (ReplaceFile(kPlayerFile, *data)) number = static_cast<long>(records.size() + 1);
    }
  }
  ReleaseLock(kPlayerLockName);
  return number;
}

std::optional<PlayerRecord> PlayerNow(const Session& s) {
  std::optional<std::vector<PlayerRecord>> records = LoadPlayers(".");
  if (!records || s.player < 1 || static_cast<std::size_t>(s.player) > records->size()) return std::nullopt;
  return (*records)[static_cast<std::size_t>(s.player - 1)];
}

std::vector<std::string> TextLines(const std::string& data) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
      continue;
    }
    line += data[i];
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The host's colour codes (a backquote and one character) are not drawn by
// this stand-in; the text between them is.
std::string WithoutColourCodes(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '`') {
      ++i;
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(line[i]);
    if (byte >= 32 || line[i] == '\t') out += line[i];
  }
  return out;
}

void ShowTextFile(Session& s, const std::string& file, const char* title, const char* none) {
  std::optional<std::string> data = ReadFile(file);
  std::vector<std::string> lines = data ? TextLines(*data) : std::vector<std::string>{};
  Send(s, std::string("\r\n ") + title + "\r\n\r\n");
  if (lines.empty()) Send(s, std::string(" ") + none + "\r\n");
  const std::size_t first = lines.size() > kShownLines ? lines.size() - kShownLines : 0;
  for (std::size_t i = first; i < lines.size() && !s.gone; ++i) Send(s, WithoutColourCodes(lines[i]) + "\r\n");
}

// The node argument of a sleep note's command line (its second line): the
// word after the last blank, when it is a node number.
std::optional<int> SleepNoteNode(const std::string& data) {
  const std::vector<std::string> lines = TextLines(data);
  if (lines.size() < 2) return std::nullopt;
  const std::string& command = lines[1];
  const std::size_t blank = command.rfind(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::optional<long> node = WholeNumber(std::string_view(command).substr(blank + 1), 1, kMaxNodes);
  if (!node) return std::nullopt;
  return static_cast<int>(*node);
}

// ---- a visit ----

long MinutesLeft(const Session& s) { return s.options->minutes - (NowMs() - s.startMs) / 60000; }

[[noreturn]] void StartModule(const Session& s, const std::string& program, const std::string& node) {
  ::setsid();  // no controlling terminal: the local screen stays in memory
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGPIPE, SIG_DFL);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
  }
  if (s.fd != 3) ::dup2(s.fd, 3);
  ::fcntl(3, F_SETFD, 0);
  ::close_range(4, ~0U, 0);
  ::setenv("TROV_COM1", s.utf8 ? "fd:3,utf8" : "fd:3", 1);
  ::setenv("TROV_CONSOLE", "none", 1);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(node.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "trovhost: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
  ::_exit(127);
}

// Writes the node's drop file and runs the module for the caller; back
// when it ends.
void Visit(Session& s, int node) {
  const long minutes = MinutesLeft(s);
  if (minutes <= 0) {
    Send(s, "\r\n Your time for this call is used up.  Goodbye.\r\n");
    s.gone = true;
    return;
  }
  std::optional<PlayerRecord> record = PlayerNow(s);
  if (!record) {
    Send(s, "\r\n The player file cannot be read just now.\r\n");
    return;
  }
  DropOptions drop;
  drop.port = 1;
  drop.fossil = s.options->fossil;
  drop.minutes = minutes;
  const std::string nodeText = std::to_string(node);
  if (!WriteDropFile(".", nodeText, s.player, record->Name().Str(), drop)) {
    Log("node " + nodeText + ": cannot write INFO." + nodeText);
    Send(s, "\r\n The Duskmire cannot be reached just now.\r\n");
    return;
  }
  const std::string program = ModulePath();
  Log("node " + nodeText + ": " + s.name + " (player " + std::to_string(s.player) + ") enters the Duskmire");
  const pid_t pid = ::fork();
  if (pid < 0) {
    Send(s, "\r\n The Duskmire cannot be reached just now.\r\n");
    return;
  }
  if (pid == 0) StartModule(s, program, nodeText);
  modulePid = pid;
  if (stopping) ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  modulePid = 0;
  // What the caller typed for the module is the module's; anything the host
  // still held from before the visit is stale now.
  s.pending.clear();
  s.pendingAt = 0;
  std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  Log("node " + nodeText + ": the module ended (" + how + ")");
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    Send(s, "\r\n The Duskmire closed with an error (" + how + ").  The sysop has been told.\r\n");
  }
}

// Login: the name, a new player if it is new.  False when the call ends.
bool LogIn(Session& s) {
  for (int tries = 0; tries < kNameTries && !s.gone; ++tries) {
    Send(s, "\r\n What is your name? ");
    std::optional<std::string> typed = ReadLine(s, kNameChars);
    if (!typed) return false;
    std::string name = *typed;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    if (!ValidName(name)) {
      Send(s, " A name has 2 to 40 letters, digits, blanks, dashes, dots or apostrophes.\r\n");
      continue;
    }
    std::optional<std::vector<PlayerRecord>> records = LoadPlayers(".");
    if (!records) {
      Send(s, "\r\n The player file cannot be read just now.  Call again later.\r\n");
      return false;
    }
    long number = FindPlayer(*records, name);
    if (number == 0) {
      Send(s, " No one called " + name + " lives in this realm.  Start a new player? (Y/N) ");
      const char answer = ReadChoice(s, "YN");
      if (answer == 0) return false;
      if (answer == 'N') continue;
      number = AddPlayer(name);
      if (number == 0) {
        Send(s, " No new player can be made just now.\r\n");
        return false;
      }
      Log("node " + std::to_string(s.node) + ": new player " + name + " (player " + std::to_string(number) + ")");
    }
    s.player = number;
    // The name as the record spells it (another node may have added it).
    const std::optional<PlayerRecord> record = PlayerNow(s);
    s.name = record ? TrimmedName(*record) : name;
    Log("node " + std::to_string(s.node) + ": " + s.name + " (player " + std::to_string(number) + ") logged in");
    return true;
  }
  if (!s.gone) Send(s, "\r\n Goodbye.\r\n");
  return false;
}

// A player who slept in the house wakes there: the sleep note's command
// line runs the module again, on its node if that node is free.
void WakeFromSleepNote(Session& s) {
  const std::string note = "out." + std::to_string(s.player);
  std::optional<std::string> data = ReadFile(note);
  if (!data) return;
  std::optional<int> node = SleepNoteNode(*data);
  ::unlink(note.c_str());
  if (!node) {
    Log("node " + std::to_string(s.node) + ": " + note + " holds no command line with a node number; ignored");
    return;
  }
  if (*node != s.node) {
    if (MoveNode(s.node, *node)) {
      Log("node " + std::to_string(s.node) + ": " + s.name + " moves to node " + std::to_string(*node) +
          " of the sleep note");
      s.node = *node;
    } else {
      Log("node " + std::to_string(s.node) + ": node " + std::to_string(*node) +
          " of the sleep note is busy; the visit runs on this node");
    }
  }
  Send(s, "\r\n You spent the night in the Duskmire...\r\n");
  Visit(s, s.node);
}

std::string Rule() { return " " + std::string(40, static_cast<char>(kBoxLine)) + "\r\n"; }

// The node is free once the caller is done with it: before the goodbye, so
// a caller who calls straight back finds it free.
void FreeOwnNode(const Session& s) { FreeNode(s.node); }

void Menu(Session& s) {
  while (!s.gone) {
    const long minutes = MinutesLeft(s);
    Send(s, "\r\n" + Rule() + " TROV, node " + std::to_string(s.node) + ": " + s.name + ", " +
                std::to_string(minutes < 0 ? 0 : minutes) + " minutes left\r\n" + Rule() +
                "  [P] Visit the Duskmire\r\n"
                "  [M] Read your mail\r\n"
                "  [N] Read the news\r\n"
                "  [U] UTF-8 characters: " +
                (s.utf8 ? "on" : "off") +
                "\r\n"
                "  [Q] Quit\r\n"
                " Your choice: ");
    const char choice = ReadChoice(s, "PMNUQ");
    if (choice == 0) return;
    if (choice == 'Q') {
      FreeOwnNode(s);
      Send(s, "\r\n Goodbye.\r\n");
      return;
    }
    if (choice == 'M') ShowTextFile(s, "mail" + std::to_string(s.player) + ".dat", "Your mail", "No mail.");
    if (choice == 'N') ShowTextFile(s, "lognow.txt", "The news", "No news today.");
    if (choice == 'U') s.utf8 = !s.utf8;
    if (choice != 'P') continue;
    std::optional<PlayerRecord> record = PlayerNow(s);
    if (record && record->Status() == kStatusKilledInHouse) {
      Send(s, "\r\n You are dead.  The Duskmire will have to wait.\r\n");
      continue;
    }
    Visit(s, s.node);
    if (!s.gone && ReadFile("out." + std::to_string(s.player))) {
      FreeOwnNode(s);
      Send(s, "\r\n You sleep in the Duskmire tonight.  Goodbye.\r\n");
      return;
    }
  }
}

void RunSession(int fd, int node, const ServeOptions& options) {
  ClaimNode(node);
  Session s;
  s.fd = fd;
  s.node = node;
  s.options = &options;
  s.startMs = NowMs();
  std::array<std::uint8_t, kTelnetOpeningLength> opening{};
  const std::size_t length = TelnetStart(s.telnet, opening);
  SendWire(s, std::string_view(reinterpret_cast<const char*>(opening.data()), length));
  Send(s, "\x1b[2J\x1b[H\r\n" + Rule() + " TROV  -  node " + std::to_string(node) + "\r\n" + Rule());
  if (LogIn(s)) {
    WakeFromSleepNote(s);
    Menu(s);
  }
  Log("node " + std::to_string(s.node) + ": " + (s.name.empty() ? "caller" : s.name) + " left");
  FreeOwnNode(s);
  ::shutdown(fd, SHUT_RDWR);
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
      options.fossil = true;
    } else if (word == "--uart") {
      options.fossil = false;
    } else if (word == "--port" && hasValue && (value = WholeNumber(args[i + 1], 0, 65535))) {
      options.port = static_cast<int>(*value);
      ++i;
    } else if (word == "--nodes" && hasValue && (value = WholeNumber(args[i + 1], 1, kMaxNodes))) {
      options.nodes = static_cast<int>(*value);
      ++i;
    } else if (word == "--minutes" && hasValue && (value = WholeNumber(args[i + 1], 1, 32767))) {
      options.minutes = *value;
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
    RunSession(fd, node, options);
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
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  Log("serving " + options->dir + " on 127.0.0.1:" + std::to_string(BoundPort(listener)) + ", nodes 1-" +
      std::to_string(options->nodes) + ", " + (options->fossil ? "FOSSIL" : "UART") + " driver");
  while (!stopping) {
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
