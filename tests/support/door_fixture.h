// Puts the door layer into the state DoorOpen leaves it in, without a drop
// file: either local mode or a caller on the fake line.
#pragma once

#include <string>

#include "ansi/ansi.h"
#include "door/state.h"
#include "hostfiles/dropinfo.h"
#include "platform/bios/interrupts.h"
#include "platform/console/console.h"
#include "platform/console/screen.h"
#include "platform/dos/runtime.h"
#include "serial/port.h"
#include "tests/support/fake_port.h"

inline void ArmDoor(bool localMode, std::uint8_t graphicsMode, std::int32_t minutes = 60) {
  ClockUseFake(DateTime{1996, 3, 7, 12, 0, 0, 0});
  SerialStartup();
  MachineReset();
  ScreenReset();
  AnsiInit();
  KeyboardReset();
  DoorState = DoorStateRecord{};
  DropInfo = DropInfoRecord{};
  DropInfo.GraphicsMode = graphicsMode;
  DoorState.LocalMode = localMode;
  DoorState.Port = localMode ? nullptr : InstallFakeLine();
  if (localMode) Fake() = FakeLine{};
  // By default the caller types only once the sysop's keys have been taken,
  // as keys typed at different moments would be.
  Fake().holdTyping = [] { return KeyPressed(); };
  DoorState.DriverName = "UART";
  DoorState.Environment = kEnvDos5;
  ScreenWindow(1, 1, 80, kDoorWindowBottom);
  NewTimerSecs(DoorState.TimeLimitTimer, minutes * 60);
  NewTimerSecs(DoorState.InactivityTimer, 180);
  DoorState.TimeSkip = 10;
  DoorState.StatusRedraw = true;
  DoorState.WatchdogsArmed = true;
  AnsiSetPort(DoorState.Port);
}

inline std::string Esc(const std::string& rest) { return "\x1b" + rest; }

// The text of a screen row without its trailing blanks.
inline std::string RowText(std::uint8_t row) {
  std::string text = ScreenRowText(row);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// For death tests: at the end of the program, the local screen's rows and
// what the caller was sent go to standard error, where the test's pattern
// can look for them.  Caller bytes are shown with control characters as
// ^X, so a pattern can tell "sent" from "shown".
inline ExitProcedure& SavedDumpExitProc() {
  static ExitProcedure saved = nullptr;
  return saved;
}
inline void DumpAtExit() {
  ExitProc = SavedDumpExitProc();
  std::string dump = "SCREEN[";
  for (std::uint8_t row = 1; row <= 25; ++row) dump += RowText(row) + "|";
  dump += "]SENT[";
  for (char ch : Fake().sent) {
    if (static_cast<unsigned char>(ch) < 32) {
      dump += '^';
      dump += static_cast<char>(ch + 64);
    } else {
      dump += ch;
    }
  }
  dump += "]\n";
  fputs(dump.c_str(), stderr);
}
inline void InstallDumpAtExit() {
  SavedDumpExitProc() = ExitProc;
  ExitProc = DumpAtExit;
}
