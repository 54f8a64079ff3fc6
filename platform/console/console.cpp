// The sysop's console: the text screen drawn on a terminal (ConsoleRender
// makes the bytes, the flush writes them), the terminal taken over and
// given back on every path, the signal path included, and the wait for a
// key.
//
// A terminal that changes its size may keep, crop or reflow what it showed,
// so after a change (SIGWINCH, or a size seen to differ at the once-a-second
// look in the wait, for a terminal that is not ours to get the signal from)
// the whole screen is drawn again.  While the terminal is smaller than the
// 80x25 screen it shows a line that says so instead, and the screen is
// drawn whole once it fits.
//
// The terminal shows the screen in the character set its locale names:
// UTF-8 glyphs in a UTF-8 locale, the glyphs' ASCII forms in any other (a
// C or Latin-1 locale would show UTF-8's bytes as junk), read when the
// terminal is taken over.
//
// The terminal is never standard output or standard error: those may carry a
// caller's line.  It is opened by name (TROV_CONSOLE, else /dev/tty) as our
// own open file description, so its O_NONBLOCK flag is ours alone; reads
// never wait, and a write that the terminal does not take within
// kWriteStallMs gives the terminal up rather than hang the door.
#include "platform/console/console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/console/screen_share.h"
#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"
#include "platform/lines/line.h"

