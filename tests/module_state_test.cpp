// The module's memory between visits, as the next visitor and the other
// nodes find it: the daily list and the sleeper record after a load and a
// save, visits on two nodes that overlap, and the closing text on the way
// back to town as the caller gets it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game/sleeping.h"
#include "game/visit_state.h"
#include "hostfiles/dropinfo.h"
#include "hostfiles/lockfile.h"
#include "platform/dos/files.h"
#include "tests/support/door_fixture.h"
#include "tests/support/game_dir.h"
#include "tests/support/owners.h"

namespace {

// The order counts: Moth is record 0 of the player file and Grimwald record 1, and the tests pick
// the expected bytes by that position with RecordAt.
const std::vector<HostPlayer> kPlayers = {{"Moth", 12, 85, 120, 4, 15000, 0},
                                          {"Grimwald", 30, 400, 450, 11, 990000, 0}};

// Makes the given player the one at the door and blanks the whole visit state, so nothing of an
// earlier case can pass for something the load found. Anything a test sets in VisitState has to
// come after this call.
void Visitor(const char* name, std::int16_t number) {
  DropInfo.PlayerName = name;
  DropInfo.PlayerNumber = number;
  VisitState = VisitStateRecord{};
}

// Each test gets its own temporary directory with a player file of two records and starts as Moth,
// number 12. The daily list (trovdm.dat) and the sleeper record (dmstay.dat) are absent until a
// test writes them or the module makes them.
class ModuleState : public ::testing::Test {
 protected:
  // Apart from TodayAsText, the tests set no date themselves: they count on today being 3/7/1996
  // once this has run. A change of that date means changing the expected lists throughout.
  void SetUp() override {
    ArmDoor(false, 3);
    Visitor("Moth", 12);
    dir.Write("player.dat", PlayerFileBytes(kPlayers));
  }
  // Most tests load and save in the test process itself, so a lock still held there would outlive
  // the test without this.
  void TearDown() override { ReleaseAllLocks(); }
  // Only the given files of the module (and the player file) are there: no
  // lock is left, nothing else is made.
  void ExpectFiles(std::vector<std::string> names) const {
    // The list is taken by value so that the player file can be added and the names sorted here.
    // Both sides are sorted because the comparison is of whole vectors: a missing file and a
    // surplus one both fail, and the order on disk does not matter.
    names.push_back("player.dat");
    std::sort(names.begin(), names.end());
    std::vector<std::string> found = dir.Names();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
  }
  TempDir dir;
};

// Month and day carry no leading zero and the year has four digits. The exact form matters because
// the daily list's first line is compared with this text: 3/7/1996 is today, 03/07/1996 is not.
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
    // Today is blanked before each load, so the text checked is the one this load made from the
    // fake clock, not the last case's.
    VisitState = VisitStateRecord{};
    LoadVisitState();
    EXPECT_EQ(VisitState.Today.Str(), c.text);
  }
}

