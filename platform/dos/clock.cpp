// The runtime's clock: the date and time of day (real or a fake for tests),
// the steady millisecond count, the pause and the tone.
//
// The fake clock keeps local civil time as milliseconds since 1 January
// 1970 with no time zone, so advancing it never meets a daylight-saving
// jump; the calendar arithmetic is the proleptic Gregorian one.
//
// Two kinds of time: the calendar (ClockNow: the date of the daily list,
// the time of day that seeds the dice), which follows the wall clock with
// its daylight-saving changes and whatever NTP or the sysop sets; and the
// machine's time of day (MachineDayMs: the BIOS tick count under every
// timer and lock wait), which starts from the wall clock's time of day once
// and from then on moves only with a steady clock.  A PC's tick count did
// the same: the BIOS read the real-time clock at boot and then counted
// timer interrupts.
#include <time.h>

#include <algorithm>

#include "platform/bios/interrupts.h"
#include "platform/console/console.h"
#include "platform/dos/runtime.h"

namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kMsPerHundredth = 10;
constexpr std::int64_t kNsPerMs = 1000000;

struct FakeClock {
  bool active = false;
  std::int64_t civilMs = 0;     // the fake time of day, see above
  std::int64_t advancedMs = 0;  // every passage of time so far, added to MonotonicMs
};
FakeClock fake;

// Where the machine's day stood when it was last set from the calendar:
// the time of day then, and the steady clock's reading then (the fake
// clock's passage of time while it is in use, the real steady clock
// otherwise).
struct MachineDay {
  bool set = false;
  std::int64_t dayMsAtBase = 0;
  std::int64_t steadyAtBase = 0;
};
MachineDay machineDay;

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

constexpr CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(CivilFromDays(DaysFromCivil(2000, 2, 29)).day == 29);

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

std::int64_t CivilMs(const DateTime& t) {
  std::int64_t days = DaysFromCivil(t.year, t.month, t.day);
  std::int64_t seconds = (static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second;
  return days * kMsPerDay + seconds * kMsPerSecond + t.hundredths * kMsPerHundredth;
}

DateTime FromCivilMs(std::int64_t ms) {
  std::int64_t days = FloorDiv(ms, kMsPerDay);
  std::int64_t inDay = ms - days * kMsPerDay;
  CivilDate date = CivilFromDays(days);
  DateTime t;
  t.year = static_cast<std::uint16_t>(date.year);
  t.month = static_cast<std::uint8_t>(date.month);
  t.day = static_cast<std::uint8_t>(date.day);
  std::int64_t seconds = inDay / kMsPerSecond;
  t.hour = static_cast<std::uint8_t>(seconds / 3600);
  t.minute = static_cast<std::uint8_t>(seconds / 60 % 60);
  t.second = static_cast<std::uint8_t>(seconds % 60);
  t.hundredths = static_cast<std::uint8_t>(inDay % kMsPerSecond / kMsPerHundredth);
  return t;
}

std::int64_t RealMonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kMsPerSecond + now.tv_nsec / kNsPerMs;
}

}  // namespace

DateTime ClockNow() {
  if (fake.active) return FromCivilMs(fake.civilMs);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The door reads the clock for every character it writes (the tick
  // timers); the calendar conversion is done once a second.
  static time_t convertedSecond = -1;
  static tm local{};
  if (now.tv_sec != convertedSecond) {
    localtime_r(&now.tv_sec, &local);
    convertedSecond = now.tv_sec;
  }
  DateTime t;
  t.year = static_cast<std::uint16_t>(local.tm_year + 1900);
  t.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  t.day = static_cast<std::uint8_t>(local.tm_mday);
  t.hour = static_cast<std::uint8_t>(local.tm_hour);
  t.minute = static_cast<std::uint8_t>(local.tm_min);
  // A leap second (60) reads as the last second of its minute, as on a PC.
  t.second = static_cast<std::uint8_t>(std::min(local.tm_sec, 59));
  t.hundredths = static_cast<std::uint8_t>(now.tv_nsec / (kNsPerMs * kMsPerHundredth));
  return t;
}

// Changing between the real and the fake clock sets the machine's day
// again, as a new machine would start.
void ClockUseFake(const DateTime& start) {
  fake.active = true;
  fake.civilMs = CivilMs(start);
  machineDay.set = false;
}

// The real clock cannot be moved; advancing it does nothing.  A backward
// advance sets the calendar back only: time never runs backwards.
void ClockAdvance(std::int64_t milliseconds) {
  if (!fake.active) return;
  fake.civilMs += milliseconds;
  if (milliseconds > 0) fake.advancedMs += milliseconds;
}

void ClockStep(std::int64_t milliseconds) {
  if (fake.active) fake.civilMs += milliseconds;
}

void ClockUseReal() {
  fake.active = false;
  machineDay.set = false;
}

bool ClockIsFake() { return fake.active; }

// The fake clock's forward moves stay in the count after ClockUseReal, so
// it never runs backwards.
std::int64_t MonotonicMs() { return RealMonotonicMs() + fake.advancedMs; }

std::int64_t MachineDayMs() {
  const std::int64_t steady = fake.active ? fake.advancedMs : RealMonotonicMs();
  if (!machineDay.set) {
    DateTime t = ClockNow();
    t.year = 1970;
    t.month = 1;
    t.day = 1;
    machineDay.dayMsAtBase = CivilMs(t);
    machineDay.steadyAtBase = steady;
    machineDay.set = true;
  }
  return (machineDay.dayMsAtBase + (steady - machineDay.steadyAtBase)) % kMsPerDay;
}

std::int64_t SteadyNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kMsPerSecond * kNsPerMs + now.tv_nsec;
}

// A pause is no clock of its own: each step is one wait of the platform's
// (PlatformPauseStep) that ends at the pause's end or earlier for what the
// machine's devices must do meanwhile (bytes to move on a line, a chip's
// time-out, the screen share, a typed key, a termination signal); the next
// step goes on to the same end.  The end is kept in nanoseconds, so no
// rounding ends a pause before its time.
void Delay(std::uint32_t milliseconds) {
  ConsoleFlush();
  if (fake.active) {
    ClockAdvance(milliseconds);
    PlatformCheckSignals();
    return;
  }
  const std::int64_t endNs = SteadyNs() + static_cast<std::int64_t>(milliseconds) * kNsPerMs;
  while (true) {
    PlatformCheckSignals();
    if (SteadyNs() >= endNs) return;
    PlatformPauseStep(endNs);
  }
}

// The terminal has one bell and no pitch; a tone of 0 Hz is silence.
void Tone(std::uint16_t hertz, std::uint32_t milliseconds) {
  if (hertz != 0) ConsoleBell();
  Delay(milliseconds);
}
