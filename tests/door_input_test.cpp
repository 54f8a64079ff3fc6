// Keys from both sides, the sysop's function keys, line editing, and the
// ends of a visit, on the fake line and the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "door/input.h"
#include "door/output.h"
#include "door/status.h"
#include "platform/bios/ticks.h"
#include "platform/console/console.h"
#include "serial/timer.h"
#include "tests/support/door_fixture.h"
#include "tests/support/shown_on_terminal.h"

namespace {

const std::string kF2 = std::string("\0<", 2);
const std::string kF7 = std::string("\0A", 2);
const std::string kF8 = std::string("\0B", 2);
const std::string kF10 = std::string("\0D", 2);
const std::string kUp = std::string("\0H", 2);

class DoorInput : public ::testing::Test {
 protected:
  void SetUp() override { ArmDoor(false, 3); }
};

std::uint8_t ReadOneKey() {
  std::uint8_t ch = 0;
  DoorReadKey(ch);
  return ch;
}

TEST_F(DoorInput, KeysFromEitherSide) {
  CallerTypes("r");
  EXPECT_EQ(ReadOneKey(), 'r');
  EXPECT_TRUE(DoorState.KeyFromRemote);
  KeyboardInject("l");
  EXPECT_EQ(ReadOneKey(), 'l');
  EXPECT_FALSE(DoorState.KeyFromRemote);
  DoorState.LineCount = 9;
  KeyboardInject("x");
  ReadOneKey();
  EXPECT_EQ(DoorState.LineCount, 1);
}

TEST_F(DoorInput, LocalKeyWinsAPassAndTheCallersIsLost) {
  Fake().holdTyping = nullptr;
  CallerTypes("r");
  KeyboardInject("l");
  EXPECT_EQ(ReadOneKey(), 'l');
  EXPECT_TRUE(Fake().typed.empty()) << "the caller's character was taken and dropped";
}

TEST_F(DoorInput, SecondOfTwoWaitingLocalKeysIsReturned) {
  KeyboardInject("ab");
  EXPECT_EQ(ReadOneKey(), 'b');
}

// A paste, or keys typed faster than the door reads them, reaches the
// console terminal as one burst of bytes: every key of it arrives, in order,
// whether the caller is on the line or the visit is local.
TEST_F(DoorInput, ABurstOfKeysOnTheConsoleLosesNone) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "caller on the line");
    ArmDoor(local, 3);
    KeyboardFeedTerminal("hello\r", MonotonicMs());
    String255 text;
    DoorReadLine(text);
    EXPECT_EQ(text.Str(), "hello");
    EXPECT_EQ(RowText(1), "hello");
  }
}

TEST_F(DoorInput, ExtendedKeysAreIgnored) {
  KeyboardInject(kUp);
  CallerTypes("z");
  EXPECT_EQ(ReadOneKey(), 'z');
}

TEST_F(DoorInput, SysopTimeKeys) {
  KeyboardInject(kF7);
  CallerTypes("a");
  ReadOneKey();
  EXPECT_EQ(RemainingSecs(DoorState.TimeLimitTimer), 3600 + 120);
  KeyboardInject(kF8);
  KeyboardInject(kF8);
  CallerTypes("a");
  ReadOneKey();
  EXPECT_EQ(RemainingSecs(DoorState.TimeLimitTimer), 3600 - 120);
}

TEST_F(DoorInput, F8WithLessThanTwoMinutesEndsAtTheNextCheck) {
  ArmDoor(false, 3, 1);
  EXPECT_EXIT(
      {
        InstallDumpAtExit();
        KeyboardInject(kF8);
        CallerTypes("a");
        ReadOneKey();
        std::abort();
      },
      ::testing::ExitedWithCode(0),
      "SCREEN\\[\\|\\(\\*\\*\\* Time limit exceeded \\*\\*\\*\\)\\|.*0:00\\|\\]"
      "SENT\\[\\(\\*\\*\\* Time limit exceeded \\*\\*\\*\\)\\^M\\^J\\^M\\^J\\]");
}