// Two separate answers come from the list. AlreadyListed asks only whether a line after the date
// equals the player's name exactly, in case and in trailing blanks; SearchedToday also needs the
// first line to be today's date. So 3/6/1996 followed by Moth gives listed but not searched.
TEST_F(ModuleState, TheDailyListAsLoaded) {
  std::string many;
  // None of these 20000 names equals Moth. The huge list has them both before and after the real
  // name, so the search has to go on far past the start of the file to find it.
  for (int i = 0; i < 20000; ++i) many += "Player" + std::to_string(i) + "\r\n";
  // The binary case passes its length, 21, because the text holds a zero byte at which a plain C
  // string would end: 10 for the date line, 5 for the line of odd bytes, 6 for the name line.
  const struct {
    const char* what;
    bool exists;
    std::string text;
    const char* date;
    bool searched, listed;
  } cases[] = {
      {.what = "no list yet", .exists = false, .text = "", .date = "", .searched = false, .listed = false},
      {.what = "today, with the name",
       .exists = true,
       .text = CrLf({"3/7/1996", "Grimwald", "Moth"}),
       .date = "3/7/1996",
       .searched = true,
       .listed = true},
      {.what = "today, without it",
       .exists = true,
       .text = CrLf({"3/7/1996", "Grimwald"}),
       .date = "3/7/1996",
       .searched = false,
       .listed = false},
      {.what = "today, in another case",
       .exists = true,
       .text = CrLf({"3/7/1996", "MOTH", "moth"}),
       .date = "3/7/1996",
       .searched = false,
       .listed = false},
      {.what = "today, with a blank after it",
       .exists = true,
       .text = CrLf({"3/7/1996", "Moth "}),
       .date = "3/7/1996",
       .searched = false,
       .listed = false},
      {.what = "yesterday, with the name",
       .exists = true,
       .text = CrLf({"3/6/1996", "Moth"}),
       .date = "3/6/1996",
       .searched = false,
       .listed = true},
      {.what = "a date with a leading zero",
       .exists = true,
       .text = CrLf({"03/07/1996", "Moth"}),
       .date = "03/07/1996",
       .searched = false,
       .listed = true},
      {.what = "an empty file", .exists = true, .text = "", .date = "", .searched = false, .listed = false},
      {.what = "the date line only, no line end",
       .exists = true,
       .text = "3/7/1996",
       .date = "3/7/1996",
       .searched = false,
       .listed = false},
      {.what = "the name last, without a line end",
       .exists = true,
       .text = "3/7/1996\r\nGrimwald\r\nMoth",
       .date = "3/7/1996",
       .searched = true,
       .listed = true},
      {.what = "a huge list",
       .exists = true,
       .text = "3/7/1996\r\n" + many + "Moth\r\n" + many,
       .date = "3/7/1996",
       .searched = true,
       .listed = true},
      {.what = "binary",
       .exists = true,
       .text = std::string("3/7/1996\r\n\0\xff\x1b\r\nMoth\r\n", 21),
       .date = "3/7/1996",
       .searched = true,
       .listed = true},
  };
  // The module opens its files by bare name in the current directory, so the test has to stand in
  // the temporary one while it loads and saves.
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so this also serves the first case. Without
    // it a case with no list would find the previous case's.
    std::filesystem::remove(dir.File("trovdm.dat"));
    if (c.exists) dir.Write("trovdm.dat", c.text);
    VisitState = VisitStateRecord{};
    LoadVisitState();
    EXPECT_EQ(VisitState.DailyDate.Str(), c.date) << c.what;
    EXPECT_EQ(VisitState.SearchedToday, c.searched) << c.what;
    EXPECT_EQ(VisitState.AlreadyListed, c.listed) << c.what;
    // The file is compared byte for byte after the load, so a list of another day is left as it
    // is: starting a new one is the save's work, and only after a search.
    if (c.exists) {
      EXPECT_EQ(dir.Read("trovdm.dat"), c.text) << c.what << ": the load changes nothing";
    }
    EXPECT_FALSE(dir.Exists("trovdm.dat") && !c.exists) << c.what << ": the load makes no list";
  }
}

// Both lines are longer than the limit. The date line has 8 + 300 = 308 characters and keeps 8 +
// 247 = 255 of them; the name line has 255 + 6 = 261 and loses exactly BEYOND.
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

// NONE in memory stands for no sleeper, and an empty file, an empty line or a single blank is read
// as that too. Two blanks are kept as they are. Only the first line counts, up to 255 characters,
// and it is not checked for being a number.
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
    // Starting without the file is what makes the first case real: a missing record is the one
    // thing the load repairs on disk. The other cases check that an existing file keeps its bytes
    // even where memory says NONE.
    std::filesystem::remove(dir.File("dmstay.dat"));
    if (c.exists) dir.Write("dmstay.dat", c.text);
    VisitState = VisitStateRecord{};
    LoadVisitState();
    EXPECT_EQ(VisitState.Sleeper.Str(), c.sleeper) << c.what;
    EXPECT_EQ(dir.Read("dmstay.dat"), c.fileAfter) << c.what;
  }
  // Besides the record itself nothing has appeared: ten loads without a daily list have not made
  // one, and no lock file is left.
  ExpectFiles({"dmstay.dat"});
}

// The name in capitals still finds the record of Grimwald, so this lookup ignores case, unlike the
// search in the daily list. The whole record is compared, not just chosen fields.
TEST_F(ModuleState, TheLoadReadsThePlayersRecord) {
  InDirectory in(dir.path);
  Visitor("GRIMWALD", 2);
  LoadVisitState();
  EXPECT_TRUE(SameBytes(std::string(VisitState.Player.bytes.begin(), VisitState.Player.bytes.end()),
                        RecordAt(PlayerFileBytes(kPlayers), 1)));
}

