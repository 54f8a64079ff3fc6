// The pause and the idle on the real clock, with the door opened as a visit
// opens it for a caller on a connected socket (the FOSSIL driver, or the
// UART driver on the virtual 16550A): a pause is one wait to its end that
// still serves what it served (the caller's output at the line's pace, a
// hang-up, the sysop's keys, a termination signal), and a door nobody sees
// sleeps through the time text's seconds, while a watcher who attaches
// sees the clock as it stands.  Wake-ups are counted as the scheduler
// counts them (this thread's voluntary context switches) and bounded
// loosely; the times are bounded below exactly and above only against a
// hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "ansi/ansi.h"
#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "door/state.h"
#include "door/status.h"
#include "hostfiles/dropinfo.h"
#include "platform/bios/fossil_service.h"
#include "platform/bios/interrupts.h"
#include "platform/console/console.h"
#include "platform/console/screen_share.h"
#include "platform/dos/runtime.h"
#include "platform/lines/line.h"
#include "platform/vpc/vpc.h"
#include "serial/port.h"
#include "serial/timer.h"
#include "tests/support/command_line.h"
#include "tests/support/run_program.h"
#include "tests/support/shown_on_terminal.h"
#include "trovhost/trovhost.h"

namespace {

[[maybe_unused]] const bool kConsoleOff = ::setenv("TROV_CONSOLE", "none", 1) == 0;

constexpr std::int64_t kNsPerMs = 1'000'000;
// Only keeps a broken wait from hanging the run; nothing waits this long.
constexpr std::int64_t kGenerousMs = 10000;
// A pause may run late on a loaded machine, never early; later than this
// means it did not end by itself.
constexpr std::int64_t kLateMs = 2000;

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What the scheduler counted for this thread: the times it gave the
// processor up to wait (every wake-up of a sleeper is one) and its
// processor time.
struct ThreadUsage {
  long switches = 0;
  double cpuMs = 0;
};
ThreadUsage UsageNow() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_nvcsw, (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3};
}

// The caller's end of the socket: a thread that takes `chunk` bytes every
// `everyMs` (the line's pace) and notes when the last ones came.
struct Caller {
  int fd = -1;
  std::size_t chunk = 65536;
  int everyMs = 0;
  std::atomic<long long> received{0};
  std::atomic<std::int64_t> lastNs{0};
  std::atomic<bool> stop{false};
  std::thread reader;

