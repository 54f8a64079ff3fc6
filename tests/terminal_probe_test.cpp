// Terminal detection against a table of fake terminals: each plays a
// terminal behind a telnet client or a raw line (its character set, whether
// it answers cursor-position requests, how it answers telnet's NAWS and
// TERMINAL-TYPE, how its answers are cut into reads, what else it sends),
// on a fake clock, and the probe's verdict, what it left on the terminal's
// line and how long it waited are checked.  Then the wire on real
// descriptors: a socket, a pair of pipes and a pseudo-terminal; and the
// call's own detection step, which fills the session from what it found.
#include "trovhost/terminal_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/telnet_bytes.h"
#include "trovhost/host_session.h"

namespace {

using namespace std::string_literals;
using namespace telnet_bytes;

enum class Charset { kUtf8, kCp437 };
enum class Negotiates { kAgrees, kRefuses, kIgnores };

struct FakeTerminal {
  const char* what;
  Charset charset = Charset::kUtf8;
  bool answersReports = true;
  bool telnet = true;
  Negotiates negotiates = Negotiates::kAgrees;
  std::uint16_t columns = 80;
  std::uint16_t rows = 25;
  std::string type = "XTERM-256COLOR";
  std::size_t chunk = 512;  // bytes per read: 1 splits every answer
  std::string before;       // sent by the caller at once, before any answer
  int row = 7;              // where the cursor stands at connect
  int column = 33;
};

// The terminal behind the wire: an 80-column line of cells that the probe
// draws on, the replies it owes, and the clock, which moves only while the
// probe waits for nothing.
struct FakeLine {
  const FakeTerminal* terminal = nullptr;
  std::int64_t clockMs = 1000;
  std::string toProbe;
  std::string received;  // everything the probe sent, as sent
  int row = 0;
  int column = 0;
  std::array<char, 81> cells{};  // 1-based; what the probe drew on the cursor's row
  // Telnet and the screen's own parse of what the probe sends.
  std::string command;
  std::string sequence;
  int utf8Left = 0;
  bool hangsUp = false;
};

void Draw(FakeLine& line) {
  if (line.column <= 80) line.cells[static_cast<std::size_t>(line.column)] = '#';
  if (line.column < 80) ++line.column;
}

void Screen(FakeLine& line, std::uint8_t byte) {
  const FakeTerminal& t = *line.terminal;
  if (!line.sequence.empty()) {
    line.sequence += static_cast<char>(byte);
    if (byte < 0x40 || line.sequence.size() < 3) return;  // parameters, or the [ itself
    if (line.sequence == "\x1b[6n" && t.answersReports) {
      line.toProbe += "\x1b[" + std::to_string(line.row) + ";" + std::to_string(line.column) + "R";
    }
    if (line.sequence == "\x1b[K") std::fill(line.cells.begin() + line.column, line.cells.end(), '\0');
    line.sequence.clear();
    return;
  }
  if (byte == 27) {
    line.sequence = "\x1b";
  } else if (byte == '\r') {
    line.column = 1;
  } else if (byte >= 0x80 && t.charset == Charset::kUtf8) {
    if (line.utf8Left > 0 && (byte & 0xC0) == 0x80) {
      --line.utf8Left;
      return;
    }
    line.utf8Left = (byte & 0xE0) == 0xC0 ? 1 : (byte & 0xF0) == 0xE0 ? 2 : 3;
    Draw(line);
  } else if (byte >= 0x20) {
    Draw(line);
  }
}

void Negotiate(FakeLine& line) {
  const FakeTerminal& t = *line.terminal;
  const std::string& c = line.command;
  if (t.negotiates == Negotiates::kIgnores) return;
  const bool agrees = t.negotiates == Negotiates::kAgrees;
  if (c == kIac + kDo + kNaws) {
    line.toProbe += kIac + (agrees ? kWill : kWont) + kNaws;
    if (agrees) {
      std::string size{static_cast<char>(t.columns >> 8), static_cast<char>(t.columns & 0xFF),
                       static_cast<char>(t.rows >> 8), static_cast<char>(t.rows & 0xFF)};
      std::string escaped;
      for (char ch : size) escaped += ch == '\xFF' ? "\xFF\xFF"s : std::string(1, ch);
      line.toProbe += kIac + kSb + kNaws + escaped + kIac + kSe;
    }
  } else if (c == kIac + kDo + kTtype) {
    line.toProbe += kIac + (agrees ? kWill : kWont) + kTtype;
  } else if (c == kIac + kSb + kTtype + "\x01"s + kIac + kSe && agrees) {
    line.toProbe += kIac + kSb + kTtype + "\x00"s + t.type + kIac + kSe;
  }
}

bool Send(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& line = *static_cast<FakeLine*>(context);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    line.received += static_cast<char>(byte);
    if (!line.terminal->telnet) {
      Screen(line, byte);
      continue;
    }
    if (line.command.empty() && byte != 0xFF) {
      Screen(line, byte);
      continue;
    }
    line.command += static_cast<char>(byte);
    const std::string& c = line.command;
    const bool verb = c.size() == 3 && c[1] != kSb[0];
    const bool sub = c.size() >= 4 && c[1] == kSb[0] && c.substr(c.size() - 2) == kIac + kSe;
    if (verb || sub) {
      Negotiate(line);
      line.command.clear();
    }
  }
  return true;
}

