// The door as DoorOpen leaves it for a local visit, without a drop file.
#pragma once

#include "ansi/ansi.h"
#include "door/input.h"
#include "door/state.h"
#include "hostfiles/dropinfo.h"
#include "platform/bios/interrupts.h"
#include "platform/console/screen.h"
#include "serial/port.h"
#include "serial/timer.h"

inline void ArmLocalDoor() {
  SerialStartup();
  ScreenReset();
  AnsiInit();
  MachineReset();
  DoorState = DoorStateRecord{};
  DoorState.LocalMode = true;
  DoorState.Environment = kEnvDos5;
  DropInfo.GraphicsMode = 3;
  ScreenWindow(1, 1, 80, kDoorWindowBottom);
  NewTimerSecs(DoorState.TimeLimitTimer, 3600);
  NewTimerSecs(DoorState.InactivityTimer, 180);
  DoorState.StatusRedraw = true;
  DoorState.WatchdogsArmed = true;
  PlatformSetIdleDeadline(DoorNextTimerChange);  // as DoorOpen sets it
}