  void Start() {
    reader = std::thread([this] {
      std::string buffer(chunk, '\0');
      while (!stop) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) return;
        received += n;
        lastNs = NowNs();
        if (everyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
      }
    });
  }
  void Stop() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  // Waits until nothing more has come for a while (what DoorOpen sent).
  void AwaitQuiet() const {
    const std::int64_t until = NowNs() + kGenerousMs * kNsPerMs;
    for (long long seen = -1; seen != received && NowNs() < until;) {
      seen = received;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

enum class Driver : std::uint8_t { kFossil, kUart };
const char* Name(Driver driver) { return driver == Driver::kFossil ? "FOSSIL" : "UART"; }

// A visit's door on node 1 of a game directory of the test's own, the
// caller on a socket pair with small buffers (so the line's pace is the
// caller's), the screen not shared unless `shared`.
// A table of drivers opens the door again for each; Open closes what the
// last one opened.
class PauseTest : public ::testing::Test {
 protected:
  TempDir game;
  std::string before;
  int pair[2] = {-1, -1};
  std::optional<Caller> callerSlot;
  bool opened = false;

  void SetUp() override {
    char* here = ::getcwd(nullptr, 0);
    before = here != nullptr ? here : "/";
    std::free(here);
    ASSERT_EQ(::chdir(game.path.c_str()), 0);
  }
  void TearDown() override {
    Close();
    (void)!::chdir(before.c_str());
  }
  // The machine starts afresh, as in a new program: the FOSSIL driver and
  // the chips forget their ports, the lines close (a chip's line stays open
  // while the chip is wired to it), no key waits, and the chain of exit procedures starts
  // empty (a visit's own end would otherwise run the last visit's too).
  void Close() {
    if (opened) DoorClose();
    opened = false;
    FossilReset();
    VpcReset();
    LineCloseAll();
    KeyboardReset();
    ExitProc = nullptr;
    ShareStop();
    if (callerSlot) callerSlot->Stop();
    callerSlot.reset();
    for (int& fd : pair) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ::unsetenv("TROV_SHARE");
  }
  Caller& caller() { return *callerSlot; }

  // The caller takes `chunk` bytes every `everyMs` (0: as fast as it can).
  void Open(Driver driver, bool shared = false, std::size_t chunk = 65536, int everyMs = 0) {
    Close();
    if (!shared) ::setenv("TROV_SHARE", "off", 1);
    ASSERT_TRUE(WriteDropFile(game.path, "1", 1, "Moth", DropOptions{.port = 1, .fossil = driver == Driver::kFossil}));
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 4096;
    for (int fd : pair) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    callerSlot.emplace();
    caller().fd = pair[1];
    caller().chunk = chunk;
    caller().everyMs = everyMs;
    caller().Start();
    const std::string setting = "fd:" + std::to_string(pair[0]);
    ::setenv("TROV_COM1", setting.c_str(), 1);
    CommandLine("1");
    SerialStartup();
    AnsiInit();
    DoorState = DoorStateRecord{};
    DropInfo = DropInfoRecord{};
    DoorOpen();
    opened = true;
    caller().AwaitQuiet();
  }
};

// A pause measured: its length in nanoseconds and what this thread spent.
struct Measured {
  std::int64_t ns = 0;
  long switches = 0;
  double cpuMs = 0;
};
Measured MeasurePause(std::uint32_t ms) {
  const ThreadUsage usage0 = UsageNow();
  const std::int64_t start = NowNs();
  Delay(ms);
  const std::int64_t end = NowNs();
  const ThreadUsage usage1 = UsageNow();
  return {end - start, usage1.switches - usage0.switches, usage1.cpuMs - usage0.cpuMs};
}

// A silent caller and nothing to send: the pause is one wait, on either
// driver, not one every few milliseconds (a second of 5 ms slices would be
// two hundred wake-ups).
TEST_F(PauseTest, AQuietPauseIsOneWait) {
  for (Driver driver : {Driver::kFossil, Driver::kUart}) {
    SCOPED_TRACE(Name(driver));
    Open(driver);
    const Measured pause = MeasurePause(1000);
    EXPECT_GE(pause.ns, 1000 * kNsPerMs);
    EXPECT_LT(pause.ns, (1000 + kLateMs) * kNsPerMs);
    EXPECT_LE(pause.switches, 10) << "the pause woke " << pause.switches << " times";
  }
}

// The pause's length: never shorter than asked, to the nanosecond; no
// rounding to milliseconds shortens it.
TEST_F(PauseTest, APauseIsNeverShorterThanAsked) {
  Open(Driver::kFossil);
  for (std::uint32_t ms : {0U, 1U, 2U, 7U, 55U, 250U}) {
    SCOPED_TRACE(ms);
    for (int i = 0; i < 5; ++i) {
      const Measured pause = MeasurePause(ms);
      EXPECT_GE(pause.ns, std::int64_t{ms} * kNsPerMs);
      EXPECT_LT(pause.ns, (ms + kLateMs) * kNsPerMs);
    }
  }
}

// What the door wrote before a pause goes out during it, as fast as the
// caller takes it (a few kilobytes every few milliseconds), on either
// driver, and the pause still ends at its time.
TEST_F(PauseTest, OutputQueuedBeforeAPauseGoesOutDuringIt) {
  for (Driver driver : {Driver::kFossil, Driver::kUart}) {
    SCOPED_TRACE(Name(driver));
    Open(driver, false, 1024, 2);
    const long long start = caller().received;
    const std::string line(78, 'q');
    constexpr int kLines = 200;                                 // 16 KB, far more than the socket holds
    for (int i = 0; i < kLines; ++i) DoorWrite(line + "\r\n");  // no page prompts
    const long long total = kLines * 80;
    ASSERT_LT(caller().received - start, total) << "nothing was left for the pause to send";
    const Measured pause = MeasurePause(800);
    const std::int64_t pauseEnd = NowNs();
    EXPECT_GE(pause.ns, 800 * kNsPerMs);
    EXPECT_LT(pause.ns, (800 + kLateMs) * kNsPerMs);
    const std::int64_t until = NowNs() + kGenerousMs * kNsPerMs;
    while (caller().received - start < total && NowNs() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(caller().received - start, total);
    EXPECT_LE(caller().lastNs.load(), pauseEnd) << "the rest went out only after the pause";
    // It woke as the caller made room, not on a clock of its own.
    EXPECT_LE(pause.switches, 120);
  }
}

// A caller who hangs up during a pause: the pause runs to its end (as
// before: the door sees the lost carrier at its next check, after the
// pause), without a wait that returns at once for ever, and the carrier is
// down afterwards.
TEST_F(PauseTest, AHangUpDuringAPauseIsSeenAfterIt) {
  for (Driver driver : {Driver::kFossil, Driver::kUart}) {
    SCOPED_TRACE(Name(driver));
    Open(driver);
    ASSERT_TRUE(PortCarrier(DoorState.Port));
    std::thread hangUp([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      caller().Stop();
      ::shutdown(pair[1], SHUT_RDWR);
    });
    const Measured pause = MeasurePause(800);
    hangUp.join();
    EXPECT_GE(pause.ns, 800 * kNsPerMs);
    EXPECT_LT(pause.ns, (800 + kLateMs) * kNsPerMs);
    EXPECT_LT(pause.cpuMs, 400) << "the pause spun after the hang-up";
    EXPECT_LE(pause.switches, 20);
    EXPECT_FALSE(PortCarrier(DoorState.Port));
  }
}

// A caller who sends a burst and hangs up: the visit reads what came
// before the hang-up, and ends for the lost carrier as soon as the last of
// it has been read, on either driver, nobody watching.  (The carrier falls
// then without a word from the descriptor, so the idle must not sleep on
// to the visit's next timer.)
std::int64_t hangUpNs = 0;
void ReportEndAfterHangUp() {
  const std::int64_t ms = (NowNs() - hangUpNs) / kNsPerMs;
  std::fputs(ms < 1000 + kLateMs ? "ENDED PROMPTLY\n" : ("ENDED LATE " + std::to_string(ms) + " ms\n").c_str(), stderr);
}

TEST_F(PauseTest, AHangUpAfterABurstEndsTheVisitOnceTheBurstIsRead) {
  for (Driver driver : {Driver::kFossil, Driver::kUart}) {
    SCOPED_TRACE(Name(driver));
    EXPECT_EXIT(
        {
          Open(driver, true);
          DoorState.InactivitySeconds = 20;  // the end a missed hang-up would come to
          ExitProc = ReportEndAfterHangUp;
          std::thread caller([this] {
            const std::string burst(3000, 'b');
            (void)!::write(pair[1], burst.data(), burst.size());
            hangUpNs = NowNs();
            ::shutdown(pair[1], SHUT_RDWR);
          });
          caller.detach();
          for (;;) {
            std::uint8_t ch = 0;
            DoorReadKey(ch);
          }
        },
        ::testing::ExitedWithCode(0), "ENDED PROMPTLY");
  }
}

// The sysop's keys during a pause are taken when they come and act after
// it, in order, as the next key wait's: F1 switches the status line, the
// key after it is read.  The pause keeps its length.
TEST_F(PauseTest, TheSysopsKeysDuringAPauseActAfterIt) {
  const ShownOnTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  Open(Driver::kFossil);
  const std::uint8_t modeBefore = DoorState.StatusMode;
  std::thread sysop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    terminal.Type("\x1bOP");  // F1
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    terminal.Type("q");
  });
  const Measured pause = MeasurePause(600);
  sysop.join();
  EXPECT_GE(pause.ns, 600 * kNsPerMs);
  EXPECT_LT(pause.ns, (600 + kLateMs) * kNsPerMs);
  EXPECT_EQ(DoorState.StatusMode, modeBefore) << "a key acted during the pause";
  std::uint8_t ch = 0;
  DoorReadKey(ch);
  EXPECT_EQ(ch, 'q');
  EXPECT_FALSE(DoorState.KeyFromRemote);
  EXPECT_NE(DoorState.StatusMode, modeBefore) << "F1 did not act";
}

// More keys than the keyboard's queue takes, typed during a pause: the rest
// stays in the terminal, and the pause does not keep waking for it.
TEST_F(PauseTest, KeysBeyondTheKeyboardsRoomDoNotWakeAPause) {
  const ShownOnTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  Open(Driver::kFossil);
  std::thread sysop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    terminal.Type(std::string(1500, 'a'));
  });
  const Measured pause = MeasurePause(600);
  sysop.join();
  EXPECT_GE(pause.ns, 600 * kNsPerMs);
  EXPECT_LT(pause.cpuMs, 300) << "the pause spun on the keys it cannot take";
  EXPECT_LE(pause.switches, 20);
}

