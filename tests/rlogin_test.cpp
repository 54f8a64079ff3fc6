// The front as a game server for other boards over RLogin: the opening's
// parser (whole, in a trickle, every way it can be broken, the caller's
// bytes after it), who the player is ("[Tag]Name" or a plain name), the
// players of boards kept apart in the game directory, and the front
// itself with openings sent by hand: an allowed address straight to the
// menu, a refused one and broken openings closed with one line and
// logged, two boards' players of one name as two records, the same board's
// again as the same one, and a board's record refused to the game's own
// callers.
#include "trovhost/rlogin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/game_dir.h"
#include "tests/support/run_program.h"
#include "trovhost/board_players.h"
#include "trovhost/trovhost.h"

namespace {

using namespace std::string_literals;

// ---- the opening ----

struct OpeningCase {
  const char* what;
  std::string bytes;
  RloginStatus status;
  std::string clientUser, serverUser, terminal;
  std::string session;  // the caller's bytes after the opening
  const char* failure;  // a part of the reason, for kFailed
};

std::string Fed(RloginHandshake& h, const std::string& bytes, bool trickle) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (!trickle) return RloginFeed(h, data, bytes.size());
  std::string session;
  for (std::size_t i = 0; i < bytes.size(); ++i) session += RloginFeed(h, data + i, 1);
  return session;
}

TEST(RloginOpening, ParsesWholeOrInATrickleAndRefusesWhatIsBroken) {
  const std::string user65(65, 'u');
  const std::string terminal65(65, 't');
  const std::vector<OpeningCase> cases = {
      {"bracketed", "\0me\0[DUSK]Bob\0ansi/38400\0"s, RloginStatus::kDone, "me", "[DUSK]Bob", "ansi/38400", "", ""},
      {"plain", "\0\0Bob\0xterm\0"s, RloginStatus::kDone, "", "Bob", "xterm", "", ""},
      {"the caller's keys after it", "\0a\0b\0ansi\0q\r\n"s, RloginStatus::kDone, "a", "b", "ansi", "q\r\n", ""},
      {"a window-size message taken out", "\0a\0b\0ansi\0\xff\xffss\0\x19\0\x50\0\0\0\0x"s, RloginStatus::kDone, "a",
       "b", "ansi", "x", ""},
      {"0xFF that starts no window-size message",
       "\0a\0b\0ansi\0\xff"
       "a\xff\xffx"s,
       RloginStatus::kDone, "a", "b", "ansi",
       "\xff"
       "a\xff\xffx",
       ""},
      {"fields of the longest length",
       "\0"s + std::string(64, 'u') + "\0"s + std::string(64, 'v') + "\0"s + std::string(64, 't') + "\0"s,
       RloginStatus::kDone, std::string(64, 'u'), std::string(64, 'v'), std::string(64, 't'), "", ""},
      {"no terminating NUL", "\0me\0Bob\0ansi"s, RloginStatus::kMore, "me", "Bob", "ansi", "", ""},
      {"the terminal field missing", "\0me\0Bob\0"s, RloginStatus::kMore, "me", "Bob", "", "", ""},
      {"the server user missing", "\0me\0"s, RloginStatus::kMore, "me", "", "", "", ""},
      {"no leading NUL", "me\0Bob\0ansi\0"s, RloginStatus::kFailed, "", "", "", "", "does not start with a NUL"},
      {"a telnet client", "\xff\xfb\x18"s, RloginStatus::kFailed, "", "", "", "", "does not start with a NUL"},
      {"an over-long client user", "\0"s + user65 + "\0Bob\0ansi\0"s, RloginStatus::kFailed, std::string(64, 'u'), "",
       "", "", "client user name is longer than 64"},
      {"an over-long server user", "\0me\0"s + user65 + "\0ansi\0"s, RloginStatus::kFailed, "me", std::string(64, 'u'),
       "", "", "server user name is longer than 64"},
      {"an over-long terminal", "\0me\0Bob\0"s + terminal65 + "\0"s, RloginStatus::kFailed, "me", "Bob",
       std::string(64, 't'), "", "terminal type is longer than 64"},
      {"a control character", "\0me\0Bo\x1b[2Jb\0ansi\0"s, RloginStatus::kFailed, "me", "Bo", "", "",
       "server user name holds a control character"},
      {"an 8-bit byte", "\0me\0Bob\0ans\xe9\0"s, RloginStatus::kFailed, "me", "Bob", "ans", "",
       "terminal type holds a control character or 8-bit byte"},
  };
  for (const OpeningCase& c : cases) {
    for (const bool trickle : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (trickle ? ", a byte at a time" : ", whole"));
      RloginHandshake h;
      const std::string session = Fed(h, c.bytes, trickle);
      EXPECT_EQ(h.status, c.status);
      EXPECT_EQ(h.clientUser, c.clientUser);
      EXPECT_EQ(h.serverUser, c.serverUser);
      EXPECT_EQ(h.terminal, c.terminal);
      EXPECT_EQ(session, c.session);
      EXPECT_NE(h.failure.find(c.failure), std::string::npos) << h.failure;
      if (c.status != RloginStatus::kFailed) {
        EXPECT_TRUE(h.failure.empty());
      }
    }
  }
}

