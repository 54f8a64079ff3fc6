// Multitasker detection and time slicing over the machine's software
// interrupts.  At most one of DESQview, Windows and OS/2 is ever found: the
// later checks run only when the earlier ones found nothing.
#include "door/multitasker.h"

#include "door/state.h"
#include "platform/bios/interrupts.h"

namespace {

constexpr std::uint16_t kDosSetDate = 0x2B01;
constexpr std::uint16_t kDesqviewCx = 0x4445;
constexpr std::uint16_t kDesqviewDx = 0x5351;
constexpr std::uint16_t kWindowsCheck = 0x1600;
constexpr std::uint16_t kDosGetVersion = 0x3000;
constexpr std::uint16_t kDosTrueVersion = 0x3306;
constexpr std::uint16_t kWindowsNtTrueVersion = 0x3205;  // 5.50
constexpr std::uint16_t kReleaseSlice = 0x1680;
constexpr std::uint16_t kDesqviewSwitchStack = 0x101A;
constexpr std::uint16_t kDesqviewPause = 0x1000;
constexpr std::uint16_t kDesqviewSwitchBack = 0x1025;
constexpr std::uint8_t kOs2MajorV1 = 10;
constexpr std::uint8_t kOs2MajorV2 = 20;

// The request carries a year no DOS accepts (0x4445 is 17477), so plain DOS refuses it with AL =
// 0xFF and the date stays as it was. Any other AL counts as DESQview answering.
bool DesqviewAnswers() {
  Registers regs;
  regs.ax = kDosSetDate;
  regs.cx = kDesqviewCx;
  regs.dx = kDesqviewDx;
  Intr(kIntDos, regs);
  return regs.al() != 0xFF;
}

// The request goes in with AL = 0, so a multiplex call that nobody handles comes back as 0 and
// reads as no Windows.
bool WindowsAnswers() {
  Registers regs;
  regs.ax = kWindowsCheck;
  Intr(kIntMultiplex, regs);
  std::uint8_t al = regs.al();
  return !(al == 0x00 || al == 0x01 || al == 0x80 || al == 0xFF);
}

void CallBios(std::uint16_t ax) {
  Registers regs;
  regs.ax = ax;
  Intr(kIntBiosSystem, regs);
}

}  // namespace

void DetectMultitasker() {
  DoorState.InOs2 = false;
  DoorState.InWindows = false;
  DoorState.InWindowsNt = false;
  DoorState.Environment = kEnvDosOld;
  std::uint8_t trueMajor = 0;

  DoorState.InDesqview = DesqviewAnswers();
  if (!DoorState.InDesqview) DoorState.InWindows = WindowsAnswers();
  if (!DoorState.InDesqview && !DoorState.InWindows) {
    Registers regs;
    regs.ax = kDosGetVersion;
    Intr(kIntDos, regs);
    std::uint8_t major = regs.al();
    std::uint8_t os2Kind = major == kOs2MajorV1 ? 1 : major == kOs2MajorV2 ? 2 : 0;
    if (os2Kind != 0) {
      DoorState.InOs2 = true;
    } else if (major >= 5 && major <= 9) {
      // BX holds the true version, major in BL and minor in BH: 0x3205 is major 5, minor 50. For
      // reported majors outside 5 to 9 this call is skipped and trueMajor stays 0, which ends as
      // kEnvDosOld.
      Registers trueRegs;
      trueRegs.ax = kDosTrueVersion;
      Intr(kIntDos, trueRegs);
      DoorState.InWindowsNt = trueRegs.bx == kWindowsNtTrueVersion;
      trueMajor = trueRegs.bl();
    }
  }

  // Windows NT has to be tested before trueMajor, because its true major is 5 as well and would
  // otherwise be taken for kEnvDos5.
  if (DoorState.InDesqview) {
    DoorState.Environment = kEnvDesqview;
  } else if (DoorState.InWindows) {
    DoorState.Environment = kEnvWindows;
  } else if (DoorState.InOs2) {
    DoorState.Environment = kEnvOs2;
  } else if (DoorState.InWindowsNt) {
    DoorState.Environment = kEnvWindowsNt;
  } else if (trueMajor >= 5) {
    DoorState.Environment = kEnvDos5;
  } else {
    DoorState.Environment = kEnvDosOld;
  }
}

// Only ever sets the flag. DoorOpen calls this after the notice, so under DESQview GiveUpTimeSlice
// gives nothing back until then.
void DesqviewInit() {
  if (DesqviewAnswers()) DoorState.DesqviewApi = true;
}

void GiveUpTimeSlice() {
  switch (DoorState.Environment) {
    case kEnvDesqview:
      if (DoorState.DesqviewApi) {
        // The pause is made on DESQview's own stack, so the three calls belong together in this
        // order; without the last one the program would go on running on the wrong stack.
        CallBios(kDesqviewSwitchStack);
        CallBios(kDesqviewPause);
        CallBios(kDesqviewSwitchBack);
      }
      break;
    case kEnvWindows:
    case kEnvOs2:
    case kEnvWindowsNt:
    case kEnvDos5: {
      Registers regs;
      regs.ax = kReleaseSlice;
      Intr(kIntMultiplex, regs);
      break;
    }
    // Reached for kEnvDosOld, which is also the value before detection has run.
    default: {
      Registers regs;
      Intr(kIntDosIdle, regs);
      break;
    }
  }
}
