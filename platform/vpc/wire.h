// The wire interface: what a virtual UART's serial side is cabled to.  A
// wire is a table of routines over a line handle; the chip calls them only
// at its wire visits (see uart_16550.cpp), so a line never reaches into the
// machine on its own.  The default wire is the COM lines of
// platform/lines/line.h (line_wire.cpp); tests and the fuzz target cable
// the chips to memory instead (memory_wire.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A character as it reaches the receiver, with the line conditions that came
// with it (kLsrParityError, kLsrFramingError, kLsrBreak of
// uart_8250_regs.h).  A break arrives as byte 00h with kLsrBreak.
struct WireChar {
  std::uint8_t byte = 0;
  std::uint8_t errors = 0;
};

// What a chip's serial side is cabled to.  open is called once, on the
// first access to a present chip, with the COM index (0-7) of its address;
// it returns the line's handle or nullptr with a reason (the chip then
// works with nothing on its pins: no input, every modem line off, output
// lost).  The other routines get that handle.
struct VpcWire {
  void* (*open)(std::uint8_t comIndex, std::string& error);
  // Takes up to max received characters; returns how many.  The chip asks
  // only for what it has room for, so the line holds the rest back.
  std::size_t (*receive)(void* line, WireChar* out, std::size_t max);
  // Bytes the line takes now without holding any back.
  std::size_t (*writeRoom)(void* line);
  // Sends bytes (at most writeRoom); returns how many were taken.
  std::size_t (*transmit)(void* line, const std::uint8_t* bytes, std::size_t count);
  // CTS, DSR, RI and DCD levels, in MSR's upper half.
  std::uint8_t (*modemStatus)(void* line);
  void (*setModemControl)(void* line, bool dtr, bool rts);
  // Parity as the driver counts it: 0 none, 1 odd, 2 even, 3 mark, 4 space.
  void (*setFormat)(void* line, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits);
  void (*setBreak)(void* line, bool on);
};

// The COM port lines of platform/lines/line.h (TROV_COM<n>): the default.
extern const VpcWire kLineWire;

// The wire behind every chip; a chip takes it at its next first access, so
// set it right after VpcReset.  nullptr means kLineWire.
void VpcSetWire(const VpcWire* wire);
