// Whole visits of the real program, one alone and 32 at once on one game
// directory.  Each visit is a `trovdm` process for its own node, with the
// caller on a connected socket (TROV_COM1=fd:N, telnet on the line) and the
// FOSSIL driver; the caller's end is scripted here: it waits for each
// prompt and answers it (enter the house, look around, read what was found,
// back to town, the parting text).  Prints the wall time and the processor
// time (user and system, from wait4) and the voluntary context switches
// (the times it gave up the processor to wait) per visit, alone and
// concurrent, and their ratios.  Beside the visits alone, in the same run:
// the floor, a process that waits on a socket and a one-second timer,
// measured over the same time (its processor time and wake-ups per visit's
// length), and a plain loop of fixed work, so a slower machine shows as
// such.
//
//   bench_visits [path/to/trovdm]   (default: the trovdm next to this program)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

namespace {

constexpr int kNodes = 32;
// The two kinds of round take turns, so that a change in the machine's
// other load while the benchmark runs falls on both alike.
constexpr int kCycles = 3;
constexpr int kAloneRunsPerCycle = 4;
constexpr int kConcurrentRounds = kCycles;
constexpr int kDoorFd = 10;
constexpr double kVisitLimitSeconds = 60;
constexpr int kFailuresShown = 3;  // of a round, in detail

struct Visit {
  int node = 0;
  pid_t pid = -1;
  int fd = -1;  // the caller's end of the line
  std::string received;
  std::size_t seen = 0;  // how much of `received` the script has used
  std::size_t step = 0;
  double start = 0, end = 0;
  double cpu = 0;  // user and system seconds of the process
  double user = 0;
  long switches = 0;  // voluntary context switches
  int status = 0;
  bool ended = false;
  bool killed = false;
};

std::string PlayerName(int node) { return "Visitor " + std::to_string(node); }

// A game directory with one player and one drop file for each node.
void MakeGameDir(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string players;
  for (int node = 1; node <= kNodes; ++node) {
    PlayerRecord r;
    r.SetName(PlayerName(node));
    r.SetLevel(5);
    r.SetHitPoints(50);
    r.SetMaxHitPoints(50);
    r.SetGold(1000);
    players.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  }
  WriteFile(dir + "/" + kPlayerFile, players);
  for (int node = 1; node <= kNodes; ++node)
    WriteDropFile(dir, std::to_string(node), node, PlayerName(node), DropOptions{.port = 1, .fossil = true});
}

// Starts the program for `node` in `dir`, its line on a socket pair; its
// standard error goes to `errPath`.
bool StartVisit(Visit& visit, const std::string& program, const std::string& dir, const std::string& errPath) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  visit.start = NowSeconds();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    if (null > 2) close(null);
    if (err > 2) close(err);
    if (pair[0] == kDoorFd) {
      fcntl(kDoorFd, F_SETFD, 0);
    } else {
      dup2(pair[0], kDoorFd);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("TROV_COM1", ("fd:" + std::to_string(kDoorFd)).c_str(), 1);
    setenv("TROV_CONSOLE", "none", 1);
    const std::string node = std::to_string(visit.node);
    execl(program.c_str(), program.c_str(), node.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pair[0]);
  if (pid < 0) {
    close(pair[1]);
    return false;
  }
  visit.pid = pid;
  visit.fd = pair[1];
  fcntl(visit.fd, F_SETFL, fcntl(visit.fd, F_GETFL) | O_NONBLOCK);
  return true;
}

void Reap(Visit& visit) {
  rusage usage{};
  int status = 0;
  while (wait4(visit.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  visit.end = NowSeconds();
  visit.status = status;
  visit.cpu = UsageSeconds(usage);
  visit.user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  visit.switches = usage.ru_nvcsw;
  visit.ended = true;
}

// Plays the callers' parts until every program has ended: one poll over
// all the lines.  A program still running after the limit is killed.
void RunVisits(std::vector<Visit>& visits) {
  std::vector<pollfd> fds;
  std::vector<Visit*> owners;
  for (;;) {
    fds.clear();
    owners.clear();
    for (Visit& v : visits) {
      if (v.fd < 0) continue;
      fds.push_back({v.fd, POLLIN, 0});
      owners.push_back(&v);
    }
    if (fds.empty()) break;
    poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Visit& v = *owners[i];
      if (fds[i].revents != 0) {
        char buffer[16384];
        ssize_t n = read(v.fd, buffer, sizeof buffer);
        if (n > 0) {
          v.received.append(buffer, static_cast<std::size_t>(n));
          FollowVisitScript(v.fd, v.received, v.seen, v.step);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(v.fd);  // the program has closed its line: it is ending
          v.fd = -1;
          Reap(v);
          continue;
        }
      }
      if (!v.killed && NowSeconds() - v.start > kVisitLimitSeconds) {
        kill(v.pid, SIGKILL);
        v.killed = true;
      }
    }
  }
}

// What the search found, told from what the caller was shown: 0 for gems,
// 1 for the ghost, 2 for gold, -1 when the visit never searched.
constexpr std::array<const char*, 3> kOutcomes = {" You stumble over something.", " A ghost appears, ",
                                                  " You open the secret panel and find "};
constexpr std::array<const char*, 3> kOutcomeNames = {"gems", "a ghost", "gold"};

int OutcomeOf(const Visit& v) {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i)
    if (v.received.find(kOutcomes[i]) != std::string::npos) return static_cast<int>(i);
  return -1;
}

bool Completed(const Visit& v) {
  return v.ended && !v.killed && WIFEXITED(v.status) && WEXITSTATUS(v.status) == 0 && v.step == kVisitScript.size() &&
         OutcomeOf(v) >= 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Totals {
  int visits = 0, failed = 0;
  double wall = 0, cpu = 0, user = 0, switches = 0;
  double cpuMin = 0, cpuMax = 0;
  double roundWall = 0;  // from the first start to the last end, summed over the rounds
  std::array<int, kOutcomes.size()> outcomes{};
  void Add(const Totals& other) {
    if (other.visits > 0) {
      cpuMin = visits > 0 ? std::min(cpuMin, other.cpuMin) : other.cpuMin;
      cpuMax = std::max(cpuMax, other.cpuMax);
    }
    visits += other.visits;
    failed += other.failed;
    wall += other.wall;
    cpu += other.cpu;
    user += other.user;
    switches += other.switches;
    roundWall += other.roundWall;
    for (std::size_t i = 0; i < outcomes.size(); ++i) outcomes[i] += other.outcomes[i];
  }
  void Add(const std::vector<Visit>& round) {
    double first = 1e18, last = 0;
    for (const Visit& v : round) {
      first = std::min(first, v.start);
      last = std::max(last, v.end);
      if (!Completed(v)) {
        ++failed;
        continue;
      }
      ++visits;
      ++outcomes[static_cast<std::size_t>(OutcomeOf(v))];
      wall += v.end - v.start;
      cpu += v.cpu;
      user += v.user;
      switches += static_cast<double>(v.switches);
      cpuMin = visits == 1 ? v.cpu : std::min(cpuMin, v.cpu);
      cpuMax = std::max(cpuMax, v.cpu);
    }
    roundWall += last - first;
  }
  double WallPerVisit() const { return visits > 0 ? wall / visits : 0; }
  double CpuPerVisit() const { return visits > 0 ? cpu / visits : 0; }
  double UserPerVisit() const { return visits > 0 ? user / visits : 0; }
  double SwitchesPerVisit() const { return visits > 0 ? switches / visits : 0; }
};

// One round: `count` visits started together, each in a fresh game
// directory of its own round, nodes 1 to count.
void Round(const std::string& program, const std::string& base, int round, int count, Totals& totals) {
  const std::string dir = base + "/game" + std::to_string(round);
  MakeGameDir(dir);
  std::vector<Visit> visits(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Visit& v = visits[static_cast<std::size_t>(i)];
    v.node = i + 1;
    if (!StartVisit(v, program, dir, base + "/err" + std::to_string(round) + "." + std::to_string(v.node))) {
      std::printf("node %d: the program did not start\n", v.node);
      v.ended = true;
    }
  }
  RunVisits(visits);
  int shown = 0;
  for (const Visit& v : visits) {
    if (Completed(v) || ++shown > kFailuresShown) continue;
    std::printf("node %d: visit did not complete (script step %zu of %zu, %s %d, %s)\n", v.node, v.step,
                kVisitScript.size(), WIFSIGNALED(v.status) ? "signal" : "exit code",
                WIFSIGNALED(v.status) ? WTERMSIG(v.status) : WEXITSTATUS(v.status),
                OutcomeOf(v) >= 0 ? "searched" : "no search seen");
    std::string tail = v.received.substr(v.received.size() > 300 ? v.received.size() - 300 : 0);
    std::printf("  last on the line: %s\n", tail.c_str());
    std::printf("  standard error: %s\n",
                ReadText(base + "/err" + std::to_string(round) + "." + std::to_string(v.node)).c_str());
  }
  totals.Add(visits);
}

// The plain loop: a fixed amount of integer work, its processor time in
// milliseconds.
double PlainLoopMs() {
  constexpr std::uint64_t kSteps = 50'000'000;
  const double start = CpuSeconds();
  std::uint64_t x = 88172645463325252ULL;
  for (std::uint64_t i = 0; i < kSteps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  volatile std::uint64_t sink = x;
  (void)sink;
  return 1000 * (CpuSeconds() - start);
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute, as each program starts in its game directory.
  const std::string program = std::filesystem::absolute(argc > 1 ? argv[1] : BenchProgramNextToThis()).string();
  if (access(program.c_str(), X_OK) != 0) {
    std::printf("no program at %s (pass the path of trovdm)\n", program.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/trovdm-visits-XXXXXX";
  const std::string base = mkdtemp(pattern);

  BenchFloor floor;
  const bool floorRuns = floor.Start();
  SchedCount floorAlone;  // the floor's counts over the visits alone
  double plainLoopMs = 0;
  Totals alone, together;
  int round = 0;
  std::string cycleRatios;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Totals cycleAlone, cycleTogether;
    plainLoopMs += PlainLoopMs() / kCycles;
    for (int i = 0; i < kAloneRunsPerCycle; ++i) {
      if (floorRuns) floor.Mark();
      Round(program, base, round++, 1, cycleAlone);
      if (floorRuns) {
        const SchedCount since = floor.Since();
        floorAlone.cpuNs += since.cpuNs;
        floorAlone.wakeups += since.wakeups;
      }
    }
    Round(program, base, round++, kNodes, cycleTogether);
    alone.Add(cycleAlone);
    together.Add(cycleTogether);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, " %.3f",
                  cycleAlone.CpuPerVisit() > 0 ? cycleTogether.CpuPerVisit() / cycleAlone.CpuPerVisit() : 0);
    cycleRatios += ratio;
  }
  std::filesystem::remove_all(base);
  floor.Stop();

  std::printf(
      "one visit alone (%d runs): %.3f s wall, %.2f ms CPU per visit (%.2f ms user; from %.2f to %.2f ms), %.1f "
      "voluntary context switches\n",
      alone.visits, alone.WallPerVisit(), 1000 * alone.CpuPerVisit(), 1000 * alone.UserPerVisit(), 1000 * alone.cpuMin,
      1000 * alone.cpuMax, alone.SwitchesPerVisit());
  const int aloneRounds = kCycles * kAloneRunsPerCycle;
  if (floorRuns)
    std::printf(
        "beside them a process that waits on a socket and a one-second timer, per visit's time: %.3f ms CPU, %.1f "
        "wake-ups\n",
        floorAlone.cpuNs / 1e6 / aloneRounds, floorAlone.wakeups / aloneRounds);
  std::printf("a plain loop of 50 million steps: %.1f ms CPU\n", plainLoopMs);
  std::printf(
      "%d visits at once (%d rounds): %.3f s wall per visit, %.3f s per round, %.2f ms CPU per visit (%.2f ms user; "
      "from %.2f to %.2f ms), %.1f voluntary context switches\n",
      kNodes, kConcurrentRounds, together.WallPerVisit(), together.roundWall / kConcurrentRounds,
      1000 * together.CpuPerVisit(), 1000 * together.UserPerVisit(), 1000 * together.cpuMin, 1000 * together.cpuMax,
      together.SwitchesPerVisit());
  const double cpuRatio = alone.CpuPerVisit() > 0 ? together.CpuPerVisit() / alone.CpuPerVisit() : 0;
  const double wallRatio = alone.WallPerVisit() > 0 ? together.WallPerVisit() / alone.WallPerVisit() : 0;
  std::printf("the searches found:");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i)
    std::printf(" %s %d", kOutcomeNames[i], alone.outcomes[i] + together.outcomes[i]);
  std::printf("\n");
  std::printf(
      "concurrent to alone: CPU per visit ratio %.3f (each cycle:%s), wall per visit ratio %.3f; %d visits "
      "failed\n",
      cpuRatio, cycleRatios.c_str(), wallRatio, alone.failed + together.failed);
  // Without a completed visit on either side there is no figure to give.
  if (alone.visits > 0) {
    Figure("visits.alone_wall", alone.WallPerVisit(), "s");
    Figure("visits.alone_cpu", 1000 * alone.CpuPerVisit(), "ms");
    Figure("visits.alone_switches", alone.SwitchesPerVisit(), "switches");
  }
  if (floorRuns) {
    Figure("visits.floor_cpu", floorAlone.cpuNs / 1e6 / aloneRounds, "ms");
    Figure("visits.floor_wakeups", floorAlone.wakeups / aloneRounds, "wake-ups");
  }
  Figure("visits.plain_loop", plainLoopMs, "ms");
  if (together.visits > 0) {
    Figure("visits.concurrent_wall", together.WallPerVisit(), "s");
    Figure("visits.concurrent_cpu", 1000 * together.CpuPerVisit(), "ms");
    Figure("visits.concurrent_switches", together.SwitchesPerVisit(), "switches");
  }
  if (alone.visits > 0 && together.visits > 0) {
    Figure("visits.cpu_concurrent_to_alone", cpuRatio, "ratio");
    Figure("visits.wall_concurrent_to_alone", wallRatio, "ratio");
  }
  Figure("visits.failed", alone.failed + together.failed, "visits");
  return alone.failed + together.failed == 0 ? 0 : 1;
}
