// Terminal detection: the cursor-report reader, the telnet watch (NAWS and
// TERMINAL-TYPE), the probe's run and its verdict, the coding chosen from
// it, the texts for the caller and the log, and the wire on descriptors,
// in that order.
#include "trovhost/terminal_probe.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/dos/ascii.h"

const char kProbeRequest[] = "\r\x1b[6n\xC3\xA9\x1b[6n\r\x1b[K";

namespace {

// ---- cursor-position reports: ESC [ row ; column R ----

// Digits a report's number may have; more is no report.
constexpr int kReportDigits = 4;

enum class ReportParse : std::uint8_t {
  kIdle,    // plain data
  kEsc,     // after ESC
  kRow,     // after ESC [, reading the row
  kColumn,  // after the semicolon, reading the column
};

struct ReportReader {
  ReportParse parse = ReportParse::kIdle;
  std::string held;  // the bytes of a report in the making, handed on when it is none
  int digits = 0;
  int row = 0;
  int column = 0;
};

struct Report {
  int row = 0;
  int column = 0;
};

struct Probe {
  const ProbeWire* wire = nullptr;
  Telnet* telnet = nullptr;
  TerminalInfo info;
  ReportReader reader;
  std::array<Report, 2> reports{};
  // The subnegotiation being received, watched beside the session's decoder.
  bool inSub = false;
  std::string sub;
  bool typeAsked = false;  // TERMINAL-TYPE SEND went out
  bool nawsDone = false;   // refused, or the size came
  bool typeDone = false;   // refused, or the name came
  bool cursor = true;      // the UTF-8 probe went out: its reports are awaited
  std::string replies;     // telnet answers to send after this read
};

void KeepData(Probe& p, std::string_view bytes) { p.info.typedAhead.append(bytes); }

void TakeReport(Probe& p, int row, int column) {
  if (p.info.answers < static_cast<int>(p.reports.size()))
    p.reports[static_cast<std::size_t>(p.info.answers)] = {row, column};
  if (p.info.answers < 255) ++p.info.answers;
}

// A digit of the report's row or column, while the number has room for one.
bool TakeDigit(ReportReader& r, int& number, std::uint8_t byte) {
  if (byte < '0' || byte > '9' || r.digits >= kReportDigits) return false;
  number = number * 10 + (byte - '0');
  ++r.digits;
  r.held += static_cast<char>(byte);
  return true;
}

// One data byte: part of a report, or the caller's.  A sequence that turns
// out to be no report goes to the caller's data whole, and the byte that
// ended it is looked at afresh (it may start a report).
void ReadReportByte(Probe& p, std::uint8_t byte) {
  ReportReader& r = p.reader;
  switch (r.parse) {
    case ReportParse::kIdle:
      if (byte == kEsc) {
        r.parse = ReportParse::kEsc;
        r.held.assign(1, static_cast<char>(byte));
      } else {
        KeepData(p, std::string_view(reinterpret_cast<const char*>(&byte), 1));
      }
      return;
    case ReportParse::kEsc:
      if (byte == '[') {
        r.parse = ReportParse::kRow;
        r.held += static_cast<char>(byte);
        r.digits = 0;
        r.row = 0;
        r.column = 0;
        return;
      }
      break;
    case ReportParse::kRow:
      if (TakeDigit(r, r.row, byte)) return;
      if (byte == ';' && r.digits > 0) {
        r.parse = ReportParse::kColumn;
        r.digits = 0;
        r.held += static_cast<char>(byte);
        return;
      }
      break;
    case ReportParse::kColumn:
      if (TakeDigit(r, r.column, byte)) return;
      if (byte == 'R' && r.digits > 0) {
        TakeReport(p, r.row, r.column);
        r = ReportReader{};
        return;
      }
      break;
  }
  KeepData(p, r.held);
  r = ReportReader{};
  ReadReportByte(p, byte);
}

// ---- telnet: the negotiation answered by the session's decoder, watched ----

void AskTerminalType(Probe& p) {
  if (p.typeAsked) return;
  p.typeAsked = true;
  const std::array<std::uint8_t, 6> send{kTelnetIac,       kTelnetSb,  kTelnetOptionTerminalType,
                                         kTelnetTtypeSend, kTelnetIac, kTelnetSe};
  p.replies.append(reinterpret_cast<const char*>(send.data()), send.size());
}

// A whole subnegotiation the peer sent (its option first, IAC IAC undone).
void TakeSub(Probe& p) {
  if (p.sub.empty()) return;
  const auto option = static_cast<std::uint8_t>(p.sub[0]);
  const std::string_view payload = std::string_view(p.sub).substr(1);
  if (option == kTelnetOptionNaws && payload.size() == kTelnetNawsLength) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(payload[i]); };
    p.info.columns = static_cast<std::uint16_t>(at(0) << 8 | at(1));
    p.info.rows = static_cast<std::uint16_t>(at(2) << 8 | at(3));
    p.nawsDone = true;
  } else if (option == kTelnetOptionTerminalType && !payload.empty() &&
             static_cast<std::uint8_t>(payload[0]) == kTelnetTtypeIs) {
    std::string name;
    for (const char c : payload.substr(1)) {
      if (c > ' ' && c < kDel && name.size() < kTerminalTypeChars) name += c;
    }
    p.info.terminalType = name;
    p.typeDone = true;
  }
}

