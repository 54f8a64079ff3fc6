// INSTALL and UNINSTALL as the sysop runs them at the prompt in the game
// directory: the real program, the question answered on standard input,
// and the host's module list, news and the sleeper record afterwards, byte
// for byte; plus the uninstall that meets a full disk or is killed.
#include "game/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos/files.h"
#include "tests/support/game_dir.h"
#include "tests/support/own_namespaces.h"

namespace {

const std::string kEntry = CrLf({"TROVDM.EXE *", "`7D`8uskmire"});
const std::string kTavern = CrLf({"TAVERN.EXE *", "`7The `8Old `7Tavern"});
const std::string kNews = CrLf(
    {" ", "`%  A `7D`8uskmire `%is sighted near town.", "`.                                `7-`8=`7-`9=`7-`8=`7-"});
const std::string kQuestion = " \n Want to announce the Duskmire in the the daily happenings? ";

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Install, TheAnswerToTheQuestion) {
  const struct {
    const char* input;
    bool announces;
  } cases[] = {{"Y\n", true},   {"y\n", true},   {"Y\r\n", true}, {"y", true}, {"yes\n", false}, {"N\n", false},
               {" y\n", false}, {"Y \n", false}, {"\n", false},   {"", false}, {"YY\n", false}};
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("lognow.txt", CrLf({" ", "`%  The day begins in town."}));
    ProgramRun run = RunIn(dir.path, {"INSTALL"}, c.input);
    EXPECT_EQ(run.exitCode, 0) << c.input;
    EXPECT_EQ(run.out, kQuestion + (c.announces ? " \n" : "") + " Trov Duskmire is installed\n") << c.input;
    EXPECT_EQ(run.err, "") << c.input;
    EXPECT_EQ(dir.Read("lognow.txt"), CrLf({" ", "`%  The day begins in town."}) + (c.announces ? kNews : ""))
        << c.input;
    EXPECT_EQ(dir.Read("3rdparty.dat"), kEntry) << c.input;
    EXPECT_EQ(dir.Read("dmstay.dat"), "NONE\r\n") << c.input;
    EXPECT_EQ(Sorted(dir.Names()), Sorted({"lognow.txt", "3rdparty.dat", "dmstay.dat"})) << c.input;
  }
}

TEST(Install, IntoAnEmptyDirectory) {
  TempDir dir;
  ProgramRun run = RunIn(dir.path, {"install"}, "N\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(dir.Read("3rdparty.dat"), kEntry);
  EXPECT_EQ(dir.Read("dmstay.dat"), "NONE\r\n");
  EXPECT_EQ(Sorted(dir.Names()), Sorted({"3rdparty.dat", "dmstay.dat"})) << "no news file is needed for N";
}

TEST(Install, IntoAGameThatHasModulesAndASleeper) {
  TempDir dir;
  dir.Write("3RDPARTY.DAT", kTavern);
  dir.Write("dmstay.dat", "7\r\n");
  dir.Write("trovdm.dat", CrLf({"3/7/1996", "Moth"}));
  dir.Write("out.7", "note\r\n");
  ProgramRun run = RunIn(dir.path, {"Install", "whatever"}, "n\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(dir.Read("3RDPARTY.DAT"), kTavern + kEntry) << "the host's spelling is the same file";
  EXPECT_EQ(dir.Read("dmstay.dat"), "NONE\r\n");
  EXPECT_EQ(dir.Read("trovdm.dat"), CrLf({"3/7/1996", "Moth"})) << "the daily list is not touched";
  EXPECT_EQ(dir.Read("out.7"), "note\r\n");
  EXPECT_EQ(dir.Names().size(), 4u);
}

TEST(Install, AMissingNewsFileEndsTheInstallHalfWay) {
  TempDir dir;
  dir.Write("dmstay.dat", "7\r\n");
  ProgramRun run = RunIn(dir.path, {"INSTALL"}, "Y\n");
  EXPECT_EQ(run.exitCode, 2) << "file not found";
  EXPECT_EQ(run.out, kQuestion);
  EXPECT_EQ(dir.Read("3rdparty.dat"), kEntry) << "the module list was already updated";
  EXPECT_EQ(dir.Read("dmstay.dat"), "7\r\n") << "the sleeper record is not reset";
  EXPECT_EQ(Sorted(dir.Names()), Sorted({"3rdparty.dat", "dmstay.dat"})) << "no lock is left";
}

TEST(Install, AReadOnlyGameDirectory) {
  TempDir dir;
  dir.Write("3rdparty.dat", kTavern);
  ChildEnd end = RunChild([&] {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    if (!LoseWriteAccess(dir.path)) ::_exit(90);
    if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
    InstallModule();
  });
  ::chmod(dir.path.c_str(), 0700);
  ASSERT_NE(end.exitCode, 90) << "the directory could not be made unwritable to the child";
  EXPECT_EQ(end.exitCode, 5);
  EXPECT_EQ(dir.Read("3rdparty.dat"), kTavern);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"3rdparty.dat"});
}

