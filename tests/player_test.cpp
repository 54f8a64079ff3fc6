// The host's player file as the host game and the other nodes see it: the
// record layout, finding a player by name, rewriting the file with every
// other byte kept, and a rewrite that fails, meets a full disk or is killed
// at any step, which must leave the old file or the complete new one.
#include "hostfiles/player.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hostfiles/lockfile.h"
#include "platform/console/screen.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"
#include "tests/support/game_dir.h"
#include "tests/support/owners.h"

namespace {

const std::vector<HostPlayer> kPlayers = {
    {"Moth", 12, 85, 120, 4, 15000, 0},
    {"GRIMWALD", 30, 400, 450, 11, 990000, 0},
    {"Tansy ", 1, 12, 15, 0, 200, 0},
    {"\x9a"
     "ber",
     7, 1, 60, 2, 3100, 0},
    {"Wren", 3, 30, 30, 1, 750, 5},
};

PlayerRecord FromBytes(const std::string& bytes) {
  PlayerRecord record;
  std::memcpy(record.bytes.data(), bytes.data(), kRecordBytes);
  return record;
}

std::string BytesOf(const PlayerRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
}

// The child's report of a run-time error goes nowhere: the test looks at
// the exit code and the files.
void QuietChild() {
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::close(null);
}

class PlayerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    FileClearFaults();
    ClockUseFake(DateTime{1996, 3, 7, 12, 0, 0, 0});
    ScreenReset();
    old = PlayerFileBytes(kPlayers);
    dir.Write("player.dat", old);
  }
  void TearDown() override {
    ReleaseAllLocks();
    FileClearFaults();
    ClockUseReal();
  }
  // The file as it should be after Moth's record has been written back with
  // new values.
  std::string NewFile() const { return WithFields(RecordAt(old, 0), 1, 99, 123456, 7, 0) + old.substr(kRecordBytes); }
  PlayerRecord NewMoth() const { return FromBytes(RecordAt(NewFile(), 0)); }
  // The game directory holds the player file and nothing else.
  void ExpectOnlyThePlayerFile(const std::string& what) const {
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"player.dat"}) << what;
  }

  TempDir dir;
  std::string old;
};

TEST_F(PlayerFile, TheNamedFieldsAtTheirOffsets) {
  const std::vector<HostPlayer> players = {
      {"Odd", 0x1234, -5, 0x7FFF, -32768, -100000, 0x81},
      {"Even", -1, 0x0102, -2, 0x0304, 0x01020304, 5},
  };
  dir.Write("player.dat", PlayerFileBytes(players));
  InDirectory in(dir.path);
  for (const HostPlayer& p : players) {
    PlayerRecord record;
    ReadPlayer(record, p.name);
    EXPECT_EQ(record.Name().Str(), p.name);
    EXPECT_EQ(record.Level(), p.level) << p.name;
    EXPECT_EQ(record.HitPoints(), p.hitPoints) << p.name;
    EXPECT_EQ(record.MaxHitPoints(), p.maxHitPoints) << p.name;
    EXPECT_EQ(record.Gems(), p.gems) << p.name;
    EXPECT_EQ(record.Gold(), p.gold) << p.name;
    EXPECT_EQ(record.Status(), p.status) << p.name;
  }
  // Changed through the module's fields, written back: exactly those bytes
  // differ, every other byte of the record is the host's.
  std::string file = dir.Read("player.dat");
  PlayerRecord odd;
  ReadPlayer(odd, "Odd");
  odd.SetHitPoints(-300);
  odd.SetMaxHitPoints(0x4142);
  odd.SetGold(0x7F00FF01);
  odd.SetGems(-2);
  odd.SetStatus(5);
  WritePlayer(odd, "Odd");
  EXPECT_TRUE(SameBytes(dir.Read("player.dat"),
                        WithFields(RecordAt(file, 0), -300, 0x4142, 0x7F00FF01, -2, 5) + RecordAt(file, 1)));
}

