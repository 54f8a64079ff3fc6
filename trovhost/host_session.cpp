// The host stand-in's call (host_session.h), from the first screen on:
// the prompts' readers, the host's files as the call uses them, a visit of
// the module, the login, a sleeper's return, the host menu and the whole
// call; then the stop signals.
//
// A player who slept in the house is put straight back into the module
// with the node argument of the sleep note's command line, as the host
// game does; the host takes the note (deletes it) when it does so, before
// the visit, so a note the visit writes (the player sleeps again) stays.
// Only the node number is taken from the note: the program run is always
// the module next to this program, never a command read from a file.
//
// Every visit, whether the menu or a sleep note started it, is followed
// by the same check (AfterVisit): a player who slept in the house ends the
// call, and so does a caller the module gave up on for inactivity.  The
// module's exit code is 0 for each of its ends, so it says which end it
// was as one word on a pipe the host leaves open for it (TROV_END_FD).  A
// BBS or a board that keeps a hang-up to itself leaves the caller's line
// open but silent: the module's three minutes of inactivity are then the
// only sign of it, and the node and the player are given back at once
// rather than after three more minutes at the host menu.
#include "trovhost/host_session.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/ascii.h"
#include "platform/dos/strings.h"
#include "trovhost/board_players.h"
#include "trovhost/terminal_probe.h"
#include "trovhost/trovhost.h"

volatile std::sig_atomic_t callsStopping = 0;

