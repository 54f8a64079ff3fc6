// The wire behind a COM port: what the PC's serial port was cabled to, on
// Linux.  One device-independent byte pipe with modem-line state, used by
// both the machine's FOSSIL service and its virtual UARTs.
//
// What stands behind COM n (1-8) is set by the environment variable
// TROV_COM<n>:
//   stdio (the default)  the caller is on standard input and output
//   fd:N                 an inherited, connected socket or terminal descriptor
//   tty:PATH             a serial device or pseudo-terminal, through termios
//   listen:PORT          waits for one telnet connection on 127.0.0.1:PORT
// On a socket (fd:N on a socket, listen:PORT, stdio when standard input
// and output are one) the line speaks telnet unless ",raw" follows the
// value; the Enter rules (CR NUL, CR LF, a bare LF: one 13) are telnet's.
// ",utf8" (on any binding, before or after ",raw") sends the upper half of
// code page 437 as UTF-8, for a caller whose terminal speaks UTF-8; the
// control codes and ASCII go out as they are, but for the form feed, which
// a UTF-8 terminal would take for a line feed: it goes out as the ANSI
// clear screen and cursor home (ESC [H ESC [2J) that an ANSI-BBS terminal
// makes of it.  ",ascii" (instead of ",utf8") sends the upper half as its
// nearest ASCII form (Cp437ToAscii: frames as + - |, shades as #), for a
// terminal that takes neither code page 437 nor UTF-8, with the form feed
// spelt out the same way.  ",clear" spells out the form feed alone, on
// code page 437 as it is, for a caller behind a BBS that passes the bytes
// on to a terminal the line cannot know.  Input is not changed.
//
// A malformed value, or one naming nothing that can be opened, makes
// LineOpen fail with a reason that names the variable and its value.
// Opening "stdio" or "fd:N" never changes the shared descriptor (no
// O_NONBLOCK on what the BBS still holds): a socket is used with
// MSG_DONTWAIT and MSG_NOSIGNAL, a terminal through a description of its
// own, anything else after poll.  A terminal (stdio, fd:N, tty:PATH) is put
// into raw mode and back as found on every way out: LineClose, the exit
// procedures, the program's exit, and LineEmergencyRestore for the
// last-resort signal path.
//
// Receive never loses a byte: the line reads its descriptor only while it
// has room, so the kernel holds the caller back.  Transmit never loses a
// byte: what the descriptor cannot take now waits in the line's own buffer,
// and the room reported shrinks until it drains.  On every binding the
// caller's DEL (127) arrives as backspace (8).
//
// System calls: every LineWrite hands what it queued to the descriptor at
// once (one system call while the descriptor takes it; after a refusal the
// next try waits a millisecond or the idle), so a driver should write
// blocks rather than a byte a call.  The receive and status calls read the
// descriptor at most once a millisecond while a bulk transfer is not under
// way, so a busy status loop costs little; LinePump always reads (one
// system call), so it belongs where a driver must see the descriptor now,
// not in every status request.  The idle wait (PlatformIdle) sleeps on the
// lines and reads them as soon as they wake it.
//
// platform/lines/ is the caller's lines, each concern in a file of its own:
// the bindings, the terminals, the modem lines, moving bytes, the idle's
// wake-up set, letting go, and the codings of what goes on the wire
// (coding.h, telnet.h).  The lines call the run-time (its clock, exit chain
// and signal check) and the console's code page 437; the FOSSIL service,
// the virtual UARTs' wire, the idle wait, the console and the host-game
// stand-in call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SerialLine;
struct termios;

// The line's own buffers: received bytes waiting for the port, and bytes
// accepted for sending that the descriptor has not taken yet.
constexpr std::size_t kLineReceiveSize = 4096;
constexpr std::size_t kLineTransmitSize = 4096;

// Parity as LineSetFormat takes it (the port record's numbering).
constexpr std::uint8_t kLineParityNone = 0;
constexpr std::uint8_t kLineParityOdd = 1;
constexpr std::uint8_t kLineParityEven = 2;
constexpr std::uint8_t kLineParityMark = 3;
constexpr std::uint8_t kLineParitySpace = 4;

// Modem status levels, as an 8250's MSR reports them (upper half).
constexpr std::uint8_t kLineCts = 0x10;
constexpr std::uint8_t kLineDsr = 0x20;
constexpr std::uint8_t kLineRi = 0x40;
constexpr std::uint8_t kLineDcd = 0x80;

// Opens what stands behind COM (index 0-7).  Returns nullptr, with a
// reason in `error`, when the setting is malformed or names nothing that
// can be opened.  Opening the same COM twice gives the same line.
SerialLine* LineOpen(std::uint8_t comIndex, std::string& error);
// Tells the sysop that COM (index 0-7) has nothing usable behind it, with
// LineOpen's reason: on the local screen, and on standard error unless that
// is the caller's line.
void LineTellOpenFailure(std::uint8_t comIndex, const std::string& error);
// Lets go of the line: output still buffered is given a short while (about
// a second) to drain, a terminal is put back as found, what the line opened
// itself (a device, the accepted connection) is closed.  An inherited
// descriptor stays open and the connection is not hung up (the BBS takes
// the caller back).  The record stays valid: calls on a closed line do
// nothing, so a port driver that closes late cannot fault.
void LineClose(SerialLine* line);
// Closes every open line (the program's end).  The first LineOpen chains
// an exit procedure that lets the rest of the chain run first (the port
// drivers' own closes still write to the line) and then closes every line;
// the program's exit closes whatever is still open after that.
void LineCloseAll();
// Puts every terminal the lines changed back as found, and nothing else.
// Async-signal-safe: for the last-resort signal path.
void LineEmergencyRestore();