TEST_F(DoorInput, TimeLimitEndIsEnteredOnce) {
  ArmDoor(false, 3, 0);
  ClockAdvance(1000);
  EXPECT_EXIT(
      {
        InstallDumpAtExit();
        DoorPutChar('x');
        std::abort();
      },
      ::testing::ExitedWithCode(0),
      "SCREEN\\[\\|\\(\\*\\*\\* Time limit exceeded \\*\\*\\*\\)\\|.*SENT\\[\\(\\*\\*\\* Time limit exceeded "
      "\\*\\*\\*\\)\\^M\\^J\\^M\\^J\\]");
}

TEST_F(DoorInput, F10ReturnsToTheBbs) {
  EXPECT_EXIT(
      {
        InstallDumpAtExit();
        KeyboardInject(kF10);
        ReadOneKey();
        std::abort();
      },
      ::testing::ExitedWithCode(0), "SENT\\[\\^M\\^JReturning TO BBS, please stAND-by\\.\\.\\.\\.\\^M\\^J\\]");
}

TEST_F(DoorInput, CarrierLostWhileWaiting) {
  EXPECT_EXIT(
      {
        InstallDumpAtExit();
        PortDriver.PortCharReady = [](ComPort*) {
          Fake().carrier = false;
          return false;
        };
        ReadOneKey();
        std::abort();
      },
      ::testing::ExitedWithCode(0), "SCREEN\\[\\|Carrier Dropped, returning TO BBS\\.\\|\\|.*SENT\\[\\]");
}

TEST_F(DoorInput, ThreeMinutesWithoutTheCallerEndEvenWhileTheSysopTypes) {
  EXPECT_EXIT(
      {
        InstallDumpAtExit();
        for (int second = 0; second < 200; ++second) {
          KeyboardInject("s");
          ReadOneKey();
          ClockAdvance(1000);
        }
        std::abort();
      },
      ::testing::ExitedWithCode(0), "SCREEN\\[\\|Keyboard Timeout!\\|\\|.*SENT\\[\\]");
}

TEST_F(DoorInput, IdleCallerTimesOutInTheWait) {
  EXPECT_EXIT(
      {
        InstallDumpAtExit();
        ReadOneKey();  // nobody types: the fake clock runs on at each time slice
        std::abort();
      },
      ::testing::ExitedWithCode(0), "Keyboard Timeout!");
}

TEST_F(DoorInput, CallerKeysRestartTheInactivityTimer) {
  for (int minute = 0; minute < 10; ++minute) {
    ClockAdvance(60000);
    CallerTypes("k");
    EXPECT_EQ(ReadOneKey(), 'k');
  }
  EXPECT_GT(RemainingSecs(DoorState.InactivityTimer), 170);
}

TEST_F(DoorInput, LocalModeNeverEndsByItself) {
  ArmDoor(true, 3, 0);
  DoorState.Port = nullptr;
  ClockAdvance(3600 * 1000);
  DoorWrite("still here");
  KeyboardInject("q");
  EXPECT_EQ(ReadOneKey(), 'q');
  EXPECT_EQ(RowText(1), "still here");
}

TEST_F(DoorInput, ReceiveErrorShowsLineErrorAndUsesTheCharacter) {
  Fake().getCharStatus = kStatusRxParity;
  CallerTypes("xyz");
  EXPECT_EQ(ReadOneKey(), 'x');
  EXPECT_EQ(Fake().flushInputCalls, 1);
  EXPECT_TRUE(Fake().typed.empty()) << "the receive buffer was emptied";
  EXPECT_EQ(RowText(3), "LineError");
  EXPECT_EQ(Fake().sent, "") << "the caller is not told";
}

