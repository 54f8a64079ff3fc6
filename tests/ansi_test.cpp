// The local ANSI interpreter, driven the way the door layer drives it: byte
// streams written one character at a time onto the local text window, then
// the cursor, a few cells and the text attribute read back as the sysop
// would see them.
//
// Every case is a row of a table: a preamble that resets the screen and the
// interpreter (window, cursor, attribute, optionally a screen full of '#'),
// the bytes, and what must hold afterwards.  Tables are grouped by command;
// each row starts from a fresh reset.  Every row is also replayed split at
// each byte boundary, with the parser's record carried over the split.
#include "ansi/ansi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/screen.h"
#include "platform/dos/runtime.h"
#include "serial/port.h"
#include "serial/status.h"

namespace {

using namespace std::string_view_literals;

struct Window {
  std::uint8_t left, top, right, bottom;  // absolute, inclusive
};
constexpr Window kFull{1, 1, 80, 25};
constexpr Window kDoor{1, 1, 80, 23};    // the door keeps rows 24-25 for its status line
constexpr Window kInset{11, 6, 50, 15};  // 40 columns, 10 rows, away from every edge
constexpr Window kOneColumn{5, 5, 5, 10};

constexpr std::uint8_t kFillChar = '#';
constexpr std::uint8_t kFillAttr = 0x2A;
constexpr bool kFilled = true;

struct Preamble {
  Window window = kFull;
  std::uint8_t column = 1, row = 1;  // window-relative
  std::uint8_t attr = kAttrNormal;
  bool filled = false;  // every screen cell '#' in kFillAttr, the window's outside included
};

struct Cursor {
  std::uint8_t column, row;  // window-relative
};

// Cells expected from an absolute (column, row) on: the characters of text,
// all in attr, on `rows` consecutive rows.
struct Cells {
  std::uint8_t column, row;
  std::string_view text;
  std::uint8_t attr;
  std::uint8_t rows = 1;
};

constexpr bool kUntouched = true;  // not a single cell may change
constexpr bool kChanged = false;   // the listed cells are checked

struct Case {
  const char* name;
  Preamble pre;
  std::string_view bytes;
  Cursor cursor;
  std::uint8_t attr;  // text attribute afterwards
  bool untouched;
  std::vector<Cells> cells = {};
  int bells = 0;  // calls of the bell routine
};

const std::string kSpaceRow(kScreenColumns, ' ');
const std::string kFillRow(kScreenColumns, static_cast<char>(kFillChar));
std::string_view Spaces(std::size_t n) { return std::string_view(kSpaceRow).substr(0, n); }
std::string_view Fill(std::size_t n) { return std::string_view(kFillRow).substr(0, n); }

ComPort gPort;
int gBells = 0;
void CountBell() { ++gBells; }

// Tones take their length on the runtime's clock; on the fake one that costs
// no time and can be read back.
constexpr DateTime kNoon{1994, 6, 1, 12, 0, 0, 0};

void Reset(const Preamble& pre) {
  ScreenReset();
  if (pre.filled) {
    for (std::uint8_t row = 1; row <= kScreenRows; ++row)
      for (std::uint8_t column = 1; column <= kScreenColumns; ++column)
        ScreenPokeCell(column, row, kFillChar, kFillAttr);
  }
  ScreenWindow(pre.window.left, pre.window.top, pre.window.right, pre.window.bottom);
  ScreenGotoXY(pre.column, pre.row);
  ScreenSetAttr(pre.attr);
  SerialStartup();
  ClockUseFake(kNoon);
  AnsiInit();
  // The real bell is a 200 ms tone; counting calls shows which path a BEL took.
  Ansi.bell = CountBell;
  gBells = 0;
}

void Play(std::string_view bytes) {
  for (char ch : bytes) AnsiWrite(&gPort, static_cast<std::uint8_t>(ch));
}

std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char ch : bytes) {
    if (ch == 27) {
      out += "ESC";
    } else if (ch < 32 || ch >= 127) {
      out += "<" + std::to_string(ch) + ">";
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

void ExpectScreenUnchanged(const decltype(TextScreen::cells)& before) {
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (Screen.cells[i] == before[i]) continue;
    ADD_FAILURE() << "cell (" << i % kScreenColumns + 1 << "," << i / kScreenColumns + 1 << ") changed to '"
                  << Printable(std::string(1, static_cast<char>(Screen.cells[i].ch))) << "' attr 0x" << std::hex
                  << int{Screen.cells[i].attr};
    return;
  }
}

void ExpectCells(const std::vector<Cells>& cells) {
  for (const Cells& run : cells) {
    for (int r = 0; r < run.rows; ++r) {
      for (std::size_t i = 0; i < run.text.size(); ++i) {
        const auto column = static_cast<std::uint8_t>(run.column + i);
        const auto row = static_cast<std::uint8_t>(run.row + r);
        const ScreenCell cell = ScreenPeekCell(column, row);
        const ScreenCell want{static_cast<std::uint8_t>(run.text[i]), run.attr};
        if (cell == want) continue;
        ADD_FAILURE() << "cell (" << int{column} << "," << int{row} << ") is '"
                      << Printable(std::string(1, static_cast<char>(cell.ch))) << "' attr 0x" << std::hex
                      << int{cell.attr} << ", want '" << Printable(std::string(1, static_cast<char>(want.ch)))
                      << "' attr 0x" << int{want.attr};
        return;  // one cell is enough to tell the fault; the rest would repeat it
      }
    }
  }
}

void ExpectOutcome(const Case& c, const decltype(TextScreen::cells)& before) {
  EXPECT_EQ(ScreenWhereX(), c.cursor.column) << "cursor column";
  EXPECT_EQ(ScreenWhereY(), c.cursor.row) << "cursor row";
  EXPECT_EQ(ScreenAttr(), c.attr) << "text attribute";
  EXPECT_EQ(gBells, c.bells) << "bell routine calls";
  EXPECT_EQ(Ansi.state, kAnsiText) << "parser back in text state";
  if (c.untouched) ExpectScreenUnchanged(before);
  ExpectCells(c.cells);
}

class AnsiPlay : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { ClockUseReal(); }
};

TEST_P(AnsiPlay, Stream) {
  const Case& c = GetParam();
  SCOPED_TRACE(Printable(c.bytes));
  Reset(c.pre);
  const auto before = Screen.cells;
  Play(c.bytes);
  ExpectOutcome(c, before);
}

