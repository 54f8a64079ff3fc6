// The lock files that guard the shared files of a game directory, as other
// nodes see them: the file that stands for a lock, the wait for a lock that
// is never given back, the failures that end the program, the locks given
// back on every way out, and two nodes taking one lock.
#include "hostfiles/lockfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bios/ticks.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"
#include "tests/support/game_dir.h"
#include "tests/support/own_namespaces.h"

namespace {

// The BIOS day tick count runs at 1675 ticks every 92 seconds.
constexpr std::int32_t kTicksPerDayCount = 1573040;

std::int32_t TicksBetween(std::int32_t from, std::int32_t to) {
  return ((to - from) % kTicksPerDayCount + kTicksPerDayCount) % kTicksPerDayCount;
}

class LockFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    FileClearFaults();
    ClockUseFake(DateTime{1996, 3, 7, 12, 0, 0, 0});
  }
  void TearDown() override {
    ReleaseAllLocks();
    FileClearFaults();
    ClockUseReal();
  }
  TempDir dir;
};

TEST_F(LockFiles, ALockIsAnEmptyFileNamedWithAnX) {
  const struct {
    const char* guarded;
    const char* lock;
  } cases[] = {{"player.dat", "player.daX"}, {"trovdm.dat", "trovdm.daX"}, {"3rdparty.dat", "3rdparty.daX"},
               {"lognow.txt", "lognow.txX"}, {"dtemp.zzz", "dtemp.zzX"},   {"mail7.dat", "mail7.daX"}};
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    std::int32_t before = BiosTickCount();
    HeldLock lock(c.guarded);
    EXPECT_EQ(TicksBetween(before, BiosTickCount()), 0) << c.guarded << ": a free lock is taken at once";
    EXPECT_EQ(dir.Names(), std::vector<std::string>{c.lock}) << c.guarded;
    EXPECT_EQ(dir.Read(c.lock), "") << c.guarded;
    lock.Release();
    EXPECT_TRUE(dir.Names().empty()) << c.guarded;
  }
}

TEST_F(LockFiles, ReleasingALockThatIsGoneIsNoError) {
  InDirectory in(dir.path);
  ReleaseLock("trovdm.dat");
  HeldLock lock("trovdm.dat");
  ::unlink(dir.File("trovdm.daX").c_str());  // broken as stale by another node
  lock.Release();
  EXPECT_TRUE(dir.Names().empty());
}

// A lock that nobody gives back is broken once the waiter has waited 55
// ticks, whatever the lock file's age, also across midnight.
TEST_F(LockFiles, ALockNeverGivenBackIsBrokenAfter55Ticks) {
  const struct {
    const char* what;
    DateTime start;
    const char* existing;  // the lock file as another node left it
    bool ancient;          // its time stamp years in the past
  } cases[] = {
      {"at noon", {1996, 3, 7, 12, 0, 0, 0}, "player.daX", false},
      {"old lock file", {1996, 3, 7, 12, 0, 0, 0}, "player.daX", true},
      {"across midnight", {1996, 3, 7, 23, 59, 58, 50}, "player.daX", false},
      {"other spelling", {1996, 3, 7, 8, 30, 0, 0}, "PLAYER.DAX", false},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    ClockUseFake(c.start);
    dir.Write(c.existing, "");
    if (c.ancient) {
      utimbuf times{631152000, 631152000};  // 1990
      ::utime(dir.File(c.existing).c_str(), &times);
    }
    std::int32_t before = BiosTickCount();
    HeldLock lock("Player.Dat");
    std::int32_t waited = TicksBetween(before, BiosTickCount());
    EXPECT_GE(waited, 55) << c.what;
    EXPECT_LE(waited, 57) << c.what << ": the wait ends soon after the limit";
    EXPECT_EQ(dir.Names().size(), 1u) << c.what << ": one lock file, now ours";
    lock.Release();
    EXPECT_TRUE(dir.Names().empty()) << c.what;
  }
}

TEST_F(LockFiles, ALockCreateThatFailsForAnotherReasonEndsTheProgram) {
  const struct {
    int err;
    int code;
  } cases[] = {{EACCES, 5}, {EROFS, 150}, {ENOSPC, 101}, {EIO, 5}};
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          FileInjectFault(FileCall::Create, 1, c.err);
          HeldLock lock("lognow.txt");
        },
        ::testing::ExitedWithCode(c.code), "Runtime error " + std::to_string(c.code))
        << c.err;
  }
  EXPECT_TRUE(dir.Names().empty());
}