TEST_F(DoorInput, LineEditing) {
  const struct {
    const char* name;
    std::string typed;
    std::string text;
    std::string echo;
  } cases[] = {
      {"plain", "abc\r", "abc", "abc\r\n"},
      {"backspace", "ab\b\bc\r", "c", "ab\b \b\b \bc\r\n"},
      {"backspace on empty writes nothing", "\b\bq\r", "q", "q\r\n"},
      {"tab passes", "a\tb\r", "a\tb", "a\tb\r\n"},
      {"others become a point", std::string("a\x01\x1b\xe9\x7f", 5) + "\r", "a....", "a....\r\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    CallerTypes(c.typed);
    String255 text;
    DoorReadLine(text);
    EXPECT_EQ(text.Str(), c.text) << c.name;
    EXPECT_EQ(Fake().sent, c.echo) << c.name;
  }
}

TEST_F(DoorInput, FullLineStillEchoes) {
  CallerTypes(std::string(258, 'w') + "\r");
  String255 text;
  DoorReadLine(text);
  EXPECT_EQ(text.Size(), 255u);
  EXPECT_EQ(Fake().sent, std::string(258, 'w') + "\r\n");
}

TEST_F(DoorInput, ChatDuringALineAddsAPoint) {
  // The caller types the line only after the sysop has left the chat.
  Fake().holdTyping = [] { return DoorState.ChatActive || Fake().sent.find("FLASH") == std::string::npos; };
  CallerTypes("ab\r");
  KeyboardInject(kF2 + "\x1b");
  String255 text;
  DoorReadLine(text);
  EXPECT_EQ(text.Str(), ".ab");
}

TEST_F(DoorInput, SecondF2InsideTheChatIsIgnored) {
  KeyboardInject(kF2 + "\x1b");
  std::uint8_t ch = 0;
  SysopFunctionKey(2, ch);
  EXPECT_EQ(ch, 3) << "the interrupted read gets the character 3";
  EXPECT_FALSE(DoorState.ChatActive);
  const std::string banner = "With a blinding FLASH!";
  std::size_t first = Fake().sent.find(banner);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(Fake().sent.find(banner, first + 1), std::string::npos) << "no chat inside the chat";
}

// What the door tells the idle wait about its timers: ticks until the next
// change the polls would see.  With 40 ticks left the time text reads 2 s
// until 27 ticks are left (13 ticks on); at 46 and 28 ticks it moves at the
// next tick.  With 9 or fewer ticks left the text stays at 0:00, and only
// the time limit's end is ahead.  The inactivity end counts when it comes
// first, and only with a caller on the line.
// The time text is a deadline only while someone can see the screen: with
// no console terminal and no watcher the idle sleeps on to the visit's own
// ends (or without a limit, locally).
TEST_F(DoorInput, NextTimerChangeForTheIdleWait) {
  struct Case {
    const char* what;
    bool seen;
    bool local;
    std::int32_t limitTicks, inactivityTicks;
    std::int16_t timeSkip;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"the time text's next second", true, false, 40, 3277, 0, 13},
      {"the second changes at the next tick", true, false, 46, 3277, 0, 1},
      {"the last second before 0:00", true, false, 28, 3277, 0, 1},
      {"0:00 shown: the time limit's end", true, false, 9, 3277, 0, 10},
      {"the time limit at its expiry tick", true, false, 0, 3277, 0, 1},
      {"the inactivity end comes first", true, false, 1000, 2, 0, 3},
      {"local: only the time text", true, true, 1000, 2, 0, 8},
      {"local at 0:00: nothing changes", true, true, 9, 2, 0, -1},
      {"the time text's skip count runs: one tick", true, false, 40, 3277, 4, 1},
      {"unseen: the time limit's end, not the next second", false, false, 40, 3277, 0, 41},
      {"unseen: the inactivity end", false, false, 1000, 2, 0, 3},
      {"unseen: the skip count is no deadline", false, false, 40, 3277, 4, 41},
      {"unseen and local: nothing", false, true, 1000, 2, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ShownOnTerminal> terminal;
    if (c.seen) terminal.emplace();
    ArmDoor(c.local, 3);
    NewTimer(DoorState.TimeLimitTimer, c.limitTicks);
    NewTimer(DoorState.InactivityTimer, c.inactivityTicks);
    DoorState.TimeSkip = c.timeSkip;
    EXPECT_EQ(ConsoleScreenSeen(), c.seen);
    EXPECT_EQ(DoorNextTimerChange(), c.expected);
  }
  ArmDoor(false, 3);
  NewTimer(DoorState.TimeLimitTimer, 5);
  DoorState.TimeSkip = 0;
  ClockAdvance(1000);  // expired: the polls end the visit at once
  EXPECT_EQ(DoorNextTimerChange(), 0);
}

// On the real clock, with the door's deadline provider set as DoorOpen sets
// it: a silent caller's key wait sleeps until the time text's next second
// instead of one tick at a time, and the text still moves every second.
namespace realclock {
std::int64_t releaseAtMs = 0;
std::set<std::string> timeTexts;
bool HoldUntilRelease() {
  timeTexts.insert(DoorState.TimeText.Str());
  return MonotonicMs() < releaseAtMs;
}
}  // namespace realclock

TEST_F(DoorInput, TheKeyWaitSleepsUntilTheTimeTextMoves) {
  const ShownOnTerminal terminal;
  ClockUseReal();  // the timers start again on the real clock
  NewTimerSecs(DoorState.TimeLimitTimer, 3600);
  NewTimerSecs(DoorState.InactivityTimer, 180);
  PlatformSetIdleDeadline(DoorNextTimerChange);
  DoorState.TimeSkip = 0;
  CallerTypes("k");
  realclock::timeTexts.clear();
  realclock::releaseAtMs = MonotonicMs() + 3300;
  Fake().holdTyping = realclock::HoldUntilRelease;
  InterruptLogging = true;
  InterruptLog.clear();
  EXPECT_EQ(ReadOneKey(), 'k');
  InterruptLogging = false;
  PlatformSetIdleDeadline(nullptr);
  const auto slices = std::count(InterruptLog.begin(), InterruptLog.end(), InterruptCall{kIntMultiplex, 0x1680});
  // One slice a tick would be 60; one a second, 3 or 4.
  EXPECT_LE(slices, 12) << "the idle wait woke about every tick";
  // 3.3 s: at least three seconds shown after the first.
  EXPECT_GE(realclock::timeTexts.size(), 4U) << "the time text stood still";
}

// With nobody to see the screen, a silent caller's key wait sleeps through
// the time text's seconds to the first end of the visit, here three minutes
// without input cut to five seconds: a slice or two instead of one a
// second.
namespace realclock {
void ReportSlices() {
  const auto slices = std::count(InterruptLog.begin(), InterruptLog.end(), InterruptCall{kIntMultiplex, 0x1680});
  fputs(("SLICES " + std::to_string(slices) + "\n").c_str(), stderr);
}
}  // namespace realclock

TEST_F(DoorInput, UnseenTheKeyWaitSleepsToTheVisitsEnd) {
  EXPECT_EXIT(
      {
        ClockUseReal();
        ASSERT_FALSE(ConsoleScreenSeen());
        PlatformSetIdleDeadline(DoorNextTimerChange);
        NewTimerSecs(DoorState.TimeLimitTimer, 3600);
        NewTimerSecs(DoorState.InactivityTimer, 5);
        DoorState.TimeSkip = 0;
        InterruptLogging = true;
        InterruptLog.clear();
        ExitProc = realclock::ReportSlices;
        ReadOneKey();
        std::abort();
      },
      ::testing::ExitedWithCode(0), "SLICES [0-2]\n");
}

// The time limit ends a silent caller's wait on the real clock at its tick
// (a tick of slack for the scheduler), after the end's one-second pause.
namespace realclock {
std::int32_t expiryTick = 0;
void ReportLateness() {
  const std::int32_t late = BiosTickCount() - expiryTick - SecsToTicks(1);
  fputs(late >= 0 && late <= 3 ? "ENDED ON TIME\n" : ("ENDED LATE " + std::to_string(late) + "\n").c_str(), stderr);
}
}  // namespace realclock

TEST_F(DoorInput, TheTimeLimitEndsTheIdleWaitOnTime) {
  EXPECT_EXIT(
      {
        ClockUseReal();
        PlatformSetIdleDeadline(DoorNextTimerChange);
        NewTimerSecs(DoorState.InactivityTimer, 180);
        NewTimer(DoorState.TimeLimitTimer, 30);
        realclock::expiryTick = DoorState.TimeLimitTimer.ExpiryTick;
        ExitProc = realclock::ReportLateness;
        ReadOneKey();
        std::abort();
      },
      ::testing::ExitedWithCode(0), "ENDED ON TIME");
}

}  // namespace
