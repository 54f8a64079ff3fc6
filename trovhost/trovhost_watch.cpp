// trovhost watch [DIR] NODE: draws a node's local screen live in this
// terminal and hands the sysop's keys to the visit as if typed at that
// node's console (F1, F2 chat, ESC, typing, F7, F8, F10).  Ctrl+] leaves;
// the door has no use for it.
//
// The screen arrives in frames over the node's socket in this machine's
// runtime directory, or in the group's (TROV_SHARE_DIR), once the directory
// and the visit's credentials have passed the same checks the visit makes
// (platform/console/screen_share.h: a visit on another machine
// that shares the game directory is watched there).  It is drawn with the console's own drawing
// step, in UTF-8 or ASCII as the terminal's locale says (LocaleTakesUtf8), whole again after the terminal changed its
// size (SIGWINCH); while the terminal is smaller than 80x25 it shows the console's notice instead.  The terminal's keys
// go through the console's key decoder, so a key means here what it means at the console, and leave as PC key codes.
// The terminal is in raw mode while watching and is put back on every way out, termination signals included.
#include "trovhost/trovhost_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/console/screen_share.h"
#include "platform/dos/runtime.h"
#include "platform/dos/strings.h"
#include "trovhost/node_claims.h"
#include "trovhost/trovhost.h"

