// The node's drop file as the host game writes it (and as a broken host or
// a careless sysop might): which file the node argument names, what each
// line gives, and how a missing, short, over-long or binary file ends.
#include "hostfiles/dropfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "door/open.h"
#include "door/state.h"
#include "game/visit_state.h"
#include "platform/console/screen.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"
#include "tests/support/command_line.h"
#include "tests/support/door_fixture.h"
#include "tests/support/game_dir.h"

namespace {

class DropFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults and the clock are global to the test program, so they are set before each test and
    // put back after it.
    FileClearFaults();
    // The start on a full minute lets a test read the seconds at the end of a visit as the time
    // that has passed.
    ClockUseFake(DateTime{1996, 3, 7, 12, 0, 0, 0});
    DoorState = DoorStateRecord{};
    DropInfo = DropInfoRecord{};
    ScreenReset();
  }
  void TearDown() override {
    FileClearFaults();
    ClockUseReal();
  }
  // Reads the drop file of `node` from the test's directory.
  void Read(const std::string& node) {
    // The drop file is looked for in the current directory, so the test's directory has to be
    // current before the reader runs.
    InDirectory in(dir.path);
    CommandLine(node);
    // Without the reset, a field that the reader leaves alone would keep the value of the case
    // before and could pass by accident.
    DropInfo = DropInfoRecord{};
    DoorReadDropFile();
  }
  TempDir dir;
};

TEST_F(DropFile, WhatEachLineGives) {
  // 300 characters are more than the 255 that the name field holds. The case shows that the rest
  // of the line is dropped and not taken for the next line, since the first name after it is still
  // "Mary".
  const std::string longName(300, 'N');
  const struct {
    const char* what;
    std::string text;
    std::int16_t number;
    std::uint8_t graphics;
    std::int16_t minutes;
    std::string name, first, last;
    std::uint8_t port;
    bool fossil;
  } cases[] = {
      {.what = "as the host writes it",
       .text = DropFileText({"12", "3", "60", "Moth", "Mary", "Moth", "0", "FOSSIL"}),
       .number = 12,
       .graphics = 3,
       .minutes = 60,
       .name = "Moth",
       .first = "Mary",
       .last = "Moth",
       .port = 0,
       .fossil = true},
      {.what = "numbers with blanks before, a sign, or a dollar",
       .text = DropFileText({"  7", "+2", "$1F", "Grim Wald", "Gary", "Grim", " 3", "NO"}),
       .number = 7,
       .graphics = 2,
       .minutes = 31,
       .name = "Grim Wald",
       .first = "Gary",
       .last = "Grim",
       .port = 3,
       .fossil = false},
      {.what = "trailing blanks and stray text read as 0",
       .text = DropFileText({"7 ", "3x", "60 ", "Moth", "Mary", "Moth", "2 ", "FOSSIL "}),
       .number = 0,
       .graphics = 0,
       .minutes = 0,
       .name = "Moth",
       .first = "Mary",
       .last = "Moth",
       .port = 0,
       .fossil = false},
      {.what = "values cut to their fields",
       .text = DropFileText({"70000", "259", "-70000", "Moth", "a", "b", "300", "fossil"}),
       .number = 4464,
       .graphics = 3,
       .minutes = -4464,
       .name = "Moth",
       .first = "a",
       .last = "b",
       .port = 44,
       .fossil = false},
      {.what = "a line of 300 characters",
       .text = DropFileText({"5", "1", "30", longName, "Mary", "Moth", "1", "FOSSIL"}),
       .number = 5,
       .graphics = 1,
       .minutes = 30,
       .name = longName.substr(0, 255),
       .first = "Mary",
       .last = "Moth",
       .port = 1,
       .fossil = true},
      {.what = "bare LF line ends",
       .text = "9\n3\nRIP NO\nFAIRY NO\n45\nWren\nRen\nWright\n4\n38400\n0\nFOSSIL\nnone\nCLEAN\n",
       .number = 9,
       .graphics = 3,
       .minutes = 45,
       .name = "Wren",
       .first = "Ren",
       .last = "Wright",
       .port = 4,
       .fossil = true},
      {.what = "only five lines",
       .text = CrLf({"3", "2", "RIP", "FAIRY", "15"}),
       .number = 3,
       .graphics = 2,
       .minutes = 15,
       .name = "",
       .first = "",
       .last = "",
       .port = 0,
       .fossil = false},
      {.what = "an empty file",
       .text = "",
       .number = 0,
       .graphics = 0,
       .minutes = 0,
       .name = "",
       .first = "",
       .last = "",
       .port = 0,
       .fossil = false},
      {.what = "twenty lines",
       .text = DropFileText({"4", "3", "20", "Tansy", "T", "S", "0", "NO"}) + CrLf({"x", "y", "z", "FOSSIL"}),
       .number = 4,
       .graphics = 3,
       .minutes = 20,
       .name = "Tansy",
       .first = "T",
       .last = "S",
       .port = 0,
       .fossil = false},
      {.what = "binary",
       .text = std::string("\x01\x00\xff\r\n\x1b[2J\r\n", 10) + std::string(5000, '\0'),
       .number = 0,
       .graphics = 0,
       .minutes = 0,
       .name = std::string(),
       .first = "",
       .last = "",
       .port = 0,
       .fossil = false},
  };
  for (const auto& c : cases) {
    dir.Write("INFO.1", c.text);
    Read("1");
    // The value is read in full and then cut to 16 bits: 70000 - 65536 = 4464. A blank before the
    // number is accepted, but one after it makes the whole line read as 0.
    EXPECT_EQ(DropInfo.PlayerNumber, c.number) << c.what;
    // This field keeps one byte, so 259 becomes 259 - 256 = 3. "3x" gives 0 and not 3: a number
    // with stray text behind it is not used in part.
    EXPECT_EQ(DropInfo.GraphicsMode, c.graphics) << c.what;
    // The minutes are signed and may come out negative: -70000 + 65536 = -4464. A dollar sign
    // starts a hexadecimal number, so "$1F" is 31.
    EXPECT_EQ(DropInfo.MinutesLeft, c.minutes) << c.what;
    // A file that ends early is no error: the lines it does not have give empty names and zeros,
    // as in the cases of five lines and of an empty file.
    EXPECT_EQ(DropInfo.PlayerName.Str(), c.name) << c.what;
    EXPECT_EQ(DropInfo.UserName1.Str(), c.first) << c.what;
    EXPECT_EQ(DropInfo.UserName2.Str(), c.last) << c.what;
    // One byte again: 300 - 256 = 44.
    EXPECT_EQ(DropInfo.ComPortNumber, c.port) << c.what;
    // Only the exact word on the twelfth line counts. "fossil" and "FOSSIL " both give false, and
    // so does a FOSSIL that stands further down in the file of twenty lines.
    EXPECT_EQ(DropInfo.UseFossil, c.fossil) << c.what;
    EXPECT_EQ(dir.Read("INFO.1"), c.text) << c.what << ": the host's file is not changed";
    // The directory must hold the drop file and nothing else, so a lock or work file left behind
    // by the reader would show here.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"INFO.1"}) << c.what << ": nor locked";
  }
}

