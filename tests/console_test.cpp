// The sysop's console.  The drawing step is played into a small terminal
// model (cursor moves, SGR colours, erase, UTF-8 glyphs; anything else is an
// error), so the checks are about what the sysop would see, not about the
// bytes.  The terminal's ownership is tested on a pseudo-terminal named in
// TROV_CONSOLE: taken over only when there is something to show, raw mode,
// keys typed on it, and put back exactly as found.
#include "platform/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/screen.h"
#include "platform/dos/runtime.h"

namespace {

const bool kConsoleOff = [] { return setenv("TROV_CONSOLE", "none", 1) == 0; }();

// ---------------------------------------------------------------------------
// A terminal model for the drawing step

struct TermCell {
  char32_t glyph = U' ';
  int fg = 0, bg = 0;  // SGR numbers; 0 is the terminal's default
  bool underline = false, blink = false;
  friend bool operator==(const TermCell&, const TermCell&) = default;
};

struct Terminal {
  std::array<TermCell, kScreenColumns * kScreenRows> cells{};
  int column = 1, row = 1;
  TermCell pen;  // colours for the next glyph
  int glyphs = 0;
  int moves = 0;
  std::vector<std::string> errors;
};

void ApplySgr(Terminal& t, const std::vector<int>& numbers) {
  for (int n : numbers) {
    if (n == 0) {
      t.pen = TermCell{};
    } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
      t.pen.fg = n;
    } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
      t.pen.bg = n;
    } else if (n == 4) {
      t.pen.underline = true;
    } else if (n == 5) {
      t.pen.blink = true;
    } else {
      t.errors.push_back("SGR " + std::to_string(n));
    }
  }
}

std::vector<int> Numbers(const std::string& params) {
  std::vector<int> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = params.find(';', start);
    const std::string part = params.substr(start, end == std::string::npos ? std::string::npos : end - start);
    numbers.push_back(part.empty() ? 0 : std::stoi(part));
    if (end == std::string::npos) return numbers;
    start = end + 1;
  }
}

void Fail(Terminal& t, const char* what) { t.errors.push_back(what); }

void Play(Terminal& t, std::string_view out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const unsigned char byte = static_cast<unsigned char>(out[i]);
    if (byte == 0x1b) {
      std::size_t j = i + 1;
      if (j >= out.size() || out[j] != '[') return Fail(t, "ESC without [");
      std::string params;
      for (++j; j < out.size() && (std::isdigit(static_cast<unsigned char>(out[j])) || out[j] == ';'); ++j)
        params += out[j];
      if (j >= out.size()) return Fail(t, "unfinished sequence");
      const char final = out[j];
      i = j + 1;
      const std::vector<int> numbers = Numbers(params);
      if (final == 'H') {
        t.row = numbers[0] == 0 ? 1 : numbers[0];
        t.column = numbers.size() < 2 || numbers[1] == 0 ? 1 : numbers[1];
        if (t.row > kScreenRows || t.column > kScreenColumns) t.errors.push_back("cursor off the screen");
        ++t.moves;
      } else if (final == 'J' && params == "2") {
        t.cells.fill(TermCell{U' ', 0, t.pen.bg});
      } else if (final == 'm') {
        ApplySgr(t, numbers);
      } else {
        t.errors.push_back(std::string("sequence ") + final);
      }
      continue;
    }
    char32_t code = 0;
    int length = 1;
    if (byte < 0x80) {
      code = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      code = byte & 0x1F;
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      code = byte & 0x0F;
      length = 3;
    } else {
      return Fail(t, "bad UTF-8 lead");
    }
    if (i + length > out.size()) return Fail(t, "cut UTF-8");
    for (int k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(out[i + k]);
      if ((next & 0xC0) != 0x80) return Fail(t, "bad UTF-8 continuation");
      code = (code << 6) | (next & 0x3F);
    }
    if (code < 0x20 || code == 0x7F) t.errors.push_back("control byte drawn");
    i += length;
    if (t.column > kScreenColumns) {
      t.errors.push_back("glyph past the right edge");
      continue;
    }
    TermCell cell = t.pen;
    cell.glyph = code;
    t.cells[(t.row - 1) * kScreenColumns + (t.column - 1)] = cell;
    ++t.column;
    ++t.glyphs;
  }
}

const TermCell& At(const Terminal& t, int column, int row) {
  return t.cells[(row - 1) * kScreenColumns + (column - 1)];
}

// Renders `screen` onto `t` through `shown`, returning the bytes.
std::string RenderOnto(const TextScreen& screen, ConsoleShadow& shown, Terminal& t) {
  std::string out;
  ConsoleRender(screen, shown, out);
  Play(t, out);
  EXPECT_TRUE(t.errors.empty()) << t.errors.front();
  return out;
}

