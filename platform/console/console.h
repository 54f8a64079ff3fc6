// The sysop's console: the text screen drawn on a terminal, and the local
// keyboard read from it.
//
// The console terminal is never standard output: it is the device named by
// TROV_CONSOLE, or else the controlling terminal (/dev/tty).  TROV_CONSOLE=none
// keeps the screen in memory only and gives a keyboard that only tests feed.
// Nothing meant for the local screen can therefore reach a stream that
// carries a caller.  A change of the terminal's size redraws the whole
// screen; a terminal smaller than 80x25 is told so instead (see
// ConsoleTooSmall).  The terminal is taken over lazily, the first time the
// screen has something to show or the keyboard is asked, so the command-line
// commands that only use standard output leave the terminal alone.  It is put
// back as found (termios, main screen, cursor, colours) on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/screen.h"

// The door calls this once the caller's line is open (or it plays locally).
// Until then a terminal that standard input or output shares is not taken
// over, since the caller may be on it; afterwards it is, unless the caller's
// line is standard input and output.
void ConsoleCallerSettled();

// Draws what changed on the screen since the last flush (nothing without a
// console terminal).  The platform flushes by itself at key tests, key reads,
// pauses, idle waits and, rate-limited, while text is written.
void ConsoleFlush();
// Called by the screen routines on every change; flushes now and then so a
// long run of output shows without a flush per character.
void ConsoleNoteChange();
// True once a console terminal has been taken over.
bool ConsoleActive();
// Puts the terminal back as it was found.  Safe to call more than once.
void ConsoleShutdown();
// Async-signal-safe part of the shutdown, for the last-resort signal path.
void ConsoleEmergencyRestore();
// Writes a line on the terminal after the shutdown (the run-time error
// report, so that it stays visible on the main screen).  Returns false when
// there is no console terminal (none was taken over in this run).
bool ConsoleWriteAfterShutdown(std::string_view line);
// Sounds the terminal bell (the PC's tone), if there is a console terminal.
void ConsoleBell();

// The whole drawing step as a pure function, for tests: brings `shown` (what
// the terminal is believed to show) up to `screen`, appending the terminal
// output (UTF-8 glyphs, or their ASCII forms, SGR colours, cursor moves)
// to `out`.
struct ConsoleShadow {
  std::array<ScreenCell, kScreenColumns * kScreenRows> cells{};
  bool valid = false;  // false: redraw everything
  // The terminal takes no UTF-8 (its locale says another character set):
  // every glyph goes out as its ASCII form (Cp437GlyphToAscii), frames as
  // + - |.
  bool ascii = false;
  std::uint8_t mode = 0;
  // Where the terminal's cursor was left (absolute), so that an unchanged
  // screen costs no output at all.
  std::uint8_t cursorColumn = 0, cursorRow = 0;
};
void ConsoleRender(const TextScreen& screen, ConsoleShadow& shown, std::string& out);

// A terminal's size in character cells (0 by 0 when it does not tell), for
// the console and the watcher.  While a terminal is smaller than the 80x25
// screen (and says so), the screen is not drawn on it: it shows the notice
// that ConsoleAppendTooSmall appends (the screen cleared, one line that
// asks for 80x25 and names the size seen), and the screen is drawn whole
// once it fits.
struct TerminalSize {
  int columns = 0, rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};
TerminalSize ConsoleTerminalSize(int fd);
bool ConsoleTooSmall(TerminalSize size);
void ConsoleAppendTooSmall(TerminalSize size, std::string& out);

// Whether the terminal's locale, as the C library reads it (LC_ALL, else
// LC_CTYPE, else LANG), has the UTF-8 character set: the console and the
// watcher draw UTF-8 glyphs then, and ASCII forms otherwise.  A locale
// named that is not installed is judged by its name ("en_US.UTF-8").  Read
// afresh at each call; the program's own locale stays as it is.
bool LocaleTakesUtf8();

// Test hook: forgets the console terminal (putting it back first when it was
// taken over), so that the next take-over reads TROV_CONSOLE again.
void ConsoleReset();

// Unicode code point of a code page 437 byte as shown on the console
// (0-31 and 127 as their PC glyphs).
char32_t Cp437ToUnicode(std::uint8_t ch);
// A code page 437 byte as UTF-8 for a caller's terminal, in 1 to 3 bytes
// written to `out`; the count is returned.  ASCII and the control codes
// stay themselves (the terminal acts on them), the upper half becomes its
// glyph.
constexpr std::size_t kCp437Utf8Max = 3;
std::size_t Cp437ToUtf8(std::uint8_t ch, char* out);
// The code page 437 byte of a typed code point, 0 when it has none.  Only
// the upper half (128-255) is found this way: ASCII arrives as itself, and
// the glyphs of the control codes never turn into control codes.
std::uint8_t UnicodeToCp437(char32_t code);
// A code page 437 byte as its nearest ASCII form, one byte for one, for a
// caller's terminal that takes neither code page 437 nor UTF-8: frames as
// + - |, corners, tees and crosses as +, shades and blocks as #, accented
// letters as their base letter.  ASCII and the control codes stay
// themselves (the terminal acts on them).
std::uint8_t Cp437ToAscii(std::uint8_t ch);
// The same for a screen that shows every byte as its glyph: the glyphs of
// the control range and of 127 get ASCII forms too (a face as o, an arrow
// as > < ^ v), so nothing but printable ASCII comes out.
std::uint8_t Cp437GlyphToAscii(std::uint8_t ch);

