// The sysop's console in the browser, below its WebSocket: the secret
// before anything else, the lists it gives (the same routines as the
// sysop's commands), a node's screen watched and its console keys, and a
// change to a player that a visit's rewrite at the same time never undoes.
#include "trovhost/web_console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostfiles/player.h"
#include "tests/support/caller_run.h"
#include "tests/support/game_dir.h"
#include "trovhost/node_claims.h"
#include "trovhost/player_edit.h"
#include "trovhost/trovhost.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 15000;

const std::vector<HostPlayer> kPlayers = {{"Moth", 12, 85, 120, 4, 15000, 0},
                                          {"Grimwald", 30, 400, 450, 11, 990000, 0}};
const std::string kSecret(64, 'e');

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A game directory with two players, their host files, and a session of
// the console on it.
struct ConsoleGame {
  TempDir dir;
  ConsoleSession session;
  ConsoleGame() {
    dir.Write("player.dat", PlayerFileBytes(kPlayers));
    dir.Write("lognow.txt", CrLf({" ", "`%  The day begins in town.", "`2Moth found \x9b 4 gems."}));
    dir.Write("trovdm.dat", CrLf({TodayText(), "Moth"}));
    dir.Write("mail2.dat", CrLf({"`7 A letter for Grimwald"}));
    session.dir = dir.path;
    session.secret = kSecret;
    session.hostProgram = TROV_HOST;
  }
  ConsoleOut Send(const std::string& message) {
    ConsoleOut out;
    ConsoleReceive(session, message, out);
    return out;
  }
  std::string Answer(const std::string& message) {
    ConsoleOut out = Send(message);
    EXPECT_FALSE(out.close) << message;
    EXPECT_EQ(out.texts.size(), 1u) << message;
    return out.texts.empty() ? "" : out.texts.front();
  }
  void Admit() { ASSERT_EQ(Answer("auth " + kSecret), "{\"type\":\"welcome\"}"); }
};

TEST(WebConsole, NothingButTheSecretOpensIt) {
  std::string wrongAtTheEnd = kSecret;
  wrongAtTheEnd.back() = 'f';
  struct Case {
    const char* what;
    std::string first;
    const char* reason;
  };
  const Case cases[] = {
      {"a request before the secret", "nodes", "refused: no secret"},
      {"an empty secret", "auth ", "refused: no secret"},
      {"a wrong secret", "auth 0123", "refused: wrong secret"},
      {"a secret wrong in its last digit", "auth " + wrongAtTheEnd, "refused: wrong secret"},
      {"the secret and more", "auth " + kSecret + " ", "refused: wrong secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleGame game;
    ConsoleOut out = game.Send(c.first);
    EXPECT_TRUE(out.close);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_TRUE(out.texts.empty()) << "nothing is answered";
    EXPECT_FALSE(game.session.admitted);
  }
  {
    SCOPED_TRACE("a console whose secret could not be kept");
    ConsoleGame game;
    game.session.secret.clear();
    EXPECT_TRUE(game.Send("auth ").close);
  }
  ConsoleGame game;
  game.Admit();
  EXPECT_TRUE(Has(game.Answer("players"), "\"name\":\"Grimwald\""));
}

// The address is printed whole once, when the secret is made; later starts
// name the file that keeps it instead.
TEST(WebConsole, TheFrontPrintsTheAddressWithItsSecretOnce) {
  TempDir state;
  const char* before = std::getenv("XDG_STATE_HOME");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("XDG_STATE_HOME", state.path.c_str(), 1);
  ::unsetenv("STATE_DIRECTORY");
  testing::internal::CaptureStdout();
  const std::string made = ConsoleOpen("127.0.0.1", 8023);
  const std::string first = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  const std::string read = ConsoleOpen("127.0.0.1", 8023);
  const std::string second = testing::internal::GetCapturedStdout();
  ASSERT_EQ(::chmod((state.path + "/trovhost").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  const std::string refused = ConsoleOpen("127.0.0.1", 8023);
  const std::string why = testing::internal::GetCapturedStderr();
  if (before != nullptr) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  ASSERT_EQ(made.size(), 64u);
  EXPECT_EQ(first, "console: http://127.0.0.1:8023/console#" + made + "\n");
  EXPECT_EQ(read, made);
  EXPECT_EQ(second, "console: http://127.0.0.1:8023/console (its secret, after the #, is in " + state.path +
                        "/trovhost/console-secret)\n");
  EXPECT_FALSE(Has(second, made)) << "printed once";
  EXPECT_EQ(refused, "") << "a directory others may enter keeps the console shut";
  EXPECT_TRUE(Has(why, "may be read by others")) << why;
}

TEST(WebConsole, OnlyItsOwnPageMayOpenTheWebSocket) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8023", "127.0.0.1:8023", true},
      {"https://board.example.org", "board.example.org", true},
      {"http://127.0.0.1:8024", "127.0.0.1:8023", false},
      {"http://evil.example", "127.0.0.1:8023", false},
      {"http://127.0.0.1:8023.evil.example", "127.0.0.1:8023", false},
      {"null", "127.0.0.1:8023", false},
      {"", "127.0.0.1:8023", false},
      {"http://", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleOriginAllowed(c.origin, c.host), c.allowed) << c.origin << " " << c.host;
}

TEST(WebConsole, TextOfTheGamesFilesBecomesJson) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a \"quote\" \\ back"), "\"a \\\"quote\\\" \\\\ back\"");
  EXPECT_EQ(JsonString("\x1b[2J\r\n"), "\"\\u001b[2J\\u000d\\u000a\"") << "no control reaches the page raw";
  EXPECT_EQ(JsonString("\xc9\xcd\xbb \x9b"), "\"\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97 \xc2\xa2\"")
      << "code page 437 as UTF-8";
}