Terminal FreshPicture(const TextScreen& screen) {
  Terminal t;
  ConsoleShadow shown;
  RenderOnto(screen, shown, t);
  return t;
}

// ---------------------------------------------------------------------------
// Code page 437

TEST(ConsoleGlyphs, KnownGlyphs) {
  struct GlyphCase {
    std::uint8_t byte;
    char32_t code;
  };
  const GlyphCase cases[] = {
      {0, U' '},   {1, U'☺'},   {2, U'☻'},   {3, U'♥'},   {7, U'•'},   {8, U'◘'},   {10, U'◙'},       {13, U'♪'},
      {16, U'►'},  {24, U'↑'},  {27, U'←'},  {31, U'▼'},  {'A', U'A'}, {'~', U'~'}, {127, U'⌂'},      {128, U'Ç'},
      {130, U'é'}, {155, U'¢'}, {158, U'₧'}, {175, U'»'}, {176, U'░'}, {177, U'▒'}, {178, U'▓'},      {179, U'│'},
      {180, U'┤'}, {186, U'║'}, {187, U'╗'}, {188, U'╝'}, {191, U'┐'}, {192, U'└'}, {193, U'┴'},      {194, U'┬'},
      {195, U'├'}, {196, U'─'}, {197, U'┼'}, {200, U'╚'}, {201, U'╔'}, {205, U'═'}, {206, U'╬'},      {217, U'┘'},
      {218, U'┌'}, {219, U'█'}, {220, U'▄'}, {223, U'▀'}, {224, U'α'}, {225, U'ß'}, {227, U'π'},      {234, U'Ω'},
      {236, U'∞'}, {241, U'±'}, {248, U'°'}, {251, U'√'}, {253, U'²'}, {254, U'■'}, {255, U'\u00A0'},
  };
  for (const GlyphCase& c : cases) EXPECT_EQ(Cp437ToUnicode(c.byte), c.code) << int(c.byte);
}

TEST(ConsoleGlyphs, TableIsOneToOneAndTypedTextComesBack) {
  std::set<char32_t> seen;
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t code = Cp437ToUnicode(static_cast<std::uint8_t>(byte));
    if (byte != ' ') {
      EXPECT_TRUE(seen.insert(code).second) << "byte " << byte << " repeats a glyph";
    }
    if (byte > 32 && byte < 127) {
      EXPECT_EQ(code, char32_t(byte));
    } else if (byte >= 128) {
      EXPECT_EQ(UnicodeToCp437(code), byte);
    } else {
      EXPECT_EQ(UnicodeToCp437(code), 0) << "control glyph " << byte;
    }
  }
  EXPECT_EQ(UnicodeToCp437(U'€'), 0);
  EXPECT_EQ(UnicodeToCp437(U'A'), 0);
}

// Code page 437 as ASCII: every frame character of the box drawing range
// as + - | by its shape (only horizontal strokes -, only vertical |, any
// corner, tee or cross +), shades and blocks as #, letters as their base
// letter; ASCII and the control codes unchanged, and the glyph form gives
// printable ASCII for every byte.
TEST(ConsoleGlyphs, AsciiFormsOfCodePage437) {
  const std::set<char32_t> horizontal = {U'─', U'═'};
  const std::set<char32_t> vertical = {U'│', U'║'};
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const auto ch = static_cast<std::uint8_t>(byte);
    const char32_t code = Cp437ToUnicode(ch);
    const std::uint8_t ascii = Cp437ToAscii(ch);
    if (byte < 128) {
      EXPECT_EQ(ascii, ch);
    } else {
      EXPECT_TRUE(ascii >= ' ' && ascii < 127) << int(ascii);
    }
    if (code >= 0x2500 && code <= 0x257F) {
      EXPECT_EQ(ascii, horizontal.contains(code) ? '-' : vertical.contains(code) ? '|' : '+');
    }
    if ((code >= 0x2580 && code <= 0x259F) || code == U'■') {
      EXPECT_EQ(ascii, '#');
    }
    const std::uint8_t glyph = Cp437GlyphToAscii(ch);
    EXPECT_TRUE(glyph >= ' ' && glyph < 127) << int(glyph);
    if (byte >= 32 && byte < 127) {
      EXPECT_EQ(glyph, ch);
    }
    if (byte >= 128) {
      EXPECT_EQ(glyph, ascii);
    }
  }
  struct AsciiCase {
    std::uint8_t byte;
    char ascii;
  };
  const AsciiCase cases[] = {
      {0x80, 'C'}, {0x81, 'u'}, {0x82, 'e'}, {0x84, 'a'}, {0x8E, 'A'}, {0x90, 'E'}, {0x94, 'o'}, {0x99, 'O'},
      {0x9A, 'U'}, {0xA4, 'n'}, {0xA5, 'N'}, {0xE1, 's'}, {0xA8, '?'}, {0xAD, '!'}, {0xAE, '<'}, {0xAF, '>'},
      {0xF1, '+'}, {0xF2, '>'}, {0xF3, '<'}, {0xF8, 'o'}, {0xFD, '2'}, {0xFF, ' '}, {0x9C, 'L'}, {0xF0, '='},
  };
  for (const AsciiCase& c : cases) EXPECT_EQ(Cp437ToAscii(c.byte), c.ascii) << int(c.byte);
  EXPECT_EQ(Cp437GlyphToAscii(0), ' ');
  EXPECT_EQ(Cp437GlyphToAscii(0x10), '>');  // the right-pointing triangle
  EXPECT_EQ(Cp437GlyphToAscii(0x18), '^');  // the up arrow
  EXPECT_EQ(Cp437GlyphToAscii(0x7F), '^');  // the house
}

