// Whole visits, road by road, and what they leave in the game directory
// byte for byte: first in-process with a caller on the fake line and the
// random draws picked through the clock, then the real program with the
// caller on its standard input and output, many visits at the same moment,
// and visits ended by a signal.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "game/menus.h"
#include "game/visit_state.h"
#include "hostfiles/dropinfo.h"
#include "hostfiles/lockfile.h"
#include "tests/support/caller_run.h"
#include "tests/support/command_line.h"
#include "tests/support/door_fixture.h"
#include "tests/support/game_dir.h"
#include "tests/support/visit_script.h"

namespace {

using Files = std::map<std::string, std::string>;

std::string SleepNote(const std::string& dir, const std::string& node) {
  return CrLf({"`8is sleeping in the Duskmire.", dir + "\\TROVDM.EXE " + node});
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every file of the directory but the player file, with its bytes.
Files FilesIn(const TempDir& dir) {
  Files files;
  for (const std::string& name : dir.Names())
    if (name != "player.dat") files[name] = dir.Read(name);
  return files;
}

template <int Event>
bool EventIs(std::uint32_t seed) {
  return DrawOf(seed, 10) == Event;
}
bool GemsOfLevel(std::uint32_t seed) { return DrawOf(seed, 100) + 1 <= 10; }
bool GhostTakes(std::uint32_t seed) {
  return DrawOf(seed, 10) >= 4 && DrawOf(seed, 10) <= 7 && DrawOf(seed, 100) + 1 < 70;
}
bool SneakFails(std::uint32_t seed) { return DrawOf(seed, 100) + 1 < 70; }
bool SneakWorks(std::uint32_t seed) { return DrawOf(seed, 100) + 1 >= 70; }

struct Road {
  const char* what;
  HostPlayer me;
  Files before;
  std::vector<std::pair<std::string, DrawWant>> keys;  // typed as given
  Files after;
  HostPlayer recordAfter;  // the named fields of the player's record afterwards
  std::vector<std::string> shown, notShown;
};

// A visit after the door has opened, in the entry's order: load, the menus,
// save, the parting text; the caller on the fake line, on node 3, as player
// number 12.
class Visit : public ::testing::Test {
 protected:
  void TearDown() override {
    ReleaseAllLocks();
    SetSoftwareInterrupt(kIntMultiplex, SavedMultiplexService());
  }
  void Play(const Road& road) {
    dir.Clear();
    players = {road.me, {"Grimwald", 30, 400, 450, 11, 990000, 0}, {"Tansy", 1, 12, 15, 0, 200, 0}};
    dir.Write("player.dat", PlayerFileBytes(players));
    for (const auto& [name, bytes] : road.before) dir.Write(name, bytes);
    CommandLine("3");
    ArmDoor(false, 3);
    StartScript(true);
    DropInfo.PlayerName = road.me.name;
    DropInfo.PlayerNumber = 12;
    VisitState = VisitStateRecord{};
    VisitState.Version = "1.00";
    for (const auto& [keys, draw] : road.keys) Type(keys, draw);
    InDirectory in(dir.path);
    LoadVisitState();
    OutsideLoop();
    SaveVisitState();
    ShowPartingText();
  }
  void Check(const Road& road) {
    EXPECT_TRUE(Script().empty()) << road.what << ": every key was read";
    EXPECT_EQ(FilesIn(dir), road.after) << road.what;
    std::string file = dir.Read("player.dat");
    std::string was = PlayerFileBytes(players);
    const HostPlayer& r = road.recordAfter;
    EXPECT_TRUE(SameBytes(file, WithFields(RecordAt(was, 0), r.hitPoints, r.maxHitPoints, r.gold, r.gems, r.status) +
                                    was.substr(kRecordBytes)))
        << road.what;
    for (const std::string& text : road.shown)
      EXPECT_NE(Fake().sent.find(text), std::string::npos) << road.what << ": " << text;
    for (const std::string& text : road.notShown)
      EXPECT_EQ(Fake().sent.find(text), std::string::npos) << road.what << ": " << text;
  }
  TempDir dir;
  std::vector<HostPlayer> players;
};

const std::string kSpine = " Your spine shivers as you hear what sound like screams coming from inside";
const std::string kStay = " You are determined to stay the night, besides, your enemies cannot touch";
const std::string kDead = " You are dead! ";
const std::string kOnce = " You may only search the house once per day!";
const std::string kLurking = " You see some other adventurer lurking around the house!";
const std::string kToday = "3/7/1996";

TEST_F(Visit, EveryRoad) {
  const HostPlayer moth{"Moth", 30, 40, 120, 4, 15000, 0};
  const std::string out12 = SleepNote(dir.path, "3");
  const std::string out7 = CrLf({"`8is sleeping in the Duskmire.", "/bbs\\TROVDM.EXE 2"});
  const Road roads[] = {
      {"first visit ever: gold at level 30",
       moth,
       {},
       {{"1\r", nullptr}, {"1\r", EventIs<9>}, {"x", nullptr}, {"3\r", nullptr}, {"x", nullptr}},
       {{"trovdm.dat", CrLf({kToday, "Moth"})}, {"dmstay.dat", "NONE\r\n"}},
       {"Moth", 30, 40, 120, 4, 465000, 0},
       {"450000", kSpine},
       {kStay, kLurking}},
      {"a second search on the same day is refused",
       moth,
       {{"trovdm.dat", CrLf({kToday, "Grimwald", "Moth"})}, {"dmstay.dat", "NONE\r\n"}},
       {{"1\r", nullptr}, {"1\r", nullptr}, {"x", nullptr}, {"3\r", nullptr}, {"x", nullptr}},
       {{"trovdm.dat", CrLf({kToday, "Grimwald", "Moth"})}, {"dmstay.dat", "NONE\r\n"}},
       moth,
       {kOnce, kSpine},
       {"GOLD!", "You stumble", "A ghost appears, "}},
      {"yesterday's searcher searches again: the ghost takes",
       moth,
       {{"trovdm.dat", CrLf({"3/6/1996", "Moth"})}, {"dmstay.dat", "NONE\r\n"}},
       {{"1\r", nullptr},
        {"1\r", GhostTakes},
        {"x", nullptr},
        {"1\r", nullptr},
        {"x", nullptr},
        {"3\r", nullptr},
        {"x", nullptr}},
       {{"trovdm.dat", CrLf({kToday, "Moth"})}, {"dmstay.dat", "NONE\r\n"}},
       {"Moth", 30, 40, 90, 4, 15000, 0},
       {"you LOSE ", kOnce, kSpine},
       {}},
      {"level 0 finds a gem of nothing",
       {"Moth", 0, 40, 120, 4, 15000, 0},
       {},
       {{"1\r", nullptr}, {"1\r", GemsOfLevel}, {"x", nullptr}, {"3\r", nullptr}, {"x", nullptr}},
       {{"trovdm.dat", CrLf({kToday, "Moth"})}, {"dmstay.dat", "NONE\r\n"}},
       {"Moth", 0, 40, 120, 4, 15000, 0},
       {"0" + Esc("[1;37;40m") + " gem!!"},
       {}},
      {"sleeping in the house",
       moth,
       {{"dmstay.dat", "NONE\r\n"}},
       {{"1\r", nullptr}, {"2\r", nullptr}, {"x", nullptr}},
       {{"dmstay.dat", "12\r\n"}, {"out.12", out12}},
       moth,
       {kStay},
       {kSpine}},
      {"slept here before, leaves without sleeping",
       moth,
       {{"dmstay.dat", "12\r\n"}, {"out.12", out12}},
       {{"2\r", nullptr}, {"x", nullptr}},
       {{"dmstay.dat", "NONE\r\n"}, {"out.12", out12}},
       moth,
       {kSpine},
       {kStay, kLurking}},
      {"the sneak attack fails: weak and home",
       moth,
       {{"dmstay.dat", "7\r\n"}, {"out.7", out7}, {"mail7.dat", ""}},
       {{"1\r", nullptr}, {"y\r", SneakFails}, {"x", nullptr}},
       {{"dmstay.dat", "7\r\n"}, {"out.7", out7}, {"mail7.dat", ""}},
       {"Moth", 30, 1, 120, 4, 15000, 0},
       {kLurking, " You feel weak.", kSpine},
       {kDead, " You enter the house"}},
      {"the sneak attack kills the weak attacker",
       {"Moth", 30, 1, 120, 4, 15000, 0},
       {{"dmstay.dat", "7\r\n"}, {"out.7", out7}},
       {{"1\r", nullptr}, {"Y\r", SneakFails}, {"x", nullptr}},
       {{"dmstay.dat", "7\r\n"}, {"out.7", out7}},
       {"Moth", 30, 1, 120, 4, 15000, 5},
       {kDead},
       {kSpine, kStay}},
      {"the hidden phrase drives the sleeper out; home",
       moth,
       {{"dmstay.dat", "7\r\n"}, {"out.7", out7}, {"mail7.dat", "`7 old\r\n"}},
       {{"1\r", nullptr}, {"moth can never sleep\r", SneakFails}, {"x", nullptr}, {"3\r", nullptr}, {"x", nullptr}},
       {{"dmstay.dat", "NONE\r\n"}, {"mail7.dat", "`7 old\r\n" + MailFrom("Moth")}},
       moth,
       {"BOOOOOO", kSpine},
       {" A ghost appears and mumbles"}},
      {"driven out by chance, then sleeps there",
       moth,
       {{"dmstay.dat", "7\r\n"}, {"out.7", out7}},
       {{"1\r", nullptr}, {"y\r", SneakWorks}, {"x", nullptr}, {"2\r", nullptr}, {"x", nullptr}},
       {{"dmstay.dat", "12\r\n"}, {"out.12", out12}, {"mail7.dat", MailFrom("Moth")}},
       moth,
       {"BOOOOOO", kStay},
       {kSpine}},
  };
  for (const Road& road : roads) {
    Play(road);
    Check(road);
  }
}

// ---------------------------------------------------------------------------
// The real program, with the caller on standard input and output.

const std::vector<HostPlayer> kGame = {
    {"Moth", 12, 85, 120, 4, 15000, 0}, {"Grimwald", 30, 400, 450, 11, 990000, 0},
    {"Tansy", 1, 12, 15, 0, 200, 0},    {"Bartholomew", 7, 1, 60, 2, 3100, 0},
    {"Wren", 3, 30, 30, 1, 750, 0},     {"Ash", 0, 5, 5, 0, 0, 0},
};

DropLines CallerDrop(int player) {
  DropLines d;
  d.number = std::to_string(player);
  d.name = kGame[static_cast<std::size_t>(player - 1)].name;
  d.port = "1";
  d.fossil = "FOSSIL";
  return d;
}

// The change a search made, read from what the caller was shown.
struct Found {
  int events = 0;
  std::int16_t gems = 0, maxHitPoints = 0;
  std::int32_t gold = 0;
};

std::int32_t NumberAfter(const std::string& text, const std::string& marker) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  at += marker.size() + Esc("[1;31;40m").size();
  return std::stoi(text.substr(at));
}

Found WhatWasFound(const std::string& sent) {
  Found f;
  if (sent.find(" You stumble over something.") != std::string::npos) {
    ++f.events;
    f.gems = static_cast<std::int16_t>(NumberAfter(sent, "  You find "));
  }
  if (sent.find(" A ghost appears, ") != std::string::npos) {
    ++f.events;
    if (sent.find("you LOSE ") != std::string::npos)
      f.maxHitPoints = static_cast<std::int16_t>(-NumberAfter(sent, "you LOSE "));
    if (sent.find("you GAIN ") != std::string::npos)
      f.maxHitPoints = static_cast<std::int16_t>(NumberAfter(sent, "you GAIN "));
  }
  if (sent.find(" You open the secret panel and find ") != std::string::npos) {
    ++f.events;
    f.gold = NumberAfter(sent, " You open the secret panel and find ");
  }
  return f;
}

TEST(RealVisit, LeavingAtOnce) {
  TempDir dir;
  dir.Write("player.dat", PlayerFileBytes(kGame));
  dir.Write("INFO.1", DropFileText(CallerDrop(1)));
  ProgramRun run = RunCaller(dir.path, {"1"}, "2\rx");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find(" Well? 2\r\n"), std::string::npos);
  EXPECT_NE(run.out.find(kSpine), std::string::npos);
  EXPECT_TRUE(SameBytes(dir.Read("player.dat"), PlayerFileBytes(kGame)));
  EXPECT_EQ(FilesIn(dir), (Files{{"INFO.1", DropFileText(CallerDrop(1))}, {"dmstay.dat", "NONE\r\n"}}));
}

