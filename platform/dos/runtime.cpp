// The runtime: program end (the exit procedure chain, Halt and the run-time
// error with its report, the lines kept for the sysop), start-up with the termination signals, the
// command-line arguments, and standard output and input.  The clock, the
// pause and the tone are in clock.cpp.
//
// Signals: a termination signal only records itself; the program ends in
// order (exit procedures, console put back) at its next check point, which
// every platform wait and poll reaches.  A program that does not reach one
// is ended by the second signal from inside the handler, with only the
// async-signal-safe part of the console restore.
#include "platform/dos/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/screen.h"
#include "platform/lines/line.h"

ExitProcedure ExitProc = nullptr;
std::uint16_t ExitCode = 0;
std::uint16_t ErrorCode = 0;

namespace {

int argumentCount = 0;
char** argumentValues = nullptr;

// The number of a termination signal that arrived and has not been served.
volatile std::sig_atomic_t pendingSignal = 0;
// Set once the exit procedures have run and the program is on its way out.
bool finishing = false;
// What the run-time error was about (usually a file name), for the report.
std::string errorSubject;
// Lines for the sysop to find on the terminal after the end (KeepForSysop).
std::vector<std::string> keptLines;

constexpr int kSignalExitBase = 128;
constexpr std::array<int, 3> kTerminationSignals = {SIGINT, SIGTERM, SIGHUP};

struct ErrorMeaning {
  std::uint16_t code;
  std::string_view text;
};

// The DOS error numbers and the PC runtime's own run-time errors.
constexpr std::array kErrorMeanings = {
    ErrorMeaning{1, "invalid function number"},
    ErrorMeaning{2, "file not found"},
    ErrorMeaning{3, "path not found"},
    ErrorMeaning{4, "too many open files"},
    ErrorMeaning{5, "file access denied"},
    ErrorMeaning{6, "invalid file handle"},
    ErrorMeaning{12, "invalid file access code"},
    ErrorMeaning{15, "invalid drive number"},
    ErrorMeaning{16, "cannot remove current directory"},
    ErrorMeaning{17, "cannot rename across drives"},
    ErrorMeaning{18, "no more files"},
    ErrorMeaning{33, "lock violation"},
    ErrorMeaning{80, "file exists"},
    ErrorMeaning{100, "disk read error"},
    ErrorMeaning{101, "disk write error"},
    ErrorMeaning{102, "file not assigned"},
    ErrorMeaning{103, "file not open"},
    ErrorMeaning{104, "file not open for input"},
    ErrorMeaning{105, "file not open for output"},
    ErrorMeaning{106, "invalid numeric format"},
    ErrorMeaning{150, "disk is write-protected"},
    ErrorMeaning{151, "bad drive request structure length"},
    ErrorMeaning{152, "drive not ready"},
    ErrorMeaning{154, "CRC error in data"},
    ErrorMeaning{156, "disk seek error"},
    ErrorMeaning{157, "unknown media type"},
    ErrorMeaning{158, "sector not found"},
    ErrorMeaning{159, "printer out of paper"},
    ErrorMeaning{160, "device write fault"},
    ErrorMeaning{161, "device read fault"},
    ErrorMeaning{162, "hardware failure"},
    ErrorMeaning{200, "division by zero"},
    ErrorMeaning{201, "range check error"},
    ErrorMeaning{202, "stack overflow error"},
    ErrorMeaning{203, "heap overflow error"},
    ErrorMeaning{204, "invalid pointer operation"},
    ErrorMeaning{215, "arithmetic overflow error"},
};

// The report's way out when there is no console terminal to keep it on:
// standard error, the only stream left that is not the local screen.
// Standard error is written only when it cannot be the caller's line: not
// when a line has held standard input or output and standard error is the
// same file as one of them.
bool StderrMayBeTheCaller() {
  if (!LineHeldStdio()) return false;
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0) return true;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    struct stat other {};
    if (::fstat(fd, &other) == 0 && other.st_dev == err.st_dev && other.st_ino == err.st_ino) return true;
  }
  return false;
}

void ReportRunErrorFallback(std::string_view line) {
  if (StderrMayBeTheCaller()) return;
  std::string text(line);
  text += '\n';
  WriteAllToFd(STDERR_FILENO, text);
}

// The report goes into the screen buffer too, so a copy of the local screen
// taken afterwards shows why the program ended; the console has already
// put the terminal back, and shows the line on the main screen instead.
std::string RunErrorLine() {
  std::string line = "Runtime error " + std::to_string(ErrorCode) + ": " + std::string(RunErrorMeaning(ErrorCode));
  if (!errorSubject.empty()) line += " (" + errorSubject + ")";
  return line;
}

void ReportRunError() {
  const std::string line = RunErrorLine();
  if (ScreenWhereX() != 1) ScreenWriteLn("");
  ScreenWriteLn(line);
  if (!ConsoleWriteAfterShutdown(line)) ReportRunErrorFallback(line);
}

void WriteKeptLines() {
  for (const std::string& line : keptLines)
    if (!ConsoleWriteAfterShutdown(line)) ReportRunErrorFallback(line);
  keptLines.clear();
}

void OnTerminationSignal(int signo) {
  if (pendingSignal != 0) {
    ConsoleEmergencyRestore();
    LineEmergencyRestore();
    ::_exit(kSignalExitBase + signo);
  }
  pendingSignal = signo;
}

// Standard input is read through our own buffer rather than stdio, so that
// a wait for a line can wake up and serve termination signals.
constexpr int kSignalCheckMs = 100;

struct InputBuffer {
  std::array<char, 4096> bytes{};
  std::size_t pos = 0;
  std::size_t len = 0;
};
InputBuffer standardInput;