TEST_F(PlayerFile, FindingAPlayerByName) {
  const struct {
    const char* lookup;
    int found;  // record index, -1 for none
  } cases[] = {
      {"Moth", 0},
      {"moth", 0},
      {"MOTH", 0},
      {"grimwald", 1},
      {"GrimWald", 1},
      {"Tansy ", 2},
      {"tansy ", 2},
      {"Tansy", -1},
      {"Moth ", -1},
      {"\x9a"
       "BER",
       3},
      {"\x81"
       "ber",
       -1},  // only a to z change case: the CP437 u-umlaut is not its capital
      {"Wre", -1},
      {"", -1},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    ScreenReset();
    PlayerRecord record;
    record.bytes.fill(0xEE);
    ::testing::internal::CaptureStdout();
    ReadPlayer(record, c.lookup);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << c.lookup << ": standard output may be the caller's line";
    bool reported = ScreenRowText(1).rfind("Player Not Found Error", 0) == 0;
    if (c.found >= 0) {
      EXPECT_TRUE(SameBytes(BytesOf(record), RecordAt(old, static_cast<std::size_t>(c.found)))) << c.lookup;
      EXPECT_FALSE(reported) << c.lookup;
    } else {
      EXPECT_TRUE(SameBytes(BytesOf(record), RecordAt(old, kPlayers.size() - 1)))
          << c.lookup << ": the last record read";
      EXPECT_TRUE(reported) << c.lookup;
    }
  }
  ExpectOnlyThePlayerFile("reading leaves no lock behind");
}

TEST_F(PlayerFile, TwoRecordsOfOneName) {
  std::vector<HostPlayer> players = kPlayers;
  players.push_back({"MOTH", 2, 2, 2, 2, 2, 0});
  old = PlayerFileBytes(players);
  dir.Write("player.dat", old);
  InDirectory in(dir.path);
  PlayerRecord record;
  ReadPlayer(record, "moth");
  EXPECT_TRUE(SameBytes(BytesOf(record), RecordAt(old, 0))) << "the first one";
  PlayerRecord changed = FromBytes(WithFields(RecordAt(old, 0), 3, 3, 3, 3, 0));
  WritePlayer(changed, "Moth");
  std::string now = dir.Read("player.dat");
  ASSERT_EQ(now.size(), old.size());
  EXPECT_TRUE(SameBytes(RecordAt(now, 0), BytesOf(changed)));
  EXPECT_TRUE(SameBytes(RecordAt(now, 5), BytesOf(changed))) << "both are replaced by the one record";
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(SameBytes(RecordAt(now, i), RecordAt(old, i))) << i;
}

TEST_F(PlayerFile, AnEmptyPlayerFile) {
  dir.Write("player.dat", "");
  InDirectory in(dir.path);
  PlayerRecord record = FromBytes(RecordAt(old, 1));
  ReadPlayer(record, "Moth");
  EXPECT_TRUE(SameBytes(BytesOf(record), RecordAt(old, 1))) << "the buffer keeps what it held";
  EXPECT_EQ(ScreenRowText(1).rfind("Player Not Found Error", 0), 0u);
  WritePlayer(record, "GRIMWALD");
  EXPECT_EQ(dir.Read("player.dat"), "");
  ExpectOnlyThePlayerFile("");
}

TEST_F(PlayerFile, ARewriteChangesOnlyTheMatchingRecord) {
  const struct {
    const char* name;
    mode_t mode;
    const char* spelling;  // how the host named the file on disk
    bool changes;
  } cases[] = {
      {"Moth", 0644, "player.dat", true}, {"mOtH", 0600, "player.dat", true},    {"Moth", 0640, "PLAYER.DAT", true},
      {"Moth", 0604, "Player.Dat", true}, {"Nobody", 0664, "player.dat", false},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    std::filesystem::remove(dir.File("player.dat"));
    dir.Write(c.spelling, old);
    ::chmod(dir.File(c.spelling).c_str(), c.mode);
    WritePlayer(NewMoth(), c.name);
    EXPECT_TRUE(SameBytes(dir.Read(c.spelling), c.changes ? NewFile() : old)) << c.name << " " << c.spelling;
    EXPECT_EQ(ModeOf(dir.File(c.spelling)), c.mode) << c.spelling;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{c.spelling}) << "no dTemp.zzz, no lock file";
    std::filesystem::remove(dir.File(c.spelling));
    dir.Write("player.dat", old);
  }
}

