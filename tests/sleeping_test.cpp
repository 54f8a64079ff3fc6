// Spending the night and the sneak attack, as the host game finds their
// files afterwards (the sleep note, the driven-out sleeper's mail, the
// attacker's record) and as the caller reads them; and the rule that only a
// plain number from the sleeper record ever names a file.
#include "game/sleeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "game/menus.h"
#include "game/visit_state.h"
#include "hostfiles/dropinfo.h"
#include "hostfiles/lockfile.h"
#include "platform/dos/files.h"
#include "tests/support/command_line.h"
#include "tests/support/door_fixture.h"
#include "tests/support/game_dir.h"
#include "tests/support/own_namespaces.h"
#include "tests/support/visit_script.h"

namespace {

const std::string kGrey = Esc("[0;37;40m");
const std::string kDark = Esc("[1;30;40m");
const std::string kAnyKey = kDark + "              <=-" + kGrey + " Any KEY to Continue " + kDark + "-=> ";
const std::string kWindow = " \r\n You find an open window and attempt to enter the premises.....\r\n \r\n" + kGrey;
const std::string kWeak = " A ghost appears and mumbles something unintelligable.  You feel weak.\r\n";
const std::string kDead = " \r\n You are dead! \r\n \r\n" + kAnyKey;
const std::string kBoo =
    " \r\n You sneak up behind the other adventurer and yell \"BOOOOOO\"\r\n"
    " You hear screams for many minutes as the other adventurer flees the house!\r\n \r\n" +
    kAnyKey;

template <int Roll100>
bool SneakRollIs(std::uint32_t seed) {
  return DrawOf(seed, 100) + 1 == Roll100;
}
bool SneakFails(std::uint32_t seed) { return DrawOf(seed, 100) + 1 < 70; }
bool SneakWorks(std::uint32_t seed) { return DrawOf(seed, 100) + 1 >= 70; }

std::string Cwd() {
  std::array<char, 4096> path{};
  return ::getcwd(path.data(), path.size()) != nullptr ? std::string(path.data()) : std::string();
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class Sleeping : public ::testing::Test {
 protected:
  void SetUp() override { Start("3", {"Moth", 12, 30, 120, 4, 15000, 0}, 12); }
  void TearDown() override {
    ReleaseAllLocks();
    SetSoftwareInterrupt(kIntMultiplex, SavedMultiplexService());
    FileClearFaults();
  }
  // A caller on node `node` playing `me` (the first of two players) with
  // player number `number`; the record is read as the visit began.
  void Start(const std::string& node, const HostPlayer& me, std::int16_t number) {
    CommandLine(node);
    players = {me, {"Grimwald", 30, 400, 450, 11, 990000, 0}};
    dir.Write("player.dat", PlayerFileBytes(players));
    ArmDoor(false, 3);
    StartScript(true);
    DropInfo.PlayerName = me.name;
    DropInfo.PlayerNumber = number;
    VisitState = VisitStateRecord{};
    VisitState.Sleeper = "7";
    InDirectory in(dir.path);
    ReadPlayer(VisitState.Player, me.name);
  }
  std::string Mine() const { return RecordAt(dir.Read("player.dat"), 0); }
  TempDir dir;
  std::vector<HostPlayer> players;
};

TEST_F(Sleeping, TheSleepNote) {
  const struct {
    const char* node;
    std::int16_t number;
    const char* note;
  } cases[] = {{"3", 12, "out.12"}, {"03", 12, "out.12"}, {"1", -1, "out.65535"}, {"12", 0, "out.0"}};
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    Start(c.node, {"Moth", 12, 30, 120, 4, 15000, 0}, c.number);
    dir.Write(c.note, "an old note that is much longer than the new one will be\r\n\r\n\r\n");
    SleepInHouse();
    EXPECT_EQ(dir.Read(c.note), CrLf({"`8is sleeping in the Duskmire.", Cwd() + "\\TROVDM.EXE " + c.node})) << c.note;
    EXPECT_TRUE(VisitState.SleptTonight);
    EXPECT_EQ(VisitState.Sleeper.Str(), std::string(c.note).substr(4));
    EXPECT_EQ(Fake().sent, "") << "no screen output of its own";
    std::filesystem::remove(dir.File(c.note));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"player.dat"}) << "no lock, nothing else";
  }
}

