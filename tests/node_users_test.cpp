// Nodes that run as different users of one group, the usual way to share a
// game directory: each node's visit must leave the shared files so that the
// next node, another user of the group, can read and rewrite them.  The
// real program runs once per visit as one of two users made up for the
// test (only root can start a program as another user; elsewhere the test
// is skipped, and the group and mode kept by a rewrite are tested in the
// player file's and the module state's tests with a group of the user's
// own).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/caller_run.h"
#include "tests/support/game_dir.h"
#include "tests/support/owners.h"
#include "trovhost/node_claims.h"

namespace {

constexpr gid_t kSharedGroup = 4343;  // the group the nodes share
struct NodeUser {
  uid_t uid;
  gid_t primary;  // a group of the user's own: where new files would land
};
constexpr NodeUser kAlice{4201, 4201};
constexpr NodeUser kBob{4202, 4202};

const std::vector<HostPlayer> kPlayers = {{"Moth", 12, 85, 120, 4, 15000, 0},
                                          {"Grimwald", 30, 400, 450, 11, 990000, 0}};

DropLines DropFor(int number) {
  DropLines d;
  d.number = std::to_string(number);
  d.name = kPlayers[static_cast<std::size_t>(number - 1)].name;
  d.port = "1";
  d.fossil = "FOSSIL";
  return d;
}

// Starts one visit on node `node` as `user` (a member of the shared group),
// with the file creation mask a sysop sets for a shared directory.
CallerRun StartVisitAs(const NodeUser& user, const std::string& dir, const std::string& node, const std::string& keys) {
  int in[2], out[2], err[2];
  CallerRun caller;
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return caller;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    const gid_t groups[] = {kSharedGroup};
    if (::setgroups(1, groups) != 0 || ::setgid(user.primary) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
    ::umask(002);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("TROV_CONSOLE", "none", 1);
    // The test's runtime directory is root's: the screen of another user's
    // visit would go to /tmp/trovdm-<uid>, and is not what this test is about.
    ::setenv("TROV_SHARE", "off", 1);
    ::execl(TROV_PROGRAM, TROV_PROGRAM, node.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  caller.pid = pid;
  caller.in = in[1];
  caller.out = out[0];
  caller.err = err[0];
  (void)!::write(caller.in, keys.data(), keys.size());
  return caller;
}

// Alice, then Bob, each a node of the group: Alice searches the house on a
// new day and sleeps there (the player file, the daily list and the sleeper
// record are all rewritten), then Bob drives her out, searches and leaves
// (he rewrites the player file and the sleeper record and adds to the daily
// list).  Bob's visit must find Alice's files as his to write.  This runs
// in a directory that gives new files its group (set-group-ID) and in one
// that does not, side by side.  The shared files stay in the shared group
// with their mode; in the set-group-ID directory the files a visit makes
// are the group's too.
TEST(NodeUsers, TwoUsersOfOneGroupTakeTurns) {
  TempDir top;
  if (::geteuid() != 0 || !CanGive(top.path, kAlice.uid, kSharedGroup))
    GTEST_SKIP() << "only root can run a node as another user";
  ASSERT_EQ(::chmod(top.path.c_str(), 0755), 0);
  const struct {
    const char* name;
    mode_t mode;
  } directories[] = {{"plain", 0770}, {"setgid", 02770}};
  const struct {
    const NodeUser& user;
    const char* node;
    const char* keys;
    const char* sleeper;  // the sleeper record afterwards
    const char* made;     // a file the visit makes
  } visits[] = {
      {kAlice, "1", "1\r1\rx2\rx", "1\r\n", "out.1"},
      {kBob, "2", "1\rmoth can never sleep\rx\r1\rx3\rx", "NONE\r\n", "mail1.dat"},
  };
  for (const auto& d : directories) {
    const std::string game = top.File(d.name);
    ASSERT_EQ(::mkdir(game.c_str(), 0700), 0);
    ASSERT_EQ(::chown(game.c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(::chmod(game.c_str(), d.mode), 0);
    auto put = [&](const std::string& name, const std::string& data, uid_t owner) {
      const std::string path = game + "/" + name;
      std::ofstream(path, std::ios::binary) << data;
      EXPECT_EQ(::chown(path.c_str(), owner, kSharedGroup), 0);
      EXPECT_EQ(::chmod(path.c_str(), 0660), 0);
    };
    put("player.dat", PlayerFileBytes(kPlayers), 0);
    put("INFO.1", DropFileText(DropFor(1)), 0);
    put("INFO.2", DropFileText(DropFor(2)), 0);
    put("trovdm.dat", CrLf({"1/1/1990", "Grimwald"}), kBob.uid);
    put("dmstay.dat", "NONE\r\n", kBob.uid);
  }
  for (const auto& v : visits) {
    std::vector<CallerRun> runs;
    for (const auto& d : directories) runs.push_back(StartVisitAs(v.user, top.File(d.name), v.node, v.keys));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto& d = directories[i];
      const std::string game = top.File(d.name);
      const std::string what =
          std::string(d.name) + " directory, node " + v.node + " as uid " + std::to_string(v.user.uid);
      ProgramRun run = FinishCaller(runs[i], 20000);
      ASSERT_NE(run.exitCode, 126) << "could not become the node's user";
      EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.err;
      EXPECT_EQ(top.Read(std::string(d.name) + "/dmstay.dat"), v.sleeper) << what;
      for (const char* name : {"player.dat", "trovdm.dat", "dmstay.dat"}) {
        const std::string path = game + "/" + name;
        EXPECT_EQ(OwnershipOf(path).gid, kSharedGroup) << what << ": " << name;
        EXPECT_EQ(ModeOf(path), 0660u) << what << ": " << name;
      }
      if (d.mode & S_ISGID) {
        EXPECT_EQ(OwnershipOf(game + "/" + v.made).gid, kSharedGroup) << what << ": " << v.made;
      }
    }
  }
  for (const auto& d : directories) {
    const std::string in = std::string(d.name) + "/";
    EXPECT_EQ(top.Read(in + "trovdm.dat"), CrLf({TodayText(), "Moth", "Grimwald"})) << d.name;
    EXPECT_EQ(top.Read(in + "mail1.dat"), MailFrom("Grimwald")) << d.name;
  }
}

// Starts the host stand-in as `user` with `args`, stopped before it runs
// (its process id is known, and stays the program's), in the group the
// nodes share and with the sysop's file creation mask.
CallerRun StartHostStoppedAs(const NodeUser& user, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  int out[2], err[2];
  CallerRun caller;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return caller;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    const gid_t groups[] = {kSharedGroup};
    if (::setgroups(1, groups) != 0 || ::setgid(user.primary) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
    ::umask(002);
    for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
    ::raise(SIGSTOP);
    std::vector<char*> argv = {const_cast<char*>(TROV_HOST)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TROV_HOST, argv.data());
    ::_exit(127);
  }
  for (int fd : {out[1], err[1]}) ::close(fd);
  caller.pid = pid;
  caller.out = out[0];
  caller.err = err[0];
  return caller;
}

// One node's user plants links, at the names another's claims were once
// written under (the claim, the machine and the process id: foretold), to
// a file only that other user may write.  The other user's `trovhost play`
// claims its node and player all the same, and never writes through them.
TEST(NodeUsers, ALinkPlantedByOneNodeUserIsNeverWrittenThroughByAnother) {
  TempDir top;
  if (::geteuid() != 0 || !CanGive(top.path, kAlice.uid, kSharedGroup))
    GTEST_SKIP() << "only root can run a node as another user";
  ASSERT_EQ(::chmod(top.path.c_str(), 0755), 0);
  const std::string game = top.File("game");
  const std::string own = top.File("alice");
  ASSERT_EQ(::mkdir(game.c_str(), 02770), 0);
  ASSERT_EQ(::chown(game.c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(::chmod(game.c_str(), 02770), 0);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), kAlice.uid, kAlice.primary), 0);
  const std::string precious = own + "/precious.txt";
  std::ofstream(precious, std::ios::binary) << "Alice's own\n";
  ASSERT_EQ(::chown(precious.c_str(), kAlice.uid, kAlice.primary), 0);
  ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
  const std::string players = game + "/player.dat";
  std::ofstream(players, std::ios::binary) << PlayerFileBytes(kPlayers);
  ASSERT_EQ(::chown(players.c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(::chmod(players.c_str(), 0660), 0);

  CallerRun alice = StartHostStoppedAs(kAlice, {"play", game, "1", "2"}, {"TROVDM=/bin/true"});
  ASSERT_GT(alice.pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(alice.pid, &status, WUNTRACED), alice.pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "Alice's node did not start";
  std::string host;
  for (const char c : ThisProcess().host) host += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  std::vector<std::string> planted;
  for (const std::string claim : {"node.1.claim", "player.2.claim"}) {
    planted.push_back(game + "/" + claim + "." + host + "." + std::to_string(alice.pid) + ".new");
  }
  const pid_t bob = ::fork();
  if (bob == 0) {
    const gid_t groups[] = {kSharedGroup};
    if (::setgroups(1, groups) != 0 || ::setgid(kBob.primary) != 0 || ::setuid(kBob.uid) != 0) ::_exit(126);
    for (const std::string& link : planted) {
      if (::symlink(precious.c_str(), link.c_str()) != 0) ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(bob, &status, 0), bob);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Bob could not plant his links";
  ::kill(alice.pid, SIGCONT);
  const ProgramRun run = FinishCaller(alice, 20000);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(top.Read("alice/precious.txt"), "Alice's own\n");
  for (const std::string& link : planted) {
    struct stat info {};
    EXPECT_EQ(::lstat(link.c_str(), &info), 0) << link;
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    EXPECT_EQ(info.st_uid, kBob.uid) << link;
  }
  EXPECT_FALSE(std::filesystem::exists(game + "/node.1.claim")) << "left behind";
}

}  // namespace