// The subnegotiation is watched with the decoder's own states, so the two
// never disagree on where one starts or ends.  Room for the longest one we
// read: a terminal type with every byte escaped, and the option.
constexpr std::size_t kSubRoom = 2 * kTerminalTypeChars + 2;

void WatchSub(Probe& p, TelnetParse before, std::uint8_t byte) {
  switch (before) {
    case TelnetParse::kCommand:
      if (byte == kTelnetSb) {
        p.inSub = true;
        p.sub.clear();
      }
      break;
    case TelnetParse::kSub:
      if (p.inSub && byte != kTelnetIac && p.sub.size() < kSubRoom) p.sub += static_cast<char>(byte);
      break;
    case TelnetParse::kSubCommand:
      if (!p.inSub) break;
      if (byte == kTelnetIac) {
        if (p.sub.size() < kSubRoom) p.sub += static_cast<char>(byte);
      } else {
        if (byte == kTelnetSe) TakeSub(p);
        p.inSub = false;  // closed, or ended by another command
      }
      break;
    default:
      break;
  }
}

// What the peer's WILL or WONT left in the decoder's record.
void WatchOptions(Probe& p) {
  const TelnetQ naws = p.telnet->options[kTelnetOptionNaws].him;
  const TelnetQ type = p.telnet->options[kTelnetOptionTerminalType].him;
  if (naws == TelnetQ::kNo) p.nawsDone = true;
  if (type == TelnetQ::kNo) p.typeDone = true;
  if (type == TelnetQ::kYes) AskTerminalType(p);
}

void ReadByte(Probe& p, std::uint8_t byte) {
  if (p.telnet == nullptr) {
    ReadReportByte(p, byte);
    return;
  }
  const TelnetParse before = p.telnet->parse;
  const TelnetStep step = TelnetFeed(*p.telnet, byte);
  p.replies.append(reinterpret_cast<const char*>(step.reply.data()), step.replyLength);
  WatchSub(p, before, byte);
  if (before == TelnetParse::kOption) WatchOptions(p);
  if (step.hasData) ReadReportByte(p, step.data);
}

// ---- the run ----

bool Send(Probe& p, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (!p.wire->send(p.wire->context, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
    p.info.gone = true;
  }
  return !p.info.gone;
}

bool AllIn(const Probe& p) {
  const bool reports = !p.cursor || p.info.answers >= static_cast<int>(p.reports.size());
  return reports && (p.telnet == nullptr || (p.nawsDone && p.typeDone));
}

void Judge(Probe& p) {
  if (p.info.answers < static_cast<int>(p.reports.size())) return;  // no answer: code page 437
  const Report& before = p.reports[0];
  const Report& after = p.reports[1];
  p.info.utf8 = after.row == before.row && after.column == before.column + 1;
}

}  // namespace