// Only an empty regular file is a lock.  Anything else under the lock's
// name was put there by hand, not by a node: the wait does not take it for
// a lock another node holds (it would wait on it for ever, or break it as
// stale and delete it), and creating the lock over it is refused at once,
// as DOS refuses to create over a directory.  What stands there, and what
// a link leads to, stay as they were.
TEST_F(LockFiles, ANameThatIsNoLockFileEndsTheWaitAtOnce) {
  TempDir outside;
  enum class Kind { Directory, LinkToAFile, LinkToNothing, LinkToADirectory, Fifo };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {
      {"a directory", Kind::Directory},
      {"a link to a file", Kind::LinkToAFile},
      {"a link that leads nowhere", Kind::LinkToNothing},
      {"a link to a directory", Kind::LinkToADirectory},
      {"a FIFO", Kind::Fifo},
  };
  outside.Write("file", "someone's\r\n");
  ::mkdir(outside.File("dir").c_str(), 0755);
  const std::string lock = dir.File("trovdm.daX");
  for (const auto& c : cases) {
    switch (c.kind) {
      case Kind::Directory:
        ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0);
        break;
      case Kind::LinkToAFile:
        ASSERT_EQ(::symlink(outside.File("file").c_str(), lock.c_str()), 0);
        break;
      case Kind::LinkToNothing:
        ASSERT_EQ(::symlink(outside.File("none").c_str(), lock.c_str()), 0);
        break;
      case Kind::LinkToADirectory:
        ASSERT_EQ(::symlink(outside.File("dir").c_str(), lock.c_str()), 0);
        break;
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
        break;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    BoundedRun run = RunChildFor(20000, [&] {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      HeldLock taken("trovdm.dat");
    });
    EXPECT_FALSE(run.end.stuck) << c.what << ": the wait never ended";
    EXPECT_EQ(run.end.exitCode, 5) << c.what << "\n" << run.err;
    EXPECT_NE(run.err.find("Runtime error 5: file access denied (trovdm.daX)"), std::string::npos)
        << c.what << ": " << run.err;
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0) << c.what << ": not deleted";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT)) << c.what;
    EXPECT_EQ(outside.Read("file"), "someone's\r\n") << c.what;
    EXPECT_FALSE(outside.Exists("none")) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(outside.File("dir"))) << c.what;
    std::filesystem::remove(lock);
  }
}

// A node told to stop while it waits for a lock stops at once: the wait
// serves the signal, and the other node's lock is neither broken nor taken.
TEST_F(LockFiles, ATerminationSignalEndsALockWait) {
  ClockUseReal();
  dir.Write("player.daX", "");  // another node's, held for longer than the test
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = StartChild([&] {
    static char program[] = "trovdm";
    static char* argv[] = {program, nullptr};
    PlatformStartup(1, argv);
    if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
    char waiting = 'w';
    (void)!::write(ready[1], &waiting, 1);
    HeldLock lock("player.dat");
    ::_exit(92);  // the lock was taken: the signal was not served in time
  });
  char waiting = 0;
  ASSERT_EQ(::read(ready[0], &waiting, 1), 1);
  ::kill(pid, SIGTERM);
  ChildEnd end = WaitChildFor(pid, 20000);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_FALSE(end.stuck);
  EXPECT_EQ(end.exitCode, 128 + SIGTERM);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"player.daX"}) << "the other node's lock stands";
}

