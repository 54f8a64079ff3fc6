// The step before a call's first screen that finds out what the caller's
// terminal is (host_session.h), with the terminal probe (terminal_probe.h)
// on the call's own descriptors: on a telnet wire the window size, the
// terminal type and the UTF-8 probe, on a raw one (standard input and
// output, a terminal, a raw socket) the UTF-8 probe and the size a
// terminal knows.  The coding is chosen from all of it (ChooseCoding): a
// UTF-8 terminal gets UTF-8 from the first screen on, an ANSI-BBS terminal
// code page 437, an ordinary terminal that is not UTF-8 plain ASCII; a
// door's BBS may say it instead.  A caller on standard input that is a
// terminal has no telnet to name it, but its TERM does (sshd passes the
// client's on).  The menu's switch stays for a wrong guess.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/dos/ascii.h"
#include "trovhost/host_session.h"
#include "trovhost/terminal_probe.h"

namespace {

// What the caller typed during the probe goes to the login as if read
// now.  Telnet has decoded it already; a raw line's bytes get the Enter
// rules the session's own reading applies (CR LF, CR NUL and a bare LF are
// each one CR).
void KeepTypedAhead(CallerSession& s, const std::string& data) {
  if (s.telnetOn) {
    s.pending += data;
    return;
  }
  for (const char c : data) {
    const auto byte = static_cast<std::uint8_t>(c);
    const bool afterCr = s.afterCr;
    s.afterCr = byte == kCr;
    if (afterCr && (byte == kLf || byte == kNul)) continue;
    s.pending += static_cast<char>(byte == kLf ? kCr : byte);
  }
}

}  // namespace

void DetectTerminal(CallerSession& s) {
  DescriptorWire descriptors{s.readFd, s.writeFd};
  const ProbeWire wire = DescriptorProbeWire(descriptors);
  const CodingClues clues = s.options != nullptr ? s.options->codingClues : CodingClues{};
  TerminalInfo info = ProbeTerminal(wire, s.telnetOn ? &s.telnet : nullptr, kProbeWaitMs, CursorProbeWanted(clues));
  const char* term = std::getenv("TERM");
  if (info.terminalType.empty() && s.stdio && ::isatty(s.readFd) == 1 && term != nullptr) {
    for (const char* c = term; *c != '\0' && info.terminalType.size() < kTerminalTypeChars; ++c) {
      if (*c > ' ' && *c < kDel) info.terminalType += *c;  // as TERMINAL-TYPE's answer is kept
    }
  }
  const CodingChoice choice = ChooseCoding(info, clues);
  s.coding = choice.coding;
  s.ansiBbs = choice.ansiBbs;
  s.columns = info.columns;
  s.rows = info.rows;
  if (!info.terminalType.empty()) s.terminalType = info.terminalType;  // else as the line named it
  KeepTypedAhead(s, info.typedAhead);
  if (info.gone) s.gone = true;
  if (s.options != nullptr && s.options->log) {
    HostLog("node " + std::to_string(s.node) + ": " + TerminalSummary(info, choice));
  }
}
