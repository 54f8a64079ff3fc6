// A node stopped in the middle of its file work (Ctrl+Z, a debugger, a
// mount that hangs in one call), as the other nodes meet it: the directory
// lock it holds delays them by the lock files' stale limit, not for as long
// as it stays stopped, and when it goes on after its locks were broken it
// changes nothing the others wrote and ends with the error that says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hostfiles/lockfile.h"
#include "hostfiles/player.h"
#include "platform/dos/files.h"
#include "tests/support/game_dir.h"

namespace {

// The lock files' stale limit, 55 ticks, in milliseconds.
constexpr std::int64_t kStaleMs = kDirectoryLockWaitMs;
// What a child needs beyond the waits it is owed (start-up, a loaded
// machine running the other tests at the same time).
constexpr std::int64_t kMarginMs = 1500;
// A bound for a child that is stuck, never a measure.
constexpr int kStuckMs = 30000;

std::int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The directory lock as another process holds it: an flock on the
// directory, kept until the end of the scope.
struct HeldDirectoryLock {
  int fd = -1;
  explicit HeldDirectoryLock(const std::string& dir) {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldDirectoryLock() {
    if (fd >= 0) ::close(fd);
  }
  HeldDirectoryLock(const HeldDirectoryLock&) = delete;
  HeldDirectoryLock& operator=(const HeldDirectoryLock&) = delete;
};

// The two pipes a test holds its child at a step with: the child tells the
// test it got there and waits; the test looks, then lets it go on.  The
// child's calls return false where a pipe fails, for its own exit code.
struct Handshake {
  int ready[2] = {-1, -1};
  int goOn[2] = {-1, -1};
  Handshake() = default;
  ~Handshake() {
    for (int fd : {ready[0], ready[1], goOn[0], goOn[1]})
      if (fd >= 0) ::close(fd);
  }
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  bool Open() { return ::pipe(ready) == 0 && ::pipe(goOn) == 0; }
  // In the child.
  bool Tell() const {
    const char byte = 0;
    return ::write(ready[1], &byte, 1) == 1;
  }
  bool AwaitGoOn() const {
    char byte = 0;
    return ::read(goOn[0], &byte, 1) == 1;
  }
  // In the test: false when the child has not told it within kStuckMs
  // (a child that is stuck, never a measure).
  bool Told() const {
    pollfd told{ready[0], POLLIN, 0};
    char byte = 0;
    return ::poll(&told, 1, kStuckMs) == 1 && ::read(ready[0], &byte, 1) == 1;
  }
  bool GoOn() const {
    const char byte = 0;
    return ::write(goOn[1], &byte, 1) == 1;
  }
};

// A holder that never lets the directory lock go: the first create waits
// for the bound and goes ahead, and the process's next creates there hardly
// wait at all, so the stopped holder costs the bound once, not once per
// file.  Every lock file is made, once.
TEST(StoppedNode, ADirectoryLockNeverGivenBackDelaysTheOthersByTheStaleLimitOnce) {
  TempDir dir;
  HeldDirectoryLock held(dir.path);
  ASSERT_GE(held.fd, 0);
  constexpr int kLaterCreates = 10;
  BoundedRun run = RunChildFor(kStuckMs, [&] {
    if (::chdir(dir.path.c_str()) != 0) ::_exit(90);
    auto start = std::chrono::steady_clock::now();
    if (FileCreateExclusive("first.daX") != kDosOk) ::_exit(91);
    const std::int64_t first = MsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLaterCreates; ++i)
      if (FileCreateExclusive("later" + std::to_string(i) + ".daX") != kDosOk) ::_exit(92);
    if (FileCreateExclusive("first.daX") != kDosFileExists) ::_exit(93);
    std::fprintf(stderr, "%lld %lld\n", static_cast<long long>(first), static_cast<long long>(MsSince(start)));
  });
  ASSERT_FALSE(run.end.stuck) << "the create waited for the holder for ever";
  ASSERT_EQ(run.end.exitCode, 0) << run.err;
  long long first = -1, later = -1;
  ASSERT_EQ(std::sscanf(run.err.c_str(), "%lld %lld", &first, &later), 2) << run.err;
  EXPECT_GE(first, kStaleMs) << "the holder is waited for through the bound";
  EXPECT_LE(first, kStaleMs + kMarginMs);
  EXPECT_LE(later, (kLaterCreates + 1) * kDirectoryLockStalledWaitMs + kMarginMs)
      << "the bound is paid once, not once per create";
  std::vector<std::string> expected{"first.daX"};
  for (int i = 0; i < kLaterCreates; ++i) expected.push_back("later" + std::to_string(i) + ".daX");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.Names(), expected);
}

