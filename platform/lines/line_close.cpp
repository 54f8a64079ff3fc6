// Letting go of the lines: the release of a binding, the bounded drain of
// what is still buffered, LineClose, and the exit procedure and exit
// handler that close every line at the program's end.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/dos/runtime.h"
#include "platform/lines/line_internal.h"

using namespace line_internal;

namespace {

// LineClose waits at most this long for buffered output to drain, and gives
// up sooner when the peer takes nothing for kCloseStallMs; what is left then
// is dropped (the peer is not reading).  A caller whose client stopped
// reading thus costs the end of a visit (the sysop's F10) a quarter of a
// second, while a slow line that still moves gets its full second.
constexpr std::int64_t kCloseDrainMs = 1000;
constexpr std::int64_t kCloseStallMs = 250;
constexpr int kDrainPollMs = 50;

ExitProcedure savedExitProc = nullptr;
bool exitProcInstalled = false;
bool atExitRegistered = false;

// Gives buffered output a bounded while to go; see kCloseDrainMs.
void Drain(SerialLine& line) {
  const std::int64_t deadline = MonotonicMs() + kCloseDrainMs;
  std::size_t pending = line.tx.count + QueueSize(line.wire);
  std::int64_t movedMs = MonotonicMs();
  while (true) {
    Transmit(line);
    if (line.gone || !OutputPending(line)) return;
    const std::int64_t now = MonotonicMs();
    const std::size_t stillPending = line.tx.count + QueueSize(line.wire);
    if (stillPending < pending) {
      pending = stillPending;
      movedMs = now;
    } else if (now - movedMs >= kCloseStallMs) {
      return;
    }
    const std::int64_t left = deadline - now;
    if (left <= 0) return;
    pollfd writable{line.outFd, POLLOUT, 0};
    ::poll(&writable, 1, static_cast<int>(std::min<std::int64_t>(left, kDrainPollMs)));
  }
}

void LineAtExit() { LineCloseAll(); }

// The port drivers' own exit procedures (chained before any line opened)
// still write to the line and close it; so the rest of the chain runs
// first, exactly as Halt runs it, and the lines close last.  A procedure
// that ends the program from in there still leaves through exit, where
// LineAtExit closes them.
void LineExitProcedure() {
  exitProcInstalled = false;
  ExitProc = savedExitProc;
  while (ExitProcedure procedure = ExitProc) {
    ExitProc = nullptr;
    procedure();
  }
  LineCloseAll();
}

}  // namespace

namespace line_internal {

// Undoes a binding, complete or not: the terminals first (their restore
// may use a descriptor closed below), then the line's own descriptors.
void Release(SerialLine& line) {
  Unregister(line);
  RestoreTerminal(TerminalSlot(line, 0));
  RestoreTerminal(TerminalSlot(line, 1));
  if (line.closeIn && line.inFd >= 0) ::close(line.inFd);
  if (line.closeOut && line.outFd >= 0 && line.outFd != line.inFd) ::close(line.outFd);
  const std::uint8_t com = line.com;
  line = SerialLine{};
  line.com = com;
}

void InstallExitHandlers() {
  if (!exitProcInstalled) {
    savedExitProc = ExitProc;
    ExitProc = LineExitProcedure;
    exitProcInstalled = true;
  }
  if (!atExitRegistered) {
    std::atexit(LineAtExit);
    atExitRegistered = true;
  }
}

}  // namespace line_internal

void LineClose(SerialLine* line) {
  if (!Usable(line)) return;
  Drain(*line);
  Release(*line);
  EmptyWakeSetIfUnused();
}

void LineCloseAll() {
  for (SerialLine& line : lines) LineClose(&line);
}
