// Shared pieces of the benchmarks: a pseudo-terminal standing in for the
// sysop's terminal, drained by a thread as a terminal emulator would, the
// clocks, the floors a figure is measured beside (a process that only
// sleeps; one that waits on a socket and a one-second timer), the
// machine-readable figure lines that tools/bench.sh collects
// into its report, and a visit started as the host game starts one (a game
// directory with the node's drop file, the node on the command line, the
// door opened through DoorOpen), and the scripted caller's part in a whole
// visit of the real program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ansi/ansi.h"
#include "door/open.h"
#include "door/state.h"
#include "hostfiles/dropinfo.h"
#include "platform/dos/runtime.h"
#include "serial/port.h"
#include "tests/support/command_line.h"
#include "trovhost/trovhost.h"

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

// The processor time, user and system, in a resource usage (getrusage's,
// or wait4's for a child).
inline double UsageSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time of this process so far, user and system.
inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return UsageSeconds(usage);
}

// The trovdm built beside this benchmark ("trovdm", looked for on PATH,
// when this program's own path cannot be read).
inline std::string BenchProgramNextToThis() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "trovdm";
  return (self.parent_path() / "trovdm").string();
}

// The caller's part in a whole visit of the real program: each prompt
// awaited in turn, then answered (enter the house, look around, read what
// was found, back to town, the parting text).  The keys are the same every
// time; what the search finds depends on the moment.
struct VisitStep {
  const char* prompt;
  const char* keys;
};
inline constexpr std::array<VisitStep, 5> kVisitScript = {{
    {" Well? ", "1\r\n"},  // outside: enter the house
    {" Well? ", "1\r\n"},  // inside: look around
    {"Any KEY", "x"},      // what the search found
    {" Well? ", "3\r\n"},  // back to town
    {"Any KEY", "x"},      // the parting text
}};

// Answers on `fd` every prompt of the script that has arrived in
// `received`: `seen` is how much of it the script has used, `step` the
// step awaited next.  A write that fails stops it (the program is ending).
inline void FollowVisitScript(int fd, const std::string& received, std::size_t& seen, std::size_t& step) {
  while (step < kVisitScript.size()) {
    const VisitStep& next = kVisitScript[step];
    const std::size_t at = received.find(next.prompt, seen);
    if (at == std::string::npos) return;
    seen = at + std::string(next.prompt).size();
    const std::string keys = next.keys;
    if (write(fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return;
    ++step;
  }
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

// What the scheduler counted for one thread (or process) under /proc: the
// nanoseconds it ran (schedstat's first field; whole clock ticks in
// /proc/PID/stat are far too coarse for an idle process) and the times it
// gave up the processor of its own accord (voluntary_ctxt_switches: every
// wake-up of a sleeper is one).
struct SchedCount {
  double cpuNs = 0;
  double wakeups = 0;
};

inline SchedCount ReadSchedCount(const std::string& procDir) {
  SchedCount count;
  std::ifstream schedstat(procDir + "/schedstat");
  schedstat >> count.cpuNs;
  std::ifstream status(procDir + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) count.wakeups = std::stod(line.substr(24));
  return count;
}

inline std::string ThisThreadProcDir() {
  return "/proc/self/task/" + std::to_string(static_cast<long>(::syscall(SYS_gettid)));
}

// The idle figures of one run beside a process that only sleeps for the
// same time: `run` is the idle being measured, on this thread (threads of
// the benchmark's own, standing in for terminals and callers, are not
// counted).  The sleeper is a forked child in nanosleep, measured over the
// same interval.  Prints and reports FIGURE <name>, <name>_wakeups,
// <name>_floor and <name>_floor_wakeups.
template <typename Run>
void MeasureIdleBesideSleeper(const char* label, const std::string& name, Run run) {
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    timespec forever{3600, 0};
    for (;;) ::nanosleep(&forever, nullptr);
  }
  const std::string sleeperDir = "/proc/" + std::to_string(sleeper);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the fork's own work
  const std::string selfDir = ThisThreadProcDir();
  const SchedCount self0 = ReadSchedCount(selfDir), sleep0 = ReadSchedCount(sleeperDir);
  const double wall0 = NowSeconds();
  run();
  const double wall = NowSeconds() - wall0;
  const SchedCount self1 = ReadSchedCount(selfDir), sleep1 = ReadSchedCount(sleeperDir);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  const double cpu = (self1.cpuNs - self0.cpuNs) / 1e9, wakes = self1.wakeups - self0.wakeups;
  const double sleepCpu = (sleep1.cpuNs - sleep0.cpuNs) / 1e9, sleepWakes = sleep1.wakeups - sleep0.wakeups;
  std::printf("%s: %.2f s wall, %.6f s CPU = %.4f %% of one core, %.2f wake-ups/s\n", label, wall, cpu,
              100.0 * cpu / wall, wakes / wall);
  std::printf("%s, beside it a process that only sleeps: %.6f s CPU = %.4f %% of one core, %.2f wake-ups/s\n", label,
              sleepCpu, 100.0 * sleepCpu / wall, sleepWakes / wall);
  Figure(name, 100.0 * cpu / wall, "%core");
  Figure(name + "_wakeups", wakes / wall, "/s");
  Figure(name + "_floor", 100.0 * sleepCpu / wall, "%core");
  Figure(name + "_floor_wakeups", sleepWakes / wall, "/s");
}

// The floor for a figure of wake-ups and processor time: a process that
// waits on a socket (on which nothing ever comes) with a one-second timer,
// as the least a program costs that serves a connection and keeps a clock.
// It is measured from /proc over the same interval as the figure: Mark
// where the interval starts, Since at its end.
struct BenchFloor {
  pid_t pid = -1;
  int fd = -1;  // this side of the floor's socket, kept open so it never ends
  SchedCount mark;

  bool Start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::close(pair[0]);
      for (;;) {
        pollfd wait{pair[1], POLLIN, 0};
        if (::poll(&wait, 1, 1000) > 0) {
          char byte = 0;
          if (::read(pair[1], &byte, 1) <= 0) ::_exit(0);
        }
      }
    }
    ::close(pair[1]);
    if (pid < 0) {
      ::close(pair[0]);
      return false;
    }
    fd = pair[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the fork's own work
    return true;
  }
  void Mark() { mark = ReadSchedCount("/proc/" + std::to_string(pid)); }
  SchedCount Since() const {
    const SchedCount now = ReadSchedCount("/proc/" + std::to_string(pid));
    return {now.cpuNs - mark.cpuNs, now.wakeups - mark.wakeups};
  }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
    pid = -1;
    fd = -1;
  }
};

