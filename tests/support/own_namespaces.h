// What a test's child process needs of the machine that only root may do
// machine-wide: namespaces of its own, a changed root directory, a directory
// it cannot write.  Root has them directly; an ordinary user gets the first two
// through a user namespace of its own (Debian lets every user make one),
// with the user mapped to itself, so the files it makes are its own as
// outside.  Each says what failed when it cannot, for the test to skip
// with.  For a child process only: a process with threads (a test program
// may have some) cannot enter a user namespace, and the changes are for
// good.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// The uid and gid "nobody" has on Debian: a user who owns no file of a
// test.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// The exit code of a child that could not set up what its test needs, and
// wrote why on its standard error: the test is skipped with the reason.
constexpr int kCannotRunHere = 77;

inline std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

inline bool WriteWholeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// Enters new namespaces of `flags` (CLONE_NEWNS, ...), with root's powers
// in them: for root as it is, for anyone else in a user namespace made with
// them in which the user (and group) stay what they are.  "" when it
// worked, else what failed.
inline std::string EnterOwnNamespaces(int flags) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (flags != 0 && ::unshare(flags) != 0)
    return Failed(uid != 0 ? "no user namespace for an ordinary user (unshare)" : "unshare");
  if (uid == 0) return "";
  // setgroups is denied first, as the kernel requires of a gid_map written
  // by an unprivileged process.
  if (!WriteWholeFile("/proc/self/setgroups", "deny") ||
      !WriteWholeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteWholeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return Failed("the user namespace's mapping");
  return "";
}

// The process's root directory becomes `dir`, and its working directory
// that root.
inline std::string EnterChangedRoot(const std::string& dir) {
  std::string why = EnterOwnNamespaces(0);
  if (!why.empty()) return why;
  if (::chroot(dir.c_str()) != 0) return Failed("chroot to " + dir);
  if (::chdir("/") != 0) return Failed("chdir to the new root");
  return "";
}

// Leaves the process unable to write in `dir`, as a node of the board
// running as an ordinary user finds a read-only game directory: mode 0555
// binds every user but root, so root becomes nobody.  False when root
// could not.  The test gives `dir` its mode back afterwards (TempDir cannot
// remove what it holds while it is 0555, unless it runs as root).
inline bool LoseWriteAccess(const std::string& dir) {
  if (::chmod(dir.c_str(), 0555) != 0) return false;
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyGid) == 0 && ::setuid(kNobodyUid) == 0;
}
