// Visits of the real program on one game directory of a thousand players,
// several nodes at a time, each visit killed outright at a random moment:
// the player file stays whole with every record its own, the module's
// files stay readable, and a lock a dead node left behind costs the nodes
// that meet it its three seconds and no more.
//
// The run is one loop over the nodes' lines and an inotify watch on the
// game directory (no threads, so the forks stay simple).  The keys of a
// visit are all on the line from the start, so a visit never waits for
// its caller: apart from the program's own pauses (the notice box and the
// parting text) every silence on the line is a wait for a lock.
//
// Under the sanitizers the program runs several times slower: the run then
// plays 250 visits instead of 1000 and allows a wider margin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/dos/files.h"
#include "tests/support/caller_run.h"
#include "tests/support/game_dir.h"
#include "tests/support/sanitizer.h"

namespace {

constexpr int kVisits = kAddressSanitizer ? 250 : 1000;
constexpr double kMargin = kAddressSanitizer ? 3.0 : 1.5;
constexpr int kPlayers = 1000;
constexpr int kNodes = 16;
constexpr double kStaleSeconds = 55 / 18.2065;  // the stale limit: 55 ticks of the PC timer
constexpr double kNoticePause = 0.5;
constexpr double kPartingPause = 2.5;
constexpr unsigned kSeed = 1996;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---------------------------------------------------------------------------
// The players.  Names are unique and of several lengths; every byte the
// module does not name follows a pattern of the record's own number, so a
// record moved, cut or mixed with another shows.  Most players lie dead in
// the house (the host's state 5): their visits end without the parting
// text and its pause, so those visits are short and more of the kills fall
// where the files are written.

const char* const kSyllables[] = {"ash", "bel", "cor", "dun", "el", "fen", "gar", "hol", "isk", "jor"};

struct Player {
  std::string name;
  std::int16_t level, hitPoints, maxHitPoints, gems;
  std::int32_t gold;
  std::uint8_t status;
};

constexpr std::uint8_t kStatusDead = 5;

Player PlayerNumber(int i) {
  Player p;
  p.name = kSyllables[i % 10];
  p.name += kSyllables[(i / 10) % 10];
  p.name += kSyllables[(i / 100) % 10];
  p.name[0] = static_cast<char>(p.name[0] - 'a' + 'A');
  if (i % 7 == 3) p.name += " the Bold";
  p.level = static_cast<std::int16_t>(1 + i % 17);
  p.hitPoints = static_cast<std::int16_t>(i % 5 == 0 ? 1 : 5 + i % 50);
  p.maxHitPoints = static_cast<std::int16_t>(60 + i % 40);
  p.gems = static_cast<std::int16_t>(i % 9);
  p.gold = 100 * i;
  p.status = i % 10 < 3 ? 0 : kStatusDead;
  return p;
}

// The offsets of the fields the module may change.
bool ModuleField(std::size_t at) {
  return (at >= kAtHitPoints && at < kAtHitPoints + 2) || (at >= kAtMaxHitPoints && at < kAtMaxHitPoints + 2) ||
         (at >= kAtGold && at < kAtGold + 4) || at == kAtStatus || (at >= kAtGems && at < kAtGems + 2);
}

std::string Record(const Player& p, int i) {
  std::string r(kRecordBytes, '\0');
  for (std::size_t at = 0; at < kRecordBytes; ++at)
    r[at] = static_cast<char>((at * 13 + static_cast<std::size_t>(i) * 31 + static_cast<std::size_t>(i >> 8) * 7 + 5) &
                              0xFF);
  r[0] = static_cast<char>(p.name.size());
  for (std::size_t k = 0; k < p.name.size(); ++k) r[1 + k] = p.name[k];
  PutLe(r, kAtLevel, static_cast<std::uint16_t>(p.level), 2);
  return WithFields(r, p.hitPoints, p.maxHitPoints, p.gold, p.gems, p.status);
}

// ---------------------------------------------------------------------------
// The scripts.  Each works whether or not another player sleeps in the
// house (the sneak prompt then comes before the house), and each ends.  The
// hidden phrase at the sneak prompt drives a sleeper out for certain; with
// nobody there it is one more answer the house's menu does not know.

struct Script {
  const char* what;
  const char* keys;
  bool writesPlayer;  // the script can change the player's record
  int weight;
};

const Script kScripts[] = {
    {"drive out, search", "1\rmoth can never sleep\rx\r1\rx3\rx", true, 30},
    {"search unless someone sleeps", "1\r1\rx3\rx", true, 10},
    {"drive out, sleep", "1\rmoth can never sleep\rx\r2\rx", false, 20},
    {"sneak attack", "1\ry\rx\r3\rx", true, 25},
    {"quit", "2\rx", false, 15},
};
const Script& kSearch = kScripts[0];
const Script& kSleep = kScripts[2];
const Script& kQuit = kScripts[4];

std::string StripEscapes(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      plain += text[i];
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '[') {
      while (i + 1 < text.size() && !((text[i + 1] >= '@' && text[i + 1] <= '~') && text[i + 1] != '[')) ++i;
      ++i;
    }
  }
  return plain;
}

