// Lock files.  Taking a lock is an exclusive create, so two nodes can never
// both succeed; a lock file that has stood for the whole of a 55-tick wait
// is deleted and taken.  The locks this program holds are remembered, and an
// exit procedure gives back any that a run-time error or a lost caller left
// held, so other nodes never wait three seconds for a program that is gone.
#include "hostfiles/lockfile.h"

#include <vector>

#include "platform/bios/ticks.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"
#include "serial/timer.h"

namespace {

std::vector<std::string> heldLocks;
ExitProcedure savedExitProc = nullptr;
bool exitProcChained = false;

// Between two failed checks the waiter pauses for a millisecond: the wait
// keeps its bound of 55 ticks, and a node that waits for another does not
// hold a whole processor while it does.
constexpr std::uint32_t kRecheckPauseMs = 1;

void LockExitProc() {
  ExitProc = savedExitProc;
  ReleaseAllLocks();
}

void RememberLock(const std::string& lock) {
  if (!exitProcChained) {
    exitProcChained = true;
    savedExitProc = ExitProc;
    ExitProc = LockExitProc;
  }
  heldLocks.push_back(lock);
}

void ForgetLock(const std::string& lock) {
  for (auto it = heldLocks.begin(); it != heldLocks.end(); ++it) {
    if (*it == lock) {
      heldLocks.erase(it);
      return;
    }
  }
}

std::int32_t TicksSince(std::int32_t start) {
  std::int32_t elapsed = BiosTickCount() - start;
  if (elapsed < 0) elapsed += kTicksPerDay;  // the count passed midnight
  return elapsed;
}

}  // namespace

std::string LockName(std::string_view name) {
  std::string lock(name);
  if (!lock.empty()) lock.back() = 'X';
  return lock;
}

void DeleteIfExists(std::string_view name) {
  if (!FileExists(name)) return;
  std::uint16_t result = FileDelete(name);
  if (result == kDosFileNotFound) return;
  IoCheck(result, name);
}

// The wait counts for the lock file it finds: a lock file that another node
// created while the wait ran (having broken the stale one, or after the
// holder gave it back) is a fresh lock, and its 55 ticks start when the
// wait first sees it.  Only the lock file that stood through the whole 55
// ticks is deleted, and only while it is still that file, so two nodes that
// waited out one stale lock together never both end up holding the lock.
//
// Only an empty regular file is a lock.  Anything else under the lock's
// name (a directory, a symbolic link, a FIFO) is refused by the create
// itself and ends the program at once with "access denied" for the lock
// file: no node made it, waiting cannot make it go, and breaking it would
// delete what the sysop put there.  Every round of the wait serves a
// termination signal, so a node told to stop never stays in it.
void AcquireLock(std::string_view name) {
  std::string lock = LockName(name);
  std::int32_t start = BiosTickCount();
  FileIdentity waitingFor;
  bool seen = false;
  // The exclusive create is itself the test for a lock that is there: it
  // answers "exists" for any spelling of the name.
  for (;;) {
    PlatformCheckSignals();
    std::uint16_t result = FileCreateExclusive(lock);
    if (result == kDosOk) {
      RememberLock(lock);
      return;
    }
    if (result != kDosFileExists) RunError(result, lock);
    FileIdentity standing;
    std::uint16_t found = FileIdentify(lock, standing);
    if (found == kDosFileNotFound) continue;  // given back meanwhile: try again at once
    if (found != kDosOk) RunError(found, lock);
    if (!seen || !(standing == waitingFor)) {
      if (seen) start = BiosTickCount();
      seen = true;
      waitingFor = standing;
    } else if (TicksSince(start) >= kStaleLockTicks) {
      std::uint16_t deleted = FileDeleteMade(lock, waitingFor);
      if (deleted != kDosOk && deleted != kDosFileNotFound) RunError(deleted, lock);
      continue;
    }
    Delay(kRecheckPauseMs);
  }
}

void ReleaseLock(std::string_view name) {
  std::string lock = LockName(name);
  // Forgotten only once it is gone: a delete that fails ends the program,
  // and the exit procedure then tries once more.
  DeleteIfExists(lock);
  ForgetLock(lock);
}

void ReleaseAllLocks() {
  while (!heldLocks.empty()) {
    std::string lock = heldLocks.back();
    heldLocks.pop_back();
    // On the way out a lock that cannot be deleted is not worth a second
    // run-time error: the next node breaks it as stale.
    if (FileExists(lock)) (void)FileDelete(lock);
  }
}