TerminalInfo ProbeTerminal(const ProbeWire& wire, Telnet* telnet, int waitMs, bool cursor) {
  Probe p;
  p.wire = &wire;
  p.telnet = telnet;
  p.cursor = cursor;
  std::string request;
  if (telnet != nullptr) {
    // Asked of the peer: the decoder takes the answers (RFC 1143's WANTYES).
    for (const std::uint8_t option : {kTelnetOptionNaws, kTelnetOptionTerminalType}) {
      TelnetOptionState& state = telnet->options[option];
      if (state.him == TelnetQ::kNo) {
        state.him = TelnetQ::kWantYes;
        request += static_cast<char>(kTelnetIac);
        request += static_cast<char>(kTelnetDo);
        request += static_cast<char>(option);
      }
    }
    WatchOptions(p);  // a session that agreed before already counts
  }
  if (cursor) request += kProbeRequest;
  if (!Send(p, request)) return p.info;

  // Bounded by the deadline: a terminal that never answers costs waitMs,
  // after which it counts as silent; telnet answers still owed once the
  // cursor reports are in get kProbeOptionGraceMs more at most.  Bounded
  // in data too: a flood ends the probe and stays in the kernel for the
  // session's noise limit.
  std::int64_t deadline = wire.nowMs(wire.context) + waitMs;
  bool graced = false;
  while (!AllIn(p) && p.info.typedAhead.size() < kProbeTypedAheadMax) {
    const std::int64_t now = wire.nowMs(wire.context);
    if (!graced && p.cursor && p.info.answers >= static_cast<int>(p.reports.size())) {
      graced = true;
      if (now + kProbeOptionGraceMs < deadline) deadline = now + kProbeOptionGraceMs;
    }
    const std::int64_t left = deadline - now;
    if (left <= 0) break;
    std::array<std::uint8_t, 256> buffer{};
    const int n = wire.receive(wire.context, buffer.data(), buffer.size(), static_cast<int>(left));
    if (n < 0) {
      p.info.gone = true;
      break;
    }
    for (int i = 0; i < n; ++i) ReadByte(p, buffer[static_cast<std::size_t>(i)]);
    if (!Send(p, p.replies)) break;
    p.replies.clear();
  }
  // A report cut off by the deadline is the caller's data after all.
  KeepData(p, p.reader.held);
  Judge(p);
  if (p.info.columns == 0 && p.info.rows == 0 && wire.window != nullptr) {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    if (wire.window(wire.context, columns, rows)) {
      p.info.columns = columns;
      p.info.rows = rows;
    }
  }
  return p.info;
}

bool WindowTooSmall(int columns, int rows) {
  return (columns > 0 && columns < kGameColumns) || (rows > 0 && rows < kGameRows);
}

namespace {

std::string Dimension(int value) { return value <= 0 ? "?" : std::to_string(value); }

std::string WindowSize(int columns, int rows) {
  if (columns <= 0 && rows <= 0) return "size unknown";
  return Dimension(columns) + "x" + Dimension(rows);
}

}  // namespace

std::string WindowNote(int columns, int rows) {
  if (!WindowTooSmall(columns, rows)) return {};
  return " Your window is " + WindowSize(columns, rows) + "; the game is drawn for " + std::to_string(kGameColumns) +
         "x" + std::to_string(kGameRows) + ".\r\n";
}

std::string TerminalSummary(const TerminalInfo& info, const CodingChoice& choice) {
  std::string text = info.terminalType.empty() ? "no terminal type" : "terminal " + info.terminalType;
  text += ", " + WindowSize(info.columns, info.rows) + ", " + CodingName(choice.coding);
  if (*choice.how != '\0') text += std::string(" (") + choice.how + ")";
  return text;
}

// ---- the coding ----