// The keyboard, as the PC's BIOS keyboard: KeyPressed tests for a waiting
// key; ReadKey waits for one.  An extended key (F1-F12, arrows, Home, End,
// PgUp, PgDn, Ins, Del) reads as 0 and then its PC scan code.
// KeyPressed never waits.  Without a console terminal only injected keys
// arrive, and a ReadKey with none waits until a termination signal ends the
// program.
//
// Terminal input as PC keys: Enter is 13 (the terminal's CR), Ctrl+J is 10
// (the terminal's LF), the Backspace key's DEL (127) is 8, a NUL (Ctrl+@)
// is the PC's extended 0 then 3, UTF-8 text becomes its code page 437 byte
// (dropped when there is none), an ESC with anything but the start of a
// sequence behind it is the ESC key followed by that key, and escape
// sequences of unknown keys are dropped.
bool KeyPressed();
std::uint8_t ReadKey();

// PC scan codes of the extended keys.
constexpr std::uint8_t kScanF1 = 59;  // F1..F10 are 59..68
constexpr std::uint8_t kScanF10 = 68;
constexpr std::uint8_t kScanHome = 71;
constexpr std::uint8_t kScanUp = 72;
constexpr std::uint8_t kScanPgUp = 73;
constexpr std::uint8_t kScanLeft = 75;
constexpr std::uint8_t kScanRight = 77;
constexpr std::uint8_t kScanEnd = 79;
constexpr std::uint8_t kScanDown = 80;
constexpr std::uint8_t kScanPgDn = 81;
constexpr std::uint8_t kScanIns = 82;
constexpr std::uint8_t kScanDel = 83;
constexpr std::uint8_t kScanF11 = 133;
constexpr std::uint8_t kScanF12 = 134;
constexpr std::uint8_t kScanShiftTab = 15;

// Keys decoded from the terminal wait in a ring of their own and reach the
// keyboard one at a time: KeyboardHandOver, which the wait for a key calls,
// moves the next one into the keyboard when the keyboard holds none, and
// answers whether the keyboard holds a key.  A burst of bytes (a paste, keys
// typed faster than the door reads) thus arrives key by key, as keystrokes
// did on the PC, where two keys waiting at once mean a typed-ahead key that
// replaces the first.
//
// Test hooks.  KeyboardInject puts PC key codes into the keyboard itself, as
// ReadKey returns them (0 then a scan code for an extended key), all waiting
// at once.  KeyboardFeedTerminal hands raw terminal bytes to the
// escape-sequence decoder, as if typed on the console; `nowMs` is the
// arrival time used for the lone-ESC rule.
void KeyboardInject(std::string_view pcCodes);
void KeyboardFeedTerminal(std::string_view bytes, std::int64_t nowMs);
// Keys waiting at time nowMs, in the keyboard or typed and not handed over
// yet (an ESC still waiting for the rest of a sequence counts once its
// short wait has passed).
bool KeyboardHasKey(std::int64_t nowMs);
bool KeyboardHandOver(std::int64_t nowMs);
void KeyboardReset();
// One whole write of terminal bytes (a browser's terminal sends each key's
// sequence in one piece) as the PC key codes the decoder above makes of
// it, a lone ESC at its end the ESC key; the console's keyboard is left
// as it was.
std::string KeyboardDecodeWhole(std::string_view bytes);

// How long a lone ESC waits for the rest of an escape sequence.  A
// sequence still unfinished this long after its last byte is dropped.
constexpr int kEscapeWaitMs = 25;

// Blocks until a local key or the given time has passed (at most), flushing
// the console first.  `extraFd` (if not -1) also wakes the wait when
// readable.  Hands the next typed key (or a watcher's) to the keyboard when
// it holds none, and returns true when the keyboard holds a key (at once
// when it already does or a key could be handed over), so a pause that must
// last its time cannot be built on it.  A negative maxMs waits without a
// time limit.  It may return early (a signal, the end of a lone ESC's wait);
// the terminal is taken over if it was not yet.
bool ConsoleWaitForKey(int maxMs, int extraFd = -1);
// The pause's wait (PlatformPauseStep): blocks until `endNs` (SteadyNs) at
// most, and less when a watcher is due a frame, or until `extraFd` (if not
// -1) is readable, the screen share has something to do, a key is typed on
// the console terminal or a signal comes.  Then serves the share and takes
// the typed keys into the keyboard's queue without handing any over: a
// pause lasts its time, and its keys reach the door after it.
void ConsoleWaitForEvents(std::int64_t endNs, int extraFd);
// Whether anyone can see the local screen now: a console terminal draws
// it (or will, once it has something to show) or a watcher is attached.
// What the program shows there only for the eye (the time text) need not
// be kept up to date while nobody can (see ShareSetAttachHook).
bool ConsoleScreenSeen();

// Between the console and the keyboard.  ConsoleReadTerminal reads, without
// waiting, up to `room` bytes that were typed on the console terminal
// (taking the terminal over on first use); 0 when nothing is waiting or
// there is no terminal.  KeyboardPollTerminal pulls what the terminal has
// into the decoder, as much as the key queue has room for.
// KeyboardSequenceWaitMs is how long until a partial escape sequence is
// decided, -1 when none is pending.
std::size_t ConsoleReadTerminal(std::uint8_t* buffer, std::size_t room);
void KeyboardPollTerminal(std::int64_t nowMs);
// Whether KeyboardPollTerminal would take anything in: its queue has room.
bool KeyboardHasRoom();
int KeyboardSequenceWaitMs(std::int64_t nowMs);