int Receive(void* context, std::uint8_t* bytes, std::size_t room, int waitMs) {
  auto& line = *static_cast<FakeLine*>(context);
  if (line.toProbe.empty()) {
    if (line.hangsUp) return -1;
    line.clockMs += waitMs;  // the probe waited all it asked for
    return 0;
  }
  const std::size_t n = std::min({room, line.terminal->chunk, line.toProbe.size()});
  std::copy_n(line.toProbe.begin(), n, bytes);
  line.toProbe.erase(0, n);
  return static_cast<int>(n);
}

std::int64_t Now(void* context) { return static_cast<FakeLine*>(context)->clockMs; }

struct Played {
  TerminalInfo info;
  FakeLine line;
  Telnet telnet;
  std::int64_t waitedMs = 0;
};

Played Play(const FakeTerminal& terminal, bool cursor = true) {
  Played played;
  FakeLine& line = played.line;
  line.terminal = &terminal;
  line.row = terminal.row;
  line.column = terminal.column;
  line.toProbe = terminal.before;
  ProbeWire wire;
  wire.context = &line;
  wire.send = Send;
  wire.receive = Receive;
  wire.nowMs = Now;
  std::array<std::uint8_t, kTelnetOpeningLength> opening{};
  TelnetStart(played.telnet, opening);
  const std::int64_t start = line.clockMs;
  played.info = ProbeTerminal(wire, terminal.telnet ? &played.telnet : nullptr, kProbeWaitMs, cursor);
  played.waitedMs = line.clockMs - start;
  return played;
}

struct Expected {
  bool utf8;
  int answers;
  std::uint16_t columns;
  std::uint16_t rows;
  std::string type;
  std::string typedAhead;
  int waitedMs;  // 0 for a terminal that answers everything
};

struct ProbeCase {
  FakeTerminal terminal;
  Expected expected;
};

FakeTerminal Terminal(const char* what) {
  FakeTerminal t;
  t.what = what;
  return t;
}