namespace {

struct KnownTerminal {
  std::string_view name;  // upper case
  TerminalKind kind;
};

// Names as terminals send them (TERMINAL-TYPE, RLogin, TERM), each the
// start of a name: "XTERM" takes XTERM-256COLOR and XTERM-KITTY, "VT" the
// VT100 to VT520, "ANSI" ANSI-BBS, ANSI.SYS and ANSI-256COLOR; a letter
// after it makes another name ("STERM" is no "ST").
//
// ANSI-BBS terminals draw code page 437 and clear on a form feed: the
// generic ANSI names (the Windows telnet client and most BBS clients send
// "ANSI"), SyncTERM and its CTerm emulation, NetRunner, mTelnet, Qodem,
// EtherTerm, fTelnet, Synchronet's muffin, the DOS terminals (Telix,
// Qmodem, Telemate, Procomm, PC Plus, Terminate) and the Avatar and RIP
// emulations.  Ordinary terminals take their character set from a locale:
// xterm and everything that names itself after it (PuTTY, GNOME Terminal,
// Konsole, iTerm2, kitty, Alacritty, WezTerm mostly do), screen, tmux, the
// DEC VTs, the Linux console, rxvt and urxvt, st, foot, mlterm, kterm,
// Cygwin's and mintty, Terminal.app, Emacs's terminals, and dumb.
constexpr std::array<KnownTerminal, 45> kKnownTerminals = {{
    {"ANSI", TerminalKind::kAnsiBbs},       {"PC-ANSI", TerminalKind::kAnsiBbs},   {"PCANSI", TerminalKind::kAnsiBbs},
    {"BBS-ANSI", TerminalKind::kAnsiBbs},   {"SYNCTERM", TerminalKind::kAnsiBbs},  {"CTERM", TerminalKind::kAnsiBbs},
    {"NETRUNNER", TerminalKind::kAnsiBbs},  {"MTELNET", TerminalKind::kAnsiBbs},   {"QODEM", TerminalKind::kAnsiBbs},
    {"QODEMTERM", TerminalKind::kAnsiBbs},  {"ETHERTERM", TerminalKind::kAnsiBbs}, {"FTELNET", TerminalKind::kAnsiBbs},
    {"MUFFIN", TerminalKind::kAnsiBbs},     {"TELIX", TerminalKind::kAnsiBbs},     {"QMODEM", TerminalKind::kAnsiBbs},
    {"TELEMATE", TerminalKind::kAnsiBbs},   {"PROCOMM", TerminalKind::kAnsiBbs},   {"PCPLUS", TerminalKind::kAnsiBbs},
    {"TERMINATE", TerminalKind::kAnsiBbs},  {"AVATAR", TerminalKind::kAnsiBbs},    {"AVT", TerminalKind::kAnsiBbs},
    {"RIP", TerminalKind::kAnsiBbs},        {"IBMPC", TerminalKind::kAnsiBbs},     {"XTERM", TerminalKind::kOrdinary},
    {"SCREEN", TerminalKind::kOrdinary},    {"TMUX", TerminalKind::kOrdinary},     {"VT", TerminalKind::kOrdinary},
    {"LINUX", TerminalKind::kOrdinary},     {"RXVT", TerminalKind::kOrdinary},     {"URXVT", TerminalKind::kOrdinary},
    {"PUTTY", TerminalKind::kOrdinary},     {"DUMB", TerminalKind::kOrdinary},     {"KONSOLE", TerminalKind::kOrdinary},
    {"GNOME", TerminalKind::kOrdinary},     {"ST", TerminalKind::kOrdinary},       {"FOOT", TerminalKind::kOrdinary},
    {"ALACRITTY", TerminalKind::kOrdinary}, {"KITTY", TerminalKind::kOrdinary},    {"WEZTERM", TerminalKind::kOrdinary},
    {"ITERM", TerminalKind::kOrdinary},     {"MLTERM", TerminalKind::kOrdinary},   {"KTERM", TerminalKind::kOrdinary},
    {"CYGWIN", TerminalKind::kOrdinary},    {"MINTTY", TerminalKind::kOrdinary},   {"NSTERM", TerminalKind::kOrdinary},
}};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool NameStartsWith(std::string_view name, std::string_view known) {
  if (name.size() < known.size()) return false;
  for (std::size_t i = 0; i < known.size(); ++i) {
    const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
    if (c != known[i]) return false;
  }
  return name.size() == known.size() || !IsLetter(name[known.size()]);
}

}  // namespace

