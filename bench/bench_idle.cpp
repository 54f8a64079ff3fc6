// The key wait in local mode, on a pseudo-terminal standing in for the
// sysop's terminal: the processor time a door costs while it waits at a
// prompt for 10 seconds, and the time from a key typed on the terminal to
// its echo on the console (median, 90th and 99th percentile).  Prints the
// figures, and the floor of a process that only sleeps.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ansi/ansi.h"
#include "bench/bench_door.h"
#include "bench/bench_support.h"
#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "hostfiles/dropinfo.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "serial/port.h"

int main(int argc, char** argv) {
  PlatformStartup(argc, argv);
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
  ArmLocalDoor();
  DoorWrite(" Well? ");
  ConsoleFlush();

  // Idle: 10 seconds at a prompt, then one key ends the wait.
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    terminal.Type("x");
  });
  double cpuStart = CpuSeconds(), wallStart = NowSeconds();
  std::uint8_t key = 0;
  DoorReadKey(key);
  double cpu = CpuSeconds() - cpuStart, wall = NowSeconds() - wallStart;
  typist.join();
  std::printf("idle at a prompt: %.2f s wall, %.3f s CPU = %.2f %% of one core\n", wall, cpu, 100.0 * cpu / wall);
  Figure("idle.local", 100.0 * cpu / wall, "%core");
  // The floor: a process that only sleeps for as long.
  {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    double sleepStart = NowSeconds();
    if (std::system("sleep 10") != 0) std::printf("(sleep failed)\n");
    double sleepWall = NowSeconds() - sleepStart;
    getrusage(RUSAGE_CHILDREN, &after);
    double sleepCpu = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                                          before.ru_stime.tv_sec) +
                      static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                                          before.ru_stime.tv_usec) /
                          1e6;
    std::printf("the floor, an idle sleep: %.2f s wall, %.3f s CPU = %.2f %% of one core\n", sleepWall, sleepCpu,
                100.0 * sleepCpu / sleepWall);
    Figure("idle.floor_sleep", 100.0 * sleepCpu / sleepWall, "%core");
  }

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
  ConsoleShutdown();
  terminal.Close();
  return 0;
}