std::vector<ProbeCase> Cases() {
  std::vector<ProbeCase> cases;
  FakeTerminal t = Terminal("UTF-8 xterm behind telnet");
  cases.push_back({t, {true, 2, 80, 25, "XTERM-256COLOR", "", 0}});

  t = Terminal("UTF-8 xterm on a raw line (ssh, a door on standard I/O)");
  t.telnet = false;
  cases.push_back({t, {true, 2, 0, 0, "", "", 0}});

  t = Terminal("code page 437 terminal that answers");
  t.charset = Charset::kCp437;
  t.type = "ANSI";
  cases.push_back({t, {false, 2, 80, 25, "ANSI", "", 0}});

  t = Terminal("code page 437 terminal on a raw line");
  t.charset = Charset::kCp437;
  t.telnet = false;
  cases.push_back({t, {false, 2, 0, 0, "", "", 0}});

  t = Terminal("ANSI-BBS terminal that never answers the cursor request");
  t.charset = Charset::kCp437;
  t.answersReports = false;
  t.type = "ANSI-BBS";
  cases.push_back({t, {false, 0, 80, 25, "ANSI-BBS", "", kProbeWaitMs}});

  t = Terminal("silent raw line");
  t.charset = Charset::kCp437;
  t.answersReports = false;
  t.telnet = false;
  cases.push_back({t, {false, 0, 0, 0, "", "", kProbeWaitMs}});

  t = Terminal("silent terminal whose caller pressed Esc: the key stays the caller's");
  t.charset = Charset::kCp437;
  t.answersReports = false;
  t.telnet = false;
  t.before = "\x1b[";
  cases.push_back({t, {false, 0, 0, 0, "", "\x1b[", kProbeWaitMs}});

  t = Terminal("every answer split into one-byte reads");
  t.chunk = 1;
  t.columns = 132;
  t.rows = 255;  // 255 is doubled inside the subnegotiation
  cases.push_back({t, {true, 2, 132, 255, "XTERM-256COLOR", "", 0}});

  t = Terminal("answers split across reads on a raw line");
  t.telnet = false;
  t.chunk = 3;
  cases.push_back({t, {true, 2, 0, 0, "", "", 0}});

  t = Terminal("junk and typed keys before the answers are the caller's data");
  t.before = "Mo\x1b[Ath\r\n"s + "\x1b[12;zq"s + "\x1b[99999;1R"s + "\x1bO"s;
  // Telnet makes the CR LF one Enter; the rest goes to the session as sent.
  cases.push_back({t, {true, 2, 80, 25, "XTERM-256COLOR", "Mo\x1b[Ath\r\x1b[12;zq\x1b[99999;1R\x1bO", 0}});

  t = Terminal("junk on a raw line, split into one-byte reads");
  t.telnet = false;
  t.chunk = 1;
  t.before = "\x1b\x1b[5~x\xC3";
  cases.push_back({t, {true, 2, 0, 0, "", "\x1b\x1b[5~x\xC3", 0}});

  t = Terminal("client that refuses NAWS and TERMINAL-TYPE");
  t.negotiates = Negotiates::kRefuses;
  cases.push_back({t, {true, 2, 0, 0, "", "", 0}});

  t = Terminal("client that never answers a negotiation: the cursor's answers end the wait soon");
  t.negotiates = Negotiates::kIgnores;
  cases.push_back({t, {true, 2, 0, 0, "", "", kProbeOptionGraceMs}});

  t = Terminal("client that never answers a negotiation nor the cursor");
  t.negotiates = Negotiates::kIgnores;
  t.answersReports = false;
  cases.push_back({t, {false, 0, 0, 0, "", "", kProbeWaitMs}});

  t = Terminal("window smaller than 80x25");
  t.columns = 64;
  t.rows = 20;
  cases.push_back({t, {true, 2, 64, 20, "XTERM-256COLOR", "", 0}});

  t = Terminal("cursor at the last column at connect");
  t.column = 80;
  cases.push_back({t, {true, 2, 80, 25, "XTERM-256COLOR", "", 0}});
  return cases;
}