// The reader hands the parse the lines it read; whatever the line ends, the
// record is the one the parse makes of the file's own text.
TEST_F(DropFile, TheReaderAndTheParseAgree) {
  // With 254 characters before it, a CR is the 255th, the last that fits the field. That is where
  // a reader that cuts the line before it looks for the line end could keep or drop the CR
  // differently from the parse.
  const std::string cut(254, 'c');
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"CR LF", DropFileText({"12", "3", "60", "Moth", "Mary", "Moth", "1", "FOSSIL"})},
      {"LF alone", "4\n3\n\n\n20\nTansy\nT\nS\n2\n\n\nFOSSIL\n"},
      {"a CR of the line's own before the CR LF", "7\r\r\n3\r\n\r\n\r\n5\r\r\nName\r\r\nA\rB\r\nC\r\n"},
      {"a lone CR at the end of the file", "1\r\n2\r\n\r\n\r\n9\r\nLast\r"},
      {"a CR where a long name is cut", "1\n2\n3\n4\n5\n" + cut + "\r\rtail\r\n" + cut + "x\r\n" + cut + "\r\n"},
      {"no line end at all", "33"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    dir.Write("INFO.1", c.text);
    Read("1");
    // The parse gets the file's text directly, without the reader, and its record is the expected
    // value; the table therefore needs no results of its own.
    const DropInfoRecord parsed = ParseDropFile(c.text);
    EXPECT_EQ(DropInfo.PlayerNumber, parsed.PlayerNumber) << c.what;
    EXPECT_EQ(DropInfo.GraphicsMode, parsed.GraphicsMode) << c.what;
    EXPECT_EQ(DropInfo.MinutesLeft, parsed.MinutesLeft) << c.what;
    EXPECT_EQ(DropInfo.PlayerName.Str(), parsed.PlayerName.Str()) << c.what;
    EXPECT_EQ(DropInfo.UserName1.Str(), parsed.UserName1.Str()) << c.what;
    EXPECT_EQ(DropInfo.UserName2.Str(), parsed.UserName2.Str()) << c.what;
    EXPECT_EQ(DropInfo.ComPortNumber, parsed.ComPortNumber) << c.what;
    EXPECT_EQ(DropInfo.UseFossil, parsed.UseFossil) << c.what;
  }
  // A CR belongs to the line end only when an LF follows it. At the end of the file it stands
  // alone and stays in the name.
  EXPECT_EQ(ParseDropFile("1\r\n2\r\n\r\n\r\n9\r\nLast\r").PlayerName.Str(), "Last\r");
  // Only the CR next to the LF is removed; the other one stays behind the 7 and, like any stray
  // text after a number, makes it read as 0.
  EXPECT_EQ(ParseDropFile("7\r\r\n").PlayerNumber, 0) << "\"7\\r\" is no number";
}

