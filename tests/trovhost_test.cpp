// The host-game stand-in: the game directory it makes (and will not make
// over a game unless told to), player edits that keep every byte they do
// not name, the drop file in both of its command forms, `play`, which must
// start the module in the game directory with the node number after
// writing a local-mode drop file and claiming the node, `nodes`, command
// lines that name what is wrong with them, the front's listener, and what
// the host sends a caller, coded for the caller's wire.
#include "trovhost/trovhost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dos/files.h"
#include "platform/lines/line.h"
#include "tests/support/caller_run.h"
#include "tests/support/game_dir.h"
#include "tests/support/loopback.h"
#include "tests/support/owners.h"
#include "tests/support/run_program.h"
#include "tests/support/telnet_bytes.h"
#include "trovhost/host_session.h"
#include "trovhost/node_claims.h"

namespace {

constexpr std::size_t kRecord = 236;

ProgramRun Host(const TempDir& temp, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return RunIn(temp.path, args, "", env, TROV_HOST);
}

std::vector<std::string> CrlfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size()) << "text after the last CR LF";
  return lines;
}

std::string Record(const TempDir& temp, std::size_t number) {
  std::string data = temp.Read("game/player.dat");
  EXPECT_GE(data.size(), number * kRecord);
  return data.substr((number - 1) * kRecord, kRecord);
}

std::int32_t Little(const std::string& record, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(record[at + i])) << (8 * i);
  return width == 2 ? static_cast<std::int16_t>(v) : static_cast<std::int32_t>(v);
}

