// The text screen: the 80x25 buffer of character and attribute cells with
// the console services of the PC's runtime on top of it.
//
// Every routine that changes what the sysop could see (cells, cursor, mode)
// bumps Screen.changes and tells the console, which draws in batches; the
// attribute and the window alone change nothing visible.  Character output
// is the hot path (every character the door sends to the caller is echoed
// here), so it is a handful of compares and one store.
#include "platform/console/screen.h"

#include <algorithm>

#include "platform/console/console.h"
#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"

TextScreen Screen;

namespace {

constexpr std::uint8_t kBlank = ' ';

// The console bell of the PC's character output; the tone runs its length,
// as the BIOS beep held the program while it sounded.
constexpr std::uint16_t kBellHertz = 800;
constexpr std::uint32_t kBellMs = 100;

constexpr std::uint8_t kColourBits = kAttrForeground | kAttrBlink;  // what TextColor sets
constexpr std::uint8_t kBackgroundColours = 0x07;
constexpr int kBackgroundShift = 4;

ScreenCell& CellAt(std::uint8_t column, std::uint8_t row) {
  return Screen.cells[(row - 1) * kScreenColumns + (column - 1)];
}

void Changed() {
  ++Screen.changes;
  ConsoleNoteChange();
}

void FillRow(std::uint8_t row, std::uint8_t from, std::uint8_t to, std::uint8_t attr) {
  ScreenCell* first = &CellAt(from, row);
  std::fill(first, first + (to - from + 1), ScreenCell{kBlank, attr});
}

// One row down inside the window, scrolling at its bottom row.
void LineFeed() {
  if (Screen.cursorRow < Screen.windowBottom) {
    ++Screen.cursorRow;
  } else {
    ScreenScrollUp(Screen.textAttr);
  }
}

}  // namespace

void ScreenReset() {
  const std::uint32_t changes = Screen.changes;
  Screen = TextScreen{};
  Screen.changes = changes;
  Changed();
}

void ScreenWindow(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom) {
  if (left < 1 || top < 1 || left > right || top > bottom || right > kScreenColumns || bottom > kScreenRows) return;
  Screen.windowLeft = left;
  Screen.windowTop = top;
  Screen.windowRight = right;
  Screen.windowBottom = bottom;
  Screen.cursorColumn = left;
  Screen.cursorRow = top;
  Changed();
}

void ScreenGotoXY(int column, int row) {
  if (column < 1 || row < 1) return;
  if (column > Screen.windowRight - Screen.windowLeft + 1 || row > Screen.windowBottom - Screen.windowTop + 1) return;
  Screen.cursorColumn = static_cast<std::uint8_t>(Screen.windowLeft + column - 1);
  Screen.cursorRow = static_cast<std::uint8_t>(Screen.windowTop + row - 1);
  Changed();
}

std::uint8_t ScreenWhereX() { return static_cast<std::uint8_t>(Screen.cursorColumn - Screen.windowLeft + 1); }
std::uint8_t ScreenWhereY() { return static_cast<std::uint8_t>(Screen.cursorRow - Screen.windowTop + 1); }

void ScreenClearWindow() {
  for (std::uint8_t row = Screen.windowTop; row <= Screen.windowBottom; ++row)
    FillRow(row, Screen.windowLeft, Screen.windowRight, Screen.textAttr);
  Screen.cursorColumn = Screen.windowLeft;
  Screen.cursorRow = Screen.windowTop;
  Changed();
}

void ScreenClearEol() {
  FillRow(Screen.cursorRow, Screen.cursorColumn, Screen.windowRight, Screen.textAttr);
  Changed();
}

std::uint8_t ScreenAttr() { return Screen.textAttr; }
void ScreenSetAttr(std::uint8_t attr) { Screen.textAttr = attr; }

void ScreenTextColor(std::uint8_t colour) {
  Screen.textAttr = static_cast<std::uint8_t>((Screen.textAttr & kAttrBackground) | (colour & kColourBits));
}

void ScreenTextBackground(std::uint8_t colour) {
  Screen.textAttr =
      static_cast<std::uint8_t>((Screen.textAttr & kColourBits) | ((colour & kBackgroundColours) << kBackgroundShift));
}

void ScreenPutChar(std::uint8_t ch) {
  switch (ch) {
    case kCr:  // to the window's left edge
      Screen.cursorColumn = Screen.windowLeft;
      break;
    case kLf:  // down one row, the column kept
      LineFeed();
      break;
    case kBackspace:  // one left, never past the window's edge; nothing erased
      if (Screen.cursorColumn > Screen.windowLeft) --Screen.cursorColumn;
      break;
    case kBel:  // sounds; the screen stays as it is
      Tone(kBellHertz, kBellMs);
      return;
    default:  // the glyph, then the cursor on, wrapping at the right edge
      CellAt(Screen.cursorColumn, Screen.cursorRow) = ScreenCell{ch, Screen.textAttr};
      if (Screen.cursorColumn < Screen.windowRight) {
        ++Screen.cursorColumn;
      } else {
        Screen.cursorColumn = Screen.windowLeft;
        LineFeed();
      }
      break;
  }
  Changed();
}

void ScreenWrite(std::string_view text) {
  for (char ch : text) ScreenPutChar(static_cast<std::uint8_t>(ch));
}

void ScreenWriteLn(std::string_view text) {
  ScreenWrite(text);
  ScreenPutChar(kCr);
  ScreenPutChar(kLf);
}

void ScreenScrollUp(std::uint8_t attr) {
  const int width = Screen.windowRight - Screen.windowLeft + 1;
  for (std::uint8_t row = Screen.windowTop; row < Screen.windowBottom; ++row) {
    const ScreenCell* below = &CellAt(Screen.windowLeft, static_cast<std::uint8_t>(row + 1));
    std::copy(below, below + width, &CellAt(Screen.windowLeft, row));
  }
  FillRow(Screen.windowBottom, Screen.windowLeft, Screen.windowRight, attr);
  Changed();
}

std::uint8_t ScreenGetMode() { return Screen.mode; }

// As the BIOS mode set: the buffer comes back as light grey blanks, and the
// runtime takes the normal attribute again, whatever it was before.
void ScreenSetMode(std::uint8_t mode) {
  if (mode != kModeBw80 && mode != kModeCo80 && mode != kModeMono) return;
  Screen.mode = mode;
  Screen.textAttr = kAttrNormal;
  Screen.cells.fill(ScreenCell{kBlank, kAttrNormal});
  Screen.windowLeft = 1;
  Screen.windowTop = 1;
  Screen.windowRight = kScreenColumns;
  Screen.windowBottom = kScreenRows;
  Screen.cursorColumn = 1;
  Screen.cursorRow = 1;
  Changed();
}

void ScreenPokeCell(std::uint8_t column, std::uint8_t row, std::uint8_t ch, std::uint8_t attr) {
  if (column < 1 || row < 1 || column > kScreenColumns || row > kScreenRows) return;
  CellAt(column, row) = ScreenCell{ch, attr};
  Changed();
}

ScreenCell ScreenPeekCell(std::uint8_t column, std::uint8_t row) {
  if (column < 1 || row < 1 || column > kScreenColumns || row > kScreenRows) return ScreenCell{};
  return CellAt(column, row);
}

std::string ScreenRowText(std::uint8_t row) {
  std::string text;
  if (row < 1 || row > kScreenRows) return text;
  text.reserve(kScreenColumns);
  for (std::uint8_t column = 1; column <= kScreenColumns; ++column)
    text.push_back(static_cast<char>(CellAt(column, row).ch));
  return text;
}
