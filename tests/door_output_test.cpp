// Text output: the exact ANSI texts sent to the caller, what the local
// screen shows, line counting and the page pause, and a slow line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "door/input.h"
#include "door/output.h"
#include "tests/support/door_fixture.h"

namespace {

class DoorOutput : public ::testing::Test {
 protected:
  void SetUp() override { ArmDoor(false, 3); }
};

struct ColourCase {
  const char* name;
  void (*action)();
  std::string expected;
};

TEST_F(DoorOutput, ColourAndCursorSequences) {
  const ColourCase cases[] = {
      {"colour 7 on 0", [] { DoorSetColor(7, 0); }, Esc("[0;37;40m")},
      {"colour 8 on 0", [] { DoorSetColor(8, 0); }, Esc("[1;30;40m")},
      {"colour 12 on 0", [] { DoorSetColor(12, 0); }, Esc("[1;31;40m")},
      {"colour 15 on 0", [] { DoorSetColor(15, 0); }, Esc("[1;37;40m")},
      {"colour 0 on 4", [] { DoorSetColor(0, 4); }, Esc("[0;30;41m")},
      {"background 11 is 3", [] { DoorSetColor(0, 11); }, Esc("[0;30;46m")},
      {"foreground 7", [] { DoorSetForeground(7); }, Esc("[0;37m")},
      {"foreground 14", [] { DoorSetForeground(14); }, Esc("[1;33m")},
      {"background 4", [] { DoorSetBackground(4); }, Esc("[41m")},
      {"background 9 is 1", [] { DoorSetBackground(9); }, Esc("[44m")},
      {"background 8 is 0", [] { DoorSetBackground(8); }, Esc("[40m")},
      {"goto 1,19 row first", [] { DoorGotoXY(1, 19); }, Esc("[19;1f")},
      {"goto 80,23", [] { DoorGotoXY(80, 23); }, Esc("[23;80f")},
      {"clear to end of line", [] { DoorClearToEol(); }, Esc("[K")},
      {"clear screen is a form feed", [] { DoorClearScreen(); }, "\f"},
  };
  for (const ColourCase& c : cases) {
    SetUp();
    c.action();
    EXPECT_EQ(Fake().sent, c.expected) << c.name;
  }
}

TEST_F(DoorOutput, LocalScreenFollowsColoursAndMoves) {
  DoorSetColor(14, 1);
  EXPECT_EQ(ScreenAttr(), 0x1E);
  EXPECT_EQ(DoorState.CurrentForeground, 14);
  EXPECT_EQ(DoorState.CurrentBackground, 1);
  DoorSetBackground(12);
  EXPECT_EQ(ScreenAttr(), 0x4E);
  EXPECT_EQ(DoorState.CurrentBackground, 4);
  DoorGotoXY(10, 5);
  EXPECT_EQ(ScreenWhereX(), 10);
  EXPECT_EQ(ScreenWhereY(), 5);
  EXPECT_EQ(DoorState.LineCount, 5);
  // Row 24 lies outside the door's window: the local cursor stays, the
  // caller still gets the move.
  Fake().sent.clear();
  DoorGotoXY(3, 24);
  EXPECT_EQ(ScreenWhereX(), 10);
  EXPECT_EQ(ScreenWhereY(), 5);
  EXPECT_EQ(Fake().sent, Esc("[24;3f"));
}

TEST_F(DoorOutput, ForegroundSentOnlyWhenItChanges) {
  DoorSetForeground(14);
  DoorSetForeground(14);
  EXPECT_EQ(Fake().sent, Esc("[1;33m"));
  // DoorSetColor neither reads nor changes what was last sent.
  Fake().sent.clear();
  DoorSetColor(7, 0);
  DoorSetForeground(14);
  EXPECT_EQ(Fake().sent, Esc("[0;37;40m"));
  EXPECT_EQ(ScreenAttr() & 0x0F, 7) << "the local colour is not changed either";
  // A cleared screen forgets it.
  Fake().sent.clear();
  DoorClearScreen();
  DoorSetForeground(14);
  EXPECT_EQ(Fake().sent, "\f" + Esc("[1;33m"));
}

TEST_F(DoorOutput, LocalModeBuildsNoAnsiText) {
  ArmDoor(true, 3);
  ScreenGotoXY(5, 5);
  ScreenWrite("X");
  DoorSetColor(12, 0);
  DoorSetForeground(14);
  DoorSetBackground(2);
  DoorGotoXY(1, 3);
  DoorClearToEol();
  DoorWrite("hello");
  DoorClearScreen();
  EXPECT_EQ(Fake().sent, "");
  EXPECT_EQ(Fake().transReadyCalls, 0);
  EXPECT_EQ(ScreenAttr(), 0x2E);
  EXPECT_EQ(RowText(1), "") << "the window was cleared without a form feed";
  EXPECT_EQ(ScreenWhereX(), 1);
  EXPECT_EQ(ScreenWhereY(), 1);
}

TEST_F(DoorOutput, TextReachesCallerAndLocalScreen) {
  DoorGotoXY(1, 1);
  Fake().sent.clear();
  DoorWrite("Duskmire");
  DoorWriteLn(" house");
  EXPECT_EQ(Fake().sent, "Duskmire house\r\n");
  EXPECT_EQ(RowText(1), "Duskmire house");
  EXPECT_EQ(ScreenWhereY(), 2);
  EXPECT_EQ(DoorState.LineCount, 2);
}

TEST_F(DoorOutput, PlainTextEchoShowsSequencesRaw) {
  ArmDoor(false, 1);
  DoorSetColor(7, 0);
  EXPECT_EQ(Fake().sent, Esc("[0;37;40m"));
  EXPECT_EQ(ScreenPeekCell(1, 1).ch, 27) << "the escape character shows as its glyph";
  EXPECT_EQ(RowText(1).substr(1), "[0;37;40m");
}

TEST_F(DoorOutput, AnsiEchoInterpretsSequences) {
  DoorWrite("ab");
  DoorSetColor(12, 0);
  DoorWrite("c");
  EXPECT_EQ(RowText(1), "abc");
  EXPECT_EQ(ScreenPeekCell(3, 1).attr, 0x0C);
}

TEST_F(DoorOutput, LongLinesLoseTheirLineEnd) {
  const struct {
    std::size_t length;
    std::string end;
  } cases[] = {{253, "\r\n"}, {254, "\r"}, {255, ""}, {300, ""}};
  for (const auto& c : cases) {
    SetUp();
    DoorWriteLn(std::string(c.length, 'x'));
    std::string expected = std::string(c.length > 255 ? 255 : c.length, 'x') + c.end;
    EXPECT_EQ(Fake().sent, expected) << c.length;
    EXPECT_EQ(DoorState.LineCount, 2) << "the line is counted either way";
  }
}

TEST_F(DoorOutput, TwentyTwoLinesDoNotPause) {
  for (int i = 0; i < 22; ++i) DoorWriteLn("line");
  EXPECT_EQ(Fake().sent.find("<More>"), std::string::npos);
  EXPECT_EQ(DoorState.LineCount, 23);
}

TEST_F(DoorOutput, TwentyThreeLinesPauseAndClear) {
  KeyboardInject("x");
  for (int i = 0; i < 23; ++i) DoorWriteLn("line");
  const std::string blanking = "<More>\b\b\b\b\b\b      \b\b\b\b\b\b\f";
  ASSERT_GE(Fake().sent.size(), blanking.size());
  EXPECT_EQ(Fake().sent.substr(Fake().sent.size() - blanking.size()), blanking);
  EXPECT_FALSE(KeyPressed()) << "the key was taken";
  EXPECT_EQ(DoorState.LineCount, 1);
  EXPECT_EQ(RowText(1), "") << "the following text starts on a cleared window";
}

TEST_F(DoorOutput, MoveThenFourLinesReachesThePause) {
  KeyboardInject("x");
  DoorGotoXY(1, 20);
  for (int i = 0; i < 3; ++i) DoorWriteLn("a");
  EXPECT_EQ(Fake().sent.find("<More>"), std::string::npos);
  DoorWriteLn("a");
  EXPECT_NE(Fake().sent.find("<More>"), std::string::npos);
}

TEST_F(DoorOutput, MoveBelowThePageCountNeverPauses) {
  DoorGotoXY(1, 24);
  for (int i = 0; i < 5; ++i) DoorWriteLn("a");
  EXPECT_EQ(Fake().sent.find("<More>"), std::string::npos);
  EXPECT_EQ(DoorState.LineCount, 29);
}

TEST_F(DoorOutput, SlowLineWaitsInsteadOfDropping) {
  DoorGotoXY(1, 1);
  Fake().sent.clear();
  Fake().transBusyPolls = 500;
  DoorWrite("slow");
  EXPECT_EQ(Fake().sent, "slow") << "no character is lost while the port is busy";
  EXPECT_EQ(RowText(1), "slow");
  EXPECT_GT(Fake().transReadyCalls, 500);
}

TEST_F(DoorOutput, CarrierLostWhileWaitingForRoomEndsTheVisit) {
  EXPECT_EXIT(
      {
        InstallDumpAtExit();
        PortDriver.PortTransReady = [](ComPort*) {
          if (++Fake().transReadyCalls == 50) Fake().carrier = false;
          return false;
        };
        DoorPutChar('a');
        std::abort();
      },
      ::testing::ExitedWithCode(0), "SCREEN\\[.*Carrier Dropped, returning TO BBS\\..*\\]SENT\\[\\]");
}

// A caller whose client has stopped reading: the port has no room until
// the test gives it some.  The output wait gives a time slice away on every
// pass (55 ms on the fake clock), and each slice runs the script's step for
// its number: the sysop's keys, looks at the screen, the room coming back.
class StalledLine : public DoorOutput {
 protected:
  void SetUp() override {
    DoorOutput::SetUp();
    Stall();
    SoftwareInterruptService old = SetSoftwareInterrupt(kIntMultiplex, Slice);
    if (old != Slice) saved = old;
    // A visit that ends here must not pass for a test that ran through.
    ExitProc = [] {
      std::fputs("the visit ended\n", stderr);
      std::abort();
    };
  }
  void TearDown() override {
    SetSoftwareInterrupt(kIntMultiplex, saved);
    ExitProc = nullptr;
  }
  static void Stall() {
    slices = 0;
    stalled = true;
    script = nullptr;
    PortDriver.PortTransReady = [](ComPort*) { return !stalled; };
  }
  static void Slice(Registers& regs) {
    ++slices;
    if (script != nullptr) script(slices);
    saved(regs);
  }
  // The time left as the status line shows it, columns 70-78.
  static std::string TimeShown() {
    std::string text;
    for (std::uint8_t column = 70; column <= 78; ++column) text += static_cast<char>(ScreenPeekCell(column, 25).ch);
    return text;
  }
  static inline int slices = 0;
  static inline bool stalled = true;
  static inline void (*script)(int slice) = nullptr;
  static inline SoftwareInterruptService saved = nullptr;
  static inline std::int64_t keyAtMs = 0;
};

const std::string kF1 = std::string("\0;", 2);
const std::string kF2 = std::string("\0<", 2);
const std::string kF7 = std::string("\0A", 2);
const std::string kF8 = std::string("\0B", 2);
const std::string kF10 = std::string("\0D", 2);

TEST_F(StalledLine, TheClockAndTheSysopsKeysGoOn) {
  static std::string first, later, afterF7, afterF8, statusAfterF1;
  script = [](int slice) {
    switch (slice) {
      case 20:
        first = TimeShown();
        break;
      case 60:
        later = TimeShown();
        KeyboardInject(kF7);
        break;
      case 80:
        afterF7 = TimeShown();
        KeyboardInject(kF8 + kF8);
        break;
      case 100:
        afterF8 = TimeShown();
        KeyboardInject(kF1);
        break;
      case 101:
        statusAfterF1 = RowText(25);
        stalled = false;
        break;
      default:
        break;
    }
  };
  DoorPutChar('a');
  EXPECT_EQ(Fake().sent, "a") << "the character waited for room";
  EXPECT_EQ(slices, 101);
  EXPECT_EQ(first.substr(0, 8), "    59:5") << "the time left is shown while the line is stalled";
  EXPECT_EQ(later.substr(0, 8), "    59:5");
  EXPECT_NE(first, later) << "and counts down";
  EXPECT_EQ(afterF7.substr(0, 8), "    61:5") << "F7";
  EXPECT_EQ(afterF8.substr(0, 8), "    57:5") << "F8 twice";
  EXPECT_EQ(statusAfterF1.rfind("F1-Statline, F2-Chat", 0), 0u) << "F1: " << statusAfterF1;
}

// F2 in the output wait does not cut the chat into the game's output: the
// chat starts at the next key read, and returns its 3 there.  Keys typed
// meanwhile are kept, in order, for the key reads that follow (here the
// chat's), and a key the caller typed is not lost to them.
TEST_F(StalledLine, TheChatAndTypedKeysWaitForTheNextKeyRead) {
  script = [](int slice) {
    if (slice == 5) KeyboardInject(kF2);
    if (slice == 10) KeyboardInject("h");
    if (slice == 15) KeyboardInject("i");
    if (slice == 20) KeyboardInject("\x1b");
    if (slice == 25) stalled = false;
  };
  Fake().holdTyping = nullptr;
  CallerTypes("z");
  DoorWrite(Esc("[1;33m"));
  EXPECT_EQ(Fake().sent, Esc("[1;33m")) << "the colour sequence went out whole, no chat inside it";
  EXPECT_FALSE(DoorState.ChatActive);
  std::uint8_t ch = 0;
  DoorReadKey(ch);
  EXPECT_EQ(ch, 3) << "the chat ran in the key read";
  const std::size_t banner = Fake().sent.find("With a blinding FLASH!");
  ASSERT_NE(banner, std::string::npos);
  EXPECT_NE(Fake().sent.find("hi\x1b", banner), std::string::npos) << "the keys typed while the line was stalled";
  DoorReadKey(ch);
  EXPECT_EQ(ch, 'z') << "the caller's key came after them";
}

// F10 ends the visit at once on a line that takes nothing: the end's own
// lines do not wait for room (they are dropped), nor for a key at a
// "<More>" pause when they end a page.
TEST_F(StalledLine, F10EndsTheVisitAtOnce) {
  const struct {
    const char* where;
    std::int16_t lineCount;
  } cases[] = {
      {"at the top of a page", 1},
      {"on the last line of a page", 22},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          DoorState.LineCount = c.lineCount;
          script = [](int slice) {
            if (slice != 20) return;
            KeyboardInject(kF10);
            keyAtMs = MonotonicMs();
          };
          ExitProc = [] {
            bool more = false;
            for (std::uint8_t row = 1; row <= 25; ++row)
              more = more || RowText(row).find("<More>") != std::string::npos;
            std::fprintf(stderr, "ended %lld ms after F10, <More> shown %d\n",
                         static_cast<long long>(MonotonicMs() - keyAtMs), more);
          };
          InstallDumpAtExit();
          DoorPutChar('a');
          std::abort();
        },
        ::testing::ExitedWithCode(0),
        "SCREEN\\[.*Returning TO BBS, please stAND-by\\.\\.\\.\\.\\|.*\\]SENT\\[\\]\n"
        "ended [0-9]{1,3} ms after F10, <More> shown 0\n")
        << c.where;
  }
}