TEST_F(LockFiles, AReadOnlyGameDirectoryEndsTheProgramAtTheFirstLock) {
  ChildEnd end = RunChild([&] {
    // Root may write anywhere; the sysop's node runs as an ordinary user.
    if (!LoseWriteAccess(dir.path)) ::_exit(90);
    if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
    HeldLock lock("player.dat");
  });
  ::chmod(dir.path.c_str(), 0700);
  ASSERT_NE(end.exitCode, 90) << "the directory could not be made unwritable to the child";
  EXPECT_EQ(end.exitCode, 5);
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(LockFiles, DeletingALockThatFailsEndsTheProgram) {
  InDirectory in(dir.path);
  // Giving a lock back.
  EXPECT_EXIT(
      {
        HeldLock lock("trovdm.dat");
        FileInjectFault(FileCall::Delete, 1, EACCES);
        lock.Release();
      },
      ::testing::ExitedWithCode(5), "Runtime error 5");
  EXPECT_FALSE(dir.Exists("trovdm.daX")) << "the exit procedure tries once more on the way out";
  // Breaking a stale one.
  dir.Write("dmstay.daX", "");
  EXPECT_EXIT(
      {
        FileInjectFault(FileCall::Delete, 1, EPERM);
        HeldLock lock("dmstay.dat");
      },
      ::testing::ExitedWithCode(5), "Runtime error 5");
  EXPECT_TRUE(dir.Exists("dmstay.daX"));
  // A lock that vanished between the test and the delete is no error.
  FileInjectFault(FileCall::Delete, 1, ENOENT);
  HeldLock lock("dmstay.dat");
  EXPECT_TRUE(dir.Exists("dmstay.daX")) << "broken as stale and taken";
  lock.Release();
  EXPECT_TRUE(dir.Names().empty());
}

// A handle gives its lock back on every way out of the scope that holds
// it, and once only: a lock given back early, or handed to another handle,
// is not given back again, so a lock another node has taken since stays.
TEST_F(LockFiles, AHandleGivesItsLockBackOnEveryWayOut) {
  const struct {
    const char* what;
    void (*hold)(TempDir& game);  // holds the lock of trovdm.dat one way, and leaves
    std::vector<std::string> after;
  } cases[] = {
      {"the end of the scope",
       [](TempDir& game) {
         HeldLock lock("trovdm.dat");
         EXPECT_TRUE(lock.Held());
         EXPECT_TRUE(game.Exists("trovdm.daX"));
       },
       {}},
      {"an early return",
       [](TempDir& game) {
         auto guarded = [&](bool leaveEarly) {
           HeldLock lock("trovdm.dat");
           if (leaveEarly) return;
           game.Write("trovdm.dat", "written");
         };
         guarded(true);
         EXPECT_FALSE(game.Exists("trovdm.dat"));
       },
       {}},
      {"given back early, then taken by another node",
       [](TempDir& game) {
         HeldLock lock("trovdm.dat");
         lock.Release();
         EXPECT_FALSE(lock.Held());
         EXPECT_FALSE(game.Exists("trovdm.daX"));
         game.Write("trovdm.daX", "");  // the other node's lock
         lock.Release();
       },
       {"trovdm.daX"}},
      {"moved to a handle that outlives it",
       [](TempDir& game) {
         std::optional<HeldLock> outer;
         {
           HeldLock inner("trovdm.dat");
           outer.emplace(std::move(inner));
           EXPECT_FALSE(inner.Held());
         }
         EXPECT_TRUE(game.Exists("trovdm.daX")) << "held by the handle it was moved to";
         EXPECT_EQ(outer->Name(), "trovdm.dat");
         outer.reset();
         EXPECT_FALSE(game.Exists("trovdm.daX"));
       },
       {}},
      {"assigned over a handle that holds another lock",
       [](TempDir& game) {
         HeldLock list("trovdm.dat");
         HeldLock sleeper("dmstay.dat");
         sleeper = std::move(list);
         EXPECT_FALSE(game.Exists("dmstay.daX")) << "the lock assigned over is given back";
         EXPECT_TRUE(game.Exists("trovdm.daX"));
       },
       {}},
      {"taken again, in another spelling, once given back",
       [](TempDir& game) {
         { HeldLock first("trovdm.dat"); }
         HeldLock again("TROVDM.DAT");
         EXPECT_EQ(game.Names(), std::vector<std::string>{"TROVDM.DAX"});
       },
       {}},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    c.hold(dir);
    EXPECT_EQ(dir.Names(), c.after) << c.what;
    dir.Clear();
  }
}

// The end of the program leaves no scope: the exit procedure gives back
// every lock the handles still hold, and no lock that the program gave back
// or never held.
TEST_F(LockFiles, LocksHeldAreGivenBackWhenTheProgramEnds) {
  const struct {
    const char* what;
    void (*end)();
    int code;
    const char* report;
  } ends[] = {
      {"a run-time error", [] { RunError(101, "player.dat"); }, 101, "Runtime error 101"},
      {"Halt", [] { Halt(0); }, 0, ""},
  };
  InDirectory in(dir.path);
  for (const auto& c : ends) {
    for (bool takenSince : {false, true}) {
      dir.Write("mail3.daX", "");  // another node's
      EXPECT_EXIT(
          {
            HeldLock temp("dTemp.zzz");
            HeldLock player("Player.Dat");
            { HeldLock list("trovdm.dat"); }
            if (takenSince) dir.Write("trovdm.daX", "");  // by another node
            c.end();
          },
          ::testing::ExitedWithCode(c.code), c.report)
          << c.what;
      std::vector<std::string> others = {"mail3.daX"};
      if (takenSince) others.push_back("trovdm.daX");
      EXPECT_EQ(dir.Names(), others) << c.what << (takenSince ? ", the lock given back taken since" : "");
      dir.Clear();
    }
  }
}

// A lock this program holds, taken again in any spelling, is a fault in the
// program, not a lock to wait for: waiting would break the program's own
// lock after 55 ticks and leave it holding the lock twice.  The program
// ends at once with a line that names the lock, and gives back what it
// holds on the way out.
TEST_F(LockFiles, TakingALockThisProgramHoldsEndsTheProgram) {
  const struct {
    const char* held;
    const char* again;
    const char* lock;  // as the second take names it
  } cases[] = {
      {"trovdm.dat", "trovdm.dat", "trovdm\\.daX"},
      {"Player.Dat", "player.dat", "player\\.daX"},
      {"dTemp.zzz", "DTEMP.ZZZ", "DTEMP\\.ZZX"},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          HeldLock held(c.held);
          HeldLock again(c.again);
        },
        ::testing::ExitedWithCode(204), std::string("Lock ") + c.lock + " taken again by the program that holds it")
        << c.again;
    EXPECT_TRUE(dir.Names().empty()) << c.again << ": the lock is given back on the way out";
  }
}

