// The module's memory between visits, as the next visitor and the other
// nodes find it: the daily list and the sleeper record after a load and a
// save, visits on two nodes that overlap, and the closing text on the way
// back to town as the caller gets it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "game/sleeping.h"
#include "game/visit_state.h"
#include "hostfiles/dropinfo.h"
#include "hostfiles/lockfile.h"
#include "platform/files.h"
#include "tests/support/door_fixture.h"
#include "tests/support/game_dir.h"

namespace {

const std::vector<HostPlayer> kPlayers = {{"Moth", 12, 85, 120, 4, 15000, 0},
                                          {"Grimwald", 30, 400, 450, 11, 990000, 0}};

void Visitor(const char* name, std::int16_t number) {
  DropInfo.PlayerName = name;
  DropInfo.PlayerNumber = number;
  VisitState = VisitStateRecord{};
}

class ModuleState : public ::testing::Test {
 protected:
  void SetUp() override {
    ArmDoor(false, 3);
    Visitor("Moth", 12);
    dir.Write("player.dat", PlayerFileBytes(kPlayers));
  }
  void TearDown() override { ReleaseAllLocks(); }
  // Only the given files of the module (and the player file) are there: no
  // lock is left, nothing else is made.
  void ExpectFiles(std::vector<std::string> names) const {
    names.push_back("player.dat");
    std::sort(names.begin(), names.end());
    std::vector<std::string> found = dir.Names();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
  }
  TempDir dir;
};

TEST_F(ModuleState, TodayAsText) {
  const struct {
    DateTime date;
    const char* text;
  } cases[] = {{{1996, 3, 7, 12, 0, 0, 0}, "3/7/1996"},
               {{1995, 12, 25, 23, 59, 59, 99}, "12/25/1995"},
               {{2000, 1, 1, 0, 0, 0, 0}, "1/1/2000"},
               {{2024, 10, 5, 8, 0, 0, 0}, "10/5/2024"}};
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    ClockUseFake(c.date);
    VisitState = VisitStateRecord{};
    LoadVisitState();
    EXPECT_EQ(VisitState.Today.Str(), c.text);
  }
}

TEST_F(ModuleState, TheDailyListAsLoaded) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "Player" + std::to_string(i) + "\r\n";
  const struct {
    const char* what;
    bool exists;
    std::string text;
    const char* date;
    bool searched, listed;
  } cases[] = {
      {"no list yet", false, "", "", false, false},
      {"today, with the name", true, CrLf({"3/7/1996", "Grimwald", "Moth"}), "3/7/1996", true, true},
      {"today, without it", true, CrLf({"3/7/1996", "Grimwald"}), "3/7/1996", false, false},
      {"today, in another case", true, CrLf({"3/7/1996", "MOTH", "moth"}), "3/7/1996", false, false},
      {"today, with a blank after it", true, CrLf({"3/7/1996", "Moth "}), "3/7/1996", false, false},
      {"yesterday, with the name", true, CrLf({"3/6/1996", "Moth"}), "3/6/1996", false, true},
      {"a date with a leading zero", true, CrLf({"03/07/1996", "Moth"}), "03/07/1996", false, true},
      {"an empty file", true, "", "", false, false},
      {"the date line only, no line end", true, "3/7/1996", "3/7/1996", false, false},
      {"the name last, without a line end", true, "3/7/1996\r\nGrimwald\r\nMoth", "3/7/1996", true, true},
      {"a huge list", true, "3/7/1996\r\n" + many + "Moth\r\n" + many, "3/7/1996", true, true},
      {"binary", true, std::string("3/7/1996\r\n\0\xff\x1b\r\nMoth\r\n", 21), "3/7/1996", true, true},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    std::filesystem::remove(dir.File("trovdm.dat"));
    if (c.exists) dir.Write("trovdm.dat", c.text);
    VisitState = VisitStateRecord{};
    LoadVisitState();
    EXPECT_EQ(VisitState.DailyDate.Str(), c.date) << c.what;
    EXPECT_EQ(VisitState.SearchedToday, c.searched) << c.what;
    EXPECT_EQ(VisitState.AlreadyListed, c.listed) << c.what;
    if (c.exists) {
      EXPECT_EQ(dir.Read("trovdm.dat"), c.text) << c.what << ": the load changes nothing";
    }
    EXPECT_FALSE(dir.Exists("trovdm.dat") && !c.exists) << c.what << ": the load makes no list";
  }
}