// The time limit runs out while the line takes nothing: the visit ends with
// its message and pause, instead of waiting for room until the three
// minutes of inactivity are up.
TEST_F(StalledLine, TheTimeLimitEndsTheVisitWithoutWaitingForRoom) {
  ArmDoor(false, 3, 1);
  Stall();
  EXPECT_EXIT(
      {
        keyAtMs = MonotonicMs();
        ExitProc = [] {
          std::fprintf(stderr, "ended after %lld s\n", static_cast<long long>((MonotonicMs() - keyAtMs) / 1000));
        };
        InstallDumpAtExit();
        DoorPutChar('a');
        std::abort();
      },
      ::testing::ExitedWithCode(0),
      "SCREEN\\[.*\\(\\*\\*\\* Time limit exceeded \\*\\*\\*\\)\\|.*\\]SENT\\[\\]\nended after 6[0-2] s\n");
}

TEST_F(DoorOutput, RefusedCharacterEndsTheVisitLocallyOnly) {
  EXPECT_EXIT(
      {
        InstallDumpAtExit();
        DoorWrite("ok");
        Fake().putCharStatus = kStatusTxFull;
        DoorPutChar('a');
        std::abort();
      },
      ::testing::ExitedWithCode(0), "SCREEN\\[ok\\|Failed TO PutChar!\\|.*\\]SENT\\[ok\\]");
}

TEST_F(DoorOutput, BeforeTheDoorIsReadyOnlyTheLocalEchoRuns) {
  DoorState.WatchdogsArmed = false;
  Fake().carrier = false;
  NewTimerSecs(DoorState.TimeLimitTimer, -1);
  DoorWriteLn("The INFO.* file was ** NOT ** found!!!");
  EXPECT_EQ(Fake().sent, "");
  EXPECT_EQ(RowText(1), "The INFO.* file was ** NOT ** found!!!");
}

}  // namespace
