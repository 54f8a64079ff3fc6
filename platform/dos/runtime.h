// The runtime: program start and end, the chain of exit procedures, the
// run-time error, command-line arguments, date and time, pause and tone,
// and standard input and output as a text console.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string_view>

#include "platform/dos/strings.h"

// The exit procedure chain.  Halt takes the head, clears it and calls it,
// until the head stays empty.  A unit that wants to run at the end saves the
// current head, puts its own routine there, and puts the saved one back when
// it runs; that is the whole protocol.
using ExitProcedure = void (*)();
extern ExitProcedure ExitProc;
// The code the program ends with; exit procedures may read it.
extern std::uint16_t ExitCode;
// Non-zero while the program ends through a run-time error.
extern std::uint16_t ErrorCode;

// Ends the program with the exit code after the exit procedures; the console
// is put back.  Safe to call from inside an exit procedure (the rest of the
// chain still runs once, and the program ends with the new code; a run-time
// error under way is still reported).
[[noreturn]] void Halt(std::uint16_t code);
// Ends the program with a run-time error: the exit procedures run, then the
// report "Runtime error <code>: <meaning>" (with `what`, usually a file name)
// is shown on the local screen, and the code is the exit code.  One raised
// by an exit procedure while the program already ends through a run-time
// error keeps the first one's report too (a line kept for the sysop, ahead
// of its own).
[[noreturn]] void RunError(std::uint16_t code, std::string_view what = {});
// Ends with a run-time error when code is not 0.
void IoCheck(std::uint16_t code, std::string_view what = {});
// A line the sysop must be able to read after the program has ended (why
// a visit could not start), besides the local screen it was written on.
// When the console draws on a terminal, the line is written again on the
// terminal's main screen once Halt has put the console back, ahead of a
// run-time error's report.  Without one (also while the console will not
// take a terminal over that the caller may still turn out to be on) it is
// written at once on standard error, unless that may be the caller's line,
// the run-time error report's way out: so it shows now and stays.
void KeepForSysop(std::string_view line);
// Tells the program that started this one why the program ends, in one
// word ("inactivity", "carrier", "time", "sysop"), where it asked to be
// told: TROV_END_FD names a pipe it left open for the word.  The exit code
// is 0 for each of these ends, so it cannot tell them apart; a host that
// gave the caller's line to the program learns here whether the caller is
// still there.  Only the first word is written; nothing happens without
// the setting or when it names no pipe.
void ReportEnding(std::string_view word);
// The meaning of a DOS-style error number, for the report.
std::string_view RunErrorMeaning(std::uint16_t code);

// The runtime's start-up: remembers the arguments, resets the text screen,
// and installs the handlers that turn SIGINT, SIGTERM and SIGHUP into an
// orderly end.  Called once, first thing in main.  A second such signal
// before the program reaches a check point ends it at once (the terminal put
// back, no exit procedures), with 128 plus that signal's number.  SIGPIPE is
// ignored: a write to a line that is gone fails instead of ending the program.
void PlatformStartup(int argc, char** argv);
// Ends the program if a termination signal has arrived (exit code 128 plus
// the signal's number, after the exit procedures).  Called from the
// platform's own waits and polls.
void PlatformCheckSignals();
// The platform's blocking waits: ppoll on `fds` for at most `timeoutNs`
// nanoseconds (negative: without a limit), except that a termination signal
// that arrived since the last check ends it at once: the signals are held
// from that look until ppoll lets them in, so one that comes just before the
// wait cannot leave it sleeping to its end.  Returns what ppoll returns (-1
// with EINTR for a signal, or 0 at once for one already pending); the caller
// then calls PlatformCheckSignals.
int PlatformPoll(pollfd* fds, nfds_t count, std::int64_t timeoutNs);

// Arguments: ParamCount is the number after the program name; ParamStr(n)
// is argument n (1-based) as typed, cut at 255, empty when missing.
int ParamCount();
String255 ParamStr(int n);

// Date and time of day, as the wall clock has them (daylight-saving changes
// and clock steps included).  Tests can set a fake clock: from then on the
// clock reads the fake value (advanced by Delay and by ClockAdvance).
struct DateTime {
  std::uint16_t year = 1980;
  std::uint8_t month = 1, day = 1;
  std::uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};
DateTime ClockNow();
void ClockUseFake(const DateTime& start);
void ClockAdvance(std::int64_t milliseconds);
// Sets the fake clock's calendar on or back without any time passing, as
// NTP, the sysop or a daylight-saving change sets a wall clock: ClockNow
// moves, MonotonicMs and MachineDayMs do not.  Nothing on the real clock.
void ClockStep(std::int64_t milliseconds);
void ClockUseReal();
bool ClockIsFake();
// Milliseconds of a steady clock, for the platform's own waits.  It also
// moves forward by every forward advance of the fake clock (and keeps those
// after ClockUseReal), so a time-out measured with it passes when a test
// advances the clock.  ClockAdvance does nothing to the real clock.
std::int64_t MonotonicMs();
// The real steady clock (CLOCK_MONOTONIC) in nanoseconds, without the fake
// clock's advances: the pause's end is kept on it.
std::int64_t SteadyNs();
// The length of the machine's day: MachineDayMs runs from 0 to one less.
constexpr std::int64_t kMsPerDay = 86'400'000;
// The machine's time of day in milliseconds (0 to 86399999), for the tick
// count: taken from ClockNow's time of day at the first call (and after
// ClockUseFake or ClockUseReal), then moved on only by the steady clock
// (with the fake clock, only by the time its advances let pass), so a
// daylight-saving change or a clock step never moves it.  It wraps at its
// own midnight, which falls where the wall clock's did at the start.
std::int64_t MachineDayMs();

// Pause; the console stays drawn and termination signals are served.  The
// machine's devices keep running meanwhile (what the door queued for the
// caller goes out at the line's pace, a watcher is served); the pause is
// one wait to its end that wakes only for them, and it is never shorter
// than asked.  With the fake clock it moves the clock on at once.
void Delay(std::uint32_t milliseconds);
// A tone of a frequency and length: the terminal bell when the console has
// a terminal, silent otherwise (and at 0 Hz); it takes its length either way.
void Tone(std::uint16_t hertz, std::uint32_t milliseconds);

// Standard output and input as a text console (for the commands).  Lines
// written end with the system's line break.
void StdOutWrite(std::string_view text);
void StdOutWriteLn(std::string_view text);
// Reads one line (without its CR and LF), cut at 255; empty at end of input.
String255 StdInReadLine();
// Writes all of `text` to a descriptor, on across short writes and
// interrupted calls; false when a write fails.
bool WriteAllToFd(int fd, std::string_view text);