// One visit on its own: what the save leaves for the next visitor.
TEST_F(ModuleState, WhatTheSaveLeaves) {
  // An empty sleeper means the case starts without the record, which the load then makes. The
  // flags are what happened during the visit: searched is what puts the name in the list, slept is
  // what puts the number in the record, and droveOut alone leaves the record at NONE.
  const struct {
    const char* what;
    bool listExists;
    std::string list;
    std::string sleeper;
    bool searched, slept, droveOut;
    std::string listAfter;  // empty: no list
    std::string sleeperAfter;
  } cases[] = {
      {.what = "first visit ever, a search",
       .listExists = false,
       .list = "",
       .sleeper = "",
       .searched = true,
       .slept = false,
       .droveOut = false,
       .listAfter = CrLf({"3/7/1996", "Moth"}),
       .sleeperAfter = "NONE\r\n"},
      {.what = "first visit ever, no search",
       .listExists = false,
       .list = "",
       .sleeper = "",
       .searched = false,
       .slept = false,
       .droveOut = false,
       .listAfter = "",
       .sleeperAfter = "NONE\r\n"},
      {.what = "first visit ever, slept",
       .listExists = false,
       .list = "",
       .sleeper = "",
       .searched = true,
       .slept = true,
       .droveOut = false,
       .listAfter = CrLf({"3/7/1996", "Moth"}),
       .sleeperAfter = "12\r\n"},
      {.what = "yesterday's list with the name",
       .listExists = true,
       .list = CrLf({"3/6/1996", "Grimwald", "Moth"}),
       .sleeper = "NONE\r\n",
       .searched = true,
       .slept = false,
       .droveOut = false,
       .listAfter = CrLf({"3/7/1996", "Moth"}),
       .sleeperAfter = "NONE\r\n"},
      {.what = "today's list of others",
       .listExists = true,
       .list = CrLf({"3/7/1996", "Grimwald"}),
       .sleeper = "NONE\r\n",
       .searched = true,
       .slept = false,
       .droveOut = false,
       .listAfter = CrLf({"3/7/1996", "Grimwald", "Moth"}),
       .sleeperAfter = "NONE\r\n"},
      {.what = "no search: the list is not touched",
       .listExists = true,
       .list = CrLf({"3/5/1996", "Grimwald"}),
       .sleeper = "NONE\r\n",
       .searched = false,
       .slept = false,
       .droveOut = false,
       .listAfter = CrLf({"3/5/1996", "Grimwald"}),
       .sleeperAfter = "NONE\r\n"},
      {.what = "slept here yesterday, leaves",
       .listExists = true,
       .list = CrLf({"3/6/1996", "Moth"}),
       .sleeper = "12\r\n",
       .searched = false,
       .slept = false,
       .droveOut = false,
       .listAfter = CrLf({"3/6/1996", "Moth"}),
       .sleeperAfter = "NONE\r\n"},
      {.what = "slept here yesterday, sleeps again",
       .listExists = true,
       .list = CrLf({"3/6/1996"}),
       .sleeper = "12\r\n",
       .searched = false,
       .slept = true,
       .droveOut = false,
       .listAfter = CrLf({"3/6/1996"}),
       .sleeperAfter = "12\r\n"},
      {.what = "drove the sleeper out, leaves",
       .listExists = false,
       .list = "",
       .sleeper = "7\r\n",
       .searched = false,
       .slept = false,
       .droveOut = true,
       .listAfter = "",
       .sleeperAfter = "NONE\r\n"},
      {.what = "drove the sleeper out, sleeps",
       .listExists = false,
       .list = "",
       .sleeper = "7\r\n",
       .searched = false,
       .slept = true,
       .droveOut = true,
       .listAfter = "",
       .sleeperAfter = "12\r\n"},
      {.what = "another sleeps there",
       .listExists = false,
       .list = "",
       .sleeper = "7\r\n",
       .searched = true,
       .slept = false,
       .droveOut = false,
       .listAfter = CrLf({"3/7/1996", "Moth"}),
       .sleeperAfter = "7\r\n"},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    // Out.12 belongs to number 12 and is left behind by a visit that slept, so it goes too, or the
    // next case would start with traces of this one.
    for (const char* name : {"trovdm.dat", "dmstay.dat", "out.12"}) std::filesystem::remove(dir.File(name));
    if (c.listExists) dir.Write("trovdm.dat", c.list);
    if (!c.sleeper.empty()) dir.Write("dmstay.dat", c.sleeper);
    Visitor("Moth", 12);
    // The load must come before the flags are applied: it sets the state from the files, and the
    // save then works from what was changed after it.
    LoadVisitState();
    // What the events would have done during the visit.
    if (c.searched) VisitState.SearchedToday = true;
    // Driving the sleeper out puts the player's own number in memory before it is known whether
    // the player will sleep. With 7 on disk, memory then says 12, and the save turns that into
    // NONE for a player who leaves or writes 12 for one who sleeps.
    if (c.droveOut) VisitState.Sleeper = OwnNumber();
    if (c.slept) SleepInHouse();
    SaveVisitState();
    EXPECT_EQ(dir.Exists("trovdm.dat"), !c.listAfter.empty()) << c.what;
    if (!c.listAfter.empty()) {
      EXPECT_EQ(dir.Read("trovdm.dat"), c.listAfter) << c.what;
    }
    EXPECT_EQ(dir.Read("dmstay.dat"), c.sleeperAfter) << c.what;
    // The save has to bring memory into line as well as the file. A player who drove the sleeper
    // out and left would otherwise still count as the one asleep here.
    EXPECT_EQ(VisitState.Sleeper.Str() == "12", c.slept) << c.what
                                                         << ": in memory, the sleeper is the player "
                                                            "exactly when the player slept";
    // The lock of each file has the file's name with an X as its last letter. Neither may be left,
    // or it would stand in the way of the next visit's save.
    EXPECT_FALSE(dir.Exists("trovdm.daX") || dir.Exists("dmstay.daX")) << c.what;
  }
}

