// Shared pieces of the benchmarks: a pseudo-terminal standing in for the
// sysop's terminal, drained by a thread as a terminal emulator would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
