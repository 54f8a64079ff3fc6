// The case-blind name lookup against other processes' changes: another
// process makes, renames and removes names in other spellings between the
// lookups, and every lookup answers as a whole reading of the directory
// would (the reference here reads it with the standard library), under
// each rule a directory can have: watched (inotify), probed (a network
// mount), scanned (no inotify).  Besides: what a lookup costs in directory
// reads, the kernel losing notifications, the directory renamed, a forked
// process, and the network rule over a real sshfs mount (given by
// tests/e2e/netfs_names.sh).
#include "platform/dos/name_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos/files.h"

namespace {

namespace fs = std::filesystem;

std::string Upper(std::string text) {
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return text;
}

// Every entry of `dir` whose name equals `entry` without regard to case,
// read whole.
std::vector<std::string> Spellings(const std::string& dir, const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (Upper(name) == Upper(entry)) found.push_back(name);
  }
  return found;
}

// What a whole reading answers for `name` in `dir`: the name itself when
// it stands, else one of the other spellings, else the name as given.
::testing::AssertionResult AnswersAsAReading(const std::string& dir, const std::string& name) {
  const std::string prefix = dir == "." ? "" : dir + "/";
  const std::string answer = ResolveFileName(prefix + name);
  const std::vector<std::string> spellings = Spellings(dir, name);
  const bool standing = std::find(spellings.begin(), spellings.end(), name) != spellings.end();
  bool right = false;
  if (standing || spellings.empty()) {
    right = answer == prefix + name;
  } else {
    for (const std::string& s : spellings) right = right || answer == prefix + s;
  }
  if (right) return ::testing::AssertionSuccess();
  std::string shown;
  for (const std::string& s : spellings) shown += " " + s;
  return ::testing::AssertionFailure() << "lookup of " << name << " answered " << answer
                                       << "; the directory holds:" << (shown.empty() ? " no spelling of it" : shown);
}

void Make(const std::string& path) {
  std::ofstream out(path);
  out << "x";
}

// A change made by another process (a forked child), which has ended
// when this returns.
void InAnotherProcess(const std::function<void()>& change) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    change();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class NameIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-names-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(directory_);
    Reset();
  }
  void TearDown() override {
    Reset();
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }
  static void Reset() {
    NameIndexFailInotify(false);
    NameIndexTakeAllForNetwork(false);
    ForgetDirectoryNames();
  }
  // Other files, so that the directory is big enough for a lookup to ask
  // for the spellings of a name rather than read the whole directory.
  static void Crowd(int files) {
    for (int i = 0; i < files; ++i) Make("other" + std::to_string(i) + ".dat");
  }
  // A fresh directory for each case of a table (a directory keeps the
  // size it once grew to), entered until the next case or the end.
  void EnterFresh(const std::string& name) {
    fs::current_path(directory_);
    fs::create_directory(name);
    fs::current_path(name);
    ForgetDirectoryNames();
  }
  fs::path directory_;
  fs::path previous_;
};

// One step: what the other process does (an action on the directory), then
// the name looked up.
struct Step {
  const char* what;
  std::function<void()> change;
  const char* lookup;
};

std::vector<Step> MadeRemovedAndMadeAgain() {
  return {
      {"nothing there", [] {}, "LOCK.1"},
      {"made as lock.1", [] { Make("lock.1"); }, "LOCK.1"},
      {"removed", [] { fs::remove("lock.1"); }, "LOCK.1"},
      {"made again as Lock.1", [] { Make("Lock.1"); }, "LOCK.1"},
      {"renamed to lOCK.1", [] { fs::rename("Lock.1", "lOCK.1"); }, "lock.1"},
      {"another name beside it", [] { Make("player.daX"); }, "PLAYER.DAX"},
      {"renamed out of the directory", [] { fs::rename("lOCK.1", "away.d/lOCK.1"); }, "Lock.1"},
      {"renamed into it as LoCk.1", [] { fs::rename("away.d/lOCK.1", "LoCk.1"); }, "lock.1"},
      {"made in capitals beside", [] { Make("LOCK.1"); }, "lock.1"},
      {"both removed",
       [] {
         fs::remove("LoCk.1");
         fs::remove("LOCK.1");
       },
       "Lock.1"},
      {"a directory of that name", [] { fs::create_directory("Lock.2"); }, "LOCK.2"},
      {"a link of that name", [] { fs::create_symlink("nowhere", "lock.3"); }, "LOCK.3"},
  };
}

// The lookups under each rule, in a small directory (the names read whole)
// and in a crowded one (the spellings asked for).
struct RuleCase {
  const char* name;
  bool failInotify;
  int crowd;
  NameRule rule;
};

