// Node claims in the game directory: a claim left by a holder that is gone
// is taken back (a dead process, a reused process id, an expired lease of
// another machine, bytes that are no claim and have stood a while); a
// claim whose holder lives is never taken, and neither is one whose
// holder died while its module still runs.  Several processes claiming at
// once never share a node, and several takers of one abandoned claim take
// it once.
#include "trovhost/node_claims.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"

namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A child process that lives until it is killed (a live holder), or one
// that has ended and been reaped (a dead one).
struct Child {
  pid_t pid = 0;
  std::int64_t start = 0;
  explicit Child(bool live) {
    pid = ::fork();
    if (pid == 0) {
      if (live) ::pause();
      ::_exit(0);
    }
    // The start time is read while the process is there, as a holder's own
    // claim records it.
    for (int tries = 0; tries < 1000 && start == 0; ++tries) start = ProcessStart(pid).value_or(0);
    if (!live) ::waitpid(pid, nullptr, 0);
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A claim of node 1 by `holder`, renewed `age` seconds ago.
NodeClaim ClaimOf(const ClaimHolder& holder, std::int64_t age = 0) {
  NodeClaim claim;
  claim.node = 1;
  claim.player = 3;
  claim.name = "Tansy";
  claim.place = NodePlace::kHostMenu;
  claim.since = Now() - age;
  claim.renewed = Now() - age;
  claim.holder = holder;
  return claim;
}

ClaimHolder HolderFor(pid_t pid, std::int64_t start) {
  ClaimHolder holder = ThisProcess();
  holder.pid = pid;
  holder.start = start;
  return holder;
}

NodeClaim Mine() {
  NodeClaim claim = ClaimOf(ThisProcess());
  claim.name = "Moth";
  return claim;
}

class NodeClaims : public ::testing::Test {
 protected:
  void Leave(const NodeClaim& claim) { temp.Write("node.1.claim", ClaimText(claim)); }
  std::string Left() { return temp.Read("node.1.claim"); }
  ClaimTake Take(std::optional<NodeClaim>* holder = nullptr) {
    return TakeClaim(temp.path, "node.1.claim", Mine(), holder);
  }
  // Only the claim itself may stay: no temporary file, no take lock.
  void OnlyTheClaimIsLeft() { EXPECT_EQ(temp.Names(), std::vector<std::string>{"node.1.claim"}); }
  TempDir temp;
};

TEST_F(NodeClaims, TextReadsBackAndACutTextIsNoClaim) {
  NodeClaim claim = ClaimOf(HolderFor(4321, 98765), 3);
  claim.modulePid = 4400;
  claim.moduleStart = 98800;
  const std::string text = ClaimText(claim);
  const std::optional<NodeClaim> back = ParseClaim(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(ClaimText(*back), text);
  for (std::size_t cut : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
    EXPECT_FALSE(ParseClaim(text.substr(0, cut))) << cut;
  }
  EXPECT_FALSE(ParseClaim("trovhost claim 1\nnode=x\n"));
}

TEST_F(NodeClaims, ProcessStartKnowsLiveDeadAndZombieProcesses) {
  EXPECT_TRUE(ProcessStart(::getpid()));
  const Child dead(false);
  EXPECT_GT(dead.start, 0);
  EXPECT_FALSE(ProcessStart(dead.pid));
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);  // ended, not yet reaped
  EXPECT_FALSE(ProcessStart(zombie));
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(NodeClaims, AClaimIsTakenOnceAndDroppedOnlyByItsHolder) {
  EXPECT_EQ(Take(), ClaimTake::kTaken);
  OnlyTheClaimIsLeft();
  const std::string mine = Left();
  const Child other(true);
  NodeClaim theirs = ClaimOf(HolderFor(other.pid, other.start));
  EXPECT_EQ(TakeClaim(temp.path, "node.1.claim", theirs), ClaimTake::kBusy);
  EXPECT_FALSE(RewriteClaim(temp.path, "node.1.claim", theirs));
  DropClaim(temp.path, "node.1.claim", theirs.holder);
  EXPECT_EQ(Left(), mine);
  DropClaim(temp.path, "node.1.claim", ThisProcess());
  EXPECT_TRUE(temp.Names().empty());
}

// Through sshfs a link that loses the race for a name against another
// machine comes back as EPERM: with a claim standing there the node is
// busy (its holder told); with nothing there the link is tried again, and
// only a refusal in every round means the directory takes no claim.
TEST_F(NodeClaims, ALinkRefusedWhileAClaimStandsFindsTheClaimBusy) {
  const Child other(true);
  NodeClaim theirs = ClaimOf(HolderFor(other.pid, other.start));
  Leave(theirs);
  std::optional<NodeClaim> holder;
  ClaimInjectLinkFault(EPERM);
  EXPECT_EQ(Take(&holder), ClaimTake::kBusy);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->holder.pid, other.pid);
  EXPECT_EQ(Left(), ClaimText(theirs));
  OnlyTheClaimIsLeft();
  ::unlink(temp.File("node.1.claim").c_str());
  ClaimInjectLinkFault(EPERM);
  EXPECT_EQ(Take(), ClaimTake::kTaken) << "given back meanwhile: taken on the next round";
  OnlyTheClaimIsLeft();
  ::unlink(temp.File("node.1.claim").c_str());
  ClaimInjectLinkFault(EPERM, 4);
  EXPECT_EQ(Take(), ClaimTake::kFailed);
  EXPECT_TRUE(temp.Names().empty());
  ClaimInjectLinkFault(EACCES);
  EXPECT_EQ(Take(), ClaimTake::kFailed) << "any other refusal with nothing there";
  EXPECT_TRUE(temp.Names().empty());
}

// A renewal rewrites the claim where it is, never renames another file
// over it: the file open before the renewal reads the renewed claim, and
// no other name appears meanwhile.  (Through sshfs a rename over a file
// that another process has open frees the name for a moment.)
TEST_F(NodeClaims, ARenewalRewritesTheClaimInPlace) {
  ASSERT_EQ(Take(), ClaimTake::kTaken);
  const int before = ::open(temp.File("node.1.claim").c_str(), O_RDONLY);
  ASSERT_GE(before, 0);
  NodeClaim renewed = Mine();
  renewed.renewed += 10;
  renewed.place = NodePlace::kDuskmire;
  ASSERT_TRUE(RewriteClaim(temp.path, "node.1.claim", renewed));
  std::string seen(4096, '\0');
  const ssize_t n = ::pread(before, seen.data(), seen.size(), 0);
  ::close(before);
  ASSERT_GT(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, ClaimText(renewed)) << "the file open before the renewal holds it";
  EXPECT_EQ(Left(), ClaimText(renewed));
  OnlyTheClaimIsLeft();
  // A shorter text leaves nothing of the longer one behind.
  renewed.name = "";
  ASSERT_TRUE(RewriteClaim(temp.path, "node.1.claim", renewed));
  EXPECT_EQ(Left(), ClaimText(renewed));
}

// Claims left by others, and whether the next taker may take them back.
TEST_F(NodeClaims, AbandonedClaimsAreTakenBackAndLiveOnesNever) {
  const Child live(true);
  const Child dead(false);
  const Child module(true);
  const auto elsewhere = [](std::int64_t age, bool otherBoot) {
    ClaimHolder holder = ThisProcess();  // this very process: alive, but that does not count elsewhere
    if (otherBoot) {
      holder.boot = "another boot";
    } else {
      holder.host = "elsewhere.example";
    }
    return ClaimOf(holder, age);
  };
  NodeClaim deadWithModule = ClaimOf(HolderFor(dead.pid, dead.start));
  deadWithModule.modulePid = module.pid;
  deadWithModule.moduleStart = module.start;
  struct Case {
    const char* what;
    NodeClaim claim;
    bool takenBack;
  };
  const std::vector<Case> cases = {
      {"a live process", ClaimOf(HolderFor(live.pid, live.start), 3600), false},
      {"a dead process", ClaimOf(HolderFor(dead.pid, dead.start)), true},
      {"a reused process id", ClaimOf(HolderFor(live.pid, live.start + 1)), true},
      {"a dead holder whose module runs", deadWithModule, false},
      {"another machine, renewed 5 s ago", elsewhere(5, false), false},
      {"another machine, not renewed for 61 s", elsewhere(kClaimLeaseSeconds + 1, false), true},
      {"another boot of this machine, renewed 5 s ago", elsewhere(5, true), false},
      {"another boot of this machine, not renewed for 61 s", elsewhere(kClaimLeaseSeconds + 1, true), true},
  };
  for (const Case& c : cases) {
    Leave(c.claim);
    const std::string left = Left();
    EXPECT_EQ(ClaimAbandoned(c.claim, ThisProcess(), Now()), c.takenBack) << c.what;
    std::optional<NodeClaim> holder;
    const ClaimTake taken = Take(&holder);
    EXPECT_EQ(taken, c.takenBack ? ClaimTake::kTaken : ClaimTake::kBusy) << c.what;
    if (c.takenBack) {
      EXPECT_EQ(ReadClaim(temp.path, "node.1.claim")->name, "Moth") << c.what;
    } else {
      EXPECT_EQ(Left(), left) << c.what;
      ASSERT_TRUE(holder) << c.what;
      EXPECT_EQ(holder->name, "Tansy") << c.what;
    }
    OnlyTheClaimIsLeft();
  }
}

TEST_F(NodeClaims, BytesThatAreNoClaimStandALeaseBeforeTheyAreTakenBack) {
  temp.Write("node.1.claim", "trovhost claim 1\nnode=");
  EXPECT_EQ(Take(), ClaimTake::kBusy);
  const timespec old[2] = {{Now() - kClaimLeaseSeconds - 5, 0}, {Now() - kClaimLeaseSeconds - 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, temp.File("node.1.claim").c_str(), old, 0), 0);
  EXPECT_EQ(Take(), ClaimTake::kTaken);
  OnlyTheClaimIsLeft();
}

TEST_F(NodeClaims, ATakeLockHoldsOffOtherTakersUntilItIsStale) {
  const Child dead(false);
  Leave(ClaimOf(HolderFor(dead.pid, dead.start)));
  temp.Write("node.1.claim.take", "");
  EXPECT_EQ(Take(), ClaimTake::kBusy);
  const timespec old[2] = {{Now() - kTakeLockSeconds - 5, 0}, {Now() - kTakeLockSeconds - 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, temp.File("node.1.claim.take").c_str(), old, 0), 0);
  EXPECT_EQ(Take(), ClaimTake::kTaken);
  OnlyTheClaimIsLeft();
}

// Runs `count` processes at once, each doing `work` and reporting a number
// through a pipe, and holding on until all have reported.
std::vector<int> AtOnce(int count, int (*work)(const std::string& dir), const std::string& dir) {
  int results[2];
  int release[2];
  EXPECT_EQ(::pipe(results), 0);
  EXPECT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(release[1]);
      const int got = work(dir);
      (void)!::write(results[1], &got, sizeof got);
      char end = 0;
      (void)!::read(release[0], &end, 1);  // until every process has reported
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(results[1]);
  ::close(release[0]);
  std::vector<int> got;
  for (int i = 0; i < count; ++i) {
    int value = 0;
    if (::read(results[0], &value, sizeof value) != sizeof value) break;
    got.push_back(value);
  }
  ::close(release[1]);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::close(results[0]);
  return got;
}

TEST(NodeClaimsAtOnce, ProcessesClaimingAtOnceNeverShareANode) {
  TempDir temp;
  const std::vector<int> nodes = AtOnce(
      12,
      [](const std::string& dir) {
        HeldClaims held;
        held.dir = dir;
        return ClaimFreeNode(held, 0, 1, 5);
      },
      temp.path);
  ASSERT_EQ(nodes.size(), 12u);
  std::multiset<int> given(nodes.begin(), nodes.end());
  EXPECT_EQ(given.count(0), 7u) << "more callers than nodes";
  for (int node = 1; node <= 5; ++node) EXPECT_EQ(given.count(node), 1u) << "node " << node;
}

TEST(NodeClaimsAtOnce, TakersOfOneAbandonedClaimTakeItOnce) {
  for (int round = 0; round < 20; ++round) {
    TempDir temp;
    const Child dead(false);
    temp.Write("node.1.claim", ClaimText(ClaimOf(HolderFor(dead.pid, dead.start))));
    const std::vector<int> taken = AtOnce(
        6, [](const std::string& dir) { return TakeClaim(dir, "node.1.claim", Mine()) == ClaimTake::kTaken ? 1 : 0; },
        temp.path);
    ASSERT_EQ(taken.size(), 6u);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), 1) << "round " << round;
  }
}

