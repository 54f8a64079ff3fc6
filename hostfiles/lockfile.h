// The lock-file protocol that guards every shared file of the game
// directory: the lock of "player.dat" is the empty file "player.daX".  Its
// existence is the lock; a lock file that has stood through 55 ticks of the
// waiter's wait is taken to be stale and broken (one that another node
// created during the wait is a fresh lock, and its 55 ticks start then).
#pragma once

#include <string>
#include <string_view>

constexpr int kStaleLockTicks = 55;

// The guarded name with its last character replaced by 'X'.
std::string LockName(std::string_view name);
// If a file of that name exists, deletes it; a failed delete is a run-time
// error.  A file that vanishes between the test and the delete (another node
// got there first) is no error.
void DeleteIfExists(std::string_view name);
void AcquireLock(std::string_view name);
void ReleaseLock(std::string_view name);
// Releases every lock this program still holds (the exit procedure does
// this on every way out).
void ReleaseAllLocks();
