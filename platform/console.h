// The sysop's console: the text screen drawn on a terminal, and the local
// keyboard read from it.
//
// The console terminal is never standard output: it is the device named by
// TROV_CONSOLE, or else the controlling terminal (/dev/tty).  TROV_CONSOLE=none
// keeps the screen in memory only and gives a keyboard that only tests feed.
// Nothing meant for the local screen can therefore reach a stream that
// carries a caller.  The terminal is taken over lazily, the first time the
// screen has something to show or the keyboard is asked, so the command-line
// commands that only use standard output leave the terminal alone.  It is put
// back as found (termios, main screen, cursor, colours) on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/screen.h"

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
// there is no console terminal.
bool ConsoleWriteAfterShutdown(std::string_view line);
// Sounds the terminal bell (the PC's tone), if there is a console terminal.
void ConsoleBell();

// The whole drawing step as a pure function, for tests: brings `shown` (what
// the terminal is believed to show) up to `screen`, appending the terminal
// output (UTF-8 glyphs, SGR colours, cursor moves) to `out`.
struct ConsoleShadow {
  std::array<ScreenCell, kScreenColumns * kScreenRows> cells{};
  bool valid = false;  // false: redraw everything
  std::uint8_t mode = 0;
};
void ConsoleRender(const TextScreen& screen, ConsoleShadow& shown, std::string& out);

// Unicode code point of a code page 437 byte as shown on the console
// (0-31 and 127 as their PC glyphs).
char32_t Cp437ToUnicode(std::uint8_t ch);

// The keyboard, as the PC's BIOS keyboard: KeyPressed tests for a waiting
// key; ReadKey waits for one.  An extended key (F1-F12, arrows, Home, End,
// PgUp, PgDn, Ins, Del) reads as 0 and then its PC scan code.
bool KeyPressed();
std::uint8_t ReadKey();

// PC scan codes of the extended keys.
constexpr std::uint8_t kScanF1 = 59;   // F1..F10 are 59..68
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

// Test hooks.  KeyboardInject queues PC key codes as ReadKey returns them
// (0 then a scan code for an extended key).  KeyboardFeedTerminal hands raw
// terminal bytes to the escape-sequence decoder, as if typed on the
// console; `nowMs` is the arrival time used for the lone-ESC rule.
void KeyboardInject(std::string_view pcCodes);
void KeyboardFeedTerminal(std::string_view bytes, std::int64_t nowMs);
// Decoded keys waiting at time nowMs (an ESC still waiting for the rest of a
// sequence counts once its short wait has passed).
bool KeyboardHasKey(std::int64_t nowMs);
void KeyboardReset();

// How long a lone ESC waits for the rest of an escape sequence.
constexpr int kEscapeWaitMs = 25;

// Blocks until a local key or the given time has passed (at most), flushing
// the console first.  `extraFd` (if not -1) also wakes the wait when
// readable.  Returns true when a key is waiting.
bool ConsoleWaitForKey(int maxMs, int extraFd = -1);
