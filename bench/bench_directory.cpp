// What a big game directory costs: whole visits of the real program (the
// visit script of bench_support.h: enter the house, look around, back to town, the
// parting text) in a game directory of its own with no other files and
// with 10,000 other files (a game of many players keeps a mail file and a
// sleep note per player), on the local disk and, when a directory on a
// network mount is given, there too.  For each: the processor time of a
// visit (user and system, from wait4; the median of the visits) and the ratio of the big directory's
// to the empty one's; the times the program read a directory (getdents64
// calls, counted by strace on a visit of its own when strace is there);
// beside them the floor, a process that waits on a socket and a one-second
// timer for as long as the visits take, and one name lookup that misses
// beside a plain loop of lstat calls.
//
//   bench_directory [path/to/trovdm] [--network DIR]
//
// tools/bench.sh runs it through bench/bench_directory.bash, which mounts a
// directory over sshfs for the network part when it can.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hostfiles/player.h"
#include "platform/dos/files.h"

namespace {

constexpr int kNode = 1;
constexpr int kDoorFd = 10;
constexpr int kOtherFiles = 10'000;
// The two sizes take turns, so that a change in the machine's other load
// falls on both alike.
constexpr int kRounds = 8;
constexpr double kVisitLimitSeconds = 60;
constexpr int kLookups = 20'000;

// A game directory with one player, the node's drop file and `others`
// other files.
bool MakeGameDir(const std::string& dir, int others) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  std::filesystem::create_directories(dir, error);
  if (error) return false;
  PlayerRecord r;
  r.SetName("Visitor");
  r.SetLevel(5);
  r.SetHitPoints(50);
  r.SetMaxHitPoints(50);
  r.SetGold(1000);
  WriteFile(dir + "/" + kPlayerFile, std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()));
  WriteDropFile(dir, std::to_string(kNode), kNode, "Visitor", DropOptions{.port = 1, .fossil = true});
  for (int i = 0; i < others; ++i) {
    const std::string name = dir + "/other" + std::to_string(i) + ".dat";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

struct VisitResult {
  bool completed = false;
  double cpu = 0;   // user and system seconds
  double wall = 0;  // seconds
};

// One visit of `program` in `dir`, its line on a socket pair; `prefix`, when
// not empty, is a command the program runs under (strace).
VisitResult Visit(const std::string& program, const std::string& dir, const std::vector<std::string>& prefix) {
  VisitResult result;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return result;
  const double start = NowSeconds();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(pair[0], kDoorFd);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("TROV_COM1", ("fd:" + std::to_string(kDoorFd)).c_str(), 1);
    setenv("TROV_CONSOLE", "none", 1);
    std::vector<std::string> words = prefix;
    words.push_back(program);
    words.push_back(std::to_string(kNode));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pair[0]);
  if (pid < 0) {
    close(pair[1]);
    return result;
  }
  const int fd = pair[1];
  std::string received;
  std::size_t seen = 0, step = 0;
  bool killed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    if (p.revents != 0) {
      char buffer[16384];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      FollowVisitScript(fd, received, seen, step);
    }
    if (!killed && NowSeconds() - start > kVisitLimitSeconds) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(fd);
  rusage usage{};
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.wall = NowSeconds() - start;
  result.cpu = UsageSeconds(usage);
  result.completed = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && step == kVisitScript.size();
  return result;
}

// A process that waits on a socket with a one-second timer, as an idle
// program does: the floor beside the visits.
struct Waiter {
  pid_t pid = -1;
  int fd = -1;
  void Start() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(pair[1]);
      for (;;) {
        pollfd p{pair[0], POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) _exit(0);
      }
    }
    close(pair[0]);
    fd = pair[1];
  }
  double StopCpu() {
    if (pid <= 0) return 0;
    close(fd);
    rusage usage{};
    int status = 0;
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return UsageSeconds(usage);
  }
};

// getdents64 calls of one visit, counted by strace; -1 without strace.
int DirectoryReads(const std::string& program, const std::string& dir, const std::string& log) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) return -1;
  const VisitResult r = Visit(program, dir, {"strace", "-f", "-qq", "-e", "trace=getdents64", "-o", log});
  if (!r.completed) return -1;
  std::ifstream in(log);
  int calls = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("getdents64(") != std::string::npos) ++calls;
  std::filesystem::remove(log);
  return calls;
}

