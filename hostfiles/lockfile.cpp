// Lock files: the wait that takes a lock and breaks a stale one, giving a
// lock back, the list of locks this program holds (which the exit procedure
// gives back on every way out, and which tells a second take of a held lock
// from a lock another node holds), and the HeldLock handle over them.
#include "hostfiles/lockfile.h"

#include <utility>
#include <vector>

#include "platform/bios/ticks.h"
#include "platform/console/screen.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"
#include "serial/timer.h"

namespace {

// A lock this program holds: the lock file's name and the file as made, so
// that only that file is ever given back (a lock broken as stale and taken
// by another node since is the other node's).
struct OwnLock {
  std::string name;
  FileIdentity made;
};

std::vector<OwnLock> heldLocks;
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

bool HoldsLock(std::string_view lock) {
  for (const OwnLock& held : heldLocks)
    if (SameNameIgnoringCase(held.name, lock)) return true;
  return false;
}

// A second take of a lock this program holds is a fault in the program:
// the line says which lock, on the local screen and where the sysop finds
// it after the end, and the run-time error ends the program through the
// exit procedures, which give every lock held back.
[[noreturn]] void FailHeldTwice(const std::string& lock) {
  const std::string line = "Lock " + lock + " taken again by the program that holds it";
  ScreenWriteLn(line);
  KeepForSysop(line);
  RunError(kLockHeldTwice, lock);
}

void RememberLock(const std::string& lock, const FileIdentity& made) {
  if (!exitProcChained) {
    exitProcChained = true;
    savedExitProc = ExitProc;
    ExitProc = LockExitProc;
  }
  heldLocks.push_back(OwnLock{lock, made});
}

const OwnLock* FindLock(std::string_view lock) {
  for (const OwnLock& held : heldLocks)
    if (SameNameIgnoringCase(held.name, lock)) return &held;
  return nullptr;
}

void ForgetLock(const std::string& lock) {
  for (auto it = heldLocks.begin(); it != heldLocks.end(); ++it) {
    if (SameNameIgnoringCase(it->name, lock)) {
      heldLocks.erase(it);
      return;
    }
  }
}

// The directory lock's wait has the same bound as a stale lock file's.
static_assert(kDirectoryLockWaitMs == (kStaleLockTicks * 86'400'000LL + kTicksPerDay - 1) / kTicksPerDay);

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

// The stale-lock rule.  A lock file that has stood through kStaleLockTicks
// of the waiter's wait is taken to be left by a node that died, and is
// broken: deleted, and the wait tries again at once.  The ticks are counted
// from the moment the wait first sees that lock file, not from the file's
// age (its time stamp means nothing), and across midnight.  A lock file
// that another node created while the wait ran (having broken the stale
// one, or after the holder gave it back) is a fresh lock, and its 55 ticks
// start when the wait first sees it.  Only the lock file that stood through
// the whole 55 ticks is deleted, and only while it is still that file, so
// two nodes that waited out one stale lock together never both end up
// holding the lock.  A live holder that keeps its lock longer than that can
// still lose it to a waiter; the guarded operations are short.
//
// Only an empty regular file is a lock.  Anything else under the lock's
// name (a directory, a symbolic link, a FIFO) is refused by the create
// itself and ends the program at once with "access denied" for the lock
// file: no node made it, waiting cannot make it go, and breaking it would
// delete what the sysop put there.  Every round of the wait serves a
// termination signal, so a node told to stop never stays in it.
void AcquireLock(std::string_view name) {
  std::string lock = LockName(name);
  if (HoldsLock(lock)) FailHeldTwice(lock);
  std::int32_t start = BiosTickCount();
  FileIdentity waitingFor;
  bool seen = false;
  // The exclusive create is itself the test for a lock that is there: it
  // answers "exists" for any spelling of the name.
  for (;;) {
    PlatformCheckSignals();
    FileIdentity made;
    std::uint16_t result = FileCreateExclusive(lock, &made);
    if (result == kDosOk) {
      RememberLock(lock, made);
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

// A lock is given back only while its name still names the file this
// program made: one broken as stale meanwhile and taken by another node is
// that node's lock, and stays.
void ReleaseLock(std::string_view name) {
  std::string lock = LockName(name);
  // Forgotten only once it is gone: a delete that fails ends the program,
  // and the exit procedure then tries once more.
  if (const OwnLock* held = FindLock(lock)) {
    IoCheck(FileDeleteMade(held->name, held->made), lock);
  } else {
    DeleteIfExists(lock);
  }
  ForgetLock(lock);
}

void ReleaseAllLocks() {
  while (!heldLocks.empty()) {
    OwnLock lock = heldLocks.back();
    heldLocks.pop_back();
    // On the way out a lock that cannot be deleted is not worth a second
    // run-time error: the next node breaks it as stale.
    (void)FileDeleteMade(lock.name, lock.made);
  }
}

std::vector<StandingFile> HeldLockFiles() {
  std::vector<StandingFile> files;
  for (const OwnLock& held : heldLocks) files.push_back(StandingFile{held.name, held.made});
  return files;
}

// The line names the lock, on the local screen and where the sysop finds
// it after the end; the exit procedure gives back the locks that are still
// this program's, and leaves the broken one to the node that has it now.
void EndIfLockBroken() {
  for (const OwnLock& held : heldLocks) {
    if (FileNamesMade(held.name, held.made)) continue;
    const std::string lock = held.name;
    const std::string line = "Lock " + lock + " was broken by another node while this program held it";
    ScreenWriteLn(line);
    KeepForSysop(line);
    ForgetLock(lock);
    RunError(kDosLockViolation, lock);
  }
}

HeldLock::HeldLock(std::string_view name) : name_(name) {
  AcquireLock(name_);
  held_ = true;
}

HeldLock::~HeldLock() { Release(); }

HeldLock::HeldLock(HeldLock&& other) noexcept
    : name_(std::move(other.name_)), held_(std::exchange(other.held_, false)) {}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    Release();
    name_ = std::move(other.name_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void HeldLock::Release() {
  if (!held_) return;
  held_ = false;
  ReleaseLock(name_);
}