TEST_F(ModuleState, LinesAreReadUpTo255Characters) {
  std::string name(255, 'A');
  DropInfo.PlayerName = name;
  dir.Write("trovdm.dat", CrLf({"3/7/1996" + std::string(300, ' '), name + "BEYOND"}));
  InDirectory in(dir.path);
  LoadVisitState();
  EXPECT_EQ(VisitState.DailyDate.Str(), "3/7/1996" + std::string(247, ' '));
  EXPECT_FALSE(VisitState.SearchedToday) << "a cut date line is not today";
  EXPECT_TRUE(VisitState.AlreadyListed) << "the name line cut at 255 is the name";
}

TEST_F(ModuleState, TheSleeperRecordAsLoaded) {
  const struct {
    const char* what;
    bool exists;
    std::string text;
    std::string sleeper;
    std::string fileAfter;
  } cases[] = {
      {"no record yet: made", false, "", "NONE", "NONE\r\n"},
      {"NONE", true, "NONE\r\n", "NONE", "NONE\r\n"},
      {"a sleeper", true, "7\r\n", "7", "7\r\n"},
      {"empty", true, "", "NONE", ""},
      {"an empty line", true, "\r\n", "NONE", "\r\n"},
      {"one blank", true, " \r\n", "NONE", " \r\n"},
      {"two blanks", true, "  \r\n", "  ", "  \r\n"},
      {"more lines", true, "12\r\n7\r\n", "12", "12\r\n7\r\n"},
      {"a huge line", true, std::string(100000, '9'), std::string(255, '9'), std::string(100000, '9')},
      {"binary", true, std::string("\0\x01\xfe", 3), std::string("\0\x01\xfe", 3), std::string("\0\x01\xfe", 3)},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    std::filesystem::remove(dir.File("dmstay.dat"));
    if (c.exists) dir.Write("dmstay.dat", c.text);
    VisitState = VisitStateRecord{};
    LoadVisitState();
    EXPECT_EQ(VisitState.Sleeper.Str(), c.sleeper) << c.what;
    EXPECT_EQ(dir.Read("dmstay.dat"), c.fileAfter) << c.what;
  }
  ExpectFiles({"dmstay.dat"});
}

TEST_F(ModuleState, TheLoadReadsThePlayersRecord) {
  InDirectory in(dir.path);
  Visitor("GRIMWALD", 2);
  LoadVisitState();
  EXPECT_TRUE(SameBytes(std::string(VisitState.Player.bytes.begin(), VisitState.Player.bytes.end()),
                        RecordAt(PlayerFileBytes(kPlayers), 1)));
}

