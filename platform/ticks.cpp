// Ticks from the time of day: the count is the whole number of 92/1675
// second periods since midnight, so it runs at the PC's 18.2065 Hz and
// reads 1573039 in the last period of the day.
#include "platform/ticks.h"

#include "platform/runtime.h"

std::int32_t BiosTickCount() {
  DateTime now = ClockNow();
  std::int64_t hundredths =
      ((static_cast<std::int64_t>(now.hour) * 60 + now.minute) * 60 + now.second) * 100 + now.hundredths;
  // hundredths * 1675 / 9200 ticks; a day is 8640000 hundredths = 1573043
  // periods and a fraction, of which the BIOS counts 1573040 before it resets.
  std::int64_t ticks = hundredths * 1675 / 9200;
  if (ticks > 1573039) ticks = 1573039;
  return static_cast<std::int32_t>(ticks);
}