TEST(RloginOpening, TakesTheWindowSizeAndSaysWhatIsMissing) {
  RloginHandshake h;
  EXPECT_EQ(Fed(h, "\0a\0b\0ansi\0\xff\xffss\0\x19\0\x50\0\0\0\0"s, true), "");
  EXPECT_EQ(h.rows, 25);
  EXPECT_EQ(h.columns, 80);

  RloginHandshake none;
  EXPECT_EQ(RloginIncomplete(none, true), "the connection closed before the opening NUL");
  RloginHandshake partial;
  Fed(partial, "\0me\0Bob"s, false);
  EXPECT_EQ(RloginIncomplete(partial, false),
            "the RLogin opening did not arrive in time before the end of the server user name");
}

struct WhoCase {
  std::string clientUser, serverUser;
  std::string board, name;
  const char* failure;  // empty: none
};

TEST(RloginOpening, NamesThePlayerAndTheirBoard) {
  const std::vector<WhoCase> cases = {
      {"me", "[DUSK]Bob", "DUSK", "Bob", ""},
      {"me", "[a-1.b]cool_dude", "a-1.b", "cool_dude", ""},
      {"me", "[DUSK]  Bob  ", "DUSK", "Bob", ""},
      {"me", "Bob", "", "Bob", ""},
      {"alice", "", "", "alice", ""},  // BSD rlogin sends the local user in both
      {"", "[DUSK]Bob]", "DUSK", "Bob]", ""},
      {"me", "[DUSK", "", "", "no closing bracket"},
      {"me", "[]Bob", "", "", "a board's tag has 1 to 16"},
      {"me", "[DU SK]Bob", "", "", "a board's tag has 1 to 16"},
      {"me", "[ABCDEFGHIJKLMNOPQ]Bob", "", "", "a board's tag has 1 to 16"},
      {"me", "[DUSK]", "DUSK", "", "names no player"},
      {"", "", "", "", "names no player"},
  };
  for (const WhoCase& c : cases) {
    SCOPED_TRACE(c.clientUser + " / " + c.serverUser);
    RloginHandshake h;
    h.clientUser = c.clientUser;
    h.serverUser = c.serverUser;
    const RloginPlayer who = RloginWho(h);
    EXPECT_EQ(who.failure.empty(), std::string(c.failure).empty()) << who.failure;
    EXPECT_NE(who.failure.find(c.failure), std::string::npos) << who.failure;
    if (who.failure.empty()) {
      EXPECT_EQ(who.board, c.board);
      EXPECT_EQ(who.name, c.name);
    }
  }
}

TEST(RloginOpening, AnAnsiBbsTerminalTypeNeedsNoProbe) {
  RloginHandshake h;
  h.terminal = "ANSI-BBS/38400";
  EXPECT_EQ(RloginTerminalType(h), "ANSI-BBS");
  for (const char* type : {"ansi", "ANSI", "ansi-bbs", "PCANSI", "syncterm", "cterm"}) {
    EXPECT_TRUE(AnsiBbsTerminalType(type)) << type;
  }
  for (const char* type : {"", "xterm", "screen", "vt100", "ansi-x", "linux"}) {
    EXPECT_FALSE(AnsiBbsTerminalType(type)) << type;
  }
}

// ---- the players of boards ----