// One visit on its own: what the save leaves for the next visitor.
TEST_F(ModuleState, WhatTheSaveLeaves) {
  const struct {
    const char* what;
    bool listExists;
    std::string list;
    std::string sleeper;
    bool searched, slept, droveOut;
    std::string listAfter;  // empty: no list
    std::string sleeperAfter;
  } cases[] = {
      {"first visit ever, a search", false, "", "", true, false, false, CrLf({"3/7/1996", "Moth"}), "NONE\r\n"},
      {"first visit ever, no search", false, "", "", false, false, false, "", "NONE\r\n"},
      {"first visit ever, slept", false, "", "", true, true, false, CrLf({"3/7/1996", "Moth"}), "12\r\n"},
      {"yesterday's list with the name", true, CrLf({"3/6/1996", "Grimwald", "Moth"}), "NONE\r\n", true, false, false,
       CrLf({"3/7/1996", "Moth"}), "NONE\r\n"},
      {"today's list of others", true, CrLf({"3/7/1996", "Grimwald"}), "NONE\r\n", true, false, false,
       CrLf({"3/7/1996", "Grimwald", "Moth"}), "NONE\r\n"},
      {"no search: the list is not touched", true, CrLf({"3/5/1996", "Grimwald"}), "NONE\r\n", false, false, false,
       CrLf({"3/5/1996", "Grimwald"}), "NONE\r\n"},
      {"slept here yesterday, leaves", true, CrLf({"3/6/1996", "Moth"}), "12\r\n", false, false, false,
       CrLf({"3/6/1996", "Moth"}), "NONE\r\n"},
      {"slept here yesterday, sleeps again", true, CrLf({"3/6/1996"}), "12\r\n", false, true, false, CrLf({"3/6/1996"}),
       "12\r\n"},
      {"drove the sleeper out, leaves", false, "", "7\r\n", false, false, true, "", "NONE\r\n"},
      {"drove the sleeper out, sleeps", false, "", "7\r\n", false, true, true, "", "12\r\n"},
      {"another sleeps there", false, "", "7\r\n", true, false, false, CrLf({"3/7/1996", "Moth"}), "7\r\n"},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    for (const char* name : {"trovdm.dat", "dmstay.dat", "out.12"}) std::filesystem::remove(dir.File(name));
    if (c.listExists) dir.Write("trovdm.dat", c.list);
    if (!c.sleeper.empty()) dir.Write("dmstay.dat", c.sleeper);
    Visitor("Moth", 12);
    LoadVisitState();
    // What the events would have done during the visit.
    if (c.searched) VisitState.SearchedToday = true;
    if (c.droveOut) VisitState.Sleeper = OwnNumber();
    if (c.slept) SleepInHouse();
    SaveVisitState();
    EXPECT_EQ(dir.Exists("trovdm.dat"), !c.listAfter.empty()) << c.what;
    if (!c.listAfter.empty()) {
      EXPECT_EQ(dir.Read("trovdm.dat"), c.listAfter) << c.what;
    }
    EXPECT_EQ(dir.Read("dmstay.dat"), c.sleeperAfter) << c.what;
    EXPECT_EQ(VisitState.Sleeper.Str() == "12", c.slept) << c.what
                                                         << ": in memory, the sleeper is the player "
                                                            "exactly when the player slept";
    EXPECT_FALSE(dir.Exists("trovdm.daX") || dir.Exists("dmstay.daX")) << c.what;
  }
}

// A rewrite that fails part of the way (the disk full at the write, the
// flush or the close) leaves the old file whole: the new one is made under
// a temporary name and only put in place once it is complete.
TEST_F(ModuleState, AFailedRewriteLeavesTheOldFileWhole) {
  const struct {
    const char* what;
    bool slept;  // the sleeper record is rewritten; otherwise the daily list
    FileCall call;
    int nth;
  } cases[] = {
      {"sleeper record, write", true, FileCall::Write, 1},
      {"sleeper record, flush", true, FileCall::Sync, 1},
      {"sleeper record, rename", true, FileCall::Rename, 1},
      {"daily list of another day, write", false, FileCall::Write, 1},
      {"daily list of another day, flush", false, FileCall::Sync, 1},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    dir.Write("dmstay.dat", "7\r\n");
    dir.Write("trovdm.dat", "1/1/1990\r\nOld Bartholomew\r\n");
    EXPECT_EXIT(
        {
          Visitor("Moth", 12);
          LoadVisitState();
          VisitState.SearchedToday = !c.slept;
          VisitState.SleptTonight = c.slept;
          FileInjectFault(c.call, c.nth, ENOSPC);
          SaveVisitState();
        },
        ::testing::ExitedWithCode(101), "Runtime error 101: disk write error")
        << c.what;
    EXPECT_EQ(dir.Read("dmstay.dat"), "7\r\n") << c.what;
    EXPECT_EQ(dir.Read("trovdm.dat"), "1/1/1990\r\nOld Bartholomew\r\n") << c.what;
    EXPECT_FALSE(dir.Exists("dmstay.new") || dir.Exists("trovdm.new")) << c.what;
  }
}