// A number that follows `before` and is followed by `after`; none when the
// line was cut off before it ended.
std::optional<std::int32_t> NumberBetween(const std::string& plain, const std::string& before,
                                          const std::string& after) {
  std::size_t at = plain.find(before);
  if (at == std::string::npos) return std::nullopt;
  at += before.size();
  std::size_t end = at;
  while (end < plain.size() && plain[end] >= '0' && plain[end] <= '9') ++end;
  if (end == at || plain.compare(end, after.size(), after) != 0) return std::nullopt;
  return std::stoi(plain.substr(at, end - at));
}

// What a visit's line shows it changed in the player's record.  Every
// change is shown after it was written, so a change shown is a change made;
// a visit killed before it showed one may or may not have made it.
struct Shown {
  std::int16_t gems = 0, maxHitPoints = 0;
  std::int32_t gold = 0;
  bool ghostWritten = false;  // the sneak attack's ghost, and the line went on past its write
  bool diedInHouse = false;
};

const std::string kFeelWeak = " You feel weak.\r\n";

Shown WhatTheLineShows(const std::string& sent) {
  std::string plain = StripEscapes(sent);
  Shown s;
  if (auto n = NumberBetween(plain, "  You find ", " gem")) s.gems = static_cast<std::int16_t>(*n);
  if (auto n = NumberBetween(plain, "you LOSE ", " Hit Point")) s.maxHitPoints = static_cast<std::int16_t>(-*n);
  if (auto n = NumberBetween(plain, "you GAIN ", " Hit Point")) s.maxHitPoints = static_cast<std::int16_t>(*n);
  if (auto n = NumberBetween(plain, " You open the secret panel and find ", " GOLD!")) s.gold = *n;
  std::size_t weak = plain.find(kFeelWeak);
  if (weak != std::string::npos) {
    s.diedInHouse = plain.find(" You are dead! ", weak) != std::string::npos;
    // After the write the line shows either the death or the next blank line.
    s.ghostWritten = s.diedInHouse || plain.size() > weak + kFeelWeak.size();
  }
  return s;
}

// ---------------------------------------------------------------------------
// The game directory's checks.

