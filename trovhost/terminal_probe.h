// Terminal detection at connect: what the caller's terminal is, found out
// before the host's first screen, so a UTF-8 terminal gets UTF-8, an
// ANSI-BBS terminal code page 437 and any other terminal plain ASCII
// without the caller choosing anything.
//
// On a telnet connection the host asks for the window size (NAWS, RFC 1073)
// and the terminal type (TERMINAL-TYPE, RFC 1091).  On every connection it
// then probes for UTF-8 as modern BBSes do: back to column 1, a cursor-
// position request (ESC [6n), one two-byte UTF-8 character, a second
// request, and the probe's character erased again.  A UTF-8 terminal moves
// one column for the character; a code page 437 (or any 8-bit) terminal
// moves two.  Two columns are either an ANSI-BBS terminal (code page 437,
// a form feed clears its screen) or an ordinary terminal in a locale that
// is not UTF-8 (an xterm in Latin-1, GNU screen in C: code page 437 is
// junk there, and 0x80-0x9F may be C1 controls that swallow the text),
// which gets plain ASCII; the terminal type tells them apart
// (ChooseCoding).  A terminal that does not answer within kProbeWaitMs and
// does not name itself as an ordinary one is an ANSI-BBS terminal that does
// not answer, and gets code page 437.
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
#include <optional>
#include <string>
#include <string_view>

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

// Detects the terminal on `wire`.  Without `cursor` only telnet is asked
// (window size, terminal type): for a caller whose coding is known
// already, the UTF-8 probe is not sent.  `telnet` is the session's telnet record
// (already started) on a telnet connection, null on a raw line (standard
// input and output, a raw socket), where the probe is the cursor test only.
// Waits at most `waitMs` in all.
TerminalInfo ProbeTerminal(const ProbeWire& wire, Telnet* telnet, int waitMs = kProbeWaitMs, bool cursor = true);

// ---- the coding ----

// How code page 437 goes to a caller's terminal.
enum class TerminalCoding : std::uint8_t {
  kCp437,  // as it is: an ANSI-BBS terminal
  kUtf8,   // as UTF-8
  kAscii,  // as its nearest ASCII forms (frames as + - |)
};
// "UTF-8", "code page 437", "plain ASCII".
const char* CodingName(TerminalCoding coding);
// The coding a name stands for, as a door's --coding gives it: "utf8",
// "cp437" or "ascii"; nullopt for anything else.
std::optional<TerminalCoding> CodingFromWord(std::string_view word);

// What a terminal's name (TERMINAL-TYPE's answer, RLogin's terminal, the
// TERM of a caller on standard input) says about its character set: an
// ANSI-BBS terminal (ANSI, ANSI-BBS, PC-ANSI, SyncTERM, NetRunner, ...:
// code page 437, the form feed clears), an ordinary terminal (xterm and
// its family, screen, tmux, the VTs, the Linux console, PuTTY, dumb, ...:
// its own character set, taken from its locale), or unknown.  Letter case
// does not matter; "XTERM-256COLOR" is an xterm.
enum class TerminalKind : std::uint8_t { kUnknown, kAnsiBbs, kOrdinary };
TerminalKind TerminalTypeKind(std::string_view name);

// What else tells the coding: for a door, the BBS.
struct CodingClues {
  // DOOR32.SYS line 10: 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 maximum; -1
  // where no drop file says it.
  int emulation = -1;
  // The coding the BBS expects from the door (a BBS that transcodes the
  // door's bytes for its caller itself), nullopt where not given.
  std::optional<TerminalCoding> given;
};
// Whether the UTF-8 probe is worth sending: not when the coding is given,
// nor to a caller the BBS says has a plain ASCII terminal (which would show
// the requests as text).
bool CursorProbeWanted(const CodingClues& clues);

struct CodingChoice {
  TerminalCoding coding = TerminalCoding::kCp437;
  // The terminal is taken for an ANSI-BBS one: a form feed clears it.
  // Every other caller gets ESC [H ESC [2J for the module's form feeds,
  // whatever the coding.
  bool ansiBbs = true;
  const char* how = "";  // why, for the log; empty when the probe said it plainly
};
// The coding for what was found out, in this order: the coding the BBS
// gives; plain ASCII where the BBS says ASCII; UTF-8 where the probe's
// character moved one column; then by the terminal's name, plain ASCII for
// an ordinary terminal and code page 437 for the rest (an ANSI-BBS name,
// an unknown one, none; only an ANSI-BBS name, or a BBS that says ANSI,
// is trusted to clear on a form feed).  UTF-8 only ever where the terminal showed it
// takes it: the menu's switch is for the caller who knows better.
CodingChoice ChooseCoding(const TerminalInfo& info, const CodingClues& clues);

// A window of `columns` by `rows` (0 where unknown) is known to be smaller
// than the game's 80x25 in one direction.
bool WindowTooSmall(int columns, int rows);
// The plain note for such a window (CR LF ended); empty when the window is
// big enough or its size unknown.
std::string WindowNote(int columns, int rows);
// One line for the host's log: type, size, coding and how it was found.
std::string TerminalSummary(const TerminalInfo& info, const CodingChoice& choice);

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