TEST(TrovHost, InitMakesFivePlayersThatPlayersLists) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  EXPECT_EQ(temp.Read("game/player.dat").size(), 5 * kRecord);
  ProgramRun run = Host(temp, {"players", "game"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream out(run.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << run.out;  // a heading and five players
  EXPECT_NE(lines[1].find("Moth"), std::string::npos);
  EXPECT_NE(lines[2].find("990000"), std::string::npos);
  EXPECT_NE(lines[4].find("Old Bartholomew"), std::string::npos);
  EXPECT_EQ(lines[5].rfind("5 ", 0), 0u);
}

TEST(TrovHost, AddThenSetChangeOnlyTheNamedFields) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  ProgramRun added = Host(temp, {"add", "game", "Nim", "level=4", "gold=123456", "gems=-2"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(added.out, "6\n");
  std::string nim = Record(temp, 6);
  EXPECT_EQ(nim[0], 3);
  EXPECT_EQ(nim.substr(1, 3), "Nim");
  EXPECT_EQ(Little(nim, 127, 2), 4);
  EXPECT_EQ(Little(nim, 109, 4), 123456);
  EXPECT_EQ(Little(nim, 156, 2), -2);
  EXPECT_EQ(nim[154], 0);
  // Bytes no field names are the same as in a player init made.
  std::string moth = Record(temp, 1);
  for (std::size_t i = 41; i < kRecord; ++i) {
    bool named = (i >= 72 && i < 74) || (i >= 78 && i < 80) || (i >= 109 && i < 113) || (i >= 127 && i < 129) ||
                 i == 154 || (i >= 156 && i < 158);
    if (!named) {
      EXPECT_EQ(nim[i], moth[i]) << "byte " << i;
    }
  }

  std::string before = temp.Read("game/player.dat");
  ProgramRun set = Host(temp, {"set", "game", "2", "hp=-7", "status=5", "name=Grim"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  std::string after = temp.Read("game/player.dat");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    std::size_t at = i % kRecord;
    bool changed = i / kRecord == 1 && (at <= 40 || at == 72 || at == 73 || at == 154);
    if (!changed) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  std::string grim = Record(temp, 2);
  EXPECT_EQ(grim.substr(0, 41), std::string("\x04Grim") + std::string(36, ' '));
  EXPECT_EQ(Little(grim, 72, 2), -7);
  EXPECT_EQ(grim[154], 5);

  // A bad field or value changes nothing.
  for (const char* bad : {"colour=3", "level=40000", "status=256", "gold=x", "hp"}) {
    EXPECT_NE(Host(temp, {"set", "game", "2", "level=9", bad}).exitCode, 0) << bad;
    EXPECT_EQ(temp.Read("game/player.dat"), after) << bad;
  }
  EXPECT_NE(Host(temp, {"set", "game", "7", "level=9"}).exitCode, 0);
}

// The stand-in rewrites the player file as the module does: the file keeps
// its mode whatever the stand-in's file creation mask, and its group (and
// owner, where the stand-in may set it), so the nodes of the group's other
// users can still write it.  A player file that is a link is rewritten
// where the link leads.
TEST(TrovHost, SetKeepsTheModeGroupAndLinkOfThePlayerFile) {
  TempDir temp, shared;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  const std::string file = temp.File("game/player.dat");
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  const std::optional<gid_t> group = OtherGroup(temp.path);
  const Ownership was{CanGiveAway(temp.path) ? kStrangerUid : ::geteuid(), group ? *group : ::getegid()};
  ASSERT_EQ(::chown(file.c_str(), was.uid, was.gid), 0);
  const mode_t mask = ::umask(022);
  ProgramRun set = Host(temp, {"set", "game", "2", "gold=7"});
  ::umask(mask);
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(Little(Record(temp, 2), 109, 4), 7);
  EXPECT_EQ(ModeOf(file), 0664u) << "not the mode the mask gives a new file";
  EXPECT_EQ(OwnershipOf(file), was);
  if (!group) std::printf("[ skipped  ] the group part: %s\n", kNoOtherGroup);

  std::filesystem::rename(file, shared.File("player.dat"));
  ASSERT_EQ(::symlink(shared.File("player.dat").c_str(), file.c_str()), 0);
  set = Host(temp, {"set", "game", "2", "gold=8"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(Little(Record(temp, 2), 109, 4), 8);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(shared.Names(), std::vector<std::string>{"player.dat"}) << "no temporary file left";
}

TEST(TrovHost, DropWritesTheFourteenLines) {
  struct Case {
    std::vector<std::string> options;
    std::string player, graphics, minutes, name, port, fossil;
  };
  const std::vector<Case> cases = {
      {{}, "1", "3", "60", "Moth", "0", "NO"},
      {{"1", "FOSSIL", "5"}, "3", "3", "5", "Tansy", "1", "FOSSIL"},
      {{"2", "UART"}, "4", "3", "60", "Old Bartholomew", "2", "NO"},
      {{"port=1", "fossil", "minutes=5", "graphics=1"}, "3", "1", "5", "Tansy", "1", "FOSSIL"},
      {{"graphics=0", "minutes=90", "port=8"}, "2", "0", "90", "Grimwald", "8", "NO"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
    std::vector<std::string> args = {"drop", "game", "2", c.player};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProgramRun run = Host(temp, args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = CrlfLines(temp.Read("game/INFO.2"));
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], c.player);
    EXPECT_EQ(lines[1], c.graphics);
    EXPECT_EQ(lines[4], c.minutes);
    EXPECT_EQ(lines[5], c.name);
    EXPECT_EQ(lines[8], c.port);
    EXPECT_EQ(lines[11], c.fossil);
  }
}

TEST(TrovHost, DropRefusesBadOptionsAndPlayers) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"3", "port=9"}, {"3", "minutes=ten"}, {"3", "speed=1"}, {"6"}, {"0"}}) {
    args.insert(args.begin(), {"drop", "game", "2"});
    EXPECT_NE(Host(temp, args).exitCode, 0) << args[3] << " " << (args.size() > 4 ? args[4] : "");
    EXPECT_FALSE(temp.Exists("game/INFO.2"));
  }
}

TEST(TrovHost, PlayRunsTheModuleInTheGameDirectory) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  // A module that records its arguments and directory, and what the drop
  // file held when it started.
  temp.Write("module.sh", "#!/bin/sh\necho \"$#:$1\" > '" + temp.File("argv") + "'\npwd > '" + temp.File("cwd") +
                              "'\ncp INFO.\"$1\" '" + temp.File("seen") + "'\nexit 7\n");
  ASSERT_EQ(chmod(temp.File("module.sh").c_str(), 0755), 0);
  ProgramRun run = Host(temp, {"play", "game", "4", "5"}, {"TROVDM=" + temp.File("module.sh")});
  EXPECT_EQ(run.exitCode, 7) << run.err;
  EXPECT_EQ(temp.Read("argv"), "1:4\n");
  EXPECT_EQ(temp.Read("cwd"), std::filesystem::canonical(temp.File("game")).string() + "\n");
  std::vector<std::string> lines = CrlfLines(temp.Read("seen"));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "5");
  EXPECT_EQ(lines[5], "Wren");
  EXPECT_EQ(lines[8], "0");
  EXPECT_EQ(lines[11], "NO");
  // The visit's claims are gone with it.
  for (const auto& entry : std::filesystem::directory_iterator(temp.File("game"))) {
    EXPECT_NE(entry.path().extension(), ".claim") << entry.path();
  }
}

TEST(TrovHost, PrintsHostFilesAndRefusesUnknownCommands) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  temp.Write("game/out.12", "Moth\r\nTROVDM.EXE 3\r\n");
  temp.Write("game/out.3", "Tansy\r\n");
  temp.Write("game/mail2.dat", "line one\r\nline two\r\n");
  std::filesystem::remove(temp.File("game/mail4.dat"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"mail", "game", "2"}, "line one\nline two\n"},
      {{"mail", "game", "4"}, "(none)\n"},
      {{"news", "game"}, " \n`%  The day begins in town.\n"},
      {{"modules", "game"}, "TAVERN.EXE *\n`7The `8Old `7Tavern\n"},
      {{"notes", "game"}, "--- out.3\nTansy\n--- out.12\nMoth\nTROVDM.EXE 3\n"},
      {{"notes", "."}, "(none)\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = Host(temp, c.args);
    EXPECT_EQ(run.exitCode, 0) << c.args[0] << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[0];
  }
  ProgramRun unknown = Host(temp, {"fly", "game"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("play DIR NODE PLAYER"), std::string::npos);
}

// The names of the files in a directory, sorted, with their contents.
std::vector<std::pair<std::string, std::string>> Contents(const TempDir& temp, const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(temp.File(dir))) {
    const std::string name = entry.path().filename().string();
    files.emplace_back(name, temp.Read(dir + "/" + name));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A claim of node `node` (and of `player`, when not 0) by a process that
// lives as long as the test needs it, held as a caller's process holds its
// claims (open and locked) until ReleaseClaims: the test itself.  The test
// is no program of the host's, so its claims count as held by their lock.
HeldClaims ClaimAsThisProcess(const TempDir& temp, int node, long player, const std::string& name) {
  HeldClaims held;
  held.dir = temp.File("game");
  EXPECT_TRUE(ClaimNode(held, node));
  int onNode = 0;
  if (player > 0) {
    EXPECT_EQ(ClaimPlayer(held, player, name, onNode), ClaimTake::kTaken);
  }
  SetPlace(held, NodePlace::kDuskmire);
  return held;
}

TEST(TrovHost, InitLeavesAGameAloneUnlessForced) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  ASSERT_EQ(Host(temp, {"set", "game", "1", "gold=7"}).exitCode, 0);
  temp.Write("game/trovdm.dat", "Moth\r\n");
  temp.Write("game/dmstay.dat", "3\r\n");
  temp.Write("game/out.3", "`8is sleeping in the Duskmire.\r\nC:\\GAME\\TROVDM.EXE 2\r\n");
  temp.Write("game/mail9.dat", "old mail\r\n");
  temp.Write("game/INFO.2", "3\r\n");
  temp.Write("game/notes.txt", "the sysop's own file\r\n");
  const auto before = Contents(temp, "game");

  // Without --force: refused, with what is in the way, and nothing changed.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "game"}, {"init", "game", "100"}}) {
    ProgramRun run = Host(temp, args);
    EXPECT_EQ(run.exitCode, 1) << args.size();
    EXPECT_NE(run.err.find("game already holds a game (player.dat)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
    EXPECT_EQ(Contents(temp, "game"), before);
  }

  // Not even with --force while a node is online.
  HeldClaims held = ClaimAsThisProcess(temp, 2, 1, "Moth");
  const auto online = Contents(temp, "game");
  ProgramRun busy = Host(temp, {"init", "--force", "game"});
  EXPECT_EQ(busy.exitCode, 1);
  EXPECT_NE(busy.err.find("online"), std::string::npos) << busy.err;
  EXPECT_EQ(Contents(temp, "game"), online);
  ReleaseClaims(held);

  // With --force: a new game, without the old game's module files, notes,
  // mail and drop files; what is not the game's stays.
  ProgramRun forced = Host(temp, {"init", "game", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  TempDir fresh;
  ASSERT_EQ(Host(fresh, {"init", "game"}).exitCode, 0);
  fresh.Write("game/notes.txt", "the sysop's own file\r\n");
  EXPECT_EQ(Contents(temp, "game"), Contents(fresh, "game"));
}

TEST(TrovHost, CommandLinesSayWhatIsWrong) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  const auto before = Contents(temp, "game");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"fly", "game"}, 2, "unknown command fly"},
      {{"play", "game", "x", "1"}, 2, "the node x is not a number from 1 to 255"},
      {{"play", "game", "0", "1"}, 2, "the node 0 is not a number from 1 to 255"},
      {{"play", "game", "256", "1"}, 2, "the node 256 is not a number from 1 to 255"},
      {{"drop", "game", "3x", "1"}, 2, "the node 3x is not a number from 1 to 255"},
      {{"play", "game", "1"}, 2, "play takes DIR NODE PLAYER"},
      {{"play", "game", "1", "9"}, 1, "no player 9"},
      {{"init"}, 2, "init needs DIR"},
      {{"init", "other", "0"}, 2, "the number of players 0 is not a number from 1 to 30000"},
      {{"mail", "game", "x"}, 2, "the player number x is not a number"},
      {{"serve", "game", "--port", "70000"}, 2, "--port 70000 is not a number from 0 to 65535"},
      {{"serve", "game", "--port", "-1"}, 2, "--port -1 is not a number from 0 to 65535"},
      {{"serve", "game", "--port"}, 2, "--port needs a number from 0 to 65535"},
      {{"serve", "game", "--port", "0", "--nodes", "256"}, 2, "--nodes 256 is not a number from 1 to 255"},
      {{"serve", "game", "--port", "0", "--minutes", "0"}, 2, "--minutes 0 is not a number from 1 to 32767"},
      {{"serve", "game", "--port", "0", "--colour"}, 2, "unknown option --colour"},
      {{"door", "game"}, 2, "the game directory and the drop file are needed"},
      {{"door", "game", "--stdio", "--node", "x"}, 2, "--node x is not a number from 1 to 255"},
      {{"door", "game", "--stdio", "--minutes", "ten"}, 2, "--minutes ten is not a number from 1 to 32767"},
      {{"door", "game", "--stdio", "--user"}, 2, "--user needs the player's name"},
      {{"door", "game", "--stdio", "--coding"}, 2, "--coding needs cp437, utf8 or ascii"},
      {{"door", "game", "DOOR32.SYS", "--coding", "latin1"}, 2, "--coding needs cp437, utf8 or ascii"},
      {{"door", "game", "DOOR32.SYS", "--user", "Moth"}, 2, "--user, --node and --minutes go with --stdio"},
      {{"door", "game", "--stdio", "--connect", "5"}, 2, "--stdio and --connect are two ways to the caller"},
      {{"door", "game", "--connect"}, 2, "--connect needs the BBS's PORT or HOST:PORT"},
      {{"door", "game", "DOOR32.SYS", "--connect", ""}, 2, "--connect needs the BBS's PORT or HOST:PORT"},
      {{"door", "game", "--connect", "x"}, 1, "--connect x is not PORT or HOST:PORT"},
      {{"door", "game", "--connect", "127.0.0.1:0"}, 1, "--connect 127.0.0.1:0 is not PORT or HOST:PORT"},
      {{"door", "game", "--connect", ":23"}, 1, "--connect :23 is not PORT or HOST:PORT"},
      {{"nodes", "game", "more"}, 2, "nodes takes one game directory at most"},
      {{"nodes", "nowhere"}, 1, "no game directory nowhere"},
      {{"watch", "game", "abc"}, 2, "trovhost: the node abc is not a number from 1 to 255\nusage: trovhost watch"},
      {{"watch", "game", "0"}, 2, "trovhost: the node 0 is not a number from 1 to 255\nusage: trovhost watch"},
      {{"watch", "game", "1", "2"}, 2, "trovhost: watch takes [DIR] NODE\nusage: trovhost watch"},
      {{"mail", "game", "99"}, 1, "no player 99 in game (it has 5 players)"},
      {{"mail", "nowhere", "1"}, 1, "cannot read nowhere/player.dat"},
      {{"add", "game", "moth"}, 1, "player 1 is called Moth already; a second moth could never log in"},
      {{"add", "game", "OLD BARTHOLOMEW", "gold=5"}, 1, "player 4 is called Old Bartholomew already"},
      {{"add", "game", "X"}, 1, "\"X\" is no player's name"},
      {{"add", "game", "Nim", "colour=3"}, 1, "unknown field colour"},
      {{"init", "other", "--group"}, 2, "--group needs the name of a group"},
      {{"init", "other", "--group", "no-such-group-of-trov"}, 1, "there is no group no-such-group-of-trov"},
      {{"check"}, 2, "check takes DIR"},
      {{"check", "game", "more"}, 2, "check takes DIR"},
      {{"door", "game", "--stdio", "--user", ""}, 1, "trovhost: --user gives an empty name"},
  };
  for (const Case& c : cases) {
    ProgramRun run = Host(temp, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.said;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.said << "\n" << run.err;
    EXPECT_EQ(Contents(temp, "game"), before) << c.said;
  }
}

// An empty --user (a forced command whose $USER came out empty) is
// refused, and the caller is told why as well as standard error; no
// player is made.
TEST(TrovHost, DoorSaysWhyItRefusesAnEmptyUser) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  const std::string before = temp.Read("game/player.dat");
  const ProgramRun run = Host(temp, {"door", "game", "--stdio", "--user", ""});
  EXPECT_EQ(run.exitCode, 1);
  const std::string why = "--user gives an empty name: the door lets no caller in without the player's name";
  EXPECT_EQ(run.err, "trovhost: " + why + "\n");
  EXPECT_NE(run.out.find(" " + why + "\r\n"), std::string::npos) << run.out;
  EXPECT_EQ(temp.Read("game/player.dat"), before);
}

