// The text screen: the PC's 80x25 colour text buffer with the console
// services that programs of its day used (window, cursor, attribute,
// console character output, clear window, clear to end of line, text mode).
//
// The buffer lives in memory; the sysop's console (console.h) draws it on a
// terminal when there is one.  Positions given to and taken from the window
// routines are 1-based and relative to the current text window; the direct
// cell routines take absolute screen positions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::uint8_t kScreenColumns = 80;
constexpr std::uint8_t kScreenRows = 25;

// Text modes the program knows.
constexpr std::uint8_t kModeBw80 = 2;  // 80 columns, black and white
constexpr std::uint8_t kModeCo80 = 3;  // 80 columns, colour
constexpr std::uint8_t kModeMono = 7;  // monochrome adapter

// Attribute bits: foreground in bits 0-3 (0x08 bright), background in bits
// 4-6, blink in bit 7.
constexpr std::uint8_t kAttrForeground = 0x0F;
constexpr std::uint8_t kAttrBright = 0x08;
constexpr std::uint8_t kAttrBackground = 0x70;
constexpr std::uint8_t kAttrBlink = 0x80;
constexpr std::uint8_t kAttrNormal = 0x07;  // light grey on black

struct ScreenCell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = kAttrNormal;
  friend bool operator==(const ScreenCell&, const ScreenCell&) = default;
};

struct TextScreen {
  // The colour text buffer, row by row: cell (column c, row r), both
  // 1-based, is cells[(r - 1) * 80 + (c - 1)].
  std::array<ScreenCell, kScreenColumns * kScreenRows> cells{};
  // The text window, absolute and inclusive.
  std::uint8_t windowLeft = 1, windowTop = 1;
  std::uint8_t windowRight = kScreenColumns, windowBottom = kScreenRows;
  // The cursor, absolute.
  std::uint8_t cursorColumn = 1, cursorRow = 1;
  std::uint8_t textAttr = kAttrNormal;
  std::uint8_t mode = kModeCo80;
  // Bumped by every change to the cells, the cursor or the mode, so the
  // console can tell cheaply whether anything is left to draw.
  std::uint32_t changes = 0;
};

extern TextScreen Screen;

// Back to the power-on picture: mode 3, light grey on black, blank, full
// window, cursor home.
void ScreenReset();

// Window (left, top, right, bottom), absolute 1-based; an impossible window
// is ignored.  The cursor goes to the window's top left.
void ScreenWindow(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom);
// Cursor to (column, row) inside the window; a position outside it is ignored.
void ScreenGotoXY(int column, int row);
std::uint8_t ScreenWhereX();  // cursor column, relative to the window
std::uint8_t ScreenWhereY();  // cursor row, relative to the window
// Clears the window with the current attribute; cursor to its top left.
void ScreenClearWindow();
// Clears from the cursor to the window's right edge with the current attribute.
void ScreenClearEol();

std::uint8_t ScreenAttr();
void ScreenSetAttr(std::uint8_t attr);
// Foreground 0-15, plus 0x80 for blink; the background is kept.
void ScreenTextColor(std::uint8_t colour);
// Background 0-7 (only the low three bits count); the foreground and blink are kept.
void ScreenTextBackground(std::uint8_t colour);

// Console character output: CR to the window's left edge, LF one row down
// (scrolling the window at its bottom row, the new row in the current
// attribute), BS one column left within the window (nothing erased), BEL
// sounds the tone; every other byte is written as its glyph with the current
// attribute, and the cursor wraps to the next row past the right edge.
void ScreenPutChar(std::uint8_t ch);
void ScreenWrite(std::string_view text);
void ScreenWriteLn(std::string_view text);  // text, then CR and LF

// Scrolls the window's rows up by one; the new bottom row is blank in attr.
void ScreenScrollUp(std::uint8_t attr);

std::uint8_t ScreenGetMode();
// Switches the text mode (2, 3 or 7; other values are ignored): the window
// becomes the full screen, the text attribute is light grey on black again,
// the screen is cleared and the cursor goes home.
void ScreenSetMode(std::uint8_t mode);

// Direct access to the text buffer, absolute 1-based; out of range is ignored
// (and reads a blank cell).
void ScreenPokeCell(std::uint8_t column, std::uint8_t row, std::uint8_t ch, std::uint8_t attr);
ScreenCell ScreenPeekCell(std::uint8_t column, std::uint8_t row);

// The characters of one screen row (absolute, 1-based), for tests and the
// run-time error report.
std::string ScreenRowText(std::uint8_t row);