namespace {

// ---------------------------------------------------------------------------
// Drawing

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::string_view kClearAll = "\x1b[0m\x1b[2J";
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";  // alternate screen, blank
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";      // colours, cursor, main screen
// The signal path may cut into a frame half written: CAN ends any sequence
// the terminal is in the middle of before the restore.
constexpr char kEmergencyLeave[] = "\x18\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kBell = "\a";

struct Utf8Glyph {
  std::array<char, 4> bytes{};
  std::uint8_t length = 0;
};

std::array<Utf8Glyph, 256> EncodeGlyphs() {
  std::array<Utf8Glyph, 256> table{};
  for (unsigned byte = 0; byte < table.size(); ++byte) {
    const char32_t code = Cp437ToUnicode(static_cast<std::uint8_t>(byte));
    Utf8Glyph& glyph = table[byte];
    if (code < 0x80) {
      glyph.bytes[0] = static_cast<char>(code);
      glyph.length = 1;
    } else if (code < 0x800) {
      glyph.bytes[0] = static_cast<char>(0xC0 | (code >> 6));
      glyph.bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
      glyph.length = 2;
    } else {  // code page 437 lies wholly in the Basic Multilingual Plane
      glyph.bytes[0] = static_cast<char>(0xE0 | (code >> 12));
      glyph.bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      glyph.bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
      glyph.length = 3;
    }
  }
  return table;
}

const std::array<Utf8Glyph, 256>& Glyphs() {
  static const std::array<Utf8Glyph, 256> table = EncodeGlyphs();
  return table;
}

// SGR colour numbers.  The PC numbers its colours blue, green, red in bits
// 0, 1, 2; ANSI numbers them red, green, blue.
constexpr std::array<std::uint8_t, 8> kAnsiOfPcColour = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kSgrForeground = 30;
constexpr int kSgrBrightForeground = 90;
constexpr int kSgrBackground = 40;
constexpr int kSgrBlack = 30, kSgrDarkGrey = 90, kSgrLightGrey = 37, kSgrWhite = 97;
constexpr int kSgrBlackBack = 40, kSgrDarkGreyBack = 100, kSgrLightGreyBack = 47;
constexpr int kSgrUnderline = 4;
constexpr int kSgrBlink = 5;

// How a cell's attribute shows on the terminal.
struct Look {
  int foreground = kSgrLightGrey;
  int background = kSgrBlackBack;
  bool underline = false;
  bool blink = false;
};

std::uint8_t ForegroundOf(std::uint8_t attr) { return attr & kAttrForeground; }
std::uint8_t BackgroundOf(std::uint8_t attr) { return (attr & kAttrBackground) >> 4; }

Look ColourLook(std::uint8_t attr) {
  Look look;
  const std::uint8_t fg = ForegroundOf(attr);
  look.foreground =
      (fg & kAttrBright) ? kSgrBrightForeground + kAnsiOfPcColour[fg & 7] : kSgrForeground + kAnsiOfPcColour[fg];
  look.background = kSgrBackground + kAnsiOfPcColour[BackgroundOf(attr)];
  look.blink = (attr & kAttrBlink) != 0;
  return look;
}

// Mode 2 shows the colours as greys by their brightness: black, dark grey,
// light grey, white for the text; black, dark grey, light grey behind it.
// Where two different colours would come out as the same grey, the text
// takes the grey that stands out, so nothing readable in colour vanishes;
// text in its own background colour stays hidden, as in colour.
constexpr std::array<std::uint8_t, 16> kGreyOfColour = {0, 1, 2, 2, 1, 1, 2, 2, 1, 2, 3, 3, 2, 2, 3, 3};
constexpr std::array<int, 4> kSgrOfGrey = {kSgrBlack, kSgrDarkGrey, kSgrLightGrey, kSgrWhite};
constexpr std::array<int, 3> kSgrOfBackGrey = {kSgrBlackBack, kSgrDarkGreyBack, kSgrLightGreyBack};
constexpr std::uint8_t kGreyDark = 1, kGreyLight = 2;

Look GreyLook(std::uint8_t attr) {
  Look look;
  const std::uint8_t fg = ForegroundOf(attr);
  const std::uint8_t bg = BackgroundOf(attr);
  std::uint8_t fgGrey = kGreyOfColour[fg];
  const std::uint8_t bgGrey = kGreyOfColour[bg];
  if (fg != bg) {
    if (bgGrey == kGreyDark && fgGrey == kGreyDark) fgGrey = kGreyLight;
    if (bgGrey == kGreyLight && fgGrey >= kGreyLight) fgGrey = 0;
  }
  look.foreground = kSgrOfGrey[fgGrey];
  look.background = kSgrOfBackGrey[bgGrey];
  look.blink = (attr & kAttrBlink) != 0;
  return look;
}

// Mode 7 reads attributes as the monochrome adapter did: background 0 with
// foreground 0 is hidden, background 7 with foreground 0 is reverse video,
// everything else is light text on black, bright with bit 3, underlined
// with foreground 1.
constexpr std::uint8_t kMonoColourBits = 0x77;
constexpr std::uint8_t kMonoHidden = 0x00;
constexpr std::uint8_t kMonoReverse = 0x70;
constexpr std::uint8_t kMonoUnderline = 0x01;

Look MonoLook(std::uint8_t attr) {
  Look look;
  const std::uint8_t colours = attr & kMonoColourBits;
  if (colours == kMonoHidden) {
    look.foreground = kSgrBlack;
    return look;
  }
  look.blink = (attr & kAttrBlink) != 0;
  if (colours == kMonoReverse) {
    look.foreground = kSgrBlack;
    look.background = kSgrLightGreyBack;
    return look;
  }
  look.foreground = (attr & kAttrBright) ? kSgrWhite : kSgrLightGrey;
  look.underline = (attr & 0x07) == kMonoUnderline;
  return look;
}

Look LookOf(std::uint8_t mode, std::uint8_t attr) {
  if (mode == kModeBw80) return GreyLook(attr);
  if (mode == kModeMono) return MonoLook(attr);
  return ColourLook(attr);
}

void AppendNumber(std::string& out, int value) {
  if (value >= 100) out.push_back(static_cast<char>('0' + value / 100));
  if (value >= 10) out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void AppendCursor(std::string& out, int column, int row) {
  out.push_back(kEsc);
  out.push_back('[');
  AppendNumber(out, row);
  out.push_back(';');
  AppendNumber(out, column);
  out.push_back('H');
}

// Every colour change starts from SGR 0, so a frame never depends on what
// the terminal was left with.
void AppendLook(std::string& out, const Look& look) {
  out += "\x1b[0;";
  AppendNumber(out, look.foreground);
  out.push_back(';');
  AppendNumber(out, look.background);
  if (look.underline) {
    out.push_back(';');
    AppendNumber(out, kSgrUnderline);
  }
  if (look.blink) {
    out.push_back(';');
    AppendNumber(out, kSgrBlink);
  }
  out.push_back('m');
}

std::uint8_t Clamp(std::uint8_t value, std::uint8_t top) { return value < 1 ? 1 : (value > top ? top : value); }

}  // namespace

void ConsoleRender(const TextScreen& screen, ConsoleShadow& shown, std::string& out) {
  const std::array<Utf8Glyph, 256>& glyphs = Glyphs();
  const bool full = !shown.valid || shown.mode != screen.mode;
  if (full) out += kClearAll;
  // Where the terminal's cursor is while drawing; 0 is not known.  After
  // the last column a terminal holds the cursor there until the next glyph,
  // so column 81 never matches and the next cell gets an explicit move.
  int cursorColumn = 0, cursorRow = 0;
  int drawnAttr = -1;  // the attribute of the last SGR sent in this frame
  bool drew = false;
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int column = 1; column <= kScreenColumns; ++column) {
      const std::size_t index = static_cast<std::size_t>((row - 1) * kScreenColumns + (column - 1));
      const ScreenCell& cell = screen.cells[index];
      if (!full && shown.cells[index] == cell) continue;
      if (column != cursorColumn || row != cursorRow) AppendCursor(out, column, row);
      if (cell.attr != drawnAttr) {
        AppendLook(out, LookOf(screen.mode, cell.attr));
        drawnAttr = cell.attr;
      }
      if (shown.ascii) {
        out.push_back(static_cast<char>(Cp437GlyphToAscii(cell.ch)));
      } else {
        const Utf8Glyph& glyph = glyphs[cell.ch];
        out.append(glyph.bytes.data(), glyph.length);
      }
      shown.cells[index] = cell;
      cursorColumn = column + 1;
      cursorRow = row;
      drew = true;
    }
  }
  const std::uint8_t column = Clamp(screen.cursorColumn, kScreenColumns);
  const std::uint8_t row = Clamp(screen.cursorRow, kScreenRows);
  const bool cursorMoved = shown.cursorColumn != column || shown.cursorRow != row;
  if ((drew && (cursorColumn != column || cursorRow != row)) || (!drew && cursorMoved)) AppendCursor(out, column, row);
  shown.valid = true;
  shown.mode = screen.mode;
  shown.cursorColumn = column;
  shown.cursorRow = row;
}