// help, --help and -h: the usage on standard output, exit code 0; the
// same text a malformed command line gets on standard error.
TEST(TrovHost, HelpPrintsTheUsageOnStandardOutput) {
  TempDir temp;
  const ProgramRun bare = Host(temp, {});
  EXPECT_EQ(bare.exitCode, 2);
  ASSERT_EQ(bare.err.rfind("usage: trovhost COMMAND DIR ...\n", 0), 0u) << bare.err;
  for (const char* word : {"help", "--help", "-h"}) {
    const ProgramRun run = Host(temp, {word});
    EXPECT_EQ(run.exitCode, 0) << word;
    EXPECT_EQ(run.out, bare.err) << word;
    EXPECT_EQ(run.err, "") << word;
  }
  for (const char* named : {"init [--force] [--group NAME] DIR [PLAYERS]", "check DIR", "help "}) {
    EXPECT_NE(bare.err.find(named), std::string::npos) << named;
  }
}

// --version: the build's one version number (the project's, which the
// package carries too) on standard output; anything after it is a
// malformed command line.
TEST(TrovHost, VersionPrintsTheProjectVersion) {
  TempDir temp;
  const ProgramRun run = Host(temp, {"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, std::string("trovhost (Trov Duskmire) ") + TROV_VERSION + "\n");
  EXPECT_EQ(run.err, "");
  const ProgramRun extra = Host(temp, {"--version", "now"});
  EXPECT_EQ(extra.exitCode, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err.rfind("trovhost: --version takes nothing after it\nusage: trovhost", 0), 0u) << extra.err;
  EXPECT_NE(Host(temp, {}).err.find("  --version "), std::string::npos) << "the usage names --version";
}

// A player that add makes starts as a new player the front makes (the
// door's --user makes one as the front does): the same record but the
// name, not the host's fill pattern in the named fields.
TEST(TrovHost, AddStartsAPlayerAsTheFrontDoes) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  const ProgramRun added = Host(temp, {"add", "game", "Nim"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(added.out, "6\n");
  const ProgramRun door = RunIn(temp.path, {"door", "game", "--stdio", "--user", "Newt"}, "", {}, TROV_HOST);
  ASSERT_EQ(Record(temp, 7).substr(1, 4), "Newt") << door.err;
  const std::string nim = Record(temp, 6), newt = Record(temp, 7);
  EXPECT_EQ(Little(nim, 127, 2), 1);
  EXPECT_EQ(Little(nim, 72, 2), 20);
  EXPECT_EQ(Little(nim, 78, 2), 20);
  EXPECT_EQ(Little(nim, 156, 2), 0);
  EXPECT_EQ(Little(nim, 109, 4), 500);
  EXPECT_EQ(nim.substr(41), newt.substr(41));
  // A name taken in any spelling is refused and the file left as it was.
  const std::string before = temp.Read("game/player.dat");
  for (const char* taken : {"NIM", "newt", "Moth"}) {
    const ProgramRun again = Host(temp, {"add", "game", taken});
    EXPECT_EQ(again.exitCode, 1) << taken;
    EXPECT_NE(again.err.find("already"), std::string::npos) << again.err;
    EXPECT_EQ(temp.Read("game/player.dat"), before) << taken;
  }
}

TEST(TrovHost, PlayClaimsTheNodeAndThePlayer) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  temp.Write("module.sh", "#!/bin/sh\ncat node.$1.claim > '" + temp.File("claim") + "'\nexit 0\n");
  ASSERT_EQ(chmod(temp.File("module.sh").c_str(), 0755), 0);
  const std::vector<std::string> env = {"TROVDM=" + temp.File("module.sh")};

  // While the module runs, the node's claim names the player and the
  // module's process.
  ProgramRun run = Host(temp, {"play", "game", "3", "2"}, env);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::optional<NodeClaim> seen = ParseClaim(temp.Read("claim"));
  ASSERT_TRUE(seen) << temp.Read("claim");
  EXPECT_EQ(seen->node, 3);
  EXPECT_EQ(seen->name, "Grimwald");
  EXPECT_EQ(seen->place, NodePlace::kDuskmire);
  EXPECT_GT(seen->modulePid, 0);
  EXPECT_FALSE(temp.Exists("game/node.3.claim"));

  // A node or a player that another holds: refused, the module not run.
  HeldClaims held = ClaimAsThisProcess(temp, 3, 4, "Old Bartholomew");
  std::filesystem::remove(temp.File("claim"));
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  for (const Case& c : {Case{{"play", "game", "3", "2"}, "node 3 is busy (Old Bartholomew, the Duskmire, on "},
                        Case{{"play", "game", "5", "4"}, "Old Bartholomew is already on node 3"}}) {
    ProgramRun refused = Host(temp, c.args, env);
    EXPECT_EQ(refused.exitCode, 1) << c.said;
    EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
    EXPECT_FALSE(temp.Exists("claim")) << c.said;
    EXPECT_FALSE(temp.Exists("game/node.5.claim")) << c.said;
  }

  // The sysop's node list shows the claim.
  ProgramRun nodes = Host(temp, {"nodes", "game"});
  ASSERT_EQ(nodes.exitCode, 0) << nodes.err;
  std::istringstream out(nodes.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << nodes.out;
  EXPECT_EQ(lines[1].rfind("   3  Old Bartholomew", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("the Duskmire"), std::string::npos) << lines[1];
  ReleaseClaims(held);
}

// What the host sends a caller, coded for the caller's wire: 0xFF doubled
// on telnet, code page 437 as UTF-8 for a terminal that speaks it, as ASCII
// for one that takes neither, and a form feed as it is even then (the
// module's line alone spells it out).
TEST(TrovHostCaller, TextIsCodedForTheCallersWire) {
  struct Case {
    bool telnet;
    TerminalCoding coding;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {false, TerminalCoding::kCp437, "A\xB0\x0C\xFF\r\n"},
      {true, TerminalCoding::kCp437, telnet_bytes::kOpening + "A\xB0\x0C\xFF\xFF\r\n"},
      {false, TerminalCoding::kUtf8, "A\u2591\x0C\u00A0\r\n"},
      {true, TerminalCoding::kUtf8, telnet_bytes::kOpening + "A\u2591\x0C\u00A0\r\n"},
      {false, TerminalCoding::kAscii, "A#\x0C \r\n"},
      {true, TerminalCoding::kAscii, telnet_bytes::kOpening + "A#\x0C \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.telnet ? "telnet, " : "raw, ") + CodingName(c.coding));
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    CallerSession s;
    std::string why;
    ASSERT_TRUE(OpenSocketCaller(s, ends[0], c.telnet, why)) << why;
    s.coding = c.coding;
    EXPECT_TRUE(SendText(s, "A\xB0\x0C\xFF\r\n"));
    CloseCaller(s, true);
    EXPECT_EQ(ReadAllFrom(ends[1]), c.wire);
    ::close(ends[1]);
  }
}

// The front's listener on 127.0.0.1: a port that is taken is named, with
// the reason, and the front does not start.
TEST(TrovHost, ServeSaysWhenItsPortIsTaken) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  std::string why;
  const int holder = LineListenLoopback(0, 1, why);
  ASSERT_GE(holder, 0) << why;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  ProgramRun run = Host(temp, {"serve", "game", "--port", port});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "trovhost serve: cannot listen on 127.0.0.1:" + port + ": " + std::strerror(EADDRINUSE) + "\n");
  ::close(holder);
}

// `trovhost serve` on the game directory of `temp`, as a child process
// whose log is read from a pipe.
struct RunningFront {
  pid_t pid = -1;
  int log = -1;
  int port = 0;
  std::string firstLine;

  // Stops the front (SIGTERM) and returns the rest of its log.
  std::string Stop() {
    if (pid <= 0) return "";
    ::kill(pid, SIGTERM);
    std::string rest = ReadAllFrom(log);
    ::close(log);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return rest;
  }
  ~RunningFront() { Stop(); }
};

bool WriteWhole(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

// In the front's child process: the game directory becomes a small tmpfs
// of its own mount namespace (as `unshare -rm` makes), holding the player
// file, and is filled to its last block.  False, with the reason on
// standard output (the front's first line), where that is not permitted.
bool FullDiskGame(const TempDir& temp, const std::string& players) {
  const std::string game = temp.File("game");
  const auto refuse = [](const char* what) {
    std::printf("refused: %s: %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    return false;
  };
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return refuse("unshare of a user and mount namespace");
  (void)WriteWhole("/proc/self/setgroups", "deny");
  if (!WriteWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return refuse("user namespace mapping");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse("private mounts");
  if (::mount("tmpfs", game.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) return refuse("tmpfs");
  if (!WriteWhole(game + "/player.dat", players)) return refuse("the player file");
  const int fd = ::open((game + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::string block(4096, 'x');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
  }
  // One block left: room for the node's claim, none for a new player file.
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 4096) (void)!::ftruncate(fd, st.st_size - 4096);
  if (fd >= 0) ::close(fd);
  return true;
}

void StartFront(const TempDir& temp, const std::vector<std::string>& options, RunningFront& front,
                const std::string* fullDiskPlayers = nullptr) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  std::fflush(stdout);
  front.pid = ::fork();
  ASSERT_GE(front.pid, 0);
  if (front.pid == 0) {
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    if (fullDiskPlayers != nullptr && !FullDiskGame(temp, *fullDiskPlayers)) _exit(77);
    if (::chdir(temp.path.c_str()) != 0) _exit(127);
    std::vector<std::string> args = {TROV_HOST, "serve", "game", "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TROV_HOST, argv.data());
    _exit(127);
  }
  ::close(pipeEnds[1]);
  front.log = pipeEnds[0];
  // The first line says where the front listens.
  char c = 0;
  pollfd waiting{front.log, POLLIN, 0};
  while (::poll(&waiting, 1, 10000) > 0 && ::read(front.log, &c, 1) == 1 && c != '\n') front.firstLine += c;
  if (front.firstLine.starts_with("refused: ")) return;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(front.firstLine, found, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << front.firstLine;
  front.port = std::stoi(found[1].str());
}

// Every line of the front's log starts with the local time to the second,
// then its level in a word.
TEST(TrovHost, TheFrontsLogLinesCarryTheTime) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  RunningFront front;
  StartFront(temp, {"--nodes", "1"}, front);
  const std::regex stamped(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} trovhost: (error|warning|notice|info|debug): .*");
  EXPECT_TRUE(std::regex_match(front.firstLine, stamped)) << front.firstLine;
  // Within a few seconds of now, in local time.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  EXPECT_EQ(front.firstLine.rfind(today, 0), 0u) << front.firstLine;
  std::istringstream rest(front.Stop());
  int lines = 0;
  for (std::string line; std::getline(rest, line); ++lines) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_GE(lines, 1);  // "stopped"
}

// A process's voluntary context switches so far (/proc/PID/status): each
// is a wait it went to sleep in and woke from.  -1 when it cannot be read.
long VoluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// The processes whose parent is `pid`, and how many of them have ended
// but not been reaped.
std::pair<int, int> ChildrenOf(pid_t pid) {
  int children = 0;
  int zombies = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != pid) continue;
    ++children;
    zombies += state == 'Z' ? 1 : 0;
  }
  return {children, zombies};
}

// An idle front sleeps: it wakes for a caller, for one of its callers'
// processes ending (reaped at once, no zombie left) and for the stop
// signal, and for no timer in between.
TEST(TrovHost, AnIdleFrontWakesOnlyForWhatHappens) {
  constexpr int kIdleMs = 3000;
  constexpr long kMostWakes = 3;  // a few for the system's doing; a 200 ms poll would make 15
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  RunningFront front;
  StartFront(temp, {"--nodes", "2"}, front);
  ASSERT_GT(front.port, 0);
  ::poll(nullptr, 0, 200);  // into its wait
  const long before = VoluntarySwitches(front.pid);
  ASSERT_GE(before, 0);
  ::poll(nullptr, 0, kIdleMs);
  const long idle = VoluntarySwitches(front.pid) - before;
  EXPECT_LE(idle, kMostWakes) << "wake-ups of the idle front in " << kIdleMs << " ms";

  // A caller who hangs up at once: the caller's process ends, and the
  // front reaps it without a timer to wake it.
  const int caller = ConnectToLoopback(front.port);
  ASSERT_GE(caller, 0);
  const std::int64_t deadline = NowMs() + 10000;
  while (ChildrenOf(front.pid).first == 0 && NowMs() < deadline) ::poll(nullptr, 0, 10);
  EXPECT_EQ(ChildrenOf(front.pid).first, 1) << "a process for the caller";
  ::close(caller);
  while (ChildrenOf(front.pid).first > 0 && NowMs() < deadline) ::poll(nullptr, 0, 10);
  EXPECT_EQ(ChildrenOf(front.pid), std::make_pair(0, 0)) << "the caller's process ended and was reaped";

  // The stop signal ends the wait.
  ::kill(front.pid, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(front.pid, &status, WNOHANG)) == 0 && NowMs() < deadline + 10000) ::poll(nullptr, 0, 10);
  ASSERT_EQ(ended, front.pid) << "the front did not stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  front.pid = -1;
  ::close(front.log);
}

// A log line holds what callers and files gave (a name, a terminal type):
// their control characters are marked, so one event stays one line and no
// escape sequence reaches the terminal or journal that shows the log.
TEST(TrovHost, ALogLineShowsNoControlCharacter) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    HostLog(
        "node 1: Mo\x1b]0;owned\x07th\r\nforged line \x9b"
        "2J logged in");
    ::_exit(0);
  }
  ::close(out[1]);
  const std::string log = ReadAllFrom(out[0]);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(log.ends_with(" trovhost: info: node 1: Mo?]0;owned?th??forged line ?2J logged in\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// The stand-in adds a player as the module rewrites the player file: one
// stopped while it writes the new file until its lock was broken and taken
// by another node puts nothing in place when it goes on, and says the file
// cannot be written.
TEST(TrovHost, AnAddStoppedPastItsLockPutsNothingInPlace) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  const std::string game = temp.File("game");
  const std::string was = temp.Read("game/player.dat");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(game.c_str()) != 0) ::_exit(90);
    FileInjectStop(FileCall::Write, 1);
    ::_exit(AddPlayer("Newbie") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Another node broke the lock as stale and holds its own now.
  ASSERT_EQ(::unlink((game + "/Player.DaX").c_str()), 0);
  temp.Write("game/Player.DaX", "");
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the add was refused";
  EXPECT_TRUE(SameBytes(temp.Read("game/player.dat"), was)) << "nothing put in place";
  EXPECT_TRUE(temp.Exists("game/Player.DaX")) << "the other node's lock stays";
}

// A crowd calling at once is answered whole, each caller with a node or
// with "all nodes are busy", within a few seconds: the listener keeps the
// system's most connections waiting, not 64 (with 64, callers whose
// connection overflowed the queue wait for their retransmits, a second,
// three, seven...).
TEST(TrovHost, ACrowdCallingAtOnceIsAnsweredWhole) {
  constexpr int kCallers = 1000;
  constexpr int kNodes = 2;
  constexpr int kAnswerWithinMs = 6000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kCallers + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kCallers + 64);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < kCallers + 64) GTEST_SKIP() << "the test may not open " << kCallers << " sockets";
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  RunningFront front;
  StartFront(temp, {"--nodes", std::to_string(kNodes)}, front);

  const sockaddr_in address = LoopbackAddress(front.port);
  std::vector<pollfd> callers;
  std::vector<std::string> heard(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    callers.push_back({fd, POLLIN, 0});
  }
  const std::int64_t deadline = NowMs() + kAnswerWithinMs;
  int answered = 0;
  while (answered < kCallers && NowMs() < deadline) {
    if (::poll(callers.data(), callers.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < callers.size(); ++i) {
      if (callers[i].revents == 0) continue;
      char buffer[512];
      const ssize_t n = ::read(callers[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (heard[i].empty()) ++answered;
        heard[i].append(buffer, static_cast<std::size_t>(n));
      }
      // Once heard (or closed), the caller is left alone.
      if (n <= 0 || !heard[i].empty()) callers[i].events = 0;
    }
  }
  int busy = 0;
  for (const std::string& h : heard) busy += h.find("All 2 nodes are busy.") != std::string::npos ? 1 : 0;
  for (const pollfd& c : callers) ::close(c.fd);
  front.Stop();
  EXPECT_EQ(answered, kCallers) << "callers who heard nothing within " << kAnswerWithinMs << " ms";
  EXPECT_GE(busy, answered - kNodes);
}

// Reads what the front sends `fd` until `text` is among it (true) or
// `ms` have gone by.
bool ReadUntil(int fd, std::string& heard, const std::string& text, int ms) {
  const std::int64_t deadline = NowMs() + ms;
  while (heard.find(text) == std::string::npos && NowMs() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    heard.append(buffer, static_cast<std::size_t>(n));
  }
  return heard.find(text) != std::string::npos;
}

// A new player the full disk cannot take: the caller is told, and the
// front's log says what happened, not only that the caller left.
TEST(TrovHost, ANewPlayerRefusedOnAFullDiskIsLogged) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  const std::string players = temp.Read("game/player.dat");
  RunningFront front;
  StartFront(temp, {"--nodes", "1"}, front, &players);
  if (front.firstLine.starts_with("refused: ")) GTEST_SKIP() << "no full disk of the test's own: " << front.firstLine;
  std::string why;
  const int fd = ConnectToLoopback(front.port);
  ASSERT_GE(fd, 0);
  std::string heard;
  ASSERT_TRUE(ReadUntil(fd, heard, "What is your name? ", 10000)) << heard;
  ASSERT_EQ(::write(fd, "Newbie\r\n", 8), 8);
  ASSERT_TRUE(ReadUntil(fd, heard, "(Y/N) ", 5000)) << heard;
  ASSERT_EQ(::write(fd, "Y", 1), 1);
  EXPECT_TRUE(ReadUntil(fd, heard, "No new player can be made just now.", 10000)) << heard;
  ::close(fd);
  ::usleep(300000);
  const std::string log = front.Stop();
  EXPECT_NE(log.find("node 1: new player Newbie refused: the player file cannot be written (" +
                     std::string(std::strerror(ENOSPC)) + ")"),
            std::string::npos)
      << log;
}

// A door told the coding the BBS expects sends it and probes for nothing:
// no cursor request reaches the BBS, the frames come in that coding, the
// menu says which, and the module's line codes the same, its form feed
// spelt out for whatever terminal stands behind the BBS.
TEST(TrovHost, DoorSendsTheCodingTheBbsExpects) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  temp.Write("module.sh", "#!/bin/sh\necho \"$TROV_COM1\" > '" + temp.File("line") + "'\nexit 0\n");
  ASSERT_EQ(chmod(temp.File("module.sh").c_str(), 0755), 0);
  struct Case {
    const char* coding;
    std::string frame;
    const char* named;
    const char* line;
  };
  for (const Case& c : {Case{"cp437", std::string(40, '\xCD'), "Characters: code page 437", "stdio,clear\n"},
                        Case{"ascii", std::string(40, '-'), "Characters: plain ASCII", "stdio,ascii\n"},
                        Case{"utf8", "\u2550\u2550\u2550\u2550", "Characters: UTF-8", "stdio,utf8\n"}}) {
    SCOPED_TRACE(c.coding);
    const ProgramRun run = RunIn(temp.path, {"door", "game", "--stdio", "--user", "Moth", "--coding", c.coding}, "PQ",
                                 {"TROVDM=" + temp.File("module.sh")}, TROV_HOST);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("\x1b[6n"), std::string::npos) << "probed";
    EXPECT_NE(run.out.find(c.frame), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.named), std::string::npos) << run.out;
    EXPECT_EQ(temp.Read("line"), c.line);
  }
  // A drop file's emulation 0: the BBS says ASCII, and is believed.
  temp.Write("DOOR32.SYS", "0\r\n0\r\n38400\r\nBoard\r\n1\r\nMary Moth\r\nMoth\r\n100\r\n60\r\n0\r\n1\r\n");
  const ProgramRun run = RunIn(temp.path, {"door", "game", temp.File("DOOR32.SYS")}, "PQ",
                               {"TROVDM=" + temp.File("module.sh")}, TROV_HOST);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.find("\x1b[6n"), std::string::npos) << "probed";
  EXPECT_NE(run.out.find("Characters: plain ASCII"), std::string::npos) << run.out;
  EXPECT_EQ(temp.Read("line"), "stdio,ascii\n");
}