// A rewrite that fails part of the way (the disk full at the write, the
// flush or the close) leaves the old file whole: the new one is made under
// a temporary name and only put in place once it is complete.
TEST_F(ModuleState, AFailedRewriteLeavesTheOldFileWhole) {
  // Each case makes just one of the two files need a rewrite: with slept the search flag stays
  // off, so the list is not touched, and without it the sleeper record keeps its 7. That way the
  // failing call is known to belong to the file named in the case.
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
  // Both files are written afresh for each case, so what is read after the failure can be compared
  // with known bytes, whichever of the two was being rewritten.
  for (const auto& c : cases) {
    dir.Write("dmstay.dat", "7\r\n");
    dir.Write("trovdm.dat", "1/1/1990\r\nOld Bartholomew\r\n");
    // The death test runs its block in a child process, so the fault and the changed state stay
    // there, while the files it leaves can be read here. The fault is set after the load so that
    // the count starts with the calls of the save.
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
    // The new files are built as trovdm.new and dmstay.new. A failed rewrite has to take its
    // unfinished one away as well as spare the old file.
    EXPECT_FALSE(dir.Exists("dmstay.new") || dir.Exists("trovdm.new")) << c.what;
  }
}

TEST_F(ModuleState, AFullDiskAtTheSaveIsARunTimeError) {
  // The number counts calls of that kind after the fault is set, so 2 lets the first create or
  // close pass and fails the next one. Whichever step fails, the visit has to end with the same
  // code.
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
    // The child ended in the middle of a save, possibly with locks held. Had it left them on disk,
    // other nodes would find the files locked by a visit that is over.
    EXPECT_FALSE(dir.Exists("trovdm.daX") || dir.Exists("dmstay.daX")) << "the locks are given back on the way out";
  }
  // The sleeper record's create is tried twice before it counts as failed.
  dir.Write("dmstay.dat", "12\r\n");
  Visitor("Moth", 12);
  LoadVisitState();
  // Only the second create fails, so the retry goes through. This part runs in the test process,
  // without a death test: a run-time error here would end the whole test program.
  FileInjectFault(FileCall::Create, 2, EACCES);  // the first is the lock's
  SaveVisitState();
  // Number 12 was the sleeper and leaves without sleeping, so the record goes from 12 to NONE.
  // That shows the retry really wrote the file and did not just pass over the failure.
  EXPECT_EQ(dir.Read("dmstay.dat"), "NONE\r\n");
  // The fault was set in the test process itself and TearDown gives back only locks, so it has to
  // be cleared here to keep it from the tests that follow.
  FileClearFaults();
}

// A visit that searched on a new day and slept: both files are rewritten
// whole.
void SearchSleepAndSave() {
  // The order is that of a real visit: the state is blanked, filled from the files, changed and
  // saved. Starting from yesterday's list and NONE, the results are always a list of 3/7/1996 and
  // Moth, a record of 12, and the file out.12.
  Visitor("Moth", 12);
  LoadVisitState();
  VisitState.SearchedToday = true;
  SleepInHouse();
  SaveVisitState();
}

