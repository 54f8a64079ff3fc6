// The local ANSI interpreter: a byte-at-a-time state machine (AnsiWrite)
// whose complete sequences go to one command dispatch.
//
// The interpreter sits on the text-screen service: every position it uses is
// window-relative, every write goes through the service's console output
// (which owns CR, LF, BS, BEL, wrapping and scrolling), and the text
// attribute it changes is the service's one, shared with the door layer.
// Nothing is buffered: a printable character reaches the screen in the call
// that brought it, and a partial sequence is only the few values in `Ansi`,
// so a sequence may arrive split over any number of calls.
#include "ansi/ansi.h"

#include <algorithm>

#include "platform/console/screen.h"
#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"
#include "platform/dos/strings.h"
#include "serial/port.h"
#include "serial/status.h"

AnsiState Ansi;

namespace {

constexpr std::uint16_t kBellHertz = 220;
constexpr std::uint32_t kBellMilliseconds = 200;

// The answer ESC [ col ; row R never exceeds this: both numbers are at most
// two digits on an 80x25 screen.
constexpr std::size_t kReplyMax = 8;

// ANSI colour number (the last digit of 30-37 / 40-47) to PC colour: the
// two orders differ in where red and blue sit.
constexpr std::array<std::uint8_t, 8> kPcColour = {0, 4, 2, 6, 1, 5, 3, 7};

// SGR parameter values this interpreter knows.
constexpr std::int16_t kSgrReset = 0;
constexpr std::int16_t kSgrBold = 1;
constexpr std::int16_t kSgrUnderline = 4;  // no underline in colour text mode; shown as bold
constexpr std::int16_t kSgrBlink = 5;
constexpr std::int16_t kSgrRapidBlink = 6;
constexpr std::int16_t kSgrReverse = 7;
constexpr std::int16_t kSgrConceal = 8;
constexpr std::int16_t kSgrReverseOff = 27;
constexpr std::int16_t kSgrForeground = 30;  // 30-37
constexpr std::int16_t kSgrBackground = 40;  // 40-47
constexpr std::int16_t kSgrColours = 8;

constexpr std::int16_t kDeviceStatusCursor = 6;  // ESC [ 6 n asks where the cursor is

// Erase and clear selectors of J and K.
constexpr std::int16_t kEraseToEnd = 0;
constexpr std::int16_t kEraseToCursor = 1;
constexpr std::int16_t kEraseAll = 2;

void Bell() { Tone(kBellHertz, kBellMilliseconds); }

int WindowWidth() { return Screen.windowRight - Screen.windowLeft + 1; }
int WindowHeight() { return Screen.windowBottom - Screen.windowTop + 1; }

void ResetParser() {
  Ansi.pendingCount = 0;
  Ansi.paramIndex = 1;
  for (auto& text : Ansi.paramText) text.Clear();
  Ansi.paramEmpty.fill(false);
  Ansi.state = kAnsiText;
}

// A sequence that cannot be run is shown as the characters that came after
// its ESC, as far as the ten kept ones reach.  Only an unknown final letter
// lets a kept FF or BEL act as a control instead of appearing as a glyph.
void ShowPending(bool controlsAct) {
  const auto pending = Ansi.pending;
  const std::uint8_t count = Ansi.pendingCount;
  ResetParser();
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint8_t ch = pending[i];
    if (controlsAct && ch == kFormFeed) {
      if (Ansi.clearScreen != nullptr) Ansi.clearScreen();
    } else if (controlsAct && ch == kBel) {
      if (Ansi.bell != nullptr) Ansi.bell();
    } else {
      ScreenPutChar(ch);
    }
  }
}

constexpr std::uint8_t SwapHalves(std::uint8_t attr) { return static_cast<std::uint8_t>((attr << 4) | (attr >> 4)); }

// While reverse video is on, the text attribute holds the colours swapped;
// erased cells must get the colours the caller asked for, not the swapped
// ones.  Returns the attribute to put back afterwards.
std::uint8_t BeginErase() {
  const std::uint8_t attr = ScreenAttr();
  if (Ansi.reverse) ScreenSetAttr(SwapHalves(attr));
  return attr;
}

void EndErase(std::uint8_t attr) { ScreenSetAttr(attr); }

// Erases columns first..last of one window row.  Rows below the window are
// simply not there (the erase commands speak of a whole 80x25 screen while
// the door keeps the bottom rows for its status line).  Erasing up to the
// window's right edge is the service's clear-to-end-of-line; a shorter span
// is written as spaces, which then never touch the last column and so can
// never wrap or scroll.
void EraseSpan(int row, int first, int last) {
  if (row < 1 || row > WindowHeight()) return;
  ScreenGotoXY(first, row);
  if (last >= WindowWidth()) {
    ScreenClearEol();
    return;
  }
  for (int column = first; column <= last; ++column) ScreenPutChar(' ');
}