// A telnet caller on an ordinary terminal in a locale that is not UTF-8:
// it names itself XTERM and moves two columns for the probe's character.
// It gets plain ASCII from the first screen on, frames as + - |, not one
// byte of 0x80 or more in the data after the probe, and the front's log
// says so.
TEST(TrovHost, AnXtermThatIsNotUtf8GetsPlainAscii) {
  using namespace telnet_bytes;
  using namespace std::string_literals;
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  RunningFront front;
  StartFront(temp, {"--nodes", "1"}, front);
  const int fd = ConnectToLoopback(front.port);
  ASSERT_GE(fd, 0);
  // The client: telnet commands answered and kept apart from the data, the
  // cursor reports of a terminal that draws the probe's two bytes as two.
  std::string data, command;
  int reports = 0;
  const auto answer = [&](const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  const auto hear = [&](const std::string& text, int ms) {
    const std::int64_t deadline = NowMs() + ms;
    while (data.find(text) == std::string::npos && NowMs() < deadline) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (command.empty() && c != kIac[0]) {
          data += c;
          if (data.ends_with("\x1b[6n")) answer(++reports == 1 ? "\x1b[5;1R" : "\x1b[5;3R");
          continue;
        }
        command += c;
        if (command == kIac + kIac) {
          data += c;
          command.clear();
        } else if (command.size() == 3 && command[1] != kSb[0]) {
          if (command == kIac + kDo + kNaws)
            answer(kIac + kWill + kNaws + kIac + kSb + kNaws + "\x00\x50\x00\x19"s + kIac + kSe);
          if (command == kIac + kDo + kTtype) answer(kIac + kWill + kTtype);
          command.clear();
        } else if (command.size() >= 4 && command[1] == kSb[0] && command.ends_with(kIac + kSe)) {
          if (command == kIac + kSb + kTtype + "\x01"s + kIac + kSe)
            answer(kIac + kSb + kTtype + "\x00XTERM"s + kIac + kSe);
          command.clear();
        }
      }
    }
    return data.find(text) != std::string::npos;
  };
  ASSERT_TRUE(hear("What is your name? ", 10000)) << data;
  answer("Newbie\r\n");
  ASSERT_TRUE(hear("(Y/N) ", 5000)) << data;
  answer("Y");
  ASSERT_TRUE(hear("Your choice: ", 5000)) << data;
  EXPECT_EQ(reports, 2);
  EXPECT_NE(data.find(" " + std::string(40, '-') + "\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("[U] Characters: plain ASCII"), std::string::npos) << data;
  // The switch: asked in ASCII, and code page 437 on request.
  answer("U");
  ASSERT_TRUE(hear("[A] plain ASCII? ", 5000)) << data;
  // Past the probe itself (whose character is erased again).
  const std::size_t probe = data.find("\x1b[6n\xC3\xA9\x1b[6n\r\x1b[K");
  ASSERT_NE(probe, std::string::npos) << data;
  for (std::size_t i = probe + 13; i < data.size(); ++i) {
    ASSERT_LT(static_cast<std::uint8_t>(data[i]), 0x80) << "at " << i << " of " << data;
  }
  answer("C");
  ASSERT_TRUE(hear("[U] Characters: code page 437", 5000)) << data;
  EXPECT_NE(data.find(" " + std::string(40, '\xCD') + "\r\n"), std::string::npos);
  answer("Q");
  EXPECT_TRUE(hear("Goodbye.", 5000)) << data;
  ::close(fd);
  ::usleep(300000);
  const std::string log = front.Stop();
  EXPECT_NE(log.find("node 1: terminal XTERM, 80x25, plain ASCII\n"), std::string::npos) << log;
}

}  // namespace

