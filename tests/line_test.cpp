// The line behind a COM port, driven through its public calls the way the
// port drivers use it, with the far end played by the test: the other end
// of a socket pair (fd:N), the master of a pseudo-terminal (tty:PATH, and
// standard input and output in a death test's child), a loopback client
// (listen:PORT).  Waits are for an event, with a generous bound that only
// keeps a broken line from hanging the run.
#include "platform/lines/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bios/fossil_service.h"
#include "platform/bios/interrupts.h"
#include "platform/dos/runtime.h"
#include "platform/lines/coding.h"
#include "platform/lines/telnet.h"
#include "tests/support/telnet_bytes.h"

namespace {

using namespace std::string_literals;

[[maybe_unused]] const bool kConsoleOff = ::setenv("TROV_CONSOLE", "none", 1) == 0;

// Only keeps a broken line from hanging the run; nothing waits this long.
constexpr std::int64_t kGenerousMs = 10000;

using namespace telnet_bytes;

// What the port should see for a byte the caller sent.
std::uint8_t AsReceived(std::uint8_t sent) { return sent == 127 ? 8 : sent; }

std::string AllByteValues() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

SerialLine* OpenCom(std::uint8_t com, const std::string& value, std::string& error) {
  const std::string variable = "TROV_COM" + std::to_string(com + 1);
  ::setenv(variable.c_str(), value.c_str(), 1);
  return LineOpen(com, error);
}

SerialLine* Open(const std::string& value) {
  std::string error;
  SerialLine* line = OpenCom(0, value, error);
  EXPECT_NE(line, nullptr) << error;
  return line;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads `count` bytes from the far end while the line keeps pumping (it may
// hold output back until the far end reads).
std::string FarRead(SerialLine* line, int fd, std::size_t count) {
  std::string got;
  const std::int64_t deadline = MonotonicMs() + kGenerousMs;
  while (got.size() < count && MonotonicMs() < deadline) {
    LinePump(line);
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 5) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// What the far end has been sent so far, without waiting.
std::string FarReadWaiting(int fd) {
  std::string got;
  char buffer[4096];
  while (true) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 0) <= 0 || (readable.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads `count` bytes the port way: take what is there, idle otherwise.
std::string PortRead(SerialLine* line, std::size_t count) {
  std::string got;
  const std::int64_t deadline = MonotonicMs() + kGenerousMs;
  while (got.size() < count && MonotonicMs() < deadline) {
    std::uint8_t buffer[1024];
    const std::size_t n = LineRead(line, buffer, std::min(sizeof buffer, count - got.size()));
    if (n == 0) {
      PlatformIdle();
      continue;
    }
    got.append(reinterpret_cast<const char*>(buffer), n);
  }
  return got;
}

std::size_t PortWrite(SerialLine* line, const std::string& bytes) {
  return LineWrite(line, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Idles until the line's carrier is down (or the bound runs out).
bool WaitForCarrierLoss(SerialLine* line) {
  const std::int64_t deadline = MonotonicMs() + kGenerousMs;
  while (LineCarrier(line) && MonotonicMs() < deadline) PlatformIdle();
  return !LineCarrier(line);
}

struct SocketPair {
  int line = -1;
  int far = -1;
  explicit SocketPair(int type = SOCK_STREAM) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
      line = fds[0];
      far = fds[1];
    }
  }
  ~SocketPair() {
    if (line >= 0) ::close(line);
    if (far >= 0) ::close(far);
  }
  std::string Setting(const char* options = "") const { return "fd:" + std::to_string(line) + options; }
  void CloseFar() {
    ::close(far);
    far = -1;
  }
  // Small kernel buffers, so a caller who does not read fills them soon.
  void ShrinkBuffers() const {
    const int small = 4096;
    ::setsockopt(line, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
};

struct Pty {
  int master = -1;
  int slave = -1;  // the test's own view of the device, for its termios
  std::string path;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    path = ::ptsname(master);
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  termios Mode() const {
    termios mode{};
    ::tcgetattr(slave, &mode);
    return mode;
  }
  void CloseMaster() {
    ::close(master);
    master = -1;
  }
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// Raw as the line sets it on the caller's terminal.
bool IsRaw(const termios& mode) {
  return (mode.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 && (mode.c_oflag & OPOST) == 0 &&
         (mode.c_iflag & (ICRNL | IXON | IXOFF | INLCR | IGNCR | ISTRIP)) == 0 && (mode.c_cflag & CSIZE) == CS8;
}

// A loopback port nothing listens on right now.
int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:port once something listens there.
int ConnectWhenListening(int port) {
  const std::int64_t deadline = MonotonicMs() + kGenerousMs;
  while (MonotonicMs() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    ::usleep(2000);
  }
  return -1;
}

// listen:PORT with a client that connects from another thread; returns the
// line and, in `client`, the caller's end.
SerialLine* OpenListening(const char* options, int& client) {
  const int port = FreePort();
  std::atomic<int> connected{-1};
  std::thread caller([&] { connected = ConnectWhenListening(port); });
  SerialLine* line = Open("listen:" + std::to_string(port) + options);
  caller.join();
  client = connected;
  return line;
}

class LineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LineCloseAll();
    for (int com = 1; com <= 8; ++com) ::unsetenv(("TROV_COM" + std::to_string(com)).c_str());
  }
};

// ---- settings ----

struct BadSetting {
  std::string value;
  std::string reason;  // a part of the message
};

TEST_F(LineTest, MalformedOrMissingSettingsFailWithTheirReason) {
  const int regular = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SocketPair datagrams(SOCK_DGRAM);
  ::close(99);  // fd:99 must name nothing
  const std::string occupied = "listen:" + std::to_string(FreePort());
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(occupied.substr(7))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
  }
  const std::vector<BadSetting> cases = {
      {"bogus", "expected stdio, fd:N, tty:PATH or listen:PORT"},
      {"STDIO", "expected stdio"},
      {",raw", "expected stdio"},
      {"stdio,raw,raw", "expected stdio"},
      {"stdio,telnet", "expected stdio"},
      {"stdio,utf8,utf8", "expected stdio"},
      {",utf8", "expected stdio"},
      {"stdio,ascii,ascii", "expected stdio"},
      {"stdio,clear,clear", "expected stdio"},
      {"stdio,utf8,ascii", ",utf8 and ,ascii exclude each other"},
      {"fd:3,ascii,raw,utf8", ",utf8 and ,ascii exclude each other"},
      {"fd:", "needs a descriptor number"},
      {"fd:abc", "needs a descriptor number"},
      {"fd:-1", "needs a descriptor number"},
      {"fd:3x", "needs a descriptor number"},
      {"fd:99", "descriptor 99 is not open"},
      {"fd:" + std::to_string(regular), "neither a socket nor a terminal"},
      {"fd:" + std::to_string(unconnected), "without a connection"},
      {datagrams.Setting(), "not a stream socket"},
      {"tty:", "needs the path of a device"},
      {"tty:/nonexistent", "cannot open /nonexistent: No such file or directory"},
      {"tty:/dev/null", "/dev/null is not a terminal"},
      {"listen:", "port number from 1 to 65535"},
      {"listen:0", "port number from 1 to 65535"},
      {"listen:70000", "port number from 1 to 65535"},
      {"listen:http", "port number from 1 to 65535"},
      {occupied, "cannot listen on 127.0.0.1:"},
  };
  for (const BadSetting& c : cases) {
    SCOPED_TRACE(c.value);
    std::string error;
    EXPECT_EQ(OpenCom(2, c.value, error), nullptr);
    EXPECT_NE(error.find("TROV_COM3=" + c.value + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(LineHoldsStdio());
  }
  std::string error;
  EXPECT_EQ(LineOpen(8, error), nullptr);
  EXPECT_NE(error.find("COM9"), std::string::npos);
  ::close(regular);
  ::close(unconnected);
  ::close(holder);
}

TEST_F(LineTest, OpeningTheSameComTwiceGivesTheSameLine) {
  SocketPair one;
  SocketPair two;
  std::string error;
  SerialLine* first = OpenCom(0, one.Setting(",raw"), error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(OpenCom(0, two.Setting(",raw"), error), first);  // already open: the setting is not read again
  SerialLine* other = OpenCom(1, two.Setting(",raw"), error);
  ASSERT_NE(other, nullptr) << error;
  EXPECT_NE(other, first);
}

TEST_F(LineTest, CallsOnAClosedLineDoNothing) {
  SocketPair pair;
  SerialLine* line = Open(pair.Setting(",raw"));
  ASSERT_NE(line, nullptr);
  LineClose(line);
  std::uint8_t byte = 0;
  EXPECT_EQ(LineAvailable(line), 0u);
  EXPECT_EQ(LineRead(line, &byte, 1), 0u);
  EXPECT_FALSE(LinePeek(line, byte));
  EXPECT_EQ(LineWriteRoom(line), 0u);
  EXPECT_EQ(LineWrite(line, &byte, 1), 0u);
  EXPECT_FALSE(LineCarrier(line));
  EXPECT_EQ(LineModemStatus(line), 0);
  EXPECT_EQ(LineWakeFd(line), -1);
  LineClose(line);
  LinePump(nullptr);
  EXPECT_EQ(LineAvailable(nullptr), 0u);
  // The inherited descriptor is still the caller's: the connection stays.
  EXPECT_EQ(::fcntl(pair.line, F_GETFD), FD_CLOEXEC);
  SendAll(pair.line, "x");
  EXPECT_EQ(FarReadWaiting(pair.far), "x");
}

// ---- bytes both ways ----

TEST_F(LineTest, RawSocketCarriesEveryByteValue) {
  SocketPair pair;
  SerialLine* line = Open(pair.Setting(",raw"));
  ASSERT_NE(line, nullptr);
  const std::string all = AllByteValues();
  SendAll(pair.far, all);
  const std::string got = PortRead(line, all.size());
  ASSERT_EQ(got.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(static_cast<std::uint8_t>(got[i]), AsReceived(static_cast<std::uint8_t>(all[i]))) << i;
  EXPECT_EQ(PortWrite(line, all), all.size());
  EXPECT_EQ(FarRead(line, pair.far, all.size()), all);
  // The descriptor the BBS still holds was not made non-blocking.
  EXPECT_EQ(::fcntl(pair.line, F_GETFL) & O_NONBLOCK, 0);
}

// With ,utf8 the upper half of code page 437 goes out as UTF-8, the control
// codes and ASCII as themselves but for the form feed, which becomes the
// ANSI clear screen; what comes in is untouched.  A long run of
// three-byte glyphs arrives whole, so the line's room accounting holds when
// one byte becomes three.
TEST_F(LineTest, Utf8OptionSendsCodePage437AsUtf8) {
  struct Case {
    const char* options;
    std::size_t opening;
  };
  for (const Case c : {Case{",raw,utf8", 0}, Case{",utf8,raw", 0}, Case{",utf8", kOpening.size()}}) {
    SCOPED_TRACE(c.options);
    SocketPair pair;
    SerialLine* line = Open(pair.Setting(c.options));
    ASSERT_NE(line, nullptr);
    if (c.opening > 0) {
      EXPECT_EQ(FarRead(line, pair.far, c.opening), kOpening);
    }
    const std::string text = "A\xB0\xC9\x1B[1m\r\n\x7F\xFF\x01\x0C!"s;
    const std::string utf8 = "A\u2591\u2554\x1B[1m\r\n\x7F\u00A0\x01\x1B[H\x1B[2J!"s;
    ASSERT_EQ(PortWrite(line, text), text.size());
    EXPECT_EQ(FarRead(line, pair.far, utf8.size()), utf8);
    const std::string blocks(6000, '\xDB');
    std::string expected;
    for (std::size_t i = 0; i < blocks.size(); ++i) expected += "\u2588";
    std::size_t sent = 0;
    std::string got;
    const std::int64_t deadline = MonotonicMs() + kGenerousMs;
    while ((sent < blocks.size() || got.size() < expected.size()) && MonotonicMs() < deadline) {
      sent += PortWrite(line, blocks.substr(sent));
      LinePump(line);
      got += FarReadWaiting(pair.far);
    }
    EXPECT_EQ(sent, blocks.size());
    EXPECT_EQ(got, expected);
    SendAll(pair.far, "\xC3\xA9");
    EXPECT_EQ(PortRead(line, 2), "\xC3\xA9");
    LineClose(line);
  }
}

// With ,ascii the upper half of code page 437 goes out as its ASCII form,
// one byte for one, the form feed as the ANSI clear screen, and no byte of
// 0x80 or more at all (so nothing is doubled for telnet either); with
// ,clear code page 437 goes out as it is but for the form feed.
TEST_F(LineTest, AsciiAndClearOptionsCodeWhatGoesOut) {
  struct Case {
    const char* options;
    std::size_t opening;
    std::string wire;
  };
  const std::string text = "A\xB0\xC9\xCD\xBB\x82\x1B[1m\r\n\x7F\xFF\x01\x0C!"s;
  const std::string ascii = "A#+-+e\x1B[1m\r\n\x7F \x01\x1B[H\x1B[2J!"s;
  const std::string cleared = "A\xB0\xC9\xCD\xBB\x82\x1B[1m\r\n\x7F\xFF\x01\x1B[H\x1B[2J!"s;
  const std::string clearedTelnet = "A\xB0\xC9\xCD\xBB\x82\x1B[1m\r\n\x7F\xFF\xFF\x01\x1B[H\x1B[2J!"s;
  for (const Case& c :
       {Case{",raw,ascii", 0, ascii}, Case{",ascii,raw", 0, ascii}, Case{",ascii", kOpening.size(), ascii},
        Case{",raw,clear", 0, cleared}, Case{",clear", kOpening.size(), clearedTelnet}}) {
    SCOPED_TRACE(c.options);
    SocketPair pair;
    SerialLine* line = Open(pair.Setting(c.options));
    ASSERT_NE(line, nullptr);
    if (c.opening > 0) {
      EXPECT_EQ(FarRead(line, pair.far, c.opening), kOpening);
    }
    ASSERT_EQ(PortWrite(line, text), text.size());
    EXPECT_EQ(FarRead(line, pair.far, c.wire.size()), c.wire);
    SendAll(pair.far, "\xC3\xA9");
    EXPECT_EQ(PortRead(line, 2), "\xC3\xA9");
    LineClose(line);
  }
}

// The codings of what a caller is sent, on their own: the line's (a
// UTF-8 terminal's form feed spelt out) and the host stand-in's (the form
// feed as it is), and the room: a doubled 0xFF, a glyph and the clear
// screen go whole or wait for the next call.
TEST(LineCodingTest, EachCodingAndTheRoomItLeaves) {
  struct Case {
    const char* name;
    LineCoding coding;
    std::string in;
    std::size_t room;
    std::string out;
    std::size_t consumed;
  };
  const LineCoding raw{.telnet = false, .utf8 = false, .formFeedClears = true};
  const LineCoding telnet{.telnet = true, .utf8 = false, .formFeedClears = true};
  const LineCoding utf8{.telnet = false, .utf8 = true, .formFeedClears = true};
  const LineCoding utf8Telnet{.telnet = true, .utf8 = true, .formFeedClears = true};
  const LineCoding utf8KeepsFormFeed{.telnet = true, .utf8 = true, .formFeedClears = false};
  const LineCoding ascii{.telnet = false, .ascii = true, .formFeedClears = true};
  const LineCoding asciiTelnet{.telnet = true, .ascii = true, .formFeedClears = true};
  const LineCoding asciiKeepsFormFeed{.telnet = true, .ascii = true, .formFeedClears = false};
  const LineCoding clearTelnet{.telnet = true, .formFeedClears = false, .clearScreen = true};
  const std::string text = "A\xB0\x0C\xFF\r\n"s;
  const std::vector<Case> cases = {
      {"raw", raw, text, 64, text, 6},
      {"telnet doubles 0xFF", telnet, text, 64, "A\xB0\x0C\xFF\xFF\r\n"s, 6},
      {"utf8", utf8, text, 64, "A\u2591\x1B[H\x1B[2J\u00A0\r\n"s, 6},
      {"utf8 on telnet doubles nothing", utf8Telnet, text, 64, "A\u2591\x1B[H\x1B[2J\u00A0\r\n"s, 6},
      {"utf8 keeping the form feed", utf8KeepsFormFeed, text, 64, "A\u2591\x0C\u00A0\r\n"s, 6},
      {"ascii", ascii, text, 64, "A#\x1B[H\x1B[2J \r\n"s, 6},
      {"ascii on telnet doubles nothing", asciiTelnet, text, 64, "A#\x1B[H\x1B[2J \r\n"s, 6},
      {"ascii keeping the form feed", asciiKeepsFormFeed, text, 64, "A#\x0C \r\n"s, 6},
      {"code page 437 clearing, on telnet", clearTelnet, text, 64, "A\xB0\x1B[H\x1B[2J\xFF\xFF\r\n"s, 6},
      {"a doubled 0xFF is not split when clearing", clearTelnet, "A\xFF"s, 2, "A"s, 1},
      {"the clear screen is not split in ascii", ascii, "A\x0C"s, 7, "A"s, 1},
      {"raw cut to the room", raw, text, 3, "A\xB0\x0C"s, 3},
      {"a doubled 0xFF is not split", telnet, "\xFF\xFF"s, 3, "\xFF\xFF"s, 1},
      {"a glyph is not split", utf8, "A\xB0"s, 3, "A"s, 1},
      {"the clear screen is not split", utf8, "A\x0C"s, 7, "A"s, 1},
      {"nothing fits", utf8, "\xB0"s, 2, ""s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(c.room, '\0');
    std::size_t consumed = 99;
    const std::size_t produced = LineEncode(c.coding, reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size(),
                                            reinterpret_cast<std::uint8_t*>(out.data()), out.size(), consumed);
    out.resize(produced);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(consumed, c.consumed);
  }
  // Every byte value goes in whole with the room the header promises.
  const std::string all = AllByteValues();
  for (const LineCoding& coding :
       {raw, telnet, utf8, utf8Telnet, utf8KeepsFormFeed, ascii, asciiTelnet, asciiKeepsFormFeed, clearTelnet}) {
    std::string out(all.size() * kLineCodedMax, '\0');
    std::size_t consumed = 0;
    LineEncode(coding, reinterpret_cast<const std::uint8_t*>(all.data()), all.size(),
               reinterpret_cast<std::uint8_t*>(out.data()), out.size(), consumed);
    EXPECT_EQ(consumed, all.size());
  }
  // ASCII is ASCII: no byte of every byte value comes out as 0x80 or more,
  // and each goes out as one byte but the form feed.
  for (const LineCoding& coding : {ascii, asciiTelnet, asciiKeepsFormFeed}) {
    std::string out(all.size() * kLineCodedMax, '\0');
    std::size_t consumed = 0;
    out.resize(LineEncode(coding, reinterpret_cast<const std::uint8_t*>(all.data()), all.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), out.size(), consumed));
    EXPECT_EQ(out.size(), all.size() + (coding.formFeedClears ? 6 : 0));
    for (const char c : out) EXPECT_LT(static_cast<std::uint8_t>(c), 0x80);
  }
}

TEST_F(LineTest, TelnetOpensWithCharacterModeAndDoublesIacBothWays) {
  SocketPair pair;
  SerialLine* line = Open(pair.Setting());
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(FarRead(line, pair.far, kOpening.size()), kOpening);
  const std::string all = AllByteValues();
  ASSERT_EQ(PortWrite(line, all), all.size());
  std::string doubled;
  for (char c : all) doubled += c == '\xFF' ? "\xFF\xFF"s : std::string(1, c);
  EXPECT_EQ(FarRead(line, pair.far, doubled.size()), doubled);
  SendAll(pair.far, "\377\377a\377\377"s);
  EXPECT_EQ(PortRead(line, 3), "\377a\377"s);
}

struct SplitCase {
  const char* what;
  std::string sent;
  std::string data;
  std::string replies;
};

// Every stream is sent in pieces of several sizes, each piece read by the
// line on its own, so a sequence is cut at every place at least once.
TEST_F(LineTest, TelnetSequencesSplitAcrossReads) {
  const std::vector<SplitCase> cases = {
      {"subnegotiation", "a" + kIac + kSb + kTtype + "\x01" + kIac + kSe + "b", "ab", ""},
      {"subnegotiation with an escaped IAC", kIac + kSb + kNaws + kIac + kIac + "\x01" + kIac + kSe + "z", "z", ""},
      {"IAC IAC", "x\xFF\xFFy"s, "x\xFFy"s, ""},
      {"CR NUL", "a\r\0b"s, "a\rb", ""},
      {"CR LF", "a\r\nb", "a\rb", ""},
      {"bare LF", "a\nb", "a\rb", ""},
      {"DEL is backspace", "a\177b", "a\bb", ""},
      {"refused request", "q" + kIac + kDo + kTtype + "r", "qr", kIac + kWont + kTtype},
      {"agreed request", kIac + kDo + kEcho + "k", "k", ""},
  };
  for (const SplitCase& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.sent.size()}) {
      SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
      SocketPair pair;
      SerialLine* line = Open(pair.Setting());
      ASSERT_NE(line, nullptr);
      ASSERT_EQ(FarRead(line, pair.far, kOpening.size()), kOpening);
      for (std::size_t at = 0; at < c.sent.size(); at += piece) {
        SendAll(pair.far, c.sent.substr(at, piece));
        int unread = 1;
        const std::int64_t deadline = MonotonicMs() + kGenerousMs;
        while (unread > 0 && MonotonicMs() < deadline) {
          LinePump(line);
          ::ioctl(pair.line, FIONREAD, &unread);
        }
        ASSERT_EQ(unread, 0);
      }
      EXPECT_EQ(PortRead(line, c.data.size()), c.data);
      EXPECT_EQ(LineAvailable(line), 0u);
      EXPECT_EQ(FarReadWaiting(pair.far), c.replies);
      LineClose(line);
    }
  }
}

// An unanswered negotiation storm neither loses data nor makes the line
// send without end.
TEST_F(LineTest, TelnetStormFromTheCallerStaysBounded) {
  SocketPair pair;
  SerialLine* line = Open(pair.Setting());
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(FarRead(line, pair.far, kOpening.size()), kOpening);
  std::string storm = "<";
  for (int i = 0; i < 20000; ++i) storm += kIac + kDo + kTtype + kIac + kWill + kNaws;
  storm += ">";
  std::thread caller([&] { SendAll(pair.far, storm); });
  EXPECT_EQ(PortRead(line, 2), "<>");
  caller.join();
  const std::string answers = FarReadWaiting(pair.far);
  EXPECT_GT(answers.size(), 0u);
  EXPECT_LE(answers.size(), 2 * kTelnetAnswerBudget * kTelnetMaxReply);
}

TEST_F(LineTest, DiscardedInputIsStillNegotiated) {
  SocketPair pair;
  SerialLine* line = Open(pair.Setting());
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(FarRead(line, pair.far, kOpening.size()), kOpening);
  SendAll(pair.far, "abc" + kIac + kDo + kTtype);
  const std::int64_t deadline = MonotonicMs() + kGenerousMs;
  while (LineAvailable(line) < 3 && MonotonicMs() < deadline) PlatformIdle();
  LineDiscardInput(line);
  EXPECT_EQ(LineAvailable(line), 0u);
  EXPECT_EQ(FarRead(line, pair.far, 3), kIac + kWont + kTtype);
  SendAll(pair.far, "d");
  EXPECT_EQ(PortRead(line, 1), "d");
}

struct TypeAheadCase {
  const char* what;
  const char* options;
  std::string sent;
  std::string expected;
};

TypeAheadCase RawTypeAhead() {
  TypeAheadCase c{"every byte value, raw", ",raw", "", ""};
  for (std::size_t i = 0; i < 100 * 1024; ++i) {
    const auto byte = static_cast<std::uint8_t>((i * 131 + i / 256) & 0xFF);
    c.sent += static_cast<char>(byte);
    c.expected += static_cast<char>(AsReceived(byte));
  }
  return c;
}

TypeAheadCase TelnetTypeAhead() {
  TypeAheadCase c{"lines of text, telnet", "", "", ""};
  for (int i = 0; c.sent.size() < 100 * 1024; ++i) {
    const std::string text = "line " + std::to_string(i);
    c.sent += text + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\r\0"s : "\n");
    c.expected += text + "\r";
  }
  return c;
}

// 100 KB typed ahead: the line fills its buffer, the kernel holds the
// rest, and every byte arrives once and in order.
TEST_F(LineTest, TypeAheadOf100KbArrivesCompleteAndInOrder) {
  for (const TypeAheadCase& c : {RawTypeAhead(), TelnetTypeAhead()}) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    SerialLine* line = Open(pair.Setting(c.options));
    ASSERT_NE(line, nullptr);
    std::thread caller([&] { SendAll(pair.far, c.sent); });
    // Nobody reads for a while: the buffer fills and stays full.
    const std::int64_t deadline = MonotonicMs() + kGenerousMs;
    while (LineAvailable(line) < kLineReceiveSize && MonotonicMs() < deadline) LinePump(line);
    for (int i = 0; i < 100; ++i) LinePump(line);
    EXPECT_EQ(LineAvailable(line), kLineReceiveSize);
    const std::string got = PortRead(line, c.expected.size());
    caller.join();
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
    EXPECT_EQ(LineAvailable(line), 0u);
    LineClose(line);
  }
}

// Output the caller does not read is held, the room shrinks to nothing,
// and once the caller reads everything arrives.
TEST_F(LineTest, OutputTheCallerDoesNotReadIsHeldAndDeliveredWhole) {
  SocketPair pair;
  pair.ShrinkBuffers();
  SerialLine* line = Open(pair.Setting(",raw"));
  ASSERT_NE(line, nullptr);
  std::string all;
  for (std::size_t i = 0; i < 300 * 1024; ++i) all += static_cast<char>((i * 7 + i / 1000) & 0xFF);

  std::size_t written = 0;
  while (written < all.size()) {
    const std::size_t room = LineWriteRoom(line);
    if (room == 0) break;
    const std::size_t count = std::min({room, all.size() - written, std::size_t{1500}});
    ASSERT_EQ(LineWrite(line, reinterpret_cast<const std::uint8_t*>(all.data() + written), count), count);
    written += count;
  }
  ASSERT_LT(written, all.size());  // the caller's side filled up
  EXPECT_EQ(LineWriteRoom(line), 0u);
  const std::uint8_t more = 'x';
  EXPECT_EQ(LineWrite(line, &more, 1), 0u);
  EXPECT_GE(LinePendingOutput(line), kLineTransmitSize);
  // Nothing to do for the line: its wake-up descriptor stays quiet.
  const LineIdleWait wait = LinePrepareIdle(-1);
  pollfd quiet{wait.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);

  std::string received;
  const std::int64_t deadline = MonotonicMs() + kGenerousMs * 3;
  while (received.size() < all.size() && MonotonicMs() < deadline) {
    if (written < all.size()) {
      const std::size_t count = std::min(LineWriteRoom(line), all.size() - written);
      written += LineWrite(line, reinterpret_cast<const std::uint8_t*>(all.data() + written), count);
    }
    char buffer[1000];
    const ssize_t n = ::recv(pair.far, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    LinePump(line);
  }
  EXPECT_EQ(received.size(), all.size());
  EXPECT_TRUE(received == all);
  EXPECT_EQ(LinePendingOutput(line), 0u);
}

// A driver that sends a byte a call: the bytes gather and all of them go
// out by the next idle wait, in order, with nothing else needed on the line.
TEST_F(LineTest, SingleByteWritesGoOutByTheNextIdle) {
  SocketPair pair;
  SerialLine* line = Open(pair.Setting(",raw"));
  ASSERT_NE(line, nullptr);
  const std::string burst = "Hi, caller!";
  for (char byte : burst) ASSERT_EQ(PortWrite(line, std::string(1, byte)), 1u);
  (void)LinePrepareIdle(-1);
  std::string got;
  while (got.size() < burst.size()) {
    pollfd readable{pair.far, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(kGenerousMs)) <= 0) break;
    got += FarReadWaiting(pair.far);
  }
  EXPECT_EQ(got, burst);
}

// The FOSSIL driver's ring drains into the line while the program works,
// as a driver's transmit interrupt empties it: a purge of the output (the
// door's close) drops only what the caller has not taken, so a caller who
// reads gets the visit's last text however soon the close follows it, and
// a caller who stopped reading costs the purge no wait.
struct FossilPurgeCase {
  const char* what;
  bool callerReads;
};

void PrintTo(const FossilPurgeCase& c, std::ostream* os) { *os << c.what; }

class FossilPurge : public LineTest, public ::testing::WithParamInterface<FossilPurgeCase> {};

Registers FossilCall(std::uint8_t function, std::uint8_t al = 0) {
  Registers regs;
  regs.SetAh(function);
  regs.SetAl(al);
  regs.dx = 0;  // COM1
  FossilService(regs);
  return regs;
}

TEST_P(FossilPurge, DropsOnlyWhatTheCallerHasNotTaken) {
  SocketPair pair;
  pair.ShrinkBuffers();
  ::setenv("TROV_COM1", pair.Setting(",raw").c_str(), 1);
  ASSERT_EQ(FossilCall(kFossilInit).ax, kFossilSignature);
  std::string put;
  if (GetParam().callerReads) {
    put = " You are dead! \r\n";
    for (char c : put) FossilCall(kFossilTransmitWait, static_cast<std::uint8_t>(c));
  } else {
    // Until the ring, the line and the socket are full.
    for (std::size_t i = 0; FossilCall(kFossilTransmitNoWait, static_cast<std::uint8_t>('a' + i % 26)).ax == 1; ++i)
      put += static_cast<char>('a' + i % 26);
  }
  FossilCall(kFossilPurgeOutput);
  FossilCall(kFossilDeinit);
  std::string got;
  for (;;) {
    pollfd readable{pair.far, POLLIN, 0};
    if (::poll(&readable, 1, 200) <= 0) break;
    const std::string more = FarReadWaiting(pair.far);
    if (more.empty()) break;
    got += more;
  }
  if (GetParam().callerReads) {
    EXPECT_EQ(got, put);
  } else {
    EXPECT_LT(got.size(), put.size());
    EXPECT_GT(got.size(), 0u);
    EXPECT_EQ(got, put.substr(0, got.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, FossilPurge,
                         ::testing::Values(FossilPurgeCase{"a caller who reads", true},
                                           FossilPurgeCase{"a caller who stopped reading", false}));

// ---- hang-up ----

// The test process keeps SIGPIPE's default action: a write that raised it
// would end the run.
TEST_F(LineTest, WritingAfterTheCallerLeftRaisesNoSigpipe) {
  for (const char* options : {",raw", ""}) {
    SCOPED_TRACE(options);
    struct sigaction previous {};
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, &previous);
    SocketPair pair;
    SerialLine* line = Open(pair.Setting(options));
    ASSERT_NE(line, nullptr);
    pair.CloseFar();
    const std::string text(3000, 'z');
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(PortWrite(line, text), text.size());
      LinePump(line);
    }
    EXPECT_TRUE(WaitForCarrierLoss(line));
    EXPECT_EQ(LineWriteRoom(line), kLineTransmitSize);  // taken and dropped
    EXPECT_EQ(LinePendingOutput(line), 0u);
    ::sigaction(SIGPIPE, &previous, nullptr);
    LineClose(line);
  }
}

struct HangUpCase {
  const char* what;
  std::function<SerialLine*(int& far)> open;
  std::string sent;
  std::string expected;
};

// The caller sends its last bytes and hangs up: carrier stays up until the
// port has read every one of them, then falls with DSR and CTS.
TEST_F(LineTest, CarrierFallsOnlyAfterTheLastByteIsRead) {
  SocketPair raw;
  SocketPair telnet;
  const std::vector<HangUpCase> cases = {
      {"socket, raw",
       [&](int& far) {
         far = raw.far;
         raw.far = -1;
         return Open(raw.Setting(",raw"));
       },
       "bye\x7F", "bye\b"},
      {"socket, telnet",
       [&](int& far) {
         far = telnet.far;
         telnet.far = -1;
         SerialLine* line = Open(telnet.Setting());
         FarRead(line, far, kOpening.size());
         return line;
       },
       "bye\r\n", "bye\r"},
      {"listen",
       [&](int& far) {
         SerialLine* line = OpenListening("", far);
         FarRead(line, far, kOpening.size());  // read, so that closing is a plain end, not a reset
         return line;
       },
       "bye\r\0"s, "bye\r"},
  };
  for (const HangUpCase& c : cases) {
    SCOPED_TRACE(c.what);
    int far = -1;
    SerialLine* line = c.open(far);
    ASSERT_NE(line, nullptr);
    ASSERT_GE(far, 0);
    EXPECT_EQ(LineModemStatus(line), kLineCts | kLineDsr | kLineDcd);
    SendAll(far, c.sent);
    ::close(far);
    const std::int64_t deadline = MonotonicMs() + kGenerousMs;
    while (LineAvailable(line) == 0 && MonotonicMs() < deadline) PlatformIdle();
    std::string got;
    while (got.size() < c.expected.size() && MonotonicMs() < deadline) {
      LineAfterIdle();  // the end of the connection is there to be seen
      EXPECT_TRUE(LineCarrier(line)) << "with " << got.size() << " bytes read";
      std::uint8_t byte = 0;
      if (LineRead(line, &byte, 1) == 1) {
        got += static_cast<char>(byte);
      } else {
        PlatformIdle();
      }
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(WaitForCarrierLoss(line));
    EXPECT_EQ(LineModemStatus(line), 0);
    EXPECT_EQ(LineAvailable(line), 0u);
    // A hung-up line does not keep the idle awake.
    const LineIdleWait wait = LinePrepareIdle(-1);
    EXPECT_FALSE(wait.ready);
    pollfd quiet{wait.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&quiet, 1, 0), 0);
    LineClose(line);
  }
}

// ---- listen:PORT ----

TEST_F(LineTest, ListenTakesOneTelnetCaller) {
  int client = -1;
  SerialLine* line = OpenListening("", client);
  ASSERT_NE(line, nullptr);
  ASSERT_GE(client, 0);
  EXPECT_EQ(FarRead(line, client, kOpening.size()), kOpening);
  SendAll(client, "hi\r\n" + kIac + kDo + kTtype);
  EXPECT_EQ(PortRead(line, 3), "hi\r");
  EXPECT_EQ(FarRead(line, client, 3), kIac + kWont + kTtype);
  EXPECT_EQ(PortWrite(line, "ok\xFF"), 3u);
  EXPECT_EQ(FarRead(line, client, 4), "ok\xFF\xFF"s);
  // Only one caller: nothing listens any more.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getpeername(client, reinterpret_cast<sockaddr*>(&address), &length);
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(::connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(second);
  ::close(client);
}

TEST_F(LineTest, ListenRawCarriesBytesUntouched) {
  int client = -1;
  SerialLine* line = OpenListening(",raw", client);
  ASSERT_NE(line, nullptr);
  ASSERT_GE(client, 0);
  SendAll(client, kIac + kDo + kTtype + "\r\n");
  EXPECT_EQ(PortRead(line, 5), kIac + kDo + kTtype + "\r\n");
  EXPECT_EQ(PortWrite(line, "\xFF"), 1u);
  EXPECT_EQ(FarRead(line, client, 1), "\xFF");
  EXPECT_EQ(FarReadWaiting(client), "");  // no negotiation was sent
  ::close(client);
}

// The listener listen:PORT waits on, as the host stand-in's front uses it:
// on 127.0.0.1, a free port for 0, close-on-exec; the connection it
// accepts has Nagle off; a port already taken fails with errno and a
// reason that names the address.
TEST(LineListenerTest, ListensOnLoopbackAndAcceptsWithoutDelay) {
  std::string why;
  const int listener = LineListenLoopback(0, 4, why);
  ASSERT_GE(listener, 0) << why;
  EXPECT_EQ(::fcntl(listener, F_GETFD), FD_CLOEXEC);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  const int port = ntohs(address.sin_port);
  EXPECT_NE(port, 0);

  const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int connection = LineAcceptCaller(listener);
  ASSERT_GE(connection, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(connection, F_GETFD), FD_CLOEXEC);
  int noDelay = 0;
  socklen_t noDelayLength = sizeof noDelay;
  ASSERT_EQ(::getsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLength), 0);
  EXPECT_NE(noDelay, 0);

  why.clear();
  errno = 0;
  EXPECT_EQ(LineListenLoopback(port, 4, why), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(why, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(EADDRINUSE));
  ::close(connection);
  ::close(caller);
  ::close(listener);
}

// ---- tty:PATH and a terminal on fd:N ----

struct FormatCase {
  std::int32_t baud;
  std::uint8_t parity;
  std::uint8_t dataBits;
  std::uint8_t stopBits;
  speed_t speed;
  tcflag_t size;
  tcflag_t parityFlags;  // of PARENB, PARODD, CMSPAR
  bool twoStops;
};

TEST_F(LineTest, TtyDeviceIsRawCarriesBytesAndFollowsTheFormat) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const termios before = pty.Mode();
  SerialLine* line = Open("tty:" + pty.path);
  ASSERT_NE(line, nullptr);
  const termios raw = pty.Mode();
  EXPECT_TRUE(IsRaw(raw));
  EXPECT_EQ(raw.c_cflag & CLOCAL, 0u);                               // carrier matters
  EXPECT_EQ(raw.c_cflag & HUPCL, 0u);                                // closing does not hang up
  EXPECT_EQ(LineModemStatus(line), kLineCts | kLineDsr | kLineDcd);  // no modem lines: up while open

  WriteAll(pty.master, "ab\x7F\r\n\xFF");
  EXPECT_EQ(PortRead(line, 6), "ab\b\r\n\xFF");
  const std::string all = AllByteValues();
  EXPECT_EQ(PortWrite(line, all), all.size());
  EXPECT_EQ(FarRead(line, pty.master, all.size()), all);

  const std::vector<FormatCase> formats = {
      {300, kLineParityEven, 7, 1, B300, CS7, PARENB, false},
      {115200, kLineParityNone, 8, 2, B115200, CS8, 0, true},
      {2400, kLineParityOdd, 8, 1, B2400, CS8, PARENB | PARODD, false},
      {9000, kLineParityMark, 6, 1, B9600, CS6, PARENB | PARODD | CMSPAR, false},
      {110, kLineParitySpace, 5, 2, B110, CS5, PARENB | CMSPAR, true},
      {16000, kLineParityNone, 8, 1, B19200, CS8, 0, false},
      {115200 / 3, kLineParityNone, 8, 1, B38400, CS8, 0, false},
  };
  for (const FormatCase& f : formats) {
    SCOPED_TRACE(f.baud);
    const tcflag_t frame = f.size | f.parityFlags | (f.twoStops ? CSTOPB : 0);
    EXPECT_EQ(LineFrameFlags(f.parity, f.dataBits, f.stopBits), frame);
    LineSetFormat(line, f.baud, f.parity, f.dataBits, f.stopBits);
    const termios mode = pty.Mode();
    EXPECT_EQ(cfgetospeed(&mode), f.speed);
    EXPECT_EQ(cfgetispeed(&mode), f.speed);
    // What a pseudo-terminal keeps of the frame (it forces CS8 and clears PARENB).
    constexpr tcflag_t kKept = CSTOPB | PARODD | CMSPAR;
    EXPECT_EQ(mode.c_cflag & kKept, frame & kKept);
  }
  // A pseudo-terminal has no DTR, RTS or break: the line carries on.
  for (bool dtr : {false, true})
    for (bool rts : {false, true}) LineSetModemControl(line, dtr, rts);
  LineSetBreak(line, true);
  LineSetBreak(line, false);
  EXPECT_TRUE(LineCarrier(line));
  WriteAll(pty.master, "z");
  EXPECT_EQ(PortRead(line, 1), "z");

  LineClose(line);
  EXPECT_TRUE(SameMode(pty.Mode(), before));
}

TEST_F(LineTest, TtyCarrierFallsWhenTheOtherSideCloses) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  SerialLine* line = Open("tty:" + pty.path);
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(LineCarrier(line));
  pty.CloseMaster();
  EXPECT_TRUE(WaitForCarrierLoss(line));
  EXPECT_EQ(LineModemStatus(line), 0);
}

TEST_F(LineTest, TerminalOnAnInheritedDescriptorIsRawAndPutBack) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const int flagsBefore = ::fcntl(pty.slave, F_GETFL);
  const termios before = pty.Mode();
  SerialLine* line = Open("fd:" + std::to_string(pty.slave));
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(IsRaw(pty.Mode()));
  EXPECT_EQ(::fcntl(pty.slave, F_GETFL), flagsBefore);  // the shared description is untouched
  WriteAll(pty.master, "\x7Fq\r");
  EXPECT_EQ(PortRead(line, 3), "\bq\r");
  EXPECT_EQ(PortWrite(line, "\r\n\xFF"), 3u);
  EXPECT_EQ(FarRead(line, pty.master, 3), "\r\n\xFF");  // no output processing
  LineClose(line);
  EXPECT_TRUE(SameMode(pty.Mode(), before));
  EXPECT_EQ(::fcntl(pty.slave, F_GETFD), FD_CLOEXEC);  // still open: it is the BBS's
}

// ---- the idle ----

TEST_F(LineTest, CallerInputWakesTheIdleAndIsSeenRightAfter) {
  SocketPair pair;
  SerialLine* line = Open(pair.Setting(",raw"));
  ASSERT_NE(line, nullptr);
  const int wake = LineWakeFd(line);
  ASSERT_GE(wake, 0);
  pollfd quiet{wake, POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);
  for (char key : "abc"s) {
    SendAll(pair.far, std::string(1, key));
    pollfd readable{LinePrepareIdle(-1).fd, POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, static_cast<int>(kGenerousMs)), 1);
    PlatformIdle();
    std::uint8_t byte = 0;
    EXPECT_TRUE(LinePeek(line, byte));
    EXPECT_EQ(byte, key);
    EXPECT_EQ(LineRead(line, &byte, 1), 1u);
  }
}

TEST_F(LineTest, TheIdlesOwnDescriptorStillWakesIt) {
  SocketPair pair;
  SerialLine* line = Open(pair.Setting(",raw"));
  ASSERT_NE(line, nullptr);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const LineIdleWait wait = LinePrepareIdle(pipeFds[0]);
  pollfd quiet{wait.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);
  WriteAll(pipeFds[1], "!");
  pollfd readable{LinePrepareIdle(pipeFds[0]).fd, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, static_cast<int>(kGenerousMs)), 1);
  LinePrepareIdle(-1);  // the extra descriptor leaves the set again
  pollfd after{wait.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&after, 1, 0), 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(LineTest, HeldOutputWakesTheIdleOnceTheCallerReads) {
  SocketPair pair;
  pair.ShrinkBuffers();
  SerialLine* line = Open(pair.Setting(",raw"));
  ASSERT_NE(line, nullptr);
  const std::string block(1000, 'o');
  std::size_t written = 0;
  while (LineWriteRoom(line) > 0) written += PortWrite(line, block.substr(0, LineWriteRoom(line)));
  const LineIdleWait full = LinePrepareIdle(-1);
  pollfd quiet{full.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);
  std::string drained = FarReadWaiting(pair.far);  // the caller reads all the kernel had
  EXPECT_FALSE(drained.empty());
  pollfd writable{full.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&writable, 1, static_cast<int>(kGenerousMs)), 1);
  PlatformIdle();
  EXPECT_GT(LineWriteRoom(line), 0u);
  drained += FarRead(line, pair.far, written - drained.size());
  EXPECT_EQ(drained.size(), written);
}

// Closing lets held output go while the caller still takes it, and gives a
// caller who takes nothing only a short while: the sysop's F10 on a stalled
// caller must not hold the node.
TEST_F(LineTest, CloseDrainsAMovingLineAndLetsAStalledOneGo) {
  const struct {
    const char* what;
    bool reads;  // the caller reads, slowly, while the line closes
  } cases[] = {{"a caller who reads slowly gets everything", true},
               {"a caller who reads nothing holds the close a moment only", false}};
  for (const auto& c : cases) {
    SocketPair pair;
    pair.ShrinkBuffers();
    SerialLine* line = Open(pair.Setting(",raw"));
    ASSERT_NE(line, nullptr) << c.what;
    const std::string block(1000, 'o');
    std::size_t written = 0;
    while (LineWriteRoom(line) > 0) written += PortWrite(line, block.substr(0, LineWriteRoom(line)));
    ASSERT_GT(LinePendingOutput(line), 0u) << c.what << ": output is held back";
    std::atomic<bool> closed{false};
    std::string got;
    std::thread caller;
    if (c.reads) {
      caller = std::thread([&] {
        char buffer[512];
        while (!closed) {
          pollfd readable{pair.far, POLLIN, 0};
          if (::poll(&readable, 1, 20) > 0) {
            const ssize_t n = ::read(pair.far, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    const std::int64_t start = MonotonicMs();
    LineClose(line);
    const std::int64_t took = MonotonicMs() - start;
    closed = true;
    if (caller.joinable()) caller.join();
    got += FarReadWaiting(pair.far);
    if (c.reads) {
      EXPECT_EQ(got.size(), written) << c.what;
    } else {
      EXPECT_LT(took, 900) << c.what << ": the close gave up long before its second";
      EXPECT_LT(got.size(), written) << c.what;
    }
  }
}

// ---- standard input and output, in a child of their own ----

enum class WayOut { kClose, kCloseAll, kHalt, kExit, kEmergencyRestore };

struct StdioChild {
  int master = -1;
  termios before{};
};
StdioChild child;

// A port driver's exit procedure, chained before the line opened: it still
// writes to the line when the program ends.
ExitProcedure driverSaved = nullptr;
SerialLine* driverLine = nullptr;
void DriverExit() {
  ExitProc = driverSaved;
  PortWrite(driverLine, "bye");
}

// Runs last at exit (registered before the line's own handler): checks what
// the caller saw and the terminal, and ends the child with the verdict.
bool expectBye = false;
void VerifyAtExit() {
  termios after{};
  ::tcgetattr(STDIN_FILENO, &after);
  if (!SameMode(after, child.before)) ::_exit(20);
  if (expectBye) {
    std::string got;
    const std::int64_t deadline = MonotonicMs() + kGenerousMs;
    while (got.size() < 3 && MonotonicMs() < deadline) {
      pollfd readable{child.master, POLLIN, 0};
      if (::poll(&readable, 1, 10) <= 0) continue;
      char buffer[16];
      const ssize_t n = ::read(child.master, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got != "bye") {
      std::fprintf(stderr, "the caller saw \"%s\"\n", got.c_str());
      ::_exit(21);
    }
  }
  ::_exit(0);
}

// The child: its standard input and output become a pseudo-terminal whose
// master it also holds, as a BBS would.
[[noreturn]] void StdioCaller(WayOut way) {
  std::fflush(stdout);  // what the test program printed before stays off the caller's line
  ::signal(SIGPIPE, SIG_DFL);
  Pty pty;
  if (pty.slave < 0) ::_exit(2);
  child.master = pty.master;
  ::dup2(pty.slave, STDIN_FILENO);
  ::dup2(pty.slave, STDOUT_FILENO);
  ::tcgetattr(STDIN_FILENO, &child.before);
  ::unsetenv("TROV_COM1");
  const int flagsBefore = ::fcntl(STDIN_FILENO, F_GETFL);
  if (way == WayOut::kHalt || way == WayOut::kExit) {
    expectBye = way == WayOut::kHalt;
    std::atexit(VerifyAtExit);
    driverSaved = ExitProc;
    ExitProc = DriverExit;
  }
  std::string error;
  SerialLine* line = LineOpen(0, error);
  if (line == nullptr) ::_exit(3);
  driverLine = line;
  if (!LineHoldsStdio()) ::_exit(4);
  termios mode{};
  ::tcgetattr(STDIN_FILENO, &mode);
  if (!IsRaw(mode)) ::_exit(5);
  if (::fcntl(STDIN_FILENO, F_GETFL) != flagsBefore) ::_exit(6);
  WriteAll(pty.master, "a\x7F\r\xFF\n");
  if (PortRead(line, 5) != "a\b\r\xFF\n") ::_exit(7);
  const std::string all = AllByteValues();
  if (PortWrite(line, all) != all.size()) ::_exit(8);
  if (FarRead(line, pty.master, all.size()) != all) ::_exit(9);
  switch (way) {
    case WayOut::kClose:
      LineClose(line);
      break;
    case WayOut::kCloseAll:
      LineCloseAll();
      break;
    case WayOut::kHalt:
      Halt(0);
    case WayOut::kExit:
      std::exit(0);
    case WayOut::kEmergencyRestore:
      LineEmergencyRestore();
      break;
  }
  ::tcgetattr(STDIN_FILENO, &mode);
  if (!SameMode(mode, child.before)) ::_exit(10);
  if (way != WayOut::kEmergencyRestore && LineHoldsStdio()) ::_exit(11);
  ::_exit(0);
}

struct WayOutCase {
  const char* what;
  WayOut way;
};

// The caller's terminal goes raw while the line is open and is put back on
// every way out; a port driver's exit procedure still reaches the caller.
TEST(LineStdioTest, CallersTerminalIsRawAndPutBackOnEveryWayOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<WayOutCase> cases = {
      {"LineClose", WayOut::kClose},
      {"LineCloseAll", WayOut::kCloseAll},
      {"Halt, after the drivers' exit procedures", WayOut::kHalt},
      {"exit without the exit procedures", WayOut::kExit},
      {"the emergency restore", WayOut::kEmergencyRestore},
  };
  for (const WayOutCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(StdioCaller(c.way), ::testing::ExitedWithCode(0), "");
  }
}

// Standard output a pipe whose reader left: the write fails quietly and the
// carrier drops; standard input at its end drops it as well.
[[noreturn]] void StdioPipes(bool inputEnds) {
  std::fflush(stdout);
  ::signal(SIGPIPE, SIG_DFL);
  int input[2];
  int output[2];
  if (::pipe(input) != 0 || ::pipe(output) != 0) ::_exit(2);
  ::dup2(input[0], STDIN_FILENO);
  ::dup2(output[1], STDOUT_FILENO);
  ::close(output[0]);
  if (inputEnds) ::close(input[1]);
  ::unsetenv("TROV_COM1");
  std::string error;
  SerialLine* line = LineOpen(0, error);
  if (line == nullptr) ::_exit(3);
  if (!inputEnds && PortWrite(line, "lost") != 4) ::_exit(4);
  if (!WaitForCarrierLoss(line)) ::_exit(5);
  if (PortWrite(line, "more") != 4) ::_exit(6);
  const LineIdleWait wait = LinePrepareIdle(-1);
  pollfd quiet{wait.fd, POLLIN, 0};
  if (wait.ready || ::poll(&quiet, 1, 0) != 0) ::_exit(7);
  LineClose(line);
  ::_exit(0);
}

TEST(LineStdioTest, PipesThatEndDropTheCarrierWithoutSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StdioPipes(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(StdioPipes(true), ::testing::ExitedWithCode(0), "");
}

// Standard input and output that are a socket (as an inetd-style BBS
// hands them over): telnet unless ",raw", and one line at most on them.
[[noreturn]] void StdioSocket(bool raw) {
  int fds[2];
  std::fflush(stdout);
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(2);
  ::dup2(fds[0], STDIN_FILENO);
  ::dup2(fds[0], STDOUT_FILENO);
  if (raw) {
    ::setenv("TROV_COM1", "stdio,raw", 1);
  } else {
    ::unsetenv("TROV_COM1");
  }
  std::string error;
  SerialLine* line = LineOpen(0, error);
  if (line == nullptr) ::_exit(3);
  if (!LineHoldsStdio()) ::_exit(4);
  if (raw ? FarReadWaiting(fds[1]) != "" : FarRead(line, fds[1], kOpening.size()) != kOpening) ::_exit(5);
  if (OpenCom(1, "stdio", error) != nullptr || error.find("already carry another line") == std::string::npos)
    ::_exit(6);
  if (OpenCom(2, "fd:0", error) != nullptr || error.find("already carry another line") == std::string::npos) ::_exit(7);
  SendAll(fds[1], "ok\r\n");
  if (PortRead(line, raw ? 4 : 3) != (raw ? "ok\r\n" : "ok\r")) ::_exit(8);
  LineClose(line);
  if (LineHoldsStdio()) ::_exit(9);
  ::_exit(0);
}

TEST(LineStdioTest, StandardInputAndOutputOnASocketSpeakTelnetAndCarryOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StdioSocket(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(StdioSocket(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