// Erases from (x1, y1) to (x2, y2) in reading order; the cursor stays put.
void EraseRegion(int x1, int y1, int x2, int y2) {
  const int column = ScreenWhereX();
  const int row = ScreenWhereY();
  const std::uint8_t attr = BeginErase();
  if (y1 == y2) {
    EraseSpan(y1, x1, x2);
  } else {
    EraseSpan(y1, x1, kAnsiScreenWidth);
    for (int between = y1 + 1; between < y2; ++between) EraseSpan(between, 1, kAnsiScreenWidth);
    EraseSpan(y2, 1, x2);
  }
  EndErase(attr);
  ScreenGotoXY(column, row);
}

void EraseToEndOfLine() {
  const std::uint8_t attr = BeginErase();
  ScreenClearEol();
  EndErase(attr);
}

// A move clamps below 1 only; beyond the window the service ignores it and
// the cursor stays where it was.
void MoveTo(int column, int row) { ScreenGotoXY(std::max(column, 1), std::max(row, 1)); }

// `m`: every parameter up to the last one given, in order.  While reverse is
// on the attribute is kept swapped, so each step unswaps it, applies the
// colour to the true foreground and background, and swaps it back.  Bold and
// blink are flags laid over the attribute last, so that a colour change
// (which drops the bright and blink bits with the old colour) keeps them.
void SetAttributes() {
  std::uint8_t attr = ScreenAttr();
  for (int i = 0; i < Ansi.paramIndex; ++i) {
    if (Ansi.reverse) attr = SwapHalves(attr);
    const auto foreground = static_cast<std::uint8_t>(attr & kAttrForeground);
    const auto background = static_cast<std::uint8_t>(attr & (kAttrBackground | kAttrBlink));
    const std::int16_t value = Ansi.param[i];
    if (value == kSgrReset) {
      attr = kAttrNormal;
      Ansi.reverse = Ansi.bold = Ansi.blink = false;
    } else if (value == kSgrBold || value == kSgrUnderline) {
      Ansi.bold = true;
    } else if (value == kSgrBlink || value == kSgrRapidBlink) {
      Ansi.blink = true;
    } else if (value == kSgrReverse) {
      Ansi.reverse = true;
    } else if (value == kSgrConceal) {
      attr = 0x00;
    } else if (value == kSgrReverseOff) {
      Ansi.reverse = false;
    } else if (value >= kSgrForeground && value < kSgrForeground + kSgrColours) {
      attr = static_cast<std::uint8_t>(background | kPcColour[value - kSgrForeground]);
    } else if (value >= kSgrBackground && value < kSgrBackground + kSgrColours) {
      attr = static_cast<std::uint8_t>(foreground | (kPcColour[value - kSgrBackground] << 4));
    }
    if (Ansi.reverse) attr = static_cast<std::uint8_t>(SwapHalves(attr) & ~kAttrBlink);
    if (Ansi.bold) attr |= kAttrBright;
    if (Ansi.blink) attr |= kAttrBlink;
  }
  ScreenSetAttr(attr);
}

// ESC [ 6 n: the caller's terminal program asks where the cursor is.  The
// answer goes back through the reply hook, never onto the local screen; a
// refused character ends it, leaving the refusal in AsyncStatus.
void ReportCursor() {
  if (Ansi.port == nullptr || PortReplyHook == nullptr) return;
  BoundedString<kReplyMax> reply;
  reply += static_cast<char>(kEsc);
  reply += '[';
  reply += DecimalText(ScreenWhereX()).View();
  reply += ';';
  reply += DecimalText(ScreenWhereY()).View();
  reply += 'R';
  AsyncStatus = kStatusOk;
  for (std::size_t i = 0; i < reply.Size(); ++i) {
    PortReplyHook(Ansi.port, static_cast<std::uint8_t>(reply[i]));
    if (AsyncStatus != kStatusOk) break;
  }
}

