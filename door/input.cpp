// The key wait polls the caller's port and the local keyboard in turn,
// keeping the status line current; every hundredth pass that found nothing
// gives the time slice back, which is where the platform blocks until input
// or the next tick.  Only the caller's characters restart the inactivity
// timer: a sysop typing locally does not keep an absent caller's line open.
//
// The sysop's keys are also served while output waits for room on the
// caller's line (DoorServeLocalKeys); what is kept from there is taken at
// the start of the next key wait.  The ends of a visit that write to the
// caller (F10, the time limit) set DoorState.Ending first, so that their
// lines never wait for a line that takes nothing.
#include "door/input.h"

#include <algorithm>

#include "door/multitasker.h"
#include "door/output.h"
#include "door/state.h"
#include "door/status.h"
#include "platform/bios/interrupts.h"
#include "platform/console/console.h"
#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"

namespace {

constexpr std::uint8_t kChatReturnKey = 3;
constexpr std::uint32_t kEndPauseMs = 1000;

bool NotLocal() { return !DoorState.LocalMode; }

void HoldKey(std::uint8_t ch) {
  if (DoorState.HeldKeyCount == kHeldKeysMax) return;
  DoorState.HeldKeys[DoorState.HeldKeyCount++] = ch;
}

// Keys are few and this is rare: the array simply moves up by one.
bool TakeHeldKey(std::uint8_t& ch) {
  if (DoorState.HeldKeyCount == 0) return false;
  ch = DoorState.HeldKeys[0];
  std::copy(DoorState.HeldKeys.begin() + 1, DoorState.HeldKeys.begin() + DoorState.HeldKeyCount,
            DoorState.HeldKeys.begin());
  --DoorState.HeldKeyCount;
  return true;
}

}  // namespace

void DoorReadKey(std::uint8_t& ch) {
  if (NotLocal() && TimerExpired(DoorState.InactivityTimer)) KeyboardTimeout();
  DoorState.LineCount = 1;
  do {
    ch = 0;
    DoorWaitKey(ch);
    if (KeyPressed()) ReadLocalKey(ch);
  } while (ch == 0);
}

void DoorWaitKey(std::uint8_t& ch) {
  DoorState.PollCount = 0;
  ch = 0;
  DoorState.KeyFromRemote = false;
  // What the sysop pressed while output waited for room comes first.
  if (DoorState.ChatPending) {
    DoorState.ChatPending = false;
    SysopFunctionKey(2, ch);
    if (ch != 0) return;
  }
  if (TakeHeldKey(ch)) return;
  std::uint8_t key = 0;
  while (ch == 0) {
    if (NotLocal() && DoorPollRemote(key)) DoorState.KeyFromRemote = true;
    if (KeyPressed()) ReadLocalKey(key);
    if (key != 0) {
      ch = key;
    } else if (DoorState.PollCount % 100 == 99) {
      GiveUpTimeSlice();
    }
    StatusLineStep();
    ShowTimeLeft();
  }
}

bool DoorPollRemote(std::uint8_t& ch) {
  DoorState.PollCount = static_cast<std::int16_t>(DoorState.PollCount + 1);
  ShowTimeLeft();
  StatusLineStep();
  if (NotLocal() && !PortCarrier(DoorState.Port)) CarrierDropped();
  if (NotLocal() && TimerExpired(DoorState.TimeLimitTimer)) TimeLimitExceeded();
  bool got = false;
  if (NotLocal() && PortCharReady(DoorState.Port)) {
    PortGetChar(DoorState.Port, ch);
    if (AsyncStatus != kStatusOk) {
      DoorLocalWriteLn("");
      DoorLocalWriteLn("\r\nLineError");
      PortFlushInput(DoorState.Port);
    }
    got = true;
    NewTimerSecs(DoorState.InactivityTimer, DoorState.InactivitySeconds);
  }
  if (NotLocal() && TimerExpired(DoorState.InactivityTimer)) KeyboardTimeout();
  return got;
}

void ReadLocalKey(std::uint8_t& ch) {
  ch = ReadKey();
  if (ch == 0 && KeyPressed()) {
    ch = ReadKey();
    if (ch >= kScanF1 && ch <= kScanF10) {
      SysopFunctionKey(static_cast<std::uint8_t>(ch - kScanF1 + 1), ch);
    } else {
      ch = 0;
    }
  }
}

void DoorServeLocalKeys() {
  while (KeyPressed()) {
    std::uint8_t ch = ReadKey();
    if (ch != 0) {
      HoldKey(ch);
      continue;
    }
    if (!KeyPressed()) return;
    const std::uint8_t scan = ReadKey();
    if (scan < kScanF1 || scan > kScanF10) continue;  // other extended keys are ignored, as in a key wait
    const auto number = static_cast<std::uint8_t>(scan - kScanF1 + 1);
    if (number == 2) {
      if (!DoorState.ChatActive) DoorState.ChatPending = true;  // a second F2 in the chat is ignored
      continue;
    }
    SysopFunctionKey(number, ch);
  }
}

