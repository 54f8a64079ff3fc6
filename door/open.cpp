// DoorOpen turns the program into a door for one caller; DoorClose undoes it
// in reverse, closing the port without hanging up and giving the screen back
// as it was found.  The exit procedure installed early in DoorOpen makes the
// close run exactly once however the program ends.
#include "door/open.h"

#include <string>

#include "ansi/ansi.h"
#include "door/input.h"
#include "door/multitasker.h"
#include "door/output.h"
#include "door/state.h"
#include "door/status.h"
#include "hostfiles/dropfile.h"
#include "platform/bios/interrupts.h"
#include "platform/console/console.h"
#include "platform/console/screen.h"
#include "platform/console/screen_share.h"
#include "platform/dos/runtime.h"
#include "serial/fossil.h"
#include "serial/uart.h"

DoorStateRecord DoorState;

namespace {

constexpr std::int32_t kInactivitySeconds = 180;
constexpr std::uint16_t kMaxMinutes = 1440;
constexpr std::uint16_t kReceiveBufferSize = 2048;
constexpr std::uint16_t kTransmitBufferSize = 2078;
constexpr std::uint8_t kNoticeColumn = 22;
constexpr int kNoticeInner = 33;
constexpr std::uint32_t kNoticePauseMs = 500;

constexpr char kBoxTopLeft = static_cast<char>(218);
constexpr char kBoxHorizontal = static_cast<char>(196);
constexpr char kBoxTopRight = static_cast<char>(191);
constexpr char kBoxVertical = static_cast<char>(179);
constexpr char kBoxBottomLeft = static_cast<char>(192);
constexpr char kBoxBottomRight = static_cast<char>(217);

bool doorIsOpen = false;

// One line of the notice: the text centred between two vertical bars.
std::string NoticeLine(std::string_view text) {
  std::size_t left = (kNoticeInner - text.size()) / 2;
  std::string line(1, kBoxVertical);
  line += std::string(left, ' ');
  line += text;
  line += std::string(kNoticeInner - left - text.size(), ' ');
  line += kBoxVertical;
  return line;
}

std::string NoticeBorder(char left, char right) {
  return std::string(1, left) + std::string(kNoticeInner, kBoxHorizontal) + std::string(1, right);
}

void OpenCallersPort() {
  // The port record does not exist yet: the driver finds the chip from the
  // COM number of a record that holds nothing else.
  ComPort probe{};
  probe.ComNumber = DoorState.PortIndex;
  PortDriver.PortSaveState(&probe, DoorState.SavedPortState);
  PortDriver.PortOpenKeep(DoorState.Port, DoorState.PortIndex, kReceiveBufferSize, kTransmitBufferSize);
  if (AsyncStatus != kStatusOk) {
    DoorLocalWriteLn("");
    DoorLocalWriteLn("Async Structure was NOT initialized properly!");
    Halt(0);
  }
  DoorState.PortOpened = true;
  if (PortOptionsOn(DoorState.Port, kOptionDropOnClose)) PortClearOptions(DoorState.Port, kOptionDropOnClose);
  std::int32_t baud = 0;
  std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
  PortDriver.PortGetLine(DoorState.Port, baud, parity, dataBits, stopBits, true);
}

}  // namespace

void SaveTextMode() {
  std::uint8_t mode = ScreenGetMode();
  if (mode == kModeBw80 || mode == kModeMono) DoorState.MonoScreen = true;
  DoorState.SavedTextAttr = ScreenAttr();
  DoorState.SavedTextMode = mode;
  ScreenSetMode(DoorState.MonoScreen ? kModeBw80 : kModeCo80);
}

void RestoreTextMode() {
  ScreenSetMode(DoorState.SavedTextMode);
  ScreenSetAttr(DoorState.SavedTextAttr);
  ScreenWindow(1, 1, kScreenColumns, kScreenRows);
  ScreenClearWindow();
}

void ShowDoorNotice() {
  DoorSetColor(0, 4);
  DoorWriteLn("");
  std::uint8_t row = 1;
  auto boxLine = [&row](const std::string& line) {
    DoorGotoXY(kNoticeColumn, row);
    DoorWriteLn(line);
    ++row;
  };
  boxLine(NoticeBorder(kBoxTopLeft, kBoxTopRight));
  boxLine(NoticeLine("Compiled using"));
  boxLine(NoticeLine(kDoorLayerName));
  boxLine(NoticeLine(kDoorLayerVersion));
  boxLine(NoticeLine(kDoorLayerMaker));
  if (DoorState.InOs2) boxLine(NoticeLine("Running in an OS/2 Dos Window"));
  if (DoorState.InDesqview) boxLine(NoticeLine("Using Time Slicing Routines"));
  if (DoorState.InWindows) boxLine(NoticeLine("Running under Windows"));
  DoorGotoXY(kNoticeColumn, row);
  DoorSetColor(0, 4);
  DoorWriteLn(NoticeBorder(kBoxBottomLeft, kBoxBottomRight));
  DoorWriteLn("");
  DoorSetColor(15, 0);
  Delay(kNoticePauseMs);
}

