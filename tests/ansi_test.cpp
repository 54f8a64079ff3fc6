// The local ANSI interpreter, driven the way the door layer drives it: byte
// streams written one character at a time onto the local text window, then
// the cursor, a few cells and the text attribute read back as the sysop
// would see them.
//
// Every case is a row of a table, its fields named: a preamble that resets
// the screen and the interpreter (window, cursor, attribute, optionally a
// screen full of '#'), the bytes, and what must hold afterwards (the cursor,
// the text attribute, and either an untouched screen or the cells listed).
// Tables are grouped by command; each row starts from a fresh reset.  Every
// row is also replayed split at each byte boundary, with the parser's record
// carried over the split.
#include "ansi/ansi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/screen.h"
#include "platform/dos/runtime.h"
#include "serial/port.h"
#include "serial/status.h"

namespace {

using namespace std::string_view_literals;

// Bounds handed straight to ScreenWindow by Reset. Cursor positions in the tables count from
// (left, top) as (1,1), so in kInset the relative position (5,5) is the absolute cell (15,10). The
// width is right - left + 1, which gives 40 columns for kInset.
struct Window {
  std::uint8_t left, top, right, bottom;  // absolute, inclusive
};
// With this window relative and absolute coordinates coincide, so the rows using it can compare
// cursor and cell positions directly. Rows on the inset window need the offset added by hand.
constexpr Window kFull{1, 1, 80, 25};
constexpr Window kDoor{1, 1, 80, 23};    // the door keeps rows 24-25 for its status line
constexpr Window kInset{11, 6, 50, 15};  // 40 columns, 10 rows, away from every edge
// Left equals right, so column 1 is both the left edge and the rightmost column. It exercises the
// rule that text in the last column keeps the cursor there when there is no other column to hold
// it.
constexpr Window kOneColumn{5, 5, 5, 10};

// No row sends a '#' among its bytes, so a '#' found afterwards is a cell that nothing wrote to,
// or one moved there by a scroll.
constexpr std::uint8_t kFillChar = '#';
// No row starts or ends with this attribute, so a cell erased or written by the interpreter is
// told apart from the fill by its colour as well as by its character.
constexpr std::uint8_t kFillAttr = 0x2A;

// The starting position of a row. The defaults give a full-screen window, the cursor at home and
// the normal attribute on a blank screen, so Reset({}) is a plain start and a row names just the
// fields that differ or that matter to it.
struct Preamble {
  Window window = kFull;
  // Applied after the window has been set, so the values must lie inside it. In kInset, column 3
  // and row 2 stand for the absolute cell (13,7).
  std::uint8_t column = 1, row = 1;  // window-relative
  std::uint8_t attr = kAttrNormal;
  // Needed where a row must show which cells were erased: on a blank screen in the same attribute,
  // an erase that went too far would leave no trace.
  bool filled = false;  // every screen cell '#' in kFillAttr, the window's outside included
};

// Compared with ScreenWhereX and ScreenWhereY, so it is relative to the window, while Cells below
// is absolute. A row on kInset therefore mixes both systems: cursor (40,10) there is the cell
// (50,15).
struct Cursor {
  std::uint8_t column, row;  // window-relative
};

// Cells expected from an absolute (column, row) on: the characters of text,
// all in attr, on `rows` consecutive rows.
struct Cells {
  // The leftmost cell of the run. ExpectCells does not wrap, so column + text.size() - 1 has to
  // stay within the 80 columns; a region over several lines is written with rows or with further
  // entries.
  std::uint8_t column, row;
  // The length comes from the view and not from a terminating zero, which lets a run contain the
  // character 0. The literals need their sv suffix for that.
  std::string_view text;
  std::uint8_t attr;
  // Repeats the same text downward. Spaces(80) at row 6 with rows = 20 covers rows 6 to 25, the
  // whole screen below row 5.
  std::uint8_t rows = 1;
};

// A row says what the screen holds afterwards: either untouched or the
// cells listed (the rest is not looked at).  One that says neither fails.
struct Case {
  // Becomes the last part of the test's name through CaseName. GoogleTest wants letters, digits
  // and underscores there, and the name must be unique within its table.
  const char* name;
  Preamble pre;
  // Raw bytes fed one by one. The view refers to a string literal, so it stays valid for the whole
  // run, and with the sv suffix an embedded zero byte counts as a character instead of ending the
  // stream.
  std::string_view bytes;
  Cursor cursor;                  // afterwards
  std::uint8_t attr;              // text attribute afterwards
  // Covers characters and attributes of all cells, but not the cursor or the current text
  // attribute, which have their own fields. A pure cursor move or colour change is therefore an
  // untouched row with a new cursor or attr.
  bool untouched = false;         // not a single cell may change
  std::vector<Cells> cells = {};  // the cells checked
  // The default of 0 is an assertion too: a row that leaves it out fails if the bell routine is
  // called even once.
  int bells = 0;                  // calls of the bell routine
};

// Parameterised tests are listed under the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Backing store for the views that Spaces returns. The tables further down are built during static
// initialisation and keep views into this string, so it must stay defined above them in this file;
// otherwise they would read a string that does not exist yet.
const std::string kSpaceRow(kScreenColumns, ' ');
// Same role and same ordering constraint as kSpaceRow, for the views returned by Fill.
const std::string kFillRow(kScreenColumns, static_cast<char>(kFillChar));
// Returns a view, not a copy, so it costs nothing to use in tables. substr cuts at the end of the
// string: asking for more than 80 yields just 80 characters without any error, and a wider
// expectation would silently check less than it says.
std::string_view Spaces(std::size_t n) { return std::string_view(kSpaceRow).substr(0, n); }
// Expected text for cells the stream must have left alone, paired with kFillAttr in the tables.
// The same limit of 80 characters applies.
std::string_view Fill(std::size_t n) { return std::string_view(kFillRow).substr(0, n); }

// The caller's port for the tests. Its contents are not looked at here; the reply tests compare
// its address to see where an answer was sent.
ComPort gPort;
// Global because the bell routine is a plain function without arguments and has nowhere else to
// keep its count. Reset puts it back to zero.
int gBells = 0;
// Installed in Ansi.bell by Reset, in place of the tone routine that AnsiInit sets up.
void CountBell() { ++gBells; }

// Tones take their length on the runtime's clock; on the fake one that costs
// no time and can be read back.
constexpr DateTime kNoon{1994, 6, 1, 12, 0, 0, 0};

// Brings screen, serial layer, clock and parser to a known state; the order of the steps matters.
// The window must be set before the cursor, which is relative to it, and the bell must be replaced
// after AnsiInit, which installs its own. The split tests call this once per split, so it must
// undo whatever the previous round left.
void Reset(const Preamble& pre) {
  ScreenReset();
  // Done while the window is still the one ScreenReset leaves, and before the cursor is placed.
  // The snapshot that tests take after Reset then includes the fill, so an untouched row is
  // compared with '#' cells, not with blanks.
  if (pre.filled) {
    // Both loops count from 1, as the screen service's cell coordinates do, and run over the whole
    // screen so that cells outside a small window can be checked for damage too.
    for (std::uint8_t row = 1; row <= kScreenRows; ++row)
      for (std::uint8_t column = 1; column <= kScreenColumns; ++column)
        ScreenPokeCell(column, row, kFillChar, kFillAttr);
  }
  // From here on the cursor calls count from this window's corner. Swapping this with the next
  // line would place the cursor relative to the wrong window.
  ScreenWindow(pre.window.left, pre.window.top, pre.window.right, pre.window.bottom);
  ScreenGotoXY(pre.column, pre.row);
  // Sets the attribute on the screen only. The parser keeps its own record of bold, blink and
  // reverse, so a row starting with attr 0x0F is bright but not bold to the interpreter, and
  // ESC[32m then gives 0x02, not 0x0A.
  ScreenSetAttr(pre.attr);
  // Puts the serial layer's hooks back to their start-up setting. The reply row with Hook::Default
  // depends on this, since an earlier test may have left PortReplyHook pointing at CaptureReply or
  // at nothing.
  SerialStartup();
  // Restarts the fake clock at the same moment each time, so a test can read elapsed time straight
  // from the seconds and hundredths. Whoever calls Reset must return to the real clock in its
  // TearDown.
  ClockUseFake(kNoon);
  // Clears the parser's record and sets the default bell. It has to come before the next
  // assignment, which it would otherwise overwrite.
  AnsiInit();
  // The real bell is a 200 ms tone; counting calls shows which path a BEL took.
  Ansi.bell = CountBell;
  // Cleared after all set-up steps, so what is counted afterwards comes from the row's bytes
  // alone.
  gBells = 0;
}

// Feeds the bytes through AnsiWrite in order, one call per character, with gPort as the port. The
// cast goes through an unsigned byte so that '\xff' arrives as 255 even where char is signed.
void Play(std::string_view bytes) {
  for (char ch : bytes) AnsiWrite(&gPort, static_cast<std::uint8_t>(ch));
}

// Makes a byte string readable in failure messages: "\033[5\a" comes out as "ESC[5<7>". It is used
// for output and for comparing replies as text, never to feed the interpreter.
std::string Printable(std::string_view bytes) {
  std::string out;
  // Iterating as unsigned char keeps high bytes positive. With a signed char, 0xFF would be -1,
  // would fall under the test for control characters and would print as <-1> instead of <255>.
  for (unsigned char ch : bytes) {
    // Tested ahead of the general control range, which would otherwise turn it into <27>.
    if (ch == 27) {
      out += "ESC";
    } else if (ch < 32 || ch >= 127) {
      // Takes in 127 and everything above it as well as the controls, so the result is plain ASCII
      // whatever the stream contains.
      out += "<" + std::to_string(ch) + ">";
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// Compares the whole screen with a snapshot taken after Reset and reports the first difference
// only. It looks at the cells directly and ignores the window, so damage outside the window is
// found as well.
void ExpectScreenUnchanged(const decltype(TextScreen::cells)& before) {
  // The cells lie row after row, 80 to a row, and the message turns the index back into 1-based
  // coordinates. Index 329 is column 329 % 80 + 1 = 10 and row 329 / 80 + 1 = 5.
  for (std::size_t i = 0; i < before.size(); ++i) {
    // The comparison takes in the attribute, so rewriting a cell with the same character in
    // another colour counts as a change.
    if (Screen.cells[i] == before[i]) continue;
    ADD_FAILURE() << "cell (" << i % kScreenColumns + 1 << "," << i / kScreenColumns + 1 << ") changed to '"
                  << Printable(std::string(1, static_cast<char>(Screen.cells[i].ch))) << "' attr 0x" << std::hex
                  << int{Screen.cells[i].attr};
    // A wrong scroll or clear would alter up to 2000 cells; one report shows the fault without
    // flooding the log.
    return;
  }
}

// Checks the listed runs in order and stops at the first wrong cell. An empty list checks nothing,
// which is why ExpectOutcome insists that such a row is marked untouched.
void ExpectCells(const std::vector<Cells>& cells) {
  for (const Cells& run : cells) {
    for (int r = 0; r < run.rows; ++r) {
      // An empty text makes this loop do nothing, so an entry without text would pass unnoticed.
      for (std::size_t i = 0; i < run.text.size(); ++i) {
        // The sum is computed in a wider type and narrowed again for the screen call. For a run
        // from column 49 with text "X", only column 49 is read; for Spaces(40) from 11, columns 11
        // to 50.
        const auto column = static_cast<std::uint8_t>(run.column + i);
        const auto row = static_cast<std::uint8_t>(run.row + r);
        const ScreenCell cell = ScreenPeekCell(column, row);
        // Character and attribute must both match. This matters most for erased areas, where the
        // character is a space in any case and the colour is the actual result.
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

// The final check shared by the whole-stream and the split tests. The checks are non-fatal, so a
// wrong row shows cursor, attribute, bell and screen faults together. It must be given the
// snapshot taken between Reset and the first byte.
void ExpectOutcome(const Case& c, const decltype(TextScreen::cells)& before) {
  EXPECT_EQ(ScreenWhereX(), c.cursor.column) << "cursor column";
  EXPECT_EQ(ScreenWhereY(), c.cursor.row) << "cursor row";
  // The attribute the next character would be written in. Erasing under reverse uses different
  // colours in the cells, so this and the attr of the listed cells can differ within one row.
  EXPECT_EQ(ScreenAttr(), c.attr) << "text attribute";
  EXPECT_EQ(gBells, c.bells) << "bell routine calls";
  // Holds each row to complete sequences: a stream that ended halfway through one would fail here
  // even if the screen looked right.
  EXPECT_EQ(Ansi.state, kAnsiText) << "parser back in text state";
  // Catches a row whose author forgot to state the screen's outcome; without this it would pass
  // however the screen looked.
  if (!c.untouched && c.cells.empty()) ADD_FAILURE() << "the row says nothing of the screen";
  if (c.untouched) ExpectScreenUnchanged(before);
  // Runs for untouched rows too, so a row may give both a full comparison and explicit cells.
  ExpectCells(c.cells);
}

// Runs one table row per test. There is no SetUp, because the tests call Reset themselves: the
// split test needs a fresh start for each split, not once per test.
class AnsiPlay : public ::testing::TestWithParam<Case> {
 protected:
  // Gives the real clock back after the fake one that Reset installed, so that later tests in the
  // same program are not left with a clock that stands still.
  void TearDown() override { ClockUseReal(); }
};

TEST_P(AnsiPlay, Stream) {
  const Case& c = GetParam();
  // Attaches the readable form of the stream to any failure below, including those raised inside
  // the helper functions.
  SCOPED_TRACE(Printable(c.bytes));
  Reset(c.pre);
  // A copy of the whole cell array, taken after Reset and before the first byte. A reference would
  // follow the changes and make the later comparison meaningless.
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
  // Runs up to and including the full length, so the empty first half and the empty second half
  // are both covered. A three-byte sequence such as ESC[A is played four times.
  for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
    // Shows where the cut was, for example "ESC[ | A", since one row passes through here many
    // times.
    SCOPED_TRACE(Printable(c.bytes.substr(0, split)) + " | " + Printable(c.bytes.substr(split)));
    // Each split starts over from the preamble; otherwise the cursor, colours and saved position
    // left by the previous round would be carried into this one.
    Reset(c.pre);
    const auto before = Screen.cells;
    Play(c.bytes.substr(0, split));
    // Taken by value at the cut. It holds the parser's position in the sequence, the parameters
    // read so far and the colour modes, together with the bell routine.
    const AnsiState heldAnsi = Ansi;
    // The screen has to be held as well, because the intruding bytes can draw on it. If the cut
    // falls after ESC[5, the intruding ESC is an unknown final byte, so "[5" and what follows are
    // written out as text.
    const TextScreen heldScreen = Screen;
    const int heldBells = gBells;
    // Stops in the middle of a second parameter, so from text state the parser is left with other
    // values in every place it might use: state, parameter texts, index and pending characters.
    // Anything kept outside the record would be spoiled here and show up in the second half.
    Play("\033[12;3"sv);
    // Record, screen and bell count go back together, before the second half is played. Leaving
    // one out would make the intruding bytes part of the row's result.
    Ansi = heldAnsi;
    Screen = heldScreen;
    gBells = heldBells;
    // At the last split this view is empty and nothing is played, which checks that restoring the
    // record after a complete stream changes nothing either.
    Play(c.bytes.substr(split));
    ExpectOutcome(c, before);
    // The checks do not abort by themselves. Stopping at the first bad split keeps one fault from
    // being reported again for the remaining positions.
    if (::testing::Test::HasFailure()) return;
  }
}

// Supplies the last part of the test name, so a row is listed and can be filtered by its own name
// instead of its index.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// Text, control characters and the rightmost column.
const std::vector<Case> kTextCases = {
    {.name = "PlainTextAdvances",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "Hi"sv,
     .cursor = {3, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = "Hi"sv, .attr = 0x1E}}},
    {.name = "OtherControlsAndHighBytesAreGlyphs",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\0\x01\t\x7f\x80\xff"sv,
     .cursor = {7, 1},
     .attr = 0x07,
     .cells = {{.column = 1, .row = 1, .text = "\0\x01\t\x7f\x80\xff"sv, .attr = 0x07}}},
    {.name = "CrReturnsToLeftEdge",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "ab\r"sv,
     .cursor = {1, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "ab"sv, .attr = 0x07}}},
    {.name = "BsMovesLeftWithoutErasing",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "ab\b"sv,
     .cursor = {11, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "ab"sv, .attr = 0x07}}},
    {.name = "BsAtLeftEdgeStays",
     .pre = {.window = kFull, .column = 1, .row = 5},
     .bytes = "\b"sv,
     .cursor = {1, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "RightmostColumnHoldsCursor",
     .pre = {.window = kFull, .column = 80, .row = 5},
     .bytes = "A"sv,
     .cursor = {80, 5},
     .attr = 0x07,
     .cells = {{.column = 80, .row = 5, .text = "A"sv, .attr = 0x07},
               {.column = 1, .row = 6, .text = " "sv, .attr = 0x07}}},
    {.name = "RightmostColumnNextCharOverwrites",
     .pre = {.window = kFull, .column = 80, .row = 5},
     .bytes = "AB"sv,
     .cursor = {80, 5},
     .attr = 0x07,
     .cells = {{.column = 79, .row = 5, .text = " B"sv, .attr = 0x07},
               {.column = 1, .row = 6, .text = Spaces(80), .attr = 0x07}}},
    {.name = "RightmostColumnThenCr",
     .pre = {.window = kFull, .column = 80, .row = 5},
     .bytes = "A\rB"sv,
     .cursor = {2, 5},
     .attr = 0x07,
     .cells = {{.column = 1, .row = 5, .text = "B"sv, .attr = 0x07},
               {.column = 80, .row = 5, .text = "A"sv, .attr = 0x07}}},
    {.name = "RightmostColumnThenLf",
     .pre = {.window = kFull, .column = 80, .row = 5},
     .bytes = "A\nB"sv,
     .cursor = {80, 6},
     .attr = 0x07,
     .cells = {{.column = 80, .row = 5, .text = "A"sv, .attr = 0x07},
               {.column = 80, .row = 6, .text = "B"sv, .attr = 0x07},
               {.column = 1, .row = 7, .text = " "sv, .attr = 0x07}}},
    {.name = "BsInRightmostColumn",
     .pre = {.window = kFull, .column = 80, .row = 5},
     .bytes = "\b"sv,
     .cursor = {79, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "BsInRightmostColumnThenText",
     .pre = {.window = kFull, .column = 80, .row = 5},
     .bytes = "A\bB"sv,
     .cursor = {80, 5},
     .attr = 0x07,
     .cells = {{.column = 79, .row = 5, .text = "BA"sv, .attr = 0x07}}},
    {.name = "RightmostColumnOfBottomRowScrollsOnce",
     .pre = {.window = kFull, .column = 80, .row = 25, .attr = 0x1E, .filled = true},
     .bytes = "AB"sv,
     .cursor = {80, 24},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 23, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 24, .text = Fill(79), .attr = kFillAttr},
               {.column = 80, .row = 24, .text = "B"sv, .attr = 0x1E},
               {.column = 1, .row = 25, .text = Spaces(80), .attr = 0x1E}}},
    {.name = "RightmostColumnOfInsetWindow",
     .pre = {.window = kInset, .column = 40, .row = 3, .attr = 0x07, .filled = true},
     .bytes = "AB"sv,
     .cursor = {40, 3},
     .attr = 0x07,
     .cells = {{.column = 49, .row = 8, .text = "#"sv, .attr = kFillAttr},
               {.column = 50, .row = 8, .text = "B"sv, .attr = 0x07},
               {.column = 51, .row = 8, .text = "#"sv, .attr = kFillAttr},
               {.column = 11, .row = 9, .text = Fill(40), .attr = kFillAttr}}},
    {.name = "RightmostColumnOfInsetWindowBottomScrolls",
     .pre = {.window = kInset, .column = 40, .row = 10, .attr = 0x07, .filled = true},
     .bytes = "A"sv,
     .cursor = {40, 9},
     .attr = 0x07,
     .cells = {{.column = 11, .row = 14, .text = Fill(39), .attr = kFillAttr},
               {.column = 50, .row = 14, .text = "A"sv, .attr = 0x07},
               {.column = 11, .row = 15, .text = Spaces(40), .attr = 0x07},
               {.column = 10, .row = 15, .text = "#"sv, .attr = kFillAttr},
               {.column = 51, .row = 14, .text = Fill(30), .attr = kFillAttr, .rows = 2},
               {.column = 1, .row = 16, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "RightmostColumnOfDoorWindowSparesStatusRows",
     .pre = {.window = kDoor, .column = 80, .row = 23, .attr = 0x07, .filled = true},
     .bytes = "A"sv,
     .cursor = {80, 22},
     .attr = 0x07,
     .cells = {{.column = 80, .row = 22, .text = "A"sv, .attr = 0x07},
               {.column = 1, .row = 23, .text = Spaces(80), .attr = 0x07},
               {.column = 1, .row = 24, .text = Fill(80), .attr = kFillAttr, .rows = 2}}},
    {.name = "OneColumnWindowOverwritesItsCell",
     .pre = {.window = kOneColumn, .column = 1, .row = 1, .attr = 0x07, .filled = true},
     .bytes = "AB"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .cells = {{.column = 5, .row = 5, .text = "B"sv, .attr = 0x07},
               {.column = 5, .row = 6, .text = "#"sv, .attr = kFillAttr}}},
};
// Each row yields two tests, Stream and SplitAnywhere. The rows fix the edge rule: a character in
// the last column is written but the cursor stays on it, so "AB" at column 80 leaves B over A. On
// the bottom row the write scrolls first: A moves up to row 24, the cursor follows to (80,24), and
// B overwrites it there instead of scrolling again.
INSTANTIATE_TEST_SUITE_P(Text, AnsiPlay, ::testing::ValuesIn(kTextCases), CaseName);

// ---------------------------------------------------------------------------
// LF, FF and BEL outside sequences.
const std::vector<Case> kControlCases = {
    {.name = "LfMovesDownKeepingColumn",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E},
     .bytes = "\n"sv,
     .cursor = {10, 6},
     .attr = 0x1E,
     .untouched = true},
    {.name = "LfAtBottomScrollsInBlackRow",
     .pre = {.window = kFull, .column = 10, .row = 25, .attr = 0x1E, .filled = true},
     .bytes = "\n"sv,
     .cursor = {10, 25},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 24, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 25, .text = Spaces(80), .attr = 0x0E}}},
    {.name = "LfScrolledRowLosesBlinkToo",
     .pre = {.window = kFull, .column = 10, .row = 25, .attr = 0x9C, .filled = true},
     .bytes = "\n"sv,
     .cursor = {10, 25},
     .attr = 0x9C,
     .cells = {{.column = 1, .row = 25, .text = Spaces(80), .attr = 0x0C}}},
    {.name = "LfKeepsAttributeForFollowingText",
     .pre = {.window = kFull, .column = 1, .row = 25, .attr = 0x1E},
     .bytes = "ab\ncd"sv,
     .cursor = {5, 25},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 24, .text = "ab"sv, .attr = 0x1E},
               {.column = 1, .row = 25, .text = "  "sv, .attr = 0x0E},
               {.column = 3, .row = 25, .text = "cd"sv, .attr = 0x1E},
               {.column = 5, .row = 25, .text = Spaces(76), .attr = 0x0E}}},
    {.name = "LfAtBottomOfDoorWindowSparesStatusRows",
     .pre = {.window = kDoor, .column = 5, .row = 23, .attr = 0x4F, .filled = true},
     .bytes = "\n"sv,
     .cursor = {5, 23},
     .attr = 0x4F,
     .cells = {{.column = 1, .row = 22, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 23, .text = Spaces(80), .attr = 0x0F},
               {.column = 1, .row = 24, .text = Fill(80), .attr = kFillAttr, .rows = 2}}},
    {.name = "LfAtBottomOfInsetWindow",
     .pre = {.window = kInset, .column = 3, .row = 10, .attr = 0x17, .filled = true},
     .bytes = "\n"sv,
     .cursor = {3, 10},
     .attr = 0x17,
     .cells = {{.column = 10, .row = 15, .text = "#"sv, .attr = kFillAttr},
               {.column = 11, .row = 15, .text = Spaces(40), .attr = 0x07},
               {.column = 51, .row = 15, .text = "#"sv, .attr = kFillAttr},
               {.column = 11, .row = 14, .text = Fill(40), .attr = kFillAttr}}},
    {.name = "FfClearsWindowInCurrentAttribute",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\f"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = Spaces(80), .attr = 0x1E, .rows = 25}}},
    {.name = "FfClearsOnlyInsetWindow",
     .pre = {.window = kInset, .column = 5, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\f"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .cells = {{.column = 11, .row = 6, .text = Spaces(40), .attr = 0x1E, .rows = 10},
               {.column = 10, .row = 6, .text = "#"sv, .attr = kFillAttr, .rows = 10},
               {.column = 51, .row = 6, .text = "#"sv, .attr = kFillAttr, .rows = 10},
               {.column = 1, .row = 5, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 16, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "TextAfterFfStartsAtHome",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\fab"sv,
     .cursor = {3, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = "ab "sv, .attr = 0x1E}}},
    {.name = "BelRingsWithoutWriting",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\a"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true,
     .bells = 1},
    {.name = "BelInRightmostColumnStays",
     .pre = {.window = kFull, .column = 80, .row = 5},
     .bytes = "\a\a"sv,
     .cursor = {80, 5},
     .attr = 0x07,
     .untouched = true,
     .bells = 2},
};
// The row that LF scrolls in keeps the foreground and loses background and blink: 0x1E gives 0x0E,
// 0x9C gives 0x0C, 0x4F gives 0x0F. The text attribute itself is unchanged, so characters written
// into that row are 0x1E again. FF differs: it clears in the full current attribute and goes home.
INSTANTIATE_TEST_SUITE_P(Controls, AnsiPlay, ::testing::ValuesIn(kControlCases), CaseName);

// ---------------------------------------------------------------------------
// A B C D: relative moves, clamped below 1, ignored beyond the window.
const std::vector<Case> kMoveCases = {
    {.name = "UpDefault",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[A"sv,
     .cursor = {10, 4},
     .attr = 0x07,
     .untouched = true},
    {.name = "UpZeroIsOne",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[0A"sv,
     .cursor = {10, 4},
     .attr = 0x07,
     .untouched = true},
    {.name = "UpThree",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[3A"sv,
     .cursor = {10, 2},
     .attr = 0x07,
     .untouched = true},
    {.name = "UpClampsAtTop",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[9A"sv,
     .cursor = {10, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "DownDefault",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[B"sv,
     .cursor = {10, 6},
     .attr = 0x07,
     .untouched = true},
    {.name = "DownZeroIsOne",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[0B"sv,
     .cursor = {10, 6},
     .attr = 0x07,
     .untouched = true},
    {.name = "DownToBottomRow",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[20B"sv,
     .cursor = {10, 25},
     .attr = 0x07,
     .untouched = true},
    {.name = "DownPastBottomIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[21B"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "RightDefault",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[C"sv,
     .cursor = {11, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "RightZeroIsOne",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[0C"sv,
     .cursor = {11, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "RightToLastColumn",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[70C"sv,
     .cursor = {80, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "RightPastEdgeIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[71C"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "LeftDefault",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[D"sv,
     .cursor = {9, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "LeftZeroIsOne",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[0D"sv,
     .cursor = {9, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "LeftClampsAtColumnOne",
     .pre = {.window = kFull, .column = 5, .row = 5},
     .bytes = "\033[99D"sv,
     .cursor = {1, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "InsetRight",
     .pre = {.window = kInset, .column = 5, .row = 5},
     .bytes = "\033[3C"sv,
     .cursor = {8, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "InsetRightToEdge",
     .pre = {.window = kInset, .column = 5, .row = 5},
     .bytes = "\033[35C"sv,
     .cursor = {40, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "InsetRightPastEdgeIgnored",
     .pre = {.window = kInset, .column = 5, .row = 5},
     .bytes = "\033[36C"sv,
     .cursor = {5, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "InsetDownToBottom",
     .pre = {.window = kInset, .column = 5, .row = 5},
     .bytes = "\033[5B"sv,
     .cursor = {5, 10},
     .attr = 0x07,
     .untouched = true},
    {.name = "InsetDownPastBottomIgnored",
     .pre = {.window = kInset, .column = 5, .row = 5},
     .bytes = "\033[6B"sv,
     .cursor = {5, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "InsetUpClamps",
     .pre = {.window = kInset, .column = 5, .row = 5},
     .bytes = "\033[7A"sv,
     .cursor = {5, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "DoorWindowKeepsOutOfStatusRows",
     .pre = {.window = kDoor, .column = 5, .row = 20},
     .bytes = "\033[4B"sv,
     .cursor = {5, 20},
     .attr = 0x07,
     .untouched = true},
    {.name = "MoveThenWrite",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[2A\033[3DX"sv,
     .cursor = {8, 3},
     .attr = 0x07,
     .cells = {{.column = 7, .row = 3, .text = "X"sv, .attr = 0x07}}},
    {.name = "SixDigitsKeepFirstFive",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[000039C"sv,
     .cursor = {13, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "SixteenBitWrapMovesToColumnOne",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[40000C"sv,
     .cursor = {1, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "SixteenBitWrapLeftGoesOffScreen",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[40000D"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "SixteenBitWrapToOne",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[65537C"sv,
     .cursor = {11, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "SixteenBitWrapToZeroCountsOne",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[65536C"sv,
     .cursor = {11, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "SixteenBitWrapUpGoesOffScreen",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[99999A"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "MarkersInsideNumberIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[1?2C"sv,
     .cursor = {22, 5},
     .attr = 0x07,
     .untouched = true},
};
// Targets below 1 are pulled to 1, while a target beyond the window cancels the move: from column
// 10, 70C reaches 80 and 71C does nothing. Numbers keep five digits and wrap to signed 16 bits, so
// 40000 is -25536. Rightward that is far below 1 and ends in column 1; leftward it becomes 25546
// and is ignored. 65536 wraps to 0, which counts as 1. 99999 wraps to -31073, so moving up goes
// off the bottom and is ignored.
INSTANTIATE_TEST_SUITE_P(Moves, AnsiPlay, ::testing::ValuesIn(kMoveCases), CaseName);

// ---------------------------------------------------------------------------
// H and f: row P1, column P2.
const std::vector<Case> kPositionCases = {
    {.name = "Bare",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[H"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "SeparatorOnly",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[;H"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "RowOnly",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[5H"sv,
     .cursor = {1, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "ColumnOnly",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[;7H"sv,
     .cursor = {7, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "RowAndColumn",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[12;40H"sv,
     .cursor = {40, 12},
     .attr = 0x07,
     .untouched = true},
    {.name = "LowercaseF",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[12;40f"sv,
     .cursor = {40, 12},
     .attr = 0x07,
     .untouched = true},
    {.name = "ZerosClampToHome",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[0;0H"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "BottomRightCorner",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[25;80H"sv,
     .cursor = {80, 25},
     .attr = 0x07,
     .untouched = true},
    {.name = "RowPastBottomIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[26;1H"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "ColumnPastEdgeIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[1;81H"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "ExtraParametersIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[12;40;99;1;1H"sv,
     .cursor = {40, 12},
     .attr = 0x07,
     .untouched = true},
    {.name = "DoubleSeparatorCountsOnce",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[5;;10H"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "LeadingSeparatorsCountOnce",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[;;;7H"sv,
     .cursor = {7, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "PrivateMarkerIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[?12;=40H"sv,
     .cursor = {40, 12},
     .attr = 0x07,
     .untouched = true},
    {.name = "InsetIsWindowRelative",
     .pre = {.window = kInset, .column = 5, .row = 5, .attr = 0x07, .filled = true},
     .bytes = "\033[10;39HX"sv,
     .cursor = {40, 10},
     .attr = 0x07,
     .cells = {{.column = 48, .row = 15, .text = "#"sv, .attr = kFillAttr},
               {.column = 49, .row = 15, .text = "X"sv, .attr = 0x07},
               {.column = 50, .row = 15, .text = "#"sv, .attr = kFillAttr}}},
    {.name = "InsetOutsideIgnored",
     .pre = {.window = kInset, .column = 5, .row = 5},
     .bytes = "\033[11;1H"sv,
     .cursor = {5, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "DoorWindowStatusRowIgnored",
     .pre = {.window = kDoor, .column = 5, .row = 5},
     .bytes = "\033[24;1H"sv,
     .cursor = {5, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "WriteAtPosition",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[3;4HX"sv,
     .cursor = {5, 3},
     .attr = 0x07,
     .cells = {{.column = 3, .row = 3, .text = " X "sv, .attr = 0x07}}},
};
// A run of separators counts as one, so "5;;10" is row 5, column 10, and ";;;7" is an empty row,
// taken as 1, with column 7. A target outside the window leaves both coordinates alone, even if
// one of them was valid. In kInset, row 10 and column 39 is the absolute cell (49,15), because 11
// + 39 - 1 = 49 and 6 + 10 - 1 = 15.
INSTANTIATE_TEST_SUITE_P(Position, AnsiPlay, ::testing::ValuesIn(kPositionCases), CaseName);

// ---------------------------------------------------------------------------
// s and u: save and restore the cursor.
const std::vector<Case> kSaveRestoreCases = {
    {.name = "RestoreSaved",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[s\033[20;70H\033[u"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "RestoreWithoutSaveGoesHome",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[u"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "ParametersIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[3;4s\033[H\033[7;7u"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "SavedSurvivesOtherCommands",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[s\033[m\033[2J\033[u"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .cells = {{.column = 1, .row = 1, .text = Spaces(80), .attr = 0x07, .rows = 25}}},
    {.name = "SavedIsWindowRelative",
     .pre = {.window = kInset, .column = 5, .row = 5},
     .bytes = "\033[s\033[H\033[u"sv,
     .cursor = {5, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "LaterSaveReplaces",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[s\033[2;2H\033[s\033[9;9H\033[u"sv,
     .cursor = {2, 2},
     .attr = 0x07,
     .untouched = true},
};
// There is one saved position, replaced by each save and not used up by a restore. Before the
// first save it is (1,1), so a lone ESC[u goes home. It is stored relative to the window and holds
// no colours: after ESC[s ESC[m the restore brings the cursor back and the attribute stays 0x07.
INSTANTIATE_TEST_SUITE_P(SaveRestore, AnsiPlay, ::testing::ValuesIn(kSaveRestoreCases), CaseName);

// ---------------------------------------------------------------------------
// J: erase in display.  Screens start full of '#'.
const std::vector<Case> kEraseDisplayCases = {
    {.name = "TwoClearsAndHomes",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[2J"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = Spaces(80), .attr = 0x1E, .rows = 25}}},
    {.name = "BareClearsAndHomes",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[J"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = Spaces(80), .attr = 0x1E, .rows = 25}}},
    {.name = "ZeroErasesFromCursor",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[0J"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = Fill(80), .attr = kFillAttr, .rows = 4},
               {.column = 1, .row = 5, .text = Fill(9), .attr = kFillAttr},
               {.column = 10, .row = 5, .text = Spaces(71), .attr = 0x1E},
               {.column = 1, .row = 6, .text = Spaces(80), .attr = 0x1E, .rows = 20}}},
    {.name = "OneErasesUpToCursor",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[1J"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = Spaces(80), .attr = 0x1E, .rows = 4},
               {.column = 1, .row = 5, .text = Spaces(10), .attr = 0x1E},
               {.column = 11, .row = 5, .text = Fill(70), .attr = kFillAttr},
               {.column = 1, .row = 6, .text = Fill(80), .attr = kFillAttr, .rows = 20}}},
    {.name = "OtherValueDoesNothing",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[3J"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .untouched = true},
    {.name = "ZeroAtLastCellErasesOneCell",
     .pre = {.window = kFull, .column = 80, .row = 25, .attr = 0x1E, .filled = true},
     .bytes = "\033[0J"sv,
     .cursor = {80, 25},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 24, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 25, .text = Fill(79), .attr = kFillAttr},
               {.column = 80, .row = 25, .text = " "sv, .attr = 0x1E}}},
    {.name = "OneAtHomeErasesOneCell",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E, .filled = true},
     .bytes = "\033[1J"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = " "sv, .attr = 0x1E},
               {.column = 2, .row = 1, .text = Fill(79), .attr = kFillAttr},
               {.column = 1, .row = 2, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "ZeroStopsAtDoorWindowBottom",
     .pre = {.window = kDoor, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[0J"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 5, .text = Fill(9), .attr = kFillAttr},
               {.column = 10, .row = 5, .text = Spaces(71), .attr = 0x1E},
               {.column = 1, .row = 6, .text = Spaces(80), .attr = 0x1E, .rows = 18},
               {.column = 1, .row = 24, .text = Fill(80), .attr = kFillAttr, .rows = 2}}},
    {.name = "ZeroInInsetWindow",
     .pre = {.window = kInset, .column = 5, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[0J"sv,
     .cursor = {5, 5},
     .attr = 0x1E,
     .cells = {{.column = 11, .row = 6, .text = Fill(40), .attr = kFillAttr, .rows = 4},
               {.column = 11, .row = 10, .text = Fill(4), .attr = kFillAttr},
               {.column = 15, .row = 10, .text = Spaces(36), .attr = 0x1E},
               {.column = 11, .row = 11, .text = Spaces(40), .attr = 0x1E, .rows = 5},
               {.column = 51, .row = 6, .text = Fill(30), .attr = kFillAttr, .rows = 10},
               {.column = 1, .row = 16, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "OneAtInsetCornerNeverScrolls",
     .pre = {.window = kInset, .column = 40, .row = 10, .attr = 0x1E, .filled = true},
     .bytes = "\033[1J"sv,
     .cursor = {40, 10},
     .attr = 0x1E,
     .cells = {{.column = 11, .row = 6, .text = Spaces(40), .attr = 0x1E, .rows = 10},
               {.column = 10, .row = 6, .text = "#"sv, .attr = kFillAttr, .rows = 10},
               {.column = 51, .row = 6, .text = "#"sv, .attr = kFillAttr, .rows = 10},
               {.column = 1, .row = 16, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "OneInInsetWindow",
     .pre = {.window = kInset, .column = 5, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[1J"sv,
     .cursor = {5, 5},
     .attr = 0x1E,
     .cells = {{.column = 11, .row = 6, .text = Spaces(40), .attr = 0x1E, .rows = 4},
               {.column = 11, .row = 10, .text = Spaces(5), .attr = 0x1E},
               {.column = 16, .row = 10, .text = Fill(35), .attr = kFillAttr},
               {.column = 11, .row = 11, .text = Fill(40), .attr = kFillAttr, .rows = 5}}},
    {.name = "TwoInInsetWindow",
     .pre = {.window = kInset, .column = 5, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[2J"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .cells = {{.column = 11, .row = 6, .text = Spaces(40), .attr = 0x1E, .rows = 10},
               {.column = 10, .row = 6, .text = "#"sv, .attr = kFillAttr, .rows = 10},
               {.column = 51, .row = 6, .text = "#"sv, .attr = kFillAttr, .rows = 10},
               {.column = 1, .row = 5, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "ZeroUnderReverseUsesTrueColours",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x17, .filled = true},
     .bytes = "\033[7m\033[0J"sv,
     .cursor = {10, 5},
     .attr = 0x71,
     .cells = {{.column = 1, .row = 5, .text = Fill(9), .attr = kFillAttr},
               {.column = 10, .row = 5, .text = Spaces(71), .attr = 0x17},
               {.column = 1, .row = 6, .text = Spaces(80), .attr = 0x17, .rows = 20}}},
    {.name = "OneUnderReverseUsesTrueColours",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x17, .filled = true},
     .bytes = "\033[7m\033[1J"sv,
     .cursor = {10, 5},
     .attr = 0x71,
     .cells = {{.column = 1, .row = 1, .text = Spaces(80), .attr = 0x17, .rows = 4},
               {.column = 1, .row = 5, .text = Spaces(10), .attr = 0x17},
               {.column = 11, .row = 5, .text = Fill(70), .attr = kFillAttr}}},
    {.name = "ClearUnderReverseKeepsReversedColours",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x17, .filled = true},
     .bytes = "\033[7m\033[2J"sv,
     .cursor = {1, 1},
     .attr = 0x71,
     .cells = {{.column = 1, .row = 1, .text = Spaces(80), .attr = 0x71, .rows = 25}}},
};
// Both partial forms include the cursor's own cell: from column 10, 0J blanks columns 10 to 80, 71
// cells, and 1J blanks columns 1 to 10. A bare J acts as 2J, not as 0J. Under reverse the forms
// differ: with 0x17 shown as 0x71, 0J and 1J blank in 0x17, while 2J clears in the shown 0x71. The
// corner rows make sure that blanking the last cell does not scroll.
INSTANTIATE_TEST_SUITE_P(EraseDisplay, AnsiPlay, ::testing::ValuesIn(kEraseDisplayCases), CaseName);

// ---------------------------------------------------------------------------
// K: erase in line.  Screens start full of '#'.
const std::vector<Case> kEraseLineCases = {
    {.name = "BareErasesWholeRow",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[K"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 4, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 5, .text = Spaces(80), .attr = 0x1E},
               {.column = 1, .row = 6, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "TwoErasesWholeRow",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[2K"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 4, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 5, .text = Spaces(80), .attr = 0x1E},
               {.column = 1, .row = 6, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "ZeroErasesFromCursor",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[0K"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 5, .text = Fill(9), .attr = kFillAttr},
               {.column = 10, .row = 5, .text = Spaces(71), .attr = 0x1E},
               {.column = 1, .row = 6, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "OneErasesUpToCursor",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[1K"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 4, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 5, .text = Spaces(10), .attr = 0x1E},
               {.column = 11, .row = 5, .text = Fill(70), .attr = kFillAttr}}},
    {.name = "OtherValueDoesNothing",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[3K"sv,
     .cursor = {10, 5},
     .attr = 0x1E,
     .untouched = true},
    {.name = "OneInLastColumnErasesRow",
     .pre = {.window = kFull, .column = 80, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[1K"sv,
     .cursor = {80, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 5, .text = Spaces(80), .attr = 0x1E},
               {.column = 1, .row = 6, .text = Fill(80), .attr = kFillAttr}}},
    {.name = "ZeroInLastColumnErasesOneCell",
     .pre = {.window = kFull, .column = 80, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[0K"sv,
     .cursor = {80, 5},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 5, .text = Fill(79), .attr = kFillAttr},
               {.column = 80, .row = 5, .text = " "sv, .attr = 0x1E}}},
    {.name = "BareInInsetWindow",
     .pre = {.window = kInset, .column = 5, .row = 3, .attr = 0x1E, .filled = true},
     .bytes = "\033[K"sv,
     .cursor = {5, 3},
     .attr = 0x1E,
     .cells = {{.column = 10, .row = 8, .text = "#"sv, .attr = kFillAttr},
               {.column = 11, .row = 8, .text = Spaces(40), .attr = 0x1E},
               {.column = 51, .row = 8, .text = "#"sv, .attr = kFillAttr}}},
    {.name = "OneInInsetWindow",
     .pre = {.window = kInset, .column = 5, .row = 3, .attr = 0x1E, .filled = true},
     .bytes = "\033[1K"sv,
     .cursor = {5, 3},
     .attr = 0x1E,
     .cells = {{.column = 10, .row = 8, .text = "#"sv, .attr = kFillAttr},
               {.column = 11, .row = 8, .text = Spaces(5), .attr = 0x1E},
               {.column = 16, .row = 8, .text = Fill(35), .attr = kFillAttr}}},
    {.name = "OneAtInsetCornerNeverScrolls",
     .pre = {.window = kInset, .column = 40, .row = 10, .attr = 0x1E, .filled = true},
     .bytes = "\033[1K"sv,
     .cursor = {40, 10},
     .attr = 0x1E,
     .cells = {{.column = 11, .row = 14, .text = Fill(40), .attr = kFillAttr},
               {.column = 10, .row = 15, .text = "#"sv, .attr = kFillAttr},
               {.column = 11, .row = 15, .text = Spaces(40), .attr = 0x1E},
               {.column = 51, .row = 15, .text = "#"sv, .attr = kFillAttr}}},
    {.name = "BareUnderReverseUsesTrueColours",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x17, .filled = true},
     .bytes = "\033[7m\033[K"sv,
     .cursor = {10, 5},
     .attr = 0x71,
     .cells = {{.column = 1, .row = 5, .text = Spaces(80), .attr = 0x17}}},
    {.name = "ZeroUnderReverseUsesTrueColours",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x17, .filled = true},
     .bytes = "\033[7m\033[0K"sv,
     .cursor = {10, 5},
     .attr = 0x71,
     .cells = {{.column = 1, .row = 5, .text = Fill(9), .attr = kFillAttr},
               {.column = 10, .row = 5, .text = Spaces(71), .attr = 0x17}}},
    {.name = "OneUnderReverseUsesTrueColours",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x17, .filled = true},
     .bytes = "\033[7m\033[1K"sv,
     .cursor = {10, 5},
     .attr = 0x71,
     .cells = {{.column = 1, .row = 5, .text = Spaces(10), .attr = 0x17},
               {.column = 11, .row = 5, .text = Fill(70), .attr = kFillAttr}}},
    // Reverse dropped the bright bit with the blink position, so it is gone
    // from the erased cells as well.
    {.name = "UnderReverseBrightForegroundIsLost",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[7m\033[K"sv,
     .cursor = {10, 5},
     .attr = 0x61,
     .cells = {{.column = 1, .row = 5, .text = Spaces(80), .attr = 0x16}}},
    {.name = "AfterReverseOffPlainAttribute",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x17, .filled = true},
     .bytes = "\033[7m\033[27m\033[K"sv,
     .cursor = {10, 5},
     .attr = 0x17,
     .cells = {{.column = 1, .row = 5, .text = Spaces(80), .attr = 0x17}}},
};
// A bare K blanks the whole row, like 2K, and no form moves the cursor. The blanks take the
// unreversed colours, found by swapping the shown ones back. Starting from 0x1E, reverse swaps to
// 0xE1 and drops the top bit, giving 0x61; swapped back, that is 0x16 and not 0x1E, so the bright
// bit does not return.
INSTANTIATE_TEST_SUITE_P(EraseLine, AnsiPlay, ::testing::ValuesIn(kEraseLineCases), CaseName);

// ---------------------------------------------------------------------------
// m: colours, bold, blink and reverse.  Nothing may appear on the screen.
const std::vector<Case> kAttributeCases = {
    {.name = "BareResets",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[m"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "ZeroResets",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[0m"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "EmptyFirstResetsThenRed",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[;31m"sv,
     .cursor = {1, 1},
     .attr = 0x04,
     .untouched = true},
    {.name = "EmptyLaterCountsAsBold",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[31;m"sv,
     .cursor = {1, 1},
     .attr = 0x0C,
     .untouched = true},
    {.name = "BoldThenRed",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1;31m"sv,
     .cursor = {1, 1},
     .attr = 0x0C,
     .untouched = true},
    {.name = "RedThenBold",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[31;1m"sv,
     .cursor = {1, 1},
     .attr = 0x0C,
     .untouched = true},
    {.name = "DoubleSeparatorIsOne",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1;;36m"sv,
     .cursor = {1, 1},
     .attr = 0x0B,
     .untouched = true},
    {.name = "OnlyGivenParametersApply",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[31m"sv,
     .cursor = {1, 1},
     .attr = 0x04,
     .untouched = true},
    {.name = "UnderlineShowsBold",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[4m"sv,
     .cursor = {1, 1},
     .attr = 0x0F,
     .untouched = true},
    {.name = "Blink",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[5m"sv,
     .cursor = {1, 1},
     .attr = 0x87,
     .untouched = true},
    {.name = "RapidBlinkIsBlink",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[6m"sv,
     .cursor = {1, 1},
     .attr = 0x87,
     .untouched = true},
    {.name = "BlinkSurvivesForeground",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[5;32m"sv,
     .cursor = {1, 1},
     .attr = 0x82,
     .untouched = true},
    {.name = "BlinkSurvivesBackground",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[5;44m"sv,
     .cursor = {1, 1},
     .attr = 0x97,
     .untouched = true},
    {.name = "BackgroundDropsBlinkBit",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x87},
     .bytes = "\033[44m"sv,
     .cursor = {1, 1},
     .attr = 0x17,
     .untouched = true},
    {.name = "ForegroundDropsBrightBit",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x0F},
     .bytes = "\033[32m"sv,
     .cursor = {1, 1},
     .attr = 0x02,
     .untouched = true},
    {.name = "BoldLastsAcrossSequences",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1m\033[32m"sv,
     .cursor = {1, 1},
     .attr = 0x0A,
     .untouched = true},
    {.name = "ResetEndsBold",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1m\033[0;32m"sv,
     .cursor = {1, 1},
     .attr = 0x02,
     .untouched = true},
    {.name = "BareResetEndsBold",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1m\033[m\033[32m"sv,
     .cursor = {1, 1},
     .attr = 0x02,
     .untouched = true},
    {.name = "ResetEndsBlink",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[5m\033[0m\033[44m"sv,
     .cursor = {1, 1},
     .attr = 0x17,
     .untouched = true},
    {.name = "ForegroundBlack",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1F},
     .bytes = "\033[30m"sv,
     .cursor = {1, 1},
     .attr = 0x10,
     .untouched = true},
    {.name = "ForegroundRed",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1F},
     .bytes = "\033[31m"sv,
     .cursor = {1, 1},
     .attr = 0x14,
     .untouched = true},
    {.name = "ForegroundGreen",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1F},
     .bytes = "\033[32m"sv,
     .cursor = {1, 1},
     .attr = 0x12,
     .untouched = true},
    {.name = "ForegroundBrown",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1F},
     .bytes = "\033[33m"sv,
     .cursor = {1, 1},
     .attr = 0x16,
     .untouched = true},
    {.name = "ForegroundBlue",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1F},
     .bytes = "\033[34m"sv,
     .cursor = {1, 1},
     .attr = 0x11,
     .untouched = true},
    {.name = "ForegroundMagenta",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1F},
     .bytes = "\033[35m"sv,
     .cursor = {1, 1},
     .attr = 0x15,
     .untouched = true},
    {.name = "ForegroundCyan",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1F},
     .bytes = "\033[36m"sv,
     .cursor = {1, 1},
     .attr = 0x13,
     .untouched = true},
    {.name = "ForegroundGrey",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1F},
     .bytes = "\033[37m"sv,
     .cursor = {1, 1},
     .attr = 0x17,
     .untouched = true},
    {.name = "BackgroundBlack",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x7E},
     .bytes = "\033[40m"sv,
     .cursor = {1, 1},
     .attr = 0x0E,
     .untouched = true},
    {.name = "BackgroundRed",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x0E},
     .bytes = "\033[41m"sv,
     .cursor = {1, 1},
     .attr = 0x4E,
     .untouched = true},
    {.name = "BackgroundGreen",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x0E},
     .bytes = "\033[42m"sv,
     .cursor = {1, 1},
     .attr = 0x2E,
     .untouched = true},
    {.name = "BackgroundBrown",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x0E},
     .bytes = "\033[43m"sv,
     .cursor = {1, 1},
     .attr = 0x6E,
     .untouched = true},
    {.name = "BackgroundBlue",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x0E},
     .bytes = "\033[44m"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .untouched = true},
    {.name = "BackgroundMagenta",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x0E},
     .bytes = "\033[45m"sv,
     .cursor = {1, 1},
     .attr = 0x5E,
     .untouched = true},
    {.name = "BackgroundCyan",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x0E},
     .bytes = "\033[46m"sv,
     .cursor = {1, 1},
     .attr = 0x3E,
     .untouched = true},
    {.name = "BackgroundGrey",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x0E},
     .bytes = "\033[47m"sv,
     .cursor = {1, 1},
     .attr = 0x7E,
     .untouched = true},
    {.name = "BackgroundThenForeground",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[45;33m"sv,
     .cursor = {1, 1},
     .attr = 0x56,
     .untouched = true},
    {.name = "Conceal",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[8m"sv,
     .cursor = {1, 1},
     .attr = 0x00,
     .untouched = true},
    {.name = "ConcealKeepsBold",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1;8m"sv,
     .cursor = {1, 1},
     .attr = 0x08,
     .untouched = true},
    {.name = "Reverse",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7m"sv,
     .cursor = {1, 1},
     .attr = 0x70,
     .untouched = true},
    {.name = "ReverseDropsBlinkPosition",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[7m"sv,
     .cursor = {1, 1},
     .attr = 0x61,
     .untouched = true},
    {.name = "ReverseThenBlueIsBlueBackground",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7m\033[34m"sv,
     .cursor = {1, 1},
     .attr = 0x10,
     .untouched = true},
    {.name = "ReverseAndBlueInOneSequence",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7;34m"sv,
     .cursor = {1, 1},
     .attr = 0x10,
     .untouched = true},
    {.name = "ReverseThenGreenBackground",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7m\033[42m"sv,
     .cursor = {1, 1},
     .attr = 0x72,
     .untouched = true},
    {.name = "ReverseOffRestores",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7m\033[27m"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "ReverseOnOffInOneSequence",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7;27m"sv,
     .cursor = {1, 1},
     .attr = 0x07,
     .untouched = true},
    {.name = "ReverseOffShowsColourSetMeanwhile",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7m\033[34m\033[27m"sv,
     .cursor = {1, 1},
     .attr = 0x01,
     .untouched = true},
    {.name = "ReverseWithBold",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7;1m"sv,
     .cursor = {1, 1},
     .attr = 0x78,
     .untouched = true},
    {.name = "ReverseWithBlink",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7;5m"sv,
     .cursor = {1, 1},
     .attr = 0xF0,
     .untouched = true},
    {.name = "ReverseWithBlinkThenOff",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7;5m\033[27m"sv,
     .cursor = {1, 1},
     .attr = 0x8F,
     .untouched = true},
    {.name = "ResetEndsReverse",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[7m\033[0m\033[34m"sv,
     .cursor = {1, 1},
     .attr = 0x01,
     .untouched = true},
    {.name = "AllFiveParameters",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1;5;7;31;44m"sv,
     .cursor = {1, 1},
     .attr = 0xC9,
     .untouched = true},
    {.name = "UnknownValue2",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[2m"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .untouched = true},
    {.name = "UnknownValue38",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[38m"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .untouched = true},
    {.name = "UnknownValue39",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[39m"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .untouched = true},
    {.name = "UnknownValue48",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[48m"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .untouched = true},
    {.name = "UnknownValue99",
     .pre = {.window = kFull, .column = 1, .row = 1, .attr = 0x1E},
     .bytes = "\033[99m"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .untouched = true},
    {.name = "SixteenBitWrapGivesRed",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[65567m"sv,
     .cursor = {1, 1},
     .attr = 0x04,
     .untouched = true},
    {.name = "SixDigitsKeepFirstFive",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[000314m"sv,
     .cursor = {1, 1},
     .attr = 0x04,
     .untouched = true},
    {.name = "TextTakesNewAttribute",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1;33;44mX"sv,
     .cursor = {2, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = "X"sv, .attr = 0x1E}}},
};
// ANSI colour numbers and screen colours order red and blue differently: 31 gives 4 and 34 gives
// 1. Bold and blink are remembered and added again after a colour change, so 1 then 32 gives 0x0A.
// Under reverse a foreground code sets the background. With 1;5;7;31;44 red goes to the background
// (0x40), blue to the foreground (0x01), bold adds 0x08 and blink 0x80, in all 0xC9. An empty
// parameter resets in first place but counts as 1 later on. 65567 wraps to 31.
INSTANTIATE_TEST_SUITE_P(Attributes, AnsiPlay, ::testing::ValuesIn(kAttributeCases), CaseName);

// ---------------------------------------------------------------------------
// Sequences that cannot be run are shown as text without their ESC.
const std::vector<Case> kMalformedCases = {
    {.name = "EscLetterShowsLetter",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033x"sv,
     .cursor = {11, 5},
     .attr = 0x07,
     .cells = {{.column = 9, .row = 5, .text = " x "sv, .attr = 0x07}}},
    {.name = "EscCapitalMShowsM",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033M"sv,
     .cursor = {11, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "M"sv, .attr = 0x07}}},
    {.name = "EscLetterThenText",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033xyz"sv,
     .cursor = {13, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "xyz"sv, .attr = 0x07}}},
    {.name = "EscEscShowsGlyph",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033\033"sv,
     .cursor = {11, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "\033 "sv, .attr = 0x07}}},
    {.name = "EscEscThenBracketIsText",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033\033[2J"sv,
     .cursor = {14, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "\033[2J"sv, .attr = 0x07}}},
    {.name = "EscFfShowsGlyph",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033\f"sv,
     .cursor = {11, 5},
     .attr = 0x1E,
     .cells = {{.column = 9, .row = 5, .text = "#"sv, .attr = kFillAttr},
               {.column = 10, .row = 5, .text = "\f"sv, .attr = 0x1E}}},
    {.name = "EscBelGoesToScreenNotBellRoutine",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033\a"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "EscCrReturns",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033\r"sv,
     .cursor = {1, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "EscLfScrollsInCurrentAttribute",
     .pre = {.window = kFull, .column = 10, .row = 25, .attr = 0x1E, .filled = true},
     .bytes = "\033\n"sv,
     .cursor = {10, 25},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 24, .text = Fill(80), .attr = kFillAttr},
               {.column = 1, .row = 25, .text = Spaces(80), .attr = 0x1E}}},
    {.name = "ShownTextWrapsFromRightmostColumn",
     .pre = {.window = kFull, .column = 80, .row = 5},
     .bytes = "\033x"sv,
     .cursor = {1, 6},
     .attr = 0x07,
     .cells = {{.column = 80, .row = 5, .text = "x"sv, .attr = 0x07}}},
    {.name = "UnknownFinal",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[5Z"sv,
     .cursor = {13, 5},
     .attr = 0x07,
     .cells = {{.column = 9, .row = 5, .text = " [5Z "sv, .attr = 0x07}}},
    {.name = "UnknownFinalWithMarker",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[?7Z"sv,
     .cursor = {14, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "[?7Z"sv, .attr = 0x07}}},
    {.name = "UnknownFinalWithParameters",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[1;2;3Z"sv,
     .cursor = {17, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "[1;2;3Z"sv, .attr = 0x07}}},
    {.name = "UnknownFinalKeepsTenCharacters",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[123456789012Z"sv,
     .cursor = {20, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "[123456789 "sv, .attr = 0x07}}},
    {.name = "UnknownFinalHighByte",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[\x80"sv,
     .cursor = {12, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "[\x80"sv, .attr = 0x07}}},
    {.name = "UnknownFinalFfClears",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[3\f"sv,
     .cursor = {1, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = Spaces(80), .attr = 0x1E, .rows = 25}}},
    {.name = "UnknownFinalFfThenText",
     .pre = {.window = kFull, .column = 10, .row = 5, .attr = 0x1E, .filled = true},
     .bytes = "\033[3\fab"sv,
     .cursor = {3, 1},
     .attr = 0x1E,
     .cells = {{.column = 1, .row = 1, .text = "ab"sv, .attr = 0x1E},
               {.column = 3, .row = 1, .text = Spaces(78), .attr = 0x1E},
               {.column = 1, .row = 5, .text = Spaces(80), .attr = 0x1E}}},
    {.name = "UnknownFinalBelRings",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[5\a"sv,
     .cursor = {12, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "[5 "sv, .attr = 0x07}},
     .bells = 1},
    {.name = "UnknownFinalEscIsGlyph",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[5\033[2J"sv,
     .cursor = {16, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "[5\033[2J"sv, .attr = 0x07}}},
    {.name = "UnknownFinalCrReturns",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[5\r"sv,
     .cursor = {1, 5},
     .attr = 0x07,
     .cells = {{.column = 10, .row = 5, .text = "[5"sv, .attr = 0x07}}},
    {.name = "UnknownFinalLfScrollsInCurrentAttribute",
     .pre = {.window = kFull, .column = 10, .row = 25, .attr = 0x1E, .filled = true},
     .bytes = "\033[5\n"sv,
     .cursor = {12, 25},
     .attr = 0x1E,
     .cells = {{.column = 9, .row = 24, .text = "#"sv, .attr = kFillAttr},
               {.column = 10, .row = 24, .text = "[5"sv, .attr = 0x1E},
               {.column = 12, .row = 24, .text = "#"sv, .attr = kFillAttr},
               {.column = 1, .row = 25, .text = Spaces(80), .attr = 0x1E}}},
    {.name = "UnknownFinalWrapsFromRightmostColumn",
     .pre = {.window = kFull, .column = 79, .row = 5},
     .bytes = "\033[5Z"sv,
     .cursor = {2, 6},
     .attr = 0x07,
     .cells = {{.column = 79, .row = 5, .text = "[5"sv, .attr = 0x07},
               {.column = 1, .row = 6, .text = "Z"sv, .attr = 0x07}}},
    {.name = "ModesAreIgnored",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .bytes = "\033[?25h\033[=3h\033[?7l\033[4l"sv,
     .cursor = {10, 5},
     .attr = 0x07,
     .untouched = true},
    {.name = "FiveParametersAreAllowed",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1;2;3;4;5m"sv,
     .cursor = {1, 1},
     .attr = 0x8F,
     .untouched = true},
    {.name = "SixParametersShownAsText",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1;2;3;4;5;6m"sv,
     .cursor = {13, 1},
     .attr = 0x07,
     .cells = {{.column = 1, .row = 1, .text = "[1;2;3;4;56m "sv, .attr = 0x07}}},
    // The collapsed separators still fill the ten kept characters, and the
    // second ';' of the last pair arrives after the reset, as text.
    {.name = "SixParametersWithDoubleSeparators",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .bytes = "\033[1;;2;;3;;4;;5;;6m"sv,
     .cursor = {14, 1},
     .attr = 0x07,
     .cells = {{.column = 1, .row = 1, .text = "[1;;2;;3;;;6m "sv, .attr = 0x07}}},
};
// The record keeps ten characters after the ESC. In the six-parameter row "[1;2;3;4;5" fills it;
// the next ';' ends the attempt and is lost, and "6m" follows as text, 12 characters in all,
// leaving the cursor at 13. Unlike ordinary text, the characters shown this way wrap at the right
// edge, and their LF scrolls in the full attribute. BEL as an unknown final calls the bell
// routine, but straight after ESC it does not.
INSTANTIATE_TEST_SUITE_P(Malformed, AnsiPlay, ::testing::ValuesIn(kMalformedCases), CaseName);

// ---------------------------------------------------------------------------
// n: the cursor-position answer goes to the reply hook, never the screen.
enum class Hook { Default, Capture, CaptureRefusingThird, None };

constexpr std::uint16_t kStatusBefore = 4321;  // no routine sets this; shows AsyncStatus untouched

// One cursor-position request and its outcome. It differs from Case in that the port and the hook
// vary and the screen is always expected to stay as it was, so there is no field for cells.
struct ReplyCase {
  const char* name;
  // Its attr doubles as the expected attribute afterwards, because a request must not change the
  // colours.
  Preamble pre;
  // Selects what SetUp stores in PortReplyHook. Default means that nothing is stored and the hook
  // left by SerialStartup is used, which answers with kStatusNotSupported.
  Hook hook;
  bool withPort;  // the bytes come with the caller's port, else with none
  std::string_view bytes;
  // Compared exactly, so an empty text asserts that not one character was sent.
  std::string_view sent;  // what reached the reply hook
  // kStatusBefore here means that no attempt to answer was made. kStatusOk means that one was made
  // and went through, even though the capturing hook does not set that value itself.
  std::uint16_t status;   // AsyncStatus afterwards
  Cursor cursor;          // afterwards
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Collects the reply over all calls of a test. SetUp empties it, so in a split run the two halves
// add up to one text.
std::string gSent;
// The port given with the most recent reply character. It is null until the hook has been called,
// and is therefore checked only when something was sent.
ComPort* gSentTo = nullptr;
// Stays as the last test left it; TearDown does not clear it. A test that installs CaptureReply on
// its own has to set it.
bool gRefuseThird = false;

// Takes the place of the routine that would send the answer to the caller. A hook returns nothing
// and reports failure through AsyncStatus, so the interpreter has to look there after each
// character and stop when one is refused.
void CaptureReply(ComPort* port, std::uint8_t ch) {
  gSent += static_cast<char>(ch);
  gSentTo = port;
  // The third character is recorded first and refused afterwards, so the expected text of that row
  // is the three characters ESC, '[' and '1'. The equality test fires once; if the interpreter
  // went on sending, the extra characters would show in gSent.
  if (gRefuseThird && gSent.size() == 3) AsyncStatus = kStatusTxFull;
}

// The answer names the column before the row, the reverse of the order ESC[H takes: after
// ESC[12;40H the reply is ESC[40;12R. Both numbers are relative to the window. Just the value 6
// asks for the position, with leading zeros allowed; a bare n and 5n get no reply and leave
// AsyncStatus alone, as does a request without a port or a hook.
const std::vector<ReplyCase> kReplyCases = {
    {.name = "DefaultHookRefuses",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::Default,
     .withPort = true,
     .bytes = "\033[6n"sv,
     .sent = ""sv,
     .status = kStatusNotSupported,
     .cursor = {10, 5}},
    {.name = "Answer",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[6n"sv,
     .sent = "\033[10;5R"sv,
     .status = kStatusOk,
     .cursor = {10, 5}},
    {.name = "AnswerAtHome",
     .pre = {.window = kFull, .column = 1, .row = 1},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[6n"sv,
     .sent = "\033[1;1R"sv,
     .status = kStatusOk,
     .cursor = {1, 1}},
    {.name = "AnswerLongest",
     .pre = {.window = kFull, .column = 80, .row = 25},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[6n"sv,
     .sent = "\033[80;25R"sv,
     .status = kStatusOk,
     .cursor = {80, 25}},
    {.name = "AnswerIsWindowRelative",
     .pre = {.window = kInset, .column = 3, .row = 2},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[6n"sv,
     .sent = "\033[3;2R"sv,
     .status = kStatusOk,
     .cursor = {3, 2}},
    {.name = "AnswerAfterMove",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[12;40H\033[6n"sv,
     .sent = "\033[40;12R"sv,
     .status = kStatusOk,
     .cursor = {40, 12}},
    {.name = "LeadingZeros",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[006n"sv,
     .sent = "\033[10;5R"sv,
     .status = kStatusOk,
     .cursor = {10, 5}},
    {.name = "TwoRequests",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[6n\033[6n"sv,
     .sent = "\033[10;5R\033[10;5R"sv,
     .status = kStatusOk,
     .cursor = {10, 5}},
    {.name = "OtherStatusNotAnswered",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[5n"sv,
     .sent = ""sv,
     .status = kStatusBefore,
     .cursor = {10, 5}},
    {.name = "BareNotAnswered",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::Capture,
     .withPort = true,
     .bytes = "\033[n"sv,
     .sent = ""sv,
     .status = kStatusBefore,
     .cursor = {10, 5}},
    {.name = "NoPortNoAnswer",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::Capture,
     .withPort = false,
     .bytes = "\033[6n"sv,
     .sent = ""sv,
     .status = kStatusBefore,
     .cursor = {10, 5}},
    {.name = "NoHookNoAnswer",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::None,
     .withPort = true,
     .bytes = "\033[6n"sv,
     .sent = ""sv,
     .status = kStatusBefore,
     .cursor = {10, 5}},
    {.name = "RefusedCharacterEndsAnswer",
     .pre = {.window = kFull, .column = 10, .row = 5},
     .hook = Hook::CaptureRefusingThird,
     .withPort = true,
     .bytes = "\033[6n"sv,
     .sent = "\033[1"sv,
     .status = kStatusTxFull,
     .cursor = {10, 5}},
};

// Runs a request with a chosen port and hook. Unlike AnsiPlay it prepares everything in SetUp,
// since the hook and status have to be set after Reset; the split test calls SetUp again for each
// position.
class AnsiReply : public ::testing::TestWithParam<ReplyCase> {
 protected:
  void SetUp() override {
    const ReplyCase& c = GetParam();
    // Must come first: it calls SerialStartup, which would otherwise put the default hook back
    // over the one chosen below.
    Reset(c.pre);
    gSent.clear();
    gSentTo = nullptr;
    // Assigned for every row and not only set for the refusing one, so a value left by the
    // previous row cannot leak in.
    gRefuseThird = c.hook == Hook::CaptureRefusingThird;
    // A null hook checks that the interpreter tests the pointer before calling through it.
    if (c.hook == Hook::None) PortReplyHook = nullptr;
    if (c.hook == Hook::Capture || c.hook == Hook::CaptureRefusingThird) PortReplyHook = CaptureReply;
    // Set last, so that none of the start-up calls above can replace the marker before the bytes
    // are played.
    AsyncStatus = kStatusBefore;
  }
  void TearDown() override {
    // Takes CaptureReply or the null hook out again, so that later tests start from the default
    // reply hook.
    SerialStartup();
    ClockUseReal();
  }

  // Like Play, but the port can be null, which stands for output without a caller. The interpreter
  // must still consume the request and keep it off the screen.
  void PlayCase(std::string_view bytes) {
    ComPort* port = GetParam().withPort ? &gPort : nullptr;
    for (char ch : bytes) AnsiWrite(port, static_cast<std::uint8_t>(ch));
  }

  // Member version for replies; inside this class it hides the free function of the same name. It
  // checks the answer and the status, and then that the request left cursor, colours and cells
  // alone.
  void ExpectOutcome(const decltype(TextScreen::cells)& before) {
    const ReplyCase& c = GetParam();
    // Both sides go through Printable so that a mismatch is shown with a visible ESC instead of a
    // raw control byte in the log.
    EXPECT_EQ(Printable(gSent), Printable(c.sent));
    // In rows without an answer the pointer is still null, and comparing it would fail for no
    // reason.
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
  // SetUp has already run at this point, so this is the screen after the preamble.
  const auto before = Screen.cells;
  PlayCase(GetParam().bytes);
  ExpectOutcome(before);
}

TEST_P(AnsiReply, SplitAnywhere) {
  const ReplyCase& c = GetParam();
  for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
    SCOPED_TRACE(Printable(c.bytes.substr(0, split)) + " | " + Printable(c.bytes.substr(split)));
    // The framework ran SetUp only once, before the first split. Calling it again empties gSent,
    // restores the marker in AsyncStatus and clears the parser; without it the answers of
    // successive splits would pile up.
    SetUp();
    const auto before = Screen.cells;
    PlayCase(c.bytes.substr(0, split));
    // No foreign bytes are played between the halves here, so this checks plain continuation
    // across calls, including a cut between ESC[6 and the final n.
    PlayCase(c.bytes.substr(split));
    ExpectOutcome(before);
    if (::testing::Test::HasFailure()) return;
  }
}

std::string ReplyName(const ::testing::TestParamInfo<ReplyCase>& param) { return param.param.name; }
// Two tests per row, as with the other tables. The Default row also shows that a refusal of the
// first character by the default hook ends the answer with nothing captured.
INSTANTIATE_TEST_SUITE_P(CursorReport, AnsiReply, ::testing::ValuesIn(kReplyCases), ReplyName);

// ---------------------------------------------------------------------------
// What the table rows cannot say: effects that span a change of window or
// of the port between calls.

class AnsiLifecycle : public ::testing::Test {
 protected:
  // The empty braces select the default preamble: full window, cursor at (1,1), normal attribute,
  // blank screen. It also installs the counting bell and the fake clock set to noon.
  void SetUp() override { Reset({}); }
  // SerialStartup takes out the reply hook that one of these tests installs, and the clock returns
  // to real time.
  void TearDown() override {
    SerialStartup();
    ClockUseReal();
  }
};

// The bell is a 200 ms tone, whether it comes from a BEL in the text or
// one kept in a sequence with an unknown final.
TEST_F(AnsiLifecycle, BellIsTwoHundredMillisecondTone) {
  // Called a second time to bring back the real tone, since Reset has put CountBell in its place.
  // The fake clock stays, so the tone passes at once but its length can be read.
  AnsiInit();
  ScreenGotoXY(10, 5);
  Play("\a"sv);
  DateTime now = ClockNow();
  EXPECT_EQ(now.second, 0);
  // The clock started at zero hundredths, and 200 ms are 20 hundredths.
  EXPECT_EQ(now.hundredths, 20);
  // Here BEL is the unknown final byte: "[5" is shown in columns 10 and 11 and the bell sounds
  // after it. The second tone brings the total to 40 hundredths, and the cursor ends at 12 because
  // BEL itself takes no cell.
  Play("\033[5\a"sv);
  now = ClockNow();
  EXPECT_EQ(now.hundredths, 40);
  EXPECT_EQ(ScreenWhereX(), 12);
  EXPECT_EQ(ScreenPeekCell(10, 5), (ScreenCell{'[', kAttrNormal}));
  // The cell after "[5" must still be blank, which shows that BEL was not drawn as a glyph.
  EXPECT_EQ(ScreenPeekCell(12, 5), (ScreenCell{' ', kAttrNormal}));
}

// The answer goes to the port of the call that completed the request.
TEST_F(AnsiLifecycle, AnswerUsesPortOfLastCall) {
  // Only its address matters. The first three bytes arrive with this port and the final one with
  // gPort, so an interpreter that remembered the port from the ESC would answer to the wrong one.
  ComPort other;
  PortReplyHook = CaptureReply;
  gSent.clear();
  // Set here because the reply tests may have left it true, which would cut the answer off after
  // three characters.
  gRefuseThird = false;
  for (char ch : "\033[6"sv) AnsiWrite(&other, static_cast<std::uint8_t>(ch));
  // This byte completes the request, so the port of this call decides. The cursor is still at
  // home, hence the answer 1;1.
  AnsiWrite(&gPort, 'n');
  EXPECT_EQ(gSentTo, &gPort);
  EXPECT_EQ(Printable(gSent), Printable("\033[1;1R"sv));
}

// A saved position is not clamped: after the window shrinks it may lie
// outside, and restoring it then leaves the cursor where it is.
TEST_F(AnsiLifecycle, RestoreOutsideShrunkWindowIgnored) {
  ScreenGotoXY(70, 20);
  // Stores column 70, row 20. Neither fits the inset window set next, which is 40 columns by 10
  // rows.
  Play("\033[s"sv);
  ScreenWindow(kInset.left, kInset.top, kInset.right, kInset.bottom);
  // A place inside the small window that is neither home nor an edge, so both a clamped restore,
  // which would end at (40,10), and a jump home would be noticed.
  ScreenGotoXY(3, 4);
  Play("\033[u"sv);
  EXPECT_EQ(ScreenWhereX(), 3);
  EXPECT_EQ(ScreenWhereY(), 4);
  // With room for it again, the same saved position must work. This shows that the refused restore
  // neither altered nor discarded it.
  ScreenWindow(kFull.left, kFull.top, kFull.right, kFull.bottom);
  Play("\033[u"sv);
  EXPECT_EQ(ScreenWhereX(), 70);
  EXPECT_EQ(ScreenWhereY(), 20);
}

// Start-up forgets whatever an earlier run left: colours, saved cursor and a
// half-read sequence.
TEST_F(AnsiLifecycle, InitStartsClean) {
  // Leaves behind reverse, bold and blink, a saved position of (5,5) and a sequence broken off
  // after its first parameter. Each of them would spoil one of the checks at the end.
  Play("\033[7;1;5m\033[5;5H\033[s\033[12;"sv);
  // Attribute and cursor belong to the screen, so the test sets them itself; what is examined
  // below is the parser's own memory.
  ScreenSetAttr(kAttrNormal);
  ScreenGotoXY(10, 10);
  AnsiInit();
  // Each part probes one leftover. X would end the old half-sequence and be shown after its
  // pending characters; 34 would come out as something other than 0x01 with bold, blink or reverse
  // still on; and the restore would go to (5,5) instead of home.
  Play("X\033[34m\033[u"sv);
  // The X stands exactly where the cursor was put, so no old characters such as "[12;" were
  // written ahead of it.
  EXPECT_EQ(ScreenPeekCell(10, 10), (ScreenCell{'X', kAttrNormal}));
  // Plain blue on black. Left-over bold would give 0x09 here, and left-over reverse would move the
  // blue into the background.
  EXPECT_EQ(ScreenAttr(), 0x01);
  EXPECT_EQ(ScreenWhereX(), 1);
  EXPECT_EQ(ScreenWhereY(), 1);
}

}  // namespace