// Once the holder lets go, the lock is taken again, and the stall is
// forgotten: the next wait for a holder at work is the whole bound again.
TEST(StoppedNode, TheDirectoryLockIsTakenAgainOnceTheHolderLetsGo) {
  TempDir dir;
  auto held = std::make_unique<HeldDirectoryLock>(dir.path);
  ASSERT_GE(held->fd, 0);
  Handshake step;
  ASSERT_TRUE(step.Open());
  pid_t child = StartChild([&] {
    ::close(held->fd);  // the parent's, inherited: the lock goes when the parent lets go
    if (::chdir(dir.path.c_str()) != 0) ::_exit(90);
    if (FileCreateExclusive("stalled.daX") != kDosOk) ::_exit(91);  // after the bound
    if (!step.Tell()) ::_exit(92);
    // The holder has let go when the parent answers; a create now takes the
    // lock, and another holder is then waited for through the bound again.
    if (!step.AwaitGoOn()) ::_exit(93);
    if (FileCreateExclusive("free.daX") != kDosOk) ::_exit(94);
    HeldDirectoryLock again(".");
    if (again.fd < 0) ::_exit(95);
    // A second descriptor of this process's own conflicts with the first:
    // the create waits for it as for another process.
    const auto start = std::chrono::steady_clock::now();
    if (FileCreateExclusive("bound.daX") != kDosOk) ::_exit(96);
    if (MsSince(start) < kStaleMs) ::_exit(97);
  });
  if (!step.Told()) {
    ::kill(child, SIGKILL);
    WaitChild(child);
    FAIL() << "the create waited for the holder for ever";
  }
  held.reset();
  ASSERT_TRUE(step.GoOn());
  ChildEnd end = WaitChildFor(child, kStuckMs);
  EXPECT_FALSE(end.stuck);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"bound.daX", "free.daX", "stalled.daX"}));
}

// A file of the process's own (the stand-in's drop file, a mail file)
// written while a stopped holder keeps the directory lock: it is made under
// its aside name and still put in place of the name it was written for,
// then and on the next write, when the lock is free again.
TEST(StoppedNode, AFileOfOnesOwnWrittenPastTheBoundIsPutInPlace) {
  TempDir dir;
  dir.Write("INFO.1", "the last visit's\n");
  auto held = std::make_unique<HeldDirectoryLock>(dir.path);
  ASSERT_GE(held->fd, 0);
  Handshake step;
  ASSERT_TRUE(step.Open());
  const auto write = [](const std::string& text) {
    FileIdentity made;
    TextFile file;
    if (TextCreateNew(file, "INFO.1.new", made) != kDosOk) return 1;
    if (TextWrite(file, text) != kDosOk || TextClose(file) != kDosOk) return 2;
    return FileReplaceOwnMade("INFO.1.new", made, "INFO.1") == kDosOk ? 0 : 3;
  };
  pid_t child = StartChild([&] {
    ::close(held->fd);
    if (::chdir(dir.path.c_str()) != 0) ::_exit(90);
    if (int rc = write("made aside\n")) ::_exit(90 + rc);
    if (!step.Tell()) ::_exit(94);
    if (!step.AwaitGoOn()) ::_exit(95);
    if (int rc = write("made in place\n")) ::_exit(95 + rc);
  });
  if (!step.Told()) {
    ::kill(child, SIGKILL);
    WaitChild(child);
    FAIL() << "the write waited for the holder for ever";
  }
  EXPECT_EQ(dir.Read("INFO.1"), "made aside\n");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"INFO.1"}));
  held.reset();
  ASSERT_TRUE(step.GoOn());
  ChildEnd end = WaitChildFor(child, kStuckMs);
  EXPECT_FALSE(end.stuck);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(dir.Read("INFO.1"), "made in place\n");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"INFO.1"}));
}

