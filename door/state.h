// The door layer's one global state record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/dos/runtime.h"
#include "platform/dos/strings.h"
#include "serial/port.h"
#include "serial/timer.h"

// Driver choices.
constexpr std::uint8_t kDriverUart = 1;
constexpr std::uint8_t kDriverFossil = 3;

// Environments found at start-up.
constexpr std::uint8_t kEnvDosOld = 0;  // plain DOS before 5
constexpr std::uint8_t kEnvDesqview = 1;
constexpr std::uint8_t kEnvWindows = 2;
constexpr std::uint8_t kEnvOs2 = 3;
constexpr std::uint8_t kEnvWindowsNt = 4;
constexpr std::uint8_t kEnvDos5 = 5;  // DOS 5 or later

// The local screen while the door is open: the window is rows 1-23, row 25
// is the sysop's status line.
constexpr std::uint8_t kDoorWindowBottom = 23;
constexpr std::uint8_t kStatusRow = 25;

// LastForegroundSent while no foreground colour has gone to the caller
// since the door opened or the screen was cleared.  It is no colour (those
// are 0-15), so the next DoorSetForeground sends whatever it is given.
constexpr std::uint8_t kNoForegroundSent = 99;

// The calls of ShowTimeLeft that pass before it looks at the time text
// again, once the door has opened or the text has changed.
constexpr std::int16_t kTimeSkipReload = 10;

// Keys typed while output waits for room, kept for the next key waits.
constexpr std::size_t kHeldKeysMax = 16;

struct DoorStateRecord {
  bool LocalMode = false;  // no caller: the local screen only
  std::uint8_t DriverKind = kDriverUart;
  String6 DriverName;                  // "UART" or "Fossil", for the status line
  std::uint8_t PortIndex = 0;          // COM index 0-7 handed to the open
  ComPort* Port = nullptr;             // the caller's port, once opened
  UartState SavedPortState{};          // hardware state put back at close
  String60 ProgramName = "TROV Door";  // shown on status line 1
  std::uint8_t NodeNumber = 1;
  String30 UserFirstName, UserLastName;
  std::uint16_t MaxMinutes = 1440;  // cap on the drop file's minutes
  TickTimer TimeLimitTimer{}, InactivityTimer{};
  std::int32_t InactivitySeconds = 180;
  std::uint8_t CurrentForeground = 7, CurrentBackground = 0;
  std::uint8_t LastForegroundSent = kNoForegroundSent;
  std::uint16_t DefaultForeground = 7, DefaultBackground = 0;
  std::int16_t LineCount = 1;
  std::uint8_t StatusMode = 1;
  bool StatusRedraw = false;
  std::uint8_t StatusForeground = 11, StatusBackground = 5;
  std::int16_t PollCount = 0;
  String11 TimeText;
  std::int16_t TimeSkip = 0;
  bool KeyFromRemote = false, ChatActive = false;
  std::uint8_t Environment = kEnvDosOld;
  bool InDesqview = false, InWindows = false, InOs2 = false, InWindowsNt = false, DesqviewApi = false;
  std::uint8_t SavedTextMode = 3, SavedTextAttr = 7;
  bool MonoScreen = false;
  ExitProcedure SavedExitProc = nullptr;

  // Not fields of the original record: where DoorOpen has got to.  The
  // watchdogs run only once the caller's line and time limit are set up,
  // and the close touches the port only if it was opened.
  bool WatchdogsArmed = false;
  bool PortOpened = false;
  // From the start of DoorOpen until the caller's line is settled: the
  // console may have no terminal to draw on yet (one the caller may be on
  // is not taken over), so a message written then is kept for the sysop.
  bool Opening = false;
  bool InTimeLimitExceeded = false;  // the time-limit end is entered at most once
  // The visit is ending (F10, the time limit) and writes its last lines:
  // a character the port has no room for is dropped, not waited for, and
  // no "<More>" pause stops them.
  bool Ending = false;
  // The sysop's keys pressed while output waited for room on the caller's
  // line, for the key waits that follow: an F2 (the chat starts at the next
  // key wait) and the other keys, oldest first (more are dropped, as a full
  // BIOS keyboard buffer dropped them).
  bool ChatPending = false;
  std::array<std::uint8_t, kHeldKeysMax> HeldKeys{};
  std::uint8_t HeldKeyCount = 0;
};

extern DoorStateRecord DoorState;