TEST_F(NameIndexTest, EveryLookupAnswersAsAWholeReadingWhileAnotherProcessChangesNames) {
  const RuleCase cases[] = {
      {"watched, small directory", false, 0, NameRule::Watched},
      {"watched, crowded directory", false, 3000, NameRule::Watched},
      {"no inotify: read whole every time", true, 0, NameRule::Scanned},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    EnterFresh(std::string("case") + std::to_string(&c - cases));
    NameIndexFailInotify(c.failInotify);
    Crowd(c.crowd);
    fs::create_directory("away.d");
    EXPECT_TRUE(AnswersAsAReading(".", "LOCK.1"));  // the index is made before the changes
    EXPECT_EQ(NameRuleOf("."), c.rule);
    for (const Step& step : MadeRemovedAndMadeAgain()) {
      SCOPED_TRACE(step.what);
      InAnotherProcess(step.change);
      EXPECT_TRUE(AnswersAsAReading(".", step.lookup));
      EXPECT_TRUE(AnswersAsAReading(".", Upper(step.lookup)));
    }
  }
}

// The operations that take a name find the other process's spelling: a
// lock made as "lock.dax" elsewhere is a lock that is held.
TEST_F(NameIndexTest, AnExclusiveCreateSeesTheSpellingAnotherProcessMade) {
  Crowd(3000);
  EXPECT_EQ(FileCreateExclusive("Other.Daz"), kDosOk);  // the index is made
  InAnotherProcess([] { Make("lock.dax"); });
  EXPECT_EQ(FileCreateExclusive("LOCK.DAX"), kDosFileExists);
  InAnotherProcess([] { fs::remove("lock.dax"); });
  EXPECT_EQ(FileCreateExclusive("LOCK.DAX"), kDosOk);
  EXPECT_EQ(Spellings(".", "lock.dax"), std::vector<std::string>{"LOCK.DAX"});
}

// What a lookup that misses costs: in a crowded directory no reading at
// all, however often; in a small one, one reading, then none.
TEST_F(NameIndexTest, LookupsThatMissDoNotReadTheDirectoryEachTime) {
  struct Case {
    const char* name;
    int crowd;
    std::uint64_t reads;
  };
  const Case cases[] = {{"crowded", 3000, 0}, {"small", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterFresh(c.name);
    Crowd(c.crowd);
    const std::uint64_t before = DirectoryReadsSoFar();
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(ResolveFileName("Player.DaX"), "Player.DaX");
      EXPECT_EQ(FileCreateExclusive("trovdm.daX"), kDosOk);
      EXPECT_EQ(FileDelete("trovdm.daX"), kDosOk);
    }
    EXPECT_EQ(DirectoryReadsSoFar() - before, c.reads);
    EXPECT_EQ(NameRuleOf("."), NameRule::Watched);
  }
}

// More changes than the kernel keeps notifications for: the lookups after
// it still answer as a reading.
TEST_F(NameIndexTest, TheKernelLosingNotificationsLosesNoName) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 0;
  if (!(limit >> queued) || queued <= 0 || queued > 1'000'000) GTEST_SKIP() << "no inotify queue limit to be read";
  Crowd(3000);
  Make("dmstay.dat");
  EXPECT_TRUE(AnswersAsAReading(".", "LOCK.1"));
  EXPECT_TRUE(AnswersAsAReading(".", "DMSTAY.DAT"));
  ASSERT_EQ(NameRuleOf("."), NameRule::Watched);
  InAnotherProcess([queued] {
    // Each rename is two notifications.
    for (long i = 0; i <= queued / 2 + 16; ++i)
      fs::rename(i % 2 == 0 ? "dmstay.dat" : "DmStay.Dat", i % 2 == 0 ? "DmStay.Dat" : "dmstay.dat");
    Make("lock.1");
  });
  EXPECT_TRUE(AnswersAsAReading(".", "LOCK.1"));
  EXPECT_TRUE(AnswersAsAReading(".", "DMSTAY.DAT"));
  InAnotherProcess([] { fs::remove("lock.1"); });
  EXPECT_TRUE(AnswersAsAReading(".", "LOCK.1"));
}