// Parameter texts to numbers the way the original 16-bit integers held
// them: five digits can exceed 32767, which then wraps negative.
void ConvertParameters() {
  for (int i = 0; i < kAnsiMaxParams; ++i) {
    const auto& text = Ansi.paramText[i];
    Ansi.paramEmpty[i] = text.Empty();
    if (text.Empty()) {
      Ansi.param[i] = 1;
      continue;
    }
    std::uint32_t value = 0;
    for (std::size_t d = 0; d < text.Size(); ++d) value = value * 10 + static_cast<std::uint32_t>(text[d] - '0');
    Ansi.param[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
  }
}

void RunCommand(std::uint8_t final) {
  ConvertParameters();
  std::int16_t& p1 = Ansi.param[0];
  const std::int16_t p2 = Ansi.param[1];
  // Without a number, J and K mean "all"; a zero count still moves one; a
  // bare `m` is a reset.
  if ((final == 'J' || final == 'K') && Ansi.paramEmpty[0]) p1 = kEraseAll;
  if (p1 == 0 && (final == 'A' || final == 'B' || final == 'C' || final == 'D')) p1 = 1;
  if (final == 'm' && Ansi.paramEmpty[0]) p1 = kSgrReset;

  const int x = ScreenWhereX();
  const int y = ScreenWhereY();
  switch (final) {
    case 'H':  // cursor position: row P1, column P2
    case 'f':
      MoveTo(p2, p1);
      break;
    case 'A':  // up
      MoveTo(x, y - p1);
      break;
    case 'B':  // down
      MoveTo(x, y + p1);
      break;
    case 'C':  // right
      MoveTo(x + p1, y);
      break;
    case 'D':  // left
      MoveTo(x - p1, y);
      break;
    case 'J':  // erase in display
      if (p1 == kEraseToEnd) {
        EraseRegion(x, y, kAnsiScreenWidth, kAnsiScreenHeight);
      } else if (p1 == kEraseToCursor) {
        EraseRegion(1, 1, x, y);
      } else if (p1 == kEraseAll && Ansi.clearScreen != nullptr) {
        Ansi.clearScreen();
      }
      break;
    case 'K':  // erase in line
      if (p1 == kEraseToEnd) {
        EraseToEndOfLine();
      } else if (p1 == kEraseToCursor) {
        EraseRegion(1, y, x, y);
      } else if (p1 == kEraseAll) {
        EraseRegion(1, y, kAnsiScreenWidth, y);
      }
      break;
    case 'm':  // colours and video attributes
      SetAttributes();
      break;
    case 'n':  // device status report
      if (p1 == kDeviceStatusCursor) ReportCursor();
      break;
    case 's':  // save cursor
      Ansi.savedColumn = static_cast<std::uint8_t>(x);
      Ansi.savedRow = static_cast<std::uint8_t>(y);
      break;
    case 'u':  // restore cursor; the service ignores it if the window has shrunk since
      ScreenGotoXY(Ansi.savedColumn, Ansi.savedRow);
      break;
    case 'h':  // terminal modes: nothing to set on a PC text screen
    case 'l':
      break;
    default:  // not a command this terminal knows: show what came after the ESC
      ShowPending(true);
      break;
  }
}

// A character outside any sequence.  In the window's last column the cursor
// would wrap after every character; a terminal instead keeps it on that
// cell until something moves it, so the next character overwrites the cell.
void WriteText(std::uint8_t ch) {
  const int width = WindowWidth();
  if (ScreenWhereX() != width || ch == kCr || ch == kBackspace) {
    ScreenPutChar(ch);
    return;
  }
  ScreenPutChar(ch);  // wraps, scrolling on the bottom row
  ScreenGotoXY(width, ScreenWhereY() - 1);
}

void PlayText(std::uint8_t ch) {
  if (ch == kEsc) {
    Ansi.state = kAnsiEscape;
  } else if (ch == kLf) {
    // A line scrolled in at the bottom takes the attribute of this write;
    // masking the background keeps the new line black as terminals show it.
    const std::uint8_t attr = ScreenAttr();
    ScreenSetAttr(attr & kAttrForeground);
    ScreenPutChar(kLf);
    ScreenSetAttr(attr);
  } else if (ch == kFormFeed) {
    if (Ansi.clearScreen != nullptr) Ansi.clearScreen();
  } else if (ch == kBel) {
    if (Ansi.bell != nullptr) Ansi.bell();
  } else {
    WriteText(ch);
  }
  // The ESC that opened a sequence is never kept or shown.
  Ansi.pendingCount = 0;
}

void PlayInsideSequence(std::uint8_t ch) {
  if (ch >= '0' && ch <= '9') {
    auto& text = Ansi.paramText[Ansi.paramIndex - 1];
    if (text.Size() < kAnsiMaxDigits) text += static_cast<char>(ch);
    Ansi.state = kAnsiNumber;
  } else if (ch == '=' || ch == '?') {
    // Private-mode markers: accepted and ignored.
  } else if (ch == ';') {
    if (Ansi.state == kAnsiSeparator) return;  // ";;" is one separator
    Ansi.state = kAnsiSeparator;
    if (++Ansi.paramIndex > kAnsiMaxParams) ShowPending(false);
  } else {
    RunCommand(ch);
    ResetParser();
  }
}

}  // namespace

void AnsiInit() {
  Ansi = AnsiState{};
  ResetParser();
  Ansi.clearScreen = ScreenClearWindow;
  Ansi.bell = Bell;
}

void AnsiSetPort(ComPort* port) { Ansi.port = port; }

void AnsiWrite(ComPort* port, std::uint8_t ch) {
  Ansi.port = port;
  if (Ansi.pendingCount < kAnsiMaxPending) Ansi.pending[Ansi.pendingCount++] = ch;
  switch (Ansi.state) {
    case kAnsiText:
      PlayText(ch);
      break;
    case kAnsiEscape:
      if (ch == '[') {
        Ansi.state = kAnsiCsi;
      } else {
        ShowPending(false);
      }
      break;
    default:
      PlayInsideSequence(ch);
      break;
  }
}
