// Terminal detection at connect: what the caller's terminal is, found out
// before the host's first screen, so a UTF-8 terminal gets UTF-8 and an
// ANSI-BBS terminal code page 437 without the caller choosing anything.
//
// On a telnet connection the host asks for the window size (NAWS, RFC 1073)
// and the terminal type (TERMINAL-TYPE, RFC 1091).  On every connection it
// then probes for UTF-8 as modern BBSes do: back to column 1, a cursor-
// position request (ESC [6n), one two-byte UTF-8 character, a second
// request, and the probe's character erased again.  A UTF-8 terminal moves
// one column for the character; a code page 437 (or any 8-bit) terminal
// moves two.  A terminal that does not answer within kProbeWaitMs is an
// ANSI-BBS terminal that does not answer, and gets code page 437.
//
// The probe speaks through a ProbeWire (a table of routines, so the tests
// can play a terminal) and, on telnet, through the session's own Telnet
// record: every received byte goes through TelnetFeed, which answers the
// negotiation as it does for the rest of the session, so the record is as
// right after the probe as it would have been without it.  The probe only
// watches the outcome (the peer's WILL or WONT, the subnegotiations' payload).
// Data the caller sent during the probe that is no answer to it (a name
// typed ahead, say) is handed back decoded, for the session's input.
//
// Costs: one write for the requests, one for the terminal-type request when
// the peer agrees, and reads until every answer is in; a terminal that
// answers everything costs one round trip or two, a silent one kProbeWaitMs,
// one that answers the cursor but not telnet kProbeOptionGraceMs more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/lines/telnet.h"

// TERMINAL-TYPE subnegotiation commands (RFC 1091).
constexpr std::uint8_t kTelnetTtypeIs = 0;    // in: the terminal's name follows
constexpr std::uint8_t kTelnetTtypeSend = 1;  // out: asks for the name
// NAWS: two 16-bit numbers, width then height, high byte first.
constexpr std::size_t kTelnetNawsLength = 4;

// How long the probe waits for answers in all.
constexpr int kProbeWaitMs = 1500;
// How much longer telnet's answers may take once the terminal has answered
// the cursor requests.  A client answers the negotiation itself, so its
// answers come with the reports or a round trip after; one that stays
// silent (a client that agreed with a BBS before, and takes a second DO as
// nothing new) then costs this, not the whole wait.
constexpr int kProbeOptionGraceMs = 300;
// A terminal type is at most 40 characters (RFC 1091); longer is cut.
constexpr std::size_t kTerminalTypeChars = 40;
// Data not meant for the probe that it keeps for the session before it
// stops reading (the rest stays in the kernel for the session).  The same
// as the host's line-noise bound, so the session still sees the noise.
constexpr std::size_t kProbeTypedAheadMax = 4096;
// The window the game is drawn for.
constexpr std::uint16_t kGameColumns = 80;
constexpr std::uint16_t kGameRows = 25;

// The wire the probe speaks over.
struct ProbeWire {
  void* context = nullptr;
  // Sends bytes as they are; false when the caller is gone.
  bool (*send)(void* context, const std::uint8_t* bytes, std::size_t count) = nullptr;
  // Up to `room` received bytes, waiting at most `waitMs` for the first:
  // the count, 0 when nothing came in that time, -1 when the caller is gone.
  int (*receive)(void* context, std::uint8_t* bytes, std::size_t room, int waitMs) = nullptr;
  // A steady clock in milliseconds.
  std::int64_t (*nowMs)(void* context) = nullptr;
  // The window size the line itself knows (a terminal's), false when it
  // knows none; may be null.  Telnet's NAWS takes precedence.
  bool (*window)(void* context, std::uint16_t& columns, std::uint16_t& rows) = nullptr;
};

// What the probe found out.
struct TerminalInfo {
  bool utf8 = false;          // the probe's character moved the cursor one column
  int answers = 0;            // cursor-position reports received (2 from a terminal that answers)
  std::uint16_t columns = 0;  // the window's size, 0 where unknown
  std::uint16_t rows = 0;
  std::string terminalType;  // TERMINAL-TYPE's answer, empty when none came
  std::string typedAhead;    // the caller's other data during the probe, telnet-decoded
  bool gone = false;         // the caller hung up (or took no output) during the probe
};

// The bytes the UTF-8 probe writes: column 1, a report, the character
// U+00E9 (0xC3 0xA9: two printable bytes in code page 437 and Latin-1),
// a report, then column 1 again and the line erased.  Column 1 rather than
// a saved cursor: the character never lands in the last column, where a
// terminal holds the wrap and reports no move, and CR and erase-line are
// known to every ANSI terminal (the first screen clears it all anyway).
extern const char kProbeRequest[];

// Detects the terminal on `wire`.  `telnet` is the session's telnet record
// (already started) on a telnet connection, null on a raw line (standard
// input and output, a raw socket), where the probe is the cursor test only.
// Waits at most `waitMs` in all.
TerminalInfo ProbeTerminal(const ProbeWire& wire, Telnet* telnet, int waitMs = kProbeWaitMs);

// A window of `columns` by `rows` (0 where unknown) is known to be smaller
// than the game's 80x25 in one direction.
bool WindowTooSmall(int columns, int rows);
// The plain note for such a window (CR LF ended); empty when the window is
// big enough or its size unknown.
std::string WindowNote(int columns, int rows);
// One line for the host's log: type, size, character set and how it was found.
std::string TerminalSummary(const TerminalInfo& info);

// A wire on descriptors: `in` to read, `out` to write (the same socket, or
// standard input and output).  Neither is made non-blocking (they may be
// inherited): reads wait in poll() and take what is there, socket writes
// use MSG_DONTWAIT and MSG_NOSIGNAL.  A terminal on `in` gives its window
// size.
struct DescriptorWire {
  int in = -1;
  int out = -1;
};
ProbeWire DescriptorProbeWire(DescriptorWire& descriptors);
