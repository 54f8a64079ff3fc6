// Opening and closing the door for one caller, as the sysop sees the local
// screen and the caller the line: local mode, a caller's port opened and put
// back through the table of port operations, the boxed notice, the time
// limit, the screen mode given back, and the door closed exactly once on
// every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "door/open.h"
#include "door/output.h"
#include "door/status.h"
#include "hostfiles/dropfile.h"
#include "tests/support/command_line.h"
#include "tests/support/door_fixture.h"
#include "tests/support/game_dir.h"

namespace {

const std::string kTop = "\xda" + std::string(33, '\xc4') + "\xbf";
const std::string kBottom = "\xc0" + std::string(33, '\xc4') + "\xd9";
std::string Framed(const std::string& inner) { return "\xb3" + inner + "\xb3"; }

// A FOSSIL driver resident on software interrupt 14h, as a BBS leaves one
// loaded: it keeps what is sent to the caller and logs the calls that open
// and close the port.  It can also be absent.
struct ResidentFossil {
  bool present = true;
  int msPerCharacter = 0;  // the time a character takes on the line
  std::string sent;
  std::vector<std::string> calls;
};

ResidentFossil& Fossil() {
  static ResidentFossil fossil;
  return fossil;
}

// An absent FOSSIL's first call puts this ahead of the door's exit
// procedure, so the screen is dumped as the sysop saw it before the door
// gives the screen back.
ExitProcedure& ChainedBeforeTheDoor() {
  static ExitProcedure saved = nullptr;
  return saved;
}
void SnapshotBeforeTheClose() {
  ExitProc = ChainedBeforeTheDoor();
  std::string rows;
  for (std::uint8_t row = 1; row <= 3; ++row) rows += RowText(row) + "|";
  std::fprintf(stderr, "before the close: %s\n", rows.c_str());
}

void FossilCalled(Registers& regs) {
  constexpr std::uint16_t kSignature = 0x1954;
  constexpr std::uint8_t kRoomAndEmpty = 0x60;
  constexpr std::uint8_t kCarrier = 0x88;
  ResidentFossil& f = Fossil();
  switch (regs.ah()) {
    case 0x04:
      f.calls.push_back("init COM" + std::to_string(regs.dx + 1));
      if (!f.present) {
        ChainedBeforeTheDoor() = ExitProc;
        ExitProc = SnapshotBeforeTheClose;
        return;
      }
      regs.ax = kSignature;
      regs.bx = 0x051B;
      return;
    case 0x05:
      f.calls.push_back("deinit");
      return;
    case 0x03:
      regs.SetAh(kRoomAndEmpty);
      regs.SetAl(kCarrier);
      return;
    case 0x0B:
      f.sent += static_cast<char>(regs.al());
      ClockAdvance(f.msPerCharacter);
      regs.ax = 1;
      return;
    case 0x01:
      f.sent += static_cast<char>(regs.al());
      regs.SetAh(kRoomAndEmpty);
      regs.SetAl(kCarrier);
      return;
    case 0x06:
      f.calls.push_back(regs.al() != 0 ? "raise DTR" : "lower DTR");
      return;
    case 0x09:
      f.calls.push_back("purge output");
      return;
    case 0x0A:
      f.calls.push_back("purge input");
      return;
    default:
      return;  // line settings, driver information, flow control
  }
}

// At the very end, after every exit procedure: the screen mode, the
// attribute and the window as given back, and the driver's calls.
void ReportAtTheEnd() {
  std::string report = "mode " + std::to_string(ScreenGetMode()) + " attr " + std::to_string(ScreenAttr()) +
                       " window " + std::to_string(Screen.windowTop) + "-" + std::to_string(Screen.windowBottom) +
                       " calls";
  for (const std::string& call : Fossil().calls) report += " [" + call + "]";
  std::fprintf(stderr, "%s\n", report.c_str());
}

class DoorOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    ClockUseFake(DateTime{1996, 3, 7, 12, 0, 0, 0});
    SerialStartup();
    MachineReset();
    KeyboardReset();
    AnsiInit();
    DoorState = DoorStateRecord{};
    DropInfo = DropInfoRecord{};
    Fake() = FakeLine{};
    Fossil() = ResidentFossil{};
    SetSoftwareInterrupt(kIntSerial, FossilCalled);
  }
  void TearDown() override {
    DoorClose();
    ClockUseReal();
  }
  // Writes the drop file and starts the program's units as the entry does
  // (which also resets the screen to its start-up picture).
  void Drop(const DropLines& lines, const std::string& node = "1") {
    dir.Write("INFO." + node, DropFileText(lines));
    CommandLine(node);
  }
  TempDir dir;
};

