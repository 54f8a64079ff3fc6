// The local screen shared with watchers, for a local visit waiting at a
// prompt with no console terminal: the processor time of the wait (unshared,
// shared with no one watching, with one watcher reading), the time from a
// key sent by a watcher to the frame that shows its echo (median, 90th and
// 99th percentile) beside its floor (a byte and a frame's worth back over a
// local socket between two threads that wait in poll), and how long a
// burst of output takes with no watcher, one reading and one that has
// stopped reading.  Prints the figures.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "platform/console/console.h"
#include "platform/console/screen_share.h"

namespace {

constexpr std::int32_t kNode = 9;
// How long each of the share's idle figures waits at the prompt.
constexpr int kPromptSeconds = 5;

// A watcher on its own thread: connects, reads frames and keeps the latest
// screen's first rows in mind, or (stalled) reads nothing at all.
struct BenchWatcher {
  int fd = -1;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::atomic<long long> frames{0};
  std::atomic<char> awaited{0};
  std::atomic<int> seen{0};

  bool Connect(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, name.c_str());
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  void StartReading() {
    reader = std::thread([this] {
      std::string inbox;
      TextScreen screen;
      char buffer[65536];
      while (!stop) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        inbox.append(buffer, static_cast<std::size_t>(n));
        std::size_t at = 0;
        bool bad = false, shown = false;
        while (std::size_t used = ShareReadFrame(reinterpret_cast<const std::uint8_t*>(inbox.data()) + at,
                                                 inbox.size() - at, screen, shown, bad)) {
          at += used;
          ++frames;
          // The echo is drawn at the cursor's place, then taken back.
          const char want = awaited.load();
          if (want != 0 && screen.cells[0].ch == static_cast<std::uint8_t>(want)) seen = 1;
        }
        inbox.erase(0, at);
      }
    });
  }
  void Send(char key) const { (void)!::send(fd, &key, 1, MSG_NOSIGNAL); }
  void Close() {
    stop = true;
    if (reader.joinable()) reader.join();
    if (fd >= 0) ::close(fd);
  }
};

// Waits at a prompt for kPromptSeconds (a key from `wake` ends it), and
// returns the share of one core it cost.
double IdleAtPrompt(const std::function<void()>& wake) {
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::seconds(kPromptSeconds));
    wake();
  });
  const double cpuStart = CpuSeconds(), wallStart = NowSeconds();
  std::uint8_t key = 0;
  DoorReadKey(key);
  const double cpu = CpuSeconds() - cpuStart, wall = NowSeconds() - wallStart;
  typist.join();
  return 100.0 * cpu / wall;
}

// Writes a burst of text on the local screen (200 lines of 79 characters)
// and returns the seconds it took.
double OutputBurst() {
  const std::string line(79, 'w');
  const double start = NowSeconds();
  for (int i = 0; i < 200; ++i) {
    DoorWrite(line);
    DoorWrite("\r\n");
  }
  ConsoleFlush();
  return NowSeconds() - start;
}

