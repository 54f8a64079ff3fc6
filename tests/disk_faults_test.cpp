// The real program on a disk that is full and on a game directory it may
// not write: each visit ends with the run-time error report and its DOS
// number as the exit code, and leaves the player file as it was, no
// temporary file in its place, no lock and nothing half-written.
//
// The disk is a small tmpfs, mounted in a user and mount namespace of the
// visit's own (as `unshare -rm` does), so it is a real file system that
// runs out of room, or is mounted read-only.  Where the namespace or the
// mount is not permitted, those cases are skipped.  The files the visit
// leaves are copied out of the namespace before it goes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/caller_run.h"
#include "tests/support/game_dir.h"

namespace {

using Files = std::map<std::string, std::string>;

constexpr int kSetUpRefused = 97;  // the child's exit code when the namespace or the mount is refused

std::vector<HostPlayer> ManyPlayers(int count) {
  std::vector<HostPlayer> players;
  for (int i = 0; i < count; ++i)
    players.push_back({"Player " + std::to_string(i + 1), static_cast<std::int16_t>(1 + i % 20), 30, 40, 2, 500, 0});
  return players;
}

DropLines Drop(const std::vector<HostPlayer>& players, int number) {
  DropLines d;
  d.number = std::to_string(number);
  d.name = players[static_cast<std::size_t>(number - 1)].name;
  d.port = "1";
  d.fossil = "FOSSIL";
  return d;
}

bool WriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = static_cast<std::size_t>(::write(fd, data.data(), data.size())) == data.size();
  return ::close(fd) == 0 && ok;
}

bool WriteProcFile(const char* path, const std::string& text) { return WriteFile(path, text); }

// Fills the file system until no more than `leave` bytes are free.
void Fill(const std::string& dir, std::size_t leave) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (true) {
    std::error_code ec;
    std::filesystem::space_info space = std::filesystem::space(dir, ec);
    if (ec || space.available <= leave) break;
    std::size_t chunk = std::min<std::size_t>(block.size(), space.available - leave);
    if (::write(fd, block.data(), chunk) <= 0) break;
  }
  ::close(fd);
}

Files FilesIn(const std::string& dir) {
  Files files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    files[e.path().filename().string()] = s.str();
  }
  return files;
}

struct Disk {
  bool tmpfs = false;         // a tmpfs of its own, in a namespace
  std::string size = "1m";    // its size
  std::size_t leaveFree = 0;  // bytes left free once the files are there
  bool readOnly = false;      // remounted read-only once the files are there
  bool asNobody = false;      // the visit runs as the unprivileged user (when root)
};

struct VisitEnd {
  ProgramRun run;
  Files after;          // the game directory once the visit ended
  std::string refused;  // why the namespace or the mount could not be had
};