namespace {

// Bytes in a row that make no sense at a prompt before the host hangs up.
constexpr std::size_t kNoiseLimit = 4096;
constexpr int kNameTries = 3;
// A text file shown at the menu: its last lines only.
constexpr std::size_t kShownLines = 60;

constexpr std::uint8_t kBoxLine = 0xCD;  // code page 437 double horizontal
// The host's text: the terminal's own colours (SGR 0).
constexpr const char* kHostColours = "\x1b[0m";

// The word the module writes when the caller was silent too long.
constexpr std::string_view kEndedByInactivity = "inactivity";
// The most a module's word may be: anything longer is no word of its.
constexpr std::size_t kEndWordMax = 32;

// The module running for this process's call, for the stop signal.
volatile pid_t modulePid = 0;

void OnStop(int) {
  callsStopping = 1;
  if (modulePid > 0) ::kill(modulePid, SIGTERM);
}

void Log(const CallerSession& s, LogLevel level, const std::string& line) {
  if (s.options->log) HostLog(level, line);
}

void Log(const CallerSession& s, const std::string& line) { Log(s, LogLevel::kInfo, line); }

std::string NodeText(const CallerSession& s) { return "node " + std::to_string(s.node) + ": "; }

// ---- the prompts ----

// Counts a byte that made no sense; a caller who sends nothing but such
// bytes is line noise, and is hung up on.
bool Noise(CallerSession& s) {
  if (++s.noise < kNoiseLimit) return true;
  SendText(s, "\r\n Too much line noise.  Goodbye.\r\n");
  s.gone = true;
  return false;
}

// What a timed-out or vanished read leaves: false when the call is over.
bool StillThere(CallerSession& s, int c) {
  if (c == kCallerTimedOut) {
    SendText(s, "\r\n You have been idle too long.  Goodbye.\r\n");
    s.gone = true;
  }
  return c >= 0;
}

// Skips the rest of an escape sequence the caller's terminal sent (an arrow
// key, say) after its ESC.
bool SkipEscape(CallerSession& s) {
  int c = NextByte(s, kIdleLimitMs);
  if (!StillThere(s, c)) return false;
  if (c != '[' && c != 'O') return true;
  for (int length = 0; length < 16; ++length) {
    c = NextByte(s, kIdleLimitMs);
    if (!StillThere(s, c)) return false;
    if (c >= 0x40 && c <= 0x7E) break;
  }
  return true;
}

// A line typed by the caller, echoed as typed, at most `limit` characters
// of printable ASCII; nullopt when the call is over.
std::optional<std::string> ReadLine(CallerSession& s, std::size_t limit) {
  std::string text;
  while (true) {
    const int c = NextByte(s, kIdleLimitMs);
    if (!StillThere(s, c)) return std::nullopt;
    if (c == kEsc) {
      if (!SkipEscape(s)) return std::nullopt;
      continue;
    }
    if (c == kCr) {
      if (!SendText(s, "\r\n")) return std::nullopt;
      s.noise = 0;
      return text;
    }
    if ((c == kBackspace || c == kDel) && !text.empty()) {
      text.pop_back();
      if (!SendText(s, "\b \b")) return std::nullopt;
      continue;
    }
    if (c >= 32 && c < kDel && text.size() < limit) {
      text += static_cast<char>(c);
      if (!SendText(s, text.substr(text.size() - 1))) return std::nullopt;
      continue;
    }
    if (!Noise(s)) return std::nullopt;
  }
}

// One key of `keys` (upper case; lower case is taken too), echoed; 0 when
// the call is over.
char ReadChoice(CallerSession& s, std::string_view keys) {
  while (true) {
    const int c = NextByte(s, kIdleLimitMs);
    if (!StillThere(s, c)) return 0;
    if (c == kEsc) {
      if (!SkipEscape(s)) return 0;
      continue;
    }
    const char key = UpCase(static_cast<char>(c));
    if (c != 0 && keys.find(key) != std::string_view::npos) {
      s.noise = 0;
      return SendText(s, std::string(1, key) + "\r\n") ? key : 0;
    }
    // Enter and line feeds left over from a typed answer are no noise.
    if (c == kCr || c == kLf) continue;
    if (!Noise(s)) return 0;
  }
}

// ---- the host's files ----

std::optional<PlayerRecord> PlayerNow(const CallerSession& s) {
  std::optional<std::vector<PlayerRecord>> records = LoadPlayers(".");
  if (!records || s.player < 1 || static_cast<std::size_t>(s.player) > records->size()) return std::nullopt;
  return (*records)[static_cast<std::size_t>(s.player - 1)];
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

// A file that is not read (a link out of the game directory, a FIFO, one
// too large) is shown as none, and the sysop is told which it was.
void ShowTextFile(CallerSession& s, const std::string& file, const char* title, const char* none) {
  std::string data;
  const ReadResult read = ReadGameFile(file, data);
  if (read != ReadResult::kRead && read != ReadResult::kMissing) {
    Log(s, LogLevel::kWarning, NodeText(s) + file + " " + ReadFailure(read, file) + "; not shown");
  }
  std::vector<std::string> lines = read == ReadResult::kRead ? TextLines(data) : std::vector<std::string>{};
  SendText(s, std::string("\r\n ") + title + "\r\n\r\n");
  if (lines.empty()) SendText(s, std::string(" ") + none + "\r\n");
  const std::size_t first = lines.size() > kShownLines ? lines.size() - kShownLines : 0;
  for (std::size_t i = first; i < lines.size() && !s.gone; ++i) SendText(s, WithoutColourCodes(lines[i]) + "\r\n");
}

// ---- a visit ----

long MinutesLeft(const CallerSession& s) { return s.options->minutes - (NowMs() - s.startMs) / 60000; }

// What TROV_COM1 names for the module: the caller's connection as the
// module's line sees it.
std::string ModuleLine(const CallerSession& s) {
  std::string line = s.stdio ? "stdio" : "fd:3";
  if (s.socket && !s.telnetOn) line += ",raw";
  if (s.coding == TerminalCoding::kUtf8) line += ",utf8";
  if (s.coding == TerminalCoding::kAscii) line += ",ascii";
  // Code page 437 for a terminal not taken for an ANSI-BBS one (a BBS that
  // passes the door's bytes on, a caller who chose it): the form feed as
  // the clear screen every ANSI terminal knows.
  if (s.coding == TerminalCoding::kCp437 && !s.ansiBbs) line += ",clear";
  return line;
}

// `endFd` is the pipe's end for the module's word (ReportEnding), -1 for
// none; it is never one of the descriptors placed below.
[[noreturn]] void StartModule(const CallerSession& s, const std::string& program, const std::string& node, int endFd) {
  ::setsid();  // no controlling terminal: the local screen stays in memory
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  if (!s.stdio) {
    // The line to 3 first: a BBS's handle may be 0 or 1, which /dev/null
    // takes over next.
    if (s.lineFd != 3) ::dup2(s.lineFd, 3);
    ::fcntl(3, F_SETFD, 0);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
    }
  }
  // The word's pipe next after the line (dup2 leaves it open across exec).
  const int wordFd = s.stdio ? 3 : 4;
  if (endFd >= 0 && ::dup2(endFd, wordFd) == wordFd) {
    ::setenv("TROV_END_FD", std::to_string(wordFd).c_str(), 1);
    ::close_range(static_cast<unsigned>(wordFd) + 1, ~0U, 0);
  } else {
    ::unsetenv("TROV_END_FD");
    ::close_range(static_cast<unsigned>(wordFd), ~0U, 0);
  }
  ::setenv("TROV_COM1", ModuleLine(s).c_str(), 1);
  ::setenv("TROV_CONSOLE", "none", 1);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(node.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  HostMessage(LogLevel::kError, "trovhost: cannot run " + program + ": " + std::strerror(errno));
  ::_exit(127);
}

// The pipe for the module's word: the read end for the host, the write end
// for the module, both closed on exec, the write end above the descriptors
// StartModule places (so placing them cannot overwrite it).
struct EndPipe {
  int read = -1;
  int write = -1;
};

EndPipe OpenEndPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  const int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  if (high < 0) {
    ::close(fds[0]);
    return {};
  }
  return {fds[0], high};
}

// The word the module wrote before it ended; empty when it wrote none (its
// own end, or a module that does not tell).  The pipe is closed after.
std::string EndWord(EndPipe& pipe) {
  std::string word;
  if (pipe.read >= 0) {
    std::array<char, kEndWordMax + 1> buffer{};
    ssize_t got = 0;
    do {
      got = ::read(pipe.read, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got > 0 && static_cast<std::size_t>(got) <= kEndWordMax)
      word.assign(buffer.data(), static_cast<std::size_t>(got));
    ::close(pipe.read);
  }
  if (pipe.write >= 0) ::close(pipe.write);
  pipe = {};
  for (char c : word) {
    if (c < 'a' || c > 'z') return {};
  }
  return word;
}

// Writes the node's drop file and runs the module for the caller; back
// when it ends, with the module's word for its end (empty for none).
std::string Visit(CallerSession& s, int node) {
  const long minutes = MinutesLeft(s);
  if (minutes <= 0) {
    SendText(s, "\r\n Your time for this call is used up.  Goodbye.\r\n");
    s.gone = true;
    return {};
  }
  std::optional<PlayerRecord> record = PlayerNow(s);
  if (!record) {
    SendText(s, "\r\n The player file cannot be read just now.\r\n");
    return {};
  }
  DropOptions drop;
  drop.port = 1;
  drop.fossil = s.options->fossil;
  drop.minutes = minutes;
  drop.graphics = s.options->graphics;
  const std::string nodeText = std::to_string(node);
  if (!WriteDropFile(".", nodeText, s.player, record->Name().Str(), drop)) {
    Log(s, LogLevel::kError, "node " + nodeText + ": cannot write INFO." + nodeText);
    SendText(s, "\r\n The Duskmire cannot be reached just now.\r\n");
    return {};
  }
  const std::string program = ModulePath();
  Log(s, "node " + nodeText + ": " + s.name + " (player " + std::to_string(s.player) + ") enters the Duskmire");
  EndPipe endPipe = OpenEndPipe();
  const pid_t pid = ::fork();
  if (pid < 0) {
    EndWord(endPipe);  // only to close it
    SendText(s, "\r\n The Duskmire cannot be reached just now.\r\n");
    return {};
  }
  if (pid == 0) StartModule(s, program, nodeText, endPipe.write);
  // Only the module holds the write end now: the read below never waits.
  ::close(endPipe.write);
  endPipe.write = -1;
  modulePid = pid;
  if (callsStopping) ::kill(pid, SIGTERM);
  int status = 0;
  if (s.claims != nullptr) {
    SetPlace(*s.claims, NodePlace::kDuskmire, pid);
    status = WaitKeepingClaims(pid, *s.claims);
    SetPlace(*s.claims, NodePlace::kHostMenu);
  } else {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  modulePid = 0;
  // What the caller typed for the module is the module's; anything the host
  // still held from before the visit is stale now.
  s.pending.clear();
  s.pendingAt = 0;
  std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  // The module ends on the shutdown's SIGTERM through its own exit path
  // (exit code 128 + 15): that is the shutdown's doing, not a fault.
  const bool byShutdown = callsStopping && ((WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) ||
                                            (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM));
  // The module's word for its end, after the exit status: "the module
  // ended (exit code 0): carrier".
  const std::string word = EndWord(endPipe);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  Log(s, clean || byShutdown ? LogLevel::kInfo : LogLevel::kWarning,
      "node " + nodeText + ": the module ended (" + (byShutdown ? "by the front's shutdown" : how) + ")" +
          (word.empty() ? "" : ": " + word));
  // A module the shutdown ended did what it was told: the caller hears
  // only that the BBS is shutting down.
  if (!callsStopping && !clean) {
    SendText(s, "\r\n The Duskmire closed with an error (" + how + ").  The sysop has been told.\r\n");
  }
  return clean ? word : std::string();
}

// ---- the login ----

// A name the call cannot play under, logged and said: a name the BBS gave
// cannot be tried again, so the BBS hears why and the call ends; a name
// the caller typed is asked for again (`retry`).  Always false.
bool RefuseName(CallerSession& s, const std::string& why, bool& retry) {
  Log(s, LogLevel::kNotice, NodeText(s) + why + "  Refused.");
  if (!s.options->user.empty()) {
    RefuseCall(s, why);
    return false;
  }
  SendText(s, " " + why + "\r\n");
  retry = true;
  return false;
}

// Logs the player in as `name`: a new player if it is new (asked first
// when the options say so).  False when the name is not taken: `retry`
// then says whether another name may be tried.
bool TakeName(CallerSession& s, std::string name, bool& retry) {
  retry = false;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  if (!ValidPlayerName(name)) {
    SendText(s, " A name has 2 to 40 letters, digits, blanks, dashes, dots or apostrophes.\r\n");
    retry = true;
    return false;
  }
  std::optional<std::vector<PlayerRecord>> records = LoadPlayers(".");
  if (!records) {
    SendText(s, "\r\n The player file cannot be read just now.  Call again later.\r\n");
    return false;
  }
  long number = FindPlayer(*records, name);
  // A record of another board's player is that board's alone
  // (board_players.h).
  const std::string board =
      number == 0 ? "" : BoardOfRecord(".", number, TrimmedName((*records)[static_cast<std::size_t>(number - 1)]));
  if (board != s.options->board) {
    return RefuseName(s, name + " is a player of " + (board.empty() ? "this game's own" : "another board") + ".",
                      retry);
  }
  if (number == 0) {
    if (s.options->askNewPlayer) {
      SendText(s, " No one called " + name + " lives in this realm.  Start a new player? (Y/N) ");
      const char answer = ReadChoice(s, "YN");
      if (answer == 0) return false;
      if (answer == 'N') {
        retry = true;
        return false;
      }
    }
    errno = 0;
    number = AddPlayer(name);
    if (number == 0) {
      const int error = errno;
      const std::optional<std::vector<PlayerRecord>> now = LoadPlayers(".");
      Log(s, LogLevel::kError,
          NodeText(s) + "new player " + name + " refused: " +
              (now && now->size() >= kMaxPlayers ? "the game has " + std::to_string(kMaxPlayers) + " players"
                                                 : std::string("the player file cannot be written (") +
                                                       (error != 0 ? std::strerror(error) : "unknown error") + ")"));
      SendText(s, " No new player can be made just now.\r\n");
      return false;
    }
    Log(s, NodeText(s) + "new player " + name + " (player " + std::to_string(number) + ")");
  }
  s.player = number;
  // The name as the record spells it (another node may have added it).
  const std::optional<PlayerRecord> record = PlayerNow(s);
  const std::string spelt = record ? TrimmedName(*record) : name;
  // One player on one node: two visits must never hold one record, or the
  // later write-back undoes the other's changes.
  int onNode = 0;
  const ClaimTake taken = s.claims != nullptr ? ClaimPlayer(*s.claims, number, spelt, onNode) : ClaimTake::kTaken;
  if (taken != ClaimTake::kTaken) {
    s.player = 0;
    if (taken == ClaimTake::kFailed) {
      SendText(s, "\r\n The node list cannot be written just now.  Call again later.\r\n");
      return false;
    }
    return RefuseName(s, spelt + " is already on " + OnNodeText(onNode) + ".", retry);
  }
  s.name = spelt;
  Log(s, NodeText(s) + s.name + " (player " + std::to_string(number) + ") logged in");
  return true;
}

// Login: the name the BBS gave, or the name asked for.  False when the
// call ends.
bool LogIn(CallerSession& s) {
  bool retry = false;
  if (!s.options->user.empty()) return TakeName(s, s.options->user, retry);
  s.loginEndsMs = s.startMs + kLoginLimitMs;
  for (int tries = 0; tries < kNameTries && !s.gone; ++tries) {
    SendText(s, "\r\n What is your name? ");
    std::optional<std::string> typed = ReadLine(s, kNameChars);
    if (!typed) return false;
    if (TakeName(s, *typed, retry)) {
      s.loginEndsMs = 0;
      return true;
    }
    if (!retry) return false;
  }
  if (!s.gone) SendText(s, "\r\n Goodbye.\r\n");
  return false;
}

// The node is free once the caller is done with it: before the goodbye, so
// a caller who calls straight back finds it free.
void FreeOwnNode(const CallerSession& s) {
  if (s.claims != nullptr) ReleaseClaims(*s.claims);
}

// What every visit is followed by, however it was started: false when the
// call ends with it.  A player who lay down to sleep in the house is sent
// off (their sleep note, written by the visit, stays for their next call);
// a caller the module gave up on for inactivity is not waiting at the host
// menu either.  A shutdown or a call already over is left to the caller of
// this, which says the goodbye for it.
bool AfterVisit(CallerSession& s, const std::string& word) {
  if (s.gone || callsStopping) return true;
  if (word == kEndedByInactivity) {
    Log(s, NodeText(s) + s.name + " was idle too long in the Duskmire; the call ends");
    FreeOwnNode(s);
    SendText(s, "\r\n You have been idle too long.  Goodbye.\r\n");
    s.gone = true;
    return false;
  }
  if (ReadFile("out." + std::to_string(s.player))) {
    FreeOwnNode(s);
    SendText(s, "\r\n You sleep in the Duskmire tonight.  Goodbye.\r\n");
    return false;
  }
  return true;
}

// A player who slept in the house wakes there: the sleep note's command
// line runs the module again, on its node if that node is free.  False when
// the call ends with that visit (AfterVisit).
bool WakeFromSleepNote(CallerSession& s) {
  const std::string note = "out." + std::to_string(s.player);
  std::string data;
  const ReadResult read = ReadGameFile(note, data);
  if (read != ReadResult::kRead) {
    // Not the module's note: left where it is, for the sysop to look at.
    if (read != ReadResult::kMissing)
      Log(s, LogLevel::kWarning, NodeText(s) + note + " " + ReadFailure(read, note) + "; ignored");
    return true;
  }
  std::optional<int> node = SleepNoteNode(data);
  // Taken before the visit: the note the visit writes if the player lies
  // down again is theirs for the next call.
  ::unlink(note.c_str());
  if (!node) {
    Log(s, LogLevel::kWarning, NodeText(s) + note + " holds no command line with a node number; ignored");
    return true;
  }
  if (*node != s.node) {
    if (s.claims != nullptr && MoveToNode(*s.claims, *node)) {
      Log(s, NodeText(s) + s.name + " moves to node " + std::to_string(*node) + " of the sleep note");
      s.node = *node;
    } else {
      Log(s, NodeText(s) + "node " + std::to_string(*node) + " of the sleep note is busy; the visit runs on this node");
    }
  }
  SendText(s, "\r\n You spent the night in the Duskmire...\r\n");
  return AfterVisit(s, Visit(s, s.node));
}

// ---- the host menu ----

std::string Rule() { return " " + std::string(40, static_cast<char>(kBoxLine)) + "\r\n"; }

void ShowWhoIsOnline(CallerSession& s) {
  SendText(s, "\r\n Who is online\r\n\r\n");
  for (const std::string& line : WhoIsOnline(".", ShownTo::kCaller)) SendText(s, line + "\r\n");
}

// The menu's switch of the coding, for a terminal the detection got wrong:
// the caller names the one their terminal shows right.  Asked in plain
// ASCII whatever the coding, so that a terminal the present coding garbles
// still shows the question.  False when the call is over.
bool ChooseCharacters(CallerSession& s) {
  SendWire(s, "\r\n Characters: [U] UTF-8  [C] code page 437 (ANSI-BBS)  [A] plain ASCII? ");
  const char choice = ReadChoice(s, "UCA");
  if (choice == 0) return false;
  s.coding = choice == 'U' ? TerminalCoding::kUtf8 : choice == 'C' ? TerminalCoding::kCp437 : TerminalCoding::kAscii;
  return true;
}

void Menu(CallerSession& s) {
  while (CallGoesOn(s)) {
    const long minutes = MinutesLeft(s);
    // The host's own colours first: the module leaves its last colour set.
    SendText(s, std::string(kHostColours) + "\r\n" + Rule() + " TROV, node " + std::to_string(s.node) + ": " + s.name +
                    ", " + std::to_string(minutes < 0 ? 0 : minutes) + " minutes left\r\n" + Rule() +
                    "  [P] Visit the Duskmire\r\n"
                    "  [M] Read your mail\r\n"
                    "  [N] Read the news\r\n"
                    "  [W] Who is online\r\n"
                    "  [U] Characters: " +
                    CodingName(s.coding) +
                    "\r\n"
                    "  [Q] Quit\r\n"
                    " Your choice: ");
    const char choice = ReadChoice(s, "PMNWUQ");
    if (choice == 0) return;
    if (choice == 'Q') {
      FreeOwnNode(s);
      SendText(s, "\r\n Goodbye.\r\n");
      return;
    }
    if (choice == 'M') ShowTextFile(s, "mail" + std::to_string(s.player) + ".dat", "Your mail", "No mail.");
    if (choice == 'N') ShowTextFile(s, "lognow.txt", "The news", "No news today.");
    if (choice == 'W') ShowWhoIsOnline(s);
    if (choice == 'U' && !ChooseCharacters(s)) return;
    if (choice != 'P') continue;
    std::optional<PlayerRecord> record = PlayerNow(s);
    if (record && record->Status() == kStatusKilledInHouse) {
      SendText(s, "\r\n You are dead.  The Duskmire will have to wait.\r\n");
      continue;
    }
    if (!AfterVisit(s, Visit(s, s.node))) return;
  }
}

}  // namespace

void RunCall(CallerSession& s) {
  if (s.claims != nullptr) s.node = s.claims->claim.node;
  s.callEndsMs = s.startMs + s.options->minutes * 60000;
  if (!s.terminalGiven) DetectTerminal(s);
  SendText(s, std::string(kHostColours) + "\x1b[2J\x1b[H\r\n" + Rule() + " TROV  -  node " + std::to_string(s.node) +
                  "\r\n" + Rule());
  SendText(s, WindowNote(s.columns, s.rows));
  if (LogIn(s)) {
    if (s.claims != nullptr) SetPlace(*s.claims, NodePlace::kHostMenu);
    if (WakeFromSleepNote(s)) Menu(s);
  }
  Log(s, NodeText(s) + (s.name.empty() ? "caller" : s.name) + " left");
  FreeOwnNode(s);
}

void RefuseCall(CallerSession& s, const std::string& why) {
  HostMessage(LogLevel::kWarning, "trovhost: " + why);
  SendText(s, "\r\n " + why + "\r\n");
}

void CatchStopSignals() {
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  // A hang-up of the terminal the front or the door runs on (sshd's when
  // its client is gone) ends the calls the same way, so the claims are
  // let go of and the module ends through its own exit path.
  ::sigaction(SIGHUP, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}
