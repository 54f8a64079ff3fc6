// The door with a caller on the line: the FOSSIL driver and the UART driver
// on the virtual 16550A, each over a connected socket (the caller's end is
// a thread of this program).  Prints, for each driver, output throughput
// through the whole door (DoorWrite of 80-character lines to the caller's
// socket) beside a plain loop that write()s the same lines to the same kind
// of socket, the time from a key the caller types to its echo (median, 90th
// and 99th percentile), and the processor time and wake-ups while the
// caller is idle at a prompt for 20 seconds, beside a process that only
// sleeps.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "platform/bios/interrupts.h"
#include "platform/dos/runtime.h"

namespace {

constexpr int kEchoKeys = 300;

// The caller's end of the socket: counts what arrives and can wait for a
// byte.
struct CallerEnd {
  int fd = -1;
  std::atomic<long long> received{0};
  std::atomic<int> awaited{-1};
  std::atomic<bool> seen{false};
  std::atomic<bool> stop{false};
  std::thread reader;

  void Start() {
    reader = std::thread([this] {
      char buffer[65536];
      while (!stop) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        received += n;
        int want = awaited.load();
        if (want >= 0 && std::find(buffer, buffer + n, static_cast<char>(want)) != buffer + n) seen = true;
      }
    });
  }
  void Stop() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
};

constexpr int kNode = 1;

// Opens the door for a caller on COM1 with the given driver, COM1 standing
// for the door's end of the socket: the drop file names COM port 1 and, for
// the FOSSIL driver, "FOSSIL" on its line 12.
void OpenDoorOnFd(const std::string& gameDir, int doorFd, bool fossil) {
  std::string setting = "fd:" + std::to_string(doorFd);
  setenv("TROV_COM1", setting.c_str(), 1);
  DropOptions options;
  options.port = 1;
  options.fossil = fossil;
  WriteDropFile(gameDir, std::to_string(kNode), 1, "Moth", options);
  BenchOpenDoor();
}

// Waits until what DoorOpen sent the caller (its colours and notice) has
// arrived, so that a figure counts only what is sent after it.
void AwaitQuietLine(const CallerEnd& caller) {
  for (long long seen = -1; seen != caller.received;) {
    seen = caller.received;
    Delay(50);
  }
}

// The lines the door is given for the throughput figure: 2 MB of them.
constexpr long long kLineBytes = 80;
constexpr long long kThroughputLines = 2 * 1024 * 1024 / kLineBytes;

std::string ThroughputLine() {
  std::string line(kLineBytes - 2, 'd');
  return line + "\r\n";
}

// The baseline: a loop of write() calls, one for each chunk, to a connected
// socket whose other end a thread drains.  Bytes a second.
double PlainWriteLoop(const std::string& chunk, long long total) {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  CallerEnd caller;
  caller.fd = pair[1];
  caller.Start();
  double start = NowSeconds();
  long long sent = 0;
  while (sent < total) {
    ssize_t n = write(pair[0], chunk.data(), chunk.size());
    if (n > 0) sent += n;
  }
  while (caller.received < total) std::this_thread::sleep_for(std::chrono::microseconds(50));
  double seconds = NowSeconds() - start;
  caller.Stop();
  close(pair[0]);
  close(pair[1]);
  return static_cast<double>(total) / seconds;
}

void Measure(const std::string& gameDir, const char* driver, const std::string& figure, bool fossil, double plainRate) {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  CallerEnd caller;
  caller.fd = pair[1];
  caller.Start();
  OpenDoorOnFd(gameDir, pair[0], fossil);
  AwaitQuietLine(caller);

  // Throughput: 2 MB of 80-character lines through DoorWrite.
  const std::string line = ThroughputLine();
  long long before = caller.received;
  double start = NowSeconds();
  for (long long i = 0; i < kThroughputLines; ++i) DoorWrite(line);
  const long long total = kThroughputLines * kLineBytes;
  // What is still queued goes out during short pauses: the idle wait would
  // sleep on to the door's next timer change once the line has taken the
  // last byte, since the caller's reading wakes nothing of the door's.
  while (caller.received - before < total) Delay(1);
  double seconds = NowSeconds() - start;
  double rate = static_cast<double>(total) / seconds;
  std::printf("%-7s throughput: %7.2f MB/s through the door, %7.2f MB/s plain write loop (ratio %.3f)\n", driver,
              rate / 1e6, plainRate / 1e6, rate / plainRate);
  Figure("line." + figure + "_throughput", rate / 1e3, "KB/s");
  Figure("line." + figure + "_to_plain", rate / plainRate, "ratio");

  // Echo latency: the caller types a key, the door reads and echoes it.
  std::vector<double> latencies;
  std::atomic<bool> done{false};
  std::thread typist([&] {
    for (int i = 0; i < kEchoKeys; ++i) {
      char ch = static_cast<char>('a' + i % 26);
      caller.seen = false;
      caller.awaited = ch;
      double t0 = NowSeconds();
      (void)!write(pair[1], &ch, 1);
      while (!caller.seen) std::this_thread::sleep_for(std::chrono::microseconds(20));
      latencies.push_back(NowSeconds() - t0);
      caller.awaited = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + i % 5));
    }
    done = true;
    char enter = '\r';
    (void)!write(pair[1], &enter, 1);
  });
  std::uint8_t key = 0;
  while (true) {
    DoorReadKey(key);
    if (key == '\r') break;
    DoorPutChar(key);
  }
  typist.join();
  double median = Percentile(latencies, 0.5), p90 = Percentile(latencies, 0.9), p99 = Percentile(latencies, 0.99);
  std::printf("%-7s echo: median %.3f ms, 90th percentile %.3f ms, 99th percentile %.3f ms, max %.3f ms (%d keys)\n",
              driver, 1000 * median, 1000 * p90, 1000 * p99, 1000 * latencies.back(), kEchoKeys);
  Figure("echo." + figure + "_median", 1000 * median, "ms");
  Figure("echo." + figure + "_p99", 1000 * p99, "ms");

  // Idle: 20 seconds at a prompt with the caller connected and silent.
  const std::string label = std::string(driver) + " idle caller";
  MeasureIdleBesideSleeper(label.c_str(), "idle." + figure, [&] {
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
      char ch = 'z';
      (void)!write(pair[1], &ch, 1);
    });
    DoorReadKey(key);
    late.join();
  });

  DoorClose();
  caller.Stop();
  close(pair[1]);
}

}  // namespace

int main() {
  BenchGameDir game;
  if (!BenchStartVisit(game, kNode, false)) return 1;
  // The caller's line alone: no console terminal, and no screen share, which
  // DoorOpen would start for want of a terminal (bench_share measures it).
  setenv("TROV_CONSOLE", "none", 1);
  setenv("TROV_SHARE", "off", 1);
  // The baseline writes the door's lines one write() each; the same bytes
  // in 4 KB writes show what the socket itself can take.
  const long long total = kThroughputLines * kLineBytes;
  double plain = PlainWriteLoop(ThroughputLine(), total);
  double plainChunks = PlainWriteLoop(std::string(4096, 'd'), 8 * 1024 * 1024);
  std::printf("plain write loop: %7.2f MB/s in %lld-byte writes, %7.2f MB/s in 4 KB writes\n", plain / 1e6, kLineBytes,
              plainChunks / 1e6);
  Figure("line.plain_write_loop", plain / 1e3, "KB/s");
  Figure("line.plain_write_4k", plainChunks / 1e3, "KB/s");
  Measure(game.path, "FOSSIL", "fossil", true, plain);
  Measure(game.path, "UART", "uart", false, plain);
  return 0;
}