TEST(BoardPlayers, TheRecordsNameFitsTheRuleAndNoOneElses) {
  const std::vector<std::string> none;
  EXPECT_EQ(BoardRecordName("DUSK", "Bob", none), "Bob");
  EXPECT_EQ(BoardRecordName("DUSK", "cool_dude", none), "cool-dude");
  EXPECT_EQ(BoardRecordName("DUSK", "Bob", {"BOB"}), "Bob-DUSK");
  EXPECT_EQ(BoardRecordName("DUSK", "Bob", {"BOB", "BOB-DUSK"}), "Bob-DUSK2");
  EXPECT_EQ(BoardRecordName("DUSK", "Bob", {"BOB", "BOB-DUSK", "BOB-DUSK2"}), "Bob-DUSK3");
  const std::string forty(40, 'x');
  EXPECT_EQ(BoardRecordName("DUSK", forty + "yz", none), forty);
  EXPECT_EQ(BoardRecordName("DUSK", forty, {UpperCased(forty)}), std::string(35, 'x') + "-DUSK");
  EXPECT_EQ(BoardRecordName("DUSK", "_", none), "");  // one character: too short for a name
}

// A game directory of the demo players (Moth among them) as the current
// directory.
struct BoardGame : ::testing::Test {
  TempDir temp;
  std::string game = temp.File("game");
  void SetUp() override { ASSERT_EQ(RunIn(temp.path, {"init", "game"}, "", {}, TROV_HOST).exitCode, 0); }
  std::size_t Players() { return temp.Read("game/player.dat").size() / 236; }
};

TEST_F(BoardGame, TwoBoardsSameNameAreTwoPlayersAndTheSameBoardIsTheSameOne) {
  InDirectory in(game);
  const std::size_t before = Players();
  std::string name, why;
  const long dusk = TakeBoardPlayer("DUSK", "Bob", name, why);
  ASSERT_GT(dusk, 0) << why;
  EXPECT_EQ(name, "Bob");
  const long fen = TakeBoardPlayer("FEN", "Bob", name, why);
  ASSERT_GT(fen, 0) << why;
  EXPECT_NE(fen, dusk);
  EXPECT_EQ(name, "Bob-FEN");
  // Again, in any case: the same records, nothing new made.
  EXPECT_EQ(TakeBoardPlayer("DUSK", "BOB", name, why), dusk);
  EXPECT_EQ(name, "Bob");
  EXPECT_EQ(TakeBoardPlayer("FEN", "bob", name, why), fen);
  EXPECT_EQ(name, "Bob-FEN");
  EXPECT_EQ(Players(), before + 2);
  // The game has a Moth of its own: the board's Moth is another player.
  const long moth = TakeBoardPlayer("DUSK", "Moth", name, why);
  EXPECT_EQ(name, "Moth-DUSK");
  EXPECT_EQ(static_cast<std::size_t>(moth), before + 3);
  EXPECT_EQ(BoardOfRecord(".", dusk, "Bob"), "DUSK");
  EXPECT_EQ(BoardOfRecord(".", fen, "Bob-FEN"), "FEN");
  EXPECT_EQ(BoardOfRecord(".", 1, "Moth"), "");
  EXPECT_EQ(temp.Read("game/boards.txt"),
            CrLf({std::to_string(dusk) + "\tDUSK\tBob\tBob", std::to_string(fen) + "\tFEN\tBob\tBob-FEN",
                  std::to_string(moth) + "\tDUSK\tMoth\tMoth-DUSK"}));
}

// A line whose record has another name now (a player file made afresh)
// holds no more: the board's player is made again, and the record's new
// owner is not the board's.
TEST_F(BoardGame, ALineOfARecordNamedOtherwiseNowHoldsNoMore) {
  InDirectory in(game);
  temp.Write("game/boards.txt", CrLf({"1\tDUSK\tBob\tBob"}));  // record 1 is the demo game's
  EXPECT_EQ(BoardOfRecord(".", 1, "Bob"), "");
  EXPECT_TRUE(LoadBoardPlayers(".").empty());
  std::string name, why;
  const long bob = TakeBoardPlayer("DUSK", "Bob", name, why);
  EXPECT_EQ(static_cast<std::size_t>(bob), Players());
  EXPECT_EQ(temp.Read("game/boards.txt"), CrLf({std::to_string(bob) + "\tDUSK\tBob\tBob"}));
}