std::vector<std::string> CrLfLines(const std::string& text, bool& whole) {
  std::vector<std::string> lines;
  whole = text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

class KilledVisits : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kPlayers; ++i) {
      players.push_back(PlayerNumber(i));
      original += Record(players.back(), i);
      names.insert(players.back().name);
    }
    dir.Write("player.dat", original);
    ::chmod(dir.File("player.dat").c_str(), 0644);
  }

  // The player file: whole, every record its own, only the module's fields
  // changed and those only as the module changes them.
  ::testing::AssertionResult PlayerFileWhole() const {
    std::string now = dir.Read("player.dat");
    if (now.size() != original.size())
      return ::testing::AssertionFailure() << "player.dat holds " << now.size() << " bytes";
    if (ModeOf(dir.File("player.dat")) != 0644u) return ::testing::AssertionFailure() << "player.dat lost its mode";
    for (int i = 0; i < kPlayers; ++i) {
      const std::size_t base = static_cast<std::size_t>(i) * kRecordBytes;
      for (std::size_t at = 0; at < kRecordBytes; ++at) {
        if (!ModuleField(at) && now[base + at] != original[base + at])
          return ::testing::AssertionFailure() << "record " << i << " (" << players[static_cast<std::size_t>(i)].name
                                               << ") differs at host byte " << at;
      }
      const Player& p = players[static_cast<std::size_t>(i)];
      std::string r = RecordAt(now, static_cast<std::size_t>(i));
      bool plausible = (HitPointsOf(r) == p.hitPoints || HitPointsOf(r) == 1) &&
                       (StatusOf(r) == p.status || StatusOf(r) == kStatusDead) && GemsOf(r) >= p.gems &&
                       GoldOf(r) >= p.gold && (GoldOf(r) - p.gold) % (1500 * p.level) == 0 &&
                       (MaxHitPointsOf(r) - p.maxHitPoints) % p.level == 0;
      if (!plausible) return ::testing::AssertionFailure() << "record " << i << " has fields the module cannot give";
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult DailyListReadable(const std::string& text) const {
    bool whole = false;
    std::vector<std::string> lines = CrLfLines(text, whole);
    if (!whole) return ::testing::AssertionFailure() << "trovdm.dat ends inside a line";
    if (lines.empty()) return ::testing::AssertionFailure() << "trovdm.dat is empty";
    if (lines[0] != TodayText()) return ::testing::AssertionFailure() << "trovdm.dat is dated " << lines[0];
    std::set<std::string> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (names.count(lines[i]) == 0) return ::testing::AssertionFailure() << "trovdm.dat holds '" << lines[i] << "'";
      if (!seen.insert(lines[i]).second)
        return ::testing::AssertionFailure() << "trovdm.dat holds " << lines[i] << " twice";
    }
    return ::testing::AssertionSuccess();
  }

  static ::testing::AssertionResult SleeperRecordReadable(const std::string& text) {
    if (text == "NONE\r\n") return ::testing::AssertionSuccess();
    bool whole = false;
    std::vector<std::string> lines = CrLfLines(text, whole);
    if (whole && lines.size() == 1 && SleeperNumber(lines[0]) > 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dmstay.dat holds '" << text << "'";
  }

  static int SleeperNumber(const std::string& line) {
    if (line.empty() || line.size() > 4 || line.find_first_not_of("0123456789") != std::string::npos) return 0;
    int n = std::stoi(line);
    return n >= 1 && n <= kPlayers ? n : 0;
  }

  // A file other nodes may be writing at this moment is read again a few
  // times: a node caught in the middle of an append shows a passing state.
  // A whole rewrite is put in place in one step, so no kill can leave the
  // file empty.
  template <class Check>
  ::testing::AssertionResult Settles(const std::string& name, Check check) const {
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!dir.Exists(name)) return ::testing::AssertionSuccess();
      result = check(dir.Read(name));
      if (result) return result;
      ::usleep(10000);
    }
    return result;
  }

  void CheckAfterKill(const std::string& what) {
    EXPECT_TRUE(PlayerFileWhole()) << what;
    EXPECT_TRUE(Settles("trovdm.dat", [&](const std::string& t) { return DailyListReadable(t); })) << what;
    EXPECT_TRUE(Settles("dmstay.dat", [&](const std::string& t) { return SleeperRecordReadable(t); })) << what;
  }

  TempDir dir;
  std::vector<Player> players;
  std::string original;
  std::set<std::string> names;
};

// ---------------------------------------------------------------------------
// The run.

struct Chunk {
  double at;
  std::size_t end;  // the line's length after this chunk
};

