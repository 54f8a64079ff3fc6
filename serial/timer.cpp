// Tick timers: signed 32-bit arithmetic throughout, with the one rule for
// midnight (a reading below the start tick means the count has wrapped).
#include "serial/timer.h"

#include "platform/bios/ticks.h"

namespace {

// A product that leaves 32 bits wraps, as the 32-bit arithmetic of the
// original machine did; working in 64 bits keeps that defined.
std::int32_t Wrap32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

}  // namespace

std::int32_t TicksToSecs(std::int32_t ticks) {
  std::int32_t scaled = Wrap32((static_cast<std::int64_t>(ticks) + kTickRoundingAddend) * kSecsPerRatio);
  return scaled / kTicksPerRatio;
}

std::int32_t SecsToTicks(std::int32_t seconds) {
  return Wrap32(static_cast<std::int64_t>(seconds) * kTicksPerRatio) / kSecsPerRatio;
}

void NewTimer(TickTimer& timer, std::int32_t ticks) {
  if (ticks > kTicksPerDay) ticks = kTicksPerDay;
  timer.StartTick = BiosTickCount();
  timer.ExpiryTick = Wrap32(static_cast<std::int64_t>(timer.StartTick) + ticks);
}

void NewTimerSecs(TickTimer& timer, std::int32_t seconds) { NewTimer(timer, SecsToTicks(seconds)); }

bool TimerExpired(TickTimer timer) {
  std::int32_t now = BiosTickCount();
  if (now > timer.ExpiryTick) return true;
  if (now < timer.StartTick) return static_cast<std::int64_t>(now) + kTicksPerDay > timer.ExpiryTick;
  return false;
}

std::int32_t RemainingTicks(TickTimer timer) {
  std::int32_t now = BiosTickCount();
  std::int64_t left = now >= timer.StartTick ? static_cast<std::int64_t>(timer.ExpiryTick) - now
                                             : static_cast<std::int64_t>(timer.ExpiryTick) - kTicksPerDay - now;
  return left < 0 ? 0 : Wrap32(left);
}

std::int32_t RemainingSecs(TickTimer timer) { return TicksToSecs(RemainingTicks(timer)); }