// The news file is the host's, in the game directory: a link planted under
// its name is not written through, and the install ends there with "access
// denied" for it.
TEST(Install, ANewsFileThatIsALinkIsNotWrittenThrough) {
  TempDir dir, outside;
  outside.Write("victim", "not the news\r\n");
  ASSERT_EQ(::symlink(outside.File("victim").c_str(), dir.File("lognow.txt").c_str()), 0);
  ProgramRun run = RunIn(dir.path, {"INSTALL"}, "Y\n");
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_NE(run.err.find("Runtime error 5: file access denied (lognow.txt)"), std::string::npos) << run.err;
  EXPECT_EQ(outside.Read("victim"), "not the news\r\n");
  EXPECT_EQ(Sorted(dir.Names()), Sorted({"3rdparty.dat", "lognow.txt"})) << "no lock is left";
}

TEST(Uninstall, InstalledTwiceThenUninstalled) {
  TempDir dir;
  dir.Write("3rdparty.dat", kTavern);
  ::chmod(dir.File("3rdparty.dat").c_str(), 0640);
  EXPECT_EQ(RunIn(dir.path, {"INSTALL"}, "N\n").exitCode, 0);
  dir.Write("3rdparty.dat", dir.Read("3rdparty.dat") + CrLf({"ARENA.EXE *", "`7The Arena"}));
  EXPECT_EQ(RunIn(dir.path, {"INSTALL"}, "N\n").exitCode, 0);
  dir.Write("trovdm.dat", CrLf({"3/7/1996"}));
  ProgramRun run = RunIn(dir.path, {"UnInstall"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, " Trov Duskmire is uninstalled\n");
  EXPECT_EQ(dir.Read("3rdparty.dat"), kTavern + CrLf({"ARENA.EXE *", "`7The Arena"}));
  EXPECT_EQ(ModeOf(dir.File("3rdparty.dat")), 0640u);
  EXPECT_EQ(Sorted(dir.Names()), Sorted({"3rdparty.dat", "dmstay.dat", "trovdm.dat"}))
      << "the module's own files stay; no temporary file, no lock";
}

TEST(Uninstall, WhatIsDroppedAndWhatIsKept) {
  const std::string line100(100, 'L');
  const struct {
    const char* what;
    std::string list, after;
    bool removed;
  } cases[] = {
      {"no entry of ours", kTavern, kTavern, false},
      {"a line of 100 characters keeps 80", CrLf({line100, "x"}), CrLf({line100.substr(0, 80), "x"}), false},
      {"a line of exactly 80", CrLf({line100.substr(0, 80)}), CrLf({line100.substr(0, 80)}), false},
      {"the program line alone", kTavern + CrLf({"TROVDM.EXE *"}), kTavern, true},
      {"the name line alone", CrLf({"`7D`8uskmire"}) + kTavern, kTavern, true},
      {"entries anywhere", CrLf({"`7D`8uskmire", "A", "TROVDM.EXE *", "B", "TROVDM.EXE *"}), CrLf({"A", "B"}), true},
      {"other spellings stay", CrLf({"trovdm.exe *", "TROVDM.EXE", " TROVDM.EXE *", "`7D`8uskmire "}),
       CrLf({"trovdm.exe *", "TROVDM.EXE", " TROVDM.EXE *", "`7D`8uskmire "}), false},
      {"an entry line cut at 80 that was longer", CrLf({"TROVDM.EXE *" + std::string(80, ' ')}),
       CrLf({"TROVDM.EXE *" + std::string(68, ' ')}), false},
      {"empty lines stay", CrLf({"", "A", ""}), CrLf({"", "A", ""}), false},
      {"an empty list", "", "", false},
      {"bare LF line ends", "A\nTROVDM.EXE *\n`7D`8uskmire\nB\n", CrLf({"A", "B"}), true},
      {"no line end at the end", "A\r\nB", CrLf({"A", "B"}), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("3rdparty.dat", c.list);
    ProgramRun run = RunIn(dir.path, {"UNINSTALL"});
    EXPECT_EQ(run.exitCode, 0) << c.what;
    EXPECT_EQ(run.out, c.removed ? " Trov Duskmire is uninstalled\n" : "") << c.what;
    EXPECT_EQ(dir.Read("3rdparty.dat"), c.after) << c.what;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"3rdparty.dat"}) << c.what;
  }
}