// Nodes that run as different users of one group share the player file
// through its group: a rewrite by one of them hands the file on with the
// group, the mode and (where the node may set it) the owner it had.
TEST_F(PlayerFile, ARewriteKeepsTheFilesGroupModeAndOwner) {
  const std::optional<gid_t> group = OtherGroup(dir.path);
  if (!group) GTEST_SKIP() << kNoOtherGroup;
  const bool giveAway = CanGiveAway(dir.path);
  const Ownership was{giveAway ? kStrangerUid : ::geteuid(), *group};
  const mode_t modes[] = {0660, 0640, 0664};
  InDirectory in(dir.path);
  for (mode_t mode : modes) {
    dir.Write("player.dat", old);
    ASSERT_EQ(::chown(dir.File("player.dat").c_str(), was.uid, was.gid), 0);
    ASSERT_EQ(::chmod(dir.File("player.dat").c_str(), mode), 0);
    WritePlayer(NewMoth(), "Moth");
    EXPECT_TRUE(SameBytes(dir.Read("player.dat"), NewFile())) << std::oct << mode;
    EXPECT_EQ(OwnershipOf(dir.File("player.dat")).gid, was.gid) << std::oct << mode;
    if (giveAway) {
      EXPECT_EQ(OwnershipOf(dir.File("player.dat")).uid, was.uid) << std::oct << mode;
    }
    EXPECT_EQ(ModeOf(dir.File("player.dat")), mode);
    ExpectOnlyThePlayerFile("");
  }
}

// The sysop keeps the player file elsewhere and links it into the game
// directory: the rewrite changes the file the link leads to, in its own
// directory, and the link stays a link.
TEST_F(PlayerFile, APlayerFileBehindALinkIsRewrittenWhereItLeads) {
  TempDir shared;
  const struct {
    const char* what;
    std::string link;     // what player.dat leads to
    const char* between;  // a second link on the way, when not empty
  } cases[] = {
      {"an absolute link", shared.File("PLAYER.DAT"), ""},
      {"a relative link", "../" + std::filesystem::path(shared.path).filename().string() + "/PLAYER.DAT", ""},
      {"a link to a link", shared.File("via.dat"), "PLAYER.DAT"},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    dir.Clear();
    shared.Clear();
    shared.Write("PLAYER.DAT", old);
    ::chmod(shared.File("PLAYER.DAT").c_str(), 0640);
    if (*c.between != '\0') {
      ASSERT_EQ(::symlink(c.between, shared.File("via.dat").c_str()), 0);
    }
    ASSERT_EQ(::symlink(c.link.c_str(), dir.File("player.dat").c_str()), 0);
    WritePlayer(NewMoth(), "Moth");
    EXPECT_TRUE(SameBytes(shared.Read("PLAYER.DAT"), NewFile())) << c.what;
    EXPECT_EQ(ModeOf(shared.File("PLAYER.DAT")), 0640u) << c.what;
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(dir.File("player.dat"), error).string(), c.link) << c.what;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"player.dat"}) << c.what << ": no lock, no temporary file";
    EXPECT_FALSE(shared.Exists("dTemp.zzz")) << c.what;
  }
}

// A player file that has a second name (a hard link) cannot be replaced
// whole without leaving the other name on the old records: the rewrite is
// refused, and the sysop is told which file.
TEST_F(PlayerFile, APlayerFileOfTwoNamesIsRefusedNotSplit) {
  ASSERT_EQ(::link(dir.File("player.dat").c_str(), dir.File("backup.dat").c_str()), 0);
  InDirectory in(dir.path);
  EXPECT_EXIT(WritePlayer(NewMoth(), "Moth"), ::testing::ExitedWithCode(5),
              "Runtime error 5: file access denied \\(player.dat\\)");
  struct stat one {
  }, two{};
  ASSERT_EQ(::stat(dir.File("player.dat").c_str(), &one), 0);
  ASSERT_EQ(::stat(dir.File("backup.dat").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino) << "still one file of two names";
  EXPECT_TRUE(SameBytes(dir.Read("player.dat"), old));
  std::vector<std::string> names = dir.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"backup.dat", "player.dat"})) << "no lock, no temporary file";
}