// ---------------------------------------------------------------------------
// The drawing step

TEST(ConsoleRender, EveryByteIsDrawnAsItsGlyph) {
  TextScreen screen;
  for (int byte = 0; byte < 256; ++byte) screen.cells[byte].ch = static_cast<std::uint8_t>(byte);
  const Terminal t = FreshPicture(screen);
  for (int byte = 0; byte < 256; ++byte) EXPECT_EQ(t.cells[byte].glyph, Cp437ToUnicode(std::uint8_t(byte))) << byte;
}

// For a terminal whose locale is not UTF-8 every glyph goes out as its
// ASCII form: the notice box's frame as + - |, nothing of 0x80 or more.
TEST(ConsoleRender, AsciiTerminalGetsTheAsciiForms) {
  TextScreen screen;
  const std::string box[] = {"\xDA\xC4\xC4\xBF", "\xB3\x82\x01\xB3", "\xC0\xC4\xC4\xD9"};
  for (std::size_t row = 0; row < 3; ++row)
    for (std::size_t column = 0; column < 4; ++column)
      screen.cells[row * kScreenColumns + column].ch = static_cast<std::uint8_t>(box[row][column]);
  for (int byte = 0; byte < 256; ++byte) screen.cells[5 * kScreenColumns + byte].ch = static_cast<std::uint8_t>(byte);
  ConsoleShadow shown;
  shown.ascii = true;
  std::string out;
  ConsoleRender(screen, shown, out);
  for (const char c : out) ASSERT_LT(static_cast<std::uint8_t>(c), 0x80) << out;
  const Terminal t = [&] {
    Terminal terminal;
    ConsoleShadow ascii;
    ascii.ascii = true;
    RenderOnto(screen, ascii, terminal);
    return terminal;
  }();
  const std::u32string expected[] = {U"+--+", U"|eo|", U"+--+"};
  for (std::size_t row = 0; row < 3; ++row)
    for (std::size_t column = 0; column < 4; ++column)
      EXPECT_EQ(t.cells[row * kScreenColumns + column].glyph, expected[row][column]) << row << "," << column;
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(t.cells[5 * kScreenColumns + static_cast<std::size_t>(byte)].glyph,
              char32_t(Cp437GlyphToAscii(static_cast<std::uint8_t>(byte))))
        << byte;
  }
}

// A variable of the environment set for one test and put back after it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* before = std::getenv(name);
    had_ = before != nullptr;
    if (had_) before_ = before;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (had_) {
      ::setenv(name_, before_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string before_;
};

// The locale as the C library reads it: LC_ALL before LC_CTYPE before
// LANG; a locale that is not installed is judged by its name.
TEST(ConsoleLocale, UnicodeOnlyForAUtf8Locale) {
  struct LocaleCase {
    const char* all;
    const char* ctype;
    const char* lang;
    bool utf8;
  };
  const LocaleCase cases[] = {
      {"C", nullptr, nullptr, false},
      {"POSIX", "C.UTF-8", "C.UTF-8", false},
      {"C.UTF-8", nullptr, nullptr, true},
      {nullptr, "C.UTF-8", "C", true},
      {nullptr, nullptr, "C.UTF-8", true},
      {nullptr, nullptr, nullptr, false},
      {"", "", "C.utf8", true},
      {nullptr, nullptr, "xx_YY.UTF-8", true},  // not installed: by its name
      {nullptr, nullptr, "xx_YY.ISO-8859-1", false},
  };
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(std::string(c.all ? c.all : "-") + " " + (c.ctype ? c.ctype : "-") + " " + (c.lang ? c.lang : "-"));
    ScopedVariable all("LC_ALL", c.all);
    ScopedVariable ctype("LC_CTYPE", c.ctype);
    ScopedVariable lang("LANG", c.lang);
    EXPECT_EQ(LocaleTakesUtf8(), c.utf8);
  }
}

