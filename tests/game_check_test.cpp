// A game directory set up for the nodes of one group (`trovhost init
// --group`) and looked over (`trovhost check`): the set-up gives the
// directory and every file the group, the check names each fault of a
// broken directory, one line each naming the file, and passes a good one;
// a network mount's options are judged as the README sets them.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/owners.h"
#include "tests/support/run_program.h"
#include "trovhost/trovhost_check.h"

namespace {

ProgramRun Host(const TempDir& temp, const std::vector<std::string>& args) {
  return RunIn(temp.path, args, "", {}, TROV_HOST);
}

// The group as `--group` takes it: its name, or its number when it has none.
std::string GroupText(gid_t gid) {
  if (const group* g = ::getgrgid(gid); g != nullptr) return g->gr_name;
  return std::to_string(gid);
}

void MakeFifo(const TempDir& temp, const std::string& name) { ASSERT_EQ(::mkfifo(temp.File(name).c_str(), 0660), 0); }

void MakeSocket(const TempDir& temp, const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = temp.File(name);
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

void Link(const TempDir& temp, const std::string& target, const std::string& name) {
  ASSERT_EQ(::symlink(target.c_str(), temp.File(name).c_str()), 0);
}

// A new game, then one fault: check names it (exit code 1) in a line that
// names the file; a good directory passes (exit code 0).
TEST(GameCheck, NamesEachFaultOfABrokenDirectory) {
  struct Case {
    const char* fault;
    std::function<void(const TempDir&)> make;
    std::string said;  // empty: nothing is wrong
  };
  const std::vector<Case> cases = {
      {"a new game", [](const TempDir&) {}, ""},
      {"a sysop's file beside the game", [](const TempDir& t) { t.Write("game/notes.txt", "mine\n"); }, ""},
      {"the sleeper record behind a link to a file kept elsewhere",
       [](const TempDir& t) {
         t.Write("kept.dat", "3\r\n");
         Link(t, t.File("kept.dat"), "game/dmstay.dat");
       },
       ""},
      {"a link inside the directory", [](const TempDir& t) { Link(t, "player.dat", "game/players.txt"); }, ""},
      {"a sysop's directory beside the game",
       [](const TempDir& t) { std::filesystem::create_directory(t.File("game/backup")); }, ""},
      {"a FIFO at a node's claim", [](const TempDir& t) { MakeFifo(t, "game/node.1.claim"); },
       "game/node.1.claim: a FIFO, not a claim file: node 1 stays busy until it is removed"},
      {"a directory at a player's claim",
       [](const TempDir& t) { std::filesystem::create_directory(t.File("game/player.4.claim")); },
       "game/player.4.claim: a directory, not a claim file: player 4 cannot log in until it is removed"},
      {"a link at a claim", [](const TempDir& t) { Link(t, "player.dat", "game/node.2.claim"); },
       "game/node.2.claim: a symbolic link, not a claim file: node 2 stays busy"},
      {"a FIFO at a sleep note", [](const TempDir& t) { MakeFifo(t, "game/out.2"); },
       "game/out.2 is a FIFO, where only files belong"},
      {"a FIFO at any name", [](const TempDir& t) { MakeFifo(t, "game/pipe"); },
       "game/pipe is a FIFO, where only files belong"},
      {"a socket", [](const TempDir& t) { MakeSocket(t, "game/s"); }, "game/s is a socket, where only files belong"},
      {"a directory at a mail file",
       [](const TempDir& t) { std::filesystem::create_directory(t.File("game/MAIL3.DAT")); },
       "game/MAIL3.DAT is a directory where the game keeps a file"},
      {"a hard link to the player file",
       [](const TempDir& t) {
         ASSERT_EQ(::link(t.File("game/player.dat").c_str(), t.File("game/old.dat").c_str()), 0);
       },
       "game/player.dat has 2 hard links"},
      {"a drop file linked out",
       [](const TempDir& t) {
         t.Write("secret.txt", "the sysop's\n");
         Link(t, t.File("secret.txt"), "game/INFO.1");
       },
       "game/INFO.1 is a symbolic link (to " + std::string("/tmp/")},
      {"mail linked inside", [](const TempDir& t) { Link(t, "mail1.dat", "game/mail9.dat"); },
       "game/mail9.dat is a symbolic link (to mail1.dat): the module and the front write this name only as a file"},
      {"a link that leads out", [](const TempDir& t) { Link(t, "/etc", "game/etc"); },
       "game/etc is a symbolic link that leads out of the game directory (to /etc)"},
      {"a link that leads nowhere", [](const TempDir& t) { Link(t, "gone.dat", "game/trovdm.dat"); },
       "game/trovdm.dat is a symbolic link that leads nowhere (to gone.dat)"},
      {"the player file linked to a FIFO",
       [](const TempDir& t) {
         MakeFifo(t, "fifo");
         std::filesystem::remove(t.File("game/player.dat"));
         Link(t, t.File("fifo"), "game/player.dat");
       },
       "which is a FIFO: the module reads and rewrites only a regular file there"},
      {"a lock of the player file left", [](const TempDir& t) { t.Write("game/Player.DaX", ""); },
       "game/Player.DaX is a lock file"},
      {"a lock of a mail file left", [](const TempDir& t) { t.Write("game/mail12.daX", ""); },
       "game/mail12.daX is a lock file"},
      {"a lock of a sleep note left", [](const TempDir& t) { t.Write("game/out.1X", ""); },
       "game/out.1X is a lock file"},
      {"the player file's temporary file left", [](const TempDir& t) { t.Write("game/dTemp.zzz", "x"); },
       "game/dTemp.zzz is a temporary file"},
      {"the module list's temporary file left", [](const TempDir& t) { t.Write("game/newparty.dat", "x"); },
       "game/newparty.dat is a temporary file"},
      {"a rewrite's temporary file left", [](const TempDir& t) { t.Write("game/player.dat.new", "x"); },
       "game/player.dat.new is a temporary file"},
      {"a claim's temporary file left", [](const TempDir& t) { t.Write("game/node.3.claim.bbs.4242.new", "x"); },
       "game/node.3.claim.bbs.4242.new is a claim's temporary file"},
      {"no game", [](const TempDir& t) { std::filesystem::remove(t.File("game/player.dat")); },
       "game has no player.dat"},
      {"a group-writable directory that is not set-group-ID",
       [](const TempDir& t) {
         ASSERT_EQ(::chmod(t.File("game").c_str(), 0775), 0);
         for (const auto& e : std::filesystem::directory_iterator(t.File("game"))) {
           ASSERT_EQ(::chmod(e.path().c_str(), 0664), 0);
         }
       },
       "game is not set-group-ID: a file a node makes there gets the group of that node's user"},
      {"a name that holds an escape sequence", [](const TempDir& t) { MakeFifo(t, "game/out.\x1b]0;x\x07"); },
       "game/out.?]0;x? is a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir temp;
    ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
    c.make(temp);
    const ProgramRun run = Host(temp, {"check", "game"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    if (c.said.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.out;
      EXPECT_EQ(run.out, "game: nothing found that would lock a node out\n");
    } else {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
      // One line per problem: a fault of one file is said once.
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'),
                c.said.find("hard links") != std::string::npos ? 2 : 1)
          << run.out;
    }
  }
}

// A device node where a file belongs: only root can make one.
TEST(GameCheck, NamesADevice) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  if (::mknod(temp.File("game/INFO.2").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "a device node cannot be made here (needs root): " << std::strerror(errno);
  }
  const ProgramRun run = Host(temp, {"check", "game"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("game/INFO.2 is a character device, where only files belong"), std::string::npos) << run.out;
}

// The faults of a directory shared by a group: a file of another group or
// without group write, files of several users in a directory its group
// cannot write.
TEST(GameCheck, NamesWhatLocksAGroupsNodesOut) {
  TempDir probe;
  const std::optional<gid_t> group = OtherGroup(probe.path);
  if (!group) GTEST_SKIP() << kNoOtherGroup;
  struct Case {
    const char* fault;
    std::function<void(const TempDir&)> make;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a directory set up by init --group", [](const TempDir&) {}, ""},
      {"a file of the user's own group",
       [](const TempDir& t) { ASSERT_EQ(::chown(t.File("game/mail2.dat").c_str(), -1, ::getegid()), 0); },
       "game/mail2.dat belongs to the group " + GroupText(::getegid()) + ", not the game directory's " +
           GroupText(*group)},
      {"a file without group write",
       [](const TempDir& t) { ASSERT_EQ(::chmod(t.File("game/lognow.txt").c_str(), 0640), 0); },
       "game/lognow.txt is not group-writable"},
      {"the shared player file behind a link, without group write",
       [&group](const TempDir& t) {
         t.Write("kept.dat", t.Read("game/player.dat"));
         ASSERT_EQ(::chown(t.File("kept.dat").c_str(), -1, *group), 0);
         ASSERT_EQ(::chmod(t.File("kept.dat").c_str(), 0640), 0);
         std::filesystem::remove(t.File("game/player.dat"));
         Link(t, t.File("kept.dat"), "game/player.dat");
       },
       "game/player.dat (where the link leads) is not group-writable"},
      {"the directory no longer set-group-ID",
       [](const TempDir& t) { ASSERT_EQ(::chmod(t.File("game").c_str(), 0770), 0); }, "game is not set-group-ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir temp;
    ASSERT_EQ(Host(temp, {"init", "--group", GroupText(*group), "game"}).exitCode, 0);
    c.make(temp);
    const ProgramRun run = Host(temp, {"check", "game"});
    if (c.said.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.out;
    } else {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    }
  }

  // Files of two users in a directory its group cannot write (only root may
  // give a file another owner).
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  if (!CanGiveAway(temp.File("game"))) return;
  ASSERT_EQ(::chown(temp.File("game/mail3.dat").c_str(), kStrangerUid, -1), 0);
  const ProgramRun run = Host(temp, {"check", "game"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("game holds files of 2 users but is not group-writable"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("game is not set-group-ID"), std::string::npos) << run.out;
}

// init --group: the directory of the group, set-group-ID and the group's
// alone (2770), each file the group's and writable by it (0660), so a file
// a node of another user makes there gets the group too.
TEST(GameCheck, InitSetsTheDirectoryUpForAGroup) {
  TempDir temp;
  const std::optional<gid_t> group = OtherGroup(temp.path);
  if (!group) GTEST_SKIP() << kNoOtherGroup;
  const ProgramRun run = Host(temp, {"init", "game", "--group", GroupText(*group), "40"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("shared by the group " + GroupText(*group)), std::string::npos) << run.out;
  struct stat st {};
  ASSERT_EQ(::stat(temp.File("game").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, *group);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(temp.File("game"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 8u);
  for (const std::string& name : names) {
    ASSERT_EQ(::lstat(temp.File("game/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, *group) << name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
  }
  EXPECT_NE(Host(temp, {"players", "game"}).out.find("40  Player 40"), std::string::npos);
  const ProgramRun check = Host(temp, {"check", "game"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  // A file made there later (by any user's node) gets the group.
  temp.Write("game/trovdm.dat", "Moth\r\n");
  ASSERT_EQ(::stat(temp.File("game/trovdm.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, *group);
}

// A group that does not exist, or that the user is no member of, is
// refused before anything is made.
TEST(GameCheck, InitRefusesAGroupThatDoesNotExist) {
  TempDir temp;
  const ProgramRun none = Host(temp, {"init", "game", "--group", "no-such-group-of-trov"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "trovhost: init --group no-such-group-of-trov: there is no group no-such-group-of-trov\n");
  EXPECT_FALSE(temp.Exists("game"));
}

TEST(GameCheck, InitRefusesAGroupTheUserIsNoMemberOf) {
  TempDir temp;
  if (::geteuid() == 0) GTEST_SKIP() << "root may give files any group: no group refuses root";
  const group* root = ::getgrgid(0);
  ASSERT_NE(root, nullptr);
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> mine(static_cast<std::size_t>(std::max(count, 0)));
  ::getgroups(count, mine.data());
  if (::getegid() == 0 || std::find(mine.begin(), mine.end(), 0u) != mine.end()) {
    GTEST_SKIP() << "the test user is a member of the group root";
  }
  const ProgramRun notMine = Host(temp, {"init", "game", "--group", root->gr_name});
  EXPECT_EQ(notMine.exitCode, 1);
  EXPECT_NE(notMine.err.find("you are not a member of the group " + std::string(root->gr_name)), std::string::npos)
      << notMine.err;
  EXPECT_FALSE(temp.Exists("game"));
}

// The options of a network mount, as the README sets them, judged one by
// one.
TEST(GameCheck, JudgesANetworkMountsOptions) {
  struct Case {
    const char* type;
    std::vector<std::string> options;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"fuse.sshfs",
       {"dir_cache=no", "entry_timeout=0", "attr_timeout=0", "negative_timeout=0", "direct_io", "sshfs_sync",
        "idmap=user", "ServerAliveInterval=15"},
       {}},
      {"fuse.sshfs",
       {"idmap=user"},
       {"dir_cache=no", "entry_timeout=0", "attr_timeout=0", "negative_timeout=0", "direct_io", "sshfs_sync"}},
      {"fuse.sshfs",
       {"dir_cache=no", "entry_timeout=0", "negative_timeout=0", "direct_io", "sshfs_sync"},
       {"attr_timeout=0"}},
      {"nfs4", {"rw", "vers=4.2", "hard", "noac", "lookupcache=none"}, {}},
      {"nfs4", {"rw", "vers=4.2", "hard"}, {"noac", "lookupcache=none"}},
      {"nfs", {"rw", "vers=2", "soft", "noac", "lookupcache=none"}, {"version 2", "soft"}},
      {"cifs", {"rw", "vers=3.1.1", "posix", "actimeo=0", "cache=strict"}, {}},
      {"cifs", {"rw", "vers=3.1.1", "actimeo=1", "cache=loose"}, {"actimeo=0", "posix", "cache=loose"}},
      {"cifs", {"rw", "posix", "acregmax=0", "acdirmax=30"}, {"actimeo=0"}},
      {"ext4", {"rw", "relatime"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.options.size()));
    const std::vector<std::string> lines = MountProblems(c.type, c.options, "/srv/trov");
    ASSERT_EQ(lines.size(), c.missing.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind("/srv/trov is a", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(c.missing[i]), std::string::npos) << lines[i];
    }
  }
}

}  // namespace
