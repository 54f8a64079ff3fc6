// What the files of the caller's lines share and nobody else sees: the
// line record behind each COM port, the constants they agree on and the
// routines one of them offers the others.  The contract for the rest of
// the program is line.h.
//
// Bytes flow:  descriptor -> inbound (as read) -> decode (telnet, DEL) -> rx
//              port -> tx -> encode (coding.h) -> wire (as sent) -> descriptor
// Telnet answers go straight into the wire buffer, which keeps a reserve for
// them; when even that is full, decoding stops and the kernel holds the rest.
//
// Refused or ignored, on purpose:
//   - DTR, RTS, the break and the frame on anything but a tty:PATH device
//     (a socket or the caller's terminal has no wire to put them on);
//   - telnet options other than ECHO and SUPPRESS-GO-AHEAD (telnet.cpp);
//   - a second line on standard input and output.
#pragma once

#include <termios.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "platform/lines/line.h"
#include "platform/lines/line_buffers.h"
#include "platform/lines/telnet.h"

namespace line_internal {

constexpr std::size_t kComCount = 8;
// Bytes as they go to the descriptor; the last kWireReserve are kept for
// telnet answers, so a full transmit side never makes negotiation wait.
constexpr std::size_t kWireSize = 1024;
constexpr std::size_t kWireReserve = 64;

// How the line reaches a descriptor.
enum class Io : std::uint8_t {
  kNone,
  kOwned,    // a description of our own, non-blocking: plain read and write
  kSocket,   // a socket: recv and send with MSG_DONTWAIT and MSG_NOSIGNAL
  kGuarded,  // someone else's blocking description: poll, then one bounded call
};

// A terminal as it was found, for the restore.  The signal path reads it,
// so `changed` is set only once `saved` is complete.
struct SavedTerminal {
  int fd = -1;
  termios saved{};
  volatile std::sig_atomic_t changed = 0;
};

}  // namespace line_internal

struct SerialLine {
  bool open = false;
  std::int64_t transmitMs = 0;  // when output last went to the descriptor
  std::uint8_t com = 0;
  bool holdsStdio = false;  // reads fd 0 or writes fd 1
  int inFd = -1, outFd = -1;
  line_internal::Io inIo = line_internal::Io::kNone, outIo = line_internal::Io::kNone;
  bool closeIn = false, closeOut = false;      // descriptors the line opened itself
  bool inPollable = true, outPollable = true;  // false for a regular file (always ready)
  std::uint32_t inEvents = 0, outEvents = 0;   // what is registered in the wake-up set
  bool device = false;                         // tty:PATH: termios follows the port
  bool modemLines = false;                     // the device answers TIOCMGET
  int modemBits = 0;                           // TIOCM_* as last read
  std::int64_t modemReadMs = 0;
  bool controlKnown = false, dtr = false, rts = false;
  bool breakOn = false;
  bool telnetOn = false;
  bool utf8 = false;         // code page 437 goes out as UTF-8
  bool ascii = false;        // code page 437 goes out as its ASCII forms
  bool clearScreen = false;  // the form feed goes out as ESC [H ESC [2J on any coding
  Telnet telnet;
  bool gone = false;      // the peer hung up or the descriptor failed: nothing more comes or goes
  bool readMore = false;  // the last read filled all the room it had
  bool arrived = false;   // bytes decoded since the port last looked
  bool writeBlocked = false;
  std::int64_t writeBlockedMs = 0;
  std::int64_t pumpMs = 0;
  line_internal::ByteQueue<kLineReceiveSize> inbound;
  line_internal::ByteRing<kLineReceiveSize> rx;
  line_internal::ByteRing<kLineTransmitSize> tx;
  line_internal::ByteQueue<line_internal::kWireSize> wire;
};

namespace line_internal {

// The records, one per COM port (line_bindings.cpp).  They are static, so
// a late call on a closed line is harmless.
extern std::array<SerialLine, kComCount> lines;

inline bool Usable(const SerialLine* line) { return line != nullptr && line->open; }
inline bool OutputPending(const SerialLine& line) { return line.tx.count > 0 || QueueSize(line.wire) > 0; }

// ---- moving bytes (line_transport.cpp) ----

// True for an error that only says "not now" (EAGAIN, EWOULDBLOCK, EINTR).
bool Retryable(int error);
// Appends `count` bytes to the wire buffer when they fit (telnet's
// opening requests and answers; callers make room first).
void WireAppend(SerialLine& line, const std::uint8_t* bytes, std::size_t count);
// Hands queued output to the descriptor until it is all gone or the
// descriptor stops taking it; a descriptor that fails marks the line gone.
void Transmit(SerialLine& line);
// Moves bytes both ways now (a write, a read, telnet's answers) and reads
// the modem status when it is due.
void Pump(SerialLine& line);
// Pump, at most once a millisecond unless a bulk transfer is under way.
void PumpIfDue(SerialLine& line);

// ---- the wake-up set (line_idle.cpp) ----

// Registers what the line wants from its descriptors now (input while it
// has room, output while some waits), and nothing for a closed or gone line.
void UpdateInterest(SerialLine& line);
// Takes the line's descriptors out of the set.
void Unregister(SerialLine& line);
// Takes the idle's extra descriptor out of the set once no line is open.
void EmptyWakeSetIfUnused();

// ---- terminals (line_terminals.cpp) ----

// The saved state of the line's input (0) or output (1) terminal.
SavedTerminal& TerminalSlot(const SerialLine& line, int which);
// Saves the terminal on `fd` in `slot` and puts it into raw mode
// (LineRawMode); false when `fd` is no terminal.
bool MakeRaw(SavedTerminal& slot, int fd, bool device);
// Puts a terminal back as saved, once.  Async-signal-safe.
void RestoreTerminal(SavedTerminal& slot);
// A terminal the line did not open, in raw mode, reached through a
// description of the line's own where one can be had.
void AttachTerminal(SerialLine& line, int which, int fd, int& ioFd, Io& io, bool& owns);

// ---- the modem lines (line_modem.cpp) ----

// Reads a device's modem status when kLineModemPollMs have passed since the last.
void RefreshModem(SerialLine& line, std::int64_t now);

// ---- letting go (line_close.cpp) ----

// Undoes a binding, complete or not, and leaves the record closed.
void Release(SerialLine& line);
// Chains the exit procedure and registers the exit handler that close the
// lines at the program's end (once).
void InstallExitHandlers();

}  // namespace line_internal
