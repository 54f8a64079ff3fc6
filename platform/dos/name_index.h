// The case-blind half of the name lookup (ResolveFileName in files.h): the
// entries of a directory whose names differ from a name only in the case
// of their letters a to z, found without reading the whole directory at
// every lookup.
//
// How a directory is followed depends on its file system (statfs):
// - Watched, a local file system: the kernel's notifications of the
//   directory (inotify), read before each lookup, tell every change any
//   process of this machine has made by then.  A name is learnt once, at
//   its first lookup, by asking for each of its spellings (one lstat each,
//   2 to the number of its letters), or, where the directory is small
//   enough that that is cheaper, by reading the directory whole (every name
//   learnt at once); from then on the notifications keep it exact.  When
//   the kernel lost notifications (its queue ran over), every name is
//   learnt afresh.
// - Probed, a network mount (sshfs and other FUSE, NFS, SMB): another
//   machine's changes are not notified.  The entries are read once, and a
//   lookup then asks for each spelling that can stand there: every
//   spelling of the name the directory held when it was read, the name in
//   capitals and the name in small letters (the name itself, as asked, the
//   caller has asked for already).  The nodes of every machine make a name
//   only as their callers spell it, and each name of the game is spelled
//   one way in this program; a DOS program makes names in capitals, and a
//   DOS emulator that maps a host directory in small letters.
// - Scanned, any other file system, or a local one where the kernel gives
//   no notifications (no inotify instance left for this user): the whole
//   directory at every lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class NameRule : std::uint8_t { Watched, Probed, Scanned };

// The entries of `directory` whose names equal `entry` without regard to
// case, as far as the directory's rule knows them (for Probed: the
// spellings worth asking for); the caller tests each with lstat.  `entry`
// itself is never among them.  Nothing for a directory that cannot be read.
std::vector<std::string> CaseVariants(const std::string& directory, const std::string& entry);

// Test hooks.  The rule a lookup in `directory` follows now (its index made
// when there is none yet); every directory forgotten (each is read afresh
// at its next lookup); inotify made to fail as where no instance is left;
// every directory taken for a network mount; the number of times a
// directory has been read whole.
NameRule NameRuleOf(const std::string& directory);
void ForgetDirectoryNames();
void NameIndexFailInotify(bool fail);
void NameIndexTakeAllForNetwork(bool network);
std::uint64_t DirectoryReadsSoFar();
