// trovhost check DIR: what in a game directory would lock a node out or is
// refused by the module, in one plain line per problem, each naming the
// file (trovhost_check.cpp).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

// What a check found: the problems, one line each, and notes on what it
// could not judge (a network mount whose options cannot be seen), which
// are no problem found.
struct CheckReport {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// Every problem found in the game directory `dir`, in name order.  Nothing
// is opened but the directory itself (and /proc for a network mount's
// options): every entry is looked at with lstat, so no link is followed to
// open anything and no FIFO is opened.
CheckReport CheckGameDirectory(const std::string& dir);

// The node and player claims of `dir` that no front can take back
// (ClaimsThatCannotBeTakenBack), each line under the directory's name as
// shown (`shownDir`).
std::vector<std::string> CheckClaims(const std::string& dir, const std::string& shownDir);

// The network mount under the directory open as `dirFd` (of `dirSt`), where
// it is one: the problems its options show, or a note when they cannot be
// seen (network_mount.cpp).
void CheckNetworkMount(int dirFd, const struct stat& dirSt, CheckReport& report);
// Whether `dir` is on a network file system (or any FUSE one, which may
// be one) that other machines may mount too; false when it cannot be
// looked at.
bool OnNetworkMount(const std::string& dir);

// Text shown to the sysop with control characters as '?', so a planted
// name cannot drive the sysop's terminal.
std::string VisibleText(std::string_view text);

// What a network mount's options leave cached that the nodes of another
// machine need to see at once: `fsType` is the mount's type as
// /proc/self/mountinfo names it ("fuse.sshfs", "nfs4", "cifs"), `options`
// the mount's and the file system's options (for sshfs, the options its
// command line gave, which the kernel does not show), `where` the mount
// point for the message.  One line per option missing or wrong; empty for
// a file system that is not a network one.
std::vector<std::string> MountProblems(const std::string& fsType, const std::vector<std::string>& options,
                                       const std::string& where);