TEST_F(DropFile, ThePlayerNumberAsTheOwnNumber) {
  const struct {
    const char* line;
    const char* own;
  } cases[] = {{"12", "12"}, {"-1", "65535"}, {"0", "0"}, {"32767", "32767"}, {"-32768", "32768"}, {"65536", "0"}};
  for (const auto& c : cases) {
    dir.Write("INFO.1", DropFileText({c.line, "3", "60", "Moth", "a", "b", "0", "NO"}));
    Read("1");
    // The own number is the same 16 bits read without a sign, so -1 gives 65535 and -32768 gives
    // 32768. 65536 has already been cut to 0 when the field was stored.
    EXPECT_EQ(OwnNumber().Str(), c.own) << c.line;
  }
}

// The file name keeps the argument as typed; only the test that it is a
// number reads it as one.  Names match without regard to case.
TEST_F(DropFile, TheFileTheNodeArgumentNames) {
  dir.Write("INFO.2", DropFileText({"2", "3", "60", "Two", "a", "b", "0", "NO"}));
  // "2" and "02" are the same number but name two files. If the name were built from the number,
  // both arguments would open the same one.
  dir.Write("INFO.02", DropFileText({"2", "3", "60", "Zero Two", "a", "b", "0", "NO"}));
  dir.Write("info.3", DropFileText({"3", "3", "60", "Three", "a", "b", "0", "NO"}));
  // "$A" passes as a number because it is hexadecimal for 10, yet the file is looked up under the
  // typed text and not as INFO.10.
  dir.Write("INFO.$A", DropFileText({"10", "3", "60", "Hex", "a", "b", "0", "NO"}));
  const struct {
    const char* node;
    const char* name;
  } cases[] = {{"2", "Two"}, {"02", "Zero Two"}, {"3", "Three"}, {"$A", "Hex"}};
  for (const auto& c : cases) {
    Read(c.node);
    EXPECT_EQ(DropInfo.PlayerName.Str(), c.name) << c.node;
  }
}

TEST_F(DropFile, ANodeArgumentThatIsNoNumberEndsSilently) {
  // This file and the next exist under the names that "x3" and the empty argument would give, so
  // the silent end must come from the number test and not from a file that was not found.
  dir.Write("INFO.x3", DropFileText({}));
  dir.Write("INFO.", DropFileText({}));
  InDirectory in(dir.path);
  // "3 " fails for its trailing blank, and 99999999999 because it is too large for 32 bits, though
  // it is all digits.
  for (const char* node : {"x3", "", "3 ", "--help", "99999999999", "1.5"}) {
    // The reader ends the whole process, so it runs in a child. The pattern allows nothing but row
    // separators between the brackets: a blank local screen, and nothing sent to the caller.
    EXPECT_EXIT(
        {
          InstallDumpAtExit();
          CommandLine(node);
          DoorReadDropFile();
        },
        ::testing::ExitedWithCode(0), "^SCREEN\\[\\|+\\]SENT\\[\\]\n$")
        << "'" << node << "': nothing shown";
  }
}

