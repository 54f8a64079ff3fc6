// Ticks from the machine's time of day: the count is the whole number of
// 92/1675 second periods since its midnight, so it runs at the PC's
// 18.2065 Hz and reads 1573039 in the last period of the day.
#include "platform/bios/ticks.h"

#include <algorithm>

#include "platform/dos/runtime.h"

namespace {

constexpr std::int64_t kTicksPerPeriod = 1675;  // ticks ...
constexpr std::int64_t kMsPerPeriod = 92000;    // ... every 92 seconds
// A day is 86400000 ms = 1573043 periods and a fraction, of which the BIOS
// counts 1573040 before it resets.
constexpr std::int64_t kLastTickOfDay = 1573039;

// The whole periods from the machine's midnight to `dayMs`.
std::int64_t PeriodsAt(std::int64_t dayMs) { return dayMs * kTicksPerPeriod / kMsPerPeriod; }

}  // namespace

std::int32_t BiosTickCount() { return static_cast<std::int32_t>(std::min(PeriodsAt(MachineDayMs()), kLastTickOfDay)); }

std::int64_t MsUntilTicksPassed(std::int32_t ticks) {
  if (ticks < 1) ticks = 1;
  const std::int64_t dayMs = MachineDayMs();
  const std::int64_t target = PeriodsAt(dayMs) + ticks;
  // The first millisecond at which the count reads `target`.
  std::int64_t targetMs = (target * kMsPerPeriod + kTicksPerPeriod - 1) / kTicksPerPeriod;
  if (targetMs > kMsPerDay) targetMs = kMsPerDay;
  return targetMs > dayMs ? targetMs - dayMs : 0;
}