TEST_F(PlayerFile, AMissingPlayerFileIsARunTimeError) {
  std::filesystem::remove(dir.File("player.dat"));
  InDirectory in(dir.path);
  PlayerRecord record;
  EXPECT_EXIT(ReadPlayer(record, "Moth"), ::testing::ExitedWithCode(2), "Runtime error 2");
  EXPECT_EXIT(WritePlayer(record, "Moth"), ::testing::ExitedWithCode(2), "Runtime error 2");
  EXPECT_TRUE(dir.Names().empty()) << "neither the temporary file nor a lock is left";
}

TEST_F(PlayerFile, AFileThatIsNoWholeNumberOfRecordsIsARunTimeErrorBeforeAnyWrite) {
  const std::size_t tails[] = {1, 100, kRecordBytes - 1};
  InDirectory in(dir.path);
  for (std::size_t tail : tails) {
    std::string broken = old + std::string(tail, 'Z');
    dir.Write("player.dat", broken);
    PlayerRecord record;
    EXPECT_EXIT(ReadPlayer(record, "Moth"), ::testing::ExitedWithCode(100), "Runtime error 100") << tail;
    EXPECT_EXIT(ReadPlayer(record, "Nobody"), ::testing::ExitedWithCode(100), "Runtime error 100") << tail;
    EXPECT_EXIT(WritePlayer(NewMoth(), "Moth"), ::testing::ExitedWithCode(100), "Runtime error 100") << tail;
    EXPECT_TRUE(SameBytes(dir.Read("player.dat"), broken)) << tail << ": the host's bytes are all still there";
    ExpectOnlyThePlayerFile(std::to_string(tail));
  }
}

// Every counted system call of the rewrite fails in turn.  Until the new
// file has taken the old one's place, the old one stays byte for byte; a
// rewrite that reports no error has written the complete new file; and the
// temporary file is never left behind.  (A failed status query reads as "no
// such file", so a lock it hides is left for the next node to break, and a
// lock file whose close failed is not known to be ours: only those two may
// leave a lock file.)
TEST_F(PlayerFile, AFailureAtAnyCallOfTheRewrite) {
  constexpr int kCallsToTry = 30;
  const struct {
    FileCall call;
    int err;
    bool beforeReplace;  // every call of this kind comes before the rename
  } cases[] = {
      {FileCall::Create, ENOSPC, true},  {FileCall::Open, EIO, true},     {FileCall::Read, EIO, true},
      {FileCall::Write, ENOSPC, true},   {FileCall::Write, EDQUOT, true}, {FileCall::Sync, EIO, false},
      {FileCall::Close, EIO, false},     {FileCall::Stat, EIO, false},    {FileCall::Rename, EACCES, false},
      {FileCall::Delete, EACCES, false},
  };
  ::chmod(dir.File("player.dat").c_str(), 0640);
  for (const auto& c : cases) {
    int fired = 0;
    for (int nth = 1; nth <= kCallsToTry; ++nth) {
      ChildEnd end = RunChild([&] {
        QuietChild();
        if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
        FileInjectFault(c.call, nth, c.err);
        WritePlayer(NewMoth(), "Moth");
      });
      std::string now = dir.Read("player.dat");
      std::string what = "call kind " + std::to_string(static_cast<int>(c.call)) + " #" + std::to_string(nth);
      EXPECT_EQ(end.signal, 0) << what;
      EXPECT_EQ(ModeOf(dir.File("player.dat")), 0640u) << what;
      if (end.exitCode == 0) {
        EXPECT_TRUE(SameBytes(now, NewFile())) << what;
      } else {
        ++fired;
        EXPECT_TRUE(c.beforeReplace ? now == old : now == old || now == NewFile()) << what;
      }
      EXPECT_FALSE(dir.Exists("dTemp.zzz")) << what;
      if (c.call != FileCall::Stat && c.call != FileCall::Close) ExpectOnlyThePlayerFile(what);
      for (const char* lock : {"dTemp.zzX", "Player.DaX"}) ::unlink(dir.File(lock).c_str());
      dir.Write("player.dat", old);
    }
    EXPECT_GT(fired, 0) << static_cast<int>(c.call) << ": the rewrite makes calls of this kind";
  }
}