TEST_F(ModuleState, AFullDiskAtTheSaveIsARunTimeError) {
  const struct {
    FileCall call;
    int nth;
    int code;
  } cases[] = {{FileCall::Write, 1, 101}, {FileCall::Create, 2, 101}, {FileCall::Close, 2, 101}};
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    dir.Write("dmstay.dat", "7\r\n");
    EXPECT_EXIT(
        {
          Visitor("Moth", 12);
          LoadVisitState();
          VisitState.SearchedToday = true;
          FileInjectFault(c.call, c.nth, ENOSPC);
          SaveVisitState();
        },
        ::testing::ExitedWithCode(c.code), "Runtime error")
        << static_cast<int>(c.call);
    EXPECT_FALSE(dir.Exists("trovdm.daX") || dir.Exists("dmstay.daX")) << "the locks are given back on the way out";
  }
  // The sleeper record's create is tried twice before it counts as failed.
  dir.Write("dmstay.dat", "12\r\n");
  Visitor("Moth", 12);
  LoadVisitState();
  FileInjectFault(FileCall::Create, 2, EACCES);  // the first is the lock's
  SaveVisitState();
  EXPECT_EQ(dir.Read("dmstay.dat"), "NONE\r\n");
  FileClearFaults();
}

// A node whose visit waits between its load and its save until the test
// lets it go on, so that two visits can overlap in a chosen order.
struct SteppedVisit {
  pid_t pid = -1;
  int go[2] = {-1, -1};
  int done[2] = {-1, -1};
};

template <class During>
SteppedVisit StartVisit(const TempDir& dir, const char* name, std::int16_t number, During during) {
  SteppedVisit v;
  if (::pipe(v.go) != 0 || ::pipe(v.done) != 0) return v;
  v.pid = StartChild([&] {
    if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
    Visitor(name, number);
    LoadVisitState();
    char step = 'L';
    (void)!::write(v.done[1], &step, 1);
    if (::read(v.go[0], &step, 1) != 1) ::_exit(92);
    during();
    SaveVisitState();
  });
  char step = 0;
  (void)!::read(v.done[0], &step, 1);  // loaded
  return v;
}

int FinishVisit(SteppedVisit& v) {
  char step = 'G';
  (void)!::write(v.go[1], &step, 1);
  int code = WaitChild(v.pid).exitCode;
  for (int fd : {v.go[0], v.go[1], v.done[0], v.done[1]}) ::close(fd);
  return code;
}

void Search() { VisitState.SearchedToday = true; }
void Sleep() { SleepInHouse(); }
void DriveOut() { VisitState.Sleeper = OwnNumber(); }
void DriveOutAndSleep() {
  VisitState.Sleeper = OwnNumber();
  SleepInHouse();
}
void Nothing() {}

