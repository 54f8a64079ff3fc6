// The local screen shared over the node's socket: the frame format on its
// own, then the real program with a caller on its standard input and output
// and watchers connected as `trovhost watch` connects: what they see, the
// sysop's keys they send, watchers coming and going, one that stops reading,
// peers that are refused, and the socket's life from start to every end.
#include "platform/console/screen_share.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "tests/support/caller_run.h"
#include "tests/support/command_line.h"
#include "tests/support/game_dir.h"
#include "tests/support/own_namespaces.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kF1 = std::string("\0", 1) + static_cast<char>(kScanF1);
const std::string kF2 = std::string("\0", 1) + static_cast<char>(kScanF1 + 1);
const std::string kF7 = std::string("\0", 1) + static_cast<char>(kScanF1 + 6);
const std::string kF8 = std::string("\0", 1) + static_cast<char>(kScanF1 + 7);
const std::string kF10 = std::string("\0", 1) + static_cast<char>(kScanF10);
constexpr int kWaitMs = 10000;

std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string RowOf(const TextScreen& screen, int row) {
  std::string text;
  for (int column = 0; column < kScreenColumns; ++column)
    text.push_back(static_cast<char>(screen.cells[static_cast<std::size_t>((row - 1) * kScreenColumns + column)].ch));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool ScreenShows(const TextScreen& screen, const std::string& text) {
  for (int row = 1; row <= kScreenRows; ++row)
    if (RowOf(screen, row).find(text) != std::string::npos) return true;
  return false;
}

// What a directory holds (nothing when it cannot be read).
std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(path, error)) names.push_back(e.path().filename().string());
  return names;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A group's directory set where the tests run is not theirs: the cases
// that want one set their own.
[[maybe_unused]] const bool kGroupDirectoryUnset = ::unsetenv("TROV_SHARE_DIR") == 0;

// Every test has a runtime directory of its own, which the program run
// from it inherits: the sockets of tests that run at once never meet.
struct PrivateRuntime {
  TempDir dir;
  PrivateRuntime() { ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1); }
};

std::string ScreenText(const TextScreen& screen) {
  std::string text;
  for (int row = 1; row <= kScreenRows; ++row) text += RowOf(screen, row) + "\n";
  return text;
}

// A watcher as `trovhost watch` is one: connected to the node's socket,
// reading frames, sending PC key codes.
struct Watcher {
  int fd = -1;
  std::string inbox;
  TextScreen screen;
  bool cursorShown = false;
  int frames = 0;
  bool closed = false;
  bool broken = false;

  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { Close(); }

  bool Connect(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Takes in what has arrived, waiting up to `ms` for the first bytes.
  void Read(int ms) {
    if (closed || fd < 0) return;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, ms) <= 0) return;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      closed = true;
      return;
    }
    if (n < 0) return;
    inbox.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (true) {
      bool bad = false;
      const std::size_t used = ShareReadFrame(reinterpret_cast<const std::uint8_t*>(inbox.data()) + at,
                                              inbox.size() - at, screen, cursorShown, bad);
      broken = broken || bad;
      if (bad || used == 0) break;
      at += used;
      ++frames;
    }
    inbox.erase(0, at);
  }
  bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) {
    const auto start = Clock::now();
    while (!done()) {
      if (closed || broken || MsSince(start) > ms) return false;
      Read(50);
    }
    return true;
  }
  bool WaitForText(const std::string& text, int ms = kWaitMs) {
    return WaitFor([&] { return ScreenShows(screen, text); }, ms);
  }
  // Reads until the publisher closes the connection.
  bool ReadToEnd(int ms = kWaitMs) {
    const auto start = Clock::now();
    while (!closed && !broken && MsSince(start) <= ms) Read(50);
    return closed;
  }
  void Send(const std::string& codes) const {
    ASSERT_EQ(::send(fd, codes.data(), codes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(codes.size()));
  }
};