struct ColourCase {
  std::uint8_t attr;
  int fg, bg;
  bool underline, blink;
};

void CheckColours(std::uint8_t mode, const std::vector<ColourCase>& cases) {
  TextScreen screen;
  screen.mode = mode;
  for (std::size_t i = 0; i < cases.size(); ++i) screen.cells[i] = ScreenCell{'x', cases[i].attr};
  const Terminal t = FreshPicture(screen);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("mode " + std::to_string(mode) + " attr " + std::to_string(cases[i].attr));
    EXPECT_EQ(t.cells[i].fg, cases[i].fg);
    EXPECT_EQ(t.cells[i].bg, cases[i].bg);
    EXPECT_EQ(t.cells[i].underline, cases[i].underline);
    EXPECT_EQ(t.cells[i].blink, cases[i].blink);
  }
}

TEST(ConsoleRender, PcColoursInColourMode) {
  CheckColours(kModeCo80, {
                              {0x07, 37, 40, false, false},  // light grey on black
                              {0x00, 30, 40, false, false},  // black
                              {0x01, 34, 40, false, false},  // blue
                              {0x02, 32, 40, false, false},  // green
                              {0x03, 36, 40, false, false},  // cyan
                              {0x04, 31, 40, false, false},  // red
                              {0x05, 35, 40, false, false},  // magenta
                              {0x06, 33, 40, false, false},  // brown
                              {0x08, 90, 40, false, false},  // dark grey
                              {0x09, 94, 40, false, false},  // light blue
                              {0x0A, 92, 40, false, false},  // light green
                              {0x0B, 96, 40, false, false},  // light cyan
                              {0x0C, 91, 40, false, false},  // light red
                              {0x0D, 95, 40, false, false},  // light magenta
                              {0x0E, 93, 40, false, false},  // yellow
                              {0x0F, 97, 40, false, false},  // white
                              {0x10, 30, 44, false, false},  // on blue
                              {0x20, 30, 42, false, false},  // on green
                              {0x30, 30, 46, false, false},  // on cyan
                              {0x40, 30, 41, false, false},  // on red
                              {0x50, 30, 45, false, false},  // on magenta
                              {0x60, 30, 43, false, false},  // on brown
                              {0x70, 30, 47, false, false},  // on light grey
                              {0x5E, 93, 45, false, false},  // the status line's time: yellow on magenta
                              {0x8F, 97, 40, false, true},   // blinking white
                              {0xCE, 93, 41, false, true},   // blinking yellow on red
                          });
}

TEST(ConsoleRender, MonochromeAdapterAttributes) {
  CheckColours(kModeMono, {
                              {0x07, 37, 40, false, false},  // normal
                              {0x0F, 97, 40, false, false},  // bright
                              {0x01, 37, 40, true, false},   // underlined
                              {0x09, 97, 40, true, false},   // bright underlined
                              {0x70, 30, 47, false, false},  // reverse
                              {0x00, 30, 40, false, false},  // hidden
                              {0x87, 37, 40, false, true},   // blinking
                              {0xF0, 30, 47, false, true},   // blinking reverse
                              {0x1E, 97, 40, false, false},  // a colour attribute: bright text, no colour
                              {0x4C, 97, 40, false, false},
                          });
}

TEST(ConsoleRender, BlackAndWhiteModeShowsGreysThatStayReadable) {
  CheckColours(kModeBw80, {
                              {0x07, 37, 40, false, false},   // normal
                              {0x0F, 97, 40, false, false},   // white
                              {0x70, 30, 47, false, false},   // reverse
                              {0x00, 30, 40, false, false},   // hidden stays hidden
                              {0x77, 37, 47, false, false},   // so does grey on grey
                              {0x1F, 97, 100, false, false},  // white on blue: white on dark grey
                              {0x5B, 97, 100, false, false},  // the status line
                              {0x01, 90, 40, false, false},   // blue text: dark grey, not black
                              {0x8E, 97, 40, false, true},
                          });
  // Whatever differs in colour differs in grey, and no colour is ever sent.
  const std::set<int> greyText = {30, 90, 37, 97};
  const std::set<int> greyBack = {40, 100, 47};
  auto level = [](int sgr) {
    return sgr == 30 || sgr == 40 ? 0 : sgr == 90 || sgr == 100 ? 1 : sgr == 37 || sgr == 47 ? 2 : 3;
  };
  TextScreen screen;
  screen.mode = kModeBw80;
  for (int attr = 0; attr < 256; ++attr) screen.cells[attr] = ScreenCell{'x', static_cast<std::uint8_t>(attr)};
  const Terminal t = FreshPicture(screen);
  for (int attr = 0; attr < 256; ++attr) {
    SCOPED_TRACE(attr);
    EXPECT_TRUE(greyText.count(t.cells[attr].fg));
    EXPECT_TRUE(greyBack.count(t.cells[attr].bg));
    const bool sameColour = (attr & 0x0F) == ((attr >> 4) & 0x07);
    EXPECT_EQ(level(t.cells[attr].fg) == level(t.cells[attr].bg), sameColour);
  }
}