TEST(RealVisit, SearchingSleepingAndTheSleepNote) {
  TempDir dir;
  dir.Write("player.dat", PlayerFileBytes(kGame));
  dir.Write("INFO.2", DropFileText(CallerDrop(2)));
  ProgramRun run = RunCaller(dir.path, {"2"}, "1\r1\rx2\rx");
  EXPECT_EQ(run.exitCode, 0);
  Found found = WhatWasFound(run.out);
  EXPECT_EQ(found.events, 1) << "one event of the three";
  std::string was = RecordAt(PlayerFileBytes(kGame), 1);
  std::string now = dir.Read("player.dat");
  EXPECT_TRUE(
      SameBytes(RecordAt(now, 1),
                WithFields(was, HitPointsOf(was), static_cast<std::int16_t>(MaxHitPointsOf(was) + found.maxHitPoints),
                           GoldOf(was) + found.gold, static_cast<std::int16_t>(GemsOf(was) + found.gems), 0)));
  EXPECT_NE(run.out.find(kStay), std::string::npos);
  EXPECT_EQ(dir.Read("trovdm.dat"), CrLf({TodayText(), "Grimwald"}));
  EXPECT_EQ(dir.Read("dmstay.dat"), "2\r\n");
  EXPECT_EQ(dir.Read("out.2"), SleepNote(dir.path, "2"));
}