const char* CodingName(TerminalCoding coding) {
  switch (coding) {
    case TerminalCoding::kUtf8:
      return "UTF-8";
    case TerminalCoding::kAscii:
      return "plain ASCII";
    case TerminalCoding::kCp437:
      break;
  }
  return "code page 437";
}

std::optional<TerminalCoding> CodingFromWord(std::string_view word) {
  if (word == "utf8") return TerminalCoding::kUtf8;
  if (word == "cp437") return TerminalCoding::kCp437;
  if (word == "ascii") return TerminalCoding::kAscii;
  return std::nullopt;
}

TerminalKind TerminalTypeKind(std::string_view name) {
  for (const KnownTerminal& known : kKnownTerminals)
    if (NameStartsWith(name, known.name)) return known.kind;
  return TerminalKind::kUnknown;
}

bool CursorProbeWanted(const CodingClues& clues) { return !clues.given && clues.emulation != 0; }

CodingChoice ChooseCoding(const TerminalInfo& info, const CodingClues& clues) {
  if (clues.given) return {*clues.given, false, "as the BBS expects it"};
  if (clues.emulation == 0) return {TerminalCoding::kAscii, false, "the BBS says ASCII"};
  if (info.answers >= 2 && info.utf8) return {TerminalCoding::kUtf8, false, ""};
  const char* answered = info.answers == 0  ? "no answer to the cursor probe"
                         : info.answers < 2 ? "one answer of two to the cursor probe"
                                            : "";
  const TerminalKind kind = TerminalTypeKind(info.terminalType);
  if (kind == TerminalKind::kOrdinary) return {TerminalCoding::kAscii, false, answered};
  // Code page 437, the BBS convention.  Only an ANSI-BBS name (or a BBS
  // that says ANSI) is sure to clear on a form feed: a terminal of no
  // known name may be an ordinary one that is not UTF-8 (a raw client in a
  // Latin-1 xterm), so it gets the clear spelt out, which an ANSI-BBS
  // terminal takes as well.
  return {TerminalCoding::kCp437, kind == TerminalKind::kAnsiBbs || clues.emulation >= 1, answered};
}

// ---- the wire on descriptors ----

namespace {

bool DescriptorSend(void* context, const std::uint8_t* bytes, std::size_t count) {
  const auto& d = *static_cast<const DescriptorWire*>(context);
  std::size_t sent = 0;
  bool socket = true;
  while (sent < count) {
    ssize_t n = socket ? ::send(d.out, bytes + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (!socket) n = ::write(d.out, bytes + sent, count - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A caller who takes none of a few bytes for the whole probe is gone.
    pollfd room{d.out, POLLOUT, 0};
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&room, 1, kProbeWaitMs) > 0 &&
        (room.revents & POLLOUT) != 0) {
      continue;
    }
    return false;
  }
  return true;
}

int DescriptorReceive(void* context, std::uint8_t* bytes, std::size_t room, int waitMs) {
  const auto& d = *static_cast<const DescriptorWire*>(context);
  pollfd readable{d.in, POLLIN, 0};
  int ready = ::poll(&readable, 1, waitMs);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  // Readable (or hung up): read() takes what is there without blocking.
  ssize_t n = ::read(d.in, bytes, room);
  while (n < 0 && errno == EINTR) n = ::read(d.in, bytes, room);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n > 0 ? static_cast<int>(n) : -1;  // 0 is the end of the input: gone
}

std::int64_t SteadyMs(void*) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool DescriptorWindow(void* context, std::uint16_t& columns, std::uint16_t& rows) {
  const auto& d = *static_cast<const DescriptorWire*>(context);
  winsize size{};
  if (::isatty(d.in) != 1 || ::ioctl(d.in, TIOCGWINSZ, &size) != 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return columns != 0 || rows != 0;
}

}  // namespace

ProbeWire DescriptorProbeWire(DescriptorWire& descriptors) {
  ProbeWire wire;
  wire.context = &descriptors;
  wire.send = DescriptorSend;
  wire.receive = DescriptorReceive;
  wire.nowMs = SteadyMs;
  wire.window = DescriptorWindow;
  return wire;
}
