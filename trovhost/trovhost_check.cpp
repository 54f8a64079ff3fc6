// trovhost check DIR: a game directory looked over as the module and the
// front will meet it, in the order of the checks below:
//
//   - each name on its own: what stands at a name the game uses (a FIFO,
//     a device, a socket, a directory, a link that leads out or nowhere, a
//     file of several hard links), leftover locks and temporary files;
//   - the claims no front can take back (CheckClaims);
//   - the sharing between the users of one group: a directory is shared
//     when it is group-writable or its game files have several owners;
//     then it must be set-group-ID and group-writable, and every game file
//     of its group and group-writable, or some node is locked out the
//     first time it must rewrite a file another user's node made;
//   - the network mount under the directory, where its options can be
//     seen (network_mount.cpp).
//
// Only the game's own names are judged for their group and mode: a file of
// the sysop's beside the game is none of the nodes' business.
#include "trovhost/trovhost_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostfiles/lockfile.h"
#include "hostfiles/player.h"
#include "platform/dos/strings.h"
#include "trovhost/node_claims.h"
#include "trovhost/trovhost.h"

namespace {

// What a name of the game directory is to the game (upper-cased names: the
// module matches names without regard to case).
enum class Kind {
  kOther,    // not the game's
  kShared,   // may be a link to a regular file kept elsewhere
  kWritten,  // made and rewritten by the module, never through a link
  kDrop,     // the node's drop file the front writes
  kClaim,    // a node's or a player's claim
  kLock,     // a lock file of the module's lock protocol
  kTemp,     // a temporary file of a rewrite
};

constexpr std::array<const char*, 4> kSharedNames = {"PLAYER.DAT", "3RDPARTY.DAT", "TROVDM.DAT", "DMSTAY.DAT"};
// The fixed names the module takes locks for, beside mail and sleep notes.
constexpr std::array<const char*, 7> kLockedNames = {"PLAYER.DAT", "3RDPARTY.DAT", "TROVDM.DAT",  "DMSTAY.DAT",
                                                     "LOGNOW.TXT", "DTEMP.ZZZ",    "NEWPARTY.DAT"};

bool Digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `name` is FRONT<number>BACK.
bool Numbered(std::string_view name, std::string_view front, std::string_view back) {
  return name.size() > front.size() + back.size() && name.starts_with(front) && name.ends_with(back) &&
         Digits(name.substr(front.size(), name.size() - front.size() - back.size()));
}

bool ClaimName(std::string_view upper) {
  return Numbered(upper, "NODE.", ".CLAIM") || Numbered(upper, "PLAYER.", ".CLAIM");
}

// A claim's name with something after it: the temporary file a claim is
// written to before it is linked in place.
bool ClaimTempName(std::string_view upper) {
  for (const std::string_view front : {std::string_view("NODE."), std::string_view("PLAYER.")}) {
    if (!upper.starts_with(front)) continue;
    const std::size_t claim = upper.find(".CLAIM.", front.size());
    if (claim != std::string_view::npos && Digits(upper.substr(front.size(), claim - front.size()))) return true;
  }
  return false;
}

Kind KindOf(const std::string& name) {
  const std::string upper = UpperCased(name);
  if (ClaimName(upper)) return Kind::kClaim;
  if (ClaimTempName(upper) || upper.ends_with(".NEW") || upper == "DTEMP.ZZZ" || upper == "NEWPARTY.DAT") {
    return Kind::kTemp;
  }
  for (const char* shared : kSharedNames) {
    if (upper == shared) return Kind::kShared;
  }
  if (upper == "LOGNOW.TXT" || Numbered(upper, "MAIL", ".DAT") || Numbered(upper, "OUT.", "")) return Kind::kWritten;
  if (Numbered(upper, "INFO.", "")) return Kind::kDrop;
  for (const char* locked : kLockedNames) {
    if (upper == LockName(locked)) return Kind::kLock;
  }
  // mail<n>.daX, and out.X for out.<digit> (out.1X for out.12).
  if (Numbered(upper, "MAIL", ".DAX")) return Kind::kLock;
  if (upper.starts_with("OUT.") && upper.ends_with('X') &&
      (upper.size() == 5 || Digits(std::string_view(upper).substr(4, upper.size() - 5)))) {
    return Kind::kLock;
  }
  return Kind::kOther;
}

std::string GroupName(gid_t gid) {
  if (const group* g = ::getgrgid(gid); g != nullptr) return g->gr_name;
  return std::to_string(gid);
}

std::string ReadLinkAt(int dirFd, const std::string& name) {
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size() - 1);
  return n < 0 ? std::string("?") : std::string(target.data(), static_cast<std::size_t>(n));
}

