// The lock-file protocol that guards every shared file of the game
// directory: the lock of "player.dat" is the empty file "player.daX", and
// its existence is the lock.  Taking a lock is an exclusive create; a lock
// that another node never gives back is broken once it has stood through
// kStaleLockTicks of the wait (the whole rule is at AcquireLock in
// lockfile.cpp).
//
// Code holds a lock through a HeldLock, which gives it back when the holder
// goes out of scope; AcquireLock and ReleaseLock are the operations under
// it.  A program that ends while it holds locks (a run-time error, Halt, a
// termination signal) gives them back through its exit procedure, since
// the end of the program does not leave the scopes that hold them.
//
// A lock given back is deleted only while it is still the file this
// program made: a holder that was stopped past the stale limit finds its
// lock broken, perhaps taken by another node, and leaves that one alone.
// Such a holder's rewrite puts nothing in place and ends the program with
// kDosLockViolation for the lock (EndIfLockBroken).
//
// A lock is held once: taking a lock this program already holds (in any
// spelling of the name) is a fault in the program, not a lock to wait for.
// Waiting would break the program's own lock after kStaleLockTicks and
// leave two holders in one program; instead the program ends at once with a
// line that names the lock and run-time error kLockHeldTwice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/files.h"

constexpr int kStaleLockTicks = 55;
// The runtime's "invalid pointer operation": a lock taken a second time by
// the program that holds it.
constexpr std::uint16_t kLockHeldTwice = 204;

// The guarded name with its last character replaced by 'X'.
std::string LockName(std::string_view name);
// If a file of that name exists, deletes it; a failed delete is a run-time
// error.  A file that vanishes between the test and the delete (another node
// got there first) is no error.
void DeleteIfExists(std::string_view name);
// Waits until the lock of the named file is free (breaking it once stale)
// and takes it.  A lock create that fails for another reason than the lock
// being there is a run-time error for the lock file.
void AcquireLock(std::string_view name);
// Gives the lock of the named file back by deleting the lock file; a lock
// that is already gone is no error, a delete that fails is a run-time error.
void ReleaseLock(std::string_view name);
// Releases every lock this program still holds (the exit procedure does
// this on every way out).
void ReleaseAllLocks();
// The lock files this program holds, as it made them: a rewrite puts its
// file in place only while they all still stand (FileReplaceMade).
std::vector<StandingFile> HeldLockFiles();
// Ends the program when a lock it holds has been broken by another node (a
// wait that outlasted the stale limit while this program was stopped): a
// line that names the lock, then run-time error kDosLockViolation for it.
// Called where an operation under the locks fails, so that the report
// names the cause and not the file the other node took over.
void EndIfLockBroken();

// The lock of one guarded file, held from the construction to Release or
// the end of the scope, whichever comes first.  Move-only: the lock is given
// back once, by whichever handle holds it last.  A handle moved from, or
// released, holds nothing and gives nothing back, so a lock that another
// node has taken since is never deleted by a handle that let it go.
class [[nodiscard]] HeldLock {
 public:
  explicit HeldLock(std::string_view name);  // AcquireLock(name)
  ~HeldLock();                               // Release()
  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // ReleaseLock of the guarded name, once; nothing when no lock is held.
  void Release();
  bool Held() const { return held_; }
  // The guarded file's name, as the lock was taken under it.
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool held_ = false;
};