TEST(ConsoleRender, OnlyChangesAreRedrawn) {
  TextScreen screen;
  ConsoleShadow shown;
  Terminal t;
  RenderOnto(screen, shown, t);
  EXPECT_EQ(t.glyphs, kScreenColumns * kScreenRows);

  t.glyphs = t.moves = 0;
  EXPECT_EQ(RenderOnto(screen, shown, t), "") << "nothing changed";

  screen.cells[(10 - 1) * kScreenColumns + (40 - 1)] = ScreenCell{218, 0x1F};
  RenderOnto(screen, shown, t);
  EXPECT_EQ(t.glyphs, 1);
  EXPECT_EQ(At(t, 40, 10).glyph, U'┌');
  EXPECT_EQ(At(t, 40, 10).bg, 44);
  EXPECT_EQ(t.column, 1) << "the cursor goes back to the screen's";
  EXPECT_EQ(t.row, 1);

  t.glyphs = t.moves = 0;
  screen.cursorColumn = 17;
  screen.cursorRow = 4;
  const std::string move = RenderOnto(screen, shown, t);
  EXPECT_EQ(t.glyphs, 0);
  EXPECT_EQ(t.moves, 1);
  EXPECT_EQ(move, "\x1b[4;17H");
  EXPECT_EQ(t.column, 17);
  EXPECT_EQ(t.row, 4);
}

TEST(ConsoleRender, FullRedrawWhenTheShadowIsInvalidOrTheModeChanges) {
  TextScreen screen;
  ConsoleShadow shown;
  Terminal t;
  RenderOnto(screen, shown, t);
  struct RedrawCase {
    const char* name;
    void (*change)(TextScreen&, ConsoleShadow&);
  };
  const RedrawCase cases[] = {
      {"shadow invalid", [](TextScreen&, ConsoleShadow& s) { s.valid = false; }},
      {"mode 7", [](TextScreen& s, ConsoleShadow&) { s.mode = kModeMono; }},
      {"mode 2", [](TextScreen& s, ConsoleShadow&) { s.mode = kModeBw80; }},
  };
  for (const RedrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(screen, shown);
    t.glyphs = 0;
    RenderOnto(screen, shown, t);
    EXPECT_EQ(t.glyphs, kScreenColumns * kScreenRows);
  }
}

