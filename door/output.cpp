// Every character the module shows passes DoorPutChar: the watchdogs and the
// status line run first, then the character goes to the caller (unless in
// local mode) and to the local echo.  Colour and cursor changes act on the
// local window directly and reach the caller as ANSI text written through
// DoorPutChar, so the local interpreter sees them too.
#include "door/output.h"

#include "ansi/ansi.h"
#include "door/input.h"
#include "door/multitasker.h"
#include "door/state.h"
#include "door/status.h"
#include "hostfiles/dropinfo.h"
#include "platform/console/screen.h"
#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"

namespace {

constexpr std::int16_t kBoldOffset = 100;
constexpr std::int16_t kPageLines = 24;

void LocalEcho(std::uint8_t ch) {
  if (DropInfo.GraphicsMode <= 1) {
    ScreenPutChar(ch);
  } else {
    AnsiWrite(DoorState.Port, ch);
  }
}

// What every character shown, and every pass of a wait for room, looks
// after first: the time text, the watchdogs while a caller is on the line,
// and the status line.
void WatchTheVisit() {
  ShowTimeLeft();
  if (!DoorState.LocalMode) {
    if (TimerExpired(DoorState.InactivityTimer)) KeyboardTimeout();
    if (TimerExpired(DoorState.TimeLimitTimer)) TimeLimitExceeded();
    if (!PortCarrier(DoorState.Port)) CarrierDropped();
  }
  StatusLineStep();
}

// The port has no room: wait for the transmitter, so a slow line never
// loses a character, and meanwhile serve what the key wait serves: the time
// text and the status line, the watchdogs, the sysop's keys, and the time
// slices (each pass gives one, which is where the platform sleeps until the
// line can take more, a key arrives or a tick has passed).  A caller whose
// client stopped reading thus still sees the clock run out, and the sysop
// can still send them back with F10 or change their time.  While the visit
// ends nothing waits: the character is dropped (false).
bool WaitForTransmitRoom() {
  while (!PortTransReady(DoorState.Port)) {
    if (DoorState.Ending) return false;
    WatchTheVisit();
    DoorServeLocalKeys();
    GiveUpTimeSlice();
  }
  return true;
}

void SendToCaller(std::uint8_t ch) {
  if (!WaitForTransmitRoom()) return;
  PortPutChar(DoorState.Port, ch);
  if (AsyncStatus != kStatusOk) {
    DoorLocalWriteLn("");
    DoorLocalWriteLn("Failed TO PutChar!");
    Halt(0);
  }
}

// Foreground code text: "0;37" or "1;33".
void WriteForegroundCode(std::uint8_t colour) {
  std::int16_t code = AnsiForeground[colour & 0x0F];
  if (code < kBoldOffset) {
    DoorWrite("0;");
    DoorWrite(DecimalText(code).View());
  } else {
    DoorWrite("1;");
    DoorWrite(DecimalText(code - kBoldOffset).View());
  }
}

void WriteCsi() {
  DoorPutChar(kEsc);
  DoorPutChar('[');
}

}  // namespace

void DoorPutChar(std::uint8_t ch) {
  if (!DoorState.WatchdogsArmed) {
    LocalEcho(ch);
    return;
  }
  WatchTheVisit();
  if (!DoorState.LocalMode) SendToCaller(ch);
  LocalEcho(ch);
}

void DoorWrite(std::string_view text) {
  for (char ch : text) DoorPutChar(static_cast<std::uint8_t>(ch));
}

void DoorWriteLn(std::string_view text) {
  String255 line = text;
  line += "\r\n";
  DoorWrite(line.View());
  // A line written while the door opens says why the visit cannot start
  // (the missing drop file); the sysop must see it also where the local
  // screen is not shown yet, and after the program has ended.
  if (DoorState.Opening) KeepForSysop(text);
  DoorState.LineCount = static_cast<std::int16_t>(DoorState.LineCount + 1);
  if (DoorState.LineCount == kPageLines && !DoorState.Ending) {
    DoorState.LineCount = 1;
    DoorMorePrompt();
  }
}

void DoorSetForeground(std::uint8_t colour) {
  if (colour == DoorState.LastForegroundSent) return;
  DoorState.LastForegroundSent = colour;
  ScreenTextColor(colour);
  DoorState.CurrentForeground = colour;
  if (DoorState.LocalMode) return;
  WriteCsi();
  WriteForegroundCode(colour);
  DoorPutChar('m');
}

void DoorSetBackground(std::uint8_t colour) {
  if (colour >= 8 && colour <= 15) colour = static_cast<std::uint8_t>(colour - 8);
  ScreenTextBackground(colour);
  DoorState.CurrentBackground = colour;
  if (DoorState.LocalMode) return;
  WriteCsi();
  DoorWrite(DecimalText(AnsiBackground[colour & 0x07]).View());
  DoorPutChar('m');
}

void DoorSetColor(std::uint8_t foreground, std::uint8_t background) {
  ScreenTextColor(foreground);
  DoorState.CurrentForeground = foreground;
  if (background >= 8 && background <= 15) background = static_cast<std::uint8_t>(background - 8);
  ScreenTextBackground(background);
  DoorState.CurrentBackground = background;
  if (DoorState.LocalMode) return;
  WriteCsi();
  WriteForegroundCode(foreground);
  DoorPutChar(';');
  DoorWrite(DecimalText(AnsiBackground[background & 0x07]).View());
  DoorPutChar('m');
}

void DoorGotoXY(std::uint8_t column, std::uint8_t row) {
  ScreenGotoXY(column, row);
  DoorState.LineCount = row;
  if (DoorState.LocalMode) return;
  WriteCsi();
  DoorWrite(DecimalText(row).View());
  DoorPutChar(';');
  DoorWrite(DecimalText(column).View());
  DoorPutChar('f');
}

void DoorClearScreen() {
  if (!DoorState.LocalMode) DoorPutChar(kFormFeed);
  ScreenClearWindow();
  DoorState.LineCount = 1;
  DoorState.LastForegroundSent = kNoForegroundSent;
}

void DoorClearToEol() {
  if (!DoorState.LocalMode) {
    WriteCsi();
    DoorPutChar('K');
  }
  ScreenClearEol();
}

void DoorMorePrompt() {
  DoorWrite("<More>");
  std::uint8_t key = 0;
  DoorReadKey(key);
  constexpr std::string_view kBackspaces = "\b\b\b\b\b\b";
  DoorWrite(kBackspaces);
  DoorWrite("      ");
  DoorWrite(kBackspaces);
  DoorClearScreen();
  static_assert(kBackspace == '\b');
}

void DoorLocalWrite(std::string_view text) { ScreenWrite(text); }

void DoorLocalWriteLn(std::string_view text) { ScreenWriteLn(text); }
