// The entries of a directory by their names without case (name_index.h).
//
// An index holds each entry's spelling under its name in capitals.  A
// Watched index starts its watch before it learns any name, so a change
// made while a name is learnt (its spellings asked for, or the directory
// read) is in the notifications too; applying them in order to a set of
// spellings (an entry made is added, one gone is taken out, whether or not
// the learning saw it) leaves every name as its last change left it, which
// is the directory as it is.  A notification of a name not learnt yet is
// passed over: learning it later sees that change.
//
// The indexes are this process's own: a process forked from this one
// shares the open inotify descriptors, and whichever reads a notification
// takes it from the other, so a child forgets them and starts its own.
#include "platform/dos/name_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/dos/strings.h"

namespace {

// statfs f_type of the local file systems, where every change to a
// directory passes through this machine's kernel and is notified.
constexpr std::array<long, 15> kLocalFileSystems = {
    0xEF53,                         // ext2, ext3, ext4
    0x58465342,                     // xfs
    static_cast<long>(0x9123683E),  // btrfs
    0x01021994,                     // tmpfs
    static_cast<long>(0x858458F6),  // ramfs
    static_cast<long>(0xF2F52010),  // f2fs
    0x2FC12FC1,                     // zfs
    static_cast<long>(0xCA451A4E),  // bcachefs
    0x794C7630,                     // overlayfs
    0x4D44,                         // vfat
    0x2011BAB0,                     // exfat
    0x3153464A,                     // jfs
    0x52654973,                     // reiserfs
    0x5346544E,                     // ntfs
    0x7366746E,                     // ntfs3
};
// statfs f_type of the network mounts (as trovhost's check of the mount
// counts them): FUSE, NFS, CIFS, SMB2, SMB.
constexpr std::array<long, 5> kNetworkFileSystems = {0x65735546, 0x6969, static_cast<long>(0xFF534D42),
                                                     static_cast<long>(0xFE534D42), 0x517B};

// What a watch is told: entries made, gone, moved in and out; the
// directory itself gone.  A move of the directory is not asked for: its
// entries are still these, and a lookup by its old path finds another
// directory (or none) there, with an index of its own.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

// A game has one directory, the stand-in a few; past this many the oldest
// index goes.
constexpr std::size_t kMostDirectories = 8;

struct DirectoryNames {
  dev_t device = 0;
  ino_t inode = 0;
  NameRule rule = NameRule::Scanned;
  int watchFd = -1;  // the inotify instance of a Watched index
  int dirFd = -1;    // the directory, for the probes of a Watched index
  // Every name of the directory is known (it was read whole); else only
  // the names in `spellings`.
  bool complete = false;
  // By the name in capitals: the spellings that stand (none: the name is
  // known to be absent).
  std::unordered_map<std::string, std::vector<std::string>> spellings;
};

std::vector<DirectoryNames> indexes;
pid_t indexesOwner = 0;
bool failInotify = false;
bool allNetwork = false;
std::uint64_t directoryReads = 0;

std::string Folded(std::string_view name) { return UpperCased(name); }

// A notified change, or an entry read: only a name the index knows, or any
// name of a complete index, is kept up.
void Add(DirectoryNames& index, std::string_view name, bool reading = false) {
  if (name == "." || name == "..") return;
  const std::string folded = Folded(name);
  auto at = index.spellings.find(folded);
  if (at == index.spellings.end()) {
    if (!index.complete && !reading) return;
    at = index.spellings.emplace(folded, std::vector<std::string>{}).first;
  }
  if (std::find(at->second.begin(), at->second.end(), name) == at->second.end()) at->second.emplace_back(name);
}

void Remove(DirectoryNames& index, std::string_view name) {
  auto at = index.spellings.find(Folded(name));
  if (at != index.spellings.end()) std::erase(at->second, name);
}

void Close(DirectoryNames& index) {
  if (index.watchFd >= 0) ::close(index.watchFd);
  if (index.dirFd >= 0) ::close(index.dirFd);
  index.watchFd = -1;
  index.dirFd = -1;
}

// Every entry of the open directory `fd` (which this takes), each given to
// `take`.  False when it cannot be read.
template <typename Take>
bool ReadWhole(int fd, Take take) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  ++directoryReads;
  while (const dirent* entry = ::readdir(dir)) take(std::string_view(entry->d_name));
  ::closedir(dir);
  return true;
}

