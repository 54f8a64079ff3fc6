// The local ANSI interpreter under a long stream of seeded random bytes,
// weighted toward the characters sequences are made of, played in windows
// smaller than the screen.  Whatever the caller's output contains, the
// cursor must stay inside the window after every byte, nothing outside the
// window may change (the door keeps its status line there), the parser's
// record must stay within its bounds, and every cursor-position answer must
// name the cursor as it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "ansi/ansi.h"
#include "platform/console/screen.h"
#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"
#include "serial/port.h"
#include "serial/status.h"

namespace {

constexpr std::uint8_t kOutsideChar = '#';
constexpr std::uint8_t kOutsideAttr = 0x2A;
constexpr std::size_t kOutsideCheckEvery = 4096;  // bytes; a full outside scan per byte would dominate

struct StreamCase {
  const char* name;
  std::uint8_t left, top, right, bottom;  // the window, absolute and inclusive
  std::size_t bytes;                      // how many are played
  std::uint32_t seed;
};

// Parameterised tests are listed under the stream's name.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase kStreams[] = {
    {.name = "DoorWindow", .left = 1, .top = 1, .right = 80, .bottom = 23, .bytes = 4u << 20, .seed = 0x5EED0001},
    {.name = "InsetWindow", .left = 11, .top = 6, .right = 50, .bottom = 15, .bytes = 1u << 20, .seed = 0x5EED0002},
    {.name = "OneRowWindow", .left = 1, .top = 12, .right = 80, .bottom = 12, .bytes = 1u << 20, .seed = 0x5EED0003},
    {.name = "OneColumnWindow", .left = 40, .top = 3, .right = 40, .bottom = 20, .bytes = 1u << 20, .seed = 0x5EED0004},
};

// The weighted mix: mostly the pieces of sequences, so that long, broken,
// overlong and split sequences all come up often, with enough text and
// control characters in between to wrap, scroll and clear.
struct ByteSource {
  std::mt19937 random;

  explicit ByteSource(std::uint32_t seed) : random(seed) {}

  std::uint8_t Pick(std::string_view from) {
    return static_cast<std::uint8_t>(from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)]);
  }

  std::uint8_t Next() {
    const int roll = std::uniform_int_distribution<int>(0, 99)(random);
    std::uint8_t ch;
    if (roll < 14) {
      ch = kEsc;
    } else if (roll < 26) {
      ch = '[';
    } else if (roll < 46) {
      ch = Pick("0123456789");
    } else if (roll < 54) {
      ch = ';';
    } else if (roll < 64) {
      ch = Pick("HfABCDJKmnsuhl");
    } else if (roll < 66) {
      ch = Pick("=?");
    } else if (roll < 72) {
      ch = Pick("\r\n\b\f\t\a");
    } else if (roll < 93) {
      ch = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(32, 126)(random));
    } else {
      ch = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(random));
    }
    return ch;
  }
};

ComPort gPort;
std::string gSent;
int gBells = 0;
void CaptureReply(ComPort*, std::uint8_t ch) { gSent += static_cast<char>(ch); }
void CountBell() { ++gBells; }

bool InsideWindow(std::uint8_t column, std::uint8_t row) {
  return column >= Screen.windowLeft && column <= Screen.windowRight && row >= Screen.windowTop &&
         row <= Screen.windowBottom;
}

// Returns the first cell outside the window that no longer holds the
// marker, as "(column,row)", or an empty text.
std::string ChangedOutside() {
  for (std::uint8_t row = 1; row <= kScreenRows; ++row) {
    for (std::uint8_t column = 1; column <= kScreenColumns; ++column) {
      if (InsideWindow(column, row)) continue;
      if (ScreenPeekCell(column, row) == ScreenCell{kOutsideChar, kOutsideAttr}) continue;
      return "(" + std::to_string(column) + "," + std::to_string(row) + ")";
    }
  }
  return {};
}

::testing::AssertionResult ParserInBounds() {
  if (Ansi.state > kAnsiNumber) return ::testing::AssertionFailure() << "state " << int{Ansi.state};
  if (Ansi.pendingCount > kAnsiMaxPending)
    return ::testing::AssertionFailure() << "pending count " << int{Ansi.pendingCount};
  if (Ansi.paramIndex < 1 || Ansi.paramIndex > kAnsiMaxParams)
    return ::testing::AssertionFailure() << "parameter index " << int{Ansi.paramIndex};
  for (const auto& text : Ansi.paramText) {
    if (text.Size() > kAnsiMaxDigits) return ::testing::AssertionFailure() << "parameter of " << text.Size();
    for (char ch : text.View())
      if (ch < '0' || ch > '9') return ::testing::AssertionFailure() << "parameter text " << text.Str();
  }
  return ::testing::AssertionSuccess();
}

class AnsiStream : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    const StreamCase& c = GetParam();
    ScreenReset();
    for (std::uint8_t row = 1; row <= kScreenRows; ++row)
      for (std::uint8_t column = 1; column <= kScreenColumns; ++column)
        ScreenPokeCell(column, row, kOutsideChar, kOutsideAttr);
    ScreenWindow(c.left, c.top, c.right, c.bottom);
    SerialStartup();
    // Every bell is a 200 ms tone; on the fake clock it costs no time.
    ClockUseFake(DateTime{1994, 6, 1, 12, 0, 0, 0});
    PortReplyHook = CaptureReply;
    AnsiInit();
    Ansi.bell = CountBell;
    gSent.clear();
    gBells = 0;
  }
  void TearDown() override {
    SerialStartup();
    ClockUseReal();
  }
};

TEST_P(AnsiStream, StaysInsideWindow) {
  const StreamCase& c = GetParam();
  ASSERT_EQ(Screen.windowRight, c.right) << "the screen service refused the window";
  const int width = c.right - c.left + 1;
  const int height = c.bottom - c.top + 1;
  ByteSource source(c.seed);
  int answers = 0;
  for (std::size_t i = 0; i < c.bytes; ++i) {
    const std::uint8_t ch = source.Next();
    AnsiWrite(&gPort, ch);
    const int x = ScreenWhereX();
    const int y = ScreenWhereY();
    if (!InsideWindow(Screen.cursorColumn, Screen.cursorRow) || x < 1 || x > width || y < 1 || y > height) {
      FAIL() << "byte " << i << " (" << int{ch} << ") left the cursor at (" << int{Screen.cursorColumn} << ","
             << int{Screen.cursorRow} << "), relative (" << x << "," << y << ")";
    }
    const ::testing::AssertionResult bounds = ParserInBounds();
    if (!bounds) FAIL() << "byte " << i << ": " << bounds.message();
    if (!gSent.empty()) {
      const std::string expected = "\033[" + std::to_string(x) + ";" + std::to_string(y) + "R";
      if (ch != 'n' || gSent != expected) FAIL() << "byte " << i << ": answer does not name the cursor";
      gSent.clear();
      ++answers;
    }
    if (i % kOutsideCheckEvery == 0) {
      const std::string changed = ChangedOutside();
      if (!changed.empty()) FAIL() << "by byte " << i << " cell " << changed << " outside the window changed";
    }
  }
  EXPECT_EQ(ChangedOutside(), "");
  // Guards the mix itself: a stream that never completed a request would
  // leave the answer check above idle.
  EXPECT_GT(answers, 0);
  EXPECT_GT(gBells, 0);
}

std::string StreamName(const ::testing::TestParamInfo<StreamCase>& param) { return param.param.name; }
INSTANTIATE_TEST_SUITE_P(Random, AnsiStream, ::testing::ValuesIn(kStreams), StreamName);

}  // namespace