// Waits until what came out of `fd` (gathered in `sent`) holds `text`.
bool SeenOn(int fd, std::string& sent, const std::string& text, int ms = kWaitMs) {
  const auto start = Clock::now();
  while (sent.find(text) == std::string::npos) {
    if (MsSince(start) > ms) return false;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    sent.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

const std::vector<HostPlayer> kPlayers = {{"Moth", 12, 85, 120, 4, 15000, 0},
                                          {"Grimwald", 30, 400, 450, 11, 990000, 0}};

// A game directory with a caller on COM1 (standard input and output) for
// node 1, and the visit running in it.
struct WatchedVisit {
  PrivateRuntime runtime;
  TempDir dir;
  CallerRun run;
  std::string sent;  // what the caller was sent so far
  std::string socketPath;

  explicit WatchedVisit(const std::vector<std::string>& env = {}, bool start = true) {
    dir.Write("player.dat", PlayerFileBytes(kPlayers));
    DropLines drop;
    drop.port = "1";
    dir.Write("INFO.1", DropFileText(drop));
    socketPath = ShareSocketPath(dir.path, 1);
    if (start) Start(env);
  }
  ~WatchedVisit() {
    if (run.pid > 0) {
      ::kill(run.pid, SIGKILL);
      FinishCaller(run);
    }
  }
  void Start(const std::vector<std::string>& env = {}) { run = StartCaller(dir.path, {"1"}, "", env); }
  void Type(const std::string& keys) const {
    ASSERT_EQ(::write(run.in, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits until the caller was sent `text`.
  bool CallerSees(const std::string& text, int ms = kWaitMs) { return SeenOn(run.out, sent, text, ms); }
  bool SocketAppears(int ms = kWaitMs) const {
    const auto start = Clock::now();
    while (!PathExists(socketPath)) {
      if (MsSince(start) > ms) return false;
      ::usleep(5000);
    }
    return true;
  }
  ProgramRun Finish(int limitMs = 30000) {
    ProgramRun end = FinishCaller(run, limitMs);
    end.out = sent + end.out;
    return end;
  }
};

// ---------------------------------------------------------------------------
// The frame on its own

TEST(ShareFrame, RoundTripAndBrokenStreams) {
  TextScreen screen;
  screen.mode = kModeMono;
  screen.cursorColumn = 80;
  screen.cursorRow = 25;
  for (std::size_t i = 0; i < screen.cells.size(); ++i)
    screen.cells[i] = ScreenCell{static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13 + 1)};
  ShareFrame frame{};
  ShareEncodeFrame(screen, frame);

  TextScreen back;
  bool shown = false, bad = false;
  ASSERT_EQ(ShareReadFrame(frame.data(), frame.size(), back, shown, bad), kShareFrameBytes);
  EXPECT_FALSE(bad);
  EXPECT_TRUE(shown);
  EXPECT_EQ(back.cells, screen.cells);
  EXPECT_EQ(back.mode, kModeMono);
  EXPECT_EQ(back.cursorColumn, 80);
  EXPECT_EQ(back.cursorRow, 25);

  // Two frames back to back: the first is taken, and only the first.
  std::vector<std::uint8_t> two(frame.begin(), frame.end());
  two.insert(two.end(), frame.begin(), frame.end());
  EXPECT_EQ(ShareReadFrame(two.data(), two.size(), back, shown, bad), kShareFrameBytes);

  const struct {
    const char* what;
    std::size_t size;
    std::size_t at;  // a byte changed, or npos
    bool bad;
  } cases[] = {
      {"nothing yet", 0, std::string::npos, false},
      {"half the magic", 2, std::string::npos, false},
      {"the header only", kShareHeaderBytes, std::string::npos, false},
      {"all but the last cell", kShareFrameBytes - 1, std::string::npos, false},
      {"a wrong magic, seen early", 3, 1, true},
      {"a wrong length", kShareFrameBytes, 5, true},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.size));
    if (c.at != std::string::npos) bytes[c.at] ^= 0x55;
    EXPECT_EQ(ShareReadFrame(bytes.data(), bytes.size(), back, shown, bad), 0u) << c.what;
    EXPECT_EQ(bad, c.bad) << c.what;
  }
}

// A cursor out of the screen's bounds in a frame is brought back inside.
TEST(ShareFrame, CursorIsKeptOnTheScreen) {
  ShareFrame frame{};
  ShareEncodeFrame(TextScreen{}, frame);
  frame[kShareHeaderBytes] = 0;
  frame[kShareHeaderBytes + 1] = 200;
  TextScreen back;
  bool shown = false, bad = false;
  ASSERT_EQ(ShareReadFrame(frame.data(), frame.size(), back, shown, bad), kShareFrameBytes);
  EXPECT_EQ(back.cursorColumn, 1);
  EXPECT_EQ(back.cursorRow, kScreenRows);
}

// ---------------------------------------------------------------------------
// The real program

TEST(ScreenShare, TheWatcherSeesTheLocalScreen) {
  WatchedVisit visit;
  ASSERT_TRUE(visit.SocketAppears());
  struct stat st {};
  ASSERT_EQ(::lstat(visit.socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner may connect";

  Watcher watcher;
  ASSERT_TRUE(watcher.Connect(visit.socketPath));
  watcher.Read(2000);
  EXPECT_GE(watcher.frames, 1) << "a frame at once on connecting";
  ASSERT_TRUE(visit.CallerSees(" Well?"));
  ASSERT_TRUE(watcher.WaitForText(" Well?")) << ScreenText(watcher.screen);
  for (const char* line : {"Enter Duskmire", "Run for your Life!!", "You stand outside a huge house"}) {
    EXPECT_NE(visit.sent.find(line), std::string::npos) << line;
    EXPECT_TRUE(ScreenShows(watcher.screen, line)) << line << "\n" << ScreenText(watcher.screen);
  }
  const std::string status = RowOf(watcher.screen, kScreenRows);
  EXPECT_NE(status.find("MARY MOTH"), std::string::npos) << status;
  EXPECT_NE(status.find("Node 1"), std::string::npos) << status;
  EXPECT_EQ(watcher.screen.mode, kModeCo80);
  EXPECT_TRUE(watcher.cursorShown);
  // The cursor waits behind the prompt, as on the console.
  EXPECT_EQ(RowOf(watcher.screen, watcher.screen.cursorRow).substr(0, 6), " Well?");

  visit.Type("2\rx");
  ProgramRun end = visit.Finish();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_TRUE(watcher.ReadToEnd()) << "the connection ends with the visit";
  EXPECT_FALSE(watcher.broken);
  EXPECT_FALSE(PathExists(visit.socketPath)) << "the socket is removed";
}

// The sysop's keys from a watcher act as the console's: F1 switches the
// status line, F7 and F8 change the time left, F2 opens the chat, typing
// reaches the caller, ESC ends the chat, and F10 sends the caller back.
TEST(ScreenShare, KeysFromTheWatcherActAsLocalKeys) {
  WatchedVisit visit;
  ASSERT_TRUE(visit.SocketAppears());
  Watcher watcher;
  ASSERT_TRUE(watcher.Connect(visit.socketPath));
  ASSERT_TRUE(watcher.WaitForText(" Well?"));

  // The time left stands in columns 70-78 of the status line ("    59:59").
  auto minutesLeft = [&] {
    const std::string status = RowOf(watcher.screen, kScreenRows);
    return status.size() >= 78 ? std::stoi(status.substr(69, 6)) : -1;
  };
  const struct {
    const char* what;
    std::string key;
    std::function<bool()> shows;
  } keys[] = {
      {"F1: the sysop's keys", kF1, [&] { return ScreenShows(watcher.screen, "F1-Statline, F2-Chat"); }},
      {"F1 again: the caller", kF1, [&] { return ScreenShows(watcher.screen, "MARY MOTH"); }},
      {"F7: two minutes more", kF7, [&] { return minutesLeft() == 61; }},
      {"F8: two minutes less", kF8, [&] { return minutesLeft() == 59; }},
      {"F8 again", kF8, [&] { return minutesLeft() == 57; }},
  };
  for (const auto& k : keys) {
    watcher.Send(k.key);
    EXPECT_TRUE(watcher.WaitFor(k.shows)) << k.what << "\n" << ScreenText(watcher.screen);
  }

  watcher.Send(kF2);
  EXPECT_TRUE(visit.CallerSees("With a blinding FLASH! A higher power appears before you!"));
  watcher.Send("Hello from the sysop");
  EXPECT_TRUE(visit.CallerSees("Hello from the sysop")) << "every key, though all came at once";
  EXPECT_TRUE(watcher.WaitForText("Hello from the sysop"));
  watcher.Send("\x1b");
  EXPECT_TRUE(watcher.WaitFor([&] { return !ScreenShows(watcher.screen, "Hello from the sysop"); }))
      << "ESC ends the chat, which clears its rows";
  // Out of the chat, the caller's keys drive the menus again (the chat's
  // return shows as a "." in the answer, taken back with a backspace).
  visit.Type("\b1\r");
  EXPECT_TRUE(visit.CallerSees("Look around the Duskmire"));
  EXPECT_TRUE(watcher.WaitForText("Look around the Duskmire")) << ScreenText(watcher.screen);

  // An extended key split across two sends is still one key (else its scan
  // code would arrive as a "D" and the caller would stay).
  watcher.Send(std::string("\0", 1));
  ::usleep(100000);
  watcher.Send(std::string(1, static_cast<char>(kScanF10)));
  ProgramRun end = visit.Finish();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_NE(end.out.find("Returning TO BBS, please stAND-by...."), std::string::npos) << "F10 sent the caller back";
  EXPECT_TRUE(watcher.ReadToEnd());
  EXPECT_FALSE(PathExists(visit.socketPath));
}

// Watchers join and leave while the visit runs; each one that joins gets
// the current screen at once, and one leaving disturbs neither the others
// nor the visit.
TEST(ScreenShare, WatchersComeAndGo) {
  WatchedVisit visit;
  ASSERT_TRUE(visit.SocketAppears());
  Watcher first;
  ASSERT_TRUE(first.Connect(visit.socketPath));
  ASSERT_TRUE(first.WaitForText(" Well?"));
  {
    Watcher second;
    ASSERT_TRUE(second.Connect(visit.socketPath));
    ASSERT_TRUE(second.WaitForText(" Well?"));
    second.Send(kF1);
    EXPECT_TRUE(first.WaitForText("F1-Statline")) << "a key from the second shows on the first";
    EXPECT_TRUE(second.WaitForText("F1-Statline"));
  }  // the second leaves
  first.Send(kF1);
  EXPECT_TRUE(first.WaitForText("MARY MOTH"));
  Watcher third;
  ASSERT_TRUE(third.Connect(visit.socketPath));
  EXPECT_TRUE(third.WaitForText("MARY MOTH")) << "the screen as it is now";
  EXPECT_TRUE(third.WaitForText(" Well?"));
  third.Close();
  first.Close();

  visit.Type("1\r");
  EXPECT_TRUE(visit.CallerSees("Look around the Duskmire")) << "the visit goes on with no one watching";
  Watcher fourth;
  ASSERT_TRUE(fourth.Connect(visit.socketPath));
  EXPECT_TRUE(fourth.WaitForText("Look around the Duskmire"));
  fourth.Send(kF10);
  EXPECT_EQ(visit.Finish().exitCode, 0);
}

// A watcher that stops reading: the others still get every change at once
// and the caller is served as ever; frames for the stalled one are dropped
// rather than queued, and once it reads again it gets the latest screen.
TEST(ScreenShare, AStalledWatcherSlowsNoOne) {
  WatchedVisit visit;
  ASSERT_TRUE(visit.SocketAppears());
  Watcher stalled;
  ASSERT_TRUE(stalled.Connect(visit.socketPath));
  Watcher active;
  ASSERT_TRUE(active.Connect(visit.socketPath));
  ASSERT_TRUE(active.WaitForText(" Well?"));

  constexpr int kSwitches = 60;  // each a new screen, far more than a socket holds
  for (int i = 0; i < kSwitches; ++i) {
    active.Send(kF1);
    const std::string want = i % 2 == 0 ? "F1-Statline" : "MARY MOTH";
    ASSERT_TRUE(active.WaitForText(want, 2000)) << "switch " << i << "\n" << ScreenText(active.screen);
    ::usleep(35000);  // past the frame rate, so each switch is a frame of its own
  }
  visit.Type("1\r");
  EXPECT_TRUE(visit.CallerSees("Look around the Duskmire", 2000));
  EXPECT_TRUE(active.WaitForText("Look around the Duskmire", 2000));

  // Reading again, it catches up with the screen as it is now.
  const auto start = Clock::now();
  while (stalled.screen.cells != active.screen.cells && MsSince(start) < kWaitMs) {
    stalled.Read(20);
    active.Read(0);
  }
  EXPECT_EQ(ScreenText(stalled.screen), ScreenText(active.screen)) << "the latest screen reached it";
  EXPECT_FALSE(stalled.broken) << "frames stay whole";
  EXPECT_GE(active.frames, kSwitches);
  EXPECT_LT(stalled.frames, kSwitches / 2) << "frames it could not take were dropped, not queued";

  visit.Type("3\rx");
  EXPECT_EQ(visit.Finish().exitCode, 0);
}

// Only the owner of the game directory is served: another user cannot
// open the socket, and a peer of another user that does get through (here
// root, in a directory someone else owns) is closed without a frame.
TEST(ScreenShare, PeersOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const struct {
    const char* what;
    bool dirOfNobody;  // the game directory belongs to nobody; root connects
    bool asNobody;     // nobody connects to root's directory
  } cases[] = {
      {"root in nobody's directory", true, false},
      {"nobody in root's directory", false, true},
  };
  for (const auto& c : cases) {
    WatchedVisit visit({}, false);
    if (c.dirOfNobody) {
      ASSERT_EQ(::chown(visit.dir.path.c_str(), kNobodyUid, kNobodyUid), 0);
    }
    visit.Start();
    ASSERT_TRUE(visit.SocketAppears()) << c.what;
    ASSERT_TRUE(visit.CallerSees(" Well?")) << c.what;
    const std::string path = visit.socketPath;
    // The child exits 0 when it was refused: no connection, or one closed
    // before any byte arrived.
    ChildEnd refused = RunChild([&] {
      if (c.asNobody && (::setgid(kNobodyUid) != 0 || ::setuid(kNobodyUid) != 0)) ::_exit(3);
      Watcher peer;
      if (!peer.Connect(path)) ::_exit(0);
      peer.Read(2000);
      ::_exit(peer.closed && peer.frames == 0 ? 0 : 1);
    });
    EXPECT_EQ(refused.exitCode, 0) << c.what;
    if (!c.dirOfNobody) {
      Watcher owner;
      ASSERT_TRUE(owner.Connect(path));
      EXPECT_TRUE(owner.WaitForText(" Well?")) << c.what << ": the owner is still served";
    }
    visit.Type("2\rx");
    EXPECT_EQ(visit.Finish().exitCode, 0) << c.what;
  }
}

// Where the sockets live: the user's runtime directory when it is fit for
// it, else a private directory under /tmp; never the game directory.  Each
// case runs in a child, with the environment it names.
TEST(ScreenShareRuntime, TheSocketLivesInAPrivateLocalDirectory) {
  TempDir game;
  TempDir usable;  // mkdtemp: mode 0700, ours
  TempDir open;
  ASSERT_EQ(::chmod(open.path.c_str(), 0755), 0);
  usable.Write("file", "");
  const std::string aFile = usable.File("file");  // kept: the case holds only its characters
  const std::string fallback = "/tmp/trovdm-" + std::to_string(::geteuid());
  // The cases make the /tmp directory; one made here is taken away again.
  struct RemovedAfter {
    std::string path;
    bool made = !PathExists(path);
    ~RemovedAfter() {
      if (made) ::rmdir(path.c_str());  // only while empty: a visit of this user may have come to use it
    }
  } removed{fallback};
  const struct {
    const char* what;
    const char* xdg;  // nullptr: unset
    std::string wantDir;
  } cases[] = {
      {"XDG_RUNTIME_DIR of ours, closed to others", usable.path.c_str(), usable.path},
      {"XDG_RUNTIME_DIR open to others", open.path.c_str(), fallback},
      {"XDG_RUNTIME_DIR relative", "run", fallback},
      {"XDG_RUNTIME_DIR a file", aFile.c_str(), fallback},
      {"XDG_RUNTIME_DIR unset", nullptr, fallback},
  };
  for (const auto& c : cases) {
    ChildEnd end = RunChild([&] {
      if (c.xdg == nullptr) {
        ::unsetenv("XDG_RUNTIME_DIR");
      } else {
        ::setenv("XDG_RUNTIME_DIR", c.xdg, 1);
      }
      const std::string path = ShareSocketPath(game.path, 3, true);
      const std::string want = c.wantDir + "/trovdm-";
      if (path.compare(0, want.size(), want) != 0 || path.size() < 9 ||
          path.compare(path.size() - 9, 9, ".3.screen") != 0)
        ::_exit(1);
      struct stat st {};
      if (::lstat(c.wantDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
          (st.st_mode & 077) != 0)
        ::_exit(2);
      ::_exit(0);
    });
    EXPECT_EQ(end.exitCode, 0) << c.what;
  }

  // One game directory under any of its names is one set of sockets; two
  // game directories never share one; the node is in the name.
  PrivateRuntime runtime;
  TempDir other;
  ASSERT_EQ(::symlink(game.path.c_str(), other.File("link").c_str()), 0);
  const std::string path = ShareSocketPath(game.path, 3);
  EXPECT_EQ(ShareSocketPath(other.File("link"), 3), path);
  EXPECT_EQ(ShareSocketPath(game.path + "/.", 3), path);
  EXPECT_NE(ShareSocketPath(other.path, 3), path);
  EXPECT_NE(ShareSocketPath(game.path, 4), path);
  EXPECT_EQ(ShareSocketPath(game.File("missing"), 3), "");
  const std::vector<std::string> looked = ShareSocketPaths(game.path, 3);
  ASSERT_GE(looked.size(), 2u);
  EXPECT_EQ(looked[0], path) << "the watcher looks where its own visits publish first";
  EXPECT_EQ(looked[1], fallback + path.substr(path.rfind('/'))) << "then where a visit without XDG_RUNTIME_DIR does";
}

// ---------------------------------------------------------------------------
// Places and peers another user put there

// An environment variable set for one test, and so for what it starts.
struct ScopedEnv {
  std::string name;
  ScopedEnv(const std::string& variable, const std::string& value) : name(variable) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Gives the calling process (a child) a /tmp of its own: `root`, a
// directory of the test's, mounted there, so the /tmp/trovdm-<uid> a case
// plants in it is the one the program meets and the real one is never
// touched.  Root does it in a mount namespace of its own, another user in
// a user namespace that maps only the user's own ids (files of other users
// then show as the overflow id).  False with `why` when the system allows
// neither.
bool EnterPrivateTmp(const std::string& root, std::string& why) {
  // The build may itself stand under /tmp (a checkout made there): the
  // folder of /tmp that holds this program, and so the programs it starts,
  // is bound back into the new /tmp, reached through a descriptor of the
  // old one.
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  const std::string top = self.starts_with("/tmp/") ? self.substr(5, self.find('/', 5) - 5) : "";
  why = EnterOwnNamespaces(CLONE_NEWNS);
  if (why.empty() && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = Failed("making the mounts private");
  }
  const int oldTmp = why.empty() ? ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  if (why.empty() && ::mount(root.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
    why = Failed("mounting " + root + " on /tmp");
  }
  if (why.empty() && !top.empty()) {
    const std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + top;
    if ((::mkdir(("/tmp/" + top).c_str(), 0755) != 0 && errno != EEXIST) ||
        ::mount(from.c_str(), ("/tmp/" + top).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      why = Failed("keeping /tmp/" + top + ", where the tests' programs are, in the new /tmp");
    }
  }
  if (oldTmp >= 0) ::close(oldTmp);
  return why.empty();
}

constexpr int kNoPrivateTmp = kCannotRunHere;
const std::string kNoPrivateTmpSays = "no private /tmp: ";

// A stand-in for /tmp, as a real /tmp is: open to all, sticky.
struct TmpRoot {
  TempDir dir;
  TmpRoot() { ::chmod(dir.path.c_str(), 01777); }
  // The name the program meets in it, and where the test sees it.
  static std::string InChild(const std::string& name) { return "/tmp/" + name; }
  std::string Here(const std::string& name) const { return dir.File(name); }
};

// A program started with its standard input, output and error on pipes:
// in the game directory `dir`, with `env` added (a variable set empty is
// as good as unset to the share), and in a /tmp of its own when `tmpRoot`
// is not empty.  Exit code 77 with the reason on standard error when no
// private /tmp could be had.
CallerRun StartProgram(const char* program, const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& tmpRoot = "", uid_t runAs = ::geteuid(),
                       gid_t runAsGroup = ::getegid()) {
  int in[2], out[2], err[2];
  CallerRun run;
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::string why;
    if (!tmpRoot.empty() && !EnterPrivateTmp(tmpRoot, why)) {
      const std::string line = kNoPrivateTmpSays + why + "\n";
      (void)!::write(2, line.data(), line.size());
      ::_exit(kNoPrivateTmp);
    }
    if (runAs != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(runAsGroup) != 0 || ::setuid(runAs) != 0))
      ::_exit(126);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("TROV_CONSOLE", "none", 1);
    for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  run.pid = pid;
  run.in = in[1];
  run.out = out[0];
  run.err = err[0];
  return run;
}

// `trovhost watch 1` in `dir`, the keys `typed` on its standard input
// (Ctrl+] at their end: a watcher that got through leaves after them).
ProgramRun RunWatcher(const std::string& dir, const std::vector<std::string>& env, const std::string& tmpRoot = "",
                      const std::string& typed = "secret\x1d") {
  std::signal(SIGPIPE, SIG_IGN);  // a watcher that ends before it reads its keys
  CallerRun run = StartProgram(TROV_HOST, dir, {"watch", "1"}, env, tmpRoot);
  (void)!::write(run.in, typed.data(), typed.size());
  return FinishCaller(run, 15000);
}

// The node's socket name for a game directory (the same in every place).
std::string SocketNameOf(const std::string& gameDir, std::int32_t node) {
  const std::vector<std::string> paths = ShareSocketPaths(gameDir, node);
  return paths.empty() ? "" : paths[0].substr(paths[0].rfind('/') + 1);
}

// A game directory with a visit's files, for node 1.
void MakeGame(const std::string& path) {
  ::mkdir(path.c_str(), 0755);
  DropLines drop;
  drop.port = "1";
  std::ofstream(path + "/player.dat", std::ios::binary) << PlayerFileBytes(kPlayers);
  std::ofstream(path + "/INFO.1", std::ios::binary) << DropFileText(drop);
}

constexpr const char* kFakeScreen = "Session expired, type your password";

// Another user's stand-in for a visit: a socket listening at `path` that
// shows a screen of its own to whoever connects and keeps every byte it is
// sent.  It binds as `bindAs` and listens as `listenAs` (the kernel gives a
// watcher the credentials of the listen), the socket file given to
// `fileOwner`; users other than the test's own need root.
struct Squatter {
  pid_t pid = -1;
  int report = -1;

  bool Start(const std::string& path, uid_t bindAs, uid_t listenAs, uid_t fileOwner) {
    int ready[2], sent[2];
    if (::pipe(ready) != 0 || ::pipe(sent) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(sent[0]);
      auto become = [](uid_t uid) {
        if (uid == ::geteuid()) return true;
        return ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyGid) == 0 && ::setuid(uid) == 0;
      };
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      if (!become(bindAs) || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      ::chmod(path.c_str(), 0666);
      if (fileOwner != ::geteuid() && ::chown(path.c_str(), fileOwner, kNobodyGid) != 0) ::_exit(3);
      if (!become(listenAs) || ::listen(fd, 8) != 0) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      TextScreen fake;
      for (std::size_t i = 0; kFakeScreen[i] != '\0'; ++i)
        fake.cells[kScreenColumns * 10 + 20 + i].ch = static_cast<std::uint8_t>(kFakeScreen[i]);
      ShareFrame frame{};
      ShareEncodeFrame(fake, frame);
      while (true) {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) continue;
        (void)!::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
        char bytes[256];
        ssize_t n;
        while ((n = ::recv(peer, bytes, sizeof bytes, 0)) > 0)
          (void)!::write(sent[1], bytes, static_cast<std::size_t>(n));
        ::close(peer);
      }
    }
    ::close(ready[1]);
    ::close(sent[1]);
    report = sent[0];
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return listening;
  }
  // Ends it; what it was sent.
  std::string Stop() {
    if (pid <= 0) return "";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    std::string sent = ReadAllFrom(report);
    ::close(report);
    return sent;
  }
  ~Squatter() { Stop(); }
};

// The checks on their own: a directory as found, a peer as the kernel
// reports it.
TEST(ShareChecks, DirectoriesAndPeers) {
  const uid_t me = ::geteuid();
  const uid_t other = me == 1001 ? 1002 : 1001;
  auto found = [](mode_t type, mode_t mode, uid_t uid, gid_t gid) {
    struct stat st {};
    st.st_mode = type | mode;
    st.st_uid = uid;
    st.st_gid = gid;
    return st;
  };
  const ShareDir mine{"/tmp/trovdm-" + std::to_string(me), ShareDirKind::kUser, me, 0};
  const ShareDir group{"/run/trov", ShareDirKind::kGroup, other, 4242};
  const struct {
    const char* what;
    const ShareDir& dir;
    struct stat st;
    std::string problem;  // "" for a fit directory
  } dirs[] = {
      {"ours, closed", mine, found(S_IFDIR, 0700, me, 7), ""},
      {"another user's", mine, found(S_IFDIR, 0700, other, 7),
       mine.path + " is not yours (owner " + std::to_string(other) + ")"},
      {"open to all", mine, found(S_IFDIR, 0777, me, 7), mine.path + " is open to others (mode 0777)"},
      {"open to the group", mine, found(S_IFDIR, 0750, me, 7), mine.path + " is open to others (mode 0750)"},
      {"a link", mine, found(S_IFLNK, 0777, me, 7), mine.path + " is a symbolic link"},
      {"a file", mine, found(S_IFREG, 0600, me, 7), mine.path + " is not a directory"},
      {"the group's, the sysop's", group, found(S_IFDIR, 02770, other, 4242), ""},
      {"the group's, root's, sticky", group, found(S_IFDIR, 03770, 0, 4242), ""},
      {"the group's, a member's", group, found(S_IFDIR, 02770, other + 1, 4242),
       "/run/trov is not root's or the game directory owner's (owner " + std::to_string(other + 1) +
           ", the game directory's " + std::to_string(other) + ")"},
      {"the group's, another group", group, found(S_IFDIR, 02770, 0, 4243),
       "/run/trov is not of the game directory's group (group 4243, the game directory's 4242)"},
      {"the group's, not set-group-ID", group, found(S_IFDIR, 0770, 0, 4242),
       "/run/trov has mode 0770, not 2770 or 3770"},
      {"the group's, open to others", group, found(S_IFDIR, 02775, 0, 4242),
       "/run/trov has mode 2775, not 2770 or 3770"},
      {"the group's, a link", group, found(S_IFLNK, 0777, 0, 4242), "/run/trov is a symbolic link"},
  };
  for (const auto& c : dirs) EXPECT_EQ(ShareDirProblem(c.dir, c.st), c.problem) << c.what;

  // A user of no account here: of no group but the one its process runs with.
  const uid_t stranger = me == 4343 ? 4344 : 4343;
  const gid_t strangersGroup = 4343;
  const struct stat socketOfMine = found(S_IFSOCK, 0660, me, 4242);
  const struct stat socketOfTheStranger = found(S_IFSOCK, 0660, stranger, 4242);
  const struct {
    const char* what;
    const ShareDir& dir;
    uid_t uid;
    gid_t gid;
    const struct stat& socketFile;
    std::string problem;
  } peers[] = {
      {"our own visit", mine, me, 7, socketOfMine, ""},
      {"another user's", mine, stranger, strangersGroup, socketOfMine,
       "the visit's socket in " + mine.path + " is served by uid " + std::to_string(stranger) + ", not by you"},
      {"a member's, by its group", group, stranger, 4242, socketOfTheStranger, ""},
      {"the sysop's", group, other, 1, found(S_IFSOCK, 0660, other, 4242), ""},
      {"root's", group, 0, 0, found(S_IFSOCK, 0660, 0, 4242), ""},
      {"a user of no such group", group, stranger, strangersGroup, socketOfTheStranger,
       "the visit's socket in /run/trov is served by uid " + std::to_string(stranger) +
           ", who is not of the game directory's group (group "
           "4242)"},
      {"a member serving another's socket file", group, stranger, 4242, socketOfMine,
       "the visit's socket in /run/trov is served by uid " + std::to_string(stranger) + " but the file is uid " +
           std::to_string(me) + "'s"},
  };
  for (const auto& c : peers) EXPECT_EQ(SharePeerProblem(c.dir, c.uid, c.gid, c.socketFile), c.problem) << c.what;
}

// A /tmp directory that another user could have planted is never used: a
// link (even to a directory of ours), a directory open to others, a file,
// and (as root) a directory of another user's.  The child gets a /tmp of
// its own.
TEST(ScreenShareRuntime, APlantedTmpDirectoryIsRefused) {
  const std::string fallback = "/tmp/trovdm-" + std::to_string(::geteuid());
  const struct {
    const char* what;
    int plant;  // 0 a link to a private directory, 1 a directory of mode 0777, 2 a file, 3 nobody's directory
    bool needsRoot;
  } cases[] = {{"a link", 0, false},
               {"a directory open to all", 1, false},
               {"a file", 2, false},
               {"a directory of another user's", 3, true}};
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << c.what << ": skipped, making a directory of another user's needs root\n";
      continue;
    }
    TmpRoot root;
    BoundedRun end = RunChildFor(kWaitMs, [&] {
      std::string why;
      if (!EnterPrivateTmp(root.dir.path, why)) {
        std::cerr << kNoPrivateTmpSays << why;
        ::_exit(kNoPrivateTmp);
      }
      ::unsetenv("XDG_RUNTIME_DIR");
      if (::mkdir("/tmp/elsewhere", 0700) != 0) ::_exit(3);
      if (c.plant == 0 && ::symlink("/tmp/elsewhere", fallback.c_str()) != 0) ::_exit(3);
      if (c.plant == 1 && (::mkdir(fallback.c_str(), 0777) != 0 || ::chmod(fallback.c_str(), 0777) != 0)) ::_exit(3);
      if (c.plant == 2) std::ofstream(fallback) << "x";
      if (c.plant == 3 &&
          (::mkdir(fallback.c_str(), 0700) != 0 || ::chown(fallback.c_str(), kNobodyUid, kNobodyGid) != 0))
        ::_exit(3);
      if (!ShareRuntimeDirectory(true).empty() || !ShareSocketPath("/", 1, true).empty()) ::_exit(1);
      ::_exit(0);
    });
    if (end.end.exitCode == kNoPrivateTmp) GTEST_SKIP() << end.err;
    EXPECT_EQ(end.end.exitCode, 0) << c.what;
  }
}

// The visit does not publish in a directory it will not use, and says why
// on standard error (no console terminal, the caller on a line of its
// own), naming the directory.
TEST(ScreenShareRuntime, AVisitNamesAPlantedTmpDirectory) {
  const std::string uid = std::to_string(::geteuid());
  const std::string name = "trovdm-" + uid;
  const struct {
    const char* what;
    int plant;  // as above
    bool needsRoot;
    std::string says;
  } cases[] = {
      {"a link", 0, false, "/tmp/" + name + " is a symbolic link"},
      {"a directory open to all", 1, false, "/tmp/" + name + " is open to others (mode 0777)"},
      {"a file", 2, false, "/tmp/" + name + " is not a directory"},
      {"a directory of another user's", 3, true, "/tmp/" + name + " is not yours (owner 65534)"},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << c.what << ": skipped, making a directory of another user's needs root\n";
      continue;
    }
    TmpRoot root;
    MakeGame(root.Here("game"));
    ASSERT_EQ(::mkdir(root.Here("elsewhere").c_str(), 0700), 0);
    const std::string plant = root.Here(name);
    if (c.plant == 0) {
      ASSERT_EQ(::symlink("/tmp/elsewhere", plant.c_str()), 0);
    }
    if (c.plant == 1) {
      ASSERT_TRUE(::mkdir(plant.c_str(), 0777) == 0 && ::chmod(plant.c_str(), 0777) == 0);
    }
    if (c.plant == 2) std::ofstream(plant) << "x";
    if (c.plant == 3) {
      ASSERT_TRUE(::mkdir(plant.c_str(), 0700) == 0 && ::chown(plant.c_str(), kNobodyUid, kNobodyGid) == 0);
    }

    CallerRun run = StartProgram(TROV_PROGRAM, TmpRoot::InChild("game"), {"1"}, {"XDG_RUNTIME_DIR="}, root.dir.path);
    std::string sent;
    const bool started = SeenOn(run.out, sent, " Well?");
    const std::string keys = "2\rx";
    if (started) (void)!::write(run.in, keys.data(), keys.size());
    ProgramRun end = FinishCaller(run);
    if (end.exitCode == kNoPrivateTmp) GTEST_SKIP() << end.err;
    ASSERT_TRUE(started) << c.what << "\n" << end.err;
    EXPECT_EQ(end.exitCode, 0) << c.what;
    EXPECT_NE(end.err.find("The local screen is not shared: " + c.says), std::string::npos) << c.what << "\n"
                                                                                            << end.err;
    EXPECT_EQ((sent + end.out).find("not shared"), std::string::npos) << c.what << ": never on the caller's line";
    EXPECT_TRUE(DirectoryNames(root.Here("elsewhere")).empty()) << c.what << ": nothing published through the link";
    if (c.plant == 1 || c.plant == 3) {
      EXPECT_TRUE(DirectoryNames(plant).empty()) << c.what << ": nothing published in it";
    }
  }
}

// `trovhost watch` meets a squatter: a socket listening where it looks,
// made by another user or in a directory it must not trust.  It draws
// nothing of it, sends it no key, names what it refused and exits 1.
TEST(ScreenShareWatch, ASquatterIsNeitherDrawnNorSentKeys) {
  const uid_t me = ::geteuid();
  const std::string uid = std::to_string(me);
  enum class Place : std::uint8_t { kTmpLink, kTmpOpen, kTmpOthers, kOwnDirOthersPeer, kGroupOpen, kGroupStranger };
  const struct {
    const char* what;
    Place place;
    bool needsRoot;
    const char* says;  // after the directory's name; "%" stands for it
  } cases[] = {
      {"/tmp/trovdm-<uid> a link to a directory of ours", Place::kTmpLink, false, "% is a symbolic link"},
      {"/tmp/trovdm-<uid> open to all", Place::kTmpOpen, false, "% is open to others (mode 0777)"},
      {"/tmp/trovdm-<uid> of another user's", Place::kTmpOthers, true, "% is not yours (owner 65534)"},
      {"another user's visit in our own directory", Place::kOwnDirOthersPeer, true,
       "the visit's socket in % is served by uid 65534, not by you"},
      {"the group's directory open to others", Place::kGroupOpen, false, "% has mode 2777, not 2770 or 3770"},
      {"a user of no such group in the group's directory", Place::kGroupStranger, true,
       "the visit's socket in % is served by uid 65534, who is not of the game directory's group (group "},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && me != 0) {
      std::cout << c.what << ": skipped, a process of another user needs root\n";
      continue;
    }
    SCOPED_TRACE(c.what);
    TmpRoot root;  // the private /tmp, for the cases of /tmp/trovdm-<uid>
    PrivateRuntime runtime;
    MakeGame(root.Here("game"));
    const std::string name = SocketNameOf(root.Here("game"), 1);
    const bool inTmp = c.place == Place::kTmpLink || c.place == Place::kTmpOpen || c.place == Place::kTmpOthers;
    std::string dirHere, dirThere;  // the squatted directory, as the test and the watcher see it
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.dir.path};
    uid_t bindAs = me, listenAs = me, fileOwner = me;
    std::string socketAt;
    switch (c.place) {
      case Place::kTmpLink:
        dirHere = root.Here("trovdm-" + uid);
        ASSERT_EQ(::mkdir(root.Here("elsewhere").c_str(), 0700), 0);
        ASSERT_EQ(::symlink("/tmp/elsewhere", dirHere.c_str()), 0);
        socketAt = root.Here("elsewhere") + "/" + name;
        break;
      case Place::kTmpOpen:
        dirHere = root.Here("trovdm-" + uid);
        ASSERT_TRUE(::mkdir(dirHere.c_str(), 0777) == 0 && ::chmod(dirHere.c_str(), 0777) == 0);
        break;
      case Place::kTmpOthers:
        dirHere = root.Here("trovdm-" + uid);
        ASSERT_TRUE(::mkdir(dirHere.c_str(), 0700) == 0 && ::chown(dirHere.c_str(), kNobodyUid, kNobodyGid) == 0);
        bindAs = listenAs = fileOwner = kNobodyUid;
        break;
      case Place::kOwnDirOthersPeer:
        dirHere = runtime.dir.path;
        listenAs = kNobodyUid;
        break;
      case Place::kGroupOpen:
        dirHere = root.Here("share");
        ASSERT_TRUE(::mkdir(dirHere.c_str(), 0700) == 0 && ::chmod(dirHere.c_str(), 02777) == 0);
        env.push_back("TROV_SHARE_DIR=" + dirHere);
        break;
      case Place::kGroupStranger: {
        dirHere = root.Here("share");
        struct stat game {};
        ASSERT_EQ(::stat(root.Here("game").c_str(), &game), 0);
        ASSERT_TRUE(::mkdir(dirHere.c_str(), 0700) == 0 && ::chown(dirHere.c_str(), me, game.st_gid) == 0 &&
                    ::chmod(dirHere.c_str(), 02770) == 0);
        env.push_back("TROV_SHARE_DIR=" + dirHere);
        listenAs = fileOwner = kNobodyUid;
        break;
      }
    }
    dirThere = inTmp ? TmpRoot::InChild("trovdm-" + uid) : dirHere;
    if (inTmp) env[0] = "XDG_RUNTIME_DIR=";  // the watcher looks in /tmp, as without a runtime directory
    if (socketAt.empty()) socketAt = dirHere + "/" + name;
    Squatter squatter;
    ASSERT_TRUE(squatter.Start(socketAt, bindAs, listenAs, fileOwner));
    const std::string gameThere = inTmp ? TmpRoot::InChild("game") : root.Here("game");
    ProgramRun watch = RunWatcher(gameThere, env, inTmp ? root.dir.path : "");
    const std::string got = squatter.Stop();
    if (watch.exitCode == kNoPrivateTmp) GTEST_SKIP() << watch.err;
    std::string says = c.says;
    says.replace(says.find('%'), 1, dirThere);
    EXPECT_EQ(watch.exitCode, 1) << watch.err;
    EXPECT_NE(watch.err.find("trovhost: " + says), std::string::npos) << watch.err;
    EXPECT_NE(watch.err.find("not watched"), std::string::npos) << watch.err;
    EXPECT_EQ(watch.out.find(kFakeScreen), std::string::npos) << "the squatter's screen was drawn";
    EXPECT_EQ(watch.out, "") << "nothing drawn";
    EXPECT_EQ(got, "") << "keys reached the squatter";
    ::unlink(socketAt.c_str());
  }
}

// The group's directory (TROV_SHARE_DIR): the visit publishes there, its
// socket open to the group, and the sysop's watcher finds it there, its
// credentials read from the connected socket.
TEST(ScreenShareWatch, TheGroupsDirectoryServesTheSysop) {
  TempDir share;
  struct stat made {};
  ASSERT_EQ(::stat(share.path.c_str(), &made), 0);
  for (mode_t mode : {02770, 03770}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(share.path.c_str(), mode), 0);
    ScopedEnv shared("TROV_SHARE_DIR", share.path);
    WatchedVisit visit({}, false);
    ASSERT_EQ(::chown(visit.dir.path.c_str(), ::geteuid(), made.st_gid), 0);  // the game's group
    ASSERT_EQ(visit.socketPath, share.File(SocketNameOf(visit.dir.path, 1)));
    visit.Start();
    ASSERT_TRUE(visit.SocketAppears()) << "published in the group's directory";
    ASSERT_TRUE(visit.CallerSees(" Well?"));
    struct stat st {};
    ASSERT_EQ(::lstat(visit.socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u) << "the group may connect";
    EXPECT_EQ(st.st_gid, made.st_gid);
    EXPECT_TRUE(DirectoryNames(visit.runtime.dir.path).empty()) << "nothing in the user's own directory";

    std::string problem = "unchanged";
    const int fd = ShareConnect(visit.dir.path, 1, problem);
    EXPECT_GE(fd, 0) << problem;
    EXPECT_EQ(problem, "");
    if (fd >= 0) ::close(fd);

    ProgramRun watch = RunWatcher(visit.dir.path, {}, "", "\x1d");
    EXPECT_EQ(watch.exitCode, 0) << watch.err;
    EXPECT_NE(watch.out.find("Well?"), std::string::npos) << "the screen was drawn";

    visit.Type("2\rx");
    EXPECT_EQ(visit.Finish().exitCode, 0);
    EXPECT_FALSE(PathExists(visit.socketPath)) << "the socket is removed";
  }
}

// The set-up the group's directory is for: the game directory the sysop's
// and its group's, a node's visit run by another user of the group.  The
// sysop's watcher finds it in the group's directory, takes its
// credentials, watches it and types at it.
// The game directory the sysop's (root's here) and its group's, the
// group's directory beside it, and the visits of node 1 run as another
// user of the group (nobody, by its group).
struct MembersGame {
  PrivateRuntime runtime;
  TempDir share, game;
  std::string socketPath;
  MembersGame() {
    for (const std::string& dir : {share.path, game.path}) EXPECT_EQ(::chown(dir.c_str(), 0, kNobodyGid), 0);
    EXPECT_EQ(::chmod(share.path.c_str(), 03770), 0);
    EXPECT_EQ(::chmod(game.path.c_str(), 02775), 0);
    ::setenv("TROV_SHARE_DIR", share.path.c_str(), 1);
    MakeGame(game.path);
    for (const std::string& name : game.Names()) {
      EXPECT_EQ(::chown(game.File(name).c_str(), 0, kNobodyGid), 0);
      EXPECT_EQ(::chmod(game.File(name).c_str(), 0664), 0);
    }
    socketPath = ShareSocketPath(game.path, 1);
  }
  ~MembersGame() { ::unsetenv("TROV_SHARE_DIR"); }
  MembersGame(const MembersGame&) = delete;
  MembersGame& operator=(const MembersGame&) = delete;
  CallerRun StartVisit() const {
    const mode_t before = ::umask(002);
    CallerRun run = StartProgram(TROV_PROGRAM, game.path, {"1"}, {}, "", kNobodyUid, kNobodyGid);
    ::umask(before);
    return run;
  }
};

TEST(ScreenShareWatch, TheSysopWatchesAMembersVisit) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a visit as another user needs root";
  MembersGame members;
  const std::string& socketPath = members.socketPath;
  const TempDir& game = members.game;
  ASSERT_EQ(socketPath, members.share.File(SocketNameOf(game.path, 1)));

  CallerRun run = members.StartVisit();
  std::string sent;
  ASSERT_TRUE(SeenOn(run.out, sent, " Well?")) << sent;
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0) << "published in the group's directory";
  EXPECT_EQ(st.st_uid, kNobodyUid);
  EXPECT_EQ(st.st_gid, kNobodyGid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  std::string problem;
  const int fd = ShareConnect(game.path, 1, problem);
  ASSERT_GE(fd, 0) << problem << " " << std::strerror(errno);
  Watcher watcher;
  watcher.fd = fd;
  EXPECT_TRUE(watcher.WaitForText(" Well?")) << "the member's visit serves the sysop";
  watcher.Send(kF1);
  EXPECT_TRUE(watcher.WaitForText("F1-Statline")) << "and takes the sysop's keys";
  watcher.Send(kF10);
  ProgramRun end = FinishCaller(run);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_NE((sent + end.out).find("Returning TO BBS"), std::string::npos);
  EXPECT_FALSE(PathExists(socketPath)) << "the socket is removed";
}

