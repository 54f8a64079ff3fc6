// Ticks from the machine's time of day: the count is the whole number of
// 92/1675 second periods since its midnight, so it runs at the PC's
// 18.2065 Hz and reads 1573039 in the last period of the day.
#include "platform/bios/ticks.h"

#include "platform/dos/runtime.h"

std::int32_t BiosTickCount() {
  // ms * 1675 / 92000 ticks; a day is 86400000 ms = 1573043 periods and a
  // fraction, of which the BIOS counts 1573040 before it resets.
  std::int64_t ticks = MachineDayMs() * 1675 / 92000;
  if (ticks > 1573039) ticks = 1573039;
  return static_cast<std::int32_t>(ticks);
}

std::int64_t MsUntilTicksPassed(std::int32_t ticks) {
  constexpr std::int64_t kMsPerDay = 86'400'000;
  if (ticks < 1) ticks = 1;
  const std::int64_t dayMs = MachineDayMs();
  const std::int64_t target = dayMs * 1675 / 92000 + ticks;
  // The first millisecond at which the count reads `target`.
  std::int64_t targetMs = (target * 92000 + 1674) / 1675;
  if (targetMs > kMsPerDay) targetMs = kMsPerDay;
  return targetMs > dayMs ? targetMs - dayMs : 0;
}