TEST(TerminalProbe, FakeTerminals) {
  for (const ProbeCase& c : Cases()) {
    SCOPED_TRACE(c.terminal.what);
    const Played played = Play(c.terminal);
    const TerminalInfo& info = played.info;
    const Expected& e = c.expected;
    EXPECT_EQ(info.utf8, e.utf8);
    EXPECT_EQ(info.answers, e.answers);
    EXPECT_EQ(info.columns, e.columns);
    EXPECT_EQ(info.rows, e.rows);
    EXPECT_EQ(info.terminalType, e.type);
    EXPECT_EQ(info.typedAhead, e.typedAhead);
    EXPECT_FALSE(info.gone);
    EXPECT_EQ(played.waitedMs, e.waitedMs);
    // What the probe drew is erased, and the cursor is back at column 1 of
    // the row it was on.
    for (int column = 1; column <= 80; ++column) {
      EXPECT_EQ(played.line.cells[static_cast<std::size_t>(column)], '\0') << "column " << column;
    }
    EXPECT_EQ(played.line.column, 1);
    EXPECT_EQ(played.line.row, c.terminal.row);
    EXPECT_EQ(played.line.received.find(kProbeRequest) != std::string::npos, true);
    // Telnet's options are asked for on telnet only; the decoder's record
    // ends as the answers left it.
    const bool asked = played.line.received.find(kIac + kDo + kNaws) != std::string::npos;
    EXPECT_EQ(asked, c.terminal.telnet);
    if (c.terminal.telnet) {
      const TelnetQ want = c.terminal.negotiates == Negotiates::kAgrees    ? TelnetQ::kYes
                           : c.terminal.negotiates == Negotiates::kRefuses ? TelnetQ::kNo
                                                                           : TelnetQ::kWantYes;
      EXPECT_EQ(played.telnet.options[kTelnetOptionNaws].him, want);
      EXPECT_EQ(played.telnet.options[kTelnetOptionTerminalType].him, want);
      EXPECT_EQ(played.telnet.parse, TelnetParse::kData);
    }
  }
}