// At the root of the file system the directory keeps its own separator, so
// the two separators stand together.  The game directory is made the root
// of a child's file system (chroot: root may, anyone else in a user
// namespace of its own).
TEST_F(Sleeping, TheSleepNoteAtTheRoot) {
  BoundedRun run = RunChildFor(20000, [&] {
    const std::string why = EnterChangedRoot(dir.path);
    if (!why.empty()) {
      std::fputs(why.c_str(), stderr);
      ::_exit(kCannotRunHere);
    }
    SleepInHouse();
  });
  if (run.end.exitCode == kCannotRunHere) GTEST_SKIP() << "no root of the file system of its own: " << run.err;
  ASSERT_EQ(run.end.exitCode, 0) << run.err;
  EXPECT_EQ(dir.Read("out.12"), CrLf({"`8is sleeping in the Duskmire.", "/\\TROVDM.EXE 3"}));
}

// A note that cannot be written whole is not written at all: the note
// that was there stays as it was, or there is none, never an empty or cut
// note (which would show the player asleep until they call again), and no
// temporary file is left.
TEST_F(Sleeping, ASleepNoteThatCannotBeWrittenIsARunTimeError) {
  const std::string old = CrLf({"`8is sleeping in the Duskmire.", "/bbs\\TROVDM.EXE 2"});
  const struct {
    const char* what;
    FileCall call;
    int err;
    int code;
  } faults[] = {
      {"a read-only disk", FileCall::Create, EROFS, 150},
      {"a full disk", FileCall::Write, ENOSPC, 101},
      {"a write that never reaches the disk", FileCall::Sync, EIO, 101},
  };
  InDirectory in(dir.path);
  for (const auto& f : faults) {
    for (bool noteBefore : {false, true}) {
      if (noteBefore) dir.Write("out.12", old);
      EXPECT_EXIT(
          {
            FileInjectFault(f.call, 1, f.err);
            SleepInHouse();
          },
          ::testing::ExitedWithCode(f.code), "Runtime error " + std::to_string(f.code) + ": .* \\(out\\.12\\)")
          << f.what;
      if (noteBefore) {
        EXPECT_EQ(dir.Read("out.12"), old) << f.what << ": the old note stays";
      } else {
        EXPECT_FALSE(dir.Exists("out.12")) << f.what << ": no note";
      }
      std::vector<std::string> names{"player.dat"};
      if (noteBefore) names.push_back("out.12");
      EXPECT_EQ(Sorted(dir.Names()), Sorted(names)) << f.what << ": nothing left over";
      std::filesystem::remove(dir.File("out.12"));
    }
  }
}

// The ghost at the window: it works on a fresh copy of the attacker's
// record, so a change the host made since the visit began survives.
TEST_F(Sleeping, TheGhostAtTheWindow) {
  const struct {
    const char* what;
    std::int16_t hitPoints;
    DrawWant draw;
    std::int16_t hitPointsAfter;
    std::uint8_t statusAfter;
    bool dies;
  } cases[] = {
      {.what = "strong: weak afterwards",
       .hitPoints = 30,
       .draw = SneakFails,
       .hitPointsAfter = 1,
       .statusAfter = 0,
       .dies = false},
      {.what = "two hit points: one left",
       .hitPoints = 2,
       .draw = SneakFails,
       .hitPointsAfter = 1,
       .statusAfter = 0,
       .dies = false},
      {.what = "one hit point: dead",
       .hitPoints = 1,
       .draw = SneakFails,
       .hitPointsAfter = 1,
       .statusAfter = 5,
       .dies = true},
      {.what = "no hit points: dead",
       .hitPoints = 0,
       .draw = SneakFails,
       .hitPointsAfter = 0,
       .statusAfter = 5,
       .dies = true},
      {.what = "below nothing: dead",
       .hitPoints = -5,
       .draw = SneakFails,
       .hitPointsAfter = -5,
       .statusAfter = 5,
       .dies = true},
      {.what = "the ghost at 69 of 100",
       .hitPoints = 30,
       .draw = SneakRollIs<69>,
       .hitPointsAfter = 1,
       .statusAfter = 0,
       .dies = false},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    Start("3", {"Moth", 12, c.hitPoints, 120, 4, 15000, 0}, 12);
    // The host game changes the player's gold while the visit goes on.
    std::string file = dir.Read("player.dat");
    std::string hosts = WithFields(RecordAt(file, 0), c.hitPoints, 120, 99, 4, 0);
    dir.Write("player.dat", hosts + RecordAt(file, 1));
    MoveClockToDraw(c.draw);
    Type("x");
    SneakAttack();
    EXPECT_EQ(Fake().sent, kWindow + kWeak + (c.dies ? kDead : "")) << c.what;
    EXPECT_EQ(Script().empty(), c.dies) << c.what << ": a key is awaited only by the dead";
    EXPECT_TRUE(SameBytes(Mine(), WithFields(hosts, c.hitPointsAfter, 120, 99, 4, c.statusAfter))) << c.what;
    EXPECT_TRUE(SameBytes(RecordAt(dir.Read("player.dat"), 1), RecordAt(file, 1))) << c.what;
    EXPECT_EQ(VisitState.OutsideChoice.Str(), "2") << c.what << ": back to town";
    EXPECT_EQ(VisitState.Sleeper.Str(), "7") << c.what;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"player.dat"}) << c.what;
  }
}

