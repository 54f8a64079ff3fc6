// Fuzz target for the local ANSI interpreter.  The first four bytes choose
// the text window (so window-relative positions, the rightmost-column rule
// and the erase clipping meet every window shape); the rest is the caller's
// output, played one byte at a time.  After every byte the cursor must be
// inside the window and the parser's record within its bounds, and any
// cursor-position answer must name the cursor; at the end nothing outside
// the window may have changed and the window must be as it was set.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ansi/ansi.h"
#include "platform/console/screen.h"
#include "platform/dos/runtime.h"
#include "serial/port.h"

namespace {

constexpr std::uint8_t kOutsideChar = '#';
constexpr std::uint8_t kOutsideAttr = 0x2A;
constexpr std::size_t kWindowBytes = 4;

ComPort gPort;
std::string gSent;

void CaptureReply(ComPort*, std::uint8_t ch) { gSent += static_cast<char>(ch); }

[[noreturn]] void Fail(const char* what, std::size_t at) {
  std::fprintf(stderr, "ansi_fuzz: %s at byte %zu\n", what, at);
  std::abort();
}

bool InsideWindow(std::uint8_t column, std::uint8_t row) {
  return column >= Screen.windowLeft && column <= Screen.windowRight && row >= Screen.windowTop &&
         row <= Screen.windowBottom;
}

bool ParserInBounds() {
  if (Ansi.state > kAnsiNumber || Ansi.pendingCount > kAnsiMaxPending) return false;
  if (Ansi.paramIndex < 1 || Ansi.paramIndex > kAnsiMaxParams) return false;
  for (const auto& text : Ansi.paramText) {
    if (text.Size() > kAnsiMaxDigits) return false;
    for (char ch : text.View())
      if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    SerialStartup();
    // A BEL is a 200 ms tone; on the fake clock it costs no time.
    ClockUseFake(DateTime{1994, 6, 1, 12, 0, 0, 0});
    return true;
  }();
  (void)started;

  ScreenReset();
  for (std::uint8_t row = 1; row <= kScreenRows; ++row)
    for (std::uint8_t column = 1; column <= kScreenColumns; ++column)
      ScreenPokeCell(column, row, kOutsideChar, kOutsideAttr);
  std::uint8_t left = 1, top = 1, right = kScreenColumns, bottom = 23;
  if (size >= kWindowBytes) {
    left = static_cast<std::uint8_t>(1 + data[0] % kScreenColumns);
    right = static_cast<std::uint8_t>(left + data[1] % (kScreenColumns - left + 1));
    top = static_cast<std::uint8_t>(1 + data[2] % kScreenRows);
    bottom = static_cast<std::uint8_t>(top + data[3] % (kScreenRows - top + 1));
    data += kWindowBytes;
    size -= kWindowBytes;
  }
  ScreenWindow(left, top, right, bottom);
  if (Screen.windowLeft != left || Screen.windowRight != right || Screen.windowTop != top ||
      Screen.windowBottom != bottom)
    Fail("window refused", 0);
  PortReplyHook = CaptureReply;
  AnsiInit();
  gSent.clear();

  for (std::size_t i = 0; i < size; ++i) {
    AnsiWrite(&gPort, data[i]);
    if (!InsideWindow(Screen.cursorColumn, Screen.cursorRow)) Fail("cursor outside the window", i);
    if (!ParserInBounds()) Fail("parser record out of bounds", i);
    if (!gSent.empty()) {
      const std::string expected =
          "\033[" + std::to_string(ScreenWhereX()) + ";" + std::to_string(ScreenWhereY()) + "R";
      if (data[i] != 'n' || gSent != expected) Fail("answer does not name the cursor", i);
      gSent.clear();
    }
  }

  if (Screen.windowLeft != left || Screen.windowRight != right || Screen.windowTop != top ||
      Screen.windowBottom != bottom)
    Fail("window changed", size);
  for (std::uint8_t row = 1; row <= kScreenRows; ++row) {
    for (std::uint8_t column = 1; column <= kScreenColumns; ++column) {
      if (InsideWindow(column, row)) continue;
      if (!(ScreenPeekCell(column, row) == ScreenCell{kOutsideChar, kOutsideAttr})) Fail("cell outside changed", size);
    }
  }
  return 0;
}