// A node stopped inside its rewrite of the player file, holding the
// rewrite's two lock files (and, inside the rename, the directory lock):
// another node's rewrite goes through within the two locks' stale limits;
// the stopped node, continued, changes nothing, leaves the lock another
// node holds now alone, and ends with the error for its broken lock.
TEST(StoppedNode, ARewriteStoppedPastTheStaleLimitPutsNothingInPlace) {
  const struct {
    const char* what;
    FileCall call;  // where the first node is stopped
  } cases[] = {
      {"stopped inside the rename, with the directory lock", FileCall::Rename},
      {"stopped writing the temporary file", FileCall::Write},
  };
  const std::vector<HostPlayer> players = {
      {"Moth", 12, 30, 120, 4, 15000, 0}, {"Grimwald", 30, 400, 450, 11, 990000, 0}, {"Tansy", 1, 12, 15, 0, 200, 0}};
  const std::string was = PlayerFileBytes(players);
  // A node's rewrite: the player's gold plus `more`.
  const auto rewrite = [](const std::string& name, std::int32_t more) {
    PlayerRecord record;
    ReadPlayer(record, name);
    record.SetGold(record.Gold() + more);
    WritePlayer(record, name);
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("player.dat", was);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t stopped = StartChild([&] {
      ::close(err[0]);
      ::dup2(err[1], 2);
      ::close(err[1]);
      if (::chdir(dir.path.c_str()) != 0) ::_exit(90);
      PlayerRecord record;
      ReadPlayer(record, "Moth");
      record.SetGold(record.Gold() + 1);
      FileInjectStop(c.call, 1);
      WritePlayer(record, "Moth");
    });
    ::close(err[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(stopped, &status, WUNTRACED), stopped);
    ASSERT_TRUE(WIFSTOPPED(status)) << c.what;

    const auto start = std::chrono::steady_clock::now();
    BoundedRun other = RunChildFor(kStuckMs, [&] {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(90);
      rewrite("Grimwald", 2);
    });
    const std::int64_t took = MsSince(start);
    std::printf("[ figures  ] %s: the other node's rewrite took %lld ms (stale limit %lld ms)\n", c.what,
                static_cast<long long>(took), static_cast<long long>(kStaleMs));
    EXPECT_FALSE(other.end.stuck) << c.what << ": the other node waited for the stopped one for ever";
    EXPECT_EQ(other.end.exitCode, 0) << c.what << "\n" << other.err;
    EXPECT_LE(took, 2 * kStaleMs + kMarginMs) << c.what << ": two locks broken, each after its stale limit";
    const std::string afterOther = dir.Read("player.dat");
    EXPECT_TRUE(SameBytes(afterOther,
                          RecordAt(was, 0) + WithFields(RecordAt(was, 1), 400, 450, 990002, 11, 0) + RecordAt(was, 2)))
        << c.what;

    // A third node holds the player file's lock when the stopped one goes on.
    dir.Write("Player.DaX", "");
    ::kill(stopped, SIGCONT);
    ChildEnd end = WaitChildFor(stopped, kStuckMs);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
      report.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    EXPECT_FALSE(end.stuck) << c.what;
    EXPECT_EQ(end.exitCode, kDosLockViolation) << c.what << "\n" << report;
    EXPECT_NE(report.find("was broken by another node while this program held it"), std::string::npos)
        << c.what << ": " << report;
    EXPECT_NE(report.find("Runtime error 33: lock violation (dTemp.zzX)"), std::string::npos)
        << c.what << ": " << report;
    EXPECT_EQ(report.find("(player.dat)"), std::string::npos) << c.what << ": " << report;
    EXPECT_TRUE(SameBytes(dir.Read("player.dat"), afterOther)) << c.what << ": the other node's rewrite stands";
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"Player.DaX", "player.dat"}))
        << c.what << ": the third node's lock stays, and nothing is left over";
  }
}

}  // namespace