// The sysop keeps the module list elsewhere and links it in: the list the
// link leads to is rewritten (its temporary file beside it) and the link
// stays.  Someone has planted a link under the temporary file's name: it
// is removed, never written through.
TEST(Uninstall, AListBehindALinkOrALinkAtTheTemporaryName) {
  for (bool linkedList : {true, false}) {
    const char* what = linkedList ? "the list behind a link" : "a link at newparty.dat";
    TempDir dir, shared, outside;
    const TempDir& home = linkedList ? shared : dir;
    home.Write("3rdparty.dat", kTavern + kEntry);
    ::chmod(home.File("3rdparty.dat").c_str(), 0640);
    outside.Write("victim", "not the module list\r\n");
    if (linkedList) {
      ASSERT_EQ(::symlink(shared.File("3rdparty.dat").c_str(), dir.File("3rdparty.dat").c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(outside.File("victim").c_str(), dir.File("newparty.dat").c_str()), 0);
    }
    ProgramRun run = RunIn(dir.path, {"UNINSTALL"});
    EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.err;
    EXPECT_EQ(run.out, " Trov Duskmire is uninstalled\n") << what;
    EXPECT_EQ(home.Read("3rdparty.dat"), kTavern) << what;
    EXPECT_EQ(ModeOf(home.File("3rdparty.dat")), 0640u) << what;
    EXPECT_EQ(std::filesystem::is_symlink(dir.File("3rdparty.dat")), linkedList) << what;
    EXPECT_EQ(outside.Read("victim"), "not the module list\r\n") << what;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"3rdparty.dat"}) << what << ": no temporary file, no lock";
    EXPECT_EQ(home.Names(), std::vector<std::string>{"3rdparty.dat"}) << what;
  }
}

TEST(Uninstall, NoModuleList) {
  TempDir dir;
  dir.Write("dmstay.dat", "NONE\r\n");
  ProgramRun run = RunIn(dir.path, {"UNINSTALL"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, " 3RDPARTY.DAT  not found! \n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"dmstay.dat"})
      << "neither a module list nor the temporary file nor a lock is left";
}

// The uninstall writes the new list aside and puts it in the old one's
// place in one step: a full disk or a kill leaves the host's list either as
// it was or as it should be, never cut short.
TEST(Uninstall, AFullDiskOrAKillLeavesTheOldListOrTheNew) {
  const std::string before = kTavern + kEntry + CrLf({"ARENA.EXE *", "`7The Arena"});
  const std::string after = kTavern + CrLf({"ARENA.EXE *", "`7The Arena"});
  TempDir dir;
  auto check = [&](const std::string& what, const ChildEnd& end) {
    std::string now = dir.Read("3rdparty.dat");
    EXPECT_TRUE(now == before || now == after) << what;
    EXPECT_TRUE(end.exitCode != 0 || now == after) << what;
    EXPECT_EQ(ModeOf(dir.File("3rdparty.dat")), 0604u) << what;
    for (const char* leftover : {"newparty.dat", "3rdparty.daX", "newparty.daX"}) ::unlink(dir.File(leftover).c_str());
    dir.Write("3rdparty.dat", before);
  };
  dir.Write("3rdparty.dat", before);
  ::chmod(dir.File("3rdparty.dat").c_str(), 0604);
  int faults = 0;
  for (int nth = 1; nth <= 4; ++nth) {
    ChildEnd end = RunChild([&] {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      FileInjectFault(FileCall::Write, nth, ENOSPC);
      UninstallModule();
    });
    if (end.exitCode != 0) ++faults;
    EXPECT_TRUE(end.exitCode == 0 || end.exitCode == 101) << "write " << nth << ": " << end.exitCode;
    check("full disk at write " + std::to_string(nth), end);
  }
  EXPECT_GT(faults, 0);
  int kills = 0;
  for (int nth = 1; nth < 100; ++nth) {
    ChildEnd end = RunChild([&] {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      FileInjectKill(nth);
      UninstallModule();
    });
    bool finished = end.signal != SIGKILL;
    check("killed before call " + std::to_string(nth), end);
    if (finished) break;
    ++kills;
  }
  EXPECT_GT(kills, 5);
}

}  // namespace