void DoorReadDropFile() {
  switch (ReadDropFile(ParamStr(1).View(), DropInfo)) {
    case DropFileRead::kRead:
      return;
    case DropFileRead::kNotANode:
      Halt(0);
    case DropFileRead::kMissing:
      DoorWriteLn("The INFO.* file was ** NOT ** found!!!");
      Delay(1500);
      Halt(0);
  }
}

void DoorOpen() {
  DetectMultitasker();
  DoorState.InactivitySeconds = kInactivitySeconds;
  DoorState.StatusForeground = 11;
  DoorState.StatusBackground = 5;
  SaveTextMode();
  NewTimerSecs(DoorState.InactivityTimer, kInactivitySeconds);
  DoorState.DriverKind = kDriverUart;
  DoorState.LastForegroundSent = kNoForegroundSent;
  DoorState.NodeNumber = 1;
  DoorState.MaxMinutes = kMaxMinutes;
  DoorState.SavedExitProc = ExitProc;
  ExitProc = DoorExitProc;
  doorIsOpen = true;
  DoorState.Opening = true;

  ScreenClearWindow();
  ScreenWindow(1, 1, kScreenColumns, kDoorWindowBottom);
  ScreenTextColor(7);
  ScreenTextBackground(0);
  DoorState.CurrentForeground = 7;
  DoorState.CurrentBackground = 0;
  DoorState.DefaultForeground = 7;
  DoorState.DefaultBackground = 0;

  DoorReadDropFile();
  DoorState.DriverKind = DropInfo.UseFossil ? kDriverFossil : kDriverUart;
  std::int32_t minutes = DropInfo.MinutesLeft;
  if (minutes > DoorState.MaxMinutes) minutes = DoorState.MaxMinutes;
  NewTimerSecs(DoorState.TimeLimitTimer, minutes * 60);
  if (DoorState.DriverKind == kDriverFossil) {
    InstallFossilDriver();
    DoorState.DriverName = "Fossil";
  } else {
    InstallUartDriver();
    DoorState.DriverName = "UART";
  }

  if (DropInfo.ComPortNumber == 0) {
    DoorState.LocalMode = true;
  } else if (DropInfo.ComPortNumber <= 8) {
    DoorState.PortIndex = static_cast<std::uint8_t>(DropInfo.ComPortNumber - 1);
  } else {
    Halt(0);
  }
  if (!DoorState.LocalMode) OpenCallersPort();
  if (DoorState.LocalMode) DropInfo.GraphicsMode = 3;
  ConsoleCallerSettled();
  DoorState.Opening = false;
  AnsiSetPort(DoorState.Port);
  DoorState.WatchdogsArmed = true;

  DoorState.CurrentForeground = static_cast<std::uint8_t>(DoorState.DefaultForeground);
  DoorState.CurrentBackground = static_cast<std::uint8_t>(DoorState.DefaultBackground);
  DoorSetForeground(7);
  DoorSetBackground(0);
  DoorState.LineCount = 1;
  ShowDoorNotice();
  DoorState.UserFirstName = UpperCased(DropInfo.UserName1);
  DoorState.UserLastName = UpperCased(DropInfo.UserName2);
  NewTimerSecs(DoorState.InactivityTimer, kInactivitySeconds);
  DoorState.ChatActive = false;
  DesqviewInit();
  DoorState.PollCount = 0;
  DoorState.StatusRedraw = true;
  DoorState.TimeSkip = kTimeSkipReload;
  // From here the key wait's idle sleeps until one of its timers changes.
  PlatformSetIdleDeadline(DoorNextTimerChange);
  ShareSetAttachHook(BringTimeTextUpToDate);
}

void DoorClose() {
  if (!doorIsOpen) return;
  doorIsOpen = false;
  DoorState.Opening = false;
  DoorState.WatchdogsArmed = false;
  PlatformSetIdleDeadline(nullptr);
  ShareSetAttachHook(nullptr);
  DoorLocalWriteLn("De-initializing Async Handler!");
  if (!DoorState.LocalMode && DoorState.PortOpened) {
    PortFlushOutput(DoorState.Port);
    PortDriver.PortRestoreState(DoorState.Port, DoorState.SavedPortState);
    PortDriver.PortClose(DoorState.Port);
    DoorState.PortOpened = false;
  }
  // Only the door's own link leaves the chain.  A unit that chained its exit
  // procedure after DoorOpen (the lock files do, at the first lock) must
  // stay in it; DoorExitProc then still stands behind that unit, finds the
  // door closed and passes on.
  if (ExitProc == DoorExitProc) ExitProc = DoorState.SavedExitProc;
  RestoreTextMode();
}

void DoorExitProc() {
  ExitProc = DoorState.SavedExitProc;
  DoorClose();
}
