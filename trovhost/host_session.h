// One caller's call on the host stand-in, shared by `trovhost serve` (a
// telnet caller on an accepted socket) and `trovhost door` (the caller a
// BBS hands over: an inherited socket or terminal, or standard input and
// output).
//
// A call runs in one process of its own, in the game directory, and goes:
// the connection is opened (OpenSocketCaller, OpenTerminalCaller or
// OpenStdioCaller), RunCall finds out what the caller's terminal is
// (DetectTerminal, before the first screen), logs the player in (or takes
// the name the BBS gave), puts a sleeper back into the module, and offers
// the host menu until the caller quits, hangs up, runs out of time or the
// BBS shuts down; CloseCaller then lets go of the connection.  A visit of
// the module runs in a child process with the connection as its line
// (TROV_COM1), in a session of its own without a terminal, so its local
// screen stays in memory.
//
// The connection never changes a descriptor it shares with the BBS: a
// socket is read and written with MSG_DONTWAIT, anything else through a
// description of the session's own (opened again through /proc) or, where
// that cannot be had, after poll.  A terminal is put into raw mode for the
// call and back as found by CloseCaller.
#pragma once

#include <termios.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/lines/telnet.h"
#include "trovhost/node_claims.h"
#include "trovhost/service.h"
#include "trovhost/terminal_probe.h"

// What NextByte gives instead of a byte.
constexpr int kCallerGone = -1;      // the call is over (hang-up, time up, shutdown)
constexpr int kCallerTimedOut = -2;  // nothing arrived within the time asked for

// A caller silent this long at a host prompt is hung up on.
constexpr int kIdleLimitMs = 180000;

struct CallerSession;

// What one front or door says about all of its calls.
struct CallOptions {
  long minutes = 60;         // the call's minutes
  bool fossil = false;       // the drop file names the FOSSIL driver, else the UART
  long graphics = 3;         // the drop file's graphics mode
  bool log = true;           // a line on standard output for each event of a call
  bool askNewPlayer = true;  // a new name is confirmed (Y/N) before it becomes a player
  std::string user;          // the player's name as the BBS gave it; empty: asked for
  std::string board;         // the other board the player is of (RLogin); empty: the game's own
  // What a BBS says about its caller's terminal (the drop file's emulation,
  // the coding it expects from the door), for the coding's choice.
  CodingClues codingClues;
};

// One terminal of the caller's the session put into raw mode.
struct SavedMode {
  int fd = -1;  // -1: nothing to put back
  termios mode{};
};

struct CallerSession {
  // ---- the connection ----
  int readFd = -1;         // where the caller's bytes are read
  int writeFd = -1;        // where bytes for the caller are written
  bool readOwned = false;  // readFd/writeFd are the session's own descriptions
  bool writeOwned = false;
  bool socket = false;    // recv/send on a socket, else read/write after poll
  bool telnetOn = false;  // telnet on the wire: commands decoded, 255 doubled
  bool stdio = false;     // the caller is on standard input and output
  int lineFd = -1;        // the descriptor the module gets (fd:3), unless stdio
  SavedMode savedIn, savedOut;
  Telnet telnet;
  bool afterCr = false;  // without telnet: the last byte was CR (Enter rules)
  bool gone = false;     // the call is over: nothing more is sent or read
  std::string pending;   // received data not yet taken (after telnet decoding)
  std::size_t pendingAt = 0;
  std::size_t noise = 0;  // bytes in a row that made no sense at a prompt

  // A tap on the wire: every byte as it arrives, before telnet decoding
  // (the data bytes still reach `pending`).  The terminal step reads the
  // telnet subnegotiations (window size, terminal type) through it; an
  // option it asks for itself is marked TelnetQ::kWantYes in `telnet`
  // first, so the peer's WILL is taken as the answer, not refused.
  void (*tap)(CallerSession& s, std::uint8_t byte) = nullptr;
  void* tapContext = nullptr;

  // ---- the caller's terminal, as DetectTerminal found it ----
  // How code page 437 goes out (the menu can switch it).
  TerminalCoding coding = TerminalCoding::kCp437;
  // The terminal is taken for an ANSI-BBS one, whose screen a form feed
  // clears; for any other the module's line spells the clear out.
  bool ansiBbs = true;
  int columns = 0;  // the window's size; 0 when not known
  int rows = 0;
  std::string terminalType;  // as the terminal named itself; empty when not known
  // The line said what the terminal is (an RLogin opening): no probe.
  bool terminalGiven = false;