// The coding chosen from everything the connection tells: the probe, the
// terminal's name, and for a door the drop file's emulation and the coding
// the BBS expects.  Only a terminal that showed it takes UTF-8 gets it
// unasked; an ordinary terminal that moved two columns gets plain ASCII;
// an ANSI-BBS name, an unknown one or none, code page 437.  Where the
// coding is given, or the BBS says ASCII, the UTF-8 probe is not sent.
TEST(TerminalProbe, CodingFromEverythingTheConnectionTells) {
  struct CodingCase {
    const char* type;  // nullptr: a raw line, no name
    Charset charset;
    bool answers;
    CodingClues clues;
    TerminalCoding coding;
    bool ansiBbs;
  };
  constexpr TerminalCoding kUtf8 = TerminalCoding::kUtf8;
  constexpr TerminalCoding kCp437 = TerminalCoding::kCp437;
  constexpr TerminalCoding kAscii = TerminalCoding::kAscii;
  const CodingClues none;
  const std::vector<CodingCase> cases = {
      {"XTERM-256COLOR", Charset::kUtf8, true, none, kUtf8, false},
      {"XTERM", Charset::kCp437, true, none, kAscii, false},
      {"XTERM-256COLOR", Charset::kCp437, true, none, kAscii, false},
      {"SCREEN", Charset::kCp437, true, none, kAscii, false},
      {"screen.xterm-256color", Charset::kCp437, true, none, kAscii, false},
      {"tmux-256color", Charset::kCp437, true, none, kAscii, false},
      {"VT100", Charset::kCp437, true, none, kAscii, false},
      {"VT220", Charset::kCp437, true, none, kAscii, false},
      {"LINUX", Charset::kCp437, true, none, kAscii, false},
      {"RXVT-UNICODE", Charset::kCp437, true, none, kAscii, false},
      {"PUTTY", Charset::kCp437, true, none, kAscii, false},
      {"DUMB", Charset::kCp437, false, none, kAscii, false},
      {"ANSI", Charset::kCp437, true, none, kCp437, true},
      {"ANSI-BBS", Charset::kCp437, true, none, kCp437, true},
      {"PC-ANSI", Charset::kCp437, true, none, kCp437, true},
      {"SyncTERM", Charset::kCp437, true, none, kCp437, true},
      {"NetRunner", Charset::kCp437, true, none, kCp437, true},
      {"mTelnet", Charset::kCp437, true, none, kCp437, true},
      {"QodemTerm", Charset::kCp437, true, none, kCp437, true},
      {"CTerm", Charset::kCp437, true, none, kCp437, true},
      {"ANSI-256COLOR", Charset::kCp437, true, none, kCp437, true},
      {"ANSI", Charset::kCp437, false, none, kCp437, true},
      {"ANSI", Charset::kUtf8, true, none, kUtf8, false},
      {"STERM", Charset::kCp437, true, none, kCp437, false},  // no "ST"
      {"WOMBAT", Charset::kCp437, true, none, kCp437, false},
      {nullptr, Charset::kCp437, true, none, kCp437, false},
      {nullptr, Charset::kCp437, false, none, kCp437, false},
      {nullptr, Charset::kUtf8, true, none, kUtf8, false},
      // A door: what the BBS says.
      {nullptr, Charset::kCp437, true, {.emulation = 1, .given = std::nullopt}, kCp437, true},
      {nullptr, Charset::kUtf8, true, {.emulation = 1, .given = std::nullopt}, kUtf8, false},
      {nullptr, Charset::kUtf8, true, {.emulation = 0, .given = std::nullopt}, kAscii, false},
      {"XTERM", Charset::kCp437, true, {.emulation = 2, .given = std::nullopt}, kAscii, false},
      {nullptr, Charset::kUtf8, true, {.emulation = 1, .given = kCp437}, kCp437, false},
      {nullptr, Charset::kCp437, true, {.emulation = 1, .given = kUtf8}, kUtf8, false},
      {"ANSI", Charset::kCp437, true, {.emulation = 1, .given = kAscii}, kAscii, false},
  };
  for (const CodingCase& c : cases) {
    FakeTerminal t;
    t.what = "case";
    t.telnet = c.type != nullptr;
    t.type = c.type != nullptr ? c.type : "";
    t.charset = c.charset;
    t.answersReports = c.answers;
    const std::string trace = std::string(c.type != nullptr ? c.type : "(raw)") +
                              (c.charset == Charset::kUtf8 ? " UTF-8" : " 8-bit") + (c.answers ? "" : " silent") +
                              " emulation " + std::to_string(c.clues.emulation) +
                              (c.clues.given ? std::string(" given ") + CodingName(*c.clues.given) : "");
    SCOPED_TRACE(trace);
    const Played played = Play(t, CursorProbeWanted(c.clues));
    EXPECT_EQ(played.info.terminalType, t.type);
    const CodingChoice choice = ChooseCoding(played.info, c.clues);
    EXPECT_EQ(choice.coding, c.coding) << CodingName(choice.coding);
    EXPECT_EQ(choice.ansiBbs, c.ansiBbs);
    const bool probed = played.line.received.find(kProbeRequest) != std::string::npos;
    EXPECT_EQ(probed, !c.clues.given && c.clues.emulation != 0);
  }
  EXPECT_EQ(CodingFromWord("cp437"), TerminalCoding::kCp437);
  EXPECT_EQ(CodingFromWord("utf8"), TerminalCoding::kUtf8);
  EXPECT_EQ(CodingFromWord("ascii"), TerminalCoding::kAscii);
  EXPECT_EQ(CodingFromWord("UTF-8"), std::nullopt);
  EXPECT_EQ(CodingFromWord(""), std::nullopt);
}

// The probe answers the session's own negotiation through the session's
// decoder while it runs, so the client's answers to the opening requests
// are taken as they would be without it.
TEST(TerminalProbe, SessionNegotiationGoesOnDuringTheProbe) {
  FakeTerminal t = Terminal("answers the opening too");
  t.before = kIac + kDo + "\x01"s + kIac + kWill + "\x03"s + kIac + kDo + "\x05"s;  // DO ECHO, WILL SGA, DO STATUS
  const Played played = Play(t);
  EXPECT_EQ(played.telnet.options[kTelnetOptionEcho].us, TelnetQ::kYes);
  EXPECT_EQ(played.telnet.options[kTelnetOptionSga].him, TelnetQ::kYes);
  EXPECT_NE(played.line.received.find(kIac + kWont + "\x05"s), std::string::npos) << "STATUS refused";
  EXPECT_TRUE(played.info.typedAhead.empty());
}