// A termination signal ends a long pause at once, in order (exit code 128
// plus the signal), on either driver.
std::int64_t signalSentNs = 0;
void ReportPromptness() {
  const std::int64_t ms = (NowNs() - signalSentNs) / kNsPerMs;
  std::fputs(ms < kLateMs ? "ENDED PROMPTLY\n" : ("ENDED LATE " + std::to_string(ms) + " ms\n").c_str(), stderr);
}

TEST_F(PauseTest, ATerminationSignalEndsAPausePromptly) {
  for (Driver driver : {Driver::kFossil, Driver::kUart}) {
    SCOPED_TRACE(Name(driver));
    EXPECT_EXIT(
        {
          Open(driver);
          ExitProc = ReportPromptness;
          std::thread signaller([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            signalSentNs = NowNs();
            ::kill(::getpid(), SIGTERM);
          });
          signaller.detach();
          Delay(60000);
          std::abort();
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "ENDED PROMPTLY");
  }
}

// The FOSSIL driver's own wait for room (transmit with wait) ends at its
// limit even when the idle has no deadline of its own to wake for: a caller
// who stopped reading does not hang it.
std::int32_t NothingDue() { return -1; }

TEST_F(PauseTest, TheFossilDriversWaitEndsAtItsLimitWithNothingElseDue) {
  Open(Driver::kFossil);
  caller().Stop();  // reads nothing more
  PlatformSetIdleDeadline(NothingDue);
  Registers regs;
  for (int i = 0; i < 1'000'000; ++i) {
    regs = Registers{};
    regs.ax = static_cast<std::uint16_t>(kFossilTransmitNoWait << 8 | 'w');
    Intr(kIntSerial, regs);
    if (regs.ax == 0) break;
  }
  ASSERT_EQ(regs.ax, 0) << "the driver's ring never filled";
  const std::int64_t start = NowNs();
  regs = Registers{};
  regs.ax = static_cast<std::uint16_t>(kFossilTransmitWait << 8 | 'w');
  Intr(kIntSerial, regs);
  const std::int64_t waitedMs = (NowNs() - start) / kNsPerMs;
  PlatformSetIdleDeadline(DoorNextTimerChange);
  // The caller's socket may still take a little without saying it has room
  // (a socket tells of room only once a good part of it is free), so the
  // character may go out when the wait ends at its limit; either way it
  // ends there, and a time-out only after the whole limit.
  EXPECT_LT(waitedMs, 30000 + kLateMs);
  if ((regs.ah() & kFossilTimeout) != 0) {
    EXPECT_GE(waitedMs, 30000);
  }
}

// A caller's key that reached the line while the door was busy (no look
// at the line since): the idle the key wait gives its time slice to takes
// it to the door, on either driver, though nothing else is due (a node
// nobody sees).  Nothing the idle asks before its wait (the chips' next
// change, the timers) may read the line unnoticed after the idle looked,
// or the wait sleeps with the key already read.  A byte sent much later
// ends a wait that missed it.
TEST_F(PauseTest, AKeyThatCameWhileTheDoorWasBusyEndsTheIdle) {
  for (Driver driver : {Driver::kFossil, Driver::kUart}) {
    SCOPED_TRACE(Name(driver));
    Open(driver);
    PlatformSetIdleDeadline(NothingDue);
    ASSERT_EQ(::write(pair[1], "k", 1), 1);
    // Longer than the line's own reads are spaced: the next look reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<bool> taken{false};
    std::atomic<bool> rescued{false};
    std::thread rescue([&] {
      const std::int64_t until = NowNs() + kGenerousMs * kNsPerMs;
      while (!taken && NowNs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (taken) return;
      rescued = true;
      (void)!::write(pair[1], "r", 1);
    });
    const std::int64_t until = NowNs() + 2 * kGenerousMs * kNsPerMs;
    while (!PortCharReady(DoorState.Port) && NowNs() < until) PlatformIdle();
    taken = true;
    rescue.join();
    PlatformSetIdleDeadline(DoorNextTimerChange);
    ASSERT_TRUE(PortCharReady(DoorState.Port));
    std::uint8_t ch = 0;
    PortGetChar(DoorState.Port, ch);
    EXPECT_EQ(ch, 'k');
    EXPECT_FALSE(rescued.load()) << "the idle slept with the key already read";
  }
}

// The caller silent at a prompt, nobody to see the screen (no console
// terminal, no watcher): the key wait sleeps through the time text's
// seconds, on either driver; one a second would be four or five.
TEST_F(PauseTest, AnUnseenKeyWaitSleepsThroughTheClock) {
  for (Driver driver : {Driver::kFossil, Driver::kUart}) {
    SCOPED_TRACE(Name(driver));
    Open(driver, true);
    ASSERT_FALSE(ConsoleScreenSeen());
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(4000));
      (void)!::write(pair[1], "k", 1);
    });
    const ThreadUsage usage0 = UsageNow();
    std::uint8_t ch = 0;
    DoorReadKey(ch);
    const ThreadUsage usage1 = UsageNow();
    late.join();
    EXPECT_EQ(ch, 'k');
    EXPECT_LE(usage1.switches - usage0.switches, 3) << "the unseen key wait kept waking";
  }
}