TEST_F(DoorOpening, LocalMode) {
  DropLines lines;
  lines.graphics = "1";
  lines.first = "mary-ann elizabeth o'neil-smythe of the dale";
  lines.last = "moth";
  Drop(lines);
  DoorState.ProgramName = "Trov Duskmire";
  InDirectory in(dir.path);
  DateTime before = ClockNow();
  DoorOpen();
  EXPECT_TRUE(DoorState.LocalMode);
  EXPECT_EQ(DropInfo.GraphicsMode, 3) << "ANSI locally, whatever the drop file says";
  EXPECT_EQ(DoorState.DriverName.Str(), "UART");
  EXPECT_EQ(DoorState.NodeNumber, 1);
  EXPECT_EQ(DoorState.UserFirstName.Str(), "MARY-ANN ELIZABETH O'NEIL-SMYT");
  EXPECT_EQ(DoorState.UserLastName.Str(), "MOTH");
  EXPECT_EQ(DoorState.InactivitySeconds, 180);
  EXPECT_EQ(ExitProc, DoorExitProc);
  EXPECT_TRUE(Fossil().calls.empty()) << "no port in local mode";
  EXPECT_EQ(Screen.windowBottom, kDoorWindowBottom);
  EXPECT_EQ(ScreenAttr(), 0x0F) << "white on black after the notice";
  EXPECT_EQ(ClockNow().hundredths + 100 * (ClockNow().second - before.second), 50) << "the notice stays half a second";
  // The notice box at column 22, black on red.
  EXPECT_EQ(RowText(1).substr(21), kTop);
  EXPECT_EQ(RowText(2).substr(21), Framed("         Compiled using          "));
  EXPECT_EQ(RowText(6).substr(21), kBottom);
  for (std::uint8_t row = 1; row <= 6; ++row) {
    EXPECT_EQ(RowText(row).size(), 56u) << int(row);
    EXPECT_EQ(ScreenPeekCell(22, row).attr, 0x40) << int(row);
  }
  for (std::uint8_t row = 3; row <= 5; ++row) {
    std::string line = RowText(row).substr(21);
    EXPECT_EQ(line.front(), '\xb3');
    EXPECT_EQ(line.back(), '\xb3');
  }
  StatusLineStep();
  EXPECT_EQ(RowText(25).substr(20), "Trov Duskmire : Local on node 1");
}

TEST_F(DoorOpening, TheNoticeNamesTheMultitasker) {
  const struct {
    const char* what;
    void (*machine)();
    std::vector<std::string> extra;
  } cases[] = {
      {"plain DOS", [] {}, {}},
      {"OS/2", [] { Machine.dosMajor = 20; }, {Framed("  Running in an OS/2 Dos Window  ")}},
      {"DESQview", [] { Machine.desqview = true; }, {Framed("   Using Time Slicing Routines   ")}},
      {"Windows", [] { Machine.windowsCheckAl = 3; }, {Framed("      Running under Windows      ")}},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    SetUp();
    Drop({});
    c.machine();
    DoorOpen();
    for (std::size_t i = 0; i < c.extra.size(); ++i)
      EXPECT_EQ(RowText(static_cast<std::uint8_t>(6 + i)).substr(21), c.extra[i]) << c.what;
    EXPECT_EQ(RowText(static_cast<std::uint8_t>(6 + c.extra.size())).substr(21), kBottom) << c.what;
    DoorClose();
  }
}

TEST_F(DoorOpening, TheTimeLimit) {
  const struct {
    const char* minutes;
    std::int32_t seconds;
  } cases[] = {{"60", 3600}, {"1440", 86400}, {"1500", 86400}, {"32767", 86400}, {"1", 60}, {"x", 0}};
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    SetUp();
    DropLines lines;
    lines.minutes = c.minutes;
    Drop(lines);
    DoorOpen();
    // The notice's half second has passed since the timer was started.
    EXPECT_NEAR(RemainingSecs(DoorState.TimeLimitTimer), c.seconds, 1) << c.minutes;
    DoorClose();
  }
}