namespace {

constexpr char kLeaveKey = 0x1D;  // Ctrl+]
constexpr int kFirstFrameWaitMs = 2000;
constexpr int kHintRow = kScreenRows + 1;
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";
// CAN first: a signal may cut into a frame half written.
constexpr char kEmergencyLeave[] = "\x18\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr int kSignalExitBase = 128;

const char* const kWatchUsage =
    "usage: trovhost watch [DIR] NODE\n"
    "  draws the local screen of the visit on NODE in the game directory DIR\n"
    "  (default: the current directory) and passes your keys to it as the\n"
    "  node's console keys: F1 status line, F2 chat (ESC ends it), F7 and F8\n"
    "  two minutes more or less, F10 back to the BBS.  Ctrl+] leaves.\n";

// What the signal path needs to put the terminal back.
volatile std::sig_atomic_t terminalRaw = 0;
termios savedTerminal{};
volatile std::sig_atomic_t resized = 0;

void RestoreTerminal() {
  if (terminalRaw == 0) return;
  terminalRaw = 0;
  const ssize_t ignored = ::write(STDOUT_FILENO, kLeaveScreen.data(), kLeaveScreen.size());
  (void)ignored;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

void OnTerminationSignal(int signo) {
  if (terminalRaw != 0) {
    const ssize_t ignored = ::write(STDOUT_FILENO, kEmergencyLeave, sizeof kEmergencyLeave - 1);
    (void)ignored;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  }
  ::_exit(kSignalExitBase + signo);
}

void OnResize(int) { resized = 1; }

// Raw as the console makes it: keys one by one, no echo, no signal keys
// (Ctrl+C goes to the door as 3), no flow control, CR kept as CR.
bool TakeTerminal() {
  if (::isatty(STDIN_FILENO) == 0) return false;
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return false;
  termios raw = savedTerminal;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  terminalRaw = 1;
  return true;
}

void InstallSignals() {
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signo, &action, nullptr);
  struct sigaction resize {};
  resize.sa_handler = OnResize;
  sigemptyset(&resize.sa_mask);
  sigaction(SIGWINCH, &resize, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void AppendMove(std::string& out, int column, int row) {
  out += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

struct View {
  std::int32_t node = 0;
  TextScreen screen;
  bool cursorShown = true;
  ConsoleShadow shown;
  std::string out;
  bool tooSmall = false;  // the notice stands instead of the screen
  TerminalSize size;      // the terminal's, at the last draw
};

// Brings the terminal up to the latest frame; a full redraw also puts the
// line under the screen back (when the terminal has a row for it).  A
// terminal smaller than the screen gets the notice instead (again only when
// its size changes), and the screen whole once it fits.
void Draw(View& view) {
  std::string& out = view.out;
  out.clear();
  const TerminalSize size = ConsoleTerminalSize(STDOUT_FILENO);
  if (ConsoleTooSmall(size)) {
    if (!view.tooSmall || !(size == view.size)) {
      ConsoleAppendTooSmall(size, out);
      WriteAllToFd(STDOUT_FILENO, out);
    }
    view.tooSmall = true;
    view.size = size;
    view.shown.valid = false;
    return;
  }
  view.tooSmall = false;
  view.size = size;
  out += kHideCursor;
  const bool full = !view.shown.valid;
  ConsoleRender(view.screen, view.shown, out);
  if (full && (size.rows == 0 || size.rows > kScreenRows)) {
    AppendMove(out, 1, kHintRow);
    out += "\x1b[0;30;47m Node " + std::to_string(view.node) + " \x1b[0m  Ctrl+] leaves";
    AppendMove(out, view.shown.cursorColumn, view.shown.cursorRow);
  }
  if (view.cursorShown) out += kShowCursor;
  WriteAllToFd(STDOUT_FILENO, out);
}

enum class Inbox : std::uint8_t { kOpen, kClosed, kBroken };

// Reads what the socket has and takes every whole frame off the front;
// `drew` tells whether one arrived.
Inbox ReadFrames(int fd, std::string& pending, View& view, bool& got) {
  char buffer[16384];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return (errno == EINTR || errno == EAGAIN) ? Inbox::kOpen : Inbox::kClosed;
  if (n == 0) return Inbox::kClosed;
  pending.append(buffer, static_cast<std::size_t>(n));
  std::size_t at = 0;
  while (true) {
    bool bad = false;
    const std::size_t used = ShareReadFrame(reinterpret_cast<const std::uint8_t*>(pending.data()) + at,
                                            pending.size() - at, view.screen, view.cursorShown, bad);
    if (bad) return Inbox::kBroken;
    if (used == 0) break;
    at += used;
    got = true;
  }
  pending.erase(0, at);
  return Inbox::kOpen;
}

int Complain(const std::string& message) {
  std::cerr << "trovhost: " << message << "\n";
  return 1;
}

// Decoded keys as PC key codes.  The console's keyboard is used in this
// process only for its decoder (the console itself is memory only here).
std::string TakeKeys() {
  std::string codes;
  const std::int64_t now = MonotonicMs();
  while (KeyboardHasKey(now)) codes.push_back(static_cast<char>(ReadKey()));
  return codes;
}

enum class Ending : std::uint8_t { kVisitEnded, kLeft, kBroken };

Ending WatchLoop(int fd, View& view, std::string& pending) {
  bool keysOpen = true;
  while (true) {
    if (resized != 0) {
      resized = 0;
      view.shown.valid = false;
      Draw(view);
    }
    std::array<pollfd, 2> wake{};
    wake[0] = pollfd{fd, POLLIN, 0};
    wake[1] = pollfd{keysOpen ? STDIN_FILENO : -1, POLLIN, 0};
    ::poll(wake.data(), wake.size(), KeyboardSequenceWaitMs(MonotonicMs()));
    if ((wake[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      bool got = false;
      const Inbox inbox = ReadFrames(fd, pending, view, got);
      if (got) Draw(view);
      if (inbox == Inbox::kBroken) return Ending::kBroken;
      if (inbox == Inbox::kClosed) return Ending::kVisitEnded;
    }
    bool leave = false;
    if ((wake[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char typed[256];
      const ssize_t n = ::read(STDIN_FILENO, typed, sizeof typed);
      if (n <= 0 && !(n < 0 && errno == EINTR)) keysOpen = false;
      if (n > 0) {
        std::string_view bytes(typed, static_cast<std::size_t>(n));
        const std::size_t at = bytes.find(kLeaveKey);
        if (at != std::string_view::npos) {
          bytes = bytes.substr(0, at);
          leave = true;
        }
        KeyboardFeedTerminal(bytes, MonotonicMs());
      }
    }
    const std::string codes = TakeKeys();
    if (!codes.empty() && ::send(fd, codes.data(), codes.size(), MSG_NOSIGNAL) < 0) return Ending::kVisitEnded;
    if (leave) return Ending::kLeft;
  }
}

}  // namespace

int WatchCommand(const std::vector<std::string>& args) {
  // A malformed command line: one line that names what is wrong, then the
  // usage, as for the other commands.
  if (args.empty() || args.size() > 2) {
    std::cerr << "trovhost: watch takes [DIR] NODE\n" << kWatchUsage;
    return 2;
  }
  const std::string dir = args.size() == 2 ? args[0] : ".";
  const std::string& nodeText = args.back();
  const std::optional<long> node = WholeNumber(nodeText, 1, kClaimMaxNode);
  if (!node.has_value()) {
    std::cerr << "trovhost: the node " << nodeText << " is not a number from 1 to " << kClaimMaxNode << "\n"
              << kWatchUsage;
    return 2;
  }
  if (::chdir(dir.c_str()) != 0) return Complain(dir + ": " + std::strerror(errno));
  // Only a place and a visit that pass the checks are connected to: a
  // directory or a peer another user put there is refused before a byte
  // of it is drawn or a key sent, and named.
  std::string refused;
  const int fd = ShareConnect(".", *node, refused);
  if (fd < 0) {
    if (!refused.empty()) return Complain(refused + ": not watched");
    if (errno == ENOENT || errno == ECONNREFUSED) return Complain("no visit on node " + std::to_string(*node));
    if (errno == EACCES || errno == EPERM)
      return Complain("node " + std::to_string(*node) + ": only the owner of the game directory may watch");
    return Complain("node " + std::to_string(*node) + ": " + std::strerror(errno));
  }
  InstallSignals();

  // A visit sends its screen at once; a peer it does not serve is closed
  // without a frame.
  View view;
  view.node = *node;
  view.shown.ascii = !LocaleTakesUtf8();  // UTF-8 glyphs only for a UTF-8 locale, as at the console
  std::string pending;
  bool got = false;
  Inbox inbox = Inbox::kOpen;
  for (int waited = 0; !got && inbox == Inbox::kOpen && waited < kFirstFrameWaitMs; waited += 100) {
    pollfd first{fd, POLLIN, 0};
    if (::poll(&first, 1, 100) > 0) inbox = ReadFrames(fd, pending, view, got);
  }
  if (!got) {
    ::close(fd);
    if (inbox == Inbox::kClosed)
      return Complain("node " + std::to_string(*node) +
                      " refused to be watched (only the owner of the game directory may watch)");
    return Complain("node " + std::to_string(*node) + ": no screen arrived");
  }

  // Memory only: the key decoder must not take this terminal over itself.
  ::setenv("TROV_CONSOLE", "none", 1);
  KeyboardReset();
  const bool raw = TakeTerminal();
  if (raw) WriteAllToFd(STDOUT_FILENO, kEnterScreen);
  Draw(view);
  const Ending ending = WatchLoop(fd, view, pending);
  ::close(fd);
  RestoreTerminal();
  if (!raw) WriteAllToFd(STDOUT_FILENO, "\x1b[0m\r\n");
  if (ending == Ending::kBroken) return Complain("node " + std::to_string(*node) + ": the screen's stream broke off");
  if (ending == Ending::kVisitEnded) std::cout << "The visit on node " << *node << " has ended.\n";
  return 0;
}