// Another process's caller takes a free node and tries player 2: the node
// it got times 1000, plus the node the refusal names (-1 when not refused).
int TryGrimwaldFromAnotherProcess(const std::string& dir) {
  HeldClaims second;
  second.dir = dir;
  const int node = ClaimFreeNode(second, 4, 1, 8);
  int where = 0;
  const ClaimTake taken = ClaimPlayer(second, 2, "Grimwald", where);
  ReleaseClaims(second);
  return node * 1000 + (taken == ClaimTake::kBusy ? where : -1);
}

TEST(NodeClaimsHeld, OnePlayerOnOneNodeAndTheNodeListShowsThem) {
  TempDir temp;
  HeldClaims first;
  first.dir = temp.path;
  ASSERT_EQ(ClaimFreeNode(first, 4, 1, 8), 4);  // the node asked for, when it is free
  int onNode = 0;
  ASSERT_EQ(ClaimPlayer(first, 2, "Grimwald", onNode), ClaimTake::kTaken);
  SetPlace(first, NodePlace::kHostMenu);

  // The same player from another process: refused, and told where he is.
  const std::vector<int> refused = AtOnce(1, TryGrimwaldFromAnotherProcess, temp.path);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], 1 * 1000 + 4) << "the second process got node 1, and Grimwald is on node 4";

  const std::vector<NodeClaim> online = NodesOnline(temp.path);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].node, 4);
  EXPECT_EQ(online[0].name, "Grimwald");
  EXPECT_EQ(online[0].place, NodePlace::kHostMenu);
  const std::vector<std::string> lines = WhoIsOnline(temp.path, ShownTo::kCaller);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Grimwald"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("the host menu"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(ThisProcess().host), std::string::npos) << lines[1];

  // Met while its holder renews it in place (the file emptied for a
  // moment): still busy, and a second look names the node.  The holder
  // finishes its rewrite once the other process has read the emptied claim.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, temp.File("player.2.claim").c_str(), IN_CLOSE_NOWRITE), 0);
  ASSERT_EQ(::truncate(temp.File("player.2.claim").c_str(), 0), 0);
  bool readEmptied = false;
  std::thread renewal([&] {
    pollfd looked{watch, POLLIN, 0};
    readEmptied = ::poll(&looked, 1, 10000) == 1;     // the bound only keeps a broken take from hanging the run
    const std::string text = ClaimText(first.claim);  // the holder's rewrite, done
    const int fd = ::open(temp.File("player.2.claim").c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  });
  const std::vector<int> midRenewal = AtOnce(1, TryGrimwaldFromAnotherProcess, temp.path);
  renewal.join();
  ::close(watch);
  EXPECT_TRUE(readEmptied) << "the other process never read the claim while it was emptied";
  ASSERT_EQ(midRenewal.size(), 1u);
  EXPECT_EQ(midRenewal[0], 1 * 1000 + 4) << "refused while the claim was rewritten, and told node 4";

  // A move to a free node takes the player along; the old node is free.
  ASSERT_TRUE(MoveToNode(first, 6));
  EXPECT_FALSE(temp.Exists("node.4.claim"));
  EXPECT_EQ(ReadClaim(temp.path, "player.2.claim")->node, 6);
  ReleaseClaims(first);
  EXPECT_TRUE(temp.Names().empty());
  EXPECT_EQ(WhoIsOnline(temp.path, ShownTo::kCaller).back(), "      nobody is online");
}

}  // namespace