TEST(WebConsole, GivesTheListsOfTheSysopsCommands) {
  ConsoleGame game;
  game.Admit();
  const std::string players = game.Answer("players");
  EXPECT_EQ(players,
            "{\"type\":\"players\",\"rows\":["
            "{\"number\":1,\"name\":\"Moth\",\"level\":12,\"hp\":85,\"maxhp\":120,\"gems\":4,\"gold\":15000,"
            "\"status\":0},"
            "{\"number\":2,\"name\":\"Grimwald\",\"level\":30,\"hp\":400,\"maxhp\":450,\"gems\":11,\"gold\":990000,"
            "\"status\":0}]}");
  const std::string grim = game.Answer("player 2");
  EXPECT_TRUE(Has(grim, "\"type\":\"player\",\"number\":2,\"name\":\"Grimwald\"")) << grim;
  EXPECT_TRUE(Has(grim, "\"online\":false")) << grim;
  EXPECT_TRUE(Has(grim, "\"mail\":[\"`7 A letter for Grimwald\"]")) << grim;
  EXPECT_TRUE(Has(game.Answer("player 3"), "\"type\":\"error\"")) << "no third player";
  EXPECT_EQ(game.Answer("news"),
            "{\"type\":\"text\",\"name\":\"news\",\"lines\":[\" \",\"`%  The day begins in town.\","
            "\"`2Moth found \xc2\xa2 4 gems.\"]}");
  EXPECT_EQ(game.Answer("daily"),
            "{\"type\":\"text\",\"name\":\"daily\",\"lines\":[\"" + TodayText() + "\",\"Moth\"]}");
  EXPECT_TRUE(Has(game.Answer("bogus"), "\"type\":\"error\""));

  // Who is online: the rows of `trovhost nodes`, kept current.
  EXPECT_EQ(game.Answer("nodes"), "{\"type\":\"nodes\",\"rows\":[]}");
  HeldClaims held;
  held.dir = game.dir.path;
  ASSERT_TRUE(ClaimNode(held, 3));
  int onNode = 0;
  ASSERT_EQ(ClaimPlayer(held, 2, "Grimwald", onNode), ClaimTake::kTaken);
  const std::string nodes = game.Answer("nodes");
  EXPECT_TRUE(Has(nodes, "{\"node\":\"3\",\"onNode\":3,\"player\":\"Grimwald\",\"where\":\"logging in\"")) << nodes;
  EXPECT_TRUE(Has(game.Answer("player 2"), "\"online\":true"));
  // The same rows make the sysop's list.
  const std::vector<std::string> lines = WhoIsOnline(game.dir.path, ShownTo::kTerminal);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("   3  Grimwald")) << lines[1];
  ReleaseClaims(held);
  EXPECT_EQ(game.Answer("nodes"), "{\"type\":\"nodes\",\"rows\":[]}");
}

