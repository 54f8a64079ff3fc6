// Owners and groups a test can give the files of a game directory, to stand
// for nodes that run as different users of one group.  Root may give a file
// any owner and group; any other user may give its own files any group it
// is a member of.  Each is found by trying it on a scratch file, so a root
// in a user namespace that maps only itself counts as what it can do.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Numbers no account of the test machine is likely to hold.
constexpr uid_t kStrangerUid = 4242;
constexpr gid_t kStrangerGid = 4343;

struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Ownership&) const = default;
};

inline void PrintTo(const Ownership& o, std::ostream* out) { *out << "uid " << o.uid << ", gid " << o.gid; }

inline Ownership OwnershipOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid};
}

// True when a scratch file in `dir` could be given that owner and group.
inline bool CanGive(const std::string& dir, uid_t uid, gid_t gid) {
  const std::string scratch = dir + "/.owner-probe";
  int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchown(fd, uid, gid) == 0;
  ::close(fd);
  ::unlink(scratch.c_str());
  return ok;
}

// A group other than the process's own that its files in `dir` may be
// given: a stranger's for root, else one of the supplementary groups.
inline std::optional<gid_t> OtherGroup(const std::string& dir) {
  if (CanGive(dir, static_cast<uid_t>(-1), kStrangerGid)) return kStrangerGid;
  int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  count = ::getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    gid_t gid = groups[static_cast<std::size_t>(i)];
    if (gid != ::getegid() && CanGive(dir, static_cast<uid_t>(-1), gid)) return gid;
  }
  return std::nullopt;
}

// True when files in `dir` may be given to another user (root).
inline bool CanGiveAway(const std::string& dir) { return CanGive(dir, kStrangerUid, kStrangerGid); }

constexpr const char* kNoOtherGroup =
    "the test user has no supplementary group and is not root: no file can be given another group";
