// The runtime: program end through the exit procedure chain, the run-time
// error and its report, termination signals, the arguments, standard input
// and output, and the clock.  Every way the program ends runs in a death
// test's child; what the child's exit procedures saw is written to a log
// file that the test reads afterwards.
#include "platform/dos/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bios/ticks.h"
#include "platform/console/screen.h"

namespace {

namespace fs = std::filesystem;

// No test takes over a terminal, so every report ends on standard error.
[[maybe_unused]] const bool kConsoleOff = ::setenv("TROV_CONSOLE", "none", 1) == 0;

// SetUp gives each fixture test a fresh path here. It is a global because the exit procedures and
// the table lambdas are plain function pointers, which can capture nothing, and a death test's
// child starts with the same value as its parent.
std::string logPath;

// Each call opens, appends and closes with direct system calls, so the text is in the file even if
// the process ends right afterwards without flushing anything. The loop carries on after a partial
// write. When the log cannot be opened nothing is reported here, and the test notices the missing
// text instead.
void AppendLog(std::string_view text) {
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// A file that does not exist reads as the empty string, so after ClearLog an expected log of ""
// means that nothing was logged. Binary mode keeps line ends as they were written.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ReadLog() { return ReadFileText(logPath); }
void ClearLog() { fs::remove(logPath); }

// Exit procedures that follow the protocol and log what they saw.
template <char Tag>
struct LoggedExitProc {
  // Each Tag is a type of its own with its own link, so A, B and C can stand in one chain.
  // Installing the same Tag twice before it has run would make its link point at itself, and the
  // chain would loop.
  static inline ExitProcedure saved = nullptr;
  static void Run() {
    // The older head goes back first, so the chain continues with the procedure installed before
    // this one. The log entry is the tag, ExitCode, a slash and ErrorCode: Halt(7) gives "C7/0 ",
    // RunError(101) gives "B101/101 ".
    ExitProc = saved;
    AppendLog(std::string(1, Tag) + std::to_string(ExitCode) + "/" + std::to_string(ErrorCode) + " ");
  }
  static void Install() {
    saved = ExitProc;
    ExitProc = Run;
  }
};
using ProcA = LoggedExitProc<'A'>;
using ProcB = LoggedExitProc<'B'>;
using ProcC = LoggedExitProc<'C'>;

// Ends the program again from inside the chain.
struct HaltingExitProc {
  static inline ExitProcedure saved = nullptr;
  // The saved head must be back before Halt, or the nested Halt would find this procedure again.
  // Halt(9) then replaces the exit code for the procedures still to run, and "after-halt" appears
  // in the log only if Halt returns.
  static void Run() {
    ExitProc = saved;
    AppendLog("H ");
    Halt(9);
    AppendLog("after-halt ");
  }
  static void Install() {
    saved = ExitProc;
    ExitProc = Run;
  }
};

// Puts a further procedure in while the chain runs.
struct InstallingExitProc {
  static inline ExitProcedure saved = nullptr;
  // With B below it, this puts B back as the head and then installs A on top of B. A therefore
  // runs next and hands on to B: "L A4/0 B4/0 ".
  static void Run() {
    ExitProc = saved;
    AppendLog("L ");
    ProcA::Install();
  }
  static void Install() {
    saved = ExitProc;
    ExitProc = Run;
  }
};

// Forgets to put the saved head back, which ends the chain.
struct DroppingExitProc {
  // Run leaves ExitProc alone and Install keeps no link to the previous head. The expected log, a
  // single "D ", therefore needs the runtime to have emptied the head before it calls a procedure;
  // otherwise D would run again and again.
  static void Run() { AppendLog("D "); }
  static void Install() { ExitProc = Run; }
};

// The arrays are static so that the pointers handed to PlatformStartup stay valid until the
// process ends. The name takes 12 characters and its terminating zero, and argv ends with a null
// pointer as main's does.
void StartRuntime() {
  static std::array<char, 13> name = {"runtime_test"};
  static std::array<char*, 2> argv = {name.data(), nullptr};
  PlatformStartup(1, argv.data());
}

// Death tests match standard error against a regular expression, so literal text has its special
// characters escaped: "INFO.*" becomes "INFO\.\*".
std::string RegexQuoted(std::string_view text) {
  std::string quoted;
  for (char ch : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) quoted += '\\';
    quoted += ch;
  }
  return quoted;
}

// Standard input replaced by a pipe that holds `bytes` and then ends.
struct StdinFeed {
  int saved = -1;
  // All bytes are written before anybody reads, so they have to fit in the pipe's buffer or the
  // write would block; the longest input here is 5005 bytes. Closing the write end afterwards is
  // what lets the reader see the end of input.
  explicit StdinFeed(std::string_view bytes) {
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0) return;
    while (!bytes.empty()) {
      ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
    saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~StdinFeed() {
    // A negative value means the constructor gave up before it touched standard input, so there is
    // nothing to restore.
    if (saved < 0) return;
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdinFeed(const StdinFeed&) = delete;
  StdinFeed& operator=(const StdinFeed&) = delete;
};

// Standard input that never delivers a byte and never ends.
void WaitOnSilentInput() {
  // The write end stays open in this process, so a read blocks instead of meeting the end of
  // input. It is used in a death test's child, where the pipe and the replaced standard input
  // vanish with the process.
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return;
  ::dup2(fds[0], STDIN_FILENO);
  StdInReadLine();
}

// Dates are compared as text so that a failed expectation prints both in readable form. The braces
// widen the small fields to the unsigned that %u expects.
std::string DateTimeText(const DateTime& t) {
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%04u-%02u-%02u %02u:%02u:%02u.%02u", unsigned{t.year}, unsigned{t.month},
                unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second}, unsigned{t.hundredths});
  return text.data();
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-runtime-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the pattern becomes the name of the new
    // directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    logPath = (directory_ / "log").string();
  }
  // What a death test changes stays in its child, but other tests set the clock in this process.
  // Both the clock and the chain head go back to their defaults here, so that no test inherits
  // them.
  void TearDown() override {
    ClockUseReal();
    ExitProc = nullptr;
    fs::remove_all(directory_);
  }