// Nodes of different users of one group share the module's files through
// the group: a rewrite keeps the group, the mode and (where the node may
// set it) the owner of the file it replaces.
TEST_F(ModuleState, ARewriteKeepsTheFilesGroupModeAndOwner) {
  // The test needs a second group that the running user may give files to. With only one group a
  // lost group could not be told from a kept one, so the test is skipped.
  const std::optional<gid_t> group = OtherGroup(dir.path);
  if (!group) GTEST_SKIP() << kNoOtherGroup;
  // Where the test may give files away, the owner is a stranger too, so keeping the owner is
  // really tried. Otherwise the files stay with the running user and only the group differs from
  // that of a newly made file.
  const Ownership was{CanGiveAway(dir.path) ? kStrangerUid : ::geteuid(), *group};
  dir.Write("trovdm.dat", CrLf({"3/6/1996", "Grimwald"}));
  dir.Write("dmstay.dat", "NONE\r\n");
  for (const char* name : {"trovdm.dat", "dmstay.dat"}) {
    ASSERT_EQ(::chown(dir.File(name).c_str(), was.uid, was.gid), 0);
    // Under the usual umask of 022 a plainly created file would come out as 0644, so a rewrite
    // that forgot to carry the mode over would show.
    ASSERT_EQ(::chmod(dir.File(name).c_str(), 0660), 0);
  }
  InDirectory in(dir.path);
  SearchSleepAndSave();
  EXPECT_EQ(dir.Read("trovdm.dat"), CrLf({"3/7/1996", "Moth"}));
  EXPECT_EQ(dir.Read("dmstay.dat"), "12\r\n");
  for (const char* name : {"trovdm.dat", "dmstay.dat"}) {
    EXPECT_EQ(OwnershipOf(dir.File(name)), was) << name;
    EXPECT_EQ(ModeOf(dir.File(name)), 0660u) << name;
  }
  ExpectFiles({"trovdm.dat", "dmstay.dat", "out.12"});
}

// The sysop keeps the module's files elsewhere and links them into the
// game directory: the rewrites change the files the links lead to, and the
// links stay.
TEST_F(ModuleState, TheModulesFilesBehindLinks) {
  // The real files lie in a second directory, so a rewrite that replaced the name in the game
  // directory would turn the link into a plain file and leave the old contents here.
  TempDir shared;
  shared.Write("trovdm.dat", CrLf({"3/6/1996", "Grimwald"}));
  shared.Write("dmstay.dat", "NONE\r\n");
  for (const char* name : {"trovdm.dat", "dmstay.dat"})
    ASSERT_EQ(::symlink(shared.File(name).c_str(), dir.File(name).c_str()), 0);
  InDirectory in(dir.path);
  SearchSleepAndSave();
  EXPECT_EQ(shared.Read("trovdm.dat"), CrLf({"3/7/1996", "Moth"}));
  EXPECT_EQ(shared.Read("dmstay.dat"), "12\r\n");
  for (const char* name : {"trovdm.dat", "dmstay.dat"})
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File(name))) << name << " is still the sysop's link";
  // The replacement file could be made beside the link's target, so that directory is checked as
  // well. The game directory may hold only the two links, out.12 and the player file.
  std::vector<std::string> sharedNames = shared.Names();
  std::sort(sharedNames.begin(), sharedNames.end());
  EXPECT_EQ(sharedNames, (std::vector<std::string>{"dmstay.dat", "trovdm.dat"})) << "no temporary file is left";
  ExpectFiles({"trovdm.dat", "dmstay.dat", "out.12"});
}

// A file of two names (a hard link) cannot be replaced whole without
// leaving its other name behind, and a link that leads nowhere (a share
// not mounted) must not get a new file in its place: either ends the visit
// with a run-time error that names the file, and nothing is written.
TEST_F(ModuleState, AFileOfTwoNamesOrALinkToNothingIsRefused) {
  TempDir elsewhere;
  // The two refusals have different codes: 5 for a file with a second name, 3 for a link whose
  // target is missing. The test also checks the code and the file's name in the error text.
  const struct {
    const char* what;
    const char* name;  // the file given a second name or made a dangling link
    bool dangling;
    int code;
  } cases[] = {
      {"the daily list of another day, of two names", "trovdm.dat", false, 5},
      {"the sleeper record, of two names", "dmstay.dat", false, 5},
      {"the sleeper record, a link that leads nowhere", "dmstay.dat", true, 3},
  };
  for (const auto& c : cases) {
    // Removing a symbolic link takes away the link itself, so the dangling one of an earlier case
    // goes as well. The player file is kept because the load reads it.
    for (const std::string& name : dir.Names())
      if (name != "player.dat") std::filesystem::remove(dir.File(name));
    elsewhere.Clear();
    dir.Write("trovdm.dat", CrLf({"3/6/1996", "Grimwald"}));
    dir.Write("dmstay.dat", "NONE\r\n");
    // Both files are first written as plain ones, and then only the one under test is taken away
    // and put back in its special form. The other stays ordinary, so the refusal can only come
    // from this one.
    std::filesystem::remove(dir.File(c.name));
    if (c.dangling) {
      ASSERT_EQ(::symlink(elsewhere.File(c.name).c_str(), dir.File(c.name).c_str()), 0);
    } else {
      // The name is compared as a std::string because two char pointers would be compared by
      // address, not by text. The linked file gets the same contents as the plain one, so the save
      // has the usual reason to rewrite it.
      elsewhere.Write(c.name, c.name == std::string("trovdm.dat") ? CrLf({"3/6/1996", "Grimwald"}) : "NONE\r\n");
      ASSERT_EQ(::link(elsewhere.File(c.name).c_str(), dir.File(c.name).c_str()), 0);
    }
    const std::string before = c.dangling ? "" : elsewhere.Read(c.name);
    // The visit runs in a child because the run-time error ends the process. The exit code 91 for
    // a failed chdir differs from the 3 and 5 expected, so a broken set-up cannot pass for a
    // refusal.
    BoundedRun run = RunChildFor(20000, [&] {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      SearchSleepAndSave();
    });
    EXPECT_FALSE(run.end.stuck) << c.what;
    EXPECT_EQ(run.end.exitCode, c.code) << c.what << "\n" << run.err;
    EXPECT_NE(run.err.find("Runtime error " + std::to_string(c.code) + ": "), std::string::npos) << c.what;
    EXPECT_NE(run.err.find(std::string("(") + c.name + ")"), std::string::npos) << c.what << ": " << run.err;
    if (c.dangling) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.File(c.name))) << c.what;
      EXPECT_TRUE(elsewhere.Names().empty()) << c.what << ": nothing is made where the link points";
    } else {
      EXPECT_EQ(elsewhere.Read(c.name), before) << c.what;
      // A rewrite by rename would leave two separate files with one name each. A count of 2 shows
      // that both names still lead to the same file.
      EXPECT_EQ(std::filesystem::hard_link_count(dir.File(c.name)), 2u) << c.what << ": not split";
    }
    // A refusal must clean up like any other end of a visit. Lock names end in X and temporary
    // names contain .new, so the whole directory can be searched without listing them.
    for (const std::string& name : dir.Names()) {
      EXPECT_NE(name.back(), 'X') << c.what << ": a lock is left";
      EXPECT_EQ(name.find(".new"), std::string::npos) << c.what << ": a temporary file is left";
    }
  }
}