// Two visits overlap: B loads after A loaded and saves before A saves.
// Each save keeps what the other changed.
TEST_F(ModuleState, TwoVisitsThatOverlap) {
  const struct {
    const char* what;
    std::string list, sleeper;
    void (*a)();
    void (*b)();
    std::string listAfter, sleeperAfter;
  } cases[] = {
      {"two first searches of a new day", CrLf({"3/6/1996", "Moth"}), "NONE\r\n", Search, Search,
       CrLf({"3/7/1996", "Grimwald", "Moth"}), "NONE\r\n"},
      {"two first searches ever", "", "", Search, Search, CrLf({"3/7/1996", "Grimwald", "Moth"}), "NONE\r\n"},
      {"two searches on a day", CrLf({"3/7/1996", "Tansy"}), "NONE\r\n", Search, Search,
       CrLf({"3/7/1996", "Tansy", "Grimwald", "Moth"}), "NONE\r\n"},
      {"the other sleeps while this one only searches", "", "NONE\r\n", Search, Sleep, CrLf({"3/7/1996", "Moth"}),
       "2\r\n"},
      {"the other drives the sleeper out and sleeps; this one drove out too", "", "7\r\n", DriveOut, DriveOutAndSleep,
       "", "2\r\n"},
      {"the other drives this sleeper out and sleeps while this one leaves", "", "12\r\n", Nothing, DriveOutAndSleep,
       "", "2\r\n"},
      {"the other drives this sleeper out and leaves", "", "12\r\n", Nothing, DriveOut, "", "NONE\r\n"},
      {"both sleep: the later save wins", "", "NONE\r\n", Sleep, Sleep, "", "12\r\n"},
      {"the other only looks", CrLf({"3/7/1996"}), "7\r\n", DriveOut, Nothing, CrLf({"3/7/1996"}), "NONE\r\n"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"trovdm.dat", "dmstay.dat"}) std::filesystem::remove(dir.File(name));
    if (!c.list.empty()) dir.Write("trovdm.dat", c.list);
    if (!c.sleeper.empty()) dir.Write("dmstay.dat", c.sleeper);
    SteppedVisit a = StartVisit(dir, "Moth", 12, c.a);
    SteppedVisit b = StartVisit(dir, "Grimwald", 2, c.b);
    EXPECT_EQ(FinishVisit(b), 0) << c.what;
    EXPECT_EQ(FinishVisit(a), 0) << c.what;
    EXPECT_EQ(dir.Exists("trovdm.dat") ? dir.Read("trovdm.dat") : "", c.listAfter) << c.what;
    EXPECT_EQ(dir.Read("dmstay.dat"), c.sleeperAfter) << c.what;
  }
}

// The closing text as the caller gets it.
TEST_F(ModuleState, ThePartingText) {
  const std::string grey = Esc("[0;37;40m");
  const std::string dark = Esc("[1;30;40m");
  const std::string anyKey = dark + "              <=-" + grey + " Any KEY to Continue " + dark + "-=> ";
  const std::string spine = grey + " \r\n" +
                            " Your spine shivers as you hear what sound like screams coming from inside\r\n"
                            " the old house.  Your pace quickens with each strange sound you here, until\r\n"
                            " you are home, safe and sound.\r\n"
                            " \r\n" +
                            anyKey;
  const std::string stay = grey + " \r\n" +
                           " You are determined to stay the night, besides, your enemies cannot touch\r\n"
                           " you here.  They wouldn't DARE enter this house.  Still, in the back of\r\n"
                           " your mind, you wonder what kind of creatures might roam these halls at\r\n"
                           " night?  You hear muffled screams, maybe this wasn't such a good idea...\r\n"
                           " \r\n" +
                           anyKey;
  const struct {
    const char* what;
    const char* sleeper;
    std::int16_t number;
    std::uint8_t status;
    std::string sent;
    bool keyAwaited;
  } cases[] = {
      {"nobody sleeps here", "NONE", 12, 0, spine, true},
      {"another sleeps here", "7", 12, 0, spine, true},
      {"the player sleeps here", "12", 12, 0, stay, true},
      {"number 65535 sleeps here", "65535", -1, 0, stay, true},
      {"the player died in the house", "NONE", 12, 5, grey, false},
      {"another state of the host's", "7", 12, 1, grey, false},
  };
  for (const auto& c : cases) {
    ArmDoor(false, 3);
    Visitor("Moth", c.number);
    VisitState.Sleeper = c.sleeper;
    VisitState.Player.SetStatus(c.status);
    CallerTypes("x");
    DateTime before = ClockNow();
    ShowPartingText();
    EXPECT_EQ(Fake().sent, c.sent) << c.what;
    EXPECT_EQ(Fake().typed.empty(), c.keyAwaited) << c.what;
    std::int32_t waited = (ClockNow().second - before.second) * 100 + ClockNow().hundredths - before.hundredths;
    EXPECT_EQ(waited >= 250, c.keyAwaited) << c.what << ": two and a half seconds before the key prompt";
  }
}

}  // namespace