 private:
  fs::path directory_;
};

// The start-up installs process-wide signal handlers; these tests put the
// previous ones back so that the test program stays interruptible.
class StartedRuntimeTest : public RuntimeTest {
 protected:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  void SetUp() override {
    RuntimeTest::SetUp();
    // A null new action only queries the current handler. This has to happen before the test body
    // calls the start-up, which replaces the handlers.
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    RuntimeTest::TearDown();
  }

 private:
  std::array<struct sigaction, 4> saved_{};
};

// ---------------------------------------------------------------------------
// The exit procedure chain

TEST_F(RuntimeTest, HaltRunsTheExitProceduresByTheProtocol) {
  // Both steps are plain function pointers, so the lambdas in the table capture nothing and work
  // through the static chain links and logPath.
  struct Case {
    const char* what;
    void (*install)();
    void (*end)();
    int exitCode;
    const char* log;
  };
  const Case cases[] = {
      {"last installed runs first, each once",
       [] {
         ProcA::Install();
         ProcB::Install();
         ProcC::Install();
       },
       [] { Halt(7); }, 7, "C7/0 B7/0 A7/0 "},
      {"no exit procedure", [] {}, [] { Halt(0); }, 0, ""},
      {"Halt inside a procedure goes on with the rest of the chain",
       [] {
         ProcA::Install();
         HaltingExitProc::Install();
         ProcC::Install();
       },
       [] { Halt(3); }, 9, "C3/0 H A9/0 "},
      {"a procedure put in while the chain runs runs too",
       [] {
         ProcB::Install();
         InstallingExitProc::Install();
       },
       [] { Halt(4); }, 4, "L A4/0 B4/0 "},
      {"a procedure that leaves the head empty ends the chain",
       [] {
         ProcA::Install();
         DroppingExitProc::Install();
       },
       [] { Halt(5); }, 5, "D "},
      {"a run-time error runs the chain with its code",
       [] {
         ProcA::Install();
         ProcB::Install();
       },
       [] { RunError(101, "player.dat"); }, 101, "B101/101 A101/101 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    // Statement and exit procedures run in a child process, so the parent's ExitProc is untouched
    // and each case begins with an empty chain. The log file is what carries the order of the
    // calls back. The empty pattern accepts whatever the child prints on standard error.
    EXPECT_EXIT(
        {
          c.install();
          c.end();
        },
        ::testing::ExitedWithCode(c.exitCode), "");
    EXPECT_EQ(ReadLog(), c.log);
  }
}

// The child flushes stdout before pointing it at the log file, so that earlier test output does
// not land there. The file then holds exactly what the two writes produced, including the part
// that was still pending when Halt was called.
TEST_F(RuntimeTest, HaltWritesOutPendingStandardOutput) {
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        StdOutWrite("bye");
        StdOutWriteLn(" now");
        Halt(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadLog(), "bye now\n");
}

// ---------------------------------------------------------------------------
// The run-time error

// Registered in the dying child: by the time the C runtime's exit handlers
// run, the report must be on the local screen.
void LogReportFromScreen() {
  for (std::uint8_t row = 1; row <= kScreenRows; ++row) {
    std::string text = ScreenRowText(row);
    if (text.find("Runtime error") == std::string::npos) continue;
    // Screen rows come back padded with blanks, which are cut so that the logged line equals the
    // report text.
    text.erase(text.find_last_not_of(' ') + 1);
    AppendLog(text);
  }
}

TEST_F(RuntimeTest, ARunTimeErrorIsReportedAfterTheExitProceduresAndEndsWithItsNumber) {
  struct Case {
    std::uint16_t code;
    const char* what;
    const char* report;
  };
  const Case cases[] = {
      {101, "player.dat", "Runtime error 101: disk write error (player.dat)"},
      {2, "", "Runtime error 2: file not found"},
      {150, "dmstay.dat", "Runtime error 150: disk is write-protected (dmstay.dat)"},
      {7, "", "Runtime error 7: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    ClearLog();
    // The pattern is anchored at both ends, so standard error must hold the report and nothing
    // more; the text written to the screen beforehand must not show up there.
    EXPECT_EXIT(
        {
          StartRuntime();
          ScreenWrite("text before the error");
          std::atexit(LogReportFromScreen);
          ProcA::Install();
          RunError(c.code, c.what);
        },
        ::testing::ExitedWithCode(c.code), "^" + RegexQuoted(c.report) + "\n$");
    // The entry from the exit procedure comes first and the screen's report follows from the
    // atexit handler, for example "A2/2 Runtime error 2: file not found". Exit code and error code
    // are both the number of the error.
    EXPECT_EQ(ReadLog(), "A" + std::to_string(c.code) + "/" + std::to_string(c.code) + " " + c.report);
  }
}

// A line kept for the sysop, with no console terminal: on standard error at
// once, before the exit procedures run, and ahead of a run-time error's
// report.
TEST_F(RuntimeTest, ALineKeptForTheSysopIsOnStandardErrorAtOnce) {
  const std::string line = "The INFO.* file was ** NOT ** found!!!";
  // The exit procedure prints a line of its own between the two messages, so the one anchored
  // pattern fixes the order: the kept line, the exit procedure, the report.
  EXPECT_EXIT(
      {
        StartRuntime();
        KeepForSysop(line);
        ExitProc = [] { std::fputs("exit procedure\n", stderr); };
        RunError(2, "INFO.7");
      },
      ::testing::ExitedWithCode(2),
      "^" + RegexQuoted(line) + "\nexit procedure\n" + RegexQuoted("Runtime error 2: file not found (INFO.7)") + "\n$");
}

TEST_F(RuntimeTest, IoCheckEndsTheProgramOnlyOnAnError) {
  // This call runs in the test program itself, not in a child: a zero result has to return
  // normally and leave ErrorCode at 0.
  IoCheck(0, "trovdm.dat");
  EXPECT_EQ(ErrorCode, 0);
  EXPECT_EXIT(IoCheck(5, "lognow.txt"), ::testing::ExitedWithCode(5),
              RegexQuoted("Runtime error 5: file access denied (lognow.txt)"));
}

TEST(RunErrorMeaningTest, EveryErrorTheFileServicesReportHasItsOwnMeaning) {
  constexpr std::array<std::uint16_t, 16> kCodes = {2,   3,   4,   5,   6,   80,  100, 101,
                                                    102, 103, 104, 105, 106, 150, 152, 162};
  std::vector<std::string_view> meanings;
  for (std::uint16_t code : kCodes) {
    SCOPED_TRACE(code);
    std::string_view meaning = RunErrorMeaning(code);
    EXPECT_NE(meaning, RunErrorMeaning(999));
    // Each meaning is compared with those collected so far, which makes all sixteen differ from
    // one another. The views are kept across calls, so the text behind them has to outlive the
    // call that returned it.
    EXPECT_EQ(std::count(meanings.begin(), meanings.end(), meaning), 0);
    meanings.push_back(meaning);
  }
  EXPECT_EQ(RunErrorMeaning(999), "unknown error");
}

// ---------------------------------------------------------------------------
// Termination signals

TEST_F(RuntimeTest, ASignalEndsTheProgramInOrderAtTheNextCheckPoint) {
  struct Case {
    const char* what;
    int signo;
    void (*checkPoint)();
  };
  const Case cases[] = {
      {"SIGTERM at an explicit check", SIGTERM, [] { PlatformCheckSignals(); }},
      {"SIGINT in a pause", SIGINT, [] { Delay(20); }},
      {"SIGHUP in a pause on the fake clock", SIGHUP,
       [] {
         ClockUseFake(DateTime{});
         Delay(20);
       }},
      {"SIGTERM in a tone", SIGTERM, [] { Tone(440, 20); }},
      {"SIGTERM while waiting for a line", SIGTERM, WaitOnSilentInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    // An exit caused by a signal reports 128 plus its number, so SIGTERM (15) gives 143 and the
    // log reads "raised A143/0 ". ErrorCode stays 0 because this is no run-time error. In each
    // case the signal is already pending when the check point begins, so the pause or read must
    // notice it rather than wait first.
    const int code = 128 + c.signo;
    EXPECT_EXIT(
        {
          StartRuntime();
          ProcA::Install();
          std::raise(c.signo);
          AppendLog("raised ");  // the signal alone does not end the program
          c.checkPoint();
          AppendLog("check point passed ");
        },
        ::testing::ExitedWithCode(code), "");
    EXPECT_EQ(ReadLog(), "raised A" + std::to_string(code) + "/0 ");
  }
}

TEST_F(RuntimeTest, ASecondSignalBeforeACheckPointEndsTheProgramAtOnce) {
  struct Case {
    int first, second;
  };
  const Case cases[] = {{SIGTERM, SIGHUP}, {SIGINT, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    ClearLog();
    // The exit code belongs to the second signal: SIGTERM followed by SIGHUP (1) ends with 129.
    // Neither "survived" nor the entry of procedure A may reach the log.
    EXPECT_EXIT(
        {
          StartRuntime();
          ProcA::Install();
          std::raise(c.first);
          std::raise(c.second);
          AppendLog("survived ");
          PlatformCheckSignals();
        },
        ::testing::ExitedWithCode(128 + c.second), "");
    EXPECT_EQ(ReadLog(), "");  // no exit procedure could run
  }
}

TEST_F(StartedRuntimeTest, AWriteToAClosedPipeFailsInsteadOfEndingTheProgram) {
  StartRuntime();
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  ::close(fds[0]);
  // Cleared first, so that a value left by an earlier call cannot pass for EPIPE. The read end is
  // already closed, and by default such a write would kill the process with SIGPIPE.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

// ---------------------------------------------------------------------------
// Arguments

TEST_F(StartedRuntimeTest, ArgumentsAreKeptAsTypedAndCutAt255) {
  std::string program = "trovdm", node = "3", empty, wide(300, 'w');
  std::array<char*, 5> argv = {program.data(), node.data(), empty.data(), wide.data(), nullptr};
  PlatformStartup(4, argv.data());
  // The program name is not counted, while the empty argument is, so four entries give 3. An index
  // past either end yields an empty string, just as the empty argument does.
  EXPECT_EQ(ParamCount(), 3);
  EXPECT_EQ(ParamStr(0), "trovdm");
  EXPECT_EQ(ParamStr(1), "3");
  EXPECT_EQ(ParamStr(2), "");
  EXPECT_EQ(ParamStr(3), std::string(255, 'w'));
  EXPECT_EQ(ParamStr(4), "");
  EXPECT_EQ(ParamStr(-1), "");
}

// ---------------------------------------------------------------------------
// Standard input and output

TEST_F(RuntimeTest, StandardInputLinesLoseTheirLineEndAndAreCutAt255) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
  };
  // Cut lines must be consumed up to their line end: of 300 x's the last 45 are dropped, and the
  // next read returns "next", not the remainder. At exactly 255 characters the CR LF must not turn
  // into an extra line.
  const Case cases[] = {
      {"CR LF, LF and no line end", "yes\r\nno\nlast", {"yes", "no", "last"}},
      {"longer line cut, rest dropped", std::string(300, 'x') + "\r\nnext\n", {std::string(255, 'x'), "next"}},
      {"line longer than the input buffer", std::string(5000, 'z') + "\nend\n", {std::string(255, 'z'), "end"}},
      {"exactly 255 before CR LF", std::string(255, 'e') + "\r\n", {std::string(255, 'e')}},
      {"lone CR is data", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\r\n", {"", ""}},
      {"no input at all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own pipe, and the previous case has read to the end of its input. Lines
    // must therefore arrive again after an end of input was seen on the earlier pipe.
    StdinFeed feed(c.input);
    for (const std::string& expected : c.lines) EXPECT_EQ(StdInReadLine(), expected);
    EXPECT_EQ(StdInReadLine(), "");  // the end of input, and it stays there
    EXPECT_EQ(StdInReadLine(), "");
  }
}

TEST_F(RuntimeTest, AQuestionIsOnStandardOutputBeforeTheAnswerIsRead) {
  const std::string outPath = logPath + ".out";
  // Output already buffered by the test framework goes to the real standard output before
  // descriptor 1 is redirected to the file.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  // Results are only collected while standard output is redirected and are checked after it is
  // restored, so a failure message does not disappear into the file.
  std::string answer, shownWhileReading, shownAfter;
  StdOutWriteLn(" ");
  StdOutWrite(" Announce? ");
  {
    StdinFeed feed("y\r\n");
    answer = StdInReadLine().Str();
    shownWhileReading = ReadFileText(outPath);
  }
  StdOutWriteLn(" Installed");
  {
    // The read meets the end of input at once, yet the text pending before it must have been
    // written out all the same.
    StdinFeed feed("");
    StdInReadLine();
    shownAfter = ReadFileText(outPath);
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(answer, "y");
  EXPECT_EQ(shownWhileReading, " \n Announce? ");
  EXPECT_EQ(shownAfter, " \n Announce?  Installed\n");
}

// ---------------------------------------------------------------------------
// The clock

TEST_F(RuntimeTest, TheFakeClockFollowsTheCalendar) {
  struct Case {
    const char* what;
    DateTime start;
    std::int64_t advanceMs;
    DateTime expected;
  };
  constexpr std::int64_t kDay = 86400000;
  // Worked values: 59.50 s plus 600 ms is 60.10 s, which carries into the year 2000 with 10
  // hundredths. From 31 December 2024, 365 days lead to 31 December 2025 and one more to 1 January
  // 2026. Going back 60 ms from 0.05 s leaves 10 ms before midnight, hence 59.99.
  const Case cases[] = {
      {"into a new century", {1999, 12, 31, 23, 59, 59, 50}, 600, {2000, 1, 1, 0, 0, 0, 10}},
      {"leap day of a year divisible by 400", {2000, 2, 28, 23, 59, 59, 99}, 10, {2000, 2, 29, 0, 0, 0, 0}},
      {"no leap day in a century year", {2100, 2, 28, 12, 0, 0, 0}, kDay, {2100, 3, 1, 12, 0, 0, 0}},
      {"a year and a day", {2024, 12, 31, 8, 30, 0, 0}, 366 * kDay, {2026, 1, 1, 8, 30, 0, 0}},
      {"milliseconds below a hundredth", {1980, 1, 1, 0, 0, 0, 0}, 999, {1980, 1, 1, 0, 0, 0, 99}},
      {"backwards over a month end", {1996, 3, 1, 0, 0, 0, 5}, -60, {1996, 2, 29, 23, 59, 59, 99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockUseFake(c.start);
    EXPECT_TRUE(ClockIsFake());
    EXPECT_EQ(DateTimeText(ClockNow()), DateTimeText(c.start));
    // Delay takes an unsigned 32-bit count, so negative steps and the 366 days (31,622,400,000 ms)
    // go through ClockAdvance. The other cases show that a pause moves the fake clock by its own
    // length.
    if (c.advanceMs >= 0 && c.advanceMs <= UINT32_MAX) {
      Delay(static_cast<std::uint32_t>(c.advanceMs));
    } else {
      ClockAdvance(c.advanceMs);
    }
    EXPECT_EQ(DateTimeText(ClockNow()), DateTimeText(c.expected));
  }
  ClockUseReal();
  EXPECT_FALSE(ClockIsFake());
}

TEST_F(RuntimeTest, PausesAndTonesOnTheFakeClockMoveItAndTheSteadyCount) {
  constexpr std::uint32_t kHour = 3600000;
  std::int64_t before = MonotonicMs();
  ClockUseFake(DateTime{1996, 3, 7, 10, 0, 0, 0});
  Delay(kHour);  // would hang the test if it waited for real
  Tone(440, 250);
  Tone(0, 750);
  // One hour plus tones of 250 and 750 ms makes 11:00:01; the tone of frequency 0 takes its time
  // as well.
  EXPECT_EQ(DateTimeText(ClockNow()), DateTimeText(DateTime{1996, 3, 7, 11, 0, 1, 0}));
  std::int64_t after = MonotonicMs();
  EXPECT_GE(after - before, kHour + 1000);
  ClockUseReal();
  EXPECT_GE(MonotonicMs(), after);  // never back when the real clock returns
}

TEST_F(RuntimeTest, TheRealClockReadsTheLocalTimeOfDay) {
  ClockAdvance(365 * 86400000LL);  // moves only a fake clock
  // std::time may read a coarser clock that lags the precise one by a few
  // milliseconds; bracket the reading with the precise clock itself.
  auto preciseSeconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::time_t>(ts.tv_sec);
  };
  // The second may change while the clock is being read, so the times taken before and after each
  // yield a candidate and the reading has to equal one of them.
  std::time_t first = preciseSeconds();
  DateTime now = ClockNow();
  std::time_t last = preciseSeconds();
  std::vector<std::string> candidates;
  for (std::time_t t : {first, last}) {
    std::tm local{};
    localtime_r(&t, &local);
    // tm counts years from 1900 and months from 0. The hundredths are copied from the reading,
    // which takes them out of the comparison; their range is checked separately below.
    DateTime expected{static_cast<std::uint16_t>(local.tm_year + 1900),
                      static_cast<std::uint8_t>(local.tm_mon + 1),
                      static_cast<std::uint8_t>(local.tm_mday),
                      static_cast<std::uint8_t>(local.tm_hour),
                      static_cast<std::uint8_t>(local.tm_min),
                      static_cast<std::uint8_t>(local.tm_sec),
                      now.hundredths};
    candidates.push_back(DateTimeText(expected));
  }
  EXPECT_TRUE(DateTimeText(now) == candidates[0] || DateTimeText(now) == candidates[1]) << DateTimeText(now);
  EXPECT_LT(now.hundredths, 100);
}

TEST_F(RuntimeTest, ARealPauseLastsAtLeastItsLength) {
  // Only the lower bound is checked: a loaded machine may make it longer.
  std::int64_t before = MonotonicMs();
  Delay(30);
  EXPECT_GE(MonotonicMs() - before, 30);
}

}  // namespace

// The idle wait's length for a number of ticks: exactly long enough that the
// count has moved on by that many, never a millisecond short, and cut at
// the machine's midnight, where the count starts again.
TEST(TickWait, MsUntilTicksPassedEndsOnTheTick) {
  struct Case {
    DateTime start;
    std::int32_t ticks;
  };
  // The starts include one off a whole second and a count of 0, which is treated as 1. From
  // 23:59:58, 17 ticks at about 18.2 a second take less than a second, so that case ends before
  // midnight.
  const Case cases[] = {
      {{1996, 3, 7, 12, 0, 0, 0}, 1},    {{1996, 3, 7, 12, 0, 0, 3}, 1}, {{1996, 3, 7, 12, 0, 0, 0}, 18},
      {{1996, 3, 7, 8, 15, 30, 55}, 19}, {{1996, 3, 7, 0, 0, 0, 0}, 0},  {{1996, 3, 7, 23, 59, 58, 0}, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start.hour << ":" << c.start.minute << ":" << c.start.second << "."
                                    << c.start.hundredths << " + " << c.ticks);
    ClockUseFake(c.start);
    const std::int32_t before = BiosTickCount();
    const std::int64_t waitMs = MsUntilTicksPassed(c.ticks);
    const std::int32_t wanted = c.ticks < 1 ? 1 : c.ticks;
    // The wait is split at its last millisecond: one short of it the count must still lack a tick,
    // and the final millisecond must bring it. This needs the fake clock to keep single
    // milliseconds, although ClockNow shows hundredths.
    ClockAdvance(waitMs - 1);
    EXPECT_EQ(BiosTickCount() - before, wanted - 1) << "a millisecond sooner the count was already there";
    ClockAdvance(1);
    EXPECT_EQ(BiosTickCount() - before, wanted);
  }
  // Past midnight the wait ends at midnight.
  ClockUseFake({1996, 3, 7, 23, 59, 59, 90});
  // The start is 100 ms before midnight, while 100 ticks would take more than five seconds. A wait
  // of at most 100 ms after which the count reads 0 must have ended exactly at midnight.
  const std::int64_t toMidnight = MsUntilTicksPassed(100);
  EXPECT_LE(toMidnight, 100);
  ClockAdvance(toMidnight);
  EXPECT_EQ(BiosTickCount(), 0);
  // These tests have no fixture to clean up after them, so the real clock is put back by hand.
  ClockUseReal();
}

// The word for the program that started this one goes to the pipe that
// TROV_END_FD names, once (the first end is the one told), and nowhere
// else: not to standard input, output or error, which may be the
// caller's line, not to a file, and not for a setting that is no number.
// Each case runs in a child, where the word is still to be told.
TEST(ReportEnding, TheFirstWordGoesToTheNamedPipeOnly) {
  struct Case {
    const char* what;
    int placeAt;          // where the child puts the pipe's write end
    const char* setting;  // TROV_END_FD; nullptr: unset
    std::string heard;
  };
  for (const Case& c :
       {Case{"the named pipe", 7, "7", "inactivity"}, Case{"standard error", 2, "2", ""},
        Case{"not a number", 7, "7x", ""}, Case{"unset", 7, nullptr, ""}, Case{"a descriptor not open", 7, "9", ""}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::dup2(fds[1], c.placeAt) != c.placeAt) ::_exit(2);
      if (c.setting != nullptr) {
        ::setenv("TROV_END_FD", c.setting, 1);
      } else {
        ::unsetenv("TROV_END_FD");
      }
      ReportEnding("inactivity");
      ReportEnding("carrier");
      ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    std::string heard;
    std::array<char, 64> buffer{};
    for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;)
      heard.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(heard, c.heard) << c.what;
  }
}

// A regular file named by the setting is left as it is (in a child too,
// so this process still has its word to tell).
TEST(ReportEnding, AFileIsNoPipe) {
  const fs::path file = fs::temp_directory_path() / ("trovdm-end-" + std::to_string(::getpid()));
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 3);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TROV_END_FD", std::to_string(fd).c_str(), 1);
    ReportEnding("inactivity");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fs::file_size(file), 0u);
  ::close(fd);
  fs::remove(file);
}