// The door hands over one character per call, with other work in between;
// a sequence cut anywhere must come out the same.  Between the halves the
// parser is made to chew on an unrelated half-sequence and then gets its
// record back: whatever it remembers must live in that record.
TEST_P(AnsiPlay, SplitAnywhere) {
  const Case& c = GetParam();
  for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
    SCOPED_TRACE(Printable(c.bytes.substr(0, split)) + " | " + Printable(c.bytes.substr(split)));
    Reset(c.pre);
    const auto before = Screen.cells;
    Play(c.bytes.substr(0, split));
    const AnsiState heldAnsi = Ansi;
    const TextScreen heldScreen = Screen;
    const int heldBells = gBells;
    Play("\033[12;3"sv);
    Ansi = heldAnsi;
    Screen = heldScreen;
    gBells = heldBells;
    Play(c.bytes.substr(split));
    ExpectOutcome(c, before);
    if (::testing::Test::HasFailure()) return;
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// Text, control characters and the rightmost column.
const std::vector<Case> kTextCases = {
    {"PlainTextAdvances", {kFull, 1, 1, 0x1E}, "Hi"sv, {3, 1}, 0x1E, kChanged, {{1, 1, "Hi"sv, 0x1E}}},
    {"OtherControlsAndHighBytesAreGlyphs",
     {kFull, 1, 1},
     "\0\x01\t\x7f\x80\xff"sv,
     {7, 1},
     0x07,
     kChanged,
     {{1, 1, "\0\x01\t\x7f\x80\xff"sv, 0x07}}},
    {"CrReturnsToLeftEdge", {kFull, 10, 5}, "ab\r"sv, {1, 5}, 0x07, kChanged, {{10, 5, "ab"sv, 0x07}}},
    {"BsMovesLeftWithoutErasing", {kFull, 10, 5}, "ab\b"sv, {11, 5}, 0x07, kChanged, {{10, 5, "ab"sv, 0x07}}},
    {"BsAtLeftEdgeStays", {kFull, 1, 5}, "\b"sv, {1, 5}, 0x07, kUntouched},
    {"RightmostColumnHoldsCursor",
     {kFull, 80, 5},
     "A"sv,
     {80, 5},
     0x07,
     kChanged,
     {{80, 5, "A"sv, 0x07}, {1, 6, " "sv, 0x07}}},
    {"RightmostColumnNextCharOverwrites",
     {kFull, 80, 5},
     "AB"sv,
     {80, 5},
     0x07,
     kChanged,
     {{79, 5, " B"sv, 0x07}, {1, 6, Spaces(80), 0x07}}},
    {"RightmostColumnThenCr",
     {kFull, 80, 5},
     "A\rB"sv,
     {2, 5},
     0x07,
     kChanged,
     {{1, 5, "B"sv, 0x07}, {80, 5, "A"sv, 0x07}}},
    {"RightmostColumnThenLf",
     {kFull, 80, 5},
     "A\nB"sv,
     {80, 6},
     0x07,
     kChanged,
     {{80, 5, "A"sv, 0x07}, {80, 6, "B"sv, 0x07}, {1, 7, " "sv, 0x07}}},
    {"BsInRightmostColumn", {kFull, 80, 5}, "\b"sv, {79, 5}, 0x07, kUntouched},
    {"BsInRightmostColumnThenText", {kFull, 80, 5}, "A\bB"sv, {80, 5}, 0x07, kChanged, {{79, 5, "BA"sv, 0x07}}},
    {"RightmostColumnOfBottomRowScrollsOnce",
     {kFull, 80, 25, 0x1E, kFilled},
     "AB"sv,
     {80, 24},
     0x1E,
     kChanged,
     {{1, 23, Fill(80), kFillAttr}, {1, 24, Fill(79), kFillAttr}, {80, 24, "B"sv, 0x1E}, {1, 25, Spaces(80), 0x1E}}},
    {"RightmostColumnOfInsetWindow",
     {kInset, 40, 3, 0x07, kFilled},
     "AB"sv,
     {40, 3},
     0x07,
     kChanged,
     {{49, 8, "#"sv, kFillAttr}, {50, 8, "B"sv, 0x07}, {51, 8, "#"sv, kFillAttr}, {11, 9, Fill(40), kFillAttr}}},
    {"RightmostColumnOfInsetWindowBottomScrolls",
     {kInset, 40, 10, 0x07, kFilled},
     "A"sv,
     {40, 9},
     0x07,
     kChanged,
     {{11, 14, Fill(39), kFillAttr},
      {50, 14, "A"sv, 0x07},
      {11, 15, Spaces(40), 0x07},
      {10, 15, "#"sv, kFillAttr},
      {51, 14, Fill(30), kFillAttr, 2},
      {1, 16, Fill(80), kFillAttr}}},
    {"RightmostColumnOfDoorWindowSparesStatusRows",
     {kDoor, 80, 23, 0x07, kFilled},
     "A"sv,
     {80, 22},
     0x07,
     kChanged,
     {{80, 22, "A"sv, 0x07}, {1, 23, Spaces(80), 0x07}, {1, 24, Fill(80), kFillAttr, 2}}},
    {"OneColumnWindowOverwritesItsCell",
     {kOneColumn, 1, 1, 0x07, kFilled},
     "AB"sv,
     {1, 1},
     0x07,
     kChanged,
     {{5, 5, "B"sv, 0x07}, {5, 6, "#"sv, kFillAttr}}},
};
INSTANTIATE_TEST_SUITE_P(Text, AnsiPlay, ::testing::ValuesIn(kTextCases), CaseName);

// ---------------------------------------------------------------------------
// LF, FF and BEL outside sequences.
const std::vector<Case> kControlCases = {
    {"LfMovesDownKeepingColumn", {kFull, 10, 5, 0x1E}, "\n"sv, {10, 6}, 0x1E, kUntouched},
    {"LfAtBottomScrollsInBlackRow",
     {kFull, 10, 25, 0x1E, kFilled},
     "\n"sv,
     {10, 25},
     0x1E,
     kChanged,
     {{1, 24, Fill(80), kFillAttr}, {1, 25, Spaces(80), 0x0E}}},
    {"LfScrolledRowLosesBlinkToo",
     {kFull, 10, 25, 0x9C, kFilled},
     "\n"sv,
     {10, 25},
     0x9C,
     kChanged,
     {{1, 25, Spaces(80), 0x0C}}},
    {"LfKeepsAttributeForFollowingText",
     {kFull, 1, 25, 0x1E},
     "ab\ncd"sv,
     {5, 25},
     0x1E,
     kChanged,
     {{1, 24, "ab"sv, 0x1E}, {1, 25, "  "sv, 0x0E}, {3, 25, "cd"sv, 0x1E}, {5, 25, Spaces(76), 0x0E}}},
    {"LfAtBottomOfDoorWindowSparesStatusRows",
     {kDoor, 5, 23, 0x4F, kFilled},
     "\n"sv,
     {5, 23},
     0x4F,
     kChanged,
     {{1, 22, Fill(80), kFillAttr}, {1, 23, Spaces(80), 0x0F}, {1, 24, Fill(80), kFillAttr, 2}}},
    {"LfAtBottomOfInsetWindow",
     {kInset, 3, 10, 0x17, kFilled},
     "\n"sv,
     {3, 10},
     0x17,
     kChanged,
     {{10, 15, "#"sv, kFillAttr},
      {11, 15, Spaces(40), 0x07},
      {51, 15, "#"sv, kFillAttr},
      {11, 14, Fill(40), kFillAttr}}},
    {"FfClearsWindowInCurrentAttribute",
     {kFull, 10, 5, 0x1E, kFilled},
     "\f"sv,
     {1, 1},
     0x1E,
     kChanged,
     {{1, 1, Spaces(80), 0x1E, 25}}},
    {"FfClearsOnlyInsetWindow",
     {kInset, 5, 5, 0x1E, kFilled},
     "\f"sv,
     {1, 1},
     0x1E,
     kChanged,
     {{11, 6, Spaces(40), 0x1E, 10},
      {10, 6, "#"sv, kFillAttr, 10},
      {51, 6, "#"sv, kFillAttr, 10},
      {1, 5, Fill(80), kFillAttr},
      {1, 16, Fill(80), kFillAttr}}},
    {"TextAfterFfStartsAtHome",
     {kFull, 10, 5, 0x1E, kFilled},
     "\fab"sv,
     {3, 1},
     0x1E,
     kChanged,
     {{1, 1, "ab "sv, 0x1E}}},
    {"BelRingsWithoutWriting", {kFull, 10, 5}, "\a"sv, {10, 5}, 0x07, kUntouched, {}, 1},
    {"BelInRightmostColumnStays", {kFull, 80, 5}, "\a\a"sv, {80, 5}, 0x07, kUntouched, {}, 2},
};
INSTANTIATE_TEST_SUITE_P(Controls, AnsiPlay, ::testing::ValuesIn(kControlCases), CaseName);

// ---------------------------------------------------------------------------
// A B C D: relative moves, clamped below 1, ignored beyond the window.
const std::vector<Case> kMoveCases = {
    {"UpDefault", {kFull, 10, 5}, "\033[A"sv, {10, 4}, 0x07, kUntouched},
    {"UpZeroIsOne", {kFull, 10, 5}, "\033[0A"sv, {10, 4}, 0x07, kUntouched},
    {"UpThree", {kFull, 10, 5}, "\033[3A"sv, {10, 2}, 0x07, kUntouched},
    {"UpClampsAtTop", {kFull, 10, 5}, "\033[9A"sv, {10, 1}, 0x07, kUntouched},
    {"DownDefault", {kFull, 10, 5}, "\033[B"sv, {10, 6}, 0x07, kUntouched},
    {"DownZeroIsOne", {kFull, 10, 5}, "\033[0B"sv, {10, 6}, 0x07, kUntouched},
    {"DownToBottomRow", {kFull, 10, 5}, "\033[20B"sv, {10, 25}, 0x07, kUntouched},
    {"DownPastBottomIgnored", {kFull, 10, 5}, "\033[21B"sv, {10, 5}, 0x07, kUntouched},
    {"RightDefault", {kFull, 10, 5}, "\033[C"sv, {11, 5}, 0x07, kUntouched},
    {"RightZeroIsOne", {kFull, 10, 5}, "\033[0C"sv, {11, 5}, 0x07, kUntouched},
    {"RightToLastColumn", {kFull, 10, 5}, "\033[70C"sv, {80, 5}, 0x07, kUntouched},
    {"RightPastEdgeIgnored", {kFull, 10, 5}, "\033[71C"sv, {10, 5}, 0x07, kUntouched},
    {"LeftDefault", {kFull, 10, 5}, "\033[D"sv, {9, 5}, 0x07, kUntouched},
    {"LeftZeroIsOne", {kFull, 10, 5}, "\033[0D"sv, {9, 5}, 0x07, kUntouched},
    {"LeftClampsAtColumnOne", {kFull, 5, 5}, "\033[99D"sv, {1, 5}, 0x07, kUntouched},
    {"InsetRight", {kInset, 5, 5}, "\033[3C"sv, {8, 5}, 0x07, kUntouched},
    {"InsetRightToEdge", {kInset, 5, 5}, "\033[35C"sv, {40, 5}, 0x07, kUntouched},
    {"InsetRightPastEdgeIgnored", {kInset, 5, 5}, "\033[36C"sv, {5, 5}, 0x07, kUntouched},
    {"InsetDownToBottom", {kInset, 5, 5}, "\033[5B"sv, {5, 10}, 0x07, kUntouched},
    {"InsetDownPastBottomIgnored", {kInset, 5, 5}, "\033[6B"sv, {5, 5}, 0x07, kUntouched},
    {"InsetUpClamps", {kInset, 5, 5}, "\033[7A"sv, {5, 1}, 0x07, kUntouched},
    {"DoorWindowKeepsOutOfStatusRows", {kDoor, 5, 20}, "\033[4B"sv, {5, 20}, 0x07, kUntouched},
    {"MoveThenWrite", {kFull, 10, 5}, "\033[2A\033[3DX"sv, {8, 3}, 0x07, kChanged, {{7, 3, "X"sv, 0x07}}},
    {"SixDigitsKeepFirstFive", {kFull, 10, 5}, "\033[000039C"sv, {13, 5}, 0x07, kUntouched},
    {"SixteenBitWrapMovesToColumnOne", {kFull, 10, 5}, "\033[40000C"sv, {1, 5}, 0x07, kUntouched},
    {"SixteenBitWrapLeftGoesOffScreen", {kFull, 10, 5}, "\033[40000D"sv, {10, 5}, 0x07, kUntouched},
    {"SixteenBitWrapToOne", {kFull, 10, 5}, "\033[65537C"sv, {11, 5}, 0x07, kUntouched},
    {"SixteenBitWrapToZeroCountsOne", {kFull, 10, 5}, "\033[65536C"sv, {11, 5}, 0x07, kUntouched},
    {"SixteenBitWrapUpGoesOffScreen", {kFull, 10, 5}, "\033[99999A"sv, {10, 5}, 0x07, kUntouched},
    {"MarkersInsideNumberIgnored", {kFull, 10, 5}, "\033[1?2C"sv, {22, 5}, 0x07, kUntouched},
};
INSTANTIATE_TEST_SUITE_P(Moves, AnsiPlay, ::testing::ValuesIn(kMoveCases), CaseName);

// ---------------------------------------------------------------------------
// H and f: row P1, column P2.
const std::vector<Case> kPositionCases = {
    {"Bare", {kFull, 10, 5}, "\033[H"sv, {1, 1}, 0x07, kUntouched},
    {"SeparatorOnly", {kFull, 10, 5}, "\033[;H"sv, {1, 1}, 0x07, kUntouched},
    {"RowOnly", {kFull, 10, 5}, "\033[5H"sv, {1, 5}, 0x07, kUntouched},
    {"ColumnOnly", {kFull, 10, 5}, "\033[;7H"sv, {7, 1}, 0x07, kUntouched},
    {"RowAndColumn", {kFull, 10, 5}, "\033[12;40H"sv, {40, 12}, 0x07, kUntouched},
    {"LowercaseF", {kFull, 10, 5}, "\033[12;40f"sv, {40, 12}, 0x07, kUntouched},
    {"ZerosClampToHome", {kFull, 10, 5}, "\033[0;0H"sv, {1, 1}, 0x07, kUntouched},
    {"BottomRightCorner", {kFull, 10, 5}, "\033[25;80H"sv, {80, 25}, 0x07, kUntouched},
    {"RowPastBottomIgnored", {kFull, 10, 5}, "\033[26;1H"sv, {10, 5}, 0x07, kUntouched},
    {"ColumnPastEdgeIgnored", {kFull, 10, 5}, "\033[1;81H"sv, {10, 5}, 0x07, kUntouched},
    {"ExtraParametersIgnored", {kFull, 10, 5}, "\033[12;40;99;1;1H"sv, {40, 12}, 0x07, kUntouched},
    {"DoubleSeparatorCountsOnce", {kFull, 1, 1}, "\033[5;;10H"sv, {10, 5}, 0x07, kUntouched},
    {"LeadingSeparatorsCountOnce", {kFull, 10, 5}, "\033[;;;7H"sv, {7, 1}, 0x07, kUntouched},
    {"PrivateMarkerIgnored", {kFull, 10, 5}, "\033[?12;=40H"sv, {40, 12}, 0x07, kUntouched},
    {"InsetIsWindowRelative",
     {kInset, 5, 5, 0x07, kFilled},
     "\033[10;39HX"sv,
     {40, 10},
     0x07,
     kChanged,
     {{48, 15, "#"sv, kFillAttr}, {49, 15, "X"sv, 0x07}, {50, 15, "#"sv, kFillAttr}}},
    {"InsetOutsideIgnored", {kInset, 5, 5}, "\033[11;1H"sv, {5, 5}, 0x07, kUntouched},
    {"DoorWindowStatusRowIgnored", {kDoor, 5, 5}, "\033[24;1H"sv, {5, 5}, 0x07, kUntouched},
    {"WriteAtPosition", {kFull, 10, 5}, "\033[3;4HX"sv, {5, 3}, 0x07, kChanged, {{3, 3, " X "sv, 0x07}}},
};
INSTANTIATE_TEST_SUITE_P(Position, AnsiPlay, ::testing::ValuesIn(kPositionCases), CaseName);

// ---------------------------------------------------------------------------
// s and u: save and restore the cursor.
const std::vector<Case> kSaveRestoreCases = {
    {"RestoreSaved", {kFull, 10, 5}, "\033[s\033[20;70H\033[u"sv, {10, 5}, 0x07, kUntouched},
    {"RestoreWithoutSaveGoesHome", {kFull, 10, 5}, "\033[u"sv, {1, 1}, 0x07, kUntouched},
    {"ParametersIgnored", {kFull, 10, 5}, "\033[3;4s\033[H\033[7;7u"sv, {10, 5}, 0x07, kUntouched},
    {"SavedSurvivesOtherCommands",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[s\033[m\033[2J\033[u"sv,
     {10, 5},
     0x07,
     kChanged,
     {{1, 1, Spaces(80), 0x07, 25}}},
    {"SavedIsWindowRelative", {kInset, 5, 5}, "\033[s\033[H\033[u"sv, {5, 5}, 0x07, kUntouched},
    {"LaterSaveReplaces", {kFull, 10, 5}, "\033[s\033[2;2H\033[s\033[9;9H\033[u"sv, {2, 2}, 0x07, kUntouched},
};
INSTANTIATE_TEST_SUITE_P(SaveRestore, AnsiPlay, ::testing::ValuesIn(kSaveRestoreCases), CaseName);

// ---------------------------------------------------------------------------
// J: erase in display.  Screens start full of '#'.
const std::vector<Case> kEraseDisplayCases = {
    {"TwoClearsAndHomes",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[2J"sv,
     {1, 1},
     0x1E,
     kChanged,
     {{1, 1, Spaces(80), 0x1E, 25}}},
    {"BareClearsAndHomes",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[J"sv,
     {1, 1},
     0x1E,
     kChanged,
     {{1, 1, Spaces(80), 0x1E, 25}}},
    {"ZeroErasesFromCursor",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[0J"sv,
     {10, 5},
     0x1E,
     kChanged,
     {{1, 1, Fill(80), kFillAttr, 4},
      {1, 5, Fill(9), kFillAttr},
      {10, 5, Spaces(71), 0x1E},
      {1, 6, Spaces(80), 0x1E, 20}}},
    {"OneErasesUpToCursor",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[1J"sv,
     {10, 5},
     0x1E,
     kChanged,
     {{1, 1, Spaces(80), 0x1E, 4},
      {1, 5, Spaces(10), 0x1E},
      {11, 5, Fill(70), kFillAttr},
      {1, 6, Fill(80), kFillAttr, 20}}},
    {"OtherValueDoesNothing", {kFull, 10, 5, 0x1E, kFilled}, "\033[3J"sv, {10, 5}, 0x1E, kUntouched},
    {"ZeroAtLastCellErasesOneCell",
     {kFull, 80, 25, 0x1E, kFilled},
     "\033[0J"sv,
     {80, 25},
     0x1E,
     kChanged,
     {{1, 24, Fill(80), kFillAttr}, {1, 25, Fill(79), kFillAttr}, {80, 25, " "sv, 0x1E}}},
    {"OneAtHomeErasesOneCell",
     {kFull, 1, 1, 0x1E, kFilled},
     "\033[1J"sv,
     {1, 1},
     0x1E,
     kChanged,
     {{1, 1, " "sv, 0x1E}, {2, 1, Fill(79), kFillAttr}, {1, 2, Fill(80), kFillAttr}}},
    {"ZeroStopsAtDoorWindowBottom",
     {kDoor, 10, 5, 0x1E, kFilled},
     "\033[0J"sv,
     {10, 5},
     0x1E,
     kChanged,
     {{1, 5, Fill(9), kFillAttr},
      {10, 5, Spaces(71), 0x1E},
      {1, 6, Spaces(80), 0x1E, 18},
      {1, 24, Fill(80), kFillAttr, 2}}},
    {"ZeroInInsetWindow",
     {kInset, 5, 5, 0x1E, kFilled},
     "\033[0J"sv,
     {5, 5},
     0x1E,
     kChanged,
     {{11, 6, Fill(40), kFillAttr, 4},
      {11, 10, Fill(4), kFillAttr},
      {15, 10, Spaces(36), 0x1E},
      {11, 11, Spaces(40), 0x1E, 5},
      {51, 6, Fill(30), kFillAttr, 10},
      {1, 16, Fill(80), kFillAttr}}},
    {"OneAtInsetCornerNeverScrolls",
     {kInset, 40, 10, 0x1E, kFilled},
     "\033[1J"sv,
     {40, 10},
     0x1E,
     kChanged,
     {{11, 6, Spaces(40), 0x1E, 10},
      {10, 6, "#"sv, kFillAttr, 10},
      {51, 6, "#"sv, kFillAttr, 10},
      {1, 16, Fill(80), kFillAttr}}},
    {"OneInInsetWindow",
     {kInset, 5, 5, 0x1E, kFilled},
     "\033[1J"sv,
     {5, 5},
     0x1E,
     kChanged,
     {{11, 6, Spaces(40), 0x1E, 4},
      {11, 10, Spaces(5), 0x1E},
      {16, 10, Fill(35), kFillAttr},
      {11, 11, Fill(40), kFillAttr, 5}}},
    {"TwoInInsetWindow",
     {kInset, 5, 5, 0x1E, kFilled},
     "\033[2J"sv,
     {1, 1},
     0x1E,
     kChanged,
     {{11, 6, Spaces(40), 0x1E, 10},
      {10, 6, "#"sv, kFillAttr, 10},
      {51, 6, "#"sv, kFillAttr, 10},
      {1, 5, Fill(80), kFillAttr}}},
    {"ZeroUnderReverseUsesTrueColours",
     {kFull, 10, 5, 0x17, kFilled},
     "\033[7m\033[0J"sv,
     {10, 5},
     0x71,
     kChanged,
     {{1, 5, Fill(9), kFillAttr}, {10, 5, Spaces(71), 0x17}, {1, 6, Spaces(80), 0x17, 20}}},
    {"OneUnderReverseUsesTrueColours",
     {kFull, 10, 5, 0x17, kFilled},
     "\033[7m\033[1J"sv,
     {10, 5},
     0x71,
     kChanged,
     {{1, 1, Spaces(80), 0x17, 4}, {1, 5, Spaces(10), 0x17}, {11, 5, Fill(70), kFillAttr}}},
    {"ClearUnderReverseKeepsReversedColours",
     {kFull, 10, 5, 0x17, kFilled},
     "\033[7m\033[2J"sv,
     {1, 1},
     0x71,
     kChanged,
     {{1, 1, Spaces(80), 0x71, 25}}},
};
INSTANTIATE_TEST_SUITE_P(EraseDisplay, AnsiPlay, ::testing::ValuesIn(kEraseDisplayCases), CaseName);

// ---------------------------------------------------------------------------
// K: erase in line.  Screens start full of '#'.
const std::vector<Case> kEraseLineCases = {
    {"BareErasesWholeRow",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[K"sv,
     {10, 5},
     0x1E,
     kChanged,
     {{1, 4, Fill(80), kFillAttr}, {1, 5, Spaces(80), 0x1E}, {1, 6, Fill(80), kFillAttr}}},
    {"TwoErasesWholeRow",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[2K"sv,
     {10, 5},
     0x1E,
     kChanged,
     {{1, 4, Fill(80), kFillAttr}, {1, 5, Spaces(80), 0x1E}, {1, 6, Fill(80), kFillAttr}}},
    {"ZeroErasesFromCursor",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[0K"sv,
     {10, 5},
     0x1E,
     kChanged,
     {{1, 5, Fill(9), kFillAttr}, {10, 5, Spaces(71), 0x1E}, {1, 6, Fill(80), kFillAttr}}},
    {"OneErasesUpToCursor",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[1K"sv,
     {10, 5},
     0x1E,
     kChanged,
     {{1, 4, Fill(80), kFillAttr}, {1, 5, Spaces(10), 0x1E}, {11, 5, Fill(70), kFillAttr}}},
    {"OtherValueDoesNothing", {kFull, 10, 5, 0x1E, kFilled}, "\033[3K"sv, {10, 5}, 0x1E, kUntouched},
    {"OneInLastColumnErasesRow",
     {kFull, 80, 5, 0x1E, kFilled},
     "\033[1K"sv,
     {80, 5},
     0x1E,
     kChanged,
     {{1, 5, Spaces(80), 0x1E}, {1, 6, Fill(80), kFillAttr}}},
    {"ZeroInLastColumnErasesOneCell",
     {kFull, 80, 5, 0x1E, kFilled},
     "\033[0K"sv,
     {80, 5},
     0x1E,
     kChanged,
     {{1, 5, Fill(79), kFillAttr}, {80, 5, " "sv, 0x1E}}},
    {"BareInInsetWindow",
     {kInset, 5, 3, 0x1E, kFilled},
     "\033[K"sv,
     {5, 3},
     0x1E,
     kChanged,
     {{10, 8, "#"sv, kFillAttr}, {11, 8, Spaces(40), 0x1E}, {51, 8, "#"sv, kFillAttr}}},
    {"OneInInsetWindow",
     {kInset, 5, 3, 0x1E, kFilled},
     "\033[1K"sv,
     {5, 3},
     0x1E,
     kChanged,
     {{10, 8, "#"sv, kFillAttr}, {11, 8, Spaces(5), 0x1E}, {16, 8, Fill(35), kFillAttr}}},
    {"OneAtInsetCornerNeverScrolls",
     {kInset, 40, 10, 0x1E, kFilled},
     "\033[1K"sv,
     {40, 10},
     0x1E,
     kChanged,
     {{11, 14, Fill(40), kFillAttr},
      {10, 15, "#"sv, kFillAttr},
      {11, 15, Spaces(40), 0x1E},
      {51, 15, "#"sv, kFillAttr}}},
    {"BareUnderReverseUsesTrueColours",
     {kFull, 10, 5, 0x17, kFilled},
     "\033[7m\033[K"sv,
     {10, 5},
     0x71,
     kChanged,
     {{1, 5, Spaces(80), 0x17}}},
    {"ZeroUnderReverseUsesTrueColours",
     {kFull, 10, 5, 0x17, kFilled},
     "\033[7m\033[0K"sv,
     {10, 5},
     0x71,
     kChanged,
     {{1, 5, Fill(9), kFillAttr}, {10, 5, Spaces(71), 0x17}}},
    {"OneUnderReverseUsesTrueColours",
     {kFull, 10, 5, 0x17, kFilled},
     "\033[7m\033[1K"sv,
     {10, 5},
     0x71,
     kChanged,
     {{1, 5, Spaces(10), 0x17}, {11, 5, Fill(70), kFillAttr}}},
    // Reverse dropped the bright bit with the blink position, so it is gone
    // from the erased cells as well.
    {"UnderReverseBrightForegroundIsLost",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[7m\033[K"sv,
     {10, 5},
     0x61,
     kChanged,
     {{1, 5, Spaces(80), 0x16}}},
    {"AfterReverseOffPlainAttribute",
     {kFull, 10, 5, 0x17, kFilled},
     "\033[7m\033[27m\033[K"sv,
     {10, 5},
     0x17,
     kChanged,
     {{1, 5, Spaces(80), 0x17}}},
};
INSTANTIATE_TEST_SUITE_P(EraseLine, AnsiPlay, ::testing::ValuesIn(kEraseLineCases), CaseName);

// ---------------------------------------------------------------------------
// m: colours, bold, blink and reverse.  Nothing may appear on the screen.
const std::vector<Case> kAttributeCases = {
    {"BareResets", {kFull, 1, 1, 0x1E}, "\033[m"sv, {1, 1}, 0x07, kUntouched},
    {"ZeroResets", {kFull, 1, 1, 0x1E}, "\033[0m"sv, {1, 1}, 0x07, kUntouched},
    {"EmptyFirstResetsThenRed", {kFull, 1, 1, 0x1E}, "\033[;31m"sv, {1, 1}, 0x04, kUntouched},
    {"EmptyLaterCountsAsBold", {kFull, 1, 1}, "\033[31;m"sv, {1, 1}, 0x0C, kUntouched},
    {"BoldThenRed", {kFull, 1, 1}, "\033[1;31m"sv, {1, 1}, 0x0C, kUntouched},
    {"RedThenBold", {kFull, 1, 1}, "\033[31;1m"sv, {1, 1}, 0x0C, kUntouched},
    {"DoubleSeparatorIsOne", {kFull, 1, 1}, "\033[1;;36m"sv, {1, 1}, 0x0B, kUntouched},
    {"OnlyGivenParametersApply", {kFull, 1, 1}, "\033[31m"sv, {1, 1}, 0x04, kUntouched},
    {"UnderlineShowsBold", {kFull, 1, 1}, "\033[4m"sv, {1, 1}, 0x0F, kUntouched},
    {"Blink", {kFull, 1, 1}, "\033[5m"sv, {1, 1}, 0x87, kUntouched},
    {"RapidBlinkIsBlink", {kFull, 1, 1}, "\033[6m"sv, {1, 1}, 0x87, kUntouched},
    {"BlinkSurvivesForeground", {kFull, 1, 1}, "\033[5;32m"sv, {1, 1}, 0x82, kUntouched},
    {"BlinkSurvivesBackground", {kFull, 1, 1}, "\033[5;44m"sv, {1, 1}, 0x97, kUntouched},
    {"BackgroundDropsBlinkBit", {kFull, 1, 1, 0x87}, "\033[44m"sv, {1, 1}, 0x17, kUntouched},
    {"ForegroundDropsBrightBit", {kFull, 1, 1, 0x0F}, "\033[32m"sv, {1, 1}, 0x02, kUntouched},
    {"BoldLastsAcrossSequences", {kFull, 1, 1}, "\033[1m\033[32m"sv, {1, 1}, 0x0A, kUntouched},
    {"ResetEndsBold", {kFull, 1, 1}, "\033[1m\033[0;32m"sv, {1, 1}, 0x02, kUntouched},
    {"BareResetEndsBold", {kFull, 1, 1}, "\033[1m\033[m\033[32m"sv, {1, 1}, 0x02, kUntouched},
    {"ResetEndsBlink", {kFull, 1, 1}, "\033[5m\033[0m\033[44m"sv, {1, 1}, 0x17, kUntouched},
    {"ForegroundBlack", {kFull, 1, 1, 0x1F}, "\033[30m"sv, {1, 1}, 0x10, kUntouched},
    {"ForegroundRed", {kFull, 1, 1, 0x1F}, "\033[31m"sv, {1, 1}, 0x14, kUntouched},
    {"ForegroundGreen", {kFull, 1, 1, 0x1F}, "\033[32m"sv, {1, 1}, 0x12, kUntouched},
    {"ForegroundBrown", {kFull, 1, 1, 0x1F}, "\033[33m"sv, {1, 1}, 0x16, kUntouched},
    {"ForegroundBlue", {kFull, 1, 1, 0x1F}, "\033[34m"sv, {1, 1}, 0x11, kUntouched},
    {"ForegroundMagenta", {kFull, 1, 1, 0x1F}, "\033[35m"sv, {1, 1}, 0x15, kUntouched},
    {"ForegroundCyan", {kFull, 1, 1, 0x1F}, "\033[36m"sv, {1, 1}, 0x13, kUntouched},
    {"ForegroundGrey", {kFull, 1, 1, 0x1F}, "\033[37m"sv, {1, 1}, 0x17, kUntouched},
    {"BackgroundBlack", {kFull, 1, 1, 0x7E}, "\033[40m"sv, {1, 1}, 0x0E, kUntouched},
    {"BackgroundRed", {kFull, 1, 1, 0x0E}, "\033[41m"sv, {1, 1}, 0x4E, kUntouched},
    {"BackgroundGreen", {kFull, 1, 1, 0x0E}, "\033[42m"sv, {1, 1}, 0x2E, kUntouched},
    {"BackgroundBrown", {kFull, 1, 1, 0x0E}, "\033[43m"sv, {1, 1}, 0x6E, kUntouched},
    {"BackgroundBlue", {kFull, 1, 1, 0x0E}, "\033[44m"sv, {1, 1}, 0x1E, kUntouched},
    {"BackgroundMagenta", {kFull, 1, 1, 0x0E}, "\033[45m"sv, {1, 1}, 0x5E, kUntouched},
    {"BackgroundCyan", {kFull, 1, 1, 0x0E}, "\033[46m"sv, {1, 1}, 0x3E, kUntouched},
    {"BackgroundGrey", {kFull, 1, 1, 0x0E}, "\033[47m"sv, {1, 1}, 0x7E, kUntouched},
    {"BackgroundThenForeground", {kFull, 1, 1}, "\033[45;33m"sv, {1, 1}, 0x56, kUntouched},
    {"Conceal", {kFull, 1, 1, 0x1E}, "\033[8m"sv, {1, 1}, 0x00, kUntouched},
    {"ConcealKeepsBold", {kFull, 1, 1}, "\033[1;8m"sv, {1, 1}, 0x08, kUntouched},
    {"Reverse", {kFull, 1, 1}, "\033[7m"sv, {1, 1}, 0x70, kUntouched},
    {"ReverseDropsBlinkPosition", {kFull, 1, 1, 0x1E}, "\033[7m"sv, {1, 1}, 0x61, kUntouched},
    {"ReverseThenBlueIsBlueBackground", {kFull, 1, 1}, "\033[7m\033[34m"sv, {1, 1}, 0x10, kUntouched},
    {"ReverseAndBlueInOneSequence", {kFull, 1, 1}, "\033[7;34m"sv, {1, 1}, 0x10, kUntouched},
    {"ReverseThenGreenBackground", {kFull, 1, 1}, "\033[7m\033[42m"sv, {1, 1}, 0x72, kUntouched},
    {"ReverseOffRestores", {kFull, 1, 1}, "\033[7m\033[27m"sv, {1, 1}, 0x07, kUntouched},
    {"ReverseOnOffInOneSequence", {kFull, 1, 1}, "\033[7;27m"sv, {1, 1}, 0x07, kUntouched},
    {"ReverseOffShowsColourSetMeanwhile", {kFull, 1, 1}, "\033[7m\033[34m\033[27m"sv, {1, 1}, 0x01, kUntouched},
    {"ReverseWithBold", {kFull, 1, 1}, "\033[7;1m"sv, {1, 1}, 0x78, kUntouched},
    {"ReverseWithBlink", {kFull, 1, 1}, "\033[7;5m"sv, {1, 1}, 0xF0, kUntouched},
    {"ReverseWithBlinkThenOff", {kFull, 1, 1}, "\033[7;5m\033[27m"sv, {1, 1}, 0x8F, kUntouched},
    {"ResetEndsReverse", {kFull, 1, 1}, "\033[7m\033[0m\033[34m"sv, {1, 1}, 0x01, kUntouched},
    {"AllFiveParameters", {kFull, 1, 1}, "\033[1;5;7;31;44m"sv, {1, 1}, 0xC9, kUntouched},
    {"UnknownValue2", {kFull, 1, 1, 0x1E}, "\033[2m"sv, {1, 1}, 0x1E, kUntouched},
    {"UnknownValue38", {kFull, 1, 1, 0x1E}, "\033[38m"sv, {1, 1}, 0x1E, kUntouched},
    {"UnknownValue39", {kFull, 1, 1, 0x1E}, "\033[39m"sv, {1, 1}, 0x1E, kUntouched},
    {"UnknownValue48", {kFull, 1, 1, 0x1E}, "\033[48m"sv, {1, 1}, 0x1E, kUntouched},
    {"UnknownValue99", {kFull, 1, 1, 0x1E}, "\033[99m"sv, {1, 1}, 0x1E, kUntouched},
    {"SixteenBitWrapGivesRed", {kFull, 1, 1}, "\033[65567m"sv, {1, 1}, 0x04, kUntouched},
    {"SixDigitsKeepFirstFive", {kFull, 1, 1}, "\033[000314m"sv, {1, 1}, 0x04, kUntouched},
    {"TextTakesNewAttribute", {kFull, 1, 1}, "\033[1;33;44mX"sv, {2, 1}, 0x1E, kChanged, {{1, 1, "X"sv, 0x1E}}},
};
INSTANTIATE_TEST_SUITE_P(Attributes, AnsiPlay, ::testing::ValuesIn(kAttributeCases), CaseName);

// ---------------------------------------------------------------------------
// Sequences that cannot be run are shown as text without their ESC.
const std::vector<Case> kMalformedCases = {
    {"EscLetterShowsLetter", {kFull, 10, 5}, "\033x"sv, {11, 5}, 0x07, kChanged, {{9, 5, " x "sv, 0x07}}},
    {"EscCapitalMShowsM", {kFull, 10, 5}, "\033M"sv, {11, 5}, 0x07, kChanged, {{10, 5, "M"sv, 0x07}}},
    {"EscLetterThenText", {kFull, 10, 5}, "\033xyz"sv, {13, 5}, 0x07, kChanged, {{10, 5, "xyz"sv, 0x07}}},
    {"EscEscShowsGlyph", {kFull, 10, 5}, "\033\033"sv, {11, 5}, 0x07, kChanged, {{10, 5, "\033 "sv, 0x07}}},
    {"EscEscThenBracketIsText", {kFull, 10, 5}, "\033\033[2J"sv, {14, 5}, 0x07, kChanged, {{10, 5, "\033[2J"sv, 0x07}}},
    {"EscFfShowsGlyph",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033\f"sv,
     {11, 5},
     0x1E,
     kChanged,
     {{9, 5, "#"sv, kFillAttr}, {10, 5, "\f"sv, 0x1E}}},
    {"EscBelGoesToScreenNotBellRoutine", {kFull, 10, 5}, "\033\a"sv, {10, 5}, 0x07, kUntouched},
    {"EscCrReturns", {kFull, 10, 5}, "\033\r"sv, {1, 5}, 0x07, kUntouched},
    {"EscLfScrollsInCurrentAttribute",
     {kFull, 10, 25, 0x1E, kFilled},
     "\033\n"sv,
     {10, 25},
     0x1E,
     kChanged,
     {{1, 24, Fill(80), kFillAttr}, {1, 25, Spaces(80), 0x1E}}},
    {"ShownTextWrapsFromRightmostColumn", {kFull, 80, 5}, "\033x"sv, {1, 6}, 0x07, kChanged, {{80, 5, "x"sv, 0x07}}},
    {"UnknownFinal", {kFull, 10, 5}, "\033[5Z"sv, {13, 5}, 0x07, kChanged, {{9, 5, " [5Z "sv, 0x07}}},
    {"UnknownFinalWithMarker", {kFull, 10, 5}, "\033[?7Z"sv, {14, 5}, 0x07, kChanged, {{10, 5, "[?7Z"sv, 0x07}}},
    {"UnknownFinalWithParameters",
     {kFull, 10, 5},
     "\033[1;2;3Z"sv,
     {17, 5},
     0x07,
     kChanged,
     {{10, 5, "[1;2;3Z"sv, 0x07}}},
    {"UnknownFinalKeepsTenCharacters",
     {kFull, 10, 5},
     "\033[123456789012Z"sv,
     {20, 5},
     0x07,
     kChanged,
     {{10, 5, "[123456789 "sv, 0x07}}},
    {"UnknownFinalHighByte", {kFull, 10, 5}, "\033[\x80"sv, {12, 5}, 0x07, kChanged, {{10, 5, "[\x80"sv, 0x07}}},
    {"UnknownFinalFfClears",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[3\f"sv,
     {1, 1},
     0x1E,
     kChanged,
     {{1, 1, Spaces(80), 0x1E, 25}}},
    {"UnknownFinalFfThenText",
     {kFull, 10, 5, 0x1E, kFilled},
     "\033[3\fab"sv,
     {3, 1},
     0x1E,
     kChanged,
     {{1, 1, "ab"sv, 0x1E}, {3, 1, Spaces(78), 0x1E}, {1, 5, Spaces(80), 0x1E}}},
    {"UnknownFinalBelRings", {kFull, 10, 5}, "\033[5\a"sv, {12, 5}, 0x07, kChanged, {{10, 5, "[5 "sv, 0x07}}, 1},
    {"UnknownFinalEscIsGlyph",
     {kFull, 10, 5},
     "\033[5\033[2J"sv,
     {16, 5},
     0x07,
     kChanged,
     {{10, 5, "[5\033[2J"sv, 0x07}}},
    {"UnknownFinalCrReturns", {kFull, 10, 5}, "\033[5\r"sv, {1, 5}, 0x07, kChanged, {{10, 5, "[5"sv, 0x07}}},
    {"UnknownFinalLfScrollsInCurrentAttribute",
     {kFull, 10, 25, 0x1E, kFilled},
     "\033[5\n"sv,
     {12, 25},
     0x1E,
     kChanged,
     {{9, 24, "#"sv, kFillAttr}, {10, 24, "[5"sv, 0x1E}, {12, 24, "#"sv, kFillAttr}, {1, 25, Spaces(80), 0x1E}}},
    {"UnknownFinalWrapsFromRightmostColumn",
     {kFull, 79, 5},
     "\033[5Z"sv,
     {2, 6},
     0x07,
     kChanged,
     {{79, 5, "[5"sv, 0x07}, {1, 6, "Z"sv, 0x07}}},
    {"ModesAreIgnored", {kFull, 10, 5}, "\033[?25h\033[=3h\033[?7l\033[4l"sv, {10, 5}, 0x07, kUntouched},
    {"FiveParametersAreAllowed", {kFull, 1, 1}, "\033[1;2;3;4;5m"sv, {1, 1}, 0x8F, kUntouched},
    {"SixParametersShownAsText",
     {kFull, 1, 1},
     "\033[1;2;3;4;5;6m"sv,
     {13, 1},
     0x07,
     kChanged,
     {{1, 1, "[1;2;3;4;56m "sv, 0x07}}},
    // The collapsed separators still fill the ten kept characters, and the
    // second ';' of the last pair arrives after the reset, as text.
    {"SixParametersWithDoubleSeparators",
     {kFull, 1, 1},
     "\033[1;;2;;3;;4;;5;;6m"sv,
     {14, 1},
     0x07,
     kChanged,
     {{1, 1, "[1;;2;;3;;;6m "sv, 0x07}}},
};
INSTANTIATE_TEST_SUITE_P(Malformed, AnsiPlay, ::testing::ValuesIn(kMalformedCases), CaseName);

// ---------------------------------------------------------------------------
// n: the cursor-position answer goes to the reply hook, never the screen.
enum class Hook { Default, Capture, CaptureRefusingThird, None };

constexpr std::uint16_t kStatusBefore = 4321;  // no routine sets this; shows AsyncStatus untouched

struct ReplyCase {
  const char* name;
  Preamble pre;
  Hook hook;
  bool withPort;
  std::string_view bytes;
  std::string_view sent;
  std::uint16_t status;  // AsyncStatus afterwards
  Cursor cursor;
};

std::string gSent;
ComPort* gSentTo = nullptr;
bool gRefuseThird = false;

void CaptureReply(ComPort* port, std::uint8_t ch) {
  gSent += static_cast<char>(ch);
  gSentTo = port;
  if (gRefuseThird && gSent.size() == 3) AsyncStatus = kStatusTxFull;
}

const std::vector<ReplyCase> kReplyCases = {
    {"DefaultHookRefuses", {kFull, 10, 5}, Hook::Default, true, "\033[6n"sv, ""sv, kStatusNotSupported, {10, 5}},
    {"Answer", {kFull, 10, 5}, Hook::Capture, true, "\033[6n"sv, "\033[10;5R"sv, kStatusOk, {10, 5}},
    {"AnswerAtHome", {kFull, 1, 1}, Hook::Capture, true, "\033[6n"sv, "\033[1;1R"sv, kStatusOk, {1, 1}},
    {"AnswerLongest", {kFull, 80, 25}, Hook::Capture, true, "\033[6n"sv, "\033[80;25R"sv, kStatusOk, {80, 25}},
    {"AnswerIsWindowRelative", {kInset, 3, 2}, Hook::Capture, true, "\033[6n"sv, "\033[3;2R"sv, kStatusOk, {3, 2}},
    {"AnswerAfterMove",
     {kFull, 10, 5},
     Hook::Capture,
     true,
     "\033[12;40H\033[6n"sv,
     "\033[40;12R"sv,
     kStatusOk,
     {40, 12}},
    {"LeadingZeros", {kFull, 10, 5}, Hook::Capture, true, "\033[006n"sv, "\033[10;5R"sv, kStatusOk, {10, 5}},
    {"TwoRequests",
     {kFull, 10, 5},
     Hook::Capture,
     true,
     "\033[6n\033[6n"sv,
     "\033[10;5R\033[10;5R"sv,
     kStatusOk,
     {10, 5}},
    {"OtherStatusNotAnswered", {kFull, 10, 5}, Hook::Capture, true, "\033[5n"sv, ""sv, kStatusBefore, {10, 5}},
    {"BareNotAnswered", {kFull, 10, 5}, Hook::Capture, true, "\033[n"sv, ""sv, kStatusBefore, {10, 5}},
    {"NoPortNoAnswer", {kFull, 10, 5}, Hook::Capture, false, "\033[6n"sv, ""sv, kStatusBefore, {10, 5}},
    {"NoHookNoAnswer", {kFull, 10, 5}, Hook::None, true, "\033[6n"sv, ""sv, kStatusBefore, {10, 5}},
    {"RefusedCharacterEndsAnswer",
     {kFull, 10, 5},
     Hook::CaptureRefusingThird,
     true,
     "\033[6n"sv,
     "\033[1"sv,
     kStatusTxFull,
     {10, 5}},
};

class AnsiReply : public ::testing::TestWithParam<ReplyCase> {
 protected:
  void SetUp() override {
    const ReplyCase& c = GetParam();
    Reset(c.pre);
    gSent.clear();
    gSentTo = nullptr;
    gRefuseThird = c.hook == Hook::CaptureRefusingThird;
    if (c.hook == Hook::None) PortReplyHook = nullptr;
    if (c.hook == Hook::Capture || c.hook == Hook::CaptureRefusingThird) PortReplyHook = CaptureReply;
    AsyncStatus = kStatusBefore;
  }
  void TearDown() override {
    SerialStartup();
    ClockUseReal();
  }

  void PlayCase(std::string_view bytes) {
    ComPort* port = GetParam().withPort ? &gPort : nullptr;
    for (char ch : bytes) AnsiWrite(port, static_cast<std::uint8_t>(ch));
  }

  void ExpectOutcome(const decltype(TextScreen::cells)& before) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(Printable(gSent), Printable(c.sent));
    if (!gSent.empty()) {
      EXPECT_EQ(gSentTo, &gPort) << "answer goes to the port of the call";
    }
    EXPECT_EQ(AsyncStatus, c.status);
    EXPECT_EQ(ScreenWhereX(), c.cursor.column);
    EXPECT_EQ(ScreenWhereY(), c.cursor.row);
    EXPECT_EQ(ScreenAttr(), c.pre.attr);
    ExpectScreenUnchanged(before);
  }
};

TEST_P(AnsiReply, Stream) {
  const auto before = Screen.cells;
  PlayCase(GetParam().bytes);
  ExpectOutcome(before);
}

TEST_P(AnsiReply, SplitAnywhere) {
  const ReplyCase& c = GetParam();
  for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
    SCOPED_TRACE(Printable(c.bytes.substr(0, split)) + " | " + Printable(c.bytes.substr(split)));
    SetUp();
    const auto before = Screen.cells;
    PlayCase(c.bytes.substr(0, split));
    PlayCase(c.bytes.substr(split));
    ExpectOutcome(before);
    if (::testing::Test::HasFailure()) return;
  }
}

std::string ReplyName(const ::testing::TestParamInfo<ReplyCase>& param) { return param.param.name; }
INSTANTIATE_TEST_SUITE_P(CursorReport, AnsiReply, ::testing::ValuesIn(kReplyCases), ReplyName);

// ---------------------------------------------------------------------------
// What the table rows cannot say: effects that span a change of window or
// of the port between calls.

class AnsiLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { Reset({}); }
  void TearDown() override {
    SerialStartup();
    ClockUseReal();
  }
};

// The bell is a 200 ms tone, whether it comes from a BEL in the text or
// one kept in a sequence with an unknown final.
TEST_F(AnsiLifecycle, BellIsTwoHundredMillisecondTone) {
  AnsiInit();
  ScreenGotoXY(10, 5);
  Play("\a"sv);
  DateTime now = ClockNow();
  EXPECT_EQ(now.second, 0);
  EXPECT_EQ(now.hundredths, 20);
  Play("\033[5\a"sv);
  now = ClockNow();
  EXPECT_EQ(now.hundredths, 40);
  EXPECT_EQ(ScreenWhereX(), 12);
  EXPECT_EQ(ScreenPeekCell(10, 5), (ScreenCell{'[', kAttrNormal}));
  EXPECT_EQ(ScreenPeekCell(12, 5), (ScreenCell{' ', kAttrNormal}));
}

// The answer goes to the port of the call that completed the request.
TEST_F(AnsiLifecycle, AnswerUsesPortOfLastCall) {
  ComPort other;
  PortReplyHook = CaptureReply;
  gSent.clear();
  gRefuseThird = false;
  for (char ch : "\033[6"sv) AnsiWrite(&other, static_cast<std::uint8_t>(ch));
  AnsiWrite(&gPort, 'n');
  EXPECT_EQ(gSentTo, &gPort);
  EXPECT_EQ(Printable(gSent), Printable("\033[1;1R"sv));
}

// A saved position is not clamped: after the window shrinks it may lie
// outside, and restoring it then leaves the cursor where it is.
TEST_F(AnsiLifecycle, RestoreOutsideShrunkWindowIgnored) {
  ScreenGotoXY(70, 20);
  Play("\033[s"sv);
  ScreenWindow(kInset.left, kInset.top, kInset.right, kInset.bottom);
  ScreenGotoXY(3, 4);
  Play("\033[u"sv);
  EXPECT_EQ(ScreenWhereX(), 3);
  EXPECT_EQ(ScreenWhereY(), 4);
  ScreenWindow(kFull.left, kFull.top, kFull.right, kFull.bottom);
  Play("\033[u"sv);
  EXPECT_EQ(ScreenWhereX(), 70);
  EXPECT_EQ(ScreenWhereY(), 20);
}

// Start-up forgets whatever an earlier run left: colours, saved cursor and a
// half-read sequence.
TEST_F(AnsiLifecycle, InitStartsClean) {
  Play("\033[7;1;5m\033[5;5H\033[s\033[12;"sv);
  ScreenSetAttr(kAttrNormal);
  ScreenGotoXY(10, 10);
  AnsiInit();
  Play("X\033[34m\033[u"sv);
  EXPECT_EQ(ScreenPeekCell(10, 10), (ScreenCell{'X', kAttrNormal}));
  EXPECT_EQ(ScreenAttr(), 0x01);
  EXPECT_EQ(ScreenWhereX(), 1);
  EXPECT_EQ(ScreenWhereY(), 1);
}

}  // namespace
