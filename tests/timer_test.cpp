// Tick timers on the day tick count, across midnight, driven by the fake
// clock.
#include "serial/timer.h"

#include <gtest/gtest.h>

#include "platform/bios/ticks.h"
#include "platform/dos/runtime.h"

namespace {

// Sets the fake clock to the moment the day count reads `tick`.
void StandAtTick(std::int32_t tick) {
  // The first hundredth of a second at which the count reaches tick.
  std::int64_t hundredths = (static_cast<std::int64_t>(tick) * 9200 + 1674) / 1675;
  // A tick lasts 9200/1675 hundredths, and rounding up is what lands inside it: tick 100 begins at
  // 549.25, so the clock is set to 550, where 549 would still read 99.
  DateTime t{1996, 3, 7, 0, 0, 0, 0};
  t.hundredths = static_cast<std::uint8_t>(hundredths % 100);
  std::int64_t seconds = hundredths / 100;
  t.second = static_cast<std::uint8_t>(seconds % 60);
  t.minute = static_cast<std::uint8_t>(seconds / 60 % 60);
  t.hour = static_cast<std::uint8_t>(seconds / 3600);
  ClockUseFake(t);
  // Ticks from 0 to 1573039 can be reached. A failed ASSERT returns from this helper only, and the
  // calling test runs on.
  ASSERT_EQ(BiosTickCount(), tick);
}

TEST(TickSource, CountsFromMidnightAndWraps) {
  ClockUseFake(DateTime{1996, 3, 7, 0, 0, 0, 0});
  EXPECT_EQ(BiosTickCount(), 0);
  ClockUseFake(DateTime{1996, 3, 7, 0, 1, 32, 0});
  EXPECT_EQ(BiosTickCount(), 1675) << "1675 ticks every 92 seconds";
  // The plain rate would give 1573043 by now, but the count has to stop at 1573039 because a day
  // is 1573040 ticks.
  ClockUseFake(DateTime{1996, 3, 7, 23, 59, 59, 99});
  EXPECT_EQ(BiosTickCount(), 1573039) << "the last tick of the day";
  ClockAdvance(10);
  EXPECT_EQ(BiosTickCount(), 0) << "midnight starts the count again";
  // The fake clock outlives the test that sets it, so each test puts the real one back for those
  // that follow.
  ClockUseReal();
}

// The wall clock set on or back while timers run (a daylight-saving change,
// NTP, the sysop): the calendar moves, the tick count and the timers see
// only the time that passed.
TEST(TickSource, AWallClockSetOnOrBackMovesNoTimer) {
  const struct {
    const char* what;
    std::int64_t stepMs;
  } cases[] = {{"autumn: an hour back", -3600000},
               {"spring: an hour on", 3600000},
               {"NTP: two seconds back", -2000},
               {"by hand: past midnight", 13 * 3600000},
               {"by hand: a day back", -86400000}};
  for (const auto& c : cases) {
    ClockUseFake(DateTime{1996, 3, 7, 12, 0, 0, 0});
    TickTimer limit, idle;
    NewTimerSecs(limit, 600);
    NewTimerSecs(idle, 180);
    ClockAdvance(60000);
    const std::int32_t before = BiosTickCount();
    const DateTime wallBefore = ClockNow();
    // ClockStep moves the calendar alone, while ClockAdvance lets time pass.
    ClockStep(c.stepMs);
    const DateTime wallAfter = ClockNow();
    // The day is part of the sum because a step of exactly one day leaves hour, minute and second
    // unchanged.
    EXPECT_NE(wallAfter.hour * 3600 + wallAfter.minute * 60 + wallAfter.second + wallAfter.day * 86400,
              wallBefore.hour * 3600 + wallBefore.minute * 60 + wallBefore.second + wallBefore.day * 86400)
        << c.what << ": the calendar moved";
    EXPECT_EQ(BiosTickCount(), before) << c.what;
    EXPECT_FALSE(TimerExpired(idle)) << c.what;
    EXPECT_EQ(RemainingSecs(idle), 120) << c.what;
    EXPECT_EQ(RemainingSecs(limit), 540) << c.what;
    ClockAdvance(119000);
    EXPECT_FALSE(TimerExpired(idle)) << c.what << ": a second before its end";
    // At exactly 180 seconds the count equals the expiry tick (786521 + 3277 = 789798), which is
    // not yet expired, so the check is made a second later.
    ClockAdvance(2000);
    EXPECT_TRUE(TimerExpired(idle)) << c.what << ": ends when its three minutes have passed";
    EXPECT_FALSE(TimerExpired(limit)) << c.what;
  }
  ClockUseReal();
}

// On the real clock the count runs with the steady clock at the PC's rate.
TEST(TickSource, TheRealCountRunsAtTheBiosRate) {
  ClockUseReal();
  const std::int64_t startMs = MonotonicMs();
  const std::int32_t start = BiosTickCount();
  while (MonotonicMs() - startMs < 1100) {
  }
  // Adding a day before the modulo keeps the difference right over midnight: from 1573030 to 10
  // gives 20.
  const std::int32_t ticks = (BiosTickCount() - start + 1573040) % 1573040;
  EXPECT_GE(ticks, 19) << "1.1 s is 20 ticks";
  EXPECT_LE(ticks, 21);
}

TEST(TickTimers, Conversions) {
  // Ticks go to the nearest second: 9 ticks are 0.49 s and give 0, 10 are 0.55 s and give 1.
  const struct {
    std::int32_t ticks, secs;
  } toSecs[] = {{0, 0}, {9, 0}, {10, 1}, {27, 1}, {28, 2}, {1092, 60}, {3277, 180}};
  for (const auto& c : toSecs) EXPECT_EQ(TicksToSecs(c.ticks), c.secs) << c.ticks;
  // The conversion itself does not cut to a day: 86400 seconds give 1573043, three ticks more than
  // the count ever runs.
  const struct {
    std::int32_t secs, ticks;
  } toTicks[] = {{1, 18}, {60, 1092}, {180, 3277}, {86400, 1573043}, {-1, -18}};
  for (const auto& c : toTicks) EXPECT_EQ(SecsToTicks(c.secs), c.ticks) << c.secs;
}

TEST(TickTimers, LengthIsCutToOneDay) {
  StandAtTick(100);
  TickTimer timer;
  NewTimer(timer, 5000000);
  EXPECT_EQ(timer.StartTick, 100);
  // ExpiryTick is not wrapped at midnight, so it may lie beyond the last tick of the day.
  EXPECT_EQ(timer.ExpiryTick, 1573140);
  NewTimerSecs(timer, 86400);
  EXPECT_EQ(timer.ExpiryTick, 100 + 1573040) << "86400 seconds are a little more than a day of ticks";
  ClockUseReal();
}

TEST(TickTimers, ZeroAndNegativeLengths) {
  StandAtTick(5000);
  TickTimer zero, negative;
  NewTimerSecs(zero, 0);
  // The expiry is 4995, already behind the count, and the time left is reported as 0, not -5.
  NewTimer(negative, -5);
  EXPECT_EQ(zero.ExpiryTick, zero.StartTick);
  EXPECT_FALSE(TimerExpired(zero)) << "not expired while the count still reads the start";
  EXPECT_TRUE(TimerExpired(negative));
  EXPECT_EQ(RemainingTicks(negative), 0);
  StandAtTick(5001);
  EXPECT_TRUE(TimerExpired(zero));
  ClockUseReal();
}

TEST(TickTimers, AcrossMidnight) {
  StandAtTick(1573000);
  TickTimer timer;
  NewTimer(timer, 100);
  EXPECT_EQ(timer.ExpiryTick, 1573100);
  // Expiry 1573100 is tick 60 of the next day. A count below the start tick belongs to that day:
  // 50 stands for 1573090, which leaves 10.
  const struct {
    std::int32_t now;
    bool expired;
    std::int32_t left;
  } steps[] = {{1573039, false, 61}, {50, false, 10}, {60, false, 0}, {61, true, 0}, {200, true, 0}};
  for (const auto& s : steps) {
    StandAtTick(s.now);
    EXPECT_EQ(TimerExpired(timer), s.expired) << s.now;
    EXPECT_EQ(RemainingTicks(timer), s.left) << s.now;
  }
  ClockUseReal();
}

TEST(TickTimers, SameDayUsesThePlainComparison) {
  StandAtTick(20);
  TickTimer timer;
  NewTimer(timer, 1000);
  StandAtTick(900);
  EXPECT_FALSE(TimerExpired(timer));
  EXPECT_EQ(RemainingTicks(timer), 120);
  // Expiry is 1020, and the timer ends one tick past it.
  StandAtTick(1021);
  EXPECT_TRUE(TimerExpired(timer));
  ClockUseReal();
}

TEST(TickTimers, RemainingSecondsRound) {
  StandAtTick(1000);
  TickTimer timer;
  NewTimer(timer, 9);
  // Zero seconds left does not mean expired: all 9 ticks are still to run here.
  EXPECT_EQ(RemainingSecs(timer), 0);
  NewTimer(timer, 10);
  EXPECT_EQ(RemainingSecs(timer), 1);
  NewTimerSecs(timer, 180);
  EXPECT_EQ(RemainingSecs(timer), 180);
  ClockUseReal();
}

}  // namespace