namespace {

// A stand-in for the module, for the host's side of a visit: a shell
// script run as TROVDM, which does what `body` says in the game directory.
std::vector<std::string> FakeModule(const TempDir& temp, const std::string& body) {
  temp.Write("module.sh", "#!/bin/sh\n" + body + "\nexit 0\n");
  EXPECT_EQ(chmod(temp.File("module.sh").c_str(), 0755), 0);
  return {"TROVDM=" + temp.File("module.sh")};
}

// One step of a door call on standard input and output: once `prompt` has
// come (after what came before the step), `keys` are typed.
struct CallStep {
  std::string prompt, keys;
};

// A door call on pipes that stay open until the door ends (the door's
// probe takes what is typed ahead, and an end of input is a hang-up): each
// step's keys wait for its prompt.  A step whose prompt does not come in
// 10 s (the door ended, say) ends the steps; what the door sent is all in
// `out`.
ProgramRun DoorCall(const TempDir& temp, const std::vector<std::string>& args, const std::vector<CallStep>& steps,
                    const std::vector<std::string>& env) {
  CallerRun run = StartCaller(temp.path, args, "", env, TROV_HOST);
  std::string seen;
  std::size_t from = 0;
  for (const CallStep& step : steps) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t at = std::string::npos;
    while ((at = seen.find(step.prompt, from)) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd ready = {run.out, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(run.out, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    if (at == std::string::npos) break;
    from = at + step.prompt.size();
    (void)!::write(run.in, step.keys.data(), step.keys.size());
  }
  ProgramRun result = FinishCaller(run, 20000);
  result.out = seen + result.out;
  return result;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// A player asleep in the house who calls is put straight into the module;
// lying down there again ends the call as a sleep chosen from the menu
// does, and the note that visit wrote stays (the host took the old one
// before the visit).  A later call where the player goes home leaves no
// note, and the node list no sleeper.
TEST(TrovHost, ASleeperWhoSleepsAgainIsSentOff) {
  TempDir temp;
  ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
  const std::string note = "`8is sleeping in the Duskmire.\r\nC:\\GAME\\TROVDM.EXE 1\r\n";
  temp.Write("game/out.2", note);
  const std::vector<std::string> door = {"door", "game", "--stdio", "--user", "Grimwald", "--node", "1"};

  std::vector<std::string> env =
      FakeModule(temp, "echo visit >> '" + temp.File("visits") + "'\nprintf '`8is sleeping in the Duskmire.\\r\\n" +
                           "C:\\\\GAME\\\\TROVDM.EXE %s\\r\\n' \"$1\" > out.2");
  const ProgramRun slept = DoorCall(temp, door, {{"Your choice: ", "q"}}, env);
  ASSERT_EQ(slept.exitCode, 0) << slept.err;
  EXPECT_EQ(temp.Read("visits"), "visit\n");
  EXPECT_NE(slept.out.find("You spent the night in the Duskmire"), std::string::npos) << slept.out;
  EXPECT_NE(slept.out.find("You sleep in the Duskmire tonight.  Goodbye."), std::string::npos) << slept.out;
  EXPECT_EQ(slept.out.find("Your choice: "), std::string::npos) << "the host menu came back:\n" << slept.out;
  ASSERT_TRUE(temp.Exists("game/out.2")) << "the visit's sleep note is gone";
  EXPECT_EQ(temp.Read("game/out.2"), note);
  const ProgramRun asleep = Host(temp, {"nodes", "game"});
  ASSERT_EQ(asleep.exitCode, 0) << asleep.err;
  EXPECT_NE(asleep.out.find("Grimwald"), std::string::npos) << asleep.out;
  EXPECT_NE(asleep.out.find("asleep"), std::string::npos) << asleep.out;

  // Home this time: the menu comes back after the visit, and Q ends it.
  env = FakeModule(temp, "echo visit >> '" + temp.File("visits") + "'");
  const ProgramRun home = DoorCall(temp, door, {{"Your choice: ", "q"}}, env);
  ASSERT_EQ(home.exitCode, 0) << home.err;
  EXPECT_EQ(temp.Read("visits"), "visit\nvisit\n");
  EXPECT_NE(home.out.find("You spent the night in the Duskmire"), std::string::npos) << home.out;
  EXPECT_EQ(home.out.find("You sleep in the Duskmire tonight."), std::string::npos) << home.out;
  EXPECT_NE(home.out.find("Your choice: "), std::string::npos) << home.out;
  EXPECT_FALSE(temp.Exists("game/out.2"));
  const ProgramRun awake = Host(temp, {"nodes", "game"});
  ASSERT_EQ(awake.exitCode, 0) << awake.err;
  EXPECT_EQ(awake.out.find("asleep"), std::string::npos) << awake.out;
}

// The module ends with exit code 0 however it ends, and says which end it
// was on the pipe TROV_END_FD names.  A caller it gave up on for
// inactivity is gone or not there (a BBS may keep a hang-up to itself):
// the call ends at once, the node and the player given back, instead of
// three more minutes at the host menu.  Every other end is back at the
// menu.
TEST(TrovHost, ACallEndsWhenTheModuleGaveUpOnItsIdleCaller) {
  struct Case {
    std::string word;  // what the module writes; empty: nothing
    bool callEnds;
  };
  for (const Case& c : {Case{"inactivity", true}, Case{"", false}, Case{"sysop", false}, Case{"time", false},
                        Case{"inactivityx", false}}) {
    TempDir temp;
    ASSERT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
    const std::vector<std::string> env =
        FakeModule(temp, "ls node.1.claim player.2.claim > '" + temp.File("held") + "'\n" +
                             (c.word.empty() ? std::string() : "printf '" + c.word + "' >&\"$TROV_END_FD\""));
    const ProgramRun run = DoorCall(temp, {"door", "game", "--stdio", "--user", "Grimwald", "--node", "1"},
                                    {{"Your choice: ", "p"}, {"Your choice: ", "q"}}, env);
    ASSERT_EQ(run.exitCode, 0) << c.word << ": " << run.err;
    EXPECT_EQ(temp.Read("held"), "node.1.claim\nplayer.2.claim\n") << c.word << ": the module ran without the claims";
    EXPECT_EQ(Count(run.out, "Your choice: "), c.callEnds ? 1u : 2u) << c.word << ":\n" << run.out;
    EXPECT_EQ(run.out.find("You have been idle too long.  Goodbye.") != std::string::npos, c.callEnds)
        << c.word << ":\n"
        << run.out;
    EXPECT_FALSE(temp.Exists("game/node.1.claim")) << c.word;
    EXPECT_FALSE(temp.Exists("game/player.2.claim")) << c.word;
  }
}