TEST_F(DoorOpening, TheDriverChoice) {
  const struct {
    const char* line;
    std::uint8_t kind;
    const char* name;
  } cases[] = {{"FOSSIL", kDriverFossil, "Fossil"},
               {"fossil", kDriverUart, "UART"},
               {"FOSSIL ", kDriverUart, "UART"},
               {"NO", kDriverUart, "UART"}};
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    SetUp();
    DropLines lines;
    lines.fossil = c.line;
    Drop(lines);
    DoorOpen();
    EXPECT_EQ(DoorState.DriverKind, c.kind) << c.line;
    EXPECT_EQ(DoorState.DriverName.Str(), c.name) << c.line;
    DoorClose();
  }
}

// Started in monochrome, the door runs in 80-column black and white and
// gives the screen back in mode 7 with its attribute.
TEST_F(DoorOpening, TheScreenModeIsGivenBack) {
  const struct {
    std::uint8_t start, during;
    std::uint8_t attr;
  } cases[] = {{kModeMono, kModeBw80, 0x70}, {kModeBw80, kModeBw80, 0x07}, {kModeCo80, kModeCo80, 0x1E}};
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    SetUp();
    Drop({});
    ScreenSetMode(c.start);
    ScreenSetAttr(c.attr);
    DoorOpen();
    EXPECT_EQ(ScreenGetMode(), c.during) << int(c.start);
    DoorClose();
    EXPECT_EQ(ScreenGetMode(), c.start);
    EXPECT_EQ(ScreenAttr(), c.attr);
    EXPECT_EQ(Screen.windowTop, 1);
    EXPECT_EQ(Screen.windowBottom, 25);
    for (std::uint8_t row = 1; row <= 25; ++row) EXPECT_EQ(RowText(row), "") << "cleared, row " << int(row);
    EXPECT_NE(ExitProc, DoorExitProc);
    DoorClose();  // a second close does nothing
    EXPECT_EQ(ScreenGetMode(), c.start);
  }
}

TEST_F(DoorOpening, ACallersPortIsOpenedAndPutBack) {
  DropLines lines;
  lines.port = "4";
  lines.graphics = "1";
  lines.fossil = "FOSSIL";
  Drop(lines);
  InDirectory in(dir.path);
  DoorOpen();
  EXPECT_FALSE(DoorState.LocalMode);
  EXPECT_EQ(DoorState.PortIndex, 3);
  EXPECT_EQ(DropInfo.GraphicsMode, 1) << "kept with a caller";
  ASSERT_FALSE(Fossil().calls.empty());
  EXPECT_EQ(Fossil().calls.front(), "init COM4");
  // The caller gets the colours and the notice drawn with cursor moves.
  const std::string& sent = Fossil().sent;
  EXPECT_EQ(sent.rfind(Esc("[0;37m") + Esc("[40m") + Esc("[0;30;41m") + "\r\n" + Esc("[1;22f") + kTop + "\r\n", 0), 0u);
  EXPECT_NE(sent.find(Esc("[2;22f") + Framed("         Compiled using          ") + "\r\n"), std::string::npos);
  EXPECT_NE(sent.find(Esc("[6;22f") + Esc("[0;30;41m") + kBottom + "\r\n\r\n" + Esc("[1;37;40m")), std::string::npos);
  Fossil().calls.clear();
  DoorClose();
  EXPECT_EQ(Fossil().calls, (std::vector<std::string>{"purge output", "deinit"}))
      << "unsent output is dropped, the port let go, the caller not hung up";
}

TEST_F(DoorOpening, APortThatDoesNotOpen) {
  DropLines lines;
  lines.port = "2";
  lines.fossil = "FOSSIL";
  Drop(lines);
  InDirectory in(dir.path);
  EXPECT_EXIT(
      {
        Fossil().present = false;
        ExitProc = ReportAtTheEnd;
        DoorOpen();
      },
      ::testing::ExitedWithCode(0),
      "^before the close: \\|Async Structure was NOT initialized properly!\\|\\|\n"
      "mode 3 attr 7 window 1-25 calls \\[init COM2\\]\n$");
}

