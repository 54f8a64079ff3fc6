// Throughput of the output path in local mode: DoorWrite of full screens of
// coloured text through the local ANSI echo onto the text screen, with and
// without a console terminal drawing it.  Prints characters per second and
// the time per character.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "door/open.h"
#include "door/output.h"
#include "platform/console/console.h"

namespace {

constexpr int kNode = 1;

// One screen of the door's window: 23 rows of 79 characters, the colour
// changing every few words, with box characters among the letters.
long long WriteScreens(int screens) {
  long long chars = 0;
  const std::string words[] = {"The ", "house ", "\xc4\xc4\xc4 ", "is ", "dark ", "\xb3 ", "and ", "cold. "};
  for (int s = 0; s < screens; ++s) {
    DoorClearScreen();
    for (int row = 0; row < 22; ++row) {
      std::string line;
      int w = row;
      while (line.size() < 70) line += words[w++ % 8];
      DoorSetColor(static_cast<std::uint8_t>(1 + (row + s) % 15), 0);
      DoorWriteLn(line.substr(0, 70));
      chars += 72;
    }
  }
  return chars;
}

// A local visit of its own for each figure: the door opened, the screens
// written, the door closed.
double Measure(const char* label, const char* figure, int screens) {
  BenchOpenDoor();
  double start = NowSeconds();
  long long chars = WriteScreens(screens);
  ConsoleFlush();
  double seconds = NowSeconds() - start;
  DoorClose();
  double perSecond = static_cast<double>(chars) / seconds;
  std::printf("%-40s %10.0f chars/s  %6.3f us/char\n", label, perSecond, 1e6 / perSecond);
  Figure(figure, 1e6 / perSecond, "us/char");
  return perSecond;
}

}  // namespace

int main() {
  // A local visit: the drop file names COM port 0.
  BenchGameDir game;
  if (!BenchStartVisit(game, kNode, true)) return 1;
  // The terminal first: once the console is shut down the screen stays in
  // memory only, which is the second figure.  Not shared either: DoorOpen
  // would share a screen that has no terminal to draw on.
  setenv("TROV_SHARE", "off", 1);
  BenchTerminal terminal;
  if (terminal.Open()) {
    Measure("local screen drawn on a terminal", "output.local_terminal", 2000);
    ConsoleShutdown();
    std::printf("  (terminal received %lld bytes)\n", terminal.bytesRead.load());
  } else {
    std::printf("no pseudo-terminal: console figure skipped\n");
  }
  Measure("local screen in memory", "output.local_memory", 2000);
  terminal.Close();
  return 0;
}