int OpenDirectory(const std::string& directory) {
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

NameRule RuleOfFileSystem(int fd) {
  if (allNetwork) return NameRule::Probed;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return NameRule::Scanned;
  const long type = static_cast<long>(fs.f_type);
  if (std::find(kLocalFileSystems.begin(), kLocalFileSystems.end(), type) != kLocalFileSystems.end())
    return NameRule::Watched;
  if (std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(), type) != kNetworkFileSystems.end())
    return NameRule::Probed;
  return NameRule::Scanned;
}

// Reads the directory open at `fd` (which this takes) into the index
// afresh: every name is known from then on.
bool Reread(DirectoryNames& index, int fd) {
  index.spellings.clear();
  index.complete = false;
  if (!ReadWhole(fd, [&index](std::string_view name) { Add(index, name, true); })) return false;
  index.complete = true;
  return true;
}

// The index of the directory open at `fd` (whose status is `st`), made
// now.  The watch is set on the open directory itself (through /proc), not
// on its name, which may name another directory by then.  A Watched index
// starts with no name known; a Probed one reads the directory whole.
DirectoryNames MakeIndex(int fd, const struct stat& st) {
  DirectoryNames index;
  index.device = st.st_dev;
  index.inode = st.st_ino;
  index.rule = RuleOfFileSystem(fd);
  if (index.rule == NameRule::Watched) {
    index.watchFd = failInotify ? -1 : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (index.watchFd < 0 || ::inotify_add_watch(index.watchFd, self.c_str(), kWatchMask) < 0) {
      Close(index);
      index.rule = NameRule::Scanned;
    } else {
      index.dirFd = fd;
      return index;
    }
  }
  if (index.rule == NameRule::Scanned) {
    ::close(fd);
    return index;
  }
  if (!Reread(index, fd)) index.rule = NameRule::Scanned;
  return index;
}

// Applies every notification that has come for a Watched index.  When the
// kernel lost some, every name is forgotten (each is found afresh at its
// next lookup).  False when the index is no longer good: the directory is
// gone.
bool CatchUp(DirectoryNames& index) {
  alignas(inotify_event) std::array<char, 16384> buffer{};
  bool overflowed = false;
  for (;;) {
    const ssize_t n = ::read(index.watchFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) overflowed = true;
      if ((event.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) return false;
      if (event.len == 0 || overflowed) continue;
      const std::string_view entry(name, ::strnlen(name, event.len));
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) Add(index, entry);
      if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) Remove(index, entry);
    }
  }
  // The notifications lost are older than any reading or probe made from
  // now on; those that come meanwhile are applied at the next lookup.
  if (overflowed) {
    index.spellings.clear();
    index.complete = false;
  }
  return true;
}

// A probe asks for each spelling of the name, one lstat each: 2 to the
// number of its letters.  A reading costs about one such call per entry;
// a directory's size (st_size) is about this many bytes an entry on the
// local file systems (ext4, xfs, btrfs, tmpfs).  A name of more letters
// than kMostProbedLetters is always found by reading.
constexpr std::int64_t kDirectoryBytesPerEntry = 24;
constexpr int kMostProbedLetters = 12;