struct Entry {
  std::string name;
  struct stat st {};
  Kind kind = Kind::kOther;
};

// The directory's names with lstat's view of each, in name order.
std::vector<Entry> Entries(int dirFd) {
  std::vector<Entry> entries;
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return entries;
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    return entries;
  }
  rewinddir(list);  // the copy shares the offset of an earlier listing
  while (const dirent* d = ::readdir(list)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry e;
    e.name = name;
    if (::fstatat(dirFd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    e.kind = KindOf(name);
    entries.push_back(e);
  }
  ::closedir(list);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// A link: where it leads, judged as the module and the front judge it.
void CheckLink(const std::string& dir, const std::string& realDir, int dirFd, const Entry& e,
               std::vector<std::string>& problems) {
  const std::string shown = VisibleText(dir) + "/" + VisibleText(e.name);
  const std::string target = VisibleText(ReadLinkAt(dirFd, e.name));
  const std::optional<std::string> leads = RealPath(dir + "/" + e.name);
  struct stat st {};
  if (!leads || ::fstatat(dirFd, e.name.c_str(), &st, 0) != 0) {
    problems.push_back(shown + " is a symbolic link that leads nowhere (to " + target + ")");
    return;
  }
  if (e.kind == Kind::kShared) {
    if (!S_ISREG(st.st_mode)) {
      problems.push_back(shown + " is a symbolic link to " + target + ", which is " + FileTypeText(st.st_mode) +
                         ": the module reads and rewrites only a regular file there");
    } else if (st.st_nlink > 1) {
      problems.push_back(shown + " leads to " + target + ", a file of " + std::to_string(st.st_nlink) +
                         " hard links: the module refuses to rewrite a file of several names");
    }
    return;
  }
  if (e.kind != Kind::kOther) {
    problems.push_back(shown + " is a symbolic link (to " + target +
                       "): the module and the front write this name only as a file of their own, never through a "
                       "link");
    return;
  }
  if (!leads->starts_with(realDir + "/")) {
    problems.push_back(shown + " is a symbolic link that leads out of the game directory (to " + target + ")");
  }
}

// One name on its own: its type, its links, and whether it is a leftover.
void CheckEntry(const std::string& dir, const std::string& realDir, int dirFd, const Entry& e,
                std::vector<std::string>& problems) {
  const std::string shown = VisibleText(dir) + "/" + VisibleText(e.name);
  const mode_t mode = e.st.st_mode;
  if (e.kind == Kind::kClaim) return;  // CheckClaims
  if (S_ISLNK(mode)) return CheckLink(dir, realDir, dirFd, e, problems);
  if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) {
    problems.push_back(shown + " is " + FileTypeText(mode) +
                       ", where only files belong: the module and the front refuse it (remove it)");
    return;
  }
  if (S_ISDIR(mode)) {
    if (e.kind != Kind::kOther) {
      problems.push_back(shown + " is a directory where the game keeps a file: the module refuses it (remove it)");
    }
    return;
  }
  if (!S_ISREG(mode)) return;
  if (e.kind == Kind::kLock) {
    problems.push_back(shown +
                       " is a lock file: unless a node is writing this moment, it was left behind, and each node "
                       "waits for it to go stale before it breaks it (remove it while no node is online)");
  } else if (e.kind == Kind::kTemp && !ClaimTempName(UpperCased(e.name))) {
    problems.push_back(shown +
                       " is a temporary file: unless a node is writing this moment, it was left behind (remove it "
                       "while no node is online)");
  } else if (e.kind == Kind::kTemp) {
    problems.push_back(shown +
                       " is a claim's temporary file: unless a caller is connecting this moment, it was left behind "
                       "(remove it while no node is online)");
  }
  if (e.st.st_nlink > 1 && e.kind != Kind::kTemp) {
    problems.push_back(shown + " has " + std::to_string(e.st.st_nlink) +
                       " hard links: the module refuses to rewrite a file of several names (copy it to a new file "
                       "and move that over it)");
  }
}

// The sharing between the users of one group: the directory's set-up, and
// each game file's group and mode (a shared file behind a link: where it
// leads).
void CheckSharing(const std::string& rawDir, int dirFd, const struct stat& dirSt, const std::vector<Entry>& entries,
                  std::vector<std::string>& problems) {
  const std::string dir = VisibleText(rawDir);
  std::set<uid_t> owners;
  for (const Entry& e : entries) {
    if (e.kind != Kind::kOther && S_ISREG(e.st.st_mode)) owners.insert(e.st.st_uid);
  }
  const bool groupWritable = (dirSt.st_mode & S_IWGRP) != 0;
  if (!groupWritable && owners.size() <= 1) return;
  const std::string group = GroupName(dirSt.st_gid);
  if (!groupWritable) {
    problems.push_back(dir + " holds files of " + std::to_string(owners.size()) +
                       " users but is not group-writable: the nodes of every user but its owner cannot make a file "
                       "there (chmod g+w " +
                       dir + ")");
  }
  if ((dirSt.st_mode & S_ISGID) == 0) {
    problems.push_back(dir +
                       " is not set-group-ID: a file a node makes there gets the group of that node's user, and "
                       "the nodes of the group's other users cannot rewrite it (chmod g+s " +
                       dir + ")");
  }
  for (const Entry& e : entries) {
    if (e.kind == Kind::kOther || e.kind == Kind::kLock || e.kind == Kind::kTemp) continue;
    struct stat st = e.st;
    const std::string file = dir + "/" + VisibleText(e.name);
    std::string shown = file;
    if (S_ISLNK(st.st_mode)) {
      if (e.kind != Kind::kShared || ::fstatat(dirFd, e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      shown += " (where the link leads)";
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (st.st_gid != dirSt.st_gid) {
      problems.push_back(shown + " belongs to the group " + GroupName(st.st_gid) + ", not the game directory's " +
                         group + ": the nodes of " + group + "'s other users cannot rewrite it (chgrp " + group + " " +
                         file + ")");
    }
    if ((st.st_mode & S_IWGRP) == 0) {
      problems.push_back(shown +
                         " is not group-writable: the nodes of the group's other users cannot rewrite it (chmod "
                         "g+w " +
                         file + ")");
    }
  }
}

}  // namespace

std::string VisibleText(std::string_view text) { return ShownName(text, ShownTo::kTerminal); }

std::vector<std::string> CheckClaims(const std::string& dir, const std::string& shownDir) {
  std::vector<std::string> problems;
  for (const std::string& line : ClaimsThatCannotBeTakenBack(dir)) problems.push_back(shownDir + "/" + line);
  return problems;
}

CheckReport CheckGameDirectory(const std::string& dir) {
  CheckReport report;
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  struct stat dirSt {};
  if (dirFd < 0 || ::fstat(dirFd, &dirSt) != 0) {
    report.problems.push_back("cannot open the game directory " + VisibleText(dir) + ": " + std::strerror(errno));
    if (dirFd >= 0) ::close(dirFd);
    return report;
  }
  std::string shownDir = VisibleText(dir);
  while (shownDir.size() > 1 && shownDir.ends_with('/')) shownDir.pop_back();
  const std::string realDir = RealPath(dir).value_or(dir);
  const std::vector<Entry> entries = Entries(dirFd);
  const bool hasPlayers = std::any_of(entries.begin(), entries.end(),
                                      [](const Entry& e) { return UpperCased(e.name) == UpperCased(kPlayerFile); });
  if (!hasPlayers) {
    report.problems.push_back(shownDir + " has no " + kPlayerFile + ": no game is there (trovhost init " + shownDir +
                              ")");
  }
  for (const Entry& e : entries) CheckEntry(dir, realDir, dirFd, e, report.problems);
  for (const std::string& p : CheckClaims(dir, shownDir)) report.problems.push_back(p);
  CheckSharing(dir, dirFd, dirSt, entries, report.problems);
  CheckNetworkMount(dirFd, dirSt, report);
  ::close(dirFd);
  return report;
}

int CheckCommand(const std::string& dir) {
  const CheckReport report = CheckGameDirectory(dir);
  for (const std::string& line : report.problems) std::cout << line << "\n";
  for (const std::string& line : report.notes) std::cout << "note: " << line << "\n";
  if (!report.problems.empty()) return 1;
  std::cout << VisibleText(dir) << ": nothing found that would lock a node out\n";
  return 0;
}
