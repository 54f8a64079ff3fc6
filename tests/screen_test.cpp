// The text screen through its public routines: each case is a script of
// screen calls from the power-on picture and the picture it must leave
// (cursor, window, attribute, rows, chosen cells).
#include "platform/console/screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console/console.h"

namespace {

// These tests never draw on a terminal, whoever runs them.
const bool kConsoleOff = [] { return setenv("TROV_CONSOLE", "none", 1) == 0; }();

struct CellExpect {
  std::uint8_t column, row;
  std::uint8_t ch;
  std::uint8_t attr;
};

struct RowExpect {
  std::uint8_t row;
  std::string text;  // the rest of the row must be blank
};

struct Window {
  std::uint8_t left = 1, top = 1, right = kScreenColumns, bottom = kScreenRows;
};

// The picture a script must leave.
struct Picture {
  std::uint8_t column, row;  // cursor, absolute
  Window window;
  std::uint8_t attr;
  std::vector<RowExpect> rows;
  std::vector<CellExpect> cells;
};

struct ScreenCase {
  const char* name;
  void (*script)();
  Picture expect;
};

void FillScreen(std::uint8_t ch) {
  for (std::uint8_t row = 1; row <= kScreenRows; ++row)
    for (std::uint8_t column = 1; column <= kScreenColumns; ++column) ScreenPokeCell(column, row, ch, kAttrNormal);
}

void Check(const ScreenCase& test) {
  SCOPED_TRACE(test.name);
  ScreenReset();
  test.script();
  const Picture& c = test.expect;
  EXPECT_EQ(Screen.cursorColumn, c.column);
  EXPECT_EQ(Screen.cursorRow, c.row);
  EXPECT_EQ(ScreenWhereX(), c.column - c.window.left + 1);
  EXPECT_EQ(ScreenWhereY(), c.row - c.window.top + 1);
  EXPECT_EQ(Screen.windowLeft, c.window.left);
  EXPECT_EQ(Screen.windowTop, c.window.top);
  EXPECT_EQ(Screen.windowRight, c.window.right);
  EXPECT_EQ(Screen.windowBottom, c.window.bottom);
  EXPECT_EQ(ScreenAttr(), c.attr);
  for (const RowExpect& row : c.rows) {
    std::string expected = row.text;
    expected.resize(kScreenColumns, ' ');
    EXPECT_EQ(ScreenRowText(row.row), expected) << "row " << int(row.row);
  }
  for (const CellExpect& cell : c.cells) {
    const ScreenCell got = ScreenPeekCell(cell.column, cell.row);
    EXPECT_EQ(got.ch, cell.ch) << "cell " << int(cell.column) << "," << int(cell.row);
    EXPECT_EQ(got.attr, cell.attr) << "cell " << int(cell.column) << "," << int(cell.row);
  }
}

void CheckAll(const std::vector<ScreenCase>& cases) {
  for (const ScreenCase& c : cases) Check(c);
}

TEST(ScreenWindow, CursorPositionsAreWindowRelative) {
  CheckAll({
      {"a position inside the window",
       [] {
         ScreenWindow(10, 5, 30, 15);
         ScreenGotoXY(3, 2);
       },
       {12, 6, {10, 5, 30, 15}, kAttrNormal, {}, {}}},
      {"the window's last column and row",
       [] {
         ScreenWindow(10, 5, 30, 15);
         ScreenGotoXY(21, 11);
       },
       {30, 15, {10, 5, 30, 15}, kAttrNormal, {}, {}}},
      {"moves outside the window are ignored",
       [] {
         ScreenWindow(10, 5, 30, 15);
         ScreenGotoXY(3, 2);
         ScreenGotoXY(22, 1);
         ScreenGotoXY(1, 12);
         ScreenGotoXY(0, 1);
         ScreenGotoXY(1, 0);
         ScreenGotoXY(-1, 3);
         ScreenGotoXY(300, 3);
       },
       {12, 6, {10, 5, 30, 15}, kAttrNormal, {}, {}}},
      {"a new window homes the cursor",
       [] {
         ScreenGotoXY(40, 20);
         ScreenWindow(5, 6, 10, 10);
       },
       {5, 6, {5, 6, 10, 10}, kAttrNormal, {}, {}}},
      {"impossible windows are ignored",
       [] {
         ScreenWindow(10, 5, 30, 15);
         ScreenGotoXY(2, 2);
         ScreenWindow(31, 1, 30, 2);
         ScreenWindow(1, 10, 80, 9);
         ScreenWindow(0, 1, 80, 25);
         ScreenWindow(1, 0, 80, 25);
         ScreenWindow(1, 1, 81, 25);
         ScreenWindow(1, 1, 80, 26);
       },
       {11, 6, {10, 5, 30, 15}, kAttrNormal, {}, {}}},
      {"a one-cell window",
       [] {
         ScreenWindow(80, 25, 80, 25);
         ScreenGotoXY(2, 1);
       },
       {80, 25, {80, 25, 80, 25}, kAttrNormal, {}, {}}},
  });
}

TEST(ScreenOutput, ControlCharacters) {
  CheckAll({
      {"text takes the current attribute and moves the cursor",
       [] {
         ScreenSetAttr(0x1E);
         ScreenWrite("Hi");
       },
       {3, 1, {}, 0x1E, {{1, "Hi"}}, {{1, 1, 'H', 0x1E}, {2, 1, 'i', 0x1E}, {3, 1, ' ', kAttrNormal}}}},
      {"CR goes to the window's left edge",
       [] {
         ScreenWindow(5, 2, 20, 10);
         ScreenWrite("abc\r");
       },
       {5, 2, {5, 2, 20, 10}, kAttrNormal, {{2, "    abc"}}, {}}},
      {"LF goes down and keeps the column",
       [] { ScreenWrite("ab\n"); },
       {3, 2, {}, kAttrNormal, {{1, "ab"}, {2, ""}}, {}}},
      {"BS goes left and erases nothing", [] { ScreenWrite("ab\b"); }, {2, 1, {}, kAttrNormal, {{1, "ab"}}, {}}},
      {"BS stops at the window's left edge",
       [] {
         ScreenWindow(5, 3, 20, 10);
         ScreenWrite("x\r\b\b");
       },
       {5, 3, {5, 3, 20, 10}, kAttrNormal, {{3, "    x"}}, {}}},
      {"BS never goes back to the row above",
       [] {
         ScreenGotoXY(1, 2);
         ScreenWrite("\b");
       },
       {1, 2, {}, kAttrNormal, {}, {}}},
      {"BEL leaves the screen and cursor alone", [] { ScreenWrite("a\a"); }, {2, 1, {}, kAttrNormal, {{1, "a"}}, {}}},
      {"other control bytes and the upper half are glyphs",
       [] {
         ScreenPutChar(0);
         ScreenWrite("\x01\x1b\t\x0c\x7f\xda\xff");
       },
       {9,
        1,
        {},
        kAttrNormal,
        {},
        {{1, 1, 0, 7},
         {2, 1, 1, 7},
         {3, 1, 27, 7},
         {4, 1, 9, 7},
         {5, 1, 12, 7},
         {6, 1, 127, 7},
         {7, 1, 218, 7},
         {8, 1, 255, 7}}}},
      {"WriteLn ends at the window's left edge one row down",
       [] {
         ScreenWindow(10, 1, 20, 5);
         ScreenWriteLn("ab");
       },
       {10, 2, {10, 1, 20, 5}, kAttrNormal, {{1, "         ab"}}, {}}},
  });
}

TEST(ScreenOutput, WrappingAndScrolling) {
  CheckAll({
      {"past the right edge to the next row's left edge",
       [] {
         ScreenWindow(3, 1, 12, 5);
         ScreenWrite("0123456789AB");
       },
       {5, 2, {3, 1, 12, 5}, kAttrNormal, {{1, "  0123456789"}, {2, "  AB"}}, {}}},
      {"the last column of the full screen wraps at once",
       [] {
         ScreenGotoXY(79, 1);
         ScreenWrite("xy");
       },
       {1, 2, {}, kAttrNormal, {{1, std::string(78, ' ') + "xy"}}, {}}},
      {"the bottom-right corner of the screen scrolls it",
       [] {
         ScreenWrite("top");
         ScreenGotoXY(80, 25);
         ScreenSetAttr(0x4F);
         ScreenWrite("Z");
       },
       {1,
        25,
        {},
        0x4F,
        {{1, ""}, {24, std::string(79, ' ') + "Z"}, {25, ""}},
        {{80, 24, 'Z', 0x4F}, {1, 25, ' ', 0x4F}, {80, 25, ' ', 0x4F}}}},
      {"the bottom-right corner of a window scrolls only the window",
       [] {
         ScreenPokeCell(15, 2, 'X', 0x07);
         ScreenPokeCell(1, 4, 'Y', 0x07);
         ScreenWindow(1, 1, 10, 3);
         ScreenWrite("top");
         ScreenGotoXY(10, 3);
         ScreenSetAttr(0x4F);
         ScreenWrite("Z");
       },
       {1,
        3,
        {1, 1, 10, 3},
        0x4F,
        {{1, ""}, {2, "         Z    X"}, {3, ""}, {4, "Y"}},
        {{10, 2, 'Z', 0x4F}, {1, 3, ' ', 0x4F}, {10, 3, ' ', 0x4F}, {11, 3, ' ', kAttrNormal}}}},
      {"LF on the bottom row scrolls, the new row in the current attribute",
       [] {
         ScreenPokeCell(2, 2, 'L', 0x07);
         ScreenPokeCell(7, 3, 'R', 0x07);
         ScreenWindow(3, 2, 6, 4);
         ScreenWrite("ab\r\ncd\r\nef");
         ScreenSetAttr(0x20);
         ScreenWrite("\n");
       },
       {5,
        4,
        {3, 2, 6, 4},
        0x20,
        {{2, " Lcd"}, {3, "  ef  R"}, {4, ""}},
        {{3, 4, ' ', 0x20}, {6, 4, ' ', 0x20}, {2, 4, ' ', kAttrNormal}, {7, 4, ' ', kAttrNormal}}}},
      {"ScrollUp moves the window's rows and keeps the cursor",
       [] {
         ScreenWindow(1, 1, 80, 3);
         ScreenWrite("one\r\ntwo\r\nthree");
         ScreenScrollUp(0x1F);
       },
       {6,
        3,
        {1, 1, 80, 3},
        kAttrNormal,
        {{1, "two"}, {2, "three"}, {3, ""}},
        {{1, 3, ' ', 0x1F}, {80, 3, ' ', 0x1F}}}},
  });
}

TEST(ScreenClear, WindowAndEndOfLine) {
  CheckAll({
      {"ClearWindow blanks the window only and homes the cursor",
       [] {
         FillScreen('x');
         ScreenWindow(5, 5, 10, 8);
         ScreenSetAttr(0x1F);
         ScreenGotoXY(3, 3);
         ScreenClearWindow();
       },
       {5,
        5,
        {5, 5, 10, 8},
        0x1F,
        {{6, "xxxx      " + std::string(70, 'x')}},
        {{5, 5, ' ', 0x1F}, {10, 8, ' ', 0x1F}, {4, 5, 'x', 7}, {11, 5, 'x', 7}, {5, 4, 'x', 7}, {5, 9, 'x', 7}}}},
      {"ClearEol in a narrow window stops at its right edge",
       [] {
         FillScreen('x');
         ScreenWindow(5, 5, 10, 8);
         ScreenSetAttr(0x30);
         ScreenGotoXY(3, 2);
         ScreenClearEol();
       },
       {7,
        6,
        {5, 5, 10, 8},
        0x30,
        {{6, "xxxxxx    " + std::string(70, 'x')}},
        {{6, 6, 'x', 7}, {7, 6, ' ', 0x30}, {10, 6, ' ', 0x30}, {11, 6, 'x', 7}}}},
      {"ClearEol at the right edge clears one cell",
       [] {
         FillScreen('x');
         ScreenGotoXY(80, 1);
         ScreenClearEol();
       },
       {80, 1, {}, kAttrNormal, {{1, std::string(79, 'x')}}, {}}},
  });
}

TEST(ScreenDirect, CellsAreAbsoluteAndLeaveTheCursor) {
  CheckAll({
      {"a poke outside the window, cursor and attribute untouched",
       [] {
         ScreenWindow(1, 1, 80, 23);
         ScreenGotoXY(5, 5);
         ScreenSetAttr(0x1E);
         ScreenPokeCell(70, 25, '9', 0x5E);
       },
       {5, 5, {1, 1, 80, 23}, 0x1E, {{25, std::string(69, ' ') + "9"}}, {{70, 25, '9', 0x5E}}}},
      {"pokes off the screen are ignored",
       [] {
         ScreenPokeCell(0, 1, 'a', 0x1F);
         ScreenPokeCell(81, 1, 'b', 0x1F);
         ScreenPokeCell(1, 0, 'c', 0x1F);
         ScreenPokeCell(1, 26, 'd', 0x1F);
       },
       {1, 1, {}, kAttrNormal, {{1, ""}, {25, ""}}, {{80, 25, ' ', kAttrNormal}, {1, 1, ' ', kAttrNormal}}}},
  });
  EXPECT_EQ(ScreenPeekCell(0, 1), ScreenCell{});
  EXPECT_EQ(ScreenPeekCell(1, 26), ScreenCell{});
  EXPECT_EQ(ScreenRowText(0), "");
  EXPECT_EQ(ScreenRowText(26), "");
}

TEST(ScreenMode, SwitchResetsWindowAttributeAndPicture) {
  struct ModeCase {
    std::uint8_t mode;
    std::uint8_t expectedMode;
    bool cleared;
  };
  const ModeCase cases[] = {
      {kModeMono, kModeMono, true}, {kModeBw80, kModeBw80, true}, {kModeCo80, kModeCo80, true}, {0, kModeBw80, false},
      {1, kModeBw80, false},        {4, kModeBw80, false},        {0x13, kModeBw80, false},     {255, kModeBw80, false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(int(c.mode));
    ScreenReset();
    ScreenSetMode(kModeBw80);
    ScreenWrite("text");
    ScreenWindow(2, 2, 20, 20);
    ScreenGotoXY(3, 4);
    ScreenSetAttr(0x4F);
    ScreenSetMode(c.mode);
    EXPECT_EQ(ScreenGetMode(), c.expectedMode);
    if (c.cleared) {
      EXPECT_EQ(ScreenRowText(1), std::string(80, ' '));
      EXPECT_EQ(ScreenPeekCell(1, 1), ScreenCell{});
      EXPECT_EQ(ScreenAttr(), kAttrNormal);
      EXPECT_EQ(Screen.windowLeft, 1);
      EXPECT_EQ(Screen.windowTop, 1);
      EXPECT_EQ(Screen.windowRight, kScreenColumns);
      EXPECT_EQ(Screen.windowBottom, kScreenRows);
      EXPECT_EQ(Screen.cursorColumn, 1);
      EXPECT_EQ(Screen.cursorRow, 1);
    } else {
      EXPECT_EQ(ScreenRowText(1).substr(0, 4), "text");
      EXPECT_EQ(ScreenAttr(), 0x4F);
      EXPECT_EQ(Screen.windowLeft, 2);
      EXPECT_EQ(Screen.cursorColumn, 4);
      EXPECT_EQ(Screen.cursorRow, 5);
    }
  }
}

TEST(ScreenMode, ResetBringsBackThePowerOnPicture) {
  ScreenSetMode(kModeMono);
  ScreenWindow(3, 3, 9, 9);
  ScreenSetAttr(0x70);
  ScreenWrite("junk");
  ScreenReset();
  EXPECT_EQ(ScreenGetMode(), kModeCo80);
  EXPECT_EQ(ScreenAttr(), kAttrNormal);
  for (std::uint8_t row = 1; row <= kScreenRows; ++row) EXPECT_EQ(ScreenRowText(row), std::string(80, ' '));
  EXPECT_EQ(Screen.windowLeft, 1);
  EXPECT_EQ(Screen.windowBottom, kScreenRows);
  EXPECT_EQ(Screen.cursorColumn, 1);
  EXPECT_EQ(Screen.cursorRow, 1);
}

TEST(ScreenAttribute, ColourAndBackgroundBits) {
  struct AttrCase {
    const char* name;
    std::uint8_t start;
    bool background;  // TextBackground, else TextColor
    std::uint8_t colour;
    std::uint8_t expected;
  };
  const AttrCase cases[] = {
      {"foreground replaced, background kept", 0x17, false, 14, 0x1E},
      {"blink comes with the colour", 0x1E, false, 0x8C, 0x9C},
      {"a colour without blink clears blink", 0x9E, false, 3, 0x13},
      {"bits 4-6 of a colour are ignored", 0x47, false, 0x7F, 0x4F},
      {"background replaced, foreground and blink kept", 0x9E, true, 2, 0xAE},
      {"only the low three bits of a background count", 0x9E, true, 11, 0xBE},
      {"background to black", 0x1F, true, 0, 0x0F},
      {"bright background becomes its dark one", 0x07, true, 15, 0x77},
  };
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenReset();
    ScreenSetAttr(c.start);
    if (c.background) {
      ScreenTextBackground(c.colour);
    } else {
      ScreenTextColor(c.colour);
    }
    EXPECT_EQ(ScreenAttr(), c.expected);
  }
}

// The console draws only when Screen.changes moves: a visible change that
// does not bump it would never reach the sysop's terminal.
TEST(ScreenChanges, EveryVisibleChangeIsCounted) {
  struct ChangeCase {
    const char* name;
    void (*step)();
  };
  const ChangeCase cases[] = {
      {"glyph", [] { ScreenPutChar('a'); }},
      {"CR", [] { ScreenPutChar('\r'); }},
      {"LF", [] { ScreenPutChar('\n'); }},
      {"BS", [] { ScreenPutChar('\b'); }},
      {"GotoXY", [] { ScreenGotoXY(7, 7); }},
      {"Window", [] { ScreenWindow(2, 2, 40, 20); }},
      {"ClearWindow", [] { ScreenClearWindow(); }},
      {"ClearEol", [] { ScreenClearEol(); }},
      {"ScrollUp", [] { ScreenScrollUp(0x07); }},
      {"SetMode", [] { ScreenSetMode(kModeMono); }},
      {"PokeCell", [] { ScreenPokeCell(80, 25, '1', 0x5E); }},
      {"Reset", [] { ScreenReset(); }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenReset();
    ScreenGotoXY(5, 5);
    const std::uint32_t before = Screen.changes;
    c.step();
    EXPECT_NE(Screen.changes, before);
  }
}

}  // namespace