// The idle figures of one run beside the floor above, as
// MeasureIdleBesideSleeper does beside a sleeper: `run` on this thread.
// Prints and reports FIGURE <name>, <name>_wakeups, <name>_floor and
// <name>_floor_wakeups.
template <typename Run>
void MeasureIdleBesideFloor(const char* label, const std::string& name, Run run) {
  BenchFloor floor;
  if (!floor.Start()) {
    std::printf("%s: the floor process did not start\n", label);
    return;
  }
  const std::string selfDir = ThisThreadProcDir();
  const SchedCount self0 = ReadSchedCount(selfDir);
  floor.Mark();
  const double wall0 = NowSeconds();
  run();
  const double wall = NowSeconds() - wall0;
  const SchedCount self1 = ReadSchedCount(selfDir), base = floor.Since();
  floor.Stop();
  const double cpu = (self1.cpuNs - self0.cpuNs) / 1e9, wakes = self1.wakeups - self0.wakeups;
  std::printf("%s: %.2f s wall, %.6f s CPU = %.4f %% of one core, %.2f wake-ups/s\n", label, wall, cpu,
              100.0 * cpu / wall, wakes / wall);
  std::printf(
      "%s, beside it a process that waits on a socket and a one-second timer: %.6f s CPU = %.4f %% of one "
      "core, %.2f wake-ups/s\n",
      label, base.cpuNs / 1e9, 100.0 * base.cpuNs / 1e9 / wall, base.wakeups / wall);
  Figure(name, 100.0 * cpu / wall, "%core");
  Figure(name + "_wakeups", wakes / wall, "/s");
  Figure(name + "_floor", 100.0 * base.cpuNs / 1e9 / wall, "%core");
  Figure(name + "_floor_wakeups", base.wakeups / wall, "/s");
}

// How long each idle figure beside a sleeping process is measured.
constexpr int kIdleSeconds = 20;

// A game directory of the benchmark's own under /tmp, which the process
// works in from Enter on (the door reads the drop file from the current
// directory).  Going out of scope goes back and removes it with what is in it.
struct BenchGameDir {
  std::string path;
  std::string before;

  BenchGameDir() = default;
  BenchGameDir(const BenchGameDir&) = delete;
  BenchGameDir& operator=(const BenchGameDir&) = delete;
  bool Enter() {
    char pattern[] = "/tmp/trovdm-bench-game-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    path = pattern;
    std::error_code error;
    before = std::filesystem::current_path(error).string();
    return ::chdir(path.c_str()) == 0;
  }
  ~BenchGameDir() {
    if (path.empty()) return;
    if (!before.empty()) (void)!::chdir(before.c_str());
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
};

// A visit's start in a game directory of the benchmark's own: the directory
// entered and the program started for `node`; for a local visit (`local`)
// with a drop file that names COM port 0 as well.  Says so and answers false
// when the directory cannot be made.
inline bool BenchStartVisit(BenchGameDir& game, int node, bool local) {
  if (!game.Enter()) {
    std::printf("no game directory\n");
    return false;
  }
  if (local) WriteDropFile(game.path, std::to_string(node), 1, "Moth", DropOptions{});
  CommandLine(std::to_string(node));
  return true;
}

// Opens the door for the caller of the node's drop file, as a visit does: the
// serial layer and the ANSI interpreter started, then DoorOpen.  The door's
// records start as a fresh program has them, so a benchmark that opens the
// door again (another driver, another console) finds nothing of the visit
// before.  DoorOpen shows its notice for half a second (to the caller as
// well) and ends the program if the drop file or the port fails it; a
// figure is measured after it.
inline void BenchOpenDoor() {
  SerialStartup();
  AnsiInit();
  DoorState = DoorStateRecord{};
  DropInfo = DropInfoRecord{};
  DoorOpen();
}