void SysopFunctionKey(std::uint8_t number, std::uint8_t& ch) {
  ch = 0;
  switch (number) {
    case 1:
      DoorState.StatusMode = DoorState.StatusMode >= 2 ? 1 : static_cast<std::uint8_t>(DoorState.StatusMode + 1);
      DoorState.PollCount = 0;
      DoorState.StatusRedraw = true;
      StatusLineStep();
      break;
    case 2:
      if (DoorState.ChatActive) break;
      DoorState.ChatActive = true;
      DoorChat();
      DoorState.ChatActive = false;
      ch = kChatReturnKey;
      break;
    case 7:
      AddTimeLeft(120);
      break;
    case 8:
      SubtractTimeLeft(120);
      break;
    case 10:
      ReturnToBbs();
    default:
      break;
  }
}

void ReadLineKey(std::uint8_t& ch) {
  DoorReadKey(ch);
  bool printable = ch >= 32 && ch <= 126;
  if (!(ch == 0 || ch == kBackspace || ch == kTab || ch == kCr || printable)) ch = '.';
}

void DoorReadLine(String255& text) {
  DoorState.LineCount = 1;
  text.Clear();
  std::uint8_t ch = 0;
  do {
    ReadLineKey(ch);
    if (ch != kBackspace && ch != kCr) {
      text.Append(static_cast<char>(ch));  // at 255 characters the key is echoed but not kept
      DoorPutChar(ch);
    }
    if (ch == kBackspace && !text.Empty()) {
      text.RemoveLast();
      DoorWrite("\b \b");
    }
  } while (ch != kCr);
  DoorWriteLn("");
}

namespace {

// A timer is expired from the tick after its expiry tick on.
std::int32_t TicksUntilExpired(TickTimer timer) { return TimerExpired(timer) ? 0 : RemainingTicks(timer) + 1; }

// The shown remaining time moves on when the rounded seconds change; that
// is at most 19 ticks away, so the first such tick is simply looked for.
std::int32_t TicksUntilSecondChanges(TickTimer timer) {
  const std::int32_t left = RemainingTicks(timer);
  const std::int32_t seconds = TicksToSecs(left);
  for (std::int32_t ahead = 1; ahead <= left; ++ahead)
    if (TicksToSecs(left - ahead) != seconds) return ahead;
  return -1;
}

std::int32_t Earlier(std::int32_t a, std::int32_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

}  // namespace

std::int32_t DoorNextTimerChange() {
  // The time text is for the eye: while no console terminal shows the
  // screen and no watcher is attached, nothing wakes for it (a watcher who
  // attaches gets it brought up to date first, BringTimeTextUpToDate).
  const bool timeTextSeen = ConsoleScreenSeen();
  // The time text is looked at again only after TimeSkip more calls.  The
  // key wait makes them within one pass of polls, but a wait for room on a
  // stalled line makes one per time slice: there each slice stays one tick
  // long, or the clock would stand still for ten of them.
  if (timeTextSeen && DoorState.TimeSkip > 0) return 1;
  std::int32_t next = timeTextSeen ? TicksUntilSecondChanges(DoorState.TimeLimitTimer) : -1;
  if (NotLocal()) {
    next = Earlier(next, TicksUntilExpired(DoorState.TimeLimitTimer));
    next = Earlier(next, TicksUntilExpired(DoorState.InactivityTimer));
  }
  return next;
}

void AddTimeLeft(std::int32_t seconds) {
  NewTimerSecs(DoorState.TimeLimitTimer, RemainingSecs(DoorState.TimeLimitTimer) + seconds);
}

void SubtractTimeLeft(std::int32_t seconds) {
  NewTimerSecs(DoorState.TimeLimitTimer, RemainingSecs(DoorState.TimeLimitTimer) - seconds);
}

void TimeLimitExceeded() {
  if (DoorState.InTimeLimitExceeded) return;
  DoorState.InTimeLimitExceeded = true;
  ReportEnding("time");
  DoorState.Ending = true;
  DoorLocalWriteLn("");
  DoorWriteLn("(*** Time limit exceeded ***)");
  DoorWriteLn("");
  Delay(kEndPauseMs);
  Halt(0);
}

void CarrierDropped() {
  ReportEnding("carrier");
  DoorLocalWriteLn("");
  DoorLocalWriteLn("Carrier Dropped, returning TO BBS.");
  DoorLocalWriteLn("");
  Delay(kEndPauseMs);
  Halt(0);
}

void KeyboardTimeout() {
  ReportEnding("inactivity");
  DoorLocalWriteLn("");
  DoorLocalWriteLn("Keyboard Timeout!");
  DoorLocalWriteLn("");
  Delay(kEndPauseMs);
  Halt(0);
}

void ReturnToBbs() {
  ReportEnding("sysop");
  DoorState.Ending = true;
  DoorWriteLn("");
  DoorWriteLn("Returning TO BBS, please stAND-by....");
  Halt(0);
}
