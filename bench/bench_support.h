// Shared pieces of the benchmarks: a pseudo-terminal standing in for the
// sysop's terminal, drained by a thread as a terminal emulator would, the
// clocks, and the machine-readable figure lines that tools/bench.sh
// collects into its report.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct BenchTerminal {
  int master = -1;
  std::string slavePath;
  std::thread drainer;
  std::atomic<bool> stop{false};
  std::atomic<long long> bytesRead{0};
  // Called with each chunk the program drew, from the drain thread.
  std::function<void(const char*, std::size_t)> onOutput;

  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slavePath = ptsname(master);
    setenv("TROV_CONSOLE", slavePath.c_str(), 1);
    drainer = std::thread([this] {
      char buffer[65536];
      while (!stop) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) continue;
        bytesRead += n;
        if (onOutput) onOutput(buffer, static_cast<std::size_t>(n));
      }
    });
    return true;
  }
  void Type(const std::string& bytes) const { (void)!write(master, bytes.data(), bytes.size()); }
  void Close() {
    stop = true;
    if (drainer.joinable()) drainer.join();
    if (master >= 0) close(master);
  }
};

// Processor time of this process so far, user and system.
inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One figure for the report, beside the human-readable lines: `FIGURE name
// value unit`, the name without spaces.
inline void Figure(const std::string& name, double value, const char* unit) {
  std::printf("FIGURE %s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// The value below which the given fraction of the samples lie (nearest
// rank); the samples are sorted in place.
inline double Percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  if (rank == 0) rank = 1;
  if (rank > samples.size()) rank = samples.size();
  return samples[rank - 1];
}