// The visits of one place (the local disk or the network mount) under
// `base`: kRounds of each size, taking turns, then one counted visit of
// each.  Prints and reports FIGURE directory.<place>_*.
bool MeasurePlace(const std::string& program, const std::string& base, const std::string& place) {
  const std::string empty = base + "/empty", big = base + "/big";
  if (!MakeGameDir(empty, 0) || !MakeGameDir(big, kOtherFiles)) {
    std::printf("%s: the game directories cannot be made under %s\n", place.c_str(), base.c_str());
    return false;
  }
  std::vector<double> cpu[2];
  double wall[2] = {0, 0};
  int failed = 0;
  Waiter waiter;
  waiter.Start();
  const double start = NowSeconds();
  (void)Visit(program, empty, {});  // a first run off the record: the program's pages read in
  for (int round = 0; round < kRounds; ++round) {
    for (int size = 0; size < 2; ++size) {
      const VisitResult r = Visit(program, size == 0 ? empty : big, {});
      if (!r.completed) {
        ++failed;
        continue;
      }
      cpu[size].push_back(r.cpu);
      wall[size] += r.wall;
    }
  }
  const double elapsed = NowSeconds() - start;
  const double floorCpu = waiter.StopCpu();
  if (cpu[0].empty() || cpu[1].empty()) {
    std::printf("%s: no visit completed (%d failed)\n", place.c_str(), failed);
    return false;
  }
  const double visitWall = (wall[0] + wall[1]) / static_cast<double>(cpu[0].size() + cpu[1].size());
  // The median: the other load of a shared machine makes a few visits
  // slow, and a mean would follow them.
  const double cpu0 = 1000 * Percentile(cpu[0], 0.5), cpu1 = 1000 * Percentile(cpu[1], 0.5);
  const double floorPerVisit = 1000 * floorCpu * visitWall / elapsed;
  std::printf(
      "%s: CPU per visit (median) %.2f ms with no other files, %.2f ms beside %d (ratio %.3f); %.2f s wall per visit; "
      "%d visits failed\n",
      place.c_str(), cpu0, cpu1, kOtherFiles, cpu1 / cpu0, visitWall, failed);
  std::printf("%s: beside them a process waiting on a socket and a one-second timer: %.3f ms CPU per visit's time\n",
              place.c_str(), floorPerVisit);
  Figure("directory." + place + "_cpu_0", cpu0, "ms");
  Figure("directory." + place + "_cpu_10000", cpu1, "ms");
  Figure("directory." + place + "_ratio", cpu1 / cpu0, "ratio");
  Figure("directory." + place + "_floor", floorPerVisit, "ms");
  Figure("directory." + place + "_failed", failed, "visits");
  const int reads0 = DirectoryReads(program, empty, base + "/strace.log");
  const int reads1 = DirectoryReads(program, big, base + "/strace.log");
  if (reads0 < 0 || reads1 < 0) {
    std::printf("%s: directory reads not counted (strace is not installed, or the traced visit failed)\n",
                place.c_str());
  } else {
    std::printf("%s: directory reads (getdents64) per visit: %d with no other files, %d beside %d\n", place.c_str(),
                reads0, reads1, kOtherFiles);
    Figure("directory." + place + "_reads_0", reads0, "calls");
    Figure("directory." + place + "_reads_10000", reads1, "calls");
  }
  std::error_code error;
  std::filesystem::remove_all(empty, error);
  std::filesystem::remove_all(big, error);
  return true;
}

// One name lookup that misses (what a lock taken costs before its create),
// in this process, beside a plain loop of lstat calls on that name.
void MeasureLookups(const std::string& base) {
  const std::string dirs[2] = {base + "/lookups-empty", base + "/lookups-big"};
  double perLookup[2] = {0, 0};
  for (int size = 0; size < 2; ++size) {
    if (!MakeGameDir(dirs[size], size == 0 ? 0 : kOtherFiles)) return;
    const std::string missing = dirs[size] + "/lock.daX";
    (void)ResolveFileName(missing);
    const double t0 = CpuSeconds();
    for (int i = 0; i < kLookups; ++i) (void)ResolveFileName(missing);
    perLookup[size] = 1e6 * (CpuSeconds() - t0) / kLookups;
  }
  // The names a visit looks up that are not there (its locks and
  // temporary files), each once, in a process of their own: what the
  // lookups of one visit cost.
  double firstCpu[2] = {0, 0};
  constexpr int kFirstRuns = 10;
  for (int size = 0; size < 2; ++size) {
    for (int run = 0; run < kFirstRuns; ++run) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (const char* name : {"Player.DaX", "trovdm.daX", "dmstay.daX", "trovdm.new", "dmstay.new", "dTemp.zzz"})
          (void)ResolveFileName(dirs[size] + "/" + name);
        _exit(0);
      }
      rusage usage{};
      int status = 0;
      while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      firstCpu[size] += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
    firstCpu[size] /= kFirstRuns;
  }
  std::printf(
      "a visit's six missing names, each looked up once in a fresh process: %.3f ms with no other files, "
      "%.3f ms beside %d\n",
      firstCpu[0], firstCpu[1], kOtherFiles);
  Figure("directory.visit_lookups_0", firstCpu[0], "ms");
  Figure("directory.visit_lookups_10000", firstCpu[1], "ms");
  struct stat st {};
  const std::string missing = dirs[1] + "/lock.daX";
  const double t0 = CpuSeconds();
  for (int i = 0; i < kLookups; ++i) (void)::lstat(missing.c_str(), &st);
  const double plain = 1e6 * (CpuSeconds() - t0) / kLookups;
  std::printf("a lookup that misses: %.2f us with no other files, %.2f us beside %d; a plain lstat loop: %.2f us\n",
              perLookup[0], perLookup[1], kOtherFiles, plain);
  Figure("directory.lookup_miss_0", perLookup[0], "us");
  Figure("directory.lookup_miss_10000", perLookup[1], "us");
  Figure("directory.plain_lstat", plain, "us");
  std::error_code error;
  for (const std::string& dir : dirs) std::filesystem::remove_all(dir, error);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, network;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--network" && i + 1 < argc) {
      network = argv[++i];
    } else {
      program = arg;
    }
  }
  program = std::filesystem::absolute(program.empty() ? BenchProgramNextToThis() : program).string();
  if (access(program.c_str(), X_OK) != 0) {
    std::printf("no program at %s (pass the path of trovdm)\n", program.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/trovdm-directory-XXXXXX";
  const std::string base = mkdtemp(pattern);
  bool ok = MeasurePlace(program, base, "local");
  MeasureLookups(base);
  std::error_code error;
  std::filesystem::remove_all(base, error);
  if (network.empty()) {
    std::printf("network: not measured (no directory on a network mount given: --network DIR)\n");
  } else {
    ok = MeasurePlace(program, network, "network") && ok;
  }
  return ok ? 0 : 1;
}