// Random screen work, drawn in random batches through one shadow, must leave
// the terminal with the picture a fresh full drawing gives, cursor included.
TEST(ConsoleRender, IncrementalDrawingMatchesAFreshDrawing) {
  std::mt19937 random(20240607);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  auto u8 = [](int value) { return static_cast<std::uint8_t>(value); };
  ScreenReset();
  ConsoleShadow shown;
  Terminal t;
  for (int round = 0; round < 400; ++round) {
    for (int step = pick(1, 25); step > 0; --step) {
      switch (pick(0, 11)) {
        case 0:
          ScreenWindow(u8(pick(1, 40)), u8(pick(1, 12)), u8(pick(41, 80)), u8(pick(13, 25)));
          break;
        case 1:
          ScreenGotoXY(pick(1, 80), pick(1, 25));
          break;
        case 2:
          ScreenSetAttr(u8(pick(0, 255)));
          break;
        case 3:
          ScreenClearEol();
          break;
        case 4:
          if (pick(0, 20) == 0) ScreenClearWindow();
          break;
        case 5:
          ScreenPokeCell(u8(pick(1, 80)), u8(pick(1, 25)), u8(pick(0, 255)), u8(pick(0, 255)));
          break;
        case 6:
          ScreenScrollUp(u8(pick(0, 255)));
          break;
        case 7:
          if (pick(0, 40) == 0) ScreenSetMode(std::array<std::uint8_t, 3>{2, 3, 7}[pick(0, 2)]);
          break;
        case 8:
          ScreenPutChar(pick(0, 1) ? '\r' : '\n');
          break;
        default: {
          const int length = pick(1, 120);
          for (int k = 0; k < length; ++k) {
            const std::uint8_t ch = u8(pick(0, 255));
            if (ch != 7) ScreenPutChar(ch);  // no bell: it pauses
          }
        }
      }
    }
    RenderOnto(Screen, shown, t);
    const Terminal fresh = FreshPicture(Screen);
    ASSERT_TRUE(t.cells == fresh.cells) << "round " << round;
    ASSERT_EQ(t.column, Screen.cursorColumn) << "round " << round;
    ASSERT_EQ(t.row, Screen.cursorRow) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// The console on a pseudo-terminal

bool SameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

class ConsolePty : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slaveName = ptsname(master);
    // Our own descriptor on the terminal, to look at its settings; it also
    // keeps the terminal alive while the console opens and closes its own.
    probe = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    // A terminal as a shell leaves it, with a few settings out of the
    // ordinary so that "put back" cannot pass by accident.
    termios settings{};
    ASSERT_EQ(tcgetattr(probe, &settings), 0);
    settings.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    settings.c_iflag |= ICRNL | IXON | BRKINT;
    settings.c_oflag |= OPOST | ONLCR;
    settings.c_cc[VINTR] = 5;
    settings.c_cc[VMIN] = 3;
    settings.c_cc[VTIME] = 7;
    ASSERT_EQ(tcsetattr(probe, TCSANOW, &settings), 0);
    ASSERT_EQ(tcgetattr(probe, &found), 0);
    reader = std::thread([this] { Drain(); });
    setenv("TROV_CONSOLE", slaveName.c_str(), 1);
    ConsoleReset();
    KeyboardReset();
    ScreenReset();
  }

  void TearDown() override {
    ConsoleReset();
    setenv("TROV_CONSOLE", "none", 1);
    ConsoleReset();
    StopReader();
    if (probe >= 0) close(probe);
    if (master >= 0) close(master);
  }

  void Drain() {
    std::array<char, 4096> buffer{};
    while (!stop) {
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const ssize_t got = read(master, buffer.data(), buffer.size());
      if (got <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::lock_guard<std::mutex> lock(outputMutex);
      output.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  void StopReader() {
    stop = true;
    if (reader.joinable()) reader.join();
  }

  std::string Output() {
    std::lock_guard<std::mutex> lock(outputMutex);
    return output;
  }

  // The bound only matters when the awaited output never comes.
  bool AwaitOutput(std::string_view needle, std::size_t from = 0) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (Output().find(needle, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  termios Now() {
    termios now{};
    EXPECT_EQ(tcgetattr(probe, &now), 0);
    return now;
  }

  void ExpectRaw() {
    const termios now = Now();
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON | BRKINT | INLCR | IGNCR), 0u);
    EXPECT_EQ(now.c_oflag, found.c_oflag) << "output processing stays as found";
    EXPECT_EQ(now.c_cc[VMIN], 0);
    EXPECT_EQ(now.c_cc[VTIME], 0);
  }

  std::string ReadKeys(std::size_t count) {
    std::string keys;
    for (int tries = 0; keys.size() < count && tries < 50; ++tries) {
      ConsoleWaitForKey(200);
      while (KeyPressed()) keys.push_back(static_cast<char>(ReadKey()));
    }
    return keys;
  }

  int master = -1;
  int probe = -1;
  std::string slaveName;
  termios found{};
  std::thread reader;
  std::atomic<bool> stop{false};
  std::mutex outputMutex;
  std::string output;
};

TEST_F(ConsolePty, TakesTheTerminalOnlyWhenThereIsSomethingToShow) {
  ConsoleFlush();
  EXPECT_FALSE(ConsoleActive()) << "a blank screen is no reason to take the terminal";
  EXPECT_TRUE(SameTermios(Now(), found));

  ScreenWrite("Hello, sysop");
  ConsoleFlush();
  ASSERT_TRUE(ConsoleActive());
  ExpectRaw();
  ASSERT_TRUE(AwaitOutput("Hello, sysop"));
  const std::string shown = Output();
  EXPECT_LT(shown.find("\x1b[?1049h"), shown.find("Hello, sysop")) << "drawn on the alternate screen";
}

// The console follows its terminal's locale: in a C locale the notice
// box's frame comes out as + - | and no byte of 0x80 or more goes out; in a
// UTF-8 locale as box characters.
TEST_F(ConsolePty, TheLocaleChoosesUnicodeOrAscii) {
  struct LocaleCase {
    const char* locale;
    const char* frame;
    bool ascii;
  };
  for (const LocaleCase& c :
       {LocaleCase{"C", "+--+", true}, LocaleCase{"C.UTF-8", "\u250c\u2500\u2500\u2510", false}}) {
    SCOPED_TRACE(c.locale);
    ScopedVariable all("LC_ALL", c.locale);
    ConsoleReset();
    ScreenReset();
    const std::size_t from = Output().size();
    ScreenWrite("\xDA\xC4\xC4\xBF notice \x82");
    ConsoleFlush();
    ASSERT_TRUE(ConsoleActive());
    ASSERT_TRUE(AwaitOutput("notice", from));
    EXPECT_NE(Output().find(c.frame, from), std::string::npos);
    ConsoleShutdown();
    ASSERT_TRUE(AwaitOutput("\x1b[?1049l", from));
    const std::string shown = Output().substr(from);
    const bool high =
        std::any_of(shown.begin(), shown.end(), [](char b) { return static_cast<std::uint8_t>(b) >= 0x80; });
    EXPECT_EQ(high, !c.ascii) << shown;
  }
}

TEST_F(ConsolePty, ShutdownPutsTheTerminalBackExactly) {
  ScreenWrite("Hello");
  ConsoleFlush();
  ASSERT_TRUE(ConsoleActive());
  ScreenWrite(", and goodbye");  // not flushed yet: the shutdown must draw it
  ConsoleShutdown();
  EXPECT_FALSE(ConsoleActive());
  EXPECT_TRUE(SameTermios(Now(), found));
  ASSERT_TRUE(AwaitOutput("\x1b[?1049l"));
  const std::string shown = Output();
  const std::size_t leave = shown.rfind("\x1b[?1049l");
  EXPECT_LT(shown.find("goodbye"), leave);
  EXPECT_NE(shown.find("\x1b[0m", shown.rfind("goodbye")), std::string::npos) << "colours reset";
  EXPECT_NE(shown.find("\x1b[?25h", shown.rfind("goodbye")), std::string::npos) << "cursor shown";

  // Once more, and more screen work afterwards: nothing reaches the terminal.
  ConsoleShutdown();
  ScreenWrite("after the end");
  ConsoleFlush();
  EXPECT_FALSE(KeyPressed());
  ConsoleBell();
  ScreenWrite("\x07");
  EXPECT_FALSE(ConsoleActive());
  EXPECT_TRUE(SameTermios(Now(), found));
  ASSERT_TRUE(ConsoleWriteAfterShutdown("marker line"));
  ASSERT_TRUE(AwaitOutput("marker line\r"));  // the terminal's own ONLCR is back: the LF may grow a CR
  const std::string after = Output().substr(leave);
  EXPECT_EQ(after.find("after the end"), std::string::npos);
  EXPECT_EQ(after.find('\a'), std::string::npos);
}

TEST_F(ConsolePty, EmergencyRestoreOnTheSignalPath) {
  ScreenWrite("drawn");
  ConsoleFlush();
  ASSERT_TRUE(ConsoleActive());
  ConsoleEmergencyRestore();
  EXPECT_TRUE(SameTermios(Now(), found));
  EXPECT_TRUE(AwaitOutput("\x1b[?1049l"));
}

TEST_F(ConsolePty, RunErrorLineAfterTheShutdown) {
  ScreenWrite("door");
  ConsoleFlush();
  ASSERT_TRUE(ConsoleWriteAfterShutdown("Runtime error 2: File not found"));
  EXPECT_TRUE(SameTermios(Now(), found));
  ASSERT_TRUE(AwaitOutput("Runtime error 2: File not found\r"));
  const std::string shown = Output();
  EXPECT_LT(shown.rfind("\x1b[?1049l"), shown.find("Runtime error")) << "on the main screen";
}

TEST_F(ConsolePty, NoLineAfterShutdownWithoutATakeOver) {
  EXPECT_FALSE(ConsoleWriteAfterShutdown("Runtime error 2"));
  EXPECT_TRUE(SameTermios(Now(), found));
}

TEST_F(ConsolePty, KeysTypedOnTheTerminal) {
  EXPECT_FALSE(KeyPressed());
  EXPECT_TRUE(ConsoleActive()) << "a keyboard question takes the terminal";
  ExpectRaw();
  const std::string typed = "\x1b[A\rq\x7f\x03\x13\x1bOP\xe2\x94\x8c";
  ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  const std::string expected = std::string("\0H", 2) + "\rq\b\x03\x13" + std::string("\0;", 2) + "\xda";
  EXPECT_EQ(ReadKeys(expected.size()), expected);
  // Anything echoed would have come before this bell.
  ConsoleBell();
  ASSERT_TRUE(AwaitOutput("\a"));
  EXPECT_EQ(Output().find('q'), std::string::npos) << "typed keys are not echoed";
}

TEST_F(ConsolePty, ALoneEscapeArrivesAfterItsWait) {
  ASSERT_FALSE(KeyPressed());
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  EXPECT_EQ(ReadKeys(1), "\x1b");
}

TEST_F(ConsolePty, AnotherDescriptorWakesTheWait) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "w", 1), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConsoleWaitForKey(60'000, pipeFds[0]));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "woken by the descriptor";
  EXPECT_TRUE(ConsoleActive());
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(ConsolePty, ATerminalThatHangsUpIsGivenUp) {
  ScreenWrite("drawn");
  ConsoleFlush();
  ASSERT_TRUE(ConsoleActive());
  StopReader();
  close(probe);
  probe = -1;
  close(master);
  master = -1;
  EXPECT_FALSE(ConsoleWaitForKey(100));
  EXPECT_FALSE(ConsoleActive());
  EXPECT_FALSE(KeyPressed());
  ScreenWrite("more");
  ConsoleFlush();
  ConsoleShutdown();
}

// With the fake clock pushed past the flush interval, a long run of output
// shows by itself, without a flush call.
TEST_F(ConsolePty, LongOutputShowsWithoutAFlush) {
  ScreenWrite("first");
  ConsoleFlush();
  ASSERT_TRUE(ConsoleActive());
  ClockUseFake(DateTime{});
  ScreenWrite("Marker");
  ClockAdvance(1000);
  ScreenWrite(std::string(400, '.'));
  ClockUseReal();
  EXPECT_TRUE(AwaitOutput("Marker"));
}

// The terminal changes its size.  The signal comes to the process group in
// the terminal's foreground, which a test is not: it raises SIGWINCH itself.
TEST_F(ConsolePty, AResizeRedrawsTheWholeScreenAndTooSmallIsSaid) {
  auto resize = [this](unsigned short columns, unsigned short rows, bool signal) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    ASSERT_EQ(ioctl(probe, TIOCSWINSZ, &size), 0);
    if (signal) std::raise(SIGWINCH);
  };
  resize(80, 25, false);
  ScreenWrite("Hello");
  ConsoleFlush();
  ASSERT_TRUE(ConsoleActive());
  ASSERT_TRUE(AwaitOutput("Hello"));

  // The same size again, as a terminal that was covered and shown again
  // reports it: still the whole screen, from a cleared terminal.
  std::size_t from = Output().size();
  resize(80, 25, true);
  ConsoleFlush();
  ASSERT_TRUE(AwaitOutput("\x1b[2J", from));
  EXPECT_TRUE(AwaitOutput("Hello", Output().find("\x1b[2J", from)));

  const struct {
    const char* what;
    unsigned short columns, rows;
    const char* notice;
  } tooSmall[] = {
      {"narrower", 60, 25, "Please enlarge the terminal to 80x25 (it is 60x25)."},
      {"and lower", 60, 20, "Please enlarge the terminal to 80x25 (it is 60x20)."},
      {"lower only", 100, 24, "Please enlarge the terminal to 80x25 (it is 100x24)."},
  };
  for (const auto& c : tooSmall) {
    SCOPED_TRACE(c.what);
    from = Output().size();
    resize(c.columns, c.rows, true);
    ScreenWrite(" more");
    ConsoleFlush();
    EXPECT_TRUE(AwaitOutput(c.notice, from));
  }
  ScreenWrite(" text");
  ConsoleFlush();
  ConsoleBell();
  ASSERT_TRUE(AwaitOutput("\a", from));
  EXPECT_EQ(Output().find("text", from), std::string::npos) << "nothing drawn over the notice";

  // Big enough again: the screen, whole, with what was written meanwhile.
  from = Output().size();
  resize(100, 30, true);
  ConsoleFlush();
  ASSERT_TRUE(AwaitOutput("Hello more more more text", from));
  EXPECT_LT(Output().find("\x1b[2J", from), Output().find("Hello", from));

  // A terminal that is not ours to get the signal from: the wait looks at
  // its size once a second.
  from = Output().size();
  resize(79, 25, false);
  ClockUseFake(DateTime{});
  ClockAdvance(1000);
  ConsoleWaitForKey(0);
  ClockUseReal();
  EXPECT_TRUE(AwaitOutput("Please enlarge the terminal to 80x25 (it is 79x25).", from));
}

TEST_F(ConsolePty, BellGoesToTheTerminal) {
  ScreenWrite("x");
  ConsoleFlush();
  const std::size_t before = Output().size();
  ConsoleBell();
  EXPECT_TRUE(AwaitOutput("\a", before));
}

// ---------------------------------------------------------------------------
// No terminal

TEST(ConsoleWithoutTerminal, DevicesThatAreNoTerminal) {
  const char* devices[] = {"none", "/dev/null", "/nonexistent/terminal"};
  for (const char* device : devices) {
    SCOPED_TRACE(device);
    setenv("TROV_CONSOLE", device, 1);
    ConsoleReset();
    KeyboardReset();
    ScreenReset();
    ScreenWrite("text for nobody");
    ConsoleFlush();
    EXPECT_FALSE(KeyPressed());
    EXPECT_FALSE(ConsoleWaitForKey(0));
    EXPECT_FALSE(ConsoleActive());
    KeyboardInject("k");
    EXPECT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKey(), 'k');
    ConsoleShutdown();
    EXPECT_FALSE(ConsoleWriteAfterShutdown("Runtime error 2"));
  }
  setenv("TROV_CONSOLE", "none", 1);
  ConsoleReset();
}

}  // namespace
