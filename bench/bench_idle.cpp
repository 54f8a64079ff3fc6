// The key wait in local mode, on a pseudo-terminal standing in for the
// sysop's terminal: the processor time a door costs while it waits at a
// prompt for 20 seconds and the times it woke, beside a process that only
// sleeps, and the time from a key typed on the terminal to its echo on the
// console (median, 90th and 99th percentile).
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

namespace {

constexpr int kNode = 1;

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
  return 0;
}