TEST(WebConsole, ChangesAPlayerThroughTrovhostSet) {
  ConsoleGame game;
  game.Admit();
  const std::string changed = game.Answer("set 2 gems=9 gold=5 name=Grim the Old");
  EXPECT_EQ(changed, "{\"type\":\"set\",\"ok\":true,\"text\":\"player 2 changed\"}");
  const std::string record = RecordAt(game.dir.Read("player.dat"), 1);
  EXPECT_EQ(GemsOf(record), 9);
  EXPECT_EQ(GoldOf(record), 5);
  EXPECT_EQ(record.substr(0, 13), std::string("\x0cGrim the Old", 13)) << "a name with blanks, the rest of the line";
  EXPECT_EQ(RecordAt(game.dir.Read("player.dat"), 0), RecordBytes(kPlayers[0], 1)) << "the other player untouched";
  EXPECT_FALSE(game.dir.Exists("Player.DaX")) << "the lock is given back";
  struct Case {
    const char* request;
    const char* text;
  };
  const Case refused[] = {{"set 3 gems=1", "no player 3"},
                          {"set 2 wings=1", "unknown field wings"},
                          {"set 2 gems=many", "bad value for gems: many"},
                          {"set 2", "set takes N FIELD=VALUE ..."}};
  const std::string before = game.dir.Read("player.dat");
  for (const Case& c : refused) {
    const std::string answer = game.Answer(c.request);
    EXPECT_TRUE(Has(answer, c.text)) << c.request << ": " << answer;
    EXPECT_FALSE(Has(answer, "\"ok\":true")) << c.request;
  }
  EXPECT_EQ(game.dir.Read("player.dat"), before) << "a refused change writes nothing";
}

// A visit rewrites its player's record again and again (the module's own
// read and rewrite, under the player file's lock) while the sysop changes
// another player: every one of the visit's updates is still there at the
// end, and the sysop's last change too.
TEST(WebConsole, AVisitsRewritesAtTheSameTimeAreNeverLost) {
  constexpr int kVisitRewrites = 150;
  constexpr int kSysopChanges = 150;
  TempDir dir;
  dir.Write("player.dat", PlayerFileBytes(kPlayers));
  const pid_t visit = ::fork();
  ASSERT_GE(visit, 0);
  if (visit == 0) {
    if (::chdir(dir.path.c_str()) != 0) ::_exit(2);
    for (int i = 0; i < kVisitRewrites; ++i) {
      PlayerRecord moth;
      ReadPlayer(moth, "Moth");
      moth.SetGold(moth.Gold() + 1);
      WritePlayer(moth, "Moth");
    }
    ::_exit(0);
  }
  {
    InDirectory in(dir.path);
    for (int i = 1; i <= kSysopChanges; ++i) {
      std::string problem;
      EXPECT_EQ(SetPlayerFields(2, {"gems=" + std::to_string(i)}, problem), EditResult::kChanged) << problem;
    }
  }
  const ChildEnd end = WaitChildFor(visit, 60000);
  ASSERT_EQ(end.exitCode, 0);
  const std::string file = dir.Read("player.dat");
  EXPECT_EQ(GoldOf(RecordAt(file, 0)), kPlayers[0].gold + kVisitRewrites) << "the visit's updates all kept";
  EXPECT_EQ(GemsOf(RecordAt(file, 1)), kSysopChanges) << "and the sysop's";
}