// What arrives after the probe gave up belongs to the session's decoder,
// which takes a late agreement silently and skips the late subnegotiation
// (no data, no answer): the deadline fell inside the NAWS answer here.
TEST(TerminalProbe, AnswersAfterTheDeadlineStayTelnet) {
  FakeTerminal t = Terminal("NAWS cut by the deadline");
  t.negotiates = Negotiates::kIgnores;
  t.answersReports = false;
  t.before = kIac + kWill + kNaws + kIac + kSb + kNaws + "\x00"s;
  Played played = Play(t);
  EXPECT_EQ(played.info.columns, 0);
  std::string data;
  std::string replies;
  const std::string late = "\x50\x00\x19"s + kIac + kSe + kIac + kWill + kTtype + "x";
  for (const char c : late) {
    const TelnetStep step = TelnetFeed(played.telnet, static_cast<std::uint8_t>(c));
    if (step.hasData) data += static_cast<char>(step.data);
    replies.append(reinterpret_cast<const char*>(step.reply.data()), step.replyLength);
  }
  EXPECT_EQ(data, "x");
  EXPECT_EQ(replies, "");
  EXPECT_EQ(played.telnet.options[kTelnetOptionTerminalType].him, TelnetQ::kYes);
}

TEST(TerminalProbe, CallerWhoHangsUpDuringTheProbe) {
  FakeTerminal t = Terminal("hangs up");
  t.answersReports = false;
  t.telnet = false;
  FakeLine line;
  line.terminal = &t;
  line.hangsUp = true;
  ProbeWire wire{&line, Send, Receive, Now, nullptr};
  const TerminalInfo info = ProbeTerminal(wire, nullptr);
  EXPECT_TRUE(info.gone);
  EXPECT_FALSE(info.utf8);
}

TEST(TerminalProbe, WindowNoteOnlyForAKnownSmallWindow) {
  struct Row {
    int columns, rows;
    std::string note;
  };
  const std::vector<Row> rows = {
      {80, 25, ""},
      {0, 0, ""},
      {132, 50, ""},
      {64, 20, " Your window is 64x20; the game is drawn for 80x25.\r\n"},
      {80, 24, " Your window is 80x24; the game is drawn for 80x25.\r\n"},
      {0, 20, " Your window is ?x20; the game is drawn for 80x25.\r\n"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(WindowNote(r.columns, r.rows), r.note) << r.columns << "x" << r.rows;
    EXPECT_EQ(WindowTooSmall(r.columns, r.rows), !r.note.empty());
  }
}

// ---- the wire on descriptors ----

std::string ReadAll(int fd) {
  std::string out;
  std::array<char, 512> buffer{};
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) out.append(buffer.data(), static_cast<std::size_t>(n));
  return out;
}