// A leftover under a temporary file's name (from a killed run, or planted
// there: a link to a file outside the game directory, a FIFO) is removed
// and a new file made: nothing is written through it, and nothing waits
// on it.
TEST_F(ModuleState, WhateverHasATemporaryNameIsRemovedNotWrittenThrough) {
  TempDir outside;
  enum class Planted { File, Link, Fifo };
  // Three temporary names are covered: trovdm.new and dmstay.new for the module's own files and
  // dTemp.zzz for the player file. The last is used only when a player record is written back.
  const struct {
    const char* what;
    const char* temp;
    Planted planted;
  } cases[] = {
      {"a leftover daily list", "trovdm.new", Planted::File},
      {"a link at the daily list's", "trovdm.new", Planted::Link},
      {"a FIFO at the daily list's", "trovdm.new", Planted::Fifo},
      {"a leftover sleeper record", "dmstay.new", Planted::File},
      {"a link at the sleeper record's", "dmstay.new", Planted::Link},
      {"a FIFO at the sleeper record's", "dmstay.new", Planted::Fifo},
      {"a link at the player file's", "dTemp.zzz", Planted::Link},
  };
  for (const auto& c : cases) {
    dir.Clear();
    dir.Write("player.dat", PlayerFileBytes(kPlayers));
    dir.Write("trovdm.dat", CrLf({"3/6/1996", "Grimwald"}));
    dir.Write("dmstay.dat", "NONE\r\n");
    // The victim is what the planted link leads to. If a save opened the temporary name for
    // writing without removing it first, these words would be gone.
    outside.Write("victim", "not the module's\r\n");
    if (c.planted == Planted::File) dir.Write(c.temp, "half a file of a killed run");
    if (c.planted == Planted::Link) {
      ASSERT_EQ(::symlink(outside.File("victim").c_str(), dir.File(c.temp).c_str()), 0);
    }
    // Opening a FIFO for writing waits until someone opens it for reading, and nobody does here. A
    // save that opened it would hang, which is why the run is bounded and asked whether it got
    // stuck.
    if (c.planted == Planted::Fifo) {
      ASSERT_EQ(::mkfifo(dir.File(c.temp).c_str(), 0644), 0);
    }
    BoundedRun run = RunChildFor(20000, [&] {
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      SearchSleepAndSave();
      // The player file is written too, so that the case with a link at dTemp.zzz has something to
      // test. The gold of 1 differs from the starting record, so reading it back shows that the
      // write arrived.
      PlayerRecord record;
      ReadPlayer(record, "Moth");
      record.SetGold(1);
      WritePlayer(record, "Moth");
    });
    EXPECT_FALSE(run.end.stuck) << c.what;
    EXPECT_EQ(run.end.exitCode, 0) << c.what << "\n" << run.err;
    EXPECT_EQ(outside.Read("victim"), "not the module's\r\n") << c.what;
    EXPECT_EQ(dir.Read("trovdm.dat"), CrLf({"3/7/1996", "Moth"})) << c.what;
    EXPECT_EQ(dir.Read("dmstay.dat"), "12\r\n") << c.what;
    EXPECT_EQ(GoldOf(RecordAt(dir.Read("player.dat"), 0)), 1) << c.what;
    // symlink_status looks at the name itself and does not follow it, so a link to a regular file
    // would fail here. Renaming a planted link into place would be caught this way.
    for (const char* name : {"trovdm.dat", "dmstay.dat", "player.dat"})
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.File(name)))) << c.what;
    EXPECT_FALSE(dir.Exists(c.temp) || std::filesystem::is_symlink(dir.File(c.temp))) << c.what;
  }
}

