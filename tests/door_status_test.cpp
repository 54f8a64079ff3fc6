// The sysop's status line, the time text and the chat, as the sysop sees
// them on the local screen and the caller on the line.
#include <gtest/gtest.h>

#include <string>

#include "door/input.h"
#include "door/output.h"
#include "door/status.h"
#include "tests/support/door_fixture.h"

namespace {

// The length 2 is needed because the text begins with a zero byte: built from the bare literal,
// the string would be empty. The zero marks an extended key and the byte after it is the scan
// code, here 0x3B for F1.
const std::string kF1 = std::string("\0;", 2);

// Reads row 25 cell by cell, with both end columns included, so trailing blanks count. RowText
// drops them, which makes this the reader to use where padding or alignment is under test.
std::string StatusText(std::uint8_t from, std::uint8_t to) {
  std::string text;
  for (std::uint8_t c = from; c <= to; ++c) text += static_cast<char>(ScreenPeekCell(c, 25).ch);
  return text;
}

class DoorStatus : public ::testing::Test {
 protected:
  // The table tests call this again for each case, so that no status mode, time text or screen
  // content is carried over from the case before.
  void SetUp() override {
    ArmDoor(false, 3);
    DoorState.UserFirstName = "JOHN";
    DoorState.UserLastName = "DOE";
    DoorState.ProgramName = "Trov Duskmire";
  }
};

TEST_F(DoorStatus, CallerLineOnTheFirstRefresh) {
  DoorGotoXY(5, 7);
  DoorSetColor(12, 0);
  // The step counts first and draws when the count has become 1, so a start at 0 makes this very
  // call the one that draws.
  DoorState.PollCount = 0;
  StatusLineStep();
  EXPECT_EQ(RowText(25).substr(0, 8), "JOHN DOE");
  EXPECT_EQ(ScreenPeekCell(1, 25).attr, 0x5F) << "white on magenta";
  EXPECT_EQ(StatusText(21, 39), "Trov Duskmire : Nod");
  // "Trov Duskmire : Node 1" has 22 characters and columns 21 to 44 are 24 cells, hence the two
  // blanks at the end of the expected text.
  EXPECT_EQ(StatusText(21, 44), "Trov Duskmire : Node 1  ");
  EXPECT_EQ(ScreenPeekCell(21, 25).attr, 0x5B) << "light cyan on magenta";
  EXPECT_EQ(ScreenPeekCell(60, 25).attr, 0x5B) << "the row is painted to its end";
  // Window, colours and cursor are put back.
  EXPECT_EQ(Screen.windowBottom, kDoorWindowBottom);
  EXPECT_EQ(ScreenWhereX(), 5);
  EXPECT_EQ(ScreenWhereY(), 7);
  // 0x0C is colour 12 on 0, as set before the step. The step paints in 0x5F and 0x5B, so the check
  // fails if it leaves one of its own colours behind.
  EXPECT_EQ(ScreenAttr(), 0x0C);
  EXPECT_EQ(Fake().sent.find("JOHN"), std::string::npos) << "the caller never sees the status line";
  EXPECT_FALSE(DoorState.StatusRedraw);
}

TEST_F(DoorStatus, LocalModeSaysSo) {
  ArmDoor(true, 3);
  DoorState.ProgramName = "Trov Duskmire";
  StatusLineStep();
  // Index 20 of the row's text is column 21, where the program name starts; the caller's name
  // before it is not part of this check.
  EXPECT_EQ(RowText(25).substr(20), "Trov Duskmire : Local on node 1");
}

TEST_F(DoorStatus, RefreshOnlyWhenThePollCountBecomesOne) {
  DoorState.PollCount = 1;
  StatusLineStep();
  EXPECT_EQ(RowText(25), "") << "2 is not a refresh";
  // From 1000 the count goes to 0 and not to 1, so this step draws nothing either. It takes one
  // more step, from 0 to 1, to bring the line back.
  DoorState.PollCount = 1000;
  StatusLineStep();
  EXPECT_EQ(DoorState.PollCount, 0);
  StatusLineStep();
  EXPECT_NE(RowText(25), "");
}

TEST_F(DoorStatus, F1TogglesAndRedrawsAtOnce) {
  StatusLineStep();
  std::uint8_t ch = 0;
  // No StatusLineStep follows the key, so the new line can only have been drawn inside
  // SysopFunctionKey. The 0 left in ch means that the game gets no key from it.
  SysopFunctionKey(1, ch);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(RowText(25), "F1-Statline, F2-Chat, F7-Inc, F8-Dec, F10-Kick Off .ANS UART");
  SysopFunctionKey(1, ch);
  EXPECT_EQ(RowText(25).substr(0, 8), "JOHN DOE");
}

TEST_F(DoorStatus, SysopKeysLineNamesTheEnvironment) {
  const struct {
    bool dv, os2, win;
    std::uint8_t graphics;
    const char* driver;
    std::string tail;
  } cases[] = {
      {.dv = true, .os2 = false, .win = false, .graphics = 3, .driver = "UART", .tail = "DV .ANS UART"},
      {.dv = false, .os2 = true, .win = false, .graphics = 1, .driver = "Fossil", .tail = "OS/2 .ASC Fossil"},
      {.dv = false, .os2 = false, .win = true, .graphics = 4, .driver = "UART", .tail = "WIN .RIP UART"},
      {.dv = false, .os2 = false, .win = false, .graphics = 5, .driver = "UART", .tail = ".RIP UART"},
      {.dv = false, .os2 = false, .win = false, .graphics = 2, .driver = "Fossil", .tail = ".ANS Fossil"},
  };
  for (const auto& c : cases) {
    SetUp();
    DoorState.InDesqview = c.dv;
    DoorState.InOs2 = c.os2;
    DoorState.InWindows = c.win;
    // Graphics mode 1 gives .ASC, 2 and 3 give .ANS, 4 and 5 give .RIP. The environment word comes
    // before it, and is left out with its blank when none of the three flags is set.
    DropInfo.GraphicsMode = c.graphics;
    DoorState.DriverName = c.driver;
    DoorState.StatusMode = 2;
    StatusLineStep();
    EXPECT_EQ(RowText(25), "F1-Statline, F2-Chat, F7-Inc, F8-Dec, F10-Kick Off " + c.tail);
    // The fixed part is 51 characters and the longest tail, "OS/2 .ASC Fossil", is 16, which makes
    // exactly 67. The time text starts at column 70, so a longer tail would soon run into it.
    EXPECT_LE(RowText(25).size(), 67u);
  }
}

TEST_F(DoorStatus, TimeText) {
  const struct {
    std::int32_t seconds;
    const char* text;
  } cases[] = {{75, "     1:15"}, {60, "     1:00"},  {59, "     0:59"},
               {0, "     0:00"},  {725, "    12:05"}, {86400, "  1440:00"}};
  for (const auto& c : cases) {
    SetUp();
    // Minutes are not split into hours: 725 s is 12 * 60 + 5 and shows as 12:05, and 86400 s shows
    // as 1440:00. The text is right-aligned in nine columns.
    NewTimerSecs(DoorState.TimeLimitTimer, c.seconds);
    // With a skip count above 0 the call would only count down and show nothing.
    DoorState.TimeSkip = 0;
    ShowTimeLeft();
    EXPECT_EQ(StatusText(70, 78), c.text) << c.seconds;
    EXPECT_EQ(ScreenPeekCell(70, 25).attr, 0x5E);
    EXPECT_EQ(DoorState.TimeText.Str(), c.text);
    EXPECT_EQ(DoorState.TimeSkip, 10);
  }
}

TEST_F(DoorStatus, TimeTextSkipsAndWritesOnlyChanges) {
  NewTimerSecs(DoorState.TimeLimitTimer, 75);
  DoorState.TimeSkip = 0;
  ShowTimeLeft();
  // The X replaces the last digit on the screen only, not in the remembered text. Any rewrite of
  // the time would wipe it out, so it shows whether the later calls wrote.
  ScreenPokeCell(78, 25, 'X', 0x07);
  // The first display set the skip count to 10, and each of these ten calls takes one off without
  // computing the time.
  for (int i = 0; i < 10; ++i) ShowTimeLeft();
  EXPECT_EQ(DoorState.TimeSkip, 0);
  ShowTimeLeft();  // same text: nothing written, and the next call computes again
  EXPECT_EQ(ScreenPeekCell(78, 25).ch, 'X');
  EXPECT_EQ(DoorState.TimeSkip, 0);
  // One second takes the limit from 75 s to 74 s. As the skip count is still 0, the next call
  // notices the change at once and writes 1:14.
  ClockAdvance(1000);
  ShowTimeLeft();
  EXPECT_EQ(StatusText(70, 78), "     1:14");
  // The cursor and the colours are not touched.
  EXPECT_EQ(ScreenWhereY(), 1);
  EXPECT_EQ(ScreenAttr(), 0x07);
}

// The chat, driven by local keys; the caller's side is the fake line.
class DoorChatTest : public DoorStatus {
 protected:
  // Runs the chat with keys typed one at a time, each when the door gives
  // its time slice away (two keys waiting at once would be one key); once
  // they are used up, `look` inspects the screens and ESC ends the chat.
  void ChatUntil(const std::string& keys, void (*look)()) {
    // The multiplex handler is a plain function pointer and cannot capture, so the keys and the
    // look function are passed to it through static members.
    pendingKeys = keys;
    lookAtEnd = look;
    SoftwareInterruptService old = SetSoftwareInterrupt(kIntMultiplex, [](Registers&) {
      // A key still waiting means that the chat has not read the last one yet; adding another now
      // would merge the two.
      if (KeyPressed()) return;
      if (!pendingKeys.empty()) {
        KeyboardInject(pendingKeys.substr(0, 1));
        pendingKeys.erase(0, 1);
      } else if (lookAtEnd != nullptr) {
        lookAtEnd();
        // Clearing the pointer makes the look and the ESC happen once. It also serves as the
        // proof, after the chat, that the script ran to its end.
        lookAtEnd = nullptr;
        KeyboardInject("\x1b");
      }
    });
    DoorState.ChatActive = true;
    DoorChat();
    DoorState.ChatActive = false;
    SetSoftwareInterrupt(kIntMultiplex, old);
    EXPECT_EQ(lookAtEnd, nullptr) << "the chat ended before the keys were used up";
  }
  static inline std::string pendingKeys;
  static inline void (*lookAtEnd)() = nullptr;
};

TEST_F(DoorChatTest, BannerPromptAndColours) {
  ChatUntil("hi", [] {
    EXPECT_EQ(RowText(19), "") << "the ANSI echo of the erase cleared the banner row locally";
    EXPECT_EQ(ScreenPeekCell(1, 20).ch, 175);
    EXPECT_EQ(RowText(20).substr(1), "hi");
    EXPECT_EQ(ScreenPeekCell(2, 20).attr, 0x0B) << "the sysop types in light cyan";
  });
  // Background 11 is sent as 3, hence the 46 in the colour sequence. The texts are joined into one
  // search so that nothing may come between the move, the colour, the banner and the erase.
  EXPECT_NE(Fake().sent.find(Esc("[19;1f") + Esc("[0;30;46m") +
                             " With a blinding FLASH! A higher power appears before you!" + Esc("[K")),
            std::string::npos);
  EXPECT_EQ(Fake().sent.find("[ESC] to exit."), std::string::npos);
  // The colour is sent once, before the first key; a repeat before each letter would split "hi"
  // and break the match.
  EXPECT_NE(Fake().sent.find("\xaf" + Esc("[1;36m") + "hi\x1b"), std::string::npos) << "ESC itself reaches the caller";
  // Afterwards rows 19 on are cleared and the colours are 7 on 0.
  for (std::uint8_t row = 19; row <= 23; ++row) EXPECT_EQ(RowText(row), "") << int(row);
  EXPECT_EQ(ScreenAttr(), 0x07);
}

TEST_F(DoorChatTest, LocalModeShowsTheBannerAndTheEscHint) {
  ArmDoor(true, 3);
  ChatUntil("",
            [] { EXPECT_EQ(RowText(19), " With a blinding FLASH! A higher power appears before you![ESC] to exit."); });
}

TEST_F(DoorChatTest, CallerTypesInYellow) {
  Fake().holdTyping = [] { return false; };
  CallerTypes("yo");
  ChatUntil("", [] {
    EXPECT_EQ(RowText(20).substr(1), "yo");
    EXPECT_EQ(ScreenPeekCell(2, 20).attr, 0x0E);
  });
  EXPECT_NE(Fake().sent.find(Esc("[1;33m") + "yo"), std::string::npos);
}

TEST_F(DoorChatTest, WordMovesToTheNextLinePastColumn75) {
  std::string words;
  while (words.size() < 70) words += "word ";
  words += "breaking";
  ChatUntil(words, [] {
    EXPECT_EQ(RowText(21), "breaking");
    std::string first = RowText(20);
    EXPECT_LE(first.size(), 75u);
    EXPECT_EQ(first.substr(first.size() - 4), "word");
  });
}

TEST_F(DoorChatTest, LongWordJustStartsANewLine) {
  ChatUntil(std::string(76, 'x'), [] {
    // The prompt takes column 1 and 74 letters reach column 75. With no blank to break at, the
    // other two letters go on in the next row, which gets no prompt of its own.
    EXPECT_EQ(RowText(20), "\xaf" + std::string(74, 'x'));
    EXPECT_EQ(RowText(21), "xx");
  });
}

TEST_F(DoorChatTest, BackspaceAfterEnterErasesThePrompt) {
  // Enter puts a new prompt at the start of row 21. The backspace finds no typed text there and
  // takes the prompt itself, leaving the cursor in column 1.
  ChatUntil("a\r\b", [] {
    EXPECT_EQ(RowText(21), "");
    EXPECT_EQ(ScreenWhereX(), 1);
  });
}

TEST_F(DoorChatTest, EnterOnRow22ClearsTheLowerHalf) {
  ChatUntil("one\rtwo\rthree\rfour\rfive\r", [] {
    // one on 20, two on 21, three on 22, four on 23; five goes back to the
    // upper half, which is cleared, so the last lines stay readable below.
    EXPECT_EQ(RowText(19),
              "\xaf"
              "five");
    // The Enter after "five" has already opened the next line, so its prompt stands here with no
    // text.
    EXPECT_EQ(RowText(20), "\xaf");
    EXPECT_EQ(RowText(21), "");
    EXPECT_EQ(RowText(22),
              "\xaf"
              "three");
    EXPECT_EQ(RowText(23),
              "\xaf"
              "four");
  });
  // The caller was never moved below row 23.
  EXPECT_EQ(Fake().sent.find("\r\n\xaf"
                             "five"),
            std::string::npos);
}

TEST_F(DoorChatTest, TheGameScreenNeverScrolls) {
  ScreenGotoXY(1, 1);
  ScreenWrite("the game's first row");
  std::string keys;
  // Thirty lines are far more than the chat's rows 19 to 23 can hold, so it has to wrap round
  // several times; a single scroll of the window would move row 1.
  for (int i = 0; i < 30; ++i) keys += "line\r";
  ChatUntil(keys, [] { EXPECT_EQ(RowText(1), "the game's first row"); });
}

}  // namespace
