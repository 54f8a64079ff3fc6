// The chips' default wire: the COM port lines of platform/lines/line.h, the same
// lines (same TROV_COM<n> settings) the FOSSIL service uses.
#include <algorithm>
#include <array>
#include <string>

#include "platform/lines/line.h"
#include "platform/vpc/uart_8250_regs.h"
#include "platform/vpc/wire.h"

namespace {

SerialLine* Line(void* handle) { return static_cast<SerialLine*>(handle); }

// A COM port with nothing usable behind it is told to the sysop on the
// local screen (and on standard error, unless that is the caller's line);
// the chip then works with nothing on its pins, so the door sees no carrier.
void* LineWireOpen(std::uint8_t comIndex, std::string& error) {
  SerialLine* line = LineOpen(comIndex, error);
  if (line == nullptr) LineTellOpenFailure(comIndex, error);
  return line;
}

std::size_t LineWireReceive(void* handle, WireChar* out, std::size_t max) {
  // The lines carry bytes only; a break or a parity error never reaches them.
  std::array<std::uint8_t, kUartFifoSize> bytes{};
  const std::size_t n = LineRead(Line(handle), bytes.data(), std::min(max, bytes.size()));
  for (std::size_t i = 0; i < n; ++i) out[i] = WireChar{bytes[i], 0};
  return n;
}

std::size_t LineWireWriteRoom(void* handle) { return LineWriteRoom(Line(handle)); }

std::size_t LineWireTransmit(void* handle, const std::uint8_t* bytes, std::size_t count) {
  return LineWrite(Line(handle), bytes, count);
}

std::uint8_t LineWireModemStatus(void* handle) { return LineModemStatus(Line(handle)); }

void LineWireSetModemControl(void* handle, bool dtr, bool rts) { LineSetModemControl(Line(handle), dtr, rts); }

void LineWireSetFormat(void* handle, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                       std::uint8_t stopBits) {
  LineSetFormat(Line(handle), baud, parity, dataBits, stopBits);
}

void LineWireSetBreak(void* handle, bool on) { LineSetBreak(Line(handle), on); }

}  // namespace

const VpcWire kLineWire = {
    LineWireOpen,        LineWireReceive,         LineWireWriteRoom, LineWireTransmit,
    LineWireModemStatus, LineWireSetModemControl, LineWireSetFormat, LineWireSetBreak,
};