TEST(RealVisit, TheHiddenPhraseOnTheLine) {
  TempDir dir;
  dir.Write("player.dat", PlayerFileBytes(kGame));
  dir.Write("dmstay.dat", "5\r\n");
  dir.Write("out.5", SleepNote("/bbs", "4"));
  dir.Write("INFO.3", DropFileText(CallerDrop(3)));
  ProgramRun run = RunCaller(dir.path, {"3"}, "1\rMOTH CAN NEVER SLEEP\rx3\rx");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("BOOOOOO"), std::string::npos);
  EXPECT_EQ(
      FilesIn(dir),
      (Files{{"INFO.3", DropFileText(CallerDrop(3))}, {"dmstay.dat", "NONE\r\n"}, {"mail5.dat", MailFrom("Tansy")}}));
  EXPECT_TRUE(SameBytes(dir.Read("player.dat"), PlayerFileBytes(kGame)));
}

// A broken or missing player file ends the visit with a run-time error
// before anything is written; a player the file does not hold plays on,
// and the sysop (not the caller) is told.
TEST(RealVisit, BadHostFiles) {
  const struct {
    const char* what;
    bool exists;
    std::string players;
    std::string name;
    int code;
    bool plays;
  } cases[] = {
      {.what = "a player file cut inside a record",
       .exists = true,
       .players = PlayerFileBytes(kGame).substr(0, 3 * kRecordBytes + 100),
       .name = "Moth",
       .code = 100,
       .plays = false},
      {.what = "no player file", .exists = false, .players = "", .name = "Moth", .code = 2, .plays = false},
      {.what = "a player the file does not hold",
       .exists = true,
       .players = PlayerFileBytes(kGame),
       .name = "Nobody",
       .code = 0,
       .plays = true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.exists) dir.Write("player.dat", c.players);
    DropLines drop = CallerDrop(1);
    drop.name = c.name;
    dir.Write("INFO.1", DropFileText(drop));
    ProgramRun run = RunCaller(dir.path, {"1"}, "2\rx");
    EXPECT_EQ(run.exitCode, c.code) << c.what;
    EXPECT_EQ(run.out.find("Player Not Found"), std::string::npos) << c.what << ": not on the caller's line";
    EXPECT_EQ(run.out.find(kSpine) != std::string::npos, c.plays) << c.what;
    Files after{{"INFO.1", DropFileText(drop)}};
    if (c.plays) after["dmstay.dat"] = "NONE\r\n";
    EXPECT_EQ(FilesIn(dir), after) << c.what;
    EXPECT_TRUE(!c.exists || SameBytes(dir.Read("player.dat"), c.players)) << c.what;
  }
}