TEST_F(DropFile, AMissingDropFileIsToldOnTheLocalScreen) {
  ::mkdir(dir.File("INFO.5").c_str(), 0755);  // a directory is no drop file
  // INFO.6 is there so that "06" can show that a leading zero is not dropped to find a file.
  dir.Write("INFO.6", DropFileText({}));
  // The directory is changed in the parent, and the child processes of the loop inherit it.
  InDirectory in(dir.path);
  for (const char* node : {"4", "5", "06"}) {
    EXPECT_EXIT(
        {
          InstallDumpAtExit();
          CommandLine(node);
          DoorReadDropFile();
        },
        ::testing::ExitedWithCode(0), "^SCREEN\\[The INFO\\.\\* file was \\*\\* NOT \\*\\* found!!!\\|+\\]SENT\\[\\]")
        << node;
  }
}

// A drop file must be a regular file; a link to one is how some BBS
// set-ups hand it over, and reads as the file.  Anything else under its
// name counts as no drop file at all: opening a FIFO never waits for a
// writer, and a device is never read from.
TEST_F(DropFile, ADropFileThatIsNoRegularFileCountsAsMissing) {
  // The link targets are kept in a second directory, so the directory being read holds only the
  // FIFO and the links themselves.
  TempDir elsewhere;
  elsewhere.Write("INFO.real", DropFileText({"9", "3", "60", "Linked", "a", "b", "0", "NO"}));
  ASSERT_EQ(::mkfifo(elsewhere.File("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(dir.File("INFO.1").c_str(), 0644), 0);
  // This device gives zero bytes without end, so a reader that opened it and read to the end of
  // the file would never come back.
  ASSERT_EQ(::symlink("/dev/zero", dir.File("INFO.2").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.File("fifo").c_str(), dir.File("INFO.3").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path.c_str(), dir.File("INFO.4").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.File("INFO.real").c_str(), dir.File("INFO.9").c_str()), 0);
  const struct {
    const char* node;
    const char* what;
  } missing[] = {
      {"1", "a FIFO"}, {"2", "a link to a device"}, {"3", "a link to a FIFO"}, {"4", "a link to a directory"}};
  for (const auto& c : missing) {
    // A plain exit test would hang along with the reader if it waited on a FIFO or read on and on.
    // The child with a time limit turns that into a failed check.
    BoundedRun run = RunChildFor(20000, [&] {
      // The change of directory happens in the child only, so the parent's stays as it was. Code
      // 91 keeps a failure here apart from the 0 with which a missing drop file ends.
      if (::chdir(dir.path.c_str()) != 0) ::_exit(91);
      InstallDumpAtExit();
      CommandLine(c.node);
      DoorReadDropFile();
    });
    EXPECT_FALSE(run.end.stuck) << c.what << ": the read never ended";
    EXPECT_EQ(run.end.exitCode, 0) << c.what;
    // A find that may only match at position 0 is a test for the beginning; the rest of the screen
    // dump is left open.
    EXPECT_EQ(run.err.rfind("SCREEN[The INFO.* file was ** NOT ** found!!!|", 0), 0u) << c.what << ": " << run.err;
  }
  // The counterpart to the four refusals: the test for a regular file must look at what the link
  // points to, or this one would be turned away too.
  Read("9");
  EXPECT_EQ(DropInfo.PlayerName.Str(), "Linked") << "a link to a regular drop file";
  EXPECT_EQ(DropInfo.PlayerNumber, 9);
}

TEST_F(DropFile, TheMissingFileMessageStaysForASecondAndAHalf) {
  InDirectory in(dir.path);
  EXPECT_EXIT(
      {
        CommandLine("4");
        ExitProc = [] { std::fprintf(stderr, "at %d.%02d\n", ClockNow().second, ClockNow().hundredths); };
        DoorReadDropFile();
      },
      ::testing::ExitedWithCode(0), "^at 1\\.50\n$");
}

TEST_F(DropFile, AReadErrorIsARunTimeError) {
  dir.Write("INFO.1", DropFileText({}));
  InDirectory in(dir.path);
  EXPECT_EXIT(
      {
        CommandLine("1");
        FileInjectFault(FileCall::Read, 1, EIO);
        DoorReadDropFile();
      },
      ::testing::ExitedWithCode(100), "Runtime error 100");
}

}  // namespace