// Plays one visit on node 1 with `files` in the game directory.
VisitEnd PlayOn(const Disk& disk, const Files& files, const std::string& keys) {
  TempDir top;
  const std::string game = top.File("game"), copy = top.File("copy"), why = top.File("why");
  std::filesystem::create_directory(game);
  std::filesystem::create_directory(copy);
  int in[2], out[2], err[2];
  VisitEnd end;
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return end;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto refuse = [&](const std::string& what) {
      WriteFile(why, what + ": " + std::strerror(errno));
      ::_exit(kSetUpRefused);
    };
    if (disk.tmpfs) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) refuse("unshare of a user and mount namespace");
      WriteProcFile("/proc/self/setgroups", "deny");
      if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        refuse("user namespace mapping");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("private mounts");
      if (::mount("tmpfs", game.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + disk.size).c_str()) != 0)
        refuse("mount of a tmpfs");
    }
    for (const auto& [name, data] : files)
      if (!WriteFile(game + "/" + name, data)) ::_exit(96);
    if (disk.tmpfs && !disk.readOnly) Fill(game, disk.leaveFree);
    if (disk.readOnly && ::mount("tmpfs", game.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                                 ("size=" + disk.size).c_str()) != 0)
      refuse("read-only remount of the tmpfs");
    if (disk.asNobody) {
      ::chmod(top.path.c_str(), 0755);
      ::chmod(game.c_str(), 0555);
      if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        refuse("setuid to nobody");
    }
    pid_t visit = ::fork();
    if (visit == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      if (::chdir(game.c_str()) != 0) ::_exit(127);
      ::setenv("TROV_CONSOLE", "none", 1);
      // Nobody has no runtime directory of the test's: its screen would go
      // to /tmp/trovdm-65534, and is not what these tests are about.
      if (disk.asNobody) ::setenv("TROV_SHARE", "off", 1);
      ::execl(TROV_PROGRAM, TROV_PROGRAM, "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ChildEnd visitEnd = WaitChild(visit);
    // What the visit left on its own mount, copied where the test can see it.
    if (disk.tmpfs)
      for (const auto& [name, data] : FilesIn(game)) WriteFile(copy + "/" + name, data);
    ::_exit(visitEnd.signal != 0 ? 128 + visitEnd.signal : visitEnd.exitCode);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  CallerRun caller;
  caller.pid = pid;
  caller.in = in[1];
  caller.out = out[0];
  caller.err = err[0];
  (void)!write(caller.in, keys.data(), keys.size());
  end.run = FinishCaller(caller);
  if (end.run.exitCode == kSetUpRefused) end.refused = top.Read("why");
  end.after = FilesIn(disk.tmpfs ? copy : game);
  end.after.erase("filler");
  ::chmod(game.c_str(), 0755);
  return end;
}

std::vector<std::string> LocksIn(const Files& files) {
  std::vector<std::string> locks;
  for (const auto& [name, data] : files)
    if (name.back() == 'X') locks.push_back(name);
  return locks;
}

const std::string kSearch = "1\r1\rx3\rx";
const std::string kSleep = "1\r2\rx";
const std::string kDriveOut = "1\rmoth can never sleep\rx\r3\rx";

// Visits that must write on a full disk.  The player file of a thousand
// players makes a temporary file of 236,000 bytes: with 40 KB free its
// write stops part-way, with no room at all at its first block.
TEST(FullDisk, AVisitThatMustWriteEndsWithTheDiskWriteError) {
  const std::vector<HostPlayer> players = ManyPlayers(1000);
  const std::string playerFile = PlayerFileBytes(players);
  const struct {
    const char* what;
    std::string keys;
    std::size_t leaveFree;
    std::string sleeper;
    std::string named;    // the file the report names
    std::string written;  // the file the visit set out to write
    bool listed;          // the search counts on the daily list all the same (where it fits)
  } cases[] = {
      {"a search, with room for a sixth of the temporary file", kSearch, 40 * 1024, "NONE\r\n", "dTemp.zzz",
       "dTemp.zzz", true},
      {"a search, with no room at all", kSearch, 0, "NONE\r\n", "dTemp.zzz", "dTemp.zzz", false},
      {"sleeping: the sleep note", kSleep, 0, "NONE\r\n", "out.1", "out.1", false},
      {"driving the sleeper out: the mail", kDriveOut, 0, "5\r\n", "mail5.dat", "mail5.dat", false},
  };
  for (const auto& c : cases) {
    Files before{{"player.dat", playerFile}, {"INFO.1", DropFileText(Drop(players, 1))}, {"dmstay.dat", c.sleeper}};
    Disk disk;
    disk.tmpfs = true;
    disk.leaveFree = c.leaveFree;
    VisitEnd end = PlayOn(disk, before, c.keys);
    if (!end.refused.empty()) GTEST_SKIP() << "no tmpfs of our own: " << end.refused;
    EXPECT_EQ(end.run.exitCode, 101) << c.what << "\n" << end.run.err;
    EXPECT_NE(end.run.err.find("Runtime error 101: disk write error (" + c.named + ")"), std::string::npos)
        << c.what << ": " << end.run.err;
    EXPECT_EQ(end.run.out.find("Runtime error"), std::string::npos) << c.what << ": not on the caller's line";
    EXPECT_TRUE(SameBytes(end.after["player.dat"], playerFile)) << c.what;
    EXPECT_EQ(end.after["dmstay.dat"], c.sleeper) << c.what;
    EXPECT_EQ(LocksIn(end.after), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(end.after.count("dTemp.zzz"), 0u) << c.what;
    // A note or mail file the disk had no room for is left empty, never
    // with part of its lines.
    EXPECT_TRUE(end.after.count(c.written) == 0 || end.after[c.written].empty()) << c.what;
    std::set<std::string> names;
    for (const auto& [name, data] : end.after)
      if (name != c.written) names.insert(name);
    std::set<std::string> made{"player.dat", "INFO.1", "dmstay.dat"};
    if (c.listed) made.insert("trovdm.dat");
    EXPECT_EQ(names, made) << c.what << ": nothing else is made";
    if (c.listed) {
      EXPECT_EQ(end.after["trovdm.dat"], CrLf({TodayText(), players[0].name})) << c.what;
    } else if (c.keys == kSearch) {
      EXPECT_NE(end.run.err.find("Runtime error 101: disk write error (trovdm.dat)"), std::string::npos)
          << c.what << ": the daily list was tried on the way out\n"
          << end.run.err;
    }
  }
}

// A game directory the visit may not write: its first lock cannot be
// made, and the visit ends there with the number the file layer gives the
// system's refusal.  On a read-only mount that is the write-protected disk
// (root is refused too); in a directory of mode 0555 it is access denied
// (for a user other than root).
TEST(ReadOnlyDirectory, TheFirstLockEndsTheVisit) {
  const std::vector<HostPlayer> players = ManyPlayers(6);
  const Files before{{"player.dat", PlayerFileBytes(players)},
                     {"INFO.1", DropFileText(Drop(players, 1))},
                     {"dmstay.dat", "NONE\r\n"},
                     {"trovdm.dat", "1/1/1990\r\nPlayer 2\r\n"}};
  const struct {
    const char* what;
    Disk disk;
    int code;
    std::string report;
  } cases[] = {
      {"a tmpfs mounted read-only", {true, "1m", 0, true, false}, 150, "Runtime error 150: disk is write-protected"},
      {"a directory of mode 0555", {false, "", 0, false, true}, 5, "Runtime error 5: file access denied"},
  };
  for (const auto& c : cases) {
    VisitEnd end = PlayOn(c.disk, before, kSearch);
    if (!end.refused.empty()) {
      std::printf("[ skipped  ] %s: %s\n", c.what, end.refused.c_str());
      continue;
    }
    EXPECT_EQ(end.run.exitCode, c.code) << c.what << "\n" << end.run.err;
    EXPECT_NE(end.run.err.find(c.report + " (Player.DaX)"), std::string::npos) << c.what << ": " << end.run.err;
    EXPECT_EQ(end.run.out.find("Runtime error"), std::string::npos) << c.what << ": not on the caller's line";
    EXPECT_EQ(end.after, before) << c.what << ": nothing is written";
  }
}

}  // namespace