TEST_F(BoardGame, TheFileIsReadOnlyAsARegularFileOfTheGame) {
  InDirectory in(game);
  ASSERT_EQ(::mkfifo("boards.txt", 0600), 0);
  std::string name, why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TakeBoardPlayer("DUSK", "Bob", name, why), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // a FIFO holds nobody
  EXPECT_NE(why.find("FIFO"), std::string::npos) << why;
  EXPECT_TRUE(LoadBoardPlayers(".").empty());
  ASSERT_EQ(::unlink("boards.txt"), 0);
  // A link out of the game directory is not read, nor written through.
  temp.Write("elsewhere", "keep");
  ASSERT_EQ(::symlink("../elsewhere", "boards.txt"), 0);
  EXPECT_EQ(TakeBoardPlayer("DUSK", "Bob", name, why), 0);
  EXPECT_EQ(why, "boards.txt is a link that leads out of its directory");
  EXPECT_EQ(temp.Read("elsewhere"), "keep");
  ASSERT_EQ(::unlink("boards.txt"), 0);
  // A link within it is read; the rewrite puts a file in the link's place
  // and leaves the file it led to alone.
  const std::size_t before = Players();
  ASSERT_GT(TakeBoardPlayer("DUSK", "Bob", name, why), 0) << why;
  ASSERT_EQ(::rename("boards.txt", "boards.kept"), 0);
  ASSERT_EQ(::symlink("boards.kept", "boards.txt"), 0);
  EXPECT_EQ(TakeBoardPlayer("DUSK", "Bob", name, why), static_cast<long>(before + 1));
  EXPECT_GT(TakeBoardPlayer("FEN", "Bob", name, why), 0) << why;
  struct stat st {};
  ASSERT_EQ(::lstat("boards.txt", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(temp.Read("game/boards.kept"), CrLf({std::to_string(before + 1) + "\tDUSK\tBob\tBob"}));
}

// ---- the front ----

// `trovhost serve game --port 0 --rlogin 0` in `temp`, its log read from a
// pipe.
struct Front {
  pid_t pid = -1;
  int log = -1;
  int telnetPort = 0, rloginPort = 0;
  std::string rloginOn, rloginFrom;  // the listener's address and the boards' addresses, as logged
  std::string seen;

  // Without `telnet`, the front has no telnet side (no --port).
  void Start(const TempDir& temp, const std::vector<std::string>& options, bool telnet = true) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(ends[1], STDOUT_FILENO);
      ::close(ends[0]);
      ::close(ends[1]);
      if (::chdir(temp.path.c_str()) != 0) _exit(127);
      ::setenv("TROVDM", TROV_PROGRAM, 1);
      std::vector<std::string> args = {TROV_HOST, "serve", "game", "--rlogin", "0"};
      if (telnet) args.insert(args.end(), {"--port", "0"});
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TROV_HOST, argv.data());
      _exit(127);
    }
    ::close(ends[1]);
    log = ends[0];
    ASSERT_TRUE(WaitLog("\n"));
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        seen, found,
        std::regex(
            "serving game(?: on 127\\.0\\.0\\.1:([0-9]+))?, nodes .*, RLogin on ([0-9.]+):([0-9]+) from ([^\n]*)\n")))
        << seen;
    ASSERT_EQ(found[1].matched, telnet) << seen;
    telnetPort = telnet ? std::stoi(found[1].str()) : 0;
    rloginOn = found[2].str();
    rloginPort = std::stoi(found[3].str());
    rloginFrom = found[4].str();
  }
  // Reads the log until it holds `text`; false after 10 s.
  bool WaitLog(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(text) == std::string::npos) {
      pollfd waiting{log, POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || ::poll(&waiting, 1, 100) < 0) return false;
      char buffer[512];
      const ssize_t n = (waiting.revents & (POLLIN | POLLHUP)) != 0 ? ::read(log, buffer, sizeof buffer) : 0;
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  ~Front() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(log);
  }
};