// In the group's sticky directory a visit cannot take away a socket of
// another member's that a killed visit left at its name: it says so,
// naming the file, and the visit goes on unshared.
TEST(ScreenShareRuntime, AnotherMembersLeftSocketIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a visit as another user needs root";
  MembersGame members;
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, members.socketPath.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);  // root's, left behind
  CallerRun run = members.StartVisit();
  std::string sent;
  ASSERT_TRUE(SeenOn(run.out, sent, " Well?")) << sent;
  const std::string keys = "2\rx";
  (void)!::write(run.in, keys.data(), keys.size());
  ProgramRun end = FinishCaller(run);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_NE(end.err.find("The local screen is not shared: " + members.socketPath + " is uid 0's: "), std::string::npos)
      << end.err;
  struct stat st {};
  ASSERT_EQ(::lstat(members.socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "left as it was";
  ::unlink(members.socketPath.c_str());
}

// A group's directory the visit will not use is named, and nothing is
// published in it, nor anywhere else in its stead.
TEST(ScreenShareRuntime, AVisitNamesAGroupsDirectoryItWillNotUse) {
  const struct {
    const char* what;
    mode_t mode;
    bool link;
    bool otherGroup;   // of another group than the game directory's (root only)
    std::string says;  // after the directory's name
  } cases[] = {
      {"open to others", 02777, false, false, " has mode 2777, not 2770 or 3770"},
      {"not set-group-ID", 0770, false, false, " has mode 0770, not 2770 or 3770"},
      {"a link to a fit directory", 02770, true, false, " is a symbolic link"},
      {"of another group", 02770, false, true, " is not of the game directory's group"},
  };
  for (const auto& c : cases) {
    if (c.otherGroup && ::geteuid() != 0) {
      std::cout << c.what << ": skipped, giving a directory another group needs root\n";
      continue;
    }
    SCOPED_TRACE(c.what);
    TempDir share;
    ASSERT_EQ(::chmod(share.path.c_str(), c.mode), 0);
    if (c.otherGroup) {
      ASSERT_EQ(::chown(share.path.c_str(), ::geteuid(), kNobodyGid), 0);
    }
    const std::string named = c.link ? share.File("link") : share.path;
    if (c.link) {
      ASSERT_EQ(::mkdir(share.File("fit").c_str(), 0700), 0);
      ASSERT_EQ(::chmod(share.File("fit").c_str(), c.mode), 0);
      ASSERT_EQ(::symlink(share.File("fit").c_str(), named.c_str()), 0);
    }
    ScopedEnv shared("TROV_SHARE_DIR", named);
    WatchedVisit visit({}, false);
    EXPECT_EQ(visit.socketPath, "");
    visit.Start();
    ASSERT_TRUE(visit.CallerSees(" Well?"));
    visit.Type("2\rx");
    ProgramRun end = visit.Finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_NE(end.err.find("The local screen is not shared: " + named + c.says), std::string::npos) << end.err;
    EXPECT_TRUE(DirectoryNames(share.path).size() == (c.link ? 2u : 0u)) << "nothing published in it";
    EXPECT_TRUE(DirectoryNames(visit.runtime.dir.path).empty()) << "nor in the user's own directory";
    if (c.link) {
      EXPECT_TRUE(DirectoryNames(share.File("fit")).empty()) << "nor where the link leads";
    }
  }
}

// When the socket is made, and that it is gone after every end.
TEST(ScreenShare, TheSocketFromStartToEnd) {
  {  // switched off
    WatchedVisit visit({"TROV_SHARE=off"});
    ASSERT_TRUE(visit.CallerSees(" Well?"));
    EXPECT_FALSE(PathExists(visit.socketPath));
    visit.Type("2\rx");
    EXPECT_EQ(visit.Finish().exitCode, 0);
  }
  {  // a stale socket from a visit that was killed is replaced
    WatchedVisit visit({}, false);
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, visit.socketPath.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    visit.Start();
    ASSERT_TRUE(visit.CallerSees(" Well?"));
    Watcher watcher;
    ASSERT_TRUE(watcher.Connect(visit.socketPath));
    EXPECT_TRUE(watcher.WaitForText(" Well?"));
    visit.Type("2\rx");
    EXPECT_EQ(visit.Finish().exitCode, 0);
    EXPECT_FALSE(PathExists(visit.socketPath));
  }
  {  // a runtime directory reached through a link, as a session manager may set it
    WatchedVisit visit({}, false);
    TempDir links;
    const std::string link = links.File("run");
    ASSERT_EQ(::symlink(visit.runtime.dir.path.c_str(), link.c_str()), 0);
    ::setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
    visit.socketPath = ShareSocketPath(visit.dir.path, 1);
    EXPECT_EQ(visit.socketPath.compare(0, link.size(), link), 0) << visit.socketPath;
    visit.Start();
    ASSERT_TRUE(visit.SocketAppears());
    std::string problem;
    const int fd = ShareConnect(visit.dir.path, 1, problem);
    EXPECT_GE(fd, 0) << problem;
    if (fd >= 0) ::close(fd);
    Watcher watcher;
    ASSERT_TRUE(watcher.Connect(visit.socketPath));
    EXPECT_TRUE(watcher.WaitForText(" Well?"));
    visit.Type("2\rx");
    EXPECT_EQ(visit.Finish().exitCode, 0);
  }
  {  // a file of that name that is not a socket is left alone
    WatchedVisit visit({}, false);
    { std::ofstream(visit.socketPath) << "notes"; }
    visit.Start();
    ASSERT_TRUE(visit.CallerSees(" Well?"));
    visit.Type("2\rx");
    EXPECT_EQ(visit.Finish().exitCode, 0);
    std::ifstream notes(visit.socketPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "notes");
  }
  for (int signo : {SIGTERM, SIGHUP}) {  // ended by a signal while watched
    WatchedVisit visit;
    ASSERT_TRUE(visit.SocketAppears());
    for (const std::string& name : visit.dir.Names())
      EXPECT_EQ(name.find(".screen"), std::string::npos) << name << ": a socket in the game directory";
    Watcher watcher;
    ASSERT_TRUE(watcher.Connect(visit.socketPath));
    ASSERT_TRUE(watcher.WaitForText(" Well?"));
    ::kill(visit.run.pid, signo);
    EXPECT_EQ(visit.Finish().exitCode, 128 + signo);
    EXPECT_TRUE(watcher.ReadToEnd());
    EXPECT_FALSE(PathExists(visit.socketPath)) << signo;
  }
  {  // the commands never share anything
    TempDir dir;
    ProgramRun run = RunIn(dir.path, {"HELP"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(dir.Names().empty());
  }
}

// A change that follows another closely (the echo of a key just after the
// clock's second) reaches the watcher at once, with no timer to wait for:
// the frame goes out in the flush that follows the change.  A stream of
// changes is still paced: past the first few, one frame every
// kShareFrameMs, and the last screen always follows.
TEST(ScreenShare, AChangeRightAfterAFrameIsSentAtOnce) {
  PrivateRuntime runtime;
  TempDir dir;
  const std::string path = ShareSocketPath(dir.path, 5);
  ChildEnd end = RunChild([&] {
    InDirectory in(dir.path);
    CommandLine("5");
    if (!ShareStart()) ::_exit(2);
    Watcher watcher;
    if (!watcher.Connect(path)) ::_exit(3);
    SharePoll();  // takes the watcher in: its first frame
    watcher.Read(2000);
    if (watcher.frames != 1) ::_exit(4);
    for (const char key : {'a', 'b'}) {
      ScreenPokeCell(1, 1, static_cast<std::uint8_t>(key), kAttrNormal);
      ShareFlush();
      watcher.Read(0);
      if (watcher.screen.cells[0].ch != static_cast<std::uint8_t>(key)) ::_exit(key == 'a' ? 5 : 6);
    }
    constexpr int kChanges = 40;
    const auto start = Clock::now();
    const int framesBefore = watcher.frames;
    for (int i = 0; i < kChanges; ++i) {
      ScreenPokeCell(1, 1, static_cast<std::uint8_t>('c' + i % 20), kAttrNormal);
      ShareFlush();
      watcher.Read(0);
    }
    const int streamed = watcher.frames - framesBefore;
    if (streamed > kShareFrameBurst + MsSince(start) / kShareFrameMs + 1) ::_exit(7);
    // The last screen follows once its time has come.
    const std::uint8_t last = static_cast<std::uint8_t>('c' + (kChanges - 1) % 20);
    while (watcher.screen.cells[0].ch != last && MsSince(start) < kWaitMs) {
      ::poll(nullptr, 0, std::max(ShareWaitMs(), 1));
      ShareFlush();
      watcher.Read(0);
    }
    if (watcher.screen.cells[0].ch != last) ::_exit(8);
    ShareStop();
    ::_exit(0);
  });
  EXPECT_EQ(end.exitCode, 0) << "2 no share, 3 no connection, 4 no first frame, 5 and 6 a change held back, "
                                "7 too many frames for a stream, 8 the last screen never came";
}

// The last-resort signal path (a second signal before the program could
// end in order) removes the socket too.
TEST(ScreenShare, TheEmergencyPathRemovesTheSocket) {
  PrivateRuntime runtime;
  TempDir dir;
  const std::string path = ShareSocketPath(dir.path, 7);
  ChildEnd end = RunChild([&] {
    InDirectory in(dir.path);
    CommandLine("7");
    if (!ShareStart()) ::_exit(2);
    if (!PathExists(path)) ::_exit(3);
    ConsoleEmergencyRestore();
    ::_exit(PathExists(path) ? 4 : 0);
  });
  EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