namespace {

bool NamesUtf8(std::string_view name) {
  std::string folded;
  for (const char c : name)
    if (c != '-' && c != '_') folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return folded.find("utf8") != std::string::npos;
}

}  // namespace

bool LocaleTakesUtf8() {
  // A locale object of its own: the program's locale (the C library's
  // "C" for everything the module does) is never switched.
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale != static_cast<locale_t>(nullptr)) {
    const char* codeset = ::nl_langinfo_l(CODESET, locale);
    const bool utf8 = codeset != nullptr && NamesUtf8(codeset);
    ::freelocale(locale);
    return utf8;
  }
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* name = std::getenv(variable);
    if (name != nullptr && *name != '\0') return NamesUtf8(name);
  }
  return false;
}

TerminalSize ConsoleTerminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

bool ConsoleTooSmall(TerminalSize size) {
  if (size.columns == 0 || size.rows == 0) return false;  // a terminal that does not tell
  return size.columns < kScreenColumns || size.rows < kScreenRows;
}

void ConsoleAppendTooSmall(TerminalSize size, std::string& out) {
  out += "\x1b[0m\x1b[2J\x1b[H\x1b[?25hPlease enlarge the terminal to 80x25 (it is ";
  out += std::to_string(size.columns);
  out += 'x';
  out += std::to_string(size.rows);
  out += ").";
}