// A connection to the front from `from` (any 127/8 address is this
// machine's on Linux).
int Connect(int port, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What arrives until `text` has (or the connection closes, or `ms` pass).
std::string ReadUntil(int fd, const std::string& text, int ms = 10000) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (text.empty() || got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

struct RloginFrontTest : BoardGame {
  Front front;
  void SetUp() override {
    BoardGame::SetUp();
    front.Start(temp, {"--nodes", "3"});
    EXPECT_EQ(front.rloginOn, "127.0.0.1");
    EXPECT_EQ(front.rloginFrom, "127.0.0.1");
  }
  // An RLogin call from 127.0.0.1 as `user` on an ansi terminal, at the
  // host menu; -1 when it did not get there.
  int CallAs(const std::string& user, std::string& got) {
    const int fd = Connect(front.rloginPort);
    if (fd < 0) return -1;
    Send(fd, "\0trov\0"s + user + "\0ansi/38400\0"s);
    got = ReadUntil(fd, "Your choice: ");
    return got.find("Your choice: ") != std::string::npos ? fd : -1;
  }
};

TEST_F(RloginFrontTest, ABoardsCallerGoesStraightToTheMenuAndIsShownWithTheBoard) {
  std::string got;
  const int fd = CallAs("[DUSK]Bob", got);
  ASSERT_GE(fd, 0) << got;
  // The answer is one NUL; no name asked, no probe, no telnet.
  EXPECT_EQ(got[0], '\0');
  EXPECT_EQ(got.find("What is your name?"), std::string::npos);
  EXPECT_EQ(got.find("\x1b[6n"), std::string::npos);
  EXPECT_EQ(got.find('\xff'), std::string::npos);
  EXPECT_NE(got.find(" TROV, node 1: Bob, 60 minutes left"), std::string::npos) << got;
  EXPECT_NE(got.find("\xcd\xcd\xcd\xcd"), std::string::npos);  // code page 437 for ansi
  Send(fd, "w");
  const std::string who = ReadUntil(fd, "Your choice: ");
  EXPECT_TRUE(std::regex_search(who, std::regex("\n   1  Bob \\[DUSK\\] +the host menu"))) << who;
  EXPECT_TRUE(front.WaitLog("an RLogin call from 127.0.0.1 for [DUSK]Bob, terminal ansi/38400\n"));
  EXPECT_TRUE(front.WaitLog("node 1: Bob (player 6) logged in\n"));
  // The sysop's list shows the board too.
  const ProgramRun nodes = RunIn(temp.path, {"nodes", "game"}, "", {}, TROV_HOST);
  EXPECT_TRUE(std::regex_search(nodes.out, std::regex("\n   1  Bob \\[DUSK\\] +the host menu"))) << nodes.out;
  Send(fd, "q");
  EXPECT_NE(ReadUntil(fd, "Goodbye.").find("Goodbye."), std::string::npos);
  ::close(fd);
}

TEST_F(RloginFrontTest, TwoBoardsSameNameAreTwoRecordsAndTheSameBoardAgainIsTheSame) {
  std::string got;
  const int dusk = CallAs("[DUSK]Bob", got);
  ASSERT_GE(dusk, 0) << got;
  const int fen = CallAs("[FEN]Bob", got);
  ASSERT_GE(fen, 0) << got;
  EXPECT_NE(got.find(" TROV, node 2: Bob-FEN, 60 minutes left"), std::string::npos) << got;
  // The same board's Bob on a second node: one player on one node.
  const int again = Connect(front.rloginPort);
  Send(again, "\0trov\0[DUSK]bob\0ansi\0"s);
  EXPECT_NE(ReadUntil(again, "already on node 1.").find("Bob is already on node 1."), std::string::npos);
  ::close(again);
  Send(dusk, "q");
  ReadUntil(dusk, "Goodbye.");
  ::close(dusk);
  ASSERT_TRUE(front.WaitLog("node 1: Bob left"));
  const int later = CallAs("[DUSK]bob", got);
  ASSERT_GE(later, 0) << got;
  EXPECT_NE(got.find(": Bob, 60 minutes left"), std::string::npos) << got;
  EXPECT_EQ(Players(), 7u);  // the five of the demo game and the two Bobs
  ::close(later);
  ::close(fen);
}

// A board's record is the board's alone: a telnet caller or a plain RLogin
// name that gives it is refused.
TEST_F(RloginFrontTest, ABoardsRecordIsRefusedToTheGamesOwnCallers) {
  std::string got;
  const int dusk = CallAs("[DUSK]Bob", got);
  ASSERT_GE(dusk, 0) << got;
  ::close(dusk);
  ASSERT_TRUE(front.WaitLog("node 1: Bob left"));
  const int plain = Connect(front.rloginPort);
  Send(plain, "\0trov\0Bob\0ansi\0"s);
  EXPECT_NE(ReadUntil(plain, "another board.").find("Bob is a player of another board."), std::string::npos);
  ::close(plain);
  const int telnet = Connect(front.telnetPort);
  ReadUntil(telnet, "What is your name? ");
  Send(telnet, "Bob\r");
  EXPECT_NE(ReadUntil(telnet, "another board.").find("Bob is a player of another board."), std::string::npos);
  ::close(telnet);
  // A plain name of the game's own plays as that player, made without the
  // Y/N question when new.
  for (const char* name : {"Moth", "Newcomer"}) {
    const int fd = CallAs(name, got);
    EXPECT_GE(fd, 0) << got;
    EXPECT_NE(got.find(std::string(": ") + name + ", 60 minutes left"), std::string::npos) << got;
    EXPECT_EQ(got.find("(Y/N)"), std::string::npos);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(Players(), 7u);
}

TEST_F(RloginFrontTest, AnAddressNotNamedIsClosedWithOneLineAndLogged) {
  const int fd = Connect(front.rloginPort, "127.0.0.2");
  if (fd < 0) GTEST_SKIP() << "no connection can be made from 127.0.0.2 here";
  Send(fd, "\0trov\0[DUSK]Bob\0ansi\0"s);
  EXPECT_EQ(ReadUntil(fd, ""), "\x01trovhost: this game server takes no calls from 127.0.0.2.\r\n");
  ::close(fd);
  EXPECT_TRUE(
      front.WaitLog("an RLogin call from 127.0.0.2 was refused: this game server takes no calls from 127.0.0.2\n"));
  EXPECT_EQ(front.seen.find("node 1"), std::string::npos);  // no node claimed for it
}

TEST_F(RloginFrontTest, ABrokenOpeningIsClosedWithOneLineAndLogged) {
  struct Broken {
    std::string bytes;
    bool closeAfter;  // the board hangs up after sending it
    const char* line;
  };
  const std::vector<Broken> cases = {
      {"GET / HTTP/1.0\r\n\r\n", false, "this is not an RLogin opening (it does not start with a NUL)"},
      {"\0trov\0"s + std::string(65, 'x') + "\0ansi\0"s, false,
       "the RLogin server user name is longer than 64 characters"},
      {"\0trov\0Bob\0ansi"s, true, "the connection closed before the end of the terminal type"},
      {"\0trov\0"s, true, "the connection closed before the end of the server user name"},
      {"\0trov\0[DUSK\0ansi\0"s, false, "the board's tag has no closing bracket"},
      {"\0trov\0[DUSK]\0ansi\0"s, false, "the RLogin opening names no player"},
      {"\0trov\0[DUSK]_\0ansi\0"s, false, "no player can be had for [DUSK]_: no player name can be made of \"_\""},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.line);
    const int fd = Connect(front.rloginPort);
    ASSERT_GE(fd, 0);
    Send(fd, c.bytes);
    if (c.closeAfter) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadUntil(fd, ""), "\x01trovhost: "s + c.line + ".\r\n");
    ::close(fd);
    EXPECT_TRUE(front.WaitLog("an RLogin call from 127.0.0.1 was refused: "s + c.line + "\n"));
  }
  EXPECT_EQ(front.seen.find("node 1"), std::string::npos);  // none of them held a node
}

// Keys the board sent in the same packet as the opening are the caller's:
// the menu takes them; a window-size message among them is not a key.
TEST_F(RloginFrontTest, KeysThatCameWithTheOpeningAreTheCallers) {
  const int fd = Connect(front.rloginPort);
  ASSERT_GE(fd, 0);
  Send(fd, "\0trov\0[DUSK]Bob\0ansi\0\xff\xffss\0\x19\0\x50\0\0\0\0w"s);
  const std::string got = ReadUntil(fd, "node  player");
  EXPECT_NE(got.find("Your choice: W\r\n\r\n Who is online\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("line noise"), std::string::npos);
  ::close(fd);
}

// A slow trickle is fine; one that never ends is cut at the deadline.
TEST_F(RloginFrontTest, TheOpeningMayTrickleInButNotForever) {
  const int fd = Connect(front.rloginPort);
  ASSERT_GE(fd, 0);
  for (const char c : "\0trov\0[DUSK]Bob\0ansi\0"s) {
    Send(fd, std::string(1, c));
    ::usleep(100000);
  }
  EXPECT_NE(ReadUntil(fd, "Your choice: ").find(" TROV, node 1: Bob,"), std::string::npos);
  ::close(fd);
  const int stalled = Connect(front.rloginPort);
  ASSERT_GE(stalled, 0);
  Send(stalled, "\0trov\0Bo"s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadUntil(stalled, "", kRloginHandshakeMs + 5000),
            "\x01trovhost: the RLogin opening did not arrive in time before the end of the server user name.\r\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, std::chrono::milliseconds(kRloginHandshakeMs - 3000));
  EXPECT_LT(waited, std::chrono::milliseconds(kRloginHandshakeMs + 2000));
  ::close(stalled);
}

TEST_F(BoardGame, TheBoardsAddressesAreAListOrRepeatedAndOthersAreRefused) {
  Front front;
  front.Start(temp, {"--rlogin-from", "127.0.0.2,127.0.0.3", "--rlogin-from", "127.0.0.4"});
  EXPECT_EQ(front.rloginOn, "127.0.0.1");  // all loopback: the listener is too
  EXPECT_EQ(front.rloginFrom, "127.0.0.2,127.0.0.3,127.0.0.4");
  for (const char* from : {"127.0.0.2", "127.0.0.4"}) {
    const int fd = Connect(front.rloginPort, from);
    if (fd < 0) GTEST_SKIP() << "no connection can be made from " << from << " here";
    Send(fd, "\0trov\0[DUSK]Bob\0ansi\0"s);
    EXPECT_NE(ReadUntil(fd, "Your choice: ").find(": Bob, 60 minutes left"), std::string::npos) << from;
    ::close(fd);
    EXPECT_TRUE(front.WaitLog("Bob left"));
    front.seen.clear();
  }
  // 127.0.0.1 is no longer among them once others are named.
  const int fd = Connect(front.rloginPort);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadUntil(fd, ""), "\x01trovhost: this game server takes no calls from 127.0.0.1.\r\n");
  ::close(fd);
}

TEST_F(BoardGame, AnAddressOfAnotherMachineListensOnEveryAddress) {
  Front front;
  front.Start(temp, {"--rlogin-from", "192.0.2.7,127.0.0.1"});
  EXPECT_EQ(front.rloginOn, "0.0.0.0");
  EXPECT_EQ(front.rloginFrom, "192.0.2.7,127.0.0.1");
}

// A front may be a game server only: --rlogin without --port.
TEST_F(BoardGame, AFrontMayTakeRloginCallsAlone) {
  Front front;
  front.Start(temp, {"--nodes", "1"}, false);
  const int fd = Connect(front.rloginPort);
  ASSERT_GE(fd, 0);
  Send(fd, "\0trov\0[DUSK]Bob\0ansi\0"s);
  EXPECT_NE(ReadUntil(fd, "Your choice: ").find(" TROV, node 1: Bob, 60 minutes left"), std::string::npos);
  ::close(fd);
}

TEST_F(BoardGame, TheServeCommandLineSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"serve", "game"},
       "trovhost serve: --port P (telnet), --rlogin P (RLogin) or --web P (a web page) is needed (0 picks a free "
       "port)\n"},
      {{"serve", "game", "--web", "0", "--web-address"}, "trovhost serve: --web-address needs a value\n"},
      {{"serve", "game", "--web", "0", "--web-files"}, "trovhost serve: --web-files needs a value\n"},
      {{"serve", "game", "--port", "0", "--rlogin-from", "127.0.0.1"},
       "trovhost serve: --rlogin-from is for --rlogin P\n"},
      {{"serve", "game", "--rlogin", "0", "--rlogin-from", "127.0.0.1,board.example"},
       "trovhost serve: --rlogin-from: board.example is not an IPv4 address\n"},
      {{"serve", "game", "--rlogin", "0", "--rlogin-from"},
       "trovhost serve: --rlogin-from needs an address (or a comma list of them)\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunIn(temp.path, c.args, "", {}, TROV_HOST);
    EXPECT_EQ(run.exitCode, 2) << c.err;
    EXPECT_EQ(run.err, c.err);
  }
  for (const char* option : {"--rlogin", "--web"}) {
    const ProgramRun bad = RunIn(temp.path, {"serve", "game", option, "70000"}, "", {}, TROV_HOST);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find(option), std::string::npos) << bad.err;
  }
}

}  // namespace