// The next byte of standard input, or -1 at its end (or on an error, which
// a text console cannot tell from the end).
int NextInputByte() {
  InputBuffer& in = standardInput;
  while (in.pos >= in.len) {
    pollfd wait{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&wait, 1, kSignalCheckMs);
    PlatformCheckSignals();
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, in.bytes.data(), in.bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (n == 0) return -1;
    in.pos = 0;
    in.len = static_cast<std::size_t>(n);
  }
  return static_cast<unsigned char>(in.bytes[in.pos++]);
}

}  // namespace

void ReportEnding(std::string_view word) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  const char* setting = std::getenv("TROV_END_FD");
  if (setting == nullptr || *setting < '0' || *setting > '9') return;
  char* end = nullptr;
  const long fd = std::strtol(setting, &end, 10);
  // Standard input, output and error are never the word's way: they may be
  // the caller's line.
  if (*end != '\0' || fd < 3 || fd > 1024) return;
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // A pipe nobody reads must not hold the end up: the word is written at
  // once or not at all (it is far shorter than PIPE_BUF, so never in part).
  const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK);
  ssize_t written = 0;
  do {
    written = ::write(static_cast<int>(fd), word.data(), word.size());
  } while (written < 0 && errno == EINTR);
}

std::string_view RunErrorMeaning(std::uint16_t code) {
  for (const ErrorMeaning& meaning : kErrorMeanings)
    if (meaning.code == code) return meaning.text;
  return "unknown error";
}

[[noreturn]] void Halt(std::uint16_t code) {
  ExitCode = code;
  if (finishing) {
    // Called from the last steps of a Halt already under way (or from
    // something run by std::exit): there is nothing left to run in order.
    std::fflush(stdout);
    ::_exit(ExitCode);
  }
  // An exit procedure that calls Halt lands here again and carries on with
  // the rest of the chain: each procedure was taken off before it ran.
  while (ExitProcedure procedure = ExitProc) {
    ExitProc = nullptr;
    procedure();
  }
  finishing = true;
  ConsoleShutdown();
  std::fflush(stdout);
  WriteKeptLines();
  if (ErrorCode != 0) ReportRunError();
  std::exit(ExitCode);
}

[[noreturn]] void RunError(std::uint16_t code, std::string_view what) {
  // A run-time error in an exit procedure of a program that already ends
  // through one: the first report stays, for the sysop, ahead of this one,
  // so the cause of the end is not lost behind what went wrong after it.
  if (ErrorCode != 0) {
    const std::string first = RunErrorLine();
    if (ScreenWhereX() != 1) ScreenWriteLn("");
    ScreenWriteLn(first);
    KeepForSysop(first);
  }
  ErrorCode = code;
  errorSubject = std::string(what);
  Halt(code);
}

void IoCheck(std::uint16_t code, std::string_view what) {
  if (code != 0) RunError(code, what);
}

void KeepForSysop(std::string_view line) {
  ConsoleFlush();  // takes a console terminal over now, if it is to have one
  if (ConsoleActive()) {
    keptLines.emplace_back(line);
  } else {
    ReportRunErrorFallback(line);
  }
}

void PlatformStartup(int argc, char** argv) {
  argumentCount = argc;
  argumentValues = argv;
  ScreenReset();

  pendingSignal = 0;
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second signal always finds the first recorded.
  for (int signo : kTerminationSignals) sigaddset(&action.sa_mask, signo);
  // Blocking reads elsewhere resume after the handler; the waits that must
  // serve the signal (poll, nanosleep) return early regardless.
  action.sa_flags = SA_RESTART;
  for (int signo : kTerminationSignals) sigaction(signo, &action, nullptr);

  // A caller who hangs up must not kill the program in the middle of a
  // write; the write fails with EPIPE and the door sees the lost line.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int PlatformPoll(pollfd* fds, nfds_t count, std::int64_t timeoutNs) {
  sigset_t held, before;
  sigemptyset(&held);
  for (int signo : kTerminationSignals) sigaddset(&held, signo);
  ::sigprocmask(SIG_BLOCK, &held, &before);
  int ready = 0;
  if (pendingSignal == 0) {
    timespec limit{};
    if (timeoutNs >= 0) {
      limit.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
      limit.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
    }
    ready = ::ppoll(fds, count, timeoutNs >= 0 ? &limit : nullptr, &before);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  return ready;
}

void PlatformCheckSignals() {
  int signo = pendingSignal;
  if (signo == 0 || finishing) return;
  pendingSignal = 0;
  Halt(static_cast<std::uint16_t>(kSignalExitBase + signo));
}

int ParamCount() { return argumentCount > 1 ? argumentCount - 1 : 0; }

String255 ParamStr(int n) {
  if (n < 0 || n >= argumentCount || argumentValues == nullptr || argumentValues[n] == nullptr) return {};
  return String255(std::string_view(argumentValues[n]));
}

void StdOutWrite(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void StdOutWriteLn(std::string_view text) {
  StdOutWrite(text);
  std::fputc('\n', stdout);
}

// A CR is held back until the next byte shows whether it ends the line.
String255 StdInReadLine() {
  std::fflush(stdout);  // the question is on the screen before the wait
  String255 line;
  bool heldCr = false;
  while (true) {
    int ch = NextInputByte();
    if (ch < 0) break;
    if (ch == '\n') return line;
    if (heldCr) line.Append('\r');
    heldCr = ch == '\r';
    if (!heldCr) line.Append(static_cast<char>(ch));
  }
  if (heldCr) line.Append('\r');
  return line;
}

bool WriteAllToFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