// Finds every spelling of `entry` that stands in a Watched directory: by
// asking for each, or by reading the directory whole where that is
// cheaper.
void Establish(DirectoryNames& index, const std::string& directory, const std::string& entry) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < entry.size(); ++i)
    if ((entry[i] >= 'a' && entry[i] <= 'z') || (entry[i] >= 'A' && entry[i] <= 'Z')) letters.push_back(i);
  struct stat st {};
  const bool canProbe = letters.size() <= kMostProbedLetters && ::fstat(index.dirFd, &st) == 0 &&
                        (std::int64_t{1} << letters.size()) < st.st_size / kDirectoryBytesPerEntry;
  if (!canProbe) {
    const int fd = OpenDirectory(directory);
    struct stat opened {};
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == index.device && opened.st_ino == index.inode) {
      if (Reread(index, fd)) return;
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (letters.size() > kMostProbedLetters) return;  // unreadable: nothing found, as a failed reading finds nothing
  }
  std::vector<std::string>& found = index.spellings[Folded(entry)];
  found.clear();
  std::string spelling = Folded(entry);
  for (std::uint32_t mask = 0; mask < (std::uint32_t{1} << letters.size()); ++mask) {
    for (std::size_t bit = 0; bit < letters.size(); ++bit) {
      const char upper = UpCase(entry[letters[bit]]);
      spelling[letters[bit]] = (mask & (1u << bit)) != 0 ? static_cast<char>(upper - 'A' + 'a') : upper;
    }
    if (::fstatat(index.dirFd, spelling.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) found.push_back(spelling);
  }
}

// The index of `directory` as it is now, made when there is none; nullptr
// when the directory cannot be opened.
DirectoryNames* IndexOf(const std::string& directory) {
  if (indexesOwner != ::getpid()) {
    // Inherited from the parent, whose notifications they are: this
    // process's copies of the descriptors go.
    for (DirectoryNames& index : indexes) Close(index);
    indexes.clear();
    indexesOwner = ::getpid();
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto found = std::find_if(indexes.begin(), indexes.end(), [&st](const DirectoryNames& index) {
    return index.device == st.st_dev && index.inode == st.st_ino;
  });
  if (found != indexes.end() && found->rule == NameRule::Watched && !CatchUp(*found)) {
    Close(*found);
    indexes.erase(found);
    found = indexes.end();
  }
  if (found != indexes.end()) return &*found;
  const int fd = OpenDirectory(directory);
  if (fd < 0) return nullptr;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);  // replaced in between: the next lookup starts again
    return nullptr;
  }
  if (indexes.size() >= kMostDirectories) {
    Close(indexes.front());
    indexes.erase(indexes.begin());
  }
  indexes.push_back(MakeIndex(fd, st));
  return &indexes.back();
}

// The whole reading of a directory without an index of its own: the first
// other spelling found.
std::vector<std::string> ScanFor(const std::string& directory, const std::string& entry) {
  std::vector<std::string> found;
  const int fd = OpenDirectory(directory);
  if (fd < 0) return found;
  const std::string folded = Folded(entry);
  (void)ReadWhole(fd, [&](std::string_view name) {
    if (found.empty() && name != entry && name != "." && name != ".." && Folded(name) == folded)
      found.emplace_back(name);
  });
  return found;
}

}  // namespace

std::vector<std::string> CaseVariants(const std::string& directory, const std::string& entry) {
  DirectoryNames* index = IndexOf(directory);
  if (index == nullptr) return {};
  if (index->rule == NameRule::Scanned) return ScanFor(directory, entry);
  const std::string folded = Folded(entry);
  if (index->rule == NameRule::Watched && !index->complete && !index->spellings.contains(folded))
    Establish(*index, directory, entry);
  std::vector<std::string> variants;
  if (auto at = index->spellings.find(folded); at != index->spellings.end()) variants = at->second;
  if (index->rule == NameRule::Probed) {
    std::string lower = entry;
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (const std::string& spelling : {folded, lower})
      if (std::find(variants.begin(), variants.end(), spelling) == variants.end()) variants.push_back(spelling);
  }
  std::erase(variants, entry);
  return variants;
}

NameRule NameRuleOf(const std::string& directory) {
  const DirectoryNames* index = IndexOf(directory);
  return index == nullptr ? NameRule::Scanned : index->rule;
}

void ForgetDirectoryNames() {
  for (DirectoryNames& index : indexes) Close(index);
  indexes.clear();
}

void NameIndexFailInotify(bool fail) { failInotify = fail; }

void NameIndexTakeAllForNetwork(bool network) { allNetwork = network; }

std::uint64_t DirectoryReadsSoFar() { return directoryReads; }