// A node whose visit waits between its load and its save until the test
// lets it go on, so that two visits can overlap in a chosen order.
struct SteppedVisit {
  // The go pipe carries one byte from the test to the child, done one byte from the child to the
  // test; in each, index 0 is the reading end and 1 the writing end.
  pid_t pid = -1;
  int go[2] = {-1, -1};
  int done[2] = {-1, -1};
};

// Runs the visit in a child process, which has its own copy of the global visit state, as a
// separate node would. It returns only after the child reports its load done, so calling it twice
// in a row fixes the order of the two loads.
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
    // The child stops here, loaded but not saved, until FinishVisit sends its byte. The changes of
    // the visit are made after the wait, so they always work on the state as it was loaded before
    // the other visit saved.
    if (::read(v.go[0], &step, 1) != 1) ::_exit(92);
    during();
    SaveVisitState();
  });
  char step = 0;
  (void)!::read(v.done[0], &step, 1);  // loaded
  return v;
}

// Lets the visit go on and waits for the child to end, so its save is complete on disk when this
// returns. The result is the child's exit code, 0 for a visit without a run-time error.
int FinishVisit(SteppedVisit& v) {
  char step = 'G';
  (void)!::write(v.go[1], &step, 1);
  int code = WaitChild(v.pid).exitCode;
  for (int fd : {v.go[0], v.go[1], v.done[0], v.done[1]}) ::close(fd);
  return code;
}

// These plain functions are the things a visit can do; the table below stores them as function
// pointers. They run in the child between its load and its save, so they change that child's state
// alone.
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
  // Here a is Moth, number 12, and b is Grimwald, number 2, who saves first. With yesterday's list
  // both load 3/6/1996; b's save starts the list of 3/7/1996, and a's save has to look at the file
  // again, find it is now today's and add Moth below Grimwald. Going by what it loaded, it would
  // wipe Grimwald out. In the same way a leaves the 2 of a newcomer alone unless a slept too.
  const struct {
    const char* what;
    std::string list, sleeper;
    void (*a)();
    void (*b)();
    std::string listAfter, sleeperAfter;
  } cases[] = {
      {.what = "two first searches of a new day",
       .list = CrLf({"3/6/1996", "Moth"}),
       .sleeper = "NONE\r\n",
       .a = Search,
       .b = Search,
       .listAfter = CrLf({"3/7/1996", "Grimwald", "Moth"}),
       .sleeperAfter = "NONE\r\n"},
      {.what = "two first searches ever",
       .list = "",
       .sleeper = "",
       .a = Search,
       .b = Search,
       .listAfter = CrLf({"3/7/1996", "Grimwald", "Moth"}),
       .sleeperAfter = "NONE\r\n"},
      {.what = "two searches on a day",
       .list = CrLf({"3/7/1996", "Tansy"}),
       .sleeper = "NONE\r\n",
       .a = Search,
       .b = Search,
       .listAfter = CrLf({"3/7/1996", "Tansy", "Grimwald", "Moth"}),
       .sleeperAfter = "NONE\r\n"},
      {.what = "the other sleeps while this one only searches",
       .list = "",
       .sleeper = "NONE\r\n",
       .a = Search,
       .b = Sleep,
       .listAfter = CrLf({"3/7/1996", "Moth"}),
       .sleeperAfter = "2\r\n"},
      {.what = "the other drives the sleeper out and sleeps; this one drove out too",
       .list = "",
       .sleeper = "7\r\n",
       .a = DriveOut,
       .b = DriveOutAndSleep,
       .listAfter = "",
       .sleeperAfter = "2\r\n"},
      {.what = "the other drives this sleeper out and sleeps while this one leaves",
       .list = "",
       .sleeper = "12\r\n",
       .a = Nothing,
       .b = DriveOutAndSleep,
       .listAfter = "",
       .sleeperAfter = "2\r\n"},
      {.what = "the other drives this sleeper out and leaves",
       .list = "",
       .sleeper = "12\r\n",
       .a = Nothing,
       .b = DriveOut,
       .listAfter = "",
       .sleeperAfter = "NONE\r\n"},
      {.what = "both sleep: the later save wins",
       .list = "",
       .sleeper = "NONE\r\n",
       .a = Sleep,
       .b = Sleep,
       .listAfter = "",
       .sleeperAfter = "12\r\n"},
      {.what = "the other only looks",
       .list = CrLf({"3/7/1996"}),
       .sleeper = "7\r\n",
       .a = DriveOut,
       .b = Nothing,
       .listAfter = CrLf({"3/7/1996"}),
       .sleeperAfter = "NONE\r\n"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"trovdm.dat", "dmstay.dat"}) std::filesystem::remove(dir.File(name));
    if (!c.list.empty()) dir.Write("trovdm.dat", c.list);
    if (!c.sleeper.empty()) dir.Write("dmstay.dat", c.sleeper);
    // The loads happen in the order a, b and the saves in the order b, a, so a always saves from a
    // state older than the files.
    SteppedVisit a = StartVisit(dir, "Moth", 12, c.a);
    SteppedVisit b = StartVisit(dir, "Grimwald", 2, c.b);
    EXPECT_EQ(FinishVisit(b), 0) << c.what;
    EXPECT_EQ(FinishVisit(a), 0) << c.what;
    // A missing list is read as empty text, so cases without any search can expect an empty
    // string. The sleeper record needs no such care, since the load makes it.
    EXPECT_EQ(dir.Exists("trovdm.dat") ? dir.Read("trovdm.dat") : "", c.listAfter) << c.what;
    EXPECT_EQ(dir.Read("dmstay.dat"), c.sleeperAfter) << c.what;
  }
}

