// The network mount under a game directory, judged as the README sets it
// up for several machines: which file system it is (statfs), its options
// (/proc/self/mountinfo; for sshfs, whose own options the kernel does not
// show, the command line of the sshfs process that serves the mount), and
// what those options leave cached that the nodes of another machine need
// to see at once (MountProblems).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "trovhost/trovhost.h"
#include "trovhost/trovhost_check.h"

namespace {

// statfs f_type of the network file systems the README speaks of.
constexpr long kFuseMagic = 0x65735546;
constexpr long kNfsMagic = 0x6969;
constexpr long kCifsMagic = static_cast<long>(0xFF534D42);
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42);
constexpr long kSmbMagic = 0x517B;
// The most of /proc a check reads from one file.
constexpr std::size_t kProcReadLimit = 1 << 20;

// A whole small file of /proc.
std::string ReadProc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data;
  std::array<char, 4096> buffer{};
  while (in && data.size() < kProcReadLimit) {
    in.read(buffer.data(), buffer.size());
    data.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return data;
}

// mountinfo's escapes (\040 for a blank) undone.
std::string Unescaped(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      plain += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

struct Mount {
  std::string point, fsType;
  std::vector<std::string> options;  // the mount's, then the file system's
};

// The mount of the device `dev` in /proc/self/mountinfo (the last one: a
// later mount hides an earlier one at the same point).
std::optional<Mount> MountOf(dev_t dev) {
  std::optional<Mount> found;
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::istringstream lines(ReadProc("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> fields = Split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || std::distance(dash, fields.end()) < 4 || fields[2] != wanted) {
      continue;
    }
    Mount m;
    m.point = Unescaped(fields[4]);
    m.fsType = *(dash + 1);
    m.options = Split(fields[5], ',');
    for (const std::string& o : Split(*(dash + 3), ',')) m.options.push_back(o);
    found = m;
  }
  return found;
}

// The -o options of the sshfs process that serves the mount at `point`:
// the kernel shows none of sshfs's own.  nullopt when no such process can
// be seen.
std::optional<std::vector<std::string>> SshfsOptions(const std::string& point) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::vector<std::string>> found;
  while (const dirent* d = ::readdir(proc)) {
    if (!WholeNumber(d->d_name, 1, LONG_MAX)) continue;
    const std::vector<std::string> argv = Split(ReadProc(std::string("/proc/") + d->d_name + "/cmdline"), '\0');
    if (argv.empty() || (argv[0] != "sshfs" && !argv[0].ends_with("/sshfs"))) continue;
    bool serves = false;
    std::vector<std::string> options;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      std::string words;
      if (argv[i] == "-o" && i + 1 < argv.size()) {
        words = argv[++i];
      } else if (argv[i].starts_with("-o")) {
        words = argv[i].substr(2);
      } else if (!argv[i].starts_with("-")) {
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(argv[i], error);
        serves = serves || argv[i] == point || (!error && real == point);
      }
      for (const std::string& o : Split(words, ',')) options.push_back(o);
    }
    if (serves) found = options;
  }
  ::closedir(proc);
  return found;
}

bool NetworkType(const struct statfs& fs) {
  const long type = static_cast<long>(fs.f_type);
  return type == kFuseMagic || type == kNfsMagic || type == kCifsMagic || type == kSmb2Magic || type == kSmbMagic;
}

}  // namespace

bool OnNetworkMount(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && NetworkType(fs);
}

void CheckNetworkMount(int dirFd, const struct stat& dirSt, CheckReport& report) {
  struct statfs fs {};
  if (::fstatfs(dirFd, &fs) != 0 || !NetworkType(fs)) return;
  const std::optional<Mount> mount = MountOf(dirSt.st_dev);
  if (!mount) {
    report.notes.push_back(
        "the game directory is on a network mount that /proc/self/mountinfo does not show: its "
        "caching cannot be judged here");
    return;
  }
  const std::string where = VisibleText(mount->point);
  if (mount->fsType == "fuse.sshfs") {
    const std::optional<std::vector<std::string>> options = SshfsOptions(mount->point);
    if (!options) {
      report.notes.push_back(where +
                             " is an sshfs mount whose sshfs process cannot be seen here: its options cannot be "
                             "judged (mount it with the options the README gives)");
      return;
    }
    for (const std::string& p : MountProblems(mount->fsType, *options, where)) report.problems.push_back(p);
    return;
  }
  if (mount->fsType.starts_with("fuse")) {
    report.notes.push_back(where + " is a FUSE mount (" + VisibleText(mount->fsType) +
                           "): its caching cannot be judged here");
    return;
  }
  for (const std::string& p : MountProblems(mount->fsType, mount->options, where)) report.problems.push_back(p);
}

std::vector<std::string> MountProblems(const std::string& fsType, const std::vector<std::string>& options,
                                       const std::string& where) {
  const auto has = [&options](std::string_view option) {
    return std::find(options.begin(), options.end(), option) != options.end();
  };
  // A numbered option with a value other than 0.
  const auto nonZero = [&options](std::string_view key) {
    return std::any_of(options.begin(), options.end(), [key](const std::string& o) {
      return o.size() > key.size() + 1 && o.starts_with(key) && o[key.size()] == '=' && o.substr(key.size() + 1) != "0";
    });
  };
  std::vector<std::string> problems;
  const auto want = [&](bool ok, const std::string& option, const std::string& why) {
    if (!ok) problems.push_back(where + " is a " + fsType + " mount without " + option + ": " + why);
  };
  if (fsType == "fuse.sshfs") {
    want(has("dir_cache=no") || has("cache=no"), "dir_cache=no",
         "sshfs keeps names and listings for 20 s, so a lock another machine gave back still seems held");
    for (const char* timeout : {"entry_timeout=0", "attr_timeout=0", "negative_timeout=0"}) {
      want(has(timeout), timeout,
           "the kernel keeps names and attributes for a second, so a file another machine replaced is read at its "
           "old length");
    }
    want(has("direct_io"), "direct_io", "a file may be read from pages kept from before another machine's rewrite");
    want(has("sshfs_sync"), "sshfs_sync", "a write that fails on the server is told only at the close");
  } else if (fsType == "nfs" || fsType == "nfs4") {
    if (has("vers=2") || has("nfsvers=2")) {
      problems.push_back(where +
                         " is an NFS version 2 mount: version 2 has no exclusive create, so two nodes can "
                         "hold one lock");
    }
    want(has("noac"), "noac",
         "attributes are cached for seconds and writes go back late, so a file another machine replaced is read "
         "at its old length");
    want(has("lookupcache=none"), "lookupcache=none",
         "names are cached, so a lock another machine made or gave back is not seen at once");
    if (has("soft")) {
      problems.push_back(where +
                         " is a soft NFS mount: a server that goes away fails a write half-way (mount it "
                         "hard)");
    }
  } else if (fsType == "cifs" || fsType == "smb3") {
    want(!nonZero("actimeo") && !nonZero("acregmax") && !nonZero("acdirmax"), "actimeo=0",
         "attributes are cached, so a file another machine replaced is read at its old length");
    want(has("posix"), "posix",
         "without the POSIX extensions a rename over a file another client has open may be refused");
    if (has("cache=loose")) {
      problems.push_back(where +
                         " is a cifs mount with cache=loose: file data is cached without the server's "
                         "lease (use cache=strict)");
    }
  }
  return problems;
}
