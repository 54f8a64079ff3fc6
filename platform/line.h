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
// On a socket (fd:N on a socket, listen:PORT) the line speaks telnet
// unless ",raw" follows the value.
//
// Receive never loses a byte: the line reads its descriptor only while it
// has room, so the kernel holds the caller back.  Transmit never loses a
// byte: what the descriptor cannot take now waits in the line's own buffer,
// and the room reported shrinks until it drains.  On every binding the
// caller's DEL (127) arrives as backspace (8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SerialLine;

// Modem status levels, as an 8250's MSR reports them (upper half).
constexpr std::uint8_t kLineCts = 0x10;
constexpr std::uint8_t kLineDsr = 0x20;
constexpr std::uint8_t kLineRi = 0x40;
constexpr std::uint8_t kLineDcd = 0x80;

// Opens what stands behind COM (index 0-7).  Returns nullptr, with a
// reason in `error`, when the setting is malformed or names nothing that
// can be opened.  Opening the same COM twice gives the same line.
SerialLine* LineOpen(std::uint8_t comIndex, std::string& error);
// Lets go of the line: a terminal is put back as found, a listening socket
// closed, output still buffered is given a short while to drain.  The
// connection itself is not hung up (the BBS takes the caller back).
void LineClose(SerialLine* line);
// Closes every open line (the program's end).
void LineCloseAll();

// Moves bytes between the descriptor and the line's buffers without
// blocking.  The receive and transmit calls below do this themselves; the
// idle wait calls it when the descriptor is ready.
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

// Speed and frame as the port is programmed (a real tty follows them).
void LineSetFormat(SerialLine* line, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                   std::uint8_t stopBits);
void LineSetBreak(SerialLine* line, bool on);

// The descriptor whose readiness wakes the idle wait, or -1.
int LineWakeFd(SerialLine* line);
// True while the line owns the terminal on standard input and output (the
// console must then keep the local screen in memory only).
bool LineHoldsStdio();
