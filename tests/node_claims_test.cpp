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
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/game_dir.h"
#include "tests/support/loopback.h"
#include "tests/support/run_program.h"
#include "tests/support/sanitizer.h"

namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// A web caller's node says so (via=web), through a renewal too, and the
// list of who is online marks it beside the machine; a claim without the
// key (a telnet caller's, an older front's) reads as before.
TEST_F(NodeClaims, AWebCallerIsMarkedInTheClaimAndTheList) {
  NodeClaim claim = ClaimOf(HolderFor(4321, 98765), 3);
  EXPECT_EQ(ClaimText(claim).find("via="), std::string::npos);
  claim.via = "web";
  const std::optional<NodeClaim> back = ParseClaim(ClaimText(claim));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->via, "web");

  HeldClaims web;
  web.dir = temp.path;
  web.claim.via = "web";
  ASSERT_EQ(ClaimFreeNode(web, 0, 1, 4), 1);
  HeldClaims telnet;
  telnet.dir = temp.path;
  ASSERT_EQ(ClaimFreeNode(telnet, 0, 1, 4), 2);
  int onNode = 0;
  ASSERT_EQ(ClaimPlayer(web, 2, "Grimwald", onNode), ClaimTake::kTaken);
  SetPlace(web, NodePlace::kHostMenu);
  EXPECT_EQ(ReadClaim(temp.path, "node.1.claim")->via, "web");
  EXPECT_EQ(ReadClaim(temp.path, "player.2.claim")->via, "web");
  const std::vector<std::string> lines = WhoIsOnline(temp.path, ShownTo::kCaller);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(ThisProcess().host + " (web)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find("(web)"), std::string::npos) << lines[2];
  ReleaseClaims(web);
  ReleaseClaims(telnet);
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

// Another process claims node `kNode` and gives it back: 1 when it got the
// node, 0 when not.
template <int kNode>
int ClaimNodeFromAnotherProcess(const std::string& dir) {
  HeldClaims second;
  second.dir = dir;
  const bool got = ClaimNode(second, kNode);
  ReleaseClaims(second);
  return got ? 1 : 0;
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

// ---- files planted in the game directory ----

// The steady clock in milliseconds, as KeepClaims gives its times.
std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A read without a bound (of a device behind a name) ends the child that
// makes it when it has taken a gigabyte, before it takes the machine's.
// AddressSanitizer reserves far more address space than that for itself:
// there a program started afresh is held to a gigabyte by the sanitizer's
// own limit, and a forked child by the time bound alone.
void LimitMemory(bool execs) {
  if (kAddressSanitizer) {
    if (execs) {
      const char* options = std::getenv("ASAN_OPTIONS");
      const std::string limited = std::string(options != nullptr ? options : "") + ":hard_rss_limit_mb=1024";
      ::setenv("ASAN_OPTIONS", limited.c_str(), 1);
    }
    return;
  }
  constexpr rlim_t kBytes = rlim_t{1} << 30;
  const rlimit limit{kBytes, kBytes};
  (void)::setrlimit(RLIMIT_AS, &limit);
}

// Runs `work` in a child process with a bound on its time, so that a call
// that blocks fails the test instead of hanging it: the child's result, or
// nullopt when it had to be killed.
std::optional<int> Bounded(const std::function<int()>& work, int ms = 5000) {
  int result[2];
  if (::pipe(result) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    LimitMemory(false);
    const int got = work();
    (void)!::write(result[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(result[1]);
  pollfd done{result[0], POLLIN, 0};
  int got = 0;
  const bool answered = ::poll(&done, 1, ms) == 1 && ::read(result[0], &got, sizeof got) == sizeof got;
  ::close(result[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (!answered) return std::nullopt;
  return got;
}

// Runs the host stand-in with a bound on its time: its exit code and
// standard output, or an exit code of -1 when it had to be killed.
std::pair<int, std::string> HostBounded(const std::vector<std::string>& args, int ms = 5000) {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    LimitMemory(true);
    std::vector<char*> argv = {const_cast<char*>(TROV_HOST)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TROV_HOST, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  const std::int64_t end = SteadyNowMs() + ms;
  bool ended = false;
  while (SteadyNowMs() < end) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(1, end - SteadyNowMs()))) != 1) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The name a claim's temporary file had before it got a random part: the
// claim, the machine and the process id, so that anyone could plant a link
// there in advance.
std::string ForetoldTempName(const std::string& claim) {
  std::string host;
  for (const char c : ThisProcess().host) host += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return claim + "." + host + "." + std::to_string(::getpid()) + ".new";
}

// Links planted where a taker writes: at the temporary name a claim is
// written under, for a node's claim and a player's, and at the take lock of
// an abandoned claim.  Nothing is written through any of them: the file
// they lead to (outside the game directory) stays as it was, the link
// stays a link, and the claim is taken all the same.
TEST(NodeClaimsPlanted, NothingIsWrittenThroughALinkPlantedWhereATakerWrites) {
  TempDir temp;
  TempDir outside;
  outside.Write("precious.txt", "the sysop's own\n");
  const std::string precious = outside.File("precious.txt");
  for (const char* claim : {"node.1.claim", "player.2.claim"}) {
    ASSERT_EQ(::symlink(precious.c_str(), temp.File(ForetoldTempName(claim)).c_str()), 0);
  }
  HeldClaims held;
  held.dir = temp.path;
  ASSERT_EQ(ClaimFreeNode(held, 1, 1, 1), 1);
  int onNode = 0;
  ASSERT_EQ(ClaimPlayer(held, 2, "Grimwald", onNode), ClaimTake::kTaken);
  EXPECT_EQ(outside.Read("precious.txt"), "the sysop's own\n");
  for (const char* claim : {"node.1.claim", "player.2.claim"}) {
    struct stat info {};
    EXPECT_EQ(::lstat(temp.File(ForetoldTempName(claim)).c_str(), &info), 0) << claim;
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << claim;
    EXPECT_EQ(ReadClaim(temp.path, claim)->name, "Grimwald") << claim;
  }
  ReleaseClaims(held);

  // A take lock that is a link, stale by its own time stamp, to a file
  // that changes all the time: broken as any stale lock is, and the file
  // it leads to never touched nor taken for the lock's age.
  outside.Write("precious.txt", "the sysop's own\n");
  const Child dead(false);
  temp.Write("node.3.claim", ClaimText(ClaimOf(HolderFor(dead.pid, dead.start))));
  ASSERT_EQ(::symlink(precious.c_str(), temp.File("node.3.claim.take").c_str()), 0);
  const timespec old[2] = {{Now() - kTakeLockSeconds - 5, 0}, {Now() - kTakeLockSeconds - 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, temp.File("node.3.claim.take").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(TakeClaim(temp.path, "node.3.claim", Mine()), ClaimTake::kTaken);
  EXPECT_EQ(outside.Read("precious.txt"), "the sysop's own\n");
  EXPECT_FALSE(temp.Exists("node.3.claim.take"));
}

// A FIFO (or a link to one, or a link to a device) at a claim's name or at
// a sleep note's: no taker, no node list and no sysop's command waits for
// it.  The node counts as busy (the next free one is given), the list
// leaves it out, and the sysop is told what stands there.
TEST(NodeClaimsPlanted, AFifoOrADeviceAtAClaimOrANoteHoldsNobody) {
  struct Case {
    const char* what;
    const char* name;  // planted in the game directory
    bool fifo;         // a FIFO there, else a link to `target`
    const char* target;
  };
  const std::vector<Case> cases = {
      {"a FIFO at node 1's claim", "node.1.claim", true, nullptr},
      {"a link to a FIFO at node 1's claim", "node.1.claim", false, "fifo"},
      {"a link to a device at node 1's claim", "node.1.claim", false, "/dev/zero"},
      {"a FIFO at player 1's claim", "player.1.claim", true, nullptr},
      {"a FIFO at a sleep note", "out.1", true, nullptr},
      {"a link to a device at a sleep note", "out.1", false, "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    temp.Write("player.dat", PlayerFileBytes({{"Moth"}, {"Grimwald"}}));
    ASSERT_EQ(::mkfifo(temp.File("fifo").c_str(), 0644), 0);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(temp.File(c.name).c_str(), 0644), 0);
    } else {
      const std::string target = c.target[0] == '/' ? c.target : temp.File(c.target);
      ASSERT_EQ(::symlink(target.c_str(), temp.File(c.name).c_str()), 0);
    }
    const std::string dir = temp.path;
    const bool atNode = std::string(c.name) == "node.1.claim";
    EXPECT_EQ(Bounded([&] {
                HeldClaims held;
                held.dir = dir;
                const int node = ClaimFreeNode(held, 0, 1, 3);
                ReleaseClaims(held);
                return node;
              }),
              atNode ? 2 : 1)
        << "the caller's node";
    const bool claim = std::string(c.name).ends_with(".claim");
    if (claim) {
      EXPECT_EQ(Bounded([&] { return TakeClaim(dir, c.name, Mine()) == ClaimTake::kBusy ? 1 : 0; }), 1)
          << "a take of the planted name";
    }
    EXPECT_EQ(Bounded([&] { return static_cast<int>(WhoIsOnline(dir, ShownTo::kCaller).size()); }), 2)
        << "the heading and \"nobody is online\"";
    const auto [code, out] = HostBounded({"nodes", dir});
    EXPECT_EQ(code, 0) << "trovhost nodes";
    EXPECT_NE(out.find("nobody is online"), std::string::npos) << out;
    EXPECT_EQ(out.find(std::string(c.name) + ": ") != std::string::npos, claim) << out;
    if (atNode) {
      const auto [forced, said] = HostBounded({"init", "--force", dir});
      EXPECT_EQ(forced, 0) << "trovhost init --force";
    }
  }
}

// Names read from files reach screens and listings with every byte a
// terminal would act on shown as a mark.
TEST(NodeClaimsShown, ControlCharactersInANameAreShownAsMarks) {
  struct Case {
    std::string text;
    ShownTo to;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Grimwald", ShownTo::kCaller, "Grimwald"},
      {"\x1b]0;owned\x07", ShownTo::kCaller, "?]0;owned?"},
      {"\x1b[2J\r\n\t\b\x7f", ShownTo::kCaller, "?[2J?????"},
      {"M\x81ller \x9b", ShownTo::kCaller, "M\x81ller \x9b"},  // code page 437 letters: the line codes them
      {"M\x81ller \x9b", ShownTo::kTerminal, "M?ller ?"},      // raw to a terminal: C1 controls
      {"\xc2\x9b"
       "2J",
       ShownTo::kTerminal, "\xc2?2J"},  // CSI coded as UTF-8
      {std::string("a\0b", 3), ShownTo::kTerminal, "a?b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownName(c.text, c.to), c.shown) << c.text;
}

TEST(NodeClaimsShown, TheNodeListShowsNoEscapeSequenceOfAClaimOrARecord) {
  TempDir temp;
  const std::string evil = "Grim\x1b]0;owned\x07wald\x1b[2J";
  temp.Write("player.dat", PlayerFileBytes({{"Moth"}, {"Sl\x1b[31meeper"}}));
  temp.Write("out.2", "`8is sleeping in the Duskmire.\r\nC:\\GAME\\TROVDM.EXE 4\r\n");
  HeldClaims held;
  held.dir = temp.path;
  ASSERT_TRUE(ClaimNode(held, 1));
  int onNode = 0;
  ASSERT_EQ(ClaimPlayer(held, 1, evil, onNode), ClaimTake::kTaken);
  for (const ShownTo to : {ShownTo::kCaller, ShownTo::kTerminal}) {
    const std::vector<std::string> lines = WhoIsOnline(temp.path, to);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
      EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), 0)
          << line;
    }
    EXPECT_NE(lines[1].find("Grim?]0;owned?wald?[2J"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Sl?[31meeper"), std::string::npos) << lines[2];
  }
  const auto [code, out] = HostBounded({"nodes", temp.path});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("Grim?]0;owned?wald?[2J"), std::string::npos) << out;
  const auto [listed, players] = HostBounded({"players", temp.path});
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(players.find('\x1b'), std::string::npos) << players;
  EXPECT_NE(players.find("Sl?[31meeper"), std::string::npos) << players;
  ReleaseClaims(held);
}

// A live process that is none of ours (pid 1, with its real start time; a
// program of another name) holds no claim: taken back.  One of ours holds
// it; so does any holder that keeps its claim locked, whatever its name.
TEST_F(NodeClaims, ALiveProcessThatIsNoneOfOursHoldsNoClaim) {
  const std::optional<std::int64_t> initStart = ProcessStart(1);
  if (!initStart) GTEST_SKIP() << "process 1 cannot be looked at here (/proc hides it)";
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::int64_t sleeperStart = 0;
  for (int tries = 0; tries < 2000; ++tries) {  // once it runs `sleep`
    const std::optional<std::string> stat = ReadFileText("/proc/" + std::to_string(sleeper) + "/comm");
    if (stat && stat->starts_with("sleep")) {
      sleeperStart = ProcessStart(sleeper).value_or(0);
      break;
    }
    ::poll(nullptr, 0, 1);
  }
  ASSERT_GT(sleeperStart, 0);
  const Child ours(true);
  struct Case {
    const char* what;
    NodeClaim claim;
    bool locked;  // its holder keeps the claim locked
    bool takenBack;
  };
  const std::vector<Case> cases = {
      {"pid 1", ClaimOf(HolderFor(1, *initStart)), false, true},
      {"a live `sleep`", ClaimOf(HolderFor(sleeper, sleeperStart)), false, true},
      {"a live process of ours", ClaimOf(HolderFor(ours.pid, ours.start)), false, false},
      {"pid 1, the claim locked", ClaimOf(HolderFor(1, *initStart)), true, false},
  };
  for (const Case& c : cases) {
    Leave(c.claim);
    const int lock = ::open(temp.File("node.1.claim").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    struct flock hold {};
    hold.l_type = F_WRLCK;
    hold.l_whence = SEEK_SET;
    if (c.locked) {
      ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &hold), 0) << c.what;
    }
    EXPECT_EQ(Take(), c.takenBack ? ClaimTake::kTaken : ClaimTake::kBusy) << c.what;
    EXPECT_EQ(ReadClaim(temp.path, "node.1.claim")->name, c.takenBack ? "Moth" : "Tansy") << c.what;
    ::close(lock);
    OnlyTheClaimIsLeft();
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// What stands at a claim's name that no taker takes back is named, with
// what it holds, for `check` and for the sysop's node list.
TEST(NodeClaimsPlanted, WhatCanNeverBeTakenBackIsNamed) {
  TempDir temp;
  ASSERT_EQ(::mkdir(temp.File("node.2.claim").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(temp.File("node.3.claim.take").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(temp.File("player.4.claim").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/etc/passwd", temp.File("node.5.claim").c_str()), 0);
  ASSERT_EQ(::mkdir(temp.File("node.6.claimed").c_str(), 0755), 0);  // no claim's name
  temp.Write("node.7.claim", "not a claim\n");                       // taken back after a lease
  const std::vector<std::string> lines = ClaimsThatCannotBeTakenBack(temp.path);
  const std::vector<std::string> expected = {
      "node.2.claim: a directory, not a claim file: node 2 stays busy until it is removed",
      "node.3.claim.take: a directory, not a take lock: a claim of node 3 left by a holder that is gone is never "
      "taken back until it is removed",
      "node.5.claim: a symbolic link, not a claim file: node 5 stays busy until it is removed",
      "player.4.claim: a FIFO, not a claim file: player 4 cannot log in until it is removed",
  };
  EXPECT_EQ(lines, expected);
  HeldClaims held;
  held.dir = temp.path;
  EXPECT_EQ(ClaimFreeNode(held, 2, 1, 2), 1) << "node 2 is busy";
  ReleaseClaims(held);
  const auto [code, out] = HostBounded({"nodes", temp.path});
  EXPECT_EQ(code, 0);
  for (const std::string& line : expected) EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
}

// A renewal whose write fails (a full disk) leaves the claims emptied: the
// holder still holds them, so no other process gets the node or the player
// however long it lasts, the holder tries again soon, and the first write
// that goes through makes the claims whole again.
TEST(NodeClaimsHeld, AFailedRenewalKeepsTheNodeAndThePlayerTheHolders) {
  TempDir temp;
  HeldClaims first;
  first.dir = temp.path;
  ASSERT_EQ(ClaimFreeNode(first, 4, 1, 8), 4);
  int onNode = 0;
  ASSERT_EQ(ClaimPlayer(first, 2, "Grimwald", onNode), ClaimTake::kTaken);
  const auto emptied = [&] { return temp.Read("node.4.claim").empty() && temp.Read("player.2.claim").empty(); };
  const auto aged = [&] {  // as though the lease had run out since
    const timespec old[2] = {{Now() - kClaimLeaseSeconds - 5, 0}, {Now() - kClaimLeaseSeconds - 5, 0}};
    for (const char* name : {"node.4.claim", "player.2.claim"}) {
      EXPECT_EQ(::utimensat(AT_FDCWD, temp.File(name).c_str(), old, 0), 0);
    }
  };
  const auto secondGetsNothing = [&](const char* when) {
    const std::vector<int> node = AtOnce(1, ClaimNodeFromAnotherProcess<4>, temp.path);
    EXPECT_EQ(node, std::vector<int>{0}) << when << ": node 4 given to another";
    const std::vector<int> player = AtOnce(1, TryGrimwaldFromAnotherProcess, temp.path);
    EXPECT_EQ(player, std::vector<int>{1 * 1000 + 0}) << when << ": Grimwald let in on another node";
  };

  ClaimInjectWriteFault(ENOSPC, 2);
  const std::int64_t retry = KeepClaims(first, true);
  ASSERT_TRUE(emptied());
  EXPECT_LE(retry - SteadyNowMs(), kClaimRetryMs) << "tried again soon";
  aged();
  secondGetsNothing("after the failed renewal and a lease");
  const std::vector<NodeClaim> online = NodesOnline(temp.path);
  ASSERT_EQ(online.size(), 1u) << "the node counts as online";
  EXPECT_EQ(online[0].node, 4);
  const std::vector<std::string> lines = WhoIsOnline(temp.path, ShownTo::kCaller);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("   4  ?", 0), 0u) << lines[1];

  // The renewal tried again fails again: each try empties the claims
  // anew, which keeps them fresh for a taker on another machine.
  ::poll(nullptr, 0, static_cast<int>(std::max<std::int64_t>(0, retry - SteadyNowMs())));
  ClaimInjectWriteFault(ENOSPC, 2);
  const std::int64_t again = KeepClaims(first);
  ASSERT_TRUE(emptied());
  struct stat info {};
  ASSERT_EQ(::stat(temp.File("node.4.claim").c_str(), &info), 0);
  EXPECT_GE(static_cast<std::int64_t>(info.st_mtime), Now() - 2) << "the try was made";
  aged();
  secondGetsNothing("after the second failed renewal and a lease");

  // The disk has room again: the next try makes both claims whole.
  ::poll(nullptr, 0, static_cast<int>(std::max<std::int64_t>(0, again - SteadyNowMs())));
  const std::int64_t next = KeepClaims(first);
  EXPECT_GT(next - SteadyNowMs(), kClaimRetryMs) << "back to the usual renewals";
  for (const char* name : {"node.4.claim", "player.2.claim"}) {
    const std::optional<NodeClaim> claim = ReadClaim(temp.path, name);
    ASSERT_TRUE(claim) << name;
    EXPECT_EQ(claim->name, "Grimwald") << name;
    EXPECT_EQ(claim->node, 4) << name;
    EXPECT_EQ(claim->holder.pid, ::getpid()) << name;
  }
  ReleaseClaims(first);
  EXPECT_TRUE(temp.Names().empty());
}

// How often a holder renews: at the lease's own pace where no other machine
// is known to share the game directory, often where one is (a live claim of
// another system met while taking a node or a player).  A claim of another
// system whose lease has run out says nothing of a machine sharing now.
TEST(NodeClaimsHeld, AHolderRenewsOftenOnlyWhereAnotherMachineShares) {
  ClaimHolder elsewhere = ThisProcess();
  elsewhere.host = "elsewhere.example";
  struct Case {
    const char* what;
    std::optional<std::int64_t> otherAge;  // a claim of node 1 by another machine, renewed that long ago
    bool playerElsewhere;                  // player 2 on a node of the other machine
    bool shared;
  };
  const std::vector<Case> cases = {
      {"alone", std::nullopt, false, false},
      {"another machine holds node 1", 5, false, true},
      {"another machine held node 1 a lease ago", kClaimLeaseSeconds + 5, false, false},
      {"another machine has the player", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    TempDir temp;
    if (c.otherAge) temp.Write("node.1.claim", ClaimText(ClaimOf(elsewhere, *c.otherAge)));
    if (c.playerElsewhere) {
      NodeClaim theirs = ClaimOf(elsewhere);
      theirs.node = 9;
      theirs.player = 2;
      temp.Write("player.2.claim", ClaimText(theirs));
    }
    HeldClaims held;
    held.dir = temp.path;
    const int node = ClaimFreeNode(held, 0, 1, 4);
    EXPECT_EQ(node, c.otherAge == std::optional<std::int64_t>(5) ? 2 : 1) << c.what;
    int onNode = 0;
    EXPECT_EQ(ClaimPlayer(held, 2, "Grimwald", onNode), c.playerElsewhere ? ClaimTake::kBusy : ClaimTake::kTaken)
        << c.what;
    EXPECT_EQ(ClaimsShared(held), c.shared) << c.what;
    const std::int64_t next = KeepClaims(held, true);
    const std::int64_t now = SteadyNowMs();  // after the renewal: `next` is at most the pace from now
    if (c.shared) {
      EXPECT_LE(next - now, kClaimRenewSeconds * 1000) << c.what;
    } else {
      EXPECT_GT(next - now, kClaimRenewSeconds * 1000) << c.what << ": no renewal at the shared pace";
      EXPECT_LE(next - now, kClaimAloneRenewSeconds * 1000) << c.what << ": renewed within half a lease";
    }
    EXPECT_LE(kClaimAloneRenewSeconds * 2, kClaimLeaseSeconds) << "half a lease of room for the clocks";
    ReleaseClaims(held);
  }
}

// A holder on one machine, alone on its game directory: over more than the
// shared renewal pace its claim file is not touched, yet another process
// finds the node held while the holder lives, and takes it as soon as the
// holder is killed.
TEST(NodeClaimsHeld, AHolderAloneIsNotRenewedYetHeldUntilItDies) {
  TempDir temp;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The holder is killed however the test ends.
  struct Holder {
    pid_t pid = -1;
    void Kill() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Holder() { Kill(); }
  } holder;
  holder.pid = ::fork();
  ASSERT_GE(holder.pid, 0);
  if (holder.pid == 0) {
    ::close(ready[0]);
    HeldClaims held;
    held.dir = temp.path;
    const char got = ClaimNode(held, 1) ? 'y' : 'n';
    (void)!::write(ready[1], &got, 1);
    // As a caller's process waits: asleep until the next renewal is due.
    while (true) {
      const std::int64_t next = KeepClaims(held);
      ::poll(nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, next - SteadyNowMs())));
    }
  }
  ::close(ready[1]);
  char got = 0;
  pollfd wait{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(got, 'y');
  const auto secondTakes = [&] { return AtOnce(1, ClaimNodeFromAnotherProcess<1>, temp.path); };
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, temp.File("node.1.claim").c_str(), IN_MODIFY | IN_ATTRIB), 0);
  const std::string was = temp.Read("node.1.claim");
  const std::int64_t end = SteadyNowMs() + (kClaimRenewSeconds + 3) * 1000;
  int rewrites = 0;
  while (SteadyNowMs() < end) {
    pollfd changed{watch, POLLIN, 0};
    if (::poll(&changed, 1, static_cast<int>(std::max<std::int64_t>(1, end - SteadyNowMs()))) == 1) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) ++rewrites;
    }
  }
  ::close(watch);
  EXPECT_EQ(rewrites, 0) << "the claim was rewritten within " << kClaimRenewSeconds + 3 << " s";
  EXPECT_EQ(temp.Read("node.1.claim"), was);
  EXPECT_EQ(secondTakes(), std::vector<int>{0}) << "the node is held while its holder lives";
  ASSERT_EQ(NodesOnline(temp.path).size(), 1u);
  holder.Kill();
  EXPECT_EQ(secondTakes(), std::vector<int>{1}) << "the node is free once its holder is gone";
  EXPECT_TRUE(NodesOnline(temp.path).empty());
}

// The front names what can never be taken back in its log: when it starts,
// and when a caller finds every node busy because of it.
TEST(NodeClaimsPlanted, TheFrontLogsWhatCanNeverBeTakenBack) {
  TempDir temp;
  temp.Write("player.dat", PlayerFileBytes({{"Moth"}, {"Grimwald"}}));
  ASSERT_EQ(::mkdir(temp.File("node.1.claim").c_str(), 0755), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t front = ::fork();
  if (front == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(TROV_HOST, TROV_HOST, "serve", temp.path.c_str(), "--port", "0", "--nodes", "1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string log;
  // Reads the log until it holds `count` lines naming the directory.
  const std::string named = "node.1.claim: a directory, not a claim file: node 1 stays busy until it is removed";
  const auto readUntil = [&](std::size_t count) {
    const std::int64_t end = SteadyNowMs() + 5000;
    std::size_t found = 0;
    while (SteadyNowMs() < end) {
      found = 0;
      for (std::size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) ++found;
      if (found >= count) break;
      pollfd ready{out[0], POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      log.append(buffer, static_cast<std::size_t>(n));
    }
    return found;
  };
  EXPECT_EQ(readUntil(1), 1u) << "at the start:\n" << log;
  const std::size_t serving = log.find("on 127.0.0.1:");
  ASSERT_NE(serving, std::string::npos) << log;
  const int port = std::atoi(log.c_str() + serving + 13);
  const int caller = ConnectToLoopback(port);
  ASSERT_GE(caller, 0);
  EXPECT_EQ(readUntil(2), 2u) << "after a caller found every node busy:\n" << log;
  EXPECT_NE(log.find("every node busy"), std::string::npos) << log;
  ::close(caller);
  ::kill(front, SIGTERM);
  ::waitpid(front, nullptr, 0);
  ::close(out[0]);
}

}  // namespace