// The sleeper is driven out: the sleep note goes, five lines go to the
// sleeper's mail, and the place is the attacker's for now.
TEST_F(Sleeping, TheSleeperIsDrivenOut) {
  const struct {
    const char* what;
    const char* sleeper;
    bool forced;
    DrawWant draw;
    bool noteThere;
    std::string mailBefore;  // "-": no mail file yet
  } cases[] = {
      {.what = "by chance",
       .sleeper = "7",
       .forced = false,
       .draw = SneakWorks,
       .noteThere = true,
       .mailBefore = "`7 An old letter\r\n"},
      {.what = "at 70 of 100",
       .sleeper = "7",
       .forced = false,
       .draw = SneakRollIs<70>,
       .noteThere = true,
       .mailBefore = ""},
      {.what = "by the hidden phrase, whatever the draw",
       .sleeper = "7",
       .forced = true,
       .draw = SneakFails,
       .noteThere = true,
       .mailBefore = "-"},
      {.what = "no sleep note, no mail file",
       .sleeper = "0",
       .forced = false,
       .draw = SneakWorks,
       .noteThere = false,
       .mailBefore = "-"},
      {.what = "the highest number",
       .sleeper = "65535",
       .forced = false,
       .draw = SneakWorks,
       .noteThere = true,
       .mailBefore = "x\r\n"},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    Start("3", {"Moth", 12, 30, 120, 4, 15000, 0}, 12);
    VisitState.Sleeper = c.sleeper;
    VisitState.ForcedSneak = c.forced;
    std::string note = std::string("out.") + c.sleeper;
    std::string mail = std::string("mail") + c.sleeper + ".dat";
    if (c.noteThere) dir.Write(note, CrLf({"`8is sleeping in the Duskmire.", "/bbs/game\\TROVDM.EXE 2"}));
    if (c.mailBefore != "-") dir.Write(mail, c.mailBefore);
    std::string before = dir.Read("player.dat");
    MoveClockToDraw(c.draw);
    Type("x");
    SneakAttack();
    EXPECT_EQ(Fake().sent, kWindow + kBoo) << c.what;
    EXPECT_TRUE(Script().empty()) << c.what;
    EXPECT_FALSE(dir.Exists(note)) << c.what;
    std::string mailAfter = dir.Read(mail);
    EXPECT_EQ(mailAfter, (c.mailBefore == "-" ? "" : c.mailBefore) + MailFrom("Moth")) << c.what;
    // The rule line: 81 characters, 38 minus and 37 equals signs.
    std::size_t from = mailAfter.find("`8 ");
    std::string rule = mailAfter.substr(from, mailAfter.find("\r\n", from) - from);
    EXPECT_EQ(rule.size(), 81u) << c.what;
    EXPECT_EQ(std::count(rule.begin(), rule.end(), '-'), 38) << c.what;
    EXPECT_EQ(std::count(rule.begin(), rule.end(), '='), 37) << c.what;
    EXPECT_EQ(VisitState.Sleeper.Str(), "12") << c.what;
    EXPECT_TRUE(SameBytes(dir.Read("player.dat"), before)) << c.what << ": the attacker's record is not touched";
    EXPECT_EQ(Sorted(dir.Names()), Sorted({"player.dat", mail})) << c.what << ": no lock is left";
    std::filesystem::remove(dir.File(mail));
  }
}

TEST_F(Sleeping, AMailFileThatCannotBeMadeIsARunTimeError) {
  InDirectory in(dir.path);
  EXPECT_EXIT(
      {
        MoveClockToDraw(SneakWorks);
        Type("x");
        FileInjectFault(FileCall::Create, 2, EACCES);  // the first is the mail file's lock
        SneakAttack();
      },
      ::testing::ExitedWithCode(5), "Runtime error 5");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"player.dat"}) << "the lock is given back on the way out";
}

