// The local screen shared over the node's socket: the frame format on its
// own, then the real program with a caller on its standard input and output
// and watchers connected as `trovhost watch` connects: what they see, the
// sysop's keys they send, watchers coming and going, one that stops reading,
// peers that are refused, and the socket's life from start to every end.
#include "platform/console/screen_share.h"

#include <fcntl.h>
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
#include <fstream>
#include <functional>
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

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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
  bool CallerSees(const std::string& text, int ms = kWaitMs) {
    const auto start = Clock::now();
    while (sent.find(text) == std::string::npos) {
      if (MsSince(start) > ms) return false;
      pollfd wait{run.out, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(run.out, buffer, sizeof buffer);
      if (n <= 0) return false;
      sent.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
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
  constexpr uid_t kNobody = 65534;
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
      ASSERT_EQ(::chown(visit.dir.path.c_str(), kNobody, kNobody), 0);
    }
    visit.Start();
    ASSERT_TRUE(visit.SocketAppears()) << c.what;
    ASSERT_TRUE(visit.CallerSees(" Well?")) << c.what;
    const std::string path = visit.socketPath;
    // The child exits 0 when it was refused: no connection, or one closed
    // before any byte arrived.
    ChildEnd refused = RunChild([&] {
      if (c.asNobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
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
  const std::string file = usable.File("file");  // the case below keeps a pointer into it
  const std::string fallback = "/tmp/trovdm-" + std::to_string(::geteuid());
  struct stat before {};
  const bool fallbackWasThere = ::lstat(fallback.c_str(), &before) == 0;
  const struct {
    const char* what;
    const char* xdg;  // nullptr: unset
    std::string wantDir;
  } cases[] = {
      {"XDG_RUNTIME_DIR of ours, closed to others", usable.path.c_str(), usable.path},
      {"XDG_RUNTIME_DIR open to others", open.path.c_str(), fallback},
      {"XDG_RUNTIME_DIR relative", "run", fallback},
      {"XDG_RUNTIME_DIR a file", file.c_str(), fallback},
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
  // The fallback the cases made goes again (rmdir: only while it is empty).
  if (!fallbackWasThere) ::rmdir(fallback.c_str());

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

// A /tmp directory that another user could have planted is never used: a
// link (even to a directory of ours) or a directory open to others.  The
// child gets a /tmp of its own (a mount namespace with a tmpfs there).
TEST(ScreenShareRuntime, APlantedTmpDirectoryIsRefused) {
  const std::string fallback = "/tmp/trovdm-" + std::to_string(::geteuid());
  const struct {
    const char* what;
    int plant;  // 0 a link to a private directory, 1 a directory of mode 0777, 2 a file
  } cases[] = {{"a link", 0}, {"a directory open to all", 1}, {"a file", 2}};
  for (const auto& c : cases) {
    BoundedRun run = RunChildFor(20000, [&] {
      const std::string why = EnterPrivateTmp();
      if (!why.empty()) {
        std::fputs(why.c_str(), stderr);
        ::_exit(kCannotRunHere);
      }
      ::unsetenv("XDG_RUNTIME_DIR");
      if (::mkdir("/tmp/elsewhere", 0700) != 0) ::_exit(3);
      if (c.plant == 0 && ::symlink("/tmp/elsewhere", fallback.c_str()) != 0) ::_exit(3);
      if (c.plant == 1 && (::mkdir(fallback.c_str(), 0777) != 0 || ::chmod(fallback.c_str(), 0777) != 0)) ::_exit(3);
      if (c.plant == 2) std::ofstream(fallback) << "x";
      if (!ShareRuntimeDirectory(true).empty() || !ShareSocketPath("/", 1, true).empty()) ::_exit(1);
      ::_exit(0);
    });
    if (run.end.exitCode == kCannotRunHere) GTEST_SKIP() << "no /tmp of the test's own: " << run.err;
    EXPECT_EQ(run.end.exitCode, 0) << c.what << "\n" << run.err;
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