// A link or a FIFO standing where a lock file belongs ends the visit at
// once with the run-time error for the lock file, where the sysop reads
// it, instead of a wait that never ends.
TEST(RealVisit, ALockNameThatIsNoLockFile) {
  for (bool fifo : {false, true}) {
    TempDir dir;
    dir.Write("player.dat", PlayerFileBytes(kGame));
    dir.Write("INFO.1", DropFileText(CallerDrop(1)));
    if (fifo) {
      ASSERT_EQ(::mkfifo(dir.File("player.daX").c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::symlink("/nonexistent/lock", dir.File("player.daX").c_str()), 0);
    }
    CallerRun caller = StartCaller(dir.path, {"1"}, "2\rx");
    ProgramRun run = FinishCaller(caller, 20000);
    EXPECT_EQ(run.exitCode, 5) << fifo << "\n" << run.err;
    EXPECT_NE(run.err.find("Runtime error 5: file access denied (Player.DaX)"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Runtime error"), std::string::npos) << "not on the caller's line";
    EXPECT_TRUE(SameBytes(dir.Read("player.dat"), PlayerFileBytes(kGame)));
  }
}

// Reads what the program sends until `marker` has come; false when it has
// not come within `limitMs`.
bool ReadUntil(CallerRun& run, std::string& out, const std::string& marker, int limitMs) {
  for (int waited = 0; out.find(marker) == std::string::npos; waited += 10) {
    if (waited >= limitMs) return false;
    pollfd ready{run.out, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(run.out, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// A search counts on the daily list however the visit ends: a caller who
// hangs up at the key after the find, or a visit ended by the front's
// shutdown there, is on the list, and a second visit the same day is
// refused the search.  A visit that ends without a search leaves no list.
TEST(RealVisit, ASearchCountsOnTheDailyListHoweverTheVisitEnds) {
  const std::string kAnyKey = " Any KEY to Continue ";
  const std::string kInside = " Look around the Duskmire ";
  const struct {
    const char* what;
    std::string keys, marker;
    int signo;  // 0: the caller hangs up
    int exitCode;
    bool searched;
  } cases[] = {
      {"a hang-up after the search", "1\r1\r", kAnyKey, 0, 0, true},
      {"a termination signal after the search", "1\r1\r", kAnyKey, SIGTERM, 128 + SIGTERM, true},
      {"a hang-up in the house without a search", "1\r", kInside, 0, 0, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("player.dat", PlayerFileBytes(kGame));
    dir.Write("INFO.1", DropFileText(CallerDrop(1)));
    CallerRun run = StartCaller(dir.path, {"1"}, c.keys);
    std::string out;
    ASSERT_TRUE(ReadUntil(run, out, c.marker, 20000)) << c.what << "\n" << out;
    if (c.signo == 0) {
      ::close(run.in);
      run.in = -1;
    } else {
      ::kill(run.pid, c.signo);
    }
    ProgramRun end = FinishCaller(run);
    EXPECT_EQ(end.exitCode, c.exitCode) << c.what << "\n" << end.err;
    Files after{{"INFO.1", DropFileText(CallerDrop(1))}, {"dmstay.dat", "NONE\r\n"}};
    if (c.searched) after["trovdm.dat"] = CrLf({TodayText(), "Moth"});
    EXPECT_EQ(FilesIn(dir), after) << c.what;
    if (!c.searched) continue;
    ProgramRun again = RunCaller(dir.path, {"1"}, "1\r1\rx3\rx");
    EXPECT_EQ(again.exitCode, 0) << c.what;
    EXPECT_NE(again.out.find(kOnce), std::string::npos) << c.what << ": the second search is refused";
    EXPECT_EQ(WhatWasFound(again.out).events, 0) << c.what;
    EXPECT_EQ(dir.Read("trovdm.dat"), CrLf({TodayText(), "Moth"})) << c.what << ": the name once";
  }
}

// Six callers on six nodes search the house at the same moment: every
// record is intact, every player's find is applied, and the daily list
// holds each name once.
TEST(RealVisit, ManyVisitsAtTheSameMoment) {
  TempDir dir;
  dir.Write("player.dat", PlayerFileBytes(kGame));
  std::vector<CallerRun> runs;
  for (int node = 1; node <= static_cast<int>(kGame.size()); ++node) {
    dir.Write("INFO." + std::to_string(node), DropFileText(CallerDrop(node)));
  }
  for (int node = 1; node <= static_cast<int>(kGame.size()); ++node)
    runs.push_back(StartCaller(dir.path, {std::to_string(node)}, "1\r1\rx3\rx"));
  std::string was = PlayerFileBytes(kGame);
  std::string expected;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ProgramRun run = FinishCaller(runs[i]);
    EXPECT_EQ(run.exitCode, 0) << kGame[i].name;
    Found found = WhatWasFound(run.out);
    EXPECT_EQ(found.events, 1) << kGame[i].name;
    std::string r = RecordAt(was, i);
    expected += WithFields(r, HitPointsOf(r), static_cast<std::int16_t>(MaxHitPointsOf(r) + found.maxHitPoints),
                           GoldOf(r) + found.gold, static_cast<std::int16_t>(GemsOf(r) + found.gems), 0);
  }
  EXPECT_TRUE(SameBytes(dir.Read("player.dat"), expected));
  std::string list = dir.Read("trovdm.dat");
  EXPECT_EQ(list.rfind(TodayText() + "\r\n", 0), 0u);
  for (const HostPlayer& p : kGame) EXPECT_EQ(Count(list, "\r\n" + p.name + "\r\n"), 1u) << p.name;
  EXPECT_EQ(
      list.size(), TodayText().size() + 2 + [] {
        std::size_t n = 0;
        for (const HostPlayer& p : kGame) n += p.name.size() + 2;
        return n;
      }());
  for (const std::string& name : dir.Names()) EXPECT_EQ(name.back() == 'X', false) << name << ": a lock is left";
}

// A visit that waits for the sysop's keys in local mode, ended by a
// termination signal: the exit procedures run, the program ends with 128
// plus the signal, and nothing is left half done.
TEST(RealVisit, ATerminationSignalEndsAVisitInOrder) {
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
    TempDir dir;
    dir.Write("player.dat", PlayerFileBytes(kGame));
    DropLines local = CallerDrop(1);
    local.port = "0";
    dir.Write("INFO.1", DropFileText(local));
    CallerRun run = StartCaller(dir.path, {"1"}, "");
    // The load makes the sleeper record; then the visit waits for a key.
    for (int i = 0; i < 5000 && !dir.Exists("dmstay.dat"); ++i) ::usleep(1000);
    ::usleep(50000);
    ::kill(run.pid, signo);
    ProgramRun end = FinishCaller(run);
    EXPECT_EQ(end.exitCode, 128 + signo);
    EXPECT_TRUE(SameBytes(dir.Read("player.dat"), PlayerFileBytes(kGame)));
    EXPECT_EQ(FilesIn(dir), (Files{{"INFO.1", DropFileText(local)}, {"dmstay.dat", "NONE\r\n"}})) << signo;
  }
}

}  // namespace