  // ---- the call ----
  const CallOptions* options = nullptr;
  HeldClaims* claims = nullptr;  // the node (claimed before the call) and the player
  int node = 0;
  std::int64_t startMs = 0;      // on the steady clock, as every time below
  std::int64_t loginEndsMs = 0;  // the login must be done by then (0: no login under way)
  std::int64_t callEndsMs = 0;   // the call's minutes are up then
  long player = 0;               // record number, from 1
  std::string name;
};

// Opens the call on a connected socket (the accepted connection, a BBS's
// inherited one), speaking telnet when `telnet` says so.
bool OpenSocketCaller(CallerSession& s, int fd, bool telnet, std::string& why);
// Opens the call on an inherited terminal descriptor (a serial line).
bool OpenTerminalCaller(CallerSession& s, int fd, std::string& why);
// Opens the call on a TCP connection of its own to `address` (PORT, on
// 127.0.0.1, or HOST:PORT): a BBS's port that serves the caller to the
// door.  The BBS speaks telnet with the caller itself, so the wire is raw;
// CloseCaller(s, true) ends the connection, which is the door's.
bool OpenConnectedCaller(CallerSession& s, const std::string& address, std::string& why);
// Opens the call on standard input and output: telnet when both are one
// TCP connection (inetd's way: the caller's own), raw bytes otherwise (a
// terminal, pipes, or the socket pair a BBS serves the door through).
bool OpenStdioCaller(CallerSession& s, std::string& why);
// Lets go of the connection: terminals back as found, the session's own
// descriptions closed.  `hangUp` ends a connection the session owns (the
// front's accepted socket); a BBS's connection stays open for the BBS.
void CloseCaller(CallerSession& s, bool hangUp);

// Sends bytes as they are, already encoded for the wire.  False once the
// call is over (a caller who takes nothing for 30 s is gone).
bool SendWire(CallerSession& s, std::string_view bytes);
// Sends code page 437 text in the session's coding (as it is, as UTF-8 or
// as ASCII), with telnet's 255 doubled on a telnet wire.
bool SendText(CallerSession& s, std::string_view text);
// The next data byte from the caller, kCallerTimedOut after `timeoutMs`
// without one, or kCallerGone.  Telnet commands are answered on the way
// and the claims renewed when due; the call's deadlines (the login's, the
// call's minutes) and the BBS's shutdown end the call here, with a
// goodbye.
int NextByte(CallerSession& s, int timeoutMs);

// False once the call is over; ends it, with the goodbye that says why,
// when the BBS shuts down or a deadline of the call's has passed.
bool CallGoesOn(CallerSession& s);

// Finds out what the caller's terminal is, before the first screen: sets
// coding, ansiBbs, columns, rows and terminalType (ChooseCoding, from the
// probe and what the BBS said in the call's options).  May talk to the terminal; what
// it reads that is not an answer stays in `pending` for the login.
void DetectTerminal(CallerSession& s);

// The whole call, from the first screen to the goodbye, on the node
// s.claims holds; the claims are let go of at the end.  The caller has
// kLoginLimitMs to log in and the call's minutes in all, at the host's
// prompts as in the module.
constexpr int kLoginLimitMs = 120000;
void RunCall(CallerSession& s);
// Tells the caller why the call cannot go on, and on standard error too
// for the BBS's log.
void RefuseCall(CallerSession& s, const std::string& why);

// The BBS is shutting down: set by SIGINT, SIGTERM or SIGHUP
// (CatchStopSignals).  Every call then tells its caller so and ends; a
// running module gets SIGTERM and ends through its own exit path.
extern volatile std::sig_atomic_t callsStopping;
void CatchStopSignals();

// One event of the front's log: one line on standard output, in one write
// so lines of several callers' processes never mix, with its level; for
// the journal when standard output is it (LogLineText).  Without a level:
// kInfo.
void HostLog(LogLevel level, const std::string& line);
void HostLog(const std::string& line);

// The steady clock, in milliseconds.
std::int64_t NowMs();