// The time text as the screen shows it, in seconds ("    59:57" is 3597).
int TimeTextSeconds(const TextScreen& screen) {
  std::string text;
  for (int column = 70; column <= 78; ++column)
    text += static_cast<char>(screen.cells[(kStatusRow - 1) * kScreenColumns + (column - 1)].ch);
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return -1;
  return std::stoi(text.substr(0, colon)) * 60 + std::stoi(text.substr(colon + 1));
}

// Reads frames from a watcher's connection until the first one is whole.
bool FirstFrame(int fd, TextScreen& screen) {
  std::string inbox;
  const std::int64_t until = NowNs() + kGenerousMs * kNsPerMs;
  while (NowNs() < until) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 50) <= 0) continue;
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    inbox.append(buffer, static_cast<std::size_t>(n));
    bool cursorShown = false, bad = false;
    if (ShareReadFrame(reinterpret_cast<const std::uint8_t*>(inbox.data()), inbox.size(), screen, cursorShown, bad) > 0)
      return true;
    if (bad) return false;
  }
  return false;
}

// A watcher who attaches to a node nobody saw for a few seconds sees the
// time text as it stands, not as it stood when the last one looked.
TEST_F(PauseTest, AWatcherWhoAttachesSeesTheClockAsItStands) {
  Open(Driver::kFossil, true);
  ASSERT_TRUE(ShareRunning());
  const std::string socketPath = ShareSocketPath(".", 1);
  std::atomic<bool> framed{false};
  TextScreen seen;
  std::int64_t attachedNs = 0;
  std::thread watcher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    attachedNs = NowNs();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) framed = FirstFrame(fd, seen);
    ::close(fd);
    (void)!::write(pair[1], "k", 1);
  });
  // The status line and its time text as the key wait's first polls draw
  // them.
  StatusLineStep();
  for (int i = 0; i <= kTimeSkipReload; ++i) ShowTimeLeft();
  const int shownAtStart = TimeTextSeconds(Screen);
  ASSERT_GT(shownAtStart, 0);
  std::uint8_t ch = 0;
  DoorReadKey(ch);
  watcher.join();
  ASSERT_TRUE(framed.load()) << "the watcher got no picture";
  // What the clock read when the watcher attached, from what it reads now.
  const int leftNow = RemainingSecs(DoorState.TimeLimitTimer);
  const int leftAtAttach = leftNow + static_cast<int>((NowNs() - attachedNs) / 1'000'000'000);
  const int shown = TimeTextSeconds(seen);
  EXPECT_LE(shown, shownAtStart - 2) << "the watcher saw the clock as it stood seconds ago";
  EXPECT_NEAR(shown, leftAtAttach, 1);
}

}  // namespace
