// Text output: the exact ANSI texts sent to the caller, what the local
// screen shows, line counting and the page pause, and a slow line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