// The watched node: its screen as the console draws it, and the sysop's
// keys at its console (the status line, then back to the BBS).
struct WatchedNode {
  ConsoleGame game;
  CallerRun run;
  std::string screen;  // what the page was sent for the screen so far
  bool ended = false;
  WatchedNode() {
    DropLines drop;
    drop.port = "1";
    game.dir.Write("INFO.1", DropFileText(drop));
    run = StartCaller(game.dir.path, {"1"}, "");
  }
  ~WatchedNode() {
    if (run.pid > 0) {
      ::kill(run.pid, SIGKILL);
      FinishCaller(run);
    }
  }
  WatchedNode(const WatchedNode&) = delete;
  WatchedNode& operator=(const WatchedNode&) = delete;
  // Asks to watch until the visit has published its screen.
  bool Watch() {
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(kWaitMs)) {
      ConsoleOut out = game.Send("watch 1");
      if (!out.texts.empty() && out.texts[0] == "{\"type\":\"watching\",\"node\":1}") return true;
      ::usleep(20000);
    }
    return false;
  }
  bool Sees(const std::string& text) {
    const auto start = Clock::now();
    while (!Has(screen, text) && !ended) {
      if (Clock::now() - start > std::chrono::milliseconds(kWaitMs)) return false;
      pollfd wait{ConsoleWatchFd(game.session), POLLIN, 0};
      if (wait.fd < 0 || ::poll(&wait, 1, 50) <= 0) continue;
      ConsoleOut out;
      ConsoleWatchReadable(game.session, out);
      screen += out.screen;
      for (const std::string& t : out.texts) ended = ended || t == "{\"type\":\"watch-ended\",\"node\":1}";
    }
    return Has(screen, text);
  }
};

TEST(WebConsole, WatchesANodeAndTypesAtItsConsole) {
  WatchedNode node;
  node.game.Admit();
  EXPECT_TRUE(Has(node.game.Answer("keys x"), "no node is watched"));
  ASSERT_TRUE(node.Watch());
  ASSERT_TRUE(node.Sees("Well?")) << node.screen;
  EXPECT_TRUE(Has(node.screen, "\x1b[")) << "drawn with the terminal's colours and moves";
  // F1 as the browser's terminal sends it, through the console's decoder.
  EXPECT_TRUE(node.game.Send("keys \x1bOP").texts.empty());
  EXPECT_TRUE(node.Sees("F1-Statline")) << "the status line, as at the node's console";
  EXPECT_TRUE(node.game.Send("key F10").texts.empty());
  node.Sees("a text never shown");
  EXPECT_TRUE(node.ended) << "F10 sends the caller back to the BBS: the visit ends";
  EXPECT_EQ(ConsoleWatchFd(node.game.session), -1);
  ProgramRun end = FinishCaller(node.run);
  node.run.pid = -1;
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_TRUE(Has(node.game.Answer("watch 1"), "no visit on node 1"));
  EXPECT_TRUE(Has(node.game.Answer("key F13"), "no key F13"));
}

TEST(WebConsole, DecodesAWholeWriteOfTheTerminalAsTheConsoleDoes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string codes;
  };
  const Case cases[] = {
      {"letters and Enter", "ab\r", "ab\r"},
      {"F2 (SS3)", "\x1bOQ", std::string("\0", 1) + static_cast<char>(kScanF1 + 1)},
      {"F10 (CSI)", "\x1b[21~", std::string("\0", 1) + static_cast<char>(kScanF10)},
      {"F7 F8", "\x1b[18~\x1b[19~",
       std::string("\0", 1) + static_cast<char>(kScanF1 + 6) + '\0' + static_cast<char>(kScanF1 + 7)},
      {"a lone ESC at the end", "\x1b", "\x1b"},
      {"UTF-8 to code page 437", "\xc2\xa2", "\x9b"},
      {"DEL is Backspace", "\x7f", "\b"},
  };
  KeyboardReset();
  KeyboardInject("q");
  for (const Case& c : cases) EXPECT_EQ(KeyboardDecodeWhole(c.bytes), c.codes) << c.what;
  EXPECT_EQ(KeyboardDecodeWhole(std::string(300, 'z')), std::string(300, 'z')) << "a long paste loses nothing";
  EXPECT_TRUE(KeyboardHasKey(0)) << "the console's own keyboard is left as it was";
  KeyboardReset();
}

}  // namespace
