// The program's entry, run as the sysop runs it: the dispatch on the first
// argument, the help text byte for byte, and the exit codes.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.h"

namespace {

// The tests compare this text whole with ==, so each leading space and each line holding a single
// space counts, and a changed blank breaks them as surely as a changed word.
const std::string kHelp =
    " \n"
    " The following are valid command line parameters:\n"
    "          (other than the node number!)\n"
    " \n"
    "               INSTALL    - installs the IGM\n"
    "             UNINSTALL    - uninstalls the IGM\n"
    "                  HELP    - displays this screen\n"
    " \n"
    " \n"
    " \n";

TEST(Entry, HelpInAnyCase) {
  TempDir dir;
  // The empty list is a run with no argument at all, while {""} passes one empty argument;
  // {"help", "more"} shows that words after the first change nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"help"}, {"HeLp"}, {"HELP"}, {"help", "more"}, {""}}) {
    ProgramRun run = RunIn(dir.path, args);
    EXPECT_EQ(run.exitCode, 0) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(run.out, kHelp) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(dir.Names().empty()) << "the help touches no file";
}

TEST(Entry, InstallWhateverFollows) {
  for (const char* word : {"install", "Install", "INSTALL"}) {
    // Each spelling gets its own directory, so the whole-file check of 3rdparty.dat cannot meet an
    // entry written by an earlier turn.
    TempDir dir;
    ProgramRun run = RunIn(dir.path, {word, "UNINSTALL"}, "N\n");
    EXPECT_EQ(run.exitCode, 0) << word;
    EXPECT_NE(run.out.find(" Trov Duskmire is installed"), std::string::npos) << word;
    EXPECT_EQ(dir.Read("3rdparty.dat"), "TROVDM.EXE *\r\n`7D`8uskmire\r\n") << word;
  }
}

TEST(Entry, CommandsOpenNoDoor) {
  TempDir dir;
  // A drop file that would be read if a door were opened: it is not.
  dir.Write("INFO.INSTALL", "1\r\n");
  dir.Write("INFO.UNINSTALL", "1\r\n");
  ProgramRun install = RunIn(dir.path, {"INSTALL"}, "N\n");
  // The uninstall runs in the directory the install has just used, so these two runs must keep
  // their order.
  ProgramRun uninstall = RunIn(dir.path, {"uninstall"});
  EXPECT_EQ(install.exitCode, 0);
  EXPECT_EQ(uninstall.exitCode, 0);
  EXPECT_EQ(uninstall.out, " Trov Duskmire is uninstalled\n");
  EXPECT_EQ(install.out.find("INFO"), std::string::npos);
  EXPECT_EQ(install.err + uninstall.err, "");
}

TEST(Entry, ANodeThatIsNoNumberEndsSilently) {
  TempDir dir;
  // "3 " begins with a digit, yet the trailing space alone makes it no node number; "--help" is
  // not taken as the help command either.
  for (const char* arg : {"x3", "3 ", "--help"}) {
    ProgramRun run = RunIn(dir.path, {arg});
    EXPECT_EQ(run.exitCode, 0) << arg;
    EXPECT_EQ(run.out, "") << arg;
    EXPECT_EQ(run.err, "") << arg;
  }
}

TEST(Entry, AMissingDropFileIsReportedOnTheLocalScreenOnly) {
  TempDir dir;
  ProgramRun run = RunIn(dir.path, {"7"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "") << "nothing reaches standard output, which may be the caller's line";
}

}  // namespace