// A disk that fills up while the temporary file is written: the file size
// limit makes every write past it fail, as a full disk does.
TEST_F(PlayerFile, AFullDiskLeavesTheOldFile) {
  const rlim_t limits[] = {0, 1, kRecordBytes, 2 * kRecordBytes + 17, 5 * kRecordBytes - 1};
  for (rlim_t limit : limits) {
    ChildEnd end = RunChild([&] {
      QuietChild();
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit size{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(92);
      WritePlayer(NewMoth(), "Moth");
    });
    EXPECT_EQ(end.exitCode, 101) << limit << ": disk write error";
    EXPECT_TRUE(SameBytes(dir.Read("player.dat"), old)) << limit;
    ExpectOnlyThePlayerFile(std::to_string(limit));
  }
}

// The node is killed right before each system call of the rewrite in turn.
// The player file is then the old one or the complete new one with its
// permissions, and the next rewrite (which breaks the dead node's locks as
// stale) still comes out right.
TEST_F(PlayerFile, KilledAtEveryStep) {
  ::chmod(dir.File("player.dat").c_str(), 0604);
  InDirectory in(dir.path);
  int steps = 0;
  for (int nth = 1; nth < 200; ++nth) {
    ChildEnd end = RunChild([&] {
      FileInjectKill(nth);
      WritePlayer(NewMoth(), "Moth");
    });
    std::string now = dir.Read("player.dat");
    std::string what = "killed before call " + std::to_string(nth);
    EXPECT_TRUE(now == old || now == NewFile()) << what;
    EXPECT_EQ(ModeOf(dir.File("player.dat")), 0604u) << what;
    if (end.signal != SIGKILL) {
      EXPECT_EQ(end.exitCode, 0) << what;
      EXPECT_TRUE(SameBytes(now, NewFile()));
      ExpectOnlyThePlayerFile("a rewrite that ran to its end");
      break;
    }
    ++steps;
    PlayerRecord again = FromBytes(WithFields(RecordAt(old, 0), 2, 2, 2, 2, 0));
    WritePlayer(again, "Moth");
    EXPECT_TRUE(SameBytes(dir.Read("player.dat"), BytesOf(again) + old.substr(kRecordBytes))) << what;
    EXPECT_EQ(ModeOf(dir.File("player.dat")), 0604u) << what;
    ExpectOnlyThePlayerFile(what);
    dir.Write("player.dat", old);
  }
  EXPECT_GT(steps, 10) << "the rewrite was killed at each of its steps";
}

// Nodes of different players rewrite the file at the same time: every
// player's changes are applied and every other byte is the host's.
TEST_F(PlayerFile, NodesOfDifferentPlayersAtTheSameTime) {
  ClockUseReal();
  constexpr int kRounds = 40;
  const char* names[] = {"Moth", "GRIMWALD", "Tansy ", "Wren"};
  std::vector<pid_t> nodes;
  for (const char* name : names) {
    nodes.push_back(StartChild([&] {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      for (int round = 0; round < kRounds; ++round) {
        PlayerRecord record;
        ReadPlayer(record, name);
        record.SetGold(record.Gold() + 1);
        record.SetGems(static_cast<std::int16_t>(record.Gems() + 2));
        WritePlayer(record, name);
      }
    }));
  }
  for (pid_t pid : nodes) EXPECT_EQ(WaitChild(pid).exitCode, 0);
  std::string now = dir.Read("player.dat");
  ASSERT_EQ(now.size(), old.size());
  const std::size_t changed[] = {0, 1, 2, 4};
  for (std::size_t i : changed) {
    std::string before = RecordAt(old, i);
    EXPECT_TRUE(SameBytes(RecordAt(now, i),
                          WithFields(before, HitPointsOf(before), MaxHitPointsOf(before), GoldOf(before) + kRounds,
                                     static_cast<std::int16_t>(GemsOf(before) + 2 * kRounds), StatusOf(before))))
        << i;
  }
  EXPECT_TRUE(SameBytes(RecordAt(now, 3), RecordAt(old, 3)));
  ExpectOnlyThePlayerFile("");
}

}  // namespace