// The floor of the key's way to its frame: a byte over a local socket to a
// thread waiting in poll, which answers with a frame's worth of bytes to
// this one, waiting in poll too.  The latencies of `count` round trips.
std::vector<double> SocketFloor(int count) {
  int ends[2];
  std::vector<double> latencies;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return latencies;
  std::thread answerer([&] {
    std::vector<char> frame(kShareFrameBytes, 'f');
    char key = 0;
    while (true) {
      pollfd wait{ends[1], POLLIN, 0};
      if (::poll(&wait, 1, -1) <= 0 || ::read(ends[1], &key, 1) != 1 || key == 0) return;
      (void)!::write(ends[1], frame.data(), frame.size());
    }
  });
  std::vector<char> buffer(kShareFrameBytes);
  for (int i = 0; i < count; ++i) {
    const char key = 'k';
    const double t0 = NowSeconds();
    (void)!::write(ends[0], &key, 1);
    std::size_t got = 0;
    while (got < kShareFrameBytes) {
      pollfd wait{ends[0], POLLIN, 0};
      if (::poll(&wait, 1, 1000) <= 0) break;
      const ssize_t n = ::read(ends[0], buffer.data(), buffer.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    latencies.push_back(NowSeconds() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const char stop = 0;
  (void)!::write(ends[0], &stop, 1);
  answerer.join();
  ::close(ends[0]);
  ::close(ends[1]);
  return latencies;
}

}  // namespace

int main() {
  setenv("TROV_CONSOLE", "none", 1);
  // A local visit: the drop file names COM port 0.  The share's socket is
  // named after the game directory and the node on the command line.
  BenchGameDir game;
  if (!BenchStartVisit(game, kNode, true)) return 1;
  BenchOpenDoor();
  // With no console terminal DoorOpen has shared the screen already; the
  // first figure is the wait unshared, so the share starts again after it.
  ShareStop();
  DoorWrite(" Well? ");

  const double unshared = IdleAtPrompt([] { KeyboardInject("x"); });
  std::printf("idle at a prompt, not shared:          %.3f %% of one core\n", unshared);
  Figure("share.idle_unshared", unshared, "%core");

  if (!ShareStart()) {
    std::printf("the share did not start\n");
    return 1;
  }
  const std::string name = ShareSocketPath(".", kNode);
  {
    BenchWatcher waker;
    const double noOne = IdleAtPrompt([&] {
      if (waker.Connect(name)) waker.Send('x');
    });
    waker.Close();
    std::printf("idle at a prompt, shared, no watcher:  %.3f %% of one core\n", noOne);
    Figure("share.idle_no_watcher", noOne, "%core");
  }
  BenchWatcher watcher;
  if (!watcher.Connect(name)) return 1;
  watcher.StartReading();
  const double watched = IdleAtPrompt([&] { watcher.Send('x'); });
  std::printf("idle at a prompt, one watcher:         %.3f %% of one core (%lld frames)\n", watched,
              watcher.frames.load());
  Figure("share.idle_one_watcher", watched, "%core");

  // Key from the watcher to the frame that shows its echo in the top left.
  constexpr int kKeys = 300;
  std::vector<double> latencies;
  std::atomic<bool> done{false};
  ScreenGotoXY(1, 1);
  std::thread keys([&] {
    for (int i = 0; i < kKeys; ++i) {
      const char ch = static_cast<char>('a' + i % 26);
      watcher.seen = 0;
      watcher.awaited = ch;
      const double t0 = NowSeconds();
      watcher.Send(ch);
      while (watcher.seen == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      latencies.push_back(NowSeconds() - t0);
      watcher.awaited = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(35 + i % 7));  // past the frame rate
    }
    done = true;
    watcher.Send('\r');
  });
  while (!done) {
    std::uint8_t key = 0;
    DoorReadKey(key);
    if (key == '\r') break;
    ScreenPokeCell(1, 1, key, kAttrNormal);
  }
  keys.join();
  const double median = Percentile(latencies, 0.5), p90 = Percentile(latencies, 0.9), p99 = Percentile(latencies, 0.99);
  std::printf("watcher key to its echo in a frame: median %.3f ms, 90th %.3f ms, 99th %.3f ms, max %.3f ms (%d keys)\n",
              1000 * median, 1000 * p90, 1000 * p99, 1000 * latencies.back(), kKeys);
  Figure("share.key_to_frame_median", 1000 * median, "ms");
  Figure("share.key_to_frame_p99", 1000 * p99, "ms");
  std::vector<double> floor = SocketFloor(kKeys);
  const double floorMedian = Percentile(floor, 0.5), floorP99 = Percentile(floor, 0.99);
  std::printf("beside it, the floor (a byte and a frame back over a local socket): median %.3f ms, 99th %.3f ms\n",
              1000 * floorMedian, 1000 * floorP99);
  Figure("share.key_floor_median", 1000 * floorMedian, "ms");
  Figure("share.key_floor_p99", 1000 * floorP99, "ms");

  // Output bursts: one watcher reading; then that one gone and one that
  // never reads; then no one.
  const double withReader = OutputBurst();
  watcher.Close();
  BenchWatcher stalled;
  if (!stalled.Connect(name)) return 1;
  for (int i = 0; i < 20; ++i) OutputBurst();  // fills its socket
  const double withStalled = OutputBurst();
  stalled.Close();
  const double alone = OutputBurst();
  std::printf("a burst of 200 lines: %.2f ms alone, %.2f ms with a watcher reading, %.2f ms with one stalled\n",
              1000 * alone, 1000 * withReader, 1000 * withStalled);
  Figure("share.burst_alone", 1000 * alone, "ms");
  Figure("share.burst_reading_watcher", 1000 * withReader, "ms");
  Figure("share.burst_stalled_watcher", 1000 * withStalled, "ms");

  ShareStop();
  DoorClose();
  return 0;
}
