// The machine's software-interrupt services: the DOS version calls, the
// multitasker checks and the idle calls.  Everything not answered here
// returns the registers unchanged, as an unhooked vector pointing at an
// IRET would.
#include "platform/bios/interrupts.h"

#include <algorithm>
#include <cstdint>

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

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

// Milliseconds from now until the first of the machine's chips is due,
// rounded up to the next whole one so the wait ends with it due; -1 when
// none will be.
std::int64_t MsUntilChipDue() {
  const std::int64_t due = VpcNextDeadline();
  if (due < 0) return -1;
  const std::int64_t untilMs = (due - VpcNow()) / 1000 + 1;
  return untilMs < 0 ? 0 : untilMs;
}

// The shorter of two waits in milliseconds, where negative is no limit.
std::int64_t Shorter(std::int64_t a, std::int64_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// The open lines hand on held-back output before the wait, wake it when
// they can receive or send, and are read right after it, so a caller's key
// is seen by the next status read.  Their look (LinePrepareIdle) is the
// last thing before the wait: the chips are asked for their next change
// first, since that reads their lines' modem status, which reads the line
// itself when its buffer is empty (a hang-up shows once the last byte is
// read).  A key read there after the look would leave the wait sleeping on
// a descriptor with nothing more to say, the key already in the line.
void Idle(std::int64_t limitMs) {
  FossilPumpAll();
  const std::int64_t chipDueMs = ClockIsFake() ? -1 : MsUntilChipDue();
  const LineIdleWait lines = LinePrepareIdle(idleWakeFd);
  if (ClockIsFake()) {
    // The tick passes at once; the wait's other work is still done, so a
    // typed key is handed to the keyboard as after a real wait.
    ClockAdvance(kTickMs);
    ConsoleWaitForKey(0, lines.fd);
  } else {
    // Without a provider nothing says when the program's timers change,
    // so the wait is one tick, as on the PC.  With one, the wait lasts
    // until its next change, and without a limit when none will come.  A
    // chip that changes by itself before then (a character time-out of its
    // FIFO) shortens the wait, so its interrupt is not late.  The console
    // and the screen share shorten it for their own deadlines inside
    // ConsoleWaitForKey.  A line with something to look at makes it no
    // wait at all, and nobody is asked for a deadline.
    std::int64_t waitMs = kTickMs;
    if (lines.ready) {
      waitMs = 0;
    } else if (idleDeadline != nullptr) {
      waitMs = -1;
      const std::int32_t ticks = idleDeadline();
      if (ticks == 0) {
        waitMs = 0;
      } else if (ticks > 0) {
        waitMs = MsUntilTicksPassed(ticks);
      }
      if (lines.readsModem) waitMs = Shorter(waitMs, kIdleLongestMs);
    }
    waitMs = Shorter(waitMs, limitMs);
    if (waitMs != 0) waitMs = Shorter(waitMs, chipDueMs);
    ConsoleWaitForKey(waitMs < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(waitMs, INT32_MAX)), lines.fd);
  }
  LineAfterIdle();
  VpcPoll();
  PlatformCheckSignals();
}

}  // namespace

void PlatformIdle() { Idle(-1); }

void PlatformIdleAtMost(std::int64_t maxMs) { Idle(maxMs < 0 ? 0 : maxMs); }

// The chips move first, so what the door's interrupt handlers hand them
// reaches the lines before the lines are told to send; the screen share is
// served inside the wait, after it.  As in the idle, the chips' next change
// is asked before the lines' look, which is the last before the wait.
void PlatformPauseStep(std::int64_t endNs) {
  FossilPumpAll();
  VpcPoll();
  const std::int64_t chipDueMs = MsUntilChipDue();
  const LineIdleWait lines = LinePrepareIdle(idleWakeFd);
  std::int64_t untilNs = endNs;
  if (lines.ready) {
    untilNs = 0;
  } else {
    const std::int64_t now = SteadyNs();
    std::int64_t capMs = chipDueMs;
    if (lines.readsModem) capMs = Shorter(capMs, kLineModemPollMs);
    if (capMs >= 0 && now + capMs * kNsPerMs < untilNs) untilNs = now + capMs * kNsPerMs;
  }
  ConsoleWaitForEvents(untilNs, lines.fd);
  LineAfterIdle();
  VpcPoll();
}