struct Visit {
  int number = 0, player = 0, node = 0;
  const Script* script = nullptr;
  std::optional<double> killAfter;  // none: the visit runs to its end
  CallerRun run;
  Clock::time_point start;
  double killedAt = -1, endedAt = -1;  // seconds since the run began
  double startedAt = 0;
  std::string sent, err;
  std::vector<Chunk> chunks;
  bool outOpen = true, errOpen = true;
  ChildEnd end;
  bool lostLock = false;  // ended with the lock violation: a waiter broke a lock it still held
};

// A lock file's life as the directory watch saw it.
struct LockLife {
  std::string name;
  double from, to;  // `to` is infinity while it stands
};

struct Calibration {
  double shortVisit = 0, longVisit = 0;  // a dead player's and a living player's whole visit
  double busyFrom = 0, busyTo = 0;       // when a visit reads and writes its files
};

void Cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

class Fleet {
 public:
  explicit Fleet(const TempDir& dir) : dir_(dir) {
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0) ::inotify_add_watch(watch_, dir.path.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO);
  }
  ~Fleet() {
    if (watch_ >= 0) ::close(watch_);
  }
  bool Watching() const { return watch_ >= 0; }

  Clock::time_point begin = Clock::now();
  std::vector<LockLife> locks;
  int replacements = 0;  // the temporary file put in the place of the player file

  double Now() const { return SecondsSince(begin); }

  void Start(Visit& v, const Player& p) {
    DropLines d;
    d.number = std::to_string(v.player + 1);
    d.name = p.name;
    d.port = "1";
    d.fossil = "FOSSIL";
    dir_.Write("INFO." + std::to_string(v.node), DropFileText(d));
    v.start = Clock::now();
    v.startedAt = Now();
    v.run = StartCaller(dir_.path, {std::to_string(v.node)}, v.script->keys);
    for (int fd : {v.run.in, v.run.out, v.run.err}) Cloexec(fd);
    ::fcntl(v.run.out, F_SETFL, O_NONBLOCK);
    ::fcntl(v.run.err, F_SETFL, O_NONBLOCK);
  }

  // Waits for whatever comes next: output on a line, a lock file, a kill
  // that is due, or a visit's end.  Returns the visits that ended.
  std::vector<Visit*> Step(std::vector<Visit*>& running) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Visit*, bool>> owners;  // visit, standard error
    if (watch_ >= 0) fds.push_back({watch_, POLLIN, 0});
    double timeout = 0.1;
    for (Visit* v : running) {
      if (v->outOpen) {
        fds.push_back({v->run.out, POLLIN, 0});
        owners.push_back({v, false});
      }
      if (v->errOpen) {
        fds.push_back({v->run.err, POLLIN, 0});
        owners.push_back({v, true});
      }
      if (v->killAfter && v->killedAt < 0)
        timeout = std::min(timeout, std::max(0.0, *v->killAfter - SecondsSince(v->start)));
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout * 1000) + (timeout > 0 ? 1 : 0));
    const double now = Now();
    std::size_t first = watch_ >= 0 ? 1 : 0;
    if (watch_ >= 0 && (fds[0].revents & POLLIN)) ReadWatch(now);
    for (std::size_t i = first; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto [v, isErr] = owners[i - first];
      char buffer[8192];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (isErr) {
          v->err.append(buffer, static_cast<std::size_t>(n));
        } else {
          v->sent.append(buffer, static_cast<std::size_t>(n));
          v->chunks.push_back({now, v->sent.size()});
        }
      } else if (n == 0 || errno != EAGAIN) {
        (isErr ? v->errOpen : v->outOpen) = false;
      }
    }
    for (Visit* v : running) {
      if (v->killAfter && v->killedAt < 0 && SecondsSince(v->start) >= *v->killAfter) {
        ::kill(v->run.pid, SIGKILL);
        v->killedAt = Now();
      }
    }
    std::vector<Visit*> ended;
    for (auto it = running.begin(); it != running.end();) {
      Visit* v = *it;
      if (v->outOpen || v->errOpen) {
        ++it;
        continue;
      }
      v->end = WaitChild(v->run.pid);
      v->endedAt = Now();
      for (int fd : {v->run.in, v->run.out, v->run.err}) ::close(fd);
      v->run = CallerRun{};
      ended.push_back(v);
      it = running.erase(it);
    }
    if (watch_ >= 0) ReadWatch(Now());
    return ended;
  }

  // The locks held long enough to keep another node waiting: the ones a
  // killed node left behind, and the ones a node held while it waited for
  // another.  Every other lock is given back within moments.
  std::vector<const LockLife*> LongHeldLocks() const {
    std::vector<const LockLife*> found;
    for (const LockLife& l : locks)
      if (l.to - l.from > kLongHeld) found.push_back(&l);
    return found;
  }

  static bool StoodAtAKill(const LockLife& l, const std::vector<double>& kills) {
    for (double k : kills)
      if (l.from <= k && l.to >= k) return true;
    return false;
  }

  static constexpr double kLongHeld = 0.5;

 private:
  void ReadWatch(double now) {
    alignas(inotify_event) char buffer[16384];
    ssize_t n;
    while ((n = ::read(watch_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len > 0 ? std::string(e->name) : std::string();
        if (e->mask & IN_Q_OVERFLOW) overflowed = true;
        if ((e->mask & IN_MOVED_TO) && name == "player.dat") ++replacements;
        if (!name.empty() && name.back() == 'X') {
          if (e->mask & IN_CREATE) {
            open_[name] = locks.size();
            locks.push_back({name, now, 1e9});
          }
          if (e->mask & IN_DELETE) {
            auto it = open_.find(name);
            if (it != open_.end()) {
              locks[it->second].to = now;
              open_.erase(it);
            }
          }
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  const TempDir& dir_;
  int watch_ = -1;
  std::map<std::string, std::size_t> open_;

 public:
  bool overflowed = false;
};

// The silences on a visit's line that are not the program's own pauses:
// [from, to] in seconds since the run began, and how long the visit waited.
struct Silence {
  double from, to, wait;
};

std::vector<Silence> Silences(const Visit& v) {
  const std::string kBanner = "TROV Duskmire IGM";
  const std::string kSpine = " Your spine shivers";
  const std::string kStay = " You are determined to stay the night";
  std::vector<Silence> found;
  double last = v.startedAt;
  std::size_t shown = 0;
  auto gap = [&](double until) {
    std::string before = v.sent.substr(0, shown);
    double pause = 0;
    if (before.find("Compiled using") != std::string::npos && before.find(kBanner) == std::string::npos) {
      pause = kNoticePause;
    } else {
      std::size_t parting = std::max(before.rfind(kSpine) == std::string::npos ? 0 : before.rfind(kSpine) + 1,
                                     before.rfind(kStay) == std::string::npos ? 0 : before.rfind(kStay) + 1);
      if (parting > 0 && before.find("Any KEY", parting) == std::string::npos) pause = kPartingPause;
    }
    found.push_back({last, until, std::max(0.0, until - last - pause)});
  };
  for (const Chunk& c : v.chunks) {
    gap(c.at);
    last = c.at;
    shown = c.end;
  }
  if (v.killedAt < 0) gap(v.endedAt);
  return found;
}

std::string Describe(const Visit& v) {
  return "visit " + std::to_string(v.number) + " (" + v.script->what + ", player " + std::to_string(v.player + 1) +
         ", node " + std::to_string(v.node) + ")";
}

Calibration Calibrate(const std::string& players) {
  // A dead player's search and a living player's: whole visits, nothing
  // killed, each alone in a directory of its own.
  Calibration c;
  for (int which : {0, 1}) {
    TempDir scratch;
    scratch.Write("player.dat", players);
    int player = which == 0 ? 3 : 0;  // PlayerNumber: 0 lives, 3 lies dead
    Fleet fleet(scratch);
    Visit v;
    v.player = player;
    v.node = 1;
    v.script = &kSearch;
    fleet.Start(v, PlayerNumber(player));
    std::vector<Visit*> running{&v};
    while (!running.empty()) fleet.Step(running);
    double length = v.endedAt - v.startedAt;
    if (which == 0) {
      c.shortVisit = length;
      for (const Chunk& ch : v.chunks) {
        if (StripEscapes(v.sent.substr(0, ch.end)).find("TROV Duskmire IGM") != std::string::npos) {
          c.busyFrom = ch.at - v.startedAt - 0.03;
          break;
        }
      }
      c.busyTo = length + 0.01;
    } else {
      c.longVisit = length;
    }
  }
  return c;
}

TEST_F(KilledVisits, AThousandVisitsKilledAtRandomMoments) {
  const Calibration cal = Calibrate(original);
  ASSERT_GT(cal.shortVisit, kNoticePause);
  ASSERT_GT(cal.longVisit, kNoticePause + kPartingPause);
  ASSERT_GT(cal.busyFrom, 0.0);

  std::mt19937 random(kSeed);
  int weightSum = 0;
  for (const Script& s : kScripts) weightSum += s.weight;
  auto pickScript = [&]() -> const Script* {
    int w = std::uniform_int_distribution<int>(0, weightSum - 1)(random);
    for (const Script& s : kScripts) {
      if (w < s.weight) return &s;
      w -= s.weight;
    }
    return &kScripts[0];
  };

  std::vector<Visit> visits(static_cast<std::size_t>(kVisits));
  std::set<int> playing;  // a player is on one node at a time
  std::vector<Visit*> running;
  std::vector<int> freeNodes;
  for (int node = kNodes; node >= 1; --node) freeNodes.push_back(node);

  Fleet fleet(dir);
  ASSERT_TRUE(fleet.Watching()) << "inotify on the game directory";
  std::vector<double> kills;
  int next = 0, killed = 0, ranToEnd = 0, lostLocks = 0;
  while (next < kVisits || !running.empty()) {
    while (next < kVisits && !freeNodes.empty()) {
      Visit& v = visits[static_cast<std::size_t>(next)];
      v.number = next++;
      do {
        v.player = std::uniform_int_distribution<int>(0, kPlayers - 1)(random);
      } while (playing.count(v.player) != 0);
      playing.insert(v.player);
      v.node = freeNodes.back();
      freeNodes.pop_back();
      v.script = pickScript();
      // One visit in eight runs to its end; of the others half are killed
      // anywhere in the visit's usual length, half while it works on its
      // files.
      const bool living = players[static_cast<std::size_t>(v.player)].status == 0 || v.script == &kSleep;
      int kind = std::uniform_int_distribution<int>(0, 15)(random);
      if (kind >= 2) {
        double from = 0, to = living ? cal.longVisit : cal.shortVisit;
        if (kind % 2 == 1) {
          from = cal.busyFrom;
          to = cal.busyTo;
        }
        v.killAfter = std::uniform_real_distribution<double>(from, to)(random);
      }
      fleet.Start(v, players[static_cast<std::size_t>(v.player)]);
      running.push_back(&v);
    }
    for (Visit* v : fleet.Step(running)) {
      playing.erase(v->player);
      freeNodes.push_back(v->node);
      if (v->end.signal == SIGKILL) {
        ++killed;
        kills.push_back(v->killedAt);
        CheckAfterKill("after " + Describe(*v) + " was killed");
      } else if (v->end.exitCode == kDosLockViolation &&
                 v->err.find("was broken by another node while this program held it") != std::string::npos) {
        // A live node that holds a lock past the stale limit (a loaded
        // machine: a slow fsync, a node not scheduled for seconds) loses it
        // to a waiter, as a dead one would.  It then ends with the lock
        // violation and writes nothing over the other's work; the files
        // must still be whole.
        v->lostLock = true;
        ++lostLocks;
        CheckAfterKill("after " + Describe(*v) + " lost a lock");
      } else {
        ++ranToEnd;
        EXPECT_EQ(v->end.exitCode, 0) << Describe(*v) << ": " << v->err;
      }
    }
    if (HasFailure()) break;
  }
  for (Visit* v : running) ::kill(v->run.pid, SIGKILL);
  while (!running.empty()) fleet.Step(running);
  ASSERT_FALSE(HasFailure());
  const double runTime = fleet.Now();

  // A silence on a visit's line is its waits for locks.  Each lock held
  // long costs a waiter at most the stale limit; with none held long, the
  // waits are short.
  const std::vector<const LockLife*> held = fleet.LongHeldLocks();
  double longest = 0;
  std::size_t longestLocks = 0;
  std::string longestWhere;
  for (const Visit& v : visits) {
    for (const Silence& s : Silences(v)) {
      std::size_t locks = 0;
      for (const LockLife* l : held)
        if (l->from < s.to && l->to > s.from) ++locks;
      EXPECT_LE(s.wait, kStaleSeconds * static_cast<double>(locks) + kMargin)
          << Describe(v) << " was silent for " << s.wait << " s while " << locks << " locks were held long";
      if (s.wait > longest) {
        longest = s.wait;
        longestLocks = locks;
        longestWhere = Describe(v);
      }
    }
  }
  int stale = 0;
  for (const LockLife* l : held)
    if (Fleet::StoodAtAKill(*l, kills)) ++stale;
  EXPECT_FALSE(fleet.overflowed) << "the directory watch lost events";

  // The end state: each player's record holds exactly the changes the
  // player's visits showed, unless a visit was killed before it could show
  // a change it may have made.
  CheckAfterKill("at the end");
  std::string now = dir.Read("player.dat");
  std::vector<Player> expected = players;
  std::vector<bool> uncertain(players.size(), false);
  for (const Visit& v : visits) {
    Shown s = WhatTheLineShows(v.sent);
    Player& p = expected[static_cast<std::size_t>(v.player)];
    p.gems = static_cast<std::int16_t>(p.gems + s.gems);
    p.maxHitPoints = static_cast<std::int16_t>(p.maxHitPoints + s.maxHitPoints);
    p.gold += s.gold;
    if (s.ghostWritten) {
      // Weak to death, or down to one hit point; "dead" is shown for a
      // player whose state is the house's death either way.
      if (p.hitPoints < 2) {
        p.status = kStatusDead;
      } else {
        p.hitPoints = 1;
      }
      if (!uncertain[static_cast<std::size_t>(v.player)]) {
        EXPECT_EQ(s.diedInHouse, p.status == kStatusDead) << Describe(v);
      }
    }
    bool couldWrite = v.script->writesPlayer;
    bool showedWrite = s.gems != 0 || s.maxHitPoints != 0 || s.gold != 0 || s.ghostWritten;
    if (v.end.signal == SIGKILL && couldWrite && !showedWrite) uncertain[static_cast<std::size_t>(v.player)] = true;
    // A change shown before the write that lost its lock is not in the file.
    if (v.lostLock && couldWrite) uncertain[static_cast<std::size_t>(v.player)] = true;
  }
  int exact = 0;
  for (int i = 0; i < kPlayers; ++i) {
    if (uncertain[static_cast<std::size_t>(i)]) continue;
    ++exact;
    const Player& p = expected[static_cast<std::size_t>(i)];
    EXPECT_TRUE(SameBytes(RecordAt(now, static_cast<std::size_t>(i)), Record(p, i))) << "player " << i + 1;
  }

  // The mail and the sleep notes: whole pieces or nothing.
  for (const std::string& name : dir.Names()) {
    std::string text = dir.Read(name);
    if (name.rfind("mail", 0) == 0 && name.size() > 8 && name.compare(name.size() - 4, 4, ".dat") == 0) {
      std::size_t at = 0;
      while (at < text.size()) {
        bool matched = false;
        for (const std::string& attacker : names) {
          std::string piece = MailFrom(attacker);
          if (text.compare(at, piece.size(), piece) == 0) {
            at += piece.size();
            matched = true;
            break;
          }
        }
        ASSERT_TRUE(matched) << name << " holds a broken piece of mail at byte " << at;
      }
    }
    if (name.rfind("out.", 0) == 0) {
      // The note's second line starts the module again on the sleeper's node.
      bool whole = false;
      std::vector<std::string> lines = CrLfLines(text, whole);
      const std::string again = dir.path + "\\TROVDM.EXE ";
      EXPECT_TRUE(text.empty() || (whole && lines.size() == 2 && lines[0] == "`8is sleeping in the Duskmire." &&
                                   lines[1].rfind(again, 0) == 0 && SleeperNumber(lines[1].substr(again.size())) > 0 &&
                                   std::stoi(lines[1].substr(again.size())) <= kNodes))
          << name << ": " << text;
      EXPECT_GT(SleeperNumber(name.substr(4)), 0) << name;
    }
  }

  // A visit after the run plays as usual: it breaks any lock the last kills
  // left, each within the stale limit, and gives every lock it takes back.
  std::vector<std::string> left;
  for (const std::string& name : dir.Names())
    if (name.back() == 'X') left.push_back(name);
  Visit last;
  last.number = kVisits;
  last.player = 0;
  last.node = 1;
  last.script = &kQuit;
  fleet.Start(last, players[0]);
  std::vector<Visit*> one{&last};
  while (!one.empty()) fleet.Step(one);
  EXPECT_EQ(last.end.exitCode, 0) << last.err;
  const double lastLength = last.endedAt - last.startedAt;
  EXPECT_LE(lastLength, cal.longVisit + kStaleSeconds * static_cast<double>(left.size()) + kMargin);
  for (const char* lock : {"Player.DaX", "trovdm.daX", "dmstay.daX"}) EXPECT_FALSE(dir.Exists(lock)) << lock;
  EXPECT_TRUE(PlayerFileWhole());

  std::printf(
      "[ figures  ] %d visits on %d nodes, %d killed, %d ran to their end, %d lost a lock to a waiter, in %.1f s\n"
      "[ figures  ] %d rewrites of the player file, %d lock files left by kills, longest wait on a line %.2f s "
      "(%zu locks held long meanwhile; %s)\n"
      "[ figures  ] %d of %d records checked field for field; the last visit broke %zu locks in %.2f s\n",
      kVisits, kNodes, killed, ranToEnd, lostLocks, runTime, fleet.replacements, stale, longest, longestLocks,
      longestWhere.c_str(), exact, kPlayers, left.size(), lastLength);
  EXPECT_GT(killed, kVisits / 2);
  EXPECT_GT(ranToEnd, 0);
  EXPECT_GT(stale, 0) << "no kill left a lock behind: the run tried nothing it was meant to";
}

// Two nodes inside one rewrite, as after a burst of broken locks: the
// second's temporary file takes the name from the first's, and only the
// file that still bears the name goes in the place of the player file.
// (Sharing one file, the second would empty it as the first put it there.)
TEST(OverlappingRewrites, OnlyTheTemporaryFileThatBearsTheNameGoesInPlace) {
  TempDir dir;
  dir.Write("player.dat", "old!");
  InDirectory in(dir.path);
  RecordFile first, second;
  FileIdentity firstMade, secondMade;
  ASSERT_EQ(RecordCreateNew(first, "dTemp.zzz", 4, firstMade), kDosOk);
  ASSERT_EQ(RecordWrite(first, "one!"), kDosOk);
  ASSERT_EQ(RecordSync(first), kDosOk);
  ASSERT_EQ(RecordCreateNew(second, "dtemp.zzz", 4, secondMade), kDosOk);
  EXPECT_EQ(FileReplaceMade("dTemp.zzz", firstMade, "player.dat"), kDosFileNotFound);
  EXPECT_EQ(FileDeleteMade("dTemp.zzz", firstMade), kDosOk) << "the other node's file stays";
  EXPECT_EQ(dir.Read("player.dat"), "old!");
  ASSERT_EQ(RecordWrite(second, "two!"), kDosOk);
  ASSERT_EQ(RecordSync(second), kDosOk);
  EXPECT_EQ(FileReplaceMade("dTemp.zzz", secondMade, "player.dat"), kDosOk);
  EXPECT_EQ(dir.Read("player.dat"), "two!");
  EXPECT_EQ(RecordClose(first), kDosOk);
  EXPECT_EQ(RecordClose(second), kDosOk);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"player.dat"});
}

}  // namespace