TEST_F(DoorOpening, APortNumberAbove8EndsWithoutAWord) {
  InDirectory in(dir.path);
  for (const char* port : {"9", "255"}) {
    DropLines lines;
    lines.port = port;
    Drop(lines);
    EXPECT_EXIT(
        {
          InstallDumpAtExit();
          ExitProc = [] {
            ExitProc = SavedDumpExitProc();
            DumpAtExit();
            ReportAtTheEnd();
          };
          DoorOpen();
        },
        ::testing::ExitedWithCode(0), "^SCREEN\\[\\|+\\]SENT\\[\\]\nmode 3 attr 7 window 1-25 calls\n$")
        << port;
  }
  dir.Write("INFO.1", DropFileText({"1", "3", "60", "Moth", "a", "b", "9", "NO"}));
  ProgramRun run = RunIn(dir.path, {"1"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out + run.err, "");
}

// A visit started with no drop file for its node tells the sysop so where
// they look, and the message stays readable after the program has ended.
// Standard input and output are pipes here, so no terminal is the caller's.
TEST_F(DoorOpening, AMissingDropFileIsToldWhereTheSysopLooks) {
  const std::string message = "The INFO.* file was ** NOT ** found!!!";
  // Without a console terminal: on standard error, at once, and once.
  ProgramRun run = RunIn(dir.path, {"7"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, message + "\n");
  EXPECT_EQ(run.out, "");

  // With the console on a terminal: drawn on it, and written again on its
  // main screen once the local screen is gone.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const int keepOpen = open(slave.c_str(), O_RDWR | O_NOCTTY);  // the terminal lives on after the program
  ASSERT_GE(keepOpen, 0);
  std::string shown;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[4096];
    while (true) {
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) {
        if (done) return;
        continue;
      }
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) return;
      shown.append(buffer, static_cast<std::size_t>(got));
    }
  });
  run = RunIn(dir.path, {"7"}, "", {"TROV_CONSOLE=" + slave});
  done = true;
  reader.join();
  close(keepOpen);
  close(master);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "") << "not on standard error as well";
  const std::size_t drawn = shown.find(message);
  const std::size_t leave = shown.rfind("\x1b[?1049l");
  ASSERT_NE(drawn, std::string::npos) << "drawn on the local screen";
  ASSERT_NE(leave, std::string::npos);
  EXPECT_LT(drawn, leave);
  EXPECT_NE(shown.find(message, leave), std::string::npos) << "on the main screen after the end";
}

// With a caller on the line and no minutes left, the visit ends with the
// time-limit message while the door is still drawing its notice (the line
// takes a millisecond a character, so the first tick passes in the box).
TEST_F(DoorOpening, NoMinutesLeft) {
  DropLines lines;
  lines.port = "1";
  lines.minutes = "0";
  lines.fossil = "FOSSIL";
  Drop(lines);
  InDirectory in(dir.path);
  EXPECT_EXIT(
      {
        Fossil().msPerCharacter = 1;
        ExitProc = [] {
          const std::string& sent = Fossil().sent;
          std::string message = "(*** Time limit exceeded ***)\r\n\r\n";
          bool endsWithIt = sent.size() > message.size() && sent.substr(sent.size() - message.size()) == message;
          std::fprintf(stderr, "colours first %d, ends with the message %d, box finished %d, message once %d\n",
                       sent.rfind(Esc("[0;37m") + Esc("[40m"), 0) == 0, endsWithIt,
                       sent.find(kBottom) != std::string::npos, sent.find(message) == sent.size() - message.size());
        };
        DoorOpen();
      },
      ::testing::ExitedWithCode(0), "^colours first 1, ends with the message 1, box finished 0, message once 1\n$");
}

// However the program ends once the door is open, the door is closed once:
// the port is let go and the screen given back.
TEST_F(DoorOpening, EveryWayOutClosesTheDoorOnce) {
  const struct {
    const char* what;
    void (*end)();
    int code;
  } cases[] = {
      {"a run-time error", [] { RunError(101, "player.dat"); }, 101},
      {"a termination signal, served in a pause",
       [] {
         std::raise(SIGTERM);
         Delay(1000);
       },
       128 + SIGTERM},
      {"a normal end after the game closed the door",
       [] {
         DoorClose();
         Halt(0);
       },
       0},
      {"an exit procedure chained after the door's (as the lock files do)",
       [] {
         static ExitProcedure saved = nullptr;
         saved = ExitProc;
         ExitProc = [] {
           ExitProc = saved;
           std::fprintf(stderr, "the later unit's exit procedure ran\n");
         };
         DoorClose();
         Halt(3);
       },
       3},
  };
  DropLines lines;
  lines.port = "3";
  lines.fossil = "FOSSIL";
  Drop(lines);
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ScreenSetMode(kModeMono);
          ScreenSetAttr(0x70);
          ExitProc = ReportAtTheEnd;
          DoorOpen();
          Fossil().calls.clear();
          c.end();
        },
        ::testing::ExitedWithCode(c.code),
        std::string(c.code == 3 ? "the later unit's exit procedure ran\n" : "") +
            "mode 7 attr 112 window 1-25 calls \\[purge output\\] \\[deinit\\]\n")
        << c.what;
  }
}

}  // namespace