// The game directory renamed under a running node: lookups by a bare name
// (the current directory) go on in it; a path that now names a new
// directory is looked up there, not in the old one's index.
TEST_F(NameIndexTest, ARenamedDirectoryKeepsItsIndexAndItsOldPathGetsAnother) {
  const fs::path base = fs::current_path();
  fs::create_directory("game");
  Make("game/Mail5.Dat");
  EXPECT_TRUE(AnswersAsAReading("game", "MAIL5.DAT"));
  fs::current_path("game");
  EXPECT_TRUE(AnswersAsAReading(".", "mail5.dat"));
  fs::current_path(base);
  fs::rename("game", "moved");
  fs::create_directory("game");
  InAnotherProcess([] { Make("moved/lock.1"); });
  fs::current_path("moved");
  EXPECT_TRUE(AnswersAsAReading(".", "LOCK.1"));
  EXPECT_TRUE(AnswersAsAReading(".", "MAIL5.DAT"));
  fs::current_path(base);
  EXPECT_TRUE(AnswersAsAReading("game", "MAIL5.DAT"));
  EXPECT_TRUE(AnswersAsAReading("game", "LOCK.1"));
  InAnotherProcess([] { Make("game/Lock.1"); });
  EXPECT_TRUE(AnswersAsAReading("game", "LOCK.1"));
  fs::remove_all("moved");
  EXPECT_TRUE(AnswersAsAReading("game", "lock.1"));
}

// A process forked from one with an index (the stand-in's callers) has
// its own: neither takes the other's notifications.
TEST_F(NameIndexTest, AForkedProcessAndItsParentBothSeeEveryChange) {
  Crowd(3000);
  EXPECT_TRUE(AnswersAsAReading(".", "LOCK.1"));
  // In step: the parent has a change made, the child looks up and tells
  // whether it answered right, then the parent looks up.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  constexpr int kRounds = 20;
  const pid_t child = ::fork();
  if (child == 0) {
    char go = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (::read(toChild[0], &go, 1) != 1) ::_exit(2);
      const char right = AnswersAsAReading(".", "LOCK.1") ? 'y' : 'n';
      if (::write(toParent[1], &right, 1) != 1) ::_exit(2);
    }
    ::_exit(0);
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    InAnotherProcess([round] {
      if (round % 2 == 0) {
        Make(round % 4 == 0 ? "lock.1" : "Lock.1");
      } else {
        fs::remove(round % 4 == 1 ? "lock.1" : "Lock.1");
      }
    });
    const char go = 'g';
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    char right = 0;
    ASSERT_EQ(::read(toParent[0], &right, 1), 1);
    EXPECT_EQ(right, 'y') << "the forked process answered wrong";
    EXPECT_TRUE(AnswersAsAReading(".", "LOCK.1"));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

// The network rule, which no notification reaches: the spellings the
// directory held when it was read are asked for each time (while they
// stand, and when made again), and so are the name in capitals and in
// small letters, as another machine's nodes and DOS programs make them.
// `shared` is where the other machine's changes are made, `seen` where
// this process looks (the same directory here; over sshfs, its mount).
void NetworkRuleSteps(const std::string& shared, const std::string& seen) {
  Make(shared + "/Trovdm.Dat");
  Make(shared + "/Mail7.Dat");
  EXPECT_TRUE(AnswersAsAReading(seen, "trovdm.dat"));
  EXPECT_EQ(NameRuleOf(seen), NameRule::Probed);
  const std::vector<Step> steps = {
      {"made as lock.1", [&] { Make(shared + "/lock.1"); }, "LOCK.1"},
      {"removed", [&] { fs::remove(shared + "/lock.1"); }, "LOCK.1"},
      {"made again as LOCK.1", [&] { Make(shared + "/LOCK.1"); }, "Lock.1"},
      {"removed again", [&] { fs::remove(shared + "/LOCK.1"); }, "lock.1"},
      {"made in the spelling asked", [&] { Make(shared + "/Lock.1"); }, "Lock.1"},
      {"a spelling read, removed", [&] { fs::remove(shared + "/Trovdm.Dat"); }, "TROVDM.DAT"},
      {"and made again", [&] { Make(shared + "/Trovdm.Dat"); }, "trovdm.dat"},
      {"a spelling read, renamed away", [&] { fs::rename(shared + "/Mail7.Dat", shared + "/mail7.dat"); }, "MAIL7.DAT"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    InAnotherProcess(step.change);
    EXPECT_TRUE(AnswersAsAReading(seen, step.lookup));
  }
}

TEST_F(NameIndexTest, TheNetworkRuleFindsWhatStoodAndWhatNodesMake) {
  NameIndexTakeAllForNetwork(true);
  fs::create_directory("shared");
  NetworkRuleSteps("shared", "shared");
}

// The same over a real sshfs mount: tests/e2e/netfs_names.sh mounts
// TROV_NAMES_SHARED at TROV_NAMES_MOUNT and runs this test.
TEST_F(NameIndexTest, TheNetworkRuleOverSshfs) {
  const char* shared = std::getenv("TROV_NAMES_SHARED");
  const char* mount = std::getenv("TROV_NAMES_MOUNT");
  if (shared == nullptr || mount == nullptr)
    GTEST_SKIP() << "no sshfs mount given (tests/e2e/netfs_names.sh gives one)";
  NetworkRuleSteps(shared, mount);
}

}  // namespace