// The closing text as the caller gets it.
TEST_F(ModuleState, ThePartingText) {
  // The text is compared byte for byte with its colour codes, blanks and line ends, so the wording
  // here must match the module's exactly. Every variant starts with the grey code, which alone is
  // sent when there is nothing to say.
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
  // The status decides first: with anything but 0 here, no text and no key prompt come. Otherwise
  // the sleeper is compared with the player's number, read as unsigned 16 bits: -1 becomes 65535,
  // which matches the record and gives the text for staying.
  const struct {
    const char* what;
    const char* sleeper;
    std::int16_t number;
    std::uint8_t status;
    std::string sent;
    bool keyAwaited;
  } cases[] = {
      {.what = "nobody sleeps here", .sleeper = "NONE", .number = 12, .status = 0, .sent = spine, .keyAwaited = true},
      {.what = "another sleeps here", .sleeper = "7", .number = 12, .status = 0, .sent = spine, .keyAwaited = true},
      {.what = "the player sleeps here", .sleeper = "12", .number = 12, .status = 0, .sent = stay, .keyAwaited = true},
      {.what = "number 65535 sleeps here",
       .sleeper = "65535",
       .number = -1,
       .status = 0,
       .sent = stay,
       .keyAwaited = true},
      {.what = "the player died in the house",
       .sleeper = "NONE",
       .number = 12,
       .status = 5,
       .sent = grey,
       .keyAwaited = false},
      {.what = "another state of the host's",
       .sleeper = "7",
       .number = 12,
       .status = 1,
       .sent = grey,
       .keyAwaited = false},
  };
  for (const auto& c : cases) {
    // The caller's side is set up again for each case because all that was sent is compared, and
    // output or keys of the case before would spoil it.
    ArmDoor(false, 3);
    Visitor("Moth", c.number);
    VisitState.Sleeper = c.sleeper;
    VisitState.Player.SetStatus(c.status);
    // One key is put in before the text is shown. If the prompt reads it, nothing typed is left
    // over; if no key is awaited, it is still there afterwards.
    CallerTypes("x");
    DateTime before = ClockNow();
    ShowPartingText();
    EXPECT_EQ(Fake().sent, c.sent) << c.what;
    EXPECT_EQ(Fake().typed.empty(), c.keyAwaited) << c.what;
    // The difference is in hundredths of a second, so 250 is two and a half seconds: from 10.80 to
    // 13.30 it is 3 * 100 + 30 - 80 = 250. Minutes are not counted, so both readings have to fall
    // in the same one.
    std::int32_t waited = (ClockNow().second - before.second) * 100 + ClockNow().hundredths - before.hundredths;
    EXPECT_EQ(waited >= 250, c.keyAwaited) << c.what << ": two and a half seconds before the key prompt";
  }
}

}  // namespace
