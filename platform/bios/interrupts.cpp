// The machine's software-interrupt services: the DOS version calls, the
// multitasker checks and the idle calls.  Everything not answered here
// returns the registers unchanged, as an unhooked vector pointing at an
// IRET would.
#include "platform/bios/interrupts.h"

#include "platform/bios/fossil_service.h"
#include "platform/bios/memory.h"
#include "platform/bios/ticks.h"
#include "platform/console/console.h"
#include "platform/console/screen_share.h"
#include "platform/dos/runtime.h"
#include "platform/lines/line.h"
#include "platform/vpc/vpc.h"

MachineProfile Machine;
std::vector<InterruptCall> InterruptLog;
bool InterruptLogging = false;

namespace {

int idleWakeFd = -1;
IdleDeadlineProvider idleDeadline = nullptr;

constexpr std::uint16_t kDosSetDate = 0x2B01;
constexpr std::uint16_t kDesqviewCx = 0x4445;  // 'DE'
constexpr std::uint16_t kDesqviewDx = 0x5351;  // 'SQ'
constexpr std::uint16_t kDosGetVersion = 0x3000;
constexpr std::uint16_t kDosTrueVersion = 0x3306;
constexpr std::uint16_t kWindowsCheck = 0x1600;
constexpr std::uint16_t kReleaseSlice = 0x1680;
constexpr std::uint16_t kDesqviewPause = 0x1000;

void DosService(Registers& regs) {
  switch (regs.ax) {
    case kDosSetDate:
      if (Machine.desqview && regs.cx == kDesqviewCx && regs.dx == kDesqviewDx) {
        regs.bx = Machine.desqviewVersion;
        regs.SetAl(0);
      } else {
        regs.SetAl(0xFF);  // an impossible date: refused
      }
      break;
    case kDosGetVersion:
      regs.SetAl(Machine.dosMajor);
      regs.SetAh(Machine.dosMinor);
      break;
    case kDosTrueVersion:
      regs.bx = static_cast<std::uint16_t>(Machine.trueMajor | (Machine.trueMinor << 8));
      break;
    default:
      break;
  }
}

void MultiplexService(Registers& regs) {
  if (regs.ax == kWindowsCheck) {
    regs.SetAl(Machine.windowsCheckAl);
  } else if (regs.ax == kReleaseSlice) {
    PlatformIdle();
    regs.SetAl(0);  // released
  }
}

constexpr std::uint8_t kGetSystemConfig = 0xC0;

void BiosSystemService(Registers& regs) {
  if (regs.ax == kDesqviewPause && Machine.desqview) {
    PlatformIdle();
  } else if (regs.ah() == kGetSystemConfig) {
    if (BiosHasConfigTable()) {
      regs.es = kBiosSegment;
      regs.bx = kBiosConfigOffset;
      regs.SetAh(0);
      regs.flags = static_cast<std::uint16_t>(regs.flags & ~kFlagCarry);
    } else {
      regs.SetAh(0x86);  // function not supported
      regs.flags = static_cast<std::uint16_t>(regs.flags | kFlagCarry);
    }
  }
}

void DosIdleService(Registers&) { PlatformIdle(); }

std::array<SoftwareInterruptService, 256> MakeVectors() {
  std::array<SoftwareInterruptService, 256> table{};
  table[kIntDos] = DosService;
  table[kIntMultiplex] = MultiplexService;
  table[kIntBiosSystem] = BiosSystemService;
  table[kIntDosIdle] = DosIdleService;
  table[kIntSerial] = FossilService;
  return table;
}

std::array<SoftwareInterruptService, 256> vectors = MakeVectors();

}  // namespace

void Intr(std::uint8_t number, Registers& regs) {
  if (InterruptLogging) InterruptLog.push_back({number, regs.ax});
  if (vectors[number] != nullptr) vectors[number](regs);
}

SoftwareInterruptService SetSoftwareInterrupt(std::uint8_t number, SoftwareInterruptService service) {
  SoftwareInterruptService old = vectors[number];
  vectors[number] = service;
  return old;
}

void MachineReset() { Machine = MachineProfile{}; }

void PlatformSetIdleWakeFd(int fd) { idleWakeFd = fd; }

void PlatformSetIdleDeadline(IdleDeadlineProvider provider) { idleDeadline = provider; }

// The open lines hand on held-back output before the wait, wake it when
// they can receive or send, and are read right after it, so a caller's key
// is seen by the next status read.  The screen's watchers are served too
// (a pause must not keep a new watcher waiting for its first frame).
void PlatformRunDevices() {
  FossilPumpAll();
  (void)LinePrepareIdle(-1);
  LineAfterIdle();
  VpcPoll();
  SharePoll();
}

void PlatformIdle() {
  FossilPumpAll();
  const LineIdleWait lines = LinePrepareIdle(idleWakeFd);
  if (ClockIsFake()) {
    // The tick passes at once; the wait's other work is still done, so a
    // typed key is handed to the keyboard as after a real wait.
    ClockAdvance(kTickMs);
    ConsoleWaitForKey(0, lines.fd);
  } else {
    // Without a provider nothing says when the program's timers change,
    // so the wait is one tick, as on the PC.  With one, the wait lasts
    // until its next change.  A chip that changes by itself before then (a
    // character time-out of its FIFO) shortens the wait, so its interrupt
    // is not late.  The console and the screen share shorten it for their
    // own deadlines inside ConsoleWaitForKey.  A line with something to
    // look at makes it no wait at all, and nobody is asked for a deadline.
    int waitMs = kTickMs;
    if (lines.ready) {
      waitMs = 0;
    } else if (idleDeadline != nullptr) {
      waitMs = kIdleLongestMs;
      const std::int32_t ticks = idleDeadline();
      if (ticks == 0) {
        waitMs = 0;
      } else if (ticks > 0) {
        const std::int64_t untilMs = MsUntilTicksPassed(ticks);
        if (untilMs < waitMs) waitMs = static_cast<int>(untilMs);
      }
    }
    const std::int64_t due = waitMs > 0 ? VpcNextDeadline() : -1;
    if (due >= 0) {
      const std::int64_t untilDueMs = (due - VpcNow()) / 1000 + 1;
      if (untilDueMs < waitMs) waitMs = untilDueMs < 0 ? 0 : static_cast<int>(untilDueMs);
    }
    ConsoleWaitForKey(waitMs, lines.fd);
  }
  LineAfterIdle();
  VpcPoll();
  PlatformCheckSignals();
}