namespace {

// ---------------------------------------------------------------------------
// The terminal

enum class ConsoleStage : std::uint8_t {
  kUndecided,   // TROV_CONSOLE not read yet
  kMemoryOnly,  // TROV_CONSOLE=none, or no terminal could be had
  kWaiting,     // a device is named; not taken over yet
  kActive,      // taken over: raw mode, alternate screen, drawn
  kLost,        // taken over, then hung up or stalled: no more drawing or reading
  kClosed,      // shut down; the screen is memory only from now on
};

constexpr const char* kDefaultDevice = "/dev/tty";
constexpr const char* kNoDevice = "none";
// Bounded output wait: a terminal that takes nothing for this long is given
// up (the door goes on; the sysop's screen stops).
constexpr int kWriteStallMs = 5000;
// The rate-limited flush while output runs: the clock is read once every
// kChangesPerClockCheck changes, and a frame goes out when kFlushIntervalMs
// have passed since the last one.  A character costs about two changes.
constexpr std::uint32_t kChangesPerClockCheck = 128;
constexpr std::int64_t kFlushIntervalMs = 30;
// The wait looks at the terminal's size this often, besides SIGWINCH.
constexpr std::int64_t kSizeCheckMs = 1000;

enum class CallerPlace : std::uint8_t { kUnknown, kOnStdio, kElsewhere };

struct ConsoleState {
  ConsoleStage stage = ConsoleStage::kUndecided;
  CallerPlace caller = CallerPlace::kUnknown;
  std::string device;
  int fd = -1;
  bool tookOver = false;          // this run has had the terminal (so it may write after the shutdown)
  termios saved{};                // the terminal as found
  ConsoleShadow shown;            // what the terminal shows
  std::uint32_t seenChanges = 0;  // Screen.changes at the last flush
  std::int64_t lastFlushMs = 0;
  std::uint32_t changesSinceClock = 0;
  std::string frame;      // reused, so a flush does not allocate
  TerminalSize size;      // as last seen
  bool tooSmall = false;  // the notice is shown instead of the screen
  std::int64_t sizeCheckedMs = 0;
  bool resizeHandled = false;  // our SIGWINCH handler is in place
  struct sigaction savedResize {};
};

ConsoleState console;

volatile std::sig_atomic_t resizeSignalled = 0;

void OnResize(int) { resizeSignalled = 1; }

// The signal path reads only these.
volatile std::sig_atomic_t emergencyArmed = 0;
int emergencyFd = -1;
termios emergencySaved{};

void Decide() {
  if (console.stage != ConsoleStage::kUndecided) return;
  const char* name = std::getenv("TROV_CONSOLE");
  if (name != nullptr && std::strcmp(name, kNoDevice) == 0) {
    console.stage = ConsoleStage::kMemoryOnly;
    return;
  }
  console.device = (name != nullptr && name[0] != '\0') ? name : kDefaultDevice;
  console.stage = ConsoleStage::kWaiting;
}

// Raw enough for keys and drawing: no echo, no line editing, no signal keys
// (Ctrl+C reaches the door as 3, as on the PC), no flow control (Ctrl+S and
// Ctrl+Q are keys), CR kept as CR (Enter is 13), eight clean bits.  Output
// processing stays as found: every frame places the cursor absolutely and
// sends no line ends, so OPOST cannot disturb it, and the shell's settings
// come back untouched anyway.
termios RawMode(const termios& found) {
  termios raw = found;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  return raw;
}

void LoseTerminal() {
  if (console.stage == ConsoleStage::kActive) console.stage = ConsoleStage::kLost;
}

// Writes everything or gives up: false when the terminal failed or took
// nothing for kWriteStallMs.
bool WriteToTerminal(std::string_view data) {
  const char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(console.fd, next, left);
    if (written > 0) {
      next += written;
      left -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{console.fd, POLLOUT, 0};
      const int ready = ::poll(&room, 1, kWriteStallMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

void Send(std::string_view data) {
  if (!WriteToTerminal(data)) LoseTerminal();
}

// Looks at the terminal's size.  A signalled or seen change means the whole
// screen is drawn again; a terminal too small for it gets the notice (again
// when its size changes) and the screen only once it fits.
void CheckSize(bool signalled) {
  const TerminalSize size = ConsoleTerminalSize(console.fd);
  const bool changed = !(size == console.size);
  const bool small = ConsoleTooSmall(size);
  if (signalled || changed || small != console.tooSmall) console.shown.valid = false;
  if (small && (changed || !console.tooSmall)) {
    std::string notice;
    ConsoleAppendTooSmall(size, notice);
    Send(notice);
  }
  console.size = size;
  console.tooSmall = small;
  console.sizeCheckedMs = MonotonicMs();
}

void ServeResize() {
  if (resizeSignalled == 0) return;
  resizeSignalled = 0;
  if (console.stage == ConsoleStage::kActive) CheckSize(true);
}

// Whether the console's terminal is the device on standard input or output,
// which may be the caller's line: the controlling terminal when that is the
// console, or the very device TROV_CONSOLE names.
bool SharesStdio() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (::isatty(fd) == 0) continue;
    if (console.device == kDefaultDevice) {
      if (::tcgetsid(fd) == ::getsid(0)) return true;
      continue;
    }
    struct stat named {
    }, standard{};
    if (::stat(console.device.c_str(), &named) == 0 && ::fstat(fd, &standard) == 0 && S_ISCHR(named.st_mode) &&
        named.st_rdev == standard.st_rdev) {
      return true;
    }
  }
  return false;
}

bool TakeOver() {
  Decide();
  if (console.stage != ConsoleStage::kWaiting) return console.stage == ConsoleStage::kActive;
  // A terminal that standard input or output shares is taken over only once
  // it is known that the caller is not on it.
  if (SharesStdio()) {
    if (console.caller == CallerPlace::kUnknown) return false;
    if (console.caller == CallerPlace::kOnStdio) {
      console.stage = ConsoleStage::kMemoryOnly;
      return false;
    }
  }
  const int fd = ::open(console.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    console.stage = ConsoleStage::kMemoryOnly;
    return false;
  }
  termios found{};
  if (::tcgetattr(fd, &found) != 0) {  // not a terminal
    ::close(fd);
    console.stage = ConsoleStage::kMemoryOnly;
    return false;
  }
  const termios raw = RawMode(found);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    ::close(fd);
    console.stage = ConsoleStage::kMemoryOnly;
    return false;
  }
  console.fd = fd;
  console.saved = found;
  console.tookOver = true;
  console.stage = ConsoleStage::kActive;
  console.shown.valid = false;
  console.shown.ascii = !LocaleTakesUtf8();
  emergencyFd = fd;
  emergencySaved = found;
  emergencyArmed = 1;
  struct sigaction resize {};
  resize.sa_handler = OnResize;
  sigemptyset(&resize.sa_mask);
  resize.sa_flags = SA_RESTART;
  console.resizeHandled = ::sigaction(SIGWINCH, &resize, &console.savedResize) == 0;
  resizeSignalled = 0;
  console.size = TerminalSize{};
  console.tooSmall = false;
  Send(kEnterScreen);
  CheckSize(false);
  return console.stage == ConsoleStage::kActive;
}

// Before anything was drawn the terminal shows the shell; a screen still at
// its power-on picture is not worth taking it over for (the commands that
// only use standard output reset the screen too).
bool ShowsPowerOnPicture(const TextScreen& screen) {
  if (screen.cursorColumn != 1 || screen.cursorRow != 1) return false;
  for (const ScreenCell& cell : screen.cells)
    if (cell != ScreenCell{}) return false;
  return true;
}

void DrawFrame() {
  if (console.tooSmall) {  // the notice stands; the screen waits until it fits
    console.seenChanges = Screen.changes;
    return;
  }
  std::string& frame = console.frame;
  frame.clear();
  frame += kHideCursor;
  const std::size_t empty = frame.size();
  ConsoleRender(Screen, console.shown, frame);
  console.seenChanges = Screen.changes;
  if (frame.size() == empty) return;
  frame += kShowCursor;
  Send(frame);
}

bool Drawing() {
  Decide();
  return console.stage == ConsoleStage::kWaiting || console.stage == ConsoleStage::kActive;
}

// Whether the screen will be drawn on a terminal: one taken over already,
// or one named that opens as a terminal and is not the caller's.
bool HasTerminalToDrawOn() {
  Decide();
  if (console.stage == ConsoleStage::kActive) return true;
  if (console.stage != ConsoleStage::kWaiting) return false;
  if (console.caller == CallerPlace::kOnStdio && SharesStdio()) return false;
  const int fd = ::open(console.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  termios mode{};
  const bool terminal = ::tcgetattr(fd, &mode) == 0;
  ::close(fd);
  return terminal;
}

}  // namespace

void ConsoleFlush() {
  ShareFlush();
  if (!Drawing()) return;
  ServeResize();
  if (Screen.changes == console.seenChanges &&
      (console.stage != ConsoleStage::kActive || console.shown.valid || console.tooSmall))
    return;
  if (console.stage == ConsoleStage::kWaiting) {
    console.seenChanges = Screen.changes;
    if (ShowsPowerOnPicture(Screen) || !TakeOver()) return;
  }
  DrawFrame();
  console.lastFlushMs = MonotonicMs();
}

void ConsoleNoteChange() {
  if (++console.changesSinceClock < kChangesPerClockCheck) return;
  console.changesSinceClock = 0;
  if (!Drawing() && !ShareWatched()) return;
  const std::int64_t now = MonotonicMs();
  if (now - console.lastFlushMs < kFlushIntervalMs) return;
  console.lastFlushMs = now;  // also when nothing is drawn: the power-on test runs at this rate at most
  ConsoleFlush();
}

bool ConsoleActive() { return console.stage == ConsoleStage::kActive; }

void ConsoleShutdown() {
  if (console.stage == ConsoleStage::kActive) ConsoleFlush();
  if (console.stage == ConsoleStage::kActive || console.stage == ConsoleStage::kLost) {
    emergencyArmed = 0;
    if (console.stage == ConsoleStage::kActive) {
      Send(kLeaveScreen);
    } else {
      // One try without waiting: the terminal failed before.
      const ssize_t ignored = ::write(console.fd, kLeaveScreen.data(), kLeaveScreen.size());
      (void)ignored;
    }
    // Keys typed for the door and never read would otherwise land at the
    // shell's prompt, escape sequences cut in half among them.
    ::tcflush(console.fd, TCIFLUSH);
    ::tcsetattr(console.fd, TCSANOW, &console.saved);
  }
  if (console.resizeHandled) {
    ::sigaction(SIGWINCH, &console.savedResize, nullptr);
    console.resizeHandled = false;
  }
  console.stage = ConsoleStage::kClosed;
  ShareStop();
}

// Only async-signal-safe calls: write(2) of a fixed text and tcsetattr.
void ConsoleEmergencyRestore() {
  ShareEmergencyRemove();
  if (emergencyArmed == 0) return;
  emergencyArmed = 0;
  const ssize_t ignored = ::write(emergencyFd, kEmergencyLeave, sizeof kEmergencyLeave - 1);
  (void)ignored;
  ::tcsetattr(emergencyFd, TCSANOW, &emergencySaved);
}

bool ConsoleWriteAfterShutdown(std::string_view line) {
  ConsoleShutdown();
  if (!console.tookOver || console.fd < 0) return false;
  std::string text(line);
  text += "\r\n";
  return WriteToTerminal(text);
}

void ConsoleBell() {
  if (console.stage != ConsoleStage::kActive) return;
  ConsoleFlush();
  Send(kBell);
}

void ConsoleReset() {
  ConsoleShutdown();
  if (console.fd >= 0) ::close(console.fd);
  emergencyArmed = 0;
  emergencyFd = -1;
  console = ConsoleState{};
}

std::size_t ConsoleReadTerminal(std::uint8_t* buffer, std::size_t room) {
  if (room == 0) return 0;
  Decide();
  if (console.stage == ConsoleStage::kWaiting) {
    if (!TakeOver()) return 0;
    ConsoleFlush();
  }
  if (console.stage != ConsoleStage::kActive) return 0;
  pollfd typed{console.fd, POLLIN, 0};
  if (::poll(&typed, 1, 0) <= 0) return 0;
  if ((typed.revents & POLLIN) != 0) {
    const ssize_t got = ::read(console.fd, buffer, room);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    LoseTerminal();  // readable but nothing there: hung up
    return 0;
  }
  if ((typed.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) LoseTerminal();
  return 0;
}

// One poll(): it ends at a key, at extraFd, at maxMs, at the end of a
// partial escape sequence's wait, or at a signal; the caller loops.
bool ConsoleWaitForKey(int maxMs, int extraFd) {
  std::int64_t now = MonotonicMs();
  if (console.stage == ConsoleStage::kActive && now - console.sizeCheckedMs >= kSizeCheckMs) CheckSize(false);
  ConsoleFlush();
  now = MonotonicMs();
  KeyboardPollTerminal(now);
  if (KeyboardHandOver(now) || ShareSupplyKey()) return true;
  int timeout = maxMs < 0 ? -1 : maxMs;
  const int sequenceWait = KeyboardSequenceWaitMs(now);
  if (sequenceWait >= 0 && (timeout < 0 || sequenceWait < timeout)) timeout = sequenceWait;
  const int shareWait = ShareWaitMs();  // a watcher due a frame held back by its rate
  if (shareWait >= 0 && (timeout < 0 || shareWait < timeout)) timeout = shareWait;
  std::array<pollfd, 3> wake{};
  nfds_t count = 0;
  if (console.stage == ConsoleStage::kActive) wake[count++] = pollfd{console.fd, POLLIN, 0};
  if (extraFd >= 0) wake[count++] = pollfd{extraFd, POLLIN, 0};
  if (const int shareFd = ShareWakeFd(); shareFd >= 0) wake[count++] = pollfd{shareFd, POLLIN, 0};
  PlatformPoll(wake.data(), count, timeout < 0 ? -1 : std::int64_t{timeout} * kNsPerMs);
  PlatformCheckSignals();
  if (resizeSignalled != 0) ConsoleFlush();  // the signal cut the wait short: redraw now
  SharePoll();
  now = MonotonicMs();
  KeyboardPollTerminal(now);
  return KeyboardHandOver(now) || ShareSupplyKey();
}

// One ppoll(), to a time and not in milliseconds, so a pause ends on time.
// The share is served only when it woke the wait or a frame was due.
void ConsoleWaitForEvents(std::int64_t endNs, int extraFd) {
  std::int64_t timeoutNs = std::max<std::int64_t>(0, endNs - SteadyNs());
  const int shareWait = ShareWaitMs();
  if (shareWait >= 0) timeoutNs = std::min(timeoutNs, std::int64_t{shareWait} * kNsPerMs);
  std::array<pollfd, 3> wake{};
  nfds_t count = 0;
  // A key typed is read when it comes (the lone-ESC rule sees its real
  // time) while the keyboard's queue has room; a full queue leaves the rest
  // in the terminal, which then must not end the wait.
  const bool keys = console.stage == ConsoleStage::kActive && KeyboardHasRoom();
  if (keys) wake[count++] = pollfd{console.fd, POLLIN, 0};
  if (extraFd >= 0) wake[count++] = pollfd{extraFd, POLLIN, 0};
  const int shareFd = ShareWakeFd();
  if (shareFd >= 0) wake[count++] = pollfd{shareFd, POLLIN, 0};
  PlatformPoll(wake.data(), count, timeoutNs);
  PlatformCheckSignals();
  if (resizeSignalled != 0) ConsoleFlush();
  if (shareWait >= 0 || (shareFd >= 0 && wake[count - 1].revents != 0)) SharePoll();
  if (keys && wake[0].revents != 0) KeyboardPollTerminal(MonotonicMs());
}

bool ConsoleScreenSeen() {
  Decide();
  return console.stage == ConsoleStage::kWaiting || console.stage == ConsoleStage::kActive || ShareWatched();
}

void ConsoleCallerSettled() {
  console.caller = LineHoldsStdio() ? CallerPlace::kOnStdio : CallerPlace::kElsewhere;
  if (console.caller == CallerPlace::kOnStdio && console.stage == ConsoleStage::kActive && SharesStdio()) {
    // Cannot happen through the door (nothing is drawn on such a terminal
    // before this call), but a terminal the caller is on is given back.
    ConsoleShutdown();
  }
  // With no terminal to draw on, the sysop watches the screen over its socket.
  if (!HasTerminalToDrawOn()) ShareStart();
}