// The answers wait in the socket before the probe starts, so the run takes
// no time of its own to be right.
TEST(TerminalProbeWire, TelnetSocket) {
  std::array<int, 2> pair{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
  const std::string answers = kIac + kWill + kNaws + kIac + kSb + kNaws + "\x00\x50\x00\x19"s + kIac + kSe + kIac +
                              kWill + kTtype + kIac + kSb + kTtype + "\x00"s + "vt100" + kIac + kSe +
                              "\x1b[3;1R\x1b[3;2R" + "Moth";
  ASSERT_EQ(::write(pair[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  DescriptorWire descriptors{pair[0], pair[0]};
  const ProbeWire wire = DescriptorProbeWire(descriptors);
  Telnet telnet;
  std::array<std::uint8_t, kTelnetOpeningLength> opening{};
  TelnetStart(telnet, opening);
  const TerminalInfo info = ProbeTerminal(wire, &telnet);
  EXPECT_TRUE(info.utf8);
  EXPECT_EQ(info.columns, 80);
  EXPECT_EQ(info.rows, 25);
  EXPECT_EQ(info.terminalType, "vt100");
  EXPECT_EQ(info.typedAhead, "Moth");
  ::shutdown(pair[0], SHUT_WR);
  EXPECT_EQ(ReadAll(pair[1]),
            kIac + kDo + kNaws + kIac + kDo + kTtype + kProbeRequest + kIac + kSb + kTtype + "\x01"s + kIac + kSe);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Standard input and output as pipes: no sockets, no terminal, no window.
TEST(TerminalProbeWire, PipesOfADoorOnStandardIo) {
  std::array<int, 2> in{};
  std::array<int, 2> out{};
  ASSERT_EQ(::pipe(in.data()), 0);
  ASSERT_EQ(::pipe(out.data()), 0);
  const std::string answers = "\x1b[1;1R\x1b[1;3R";
  ASSERT_EQ(::write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  DescriptorWire descriptors{in[0], out[1]};
  const TerminalInfo info = ProbeTerminal(DescriptorProbeWire(descriptors), nullptr);
  EXPECT_FALSE(info.utf8);
  EXPECT_EQ(info.answers, 2);
  EXPECT_EQ(info.columns, 0);
  // The caller's end of input is a hang-up.
  ::close(in[1]);
  const TerminalInfo after = ProbeTerminal(DescriptorProbeWire(descriptors), nullptr);
  EXPECT_TRUE(after.gone);
  ::close(out[1]);
  EXPECT_EQ(ReadAll(out[0]), std::string(kProbeRequest) + kProbeRequest);
  ::close(in[0]);
  ::close(out[0]);
}

// A pseudo-terminal with its terminal side in raw mode, as a door's caller
// on sshd's has it; both ends closed at the end.
struct RawPty {
  int master = -1, slave = -1;
  bool Open() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios raw{};
    if (slave < 0 || ::tcgetattr(slave, &raw) != 0) return false;
    ::cfmakeraw(&raw);
    return ::tcsetattr(slave, TCSANOW, &raw) == 0;
  }
  ~RawPty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

// A door on a pseudo-terminal (sshd's): the window size comes from it.
TEST(TerminalProbeWire, PseudoTerminalGivesTheWindow) {
  RawPty pty;
  ASSERT_TRUE(pty.Open());
  const int master = pty.master, slave = pty.slave;
  winsize size{};
  size.ws_col = 70;
  size.ws_row = 22;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  const std::string answers = "\x1b[5;1R\x1b[5;2R";
  ASSERT_EQ(::write(master, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  DescriptorWire descriptors{slave, slave};
  const TerminalInfo info = ProbeTerminal(DescriptorProbeWire(descriptors), nullptr);
  EXPECT_TRUE(info.utf8);
  EXPECT_EQ(info.columns, 70);
  EXPECT_EQ(info.rows, 22);
  EXPECT_TRUE(WindowTooSmall(info.columns, info.rows));
}

// ---- the call's detection step ----

// A caller on standard input that is a terminal (sshd's pseudo-terminal)
// has no telnet to name it: its TERM does, as sshd passes the client's on.
// A terminal that is not standard input (a BBS's serial line) is not named
// by the door's own TERM.
TEST(TerminalProbeSession, AStandardInputTerminalIsNamedByItsTerm) {
  struct TermCase {
    const char* term;  // nullptr: unset
    bool stdio;
    std::string type;
    TerminalCoding coding;
  };
  const char* before = std::getenv("TERM");
  const std::string saved = before != nullptr ? before : "";
  for (const TermCase& c :
       {TermCase{"xterm-256color", true, "xterm-256color", TerminalCoding::kAscii},
        TermCase{"ansi", true, "ansi", TerminalCoding::kCp437}, TermCase{nullptr, true, "", TerminalCoding::kCp437},
        TermCase{"xterm", false, "", TerminalCoding::kCp437}}) {
    SCOPED_TRACE(std::string(c.term != nullptr ? c.term : "(unset)") + (c.stdio ? " on stdio" : " elsewhere"));
    if (c.term != nullptr) {
      ::setenv("TERM", c.term, 1);
    } else {
      ::unsetenv("TERM");
    }
    RawPty pty;
    ASSERT_TRUE(pty.Open());
    const int master = pty.master, slave = pty.slave;
    const std::string answers = "\x1b[5;1R\x1b[5;3R";  // two columns
    ASSERT_EQ(::write(master, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    CallOptions options;
    options.log = false;
    CallerSession s;
    s.options = &options;
    s.readFd = slave;
    s.writeFd = slave;
    s.stdio = c.stdio;
    DetectTerminal(s);
    EXPECT_EQ(s.terminalType, c.type);
    EXPECT_EQ(s.coding, c.coding) << CodingName(s.coding);
  }
  if (before != nullptr) {
    ::setenv("TERM", saved.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}

// The call's step before its first screen, on a socketpair whose far end
// already holds the terminal's answers: what it found goes into the
// session, and what the caller typed meanwhile is the login's, with the
// line's Enter rules.
struct SessionCase {
  const char* what;
  bool telnet;
  std::string answers;
  bool utf8;
  int columns;
  int rows;
  std::string type;
  std::string pending;
};

TEST(TerminalProbeSession, DetectionFillsTheCall) {
  const std::vector<SessionCase> cases = {
      {.what = "telnet UTF-8 terminal of 64x20 that typed its name",
       .telnet = true,
       .answers = kIac + kWill + kNaws + kIac + kSb + kNaws + "\x00\x40\x00\x14"s + kIac + kSe + kIac + kWont + kTtype +
                  "Moth\r\n\x1b[2;1R\x1b[2;2R",
       .utf8 = true,
       .columns = 64,
       .rows = 20,
       .type = "",
       .pending = "Moth\r"},
      {.what = "raw code page 437 terminal whose name ends in CR LF",
       .telnet = false,
       .answers = "\x1b[9;1R\x1b[9;3RWren\r\nx\n",
       .utf8 = false,
       .columns = 0,
       .rows = 0,
       .type = "",
       .pending = "Wren\rx\r"},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<int, 2> pair{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
    ASSERT_EQ(::write(pair[1], c.answers.data(), c.answers.size()), static_cast<ssize_t>(c.answers.size()));
    CallOptions options;
    options.log = false;
    CallerSession s;
    s.options = &options;
    std::string why;
    ASSERT_TRUE(OpenSocketCaller(s, pair[0], c.telnet, why)) << why;
    DetectTerminal(s);
    EXPECT_EQ(s.coding, c.utf8 ? TerminalCoding::kUtf8 : TerminalCoding::kCp437);
    EXPECT_EQ(s.columns, c.columns);
    EXPECT_EQ(s.rows, c.rows);
    EXPECT_EQ(s.terminalType, c.type);
    EXPECT_EQ(s.pending.substr(s.pendingAt), c.pending);
    EXPECT_FALSE(s.gone);
    CloseCaller(s, true);
    ::close(pair[1]);
  }
}

TEST(TerminalProbe, SummaryForTheLog) {
  TerminalInfo info;
  EXPECT_EQ(TerminalSummary(info, ChooseCoding(info, {})),
            "no terminal type, size unknown, code page 437 (no answer to the cursor probe)");
  info.answers = 2;
  info.utf8 = true;
  info.terminalType = "XTERM";
  info.columns = 80;
  info.rows = 25;
  EXPECT_EQ(TerminalSummary(info, ChooseCoding(info, {})), "terminal XTERM, 80x25, UTF-8");
  info.utf8 = false;
  EXPECT_EQ(TerminalSummary(info, ChooseCoding(info, {})), "terminal XTERM, 80x25, plain ASCII");
  EXPECT_EQ(TerminalSummary(info, ChooseCoding(info, {.emulation = 1, .given = TerminalCoding::kCp437})),
            "terminal XTERM, 80x25, code page 437 (as the BBS expects it)");
}

}  // namespace