// Moves bytes between the descriptor and the line's buffers now, without
// blocking (a read, and a write when output is held back).  The receive
// and status calls below do this themselves, rate-limited; the idle wait
// does it for every line right after it wakes (LineAfterIdle).
void LinePump(SerialLine* line);

// Received bytes waiting (after telnet decoding).
std::size_t LineAvailable(SerialLine* line);
// Takes up to `max` received bytes; returns how many.
std::size_t LineRead(SerialLine* line, std::uint8_t* out, std::size_t max);
// Looks at a received byte without taking it.
bool LinePeek(SerialLine* line, std::uint8_t& byte);
// Discards received bytes.
void LineDiscardInput(SerialLine* line);

// Bytes the line can take now without holding any back.
std::size_t LineWriteRoom(SerialLine* line);
// Queues up to `count` bytes (at most LineWriteRoom); returns how many.
std::size_t LineWrite(SerialLine* line, const std::uint8_t* bytes, std::size_t count);
// Bytes accepted and not yet handed to the descriptor.
std::size_t LinePendingOutput(SerialLine* line);
// Drops output not yet handed to the descriptor.
void LineDiscardOutput(SerialLine* line);

// Modem control from the port (DTR, RTS) and status seen from it (CTS, DSR,
// RI, DCD levels).  DCD is up while the connection lasts; it falls once the
// peer has gone and every byte it sent has been read.
void LineSetModemControl(SerialLine* line, bool dtr, bool rts);
std::uint8_t LineModemStatus(SerialLine* line);
bool LineCarrier(SerialLine* line);

// On a tty:PATH line DTR and RTS go to the device when they change, and
// the status is read from it (at most every few milliseconds); a device
// without modem lines (a pseudo-terminal) reports CTS, DSR and DCD up while
// it is open.  Elsewhere DTR and RTS are only remembered: dropping DTR
// does not hang a socket up.

// Speed and frame as the port is programmed.  A tty:PATH device follows
// them (the speed rounded to the nearest standard rate, 5-8 data bits, 1 or
// 2 stop bits, parity kLineParity*); elsewhere they are ignored, as is the
// break.
void LineSetFormat(SerialLine* line, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                   std::uint8_t stopBits);
void LineSetBreak(SerialLine* line, bool on);
// The termios control flags (CSIZE, CSTOPB, PARENB, PARODD, CMSPAR) that a
// frame comes to on a device.  A pseudo-terminal keeps only some of them
// (it forces CS8 and clears PARENB), so the mapping is also on its own.
std::uint32_t LineFrameFlags(std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits);

// The descriptor whose readiness wakes the idle wait, or -1 for a closed
// line.  It is one descriptor for all open lines, kept for the program's
// life (an epoll set that is readable when a line can receive or a
// held-back write can go on), so a wake-up may be for another line; after
// it, LinePump the line.
int LineWakeFd(SerialLine* line);

// The idle wait's side of the lines (PlatformIdle).  LinePrepareIdle hands
// held-back output to the descriptors and gives the descriptor to wait on,
// with `extraFd` (if not -1) folded in; `ready` asks for no wait at all
// (bytes arrived since the port last looked, or a descriptor that cannot be
// waited on); `readsModem` says that an open line has modem lines to read
// (a tty:PATH device), whose changes wake no wait.  It is the last look
// before the wait: a line read after it (LineRead, LineModemStatus, which
// reads an empty line to see a hang-up) may take bytes from the descriptor
// that then wake nothing.  LineAfterIdle reads and writes every line.
struct LineIdleWait {
  int fd = -1;
  bool ready = false;
  bool readsModem = false;
};
// A device's modem status is read at most this often.
constexpr int kLineModemPollMs = 10;
LineIdleWait LinePrepareIdle(int extraFd);
void LineAfterIdle();
// Raw mode as a line puts a terminal into it: no echo, no line editing, no
// signals from keys, no flow control, no CR/NL translation either way, 8
// bits, a read returns what is there.  A `device` (tty:PATH) also gets
// carrier detection (CLOCAL off) and keeps DTR up when closed (HUPCL off),
// so the caller is not hung up.  Only `mode` changes; the host-game
// stand-in sets its caller's terminal the same way, so the module's line
// takes it over unchanged.
void LineRawMode(termios& mode, bool device);

// A listening socket for callers on 127.0.0.1:`port` (0 picks a free
// port), `backlog` connections deep, close-on-exec, the address reusable at
// once.  Returns the descriptor, or -1 with errno set and a reason that
// names the step and the address in `why`.  listen:PORT waits on one; the
// host stand-in's front serves many.
int LineListenLoopback(int port, int backlog, std::string& why);
// Takes a waiting connection off `listener`: close-on-exec, and with
// TCP_NODELAY on a TCP connection, so a caller's keys and echoes are not
// held back.  -1 with errno set when none can be taken.
int LineAcceptCaller(int listener);
// True when `fd` is a connected stream socket, which can carry a caller;
// otherwise false, with a reason that names the descriptor in `why`.
bool LineIsConnectedStream(int fd, std::string& why);
// True while a line owns standard input and output (stdio, or fd:0/fd:1):
// the console must then keep the local screen off the caller's terminal.
bool LineHoldsStdio();
// True once any line has held standard input or output in this run (the
// caller's line may still be what standard error is).
bool LineHeldStdio();