TEST_F(LockFiles, ATerminationSignalGivesTheLocksBack) {
  const int signals[] = {SIGTERM, SIGHUP, SIGINT};
  ClockUseReal();
  for (int signo : signals) {
    pid_t pid = StartChild([&] {
      static char program[] = "trovdm";
      static char* argv[] = {program, nullptr};
      PlatformStartup(1, argv);
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      HeldLock lock("lognow.txt");
      Delay(60000);  // the signal is served in the pause
      ::_exit(92);
    });
    for (int i = 0; i < 5000 && !dir.Exists("lognow.txX"); ++i) ::usleep(1000);
    ASSERT_TRUE(dir.Exists("lognow.txX")) << signo;
    ::kill(pid, signo);
    ChildEnd end = WaitChild(pid);
    EXPECT_EQ(end.exitCode, 128 + signo);
    EXPECT_TRUE(dir.Names().empty()) << signo;
  }
}

// Two nodes take one lock many times: never both hold it, and no update
// made under it is lost.
TEST_F(LockFiles, TwoNodesNeverHoldOneLockTogether) {
  ClockUseReal();
  constexpr int kRounds = 400;
  constexpr int kNodes = 2;
  dir.Write("counter", "0");
  std::vector<pid_t> nodes;
  for (int n = 0; n < kNodes; ++n) {
    nodes.push_back(StartChild([&] {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      for (int round = 0; round < kRounds; ++round) {
        HeldLock lock("player.dat");
        int inside = ::open("inside", O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (inside < 0) ::_exit(93);  // the other node holds it too
        ::close(inside);
        std::string count = dir.Read("counter");
        dir.Write("counter", std::to_string(std::stoi(count) + 1));
        ::unlink("inside");
      }
    }));
  }
  for (pid_t pid : nodes) EXPECT_EQ(WaitChild(pid).exitCode, 0);
  EXPECT_EQ(dir.Read("counter"), std::to_string(kRounds * kNodes));
  EXPECT_FALSE(dir.Exists("player.daX"));
}

// Several nodes wait out one stale lock together: the first to break it
// takes the lock, and the others wait for that fresh lock instead of
// breaking it too, so at no time do two of them hold it.
TEST_F(LockFiles, NodesThatWaitOutOneStaleLockTakeItInTurn) {
  ClockUseReal();
  constexpr int kNodes = 4;
  dir.Write("player.daX", "");  // left by a node that was killed
  std::vector<pid_t> nodes;
  for (int n = 0; n < kNodes; ++n) {
    nodes.push_back(StartChild([&] {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      HeldLock lock("player.dat");
      int inside = ::open("inside", O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (inside < 0) ::_exit(93);  // another node holds it too
      ::close(inside);
      ::usleep(100000);  // a rewrite of a big player file
      ::unlink("inside");
    }));
  }
  for (pid_t pid : nodes) EXPECT_EQ(WaitChild(pid).exitCode, 0) << "two nodes held the lock together";
  EXPECT_FALSE(dir.Exists("player.daX"));
}

}  // namespace
