// Timers on the PC's day tick count: 1675 ticks every 92 seconds, 1573040
// ticks a day, back to 0 at midnight.  A timer measures correctly across one
// midnight and never runs longer than a day.
#pragma once

#include <cstdint>

constexpr std::int32_t kTicksPerDay = 1573040;
constexpr std::int32_t kTicksPerRatio = 1675;  // ticks ...
constexpr std::int32_t kSecsPerRatio = 92;     // ... per this many seconds
constexpr std::int32_t kTickRoundingAddend = 9;

struct TickTimer {
  std::int32_t StartTick = 0;
  std::int32_t ExpiryTick = 0;  // not wrapped at midnight: may exceed a day's ticks
};

std::int32_t TicksToSecs(std::int32_t ticks);
std::int32_t SecsToTicks(std::int32_t seconds);
void NewTimer(TickTimer& timer, std::int32_t ticks);
void NewTimerSecs(TickTimer& timer, std::int32_t seconds);
bool TimerExpired(TickTimer timer);
std::int32_t RemainingTicks(TickTimer timer);
std::int32_t RemainingSecs(TickTimer timer);