// The sleep note and the mail file are made by name in the game directory,
// which other users may write: a link planted under such a name (to a file
// outside, or to one that does not exist yet) is never written through,
// and a FIFO there never holds the visit.  The visit ends with "access
// denied" for the file, and nothing outside changes.
TEST_F(Sleeping, APlantedLinkOrFifoIsNeverWrittenThrough) {
  TempDir outside;
  enum class Planted { LinkToAFile, LinkToNothing, Fifo };
  const struct {
    const char* what;
    const char* name;
    Planted planted;
    bool sneak;  // driving the sleeper 7 out, else sleeping
  } cases[] = {
      {"the sleep note, a link to a file outside", "out.12", Planted::LinkToAFile, false},
      {"the sleep note, a link to a file not yet there", "out.12", Planted::LinkToNothing, false},
      {"the sleep note, a FIFO", "out.12", Planted::Fifo, false},
      {"the mail, a link to a file outside", "mail7.dat", Planted::LinkToAFile, true},
      {"the mail, a link to a file not yet there", "mail7.dat", Planted::LinkToNothing, true},
      {"the mail, a FIFO", "mail7.dat", Planted::Fifo, true},
  };
  for (const auto& c : cases) {
    Start("3", {"Moth", 12, 30, 120, 4, 15000, 0}, 12);
    outside.Clear();
    outside.Write("victim", "not the module's\r\n");
    if (c.planted == Planted::LinkToAFile) {
      ASSERT_EQ(::symlink(outside.File("victim").c_str(), dir.File(c.name).c_str()), 0);
    }
    if (c.planted == Planted::LinkToNothing) {
      ASSERT_EQ(::symlink(outside.File("made").c_str(), dir.File(c.name).c_str()), 0);
    }
    if (c.planted == Planted::Fifo) {
      ASSERT_EQ(::mkfifo(dir.File(c.name).c_str(), 0644), 0);
    }
    if (c.sneak) {
      MoveClockToDraw(SneakWorks);
      Type("x");
    }
    BoundedRun run = RunChildFor(20000, [&] {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      if (c.sneak) {
        SneakAttack();
      } else {
        SleepInHouse();
      }
    });
    EXPECT_FALSE(run.end.stuck) << c.what;
    EXPECT_EQ(run.end.exitCode, 5) << c.what << "\n" << run.err;
    EXPECT_NE(run.err.find(std::string("Runtime error 5: file access denied (") + c.name + ")"), std::string::npos)
        << c.what << ": " << run.err;
    EXPECT_EQ(outside.Names(), std::vector<std::string>{"victim"}) << c.what << ": nothing made outside";
    EXPECT_EQ(outside.Read("victim"), "not the module's\r\n") << c.what;
    EXPECT_EQ(Sorted(dir.Names()), Sorted({"player.dat", c.name})) << c.what << ": the lock is given back";
    std::filesystem::remove(dir.File(c.name));
  }
}

// The sleeper record is a file anyone with access to the game directory
// can edit: only a plain number from 0 to 65535 names the sleep note and
// the mail file; any other text names no file at all.
TEST_F(Sleeping, OnlyAPlainNumberNamesFiles) {
  using namespace std::string_literals;
  const struct {
    std::string sleeper;
    bool names;
  } cases[] = {{"0", true},      {"7", true},       {"65535", true}, {"007", true},     {"65536", false},
               {"99999", false}, {"123456", false}, {"-1", false},   {"+7", false},     {" 7", false},
               {"7 ", false},    {"", false},       {"NONE", false}, {"x/../7", false}, {"../7", false},
               {"7/", false},    {"1e3", false},    {"$7", false},   {"7\0"s, false},   {"\xb7", false}};
  for (const auto& c : cases) EXPECT_EQ(SleeperNamesFiles(c.sleeper), c.names) << "'" << c.sleeper << "'";
}

TEST_F(Sleeping, AnEditedSleeperRecordTouchesNoFile) {
  // Files an edited record might point the attack at.
  ::mkdir(dir.File("out.x").c_str(), 0755);
  ::mkdir(dir.File("mailx").c_str(), 0755);
  const char* decoys[] = {"7", "out.7 ", "mail7 .dat", "out.65536", "mail65536.dat", "out.", "mail.dat"};
  for (const char* decoy : decoys) dir.Write(decoy, "the host's\r\n");
  const char* sleepers[] = {"x/../7", "7 ", "65536", "", "../", "-0"};
  InDirectory in(dir.path);
  for (const char* sleeper : sleepers) {
    Start("3", {"Moth", 12, 30, 120, 4, 15000, 0}, 12);
    std::vector<std::string> before = Sorted(dir.Names());
    VisitState.Sleeper = sleeper;
    MoveClockToDraw(SneakWorks);
    Type("x");
    SneakAttack();
    EXPECT_EQ(Sorted(dir.Names()), before) << "'" << sleeper << "'";
    for (const char* decoy : decoys) EXPECT_EQ(dir.Read(decoy), "the host's\r\n") << "'" << sleeper << "' " << decoy;
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out.x")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("mailx")));
    EXPECT_EQ(Fake().sent, kWindow + kBoo) << "the caller sees the attack work";
    EXPECT_EQ(VisitState.Sleeper.Str(), "12");
  }
}

}  // namespace
