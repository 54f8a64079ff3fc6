// The key wait in local mode, on a pseudo-terminal standing in for the
// sysop's terminal: the processor time a door costs while it waits at a
// prompt for 20 seconds and the times it woke, beside a process that only
// sleeps, and the time from a key typed on the terminal to its echo on the
// console (median, 90th and 99th percentile).  Then a node nobody sees: a
// caller on the line (a connected socket, the FOSSIL driver), no console
// terminal, the screen shared and no watcher attached, idle at a prompt for
// 20 seconds: its processor time and wake-ups beside a process that waits
// on a socket and a one-second timer; and on that node how much later than
// asked a pause of 20 ms ends.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.h"
#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "platform/console/console.h"
#include "platform/console/screen_share.h"

namespace {

constexpr int kNode = 1;

// The unwatched node, in the game directory of the local figures.
void MeasureUnwatched(const std::string& gameDir) {
  setenv("TROV_CONSOLE", "none", 1);
  ConsoleReset();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    std::printf("no socket pair for the caller\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<long long> received{0};
  std::thread caller([&] {
    char buffer[4096];
    while (!stop) {
      pollfd pfd{pair[1], POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = read(pair[1], buffer, sizeof buffer);
      if (n <= 0) break;
      received += n;
    }
  });
  const std::string setting = "fd:" + std::to_string(pair[0]);
  setenv("TROV_COM1", setting.c_str(), 1);
  WriteDropFile(gameDir, std::to_string(kNode), 1, "Moth", DropOptions{.port = 1, .fossil = true});
  BenchOpenDoor();
  if (!ShareRunning()) std::printf("(the screen is not shared here: the figure is of a node without a share)\n");
  DoorWrite(" Well? ");
  // What DoorOpen sent the caller has arrived before the figure starts.
  for (long long seen = -1; seen != received;) {
    seen = received;
    Delay(50);
  }
  std::uint8_t key = 0;
  MeasureIdleBesideFloor("idle at a prompt, caller on the line, nobody watching", "idle.unwatched", [&] {
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
      const char ch = 'z';
      (void)!write(pair[1], &ch, 1);
    });
    DoorReadKey(key);
    late.join();
  });
  // The pause's length against what was asked: how much later than asked
  // a pause ends (it never ends earlier).
  constexpr int kPauses = 100;
  constexpr std::uint32_t kPauseMs = 20;
  std::vector<double> overshoots;
  for (int i = 0; i < kPauses; ++i) {
    const double start = NowSeconds();
    Delay(kPauseMs);
    overshoots.push_back(1000 * (NowSeconds() - start) - kPauseMs);
  }
  const double shortest = *std::min_element(overshoots.begin(), overshoots.end());
  const double median = Percentile(overshoots, 0.5), p99 = Percentile(overshoots, 0.99);
  std::printf(
      "a pause of %u ms, %d times, caller on the line: ends %.3f ms late at the median, %.3f ms at the 99th "
      "percentile, %.3f ms at most (%.3f ms at least)\n",
      kPauseMs, kPauses, median, p99, overshoots.back(), shortest);
  Figure("pause.overshoot_median", median, "ms");
  Figure("pause.overshoot_p99", p99, "ms");
  Figure("pause.overshoot_least", shortest, "ms");
  DoorClose();
  ShareStop();
  stop = true;
  caller.join();
  close(pair[0]);
  close(pair[1]);
}

}  // namespace

int main() {
  // A local visit: the drop file names COM port 0.
  BenchGameDir game;
  if (!BenchStartVisit(game, kNode, true)) return 1;
  BenchTerminal terminal;
  std::atomic<int> echoSeen{0};
  std::atomic<char> awaited{0};
  terminal.onOutput = [&](const char* data, std::size_t n) {
    char want = awaited.load();
    if (want != 0 && std::find(data, data + n, want) != data + n) echoSeen = 1;
  };
  if (!terminal.Open()) {
    std::printf("no pseudo-terminal available\n");
    return 1;
  }
  BenchOpenDoor();
  DoorWrite(" Well? ");
  ConsoleFlush();

  // Idle: 20 seconds at a prompt, then one key ends the wait.
  std::uint8_t key = 0;
  MeasureIdleBesideSleeper("idle at a prompt, local", "idle.local", [&] {
    std::thread typist([&] {
      std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
      terminal.Type("x");
    });
    DoorReadKey(key);
    typist.join();
  });

  // Latency: a key typed, read by the door, echoed, seen on the terminal.
  constexpr int kKeys = 400;
  std::vector<double> latencies;
  std::atomic<bool> done{false};
  std::thread keys([&] {
    for (int i = 0; i < kKeys; ++i) {
      char ch = static_cast<char>('a' + i % 26);
      echoSeen = 0;
      awaited = ch;
      double t0 = NowSeconds();
      terminal.Type(std::string(1, ch));
      while (echoSeen == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      latencies.push_back(NowSeconds() - t0);
      awaited = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 7));
    }
    done = true;
    terminal.Type("\r");
  });
  while (!done) {
    DoorReadKey(key);
    if (key == '\r') break;
    DoorPutChar(key);
    DoorPutChar('\b');
  }
  keys.join();
  double median = Percentile(latencies, 0.5), p90 = Percentile(latencies, 0.9), p99 = Percentile(latencies, 0.99);
  std::printf(
      "key to echo on the console: median %.3f ms, 90th percentile %.3f ms, 99th percentile %.3f ms, max %.3f ms (%d "
      "keys)\n",
      1000 * median, 1000 * p90, 1000 * p99, 1000 * latencies.back(), kKeys);
  Figure("echo.local_median", 1000 * median, "ms");
  Figure("echo.local_p99", 1000 * p99, "ms");
  DoorClose();
  ConsoleShutdown();
  terminal.Close();

  MeasureUnwatched(game.path);
  return 0;
}
