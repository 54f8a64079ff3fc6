// The in-memory cables: the far end of each COM port kept in MemoryLines,
// so that a test, a benchmark or the fuzz target plays the caller without a
// descriptor.
#include "platform/vpc/memory_wire.h"

#include <algorithm>

// Calls through kMemoryWire act on plain records: receiving drains a line's incoming queue,
// transmitting appends to its sent string, and the settings calls store their last values and
// count themselves. MemoryOpen gives out a pointer into this array and the other wire calls cast
// it back, so a handle must come from there. MemoryLineSend queues the far end's bytes, and
// everything persists until MemoryLinesReset.
std::array<MemoryLine, 8> MemoryLines;

namespace {

MemoryLine& Far(void* line) { return *static_cast<MemoryLine*>(line); }

void* MemoryOpen(std::uint8_t comIndex, std::string& error) {
  if (comIndex >= MemoryLines.size()) {
    error = "no such COM port";
    return nullptr;
  }
  MemoryLine& line = MemoryLines[comIndex];
  if (line.refuseOpen) {
    error = "the line refused to open";
    return nullptr;
  }
  line.opened = true;
  return &line;
}

std::size_t MemoryReceive(void* handle, WireChar* out, std::size_t max) {
  MemoryLine& line = Far(handle);
  ++line.receiveCalls;
  const std::size_t n = std::min(max, line.incoming.size());
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = line.incoming.front();
    line.incoming.pop_front();
  }
  return n;
}

std::size_t MemoryWriteRoom(void* handle) { return Far(handle).room; }

std::size_t MemoryTransmit(void* handle, const std::uint8_t* bytes, std::size_t count) {
  MemoryLine& line = Far(handle);
  // A short write is normal: with room 5 and count 8, 5 bytes are sent, 3 counted as refused, and
  // room drops to 0. Nothing in the wire calls raises it again; kUnlimited is never reduced.
  const std::size_t n = std::min(count, line.room);
  line.refusedBytes += static_cast<std::uint32_t>(count - n);
  line.sent.append(reinterpret_cast<const char*>(bytes), n);
  if (line.room != MemoryLine::kUnlimited) line.room -= n;
  return n;
}

std::uint8_t MemoryModemStatus(void* handle) { return Far(handle).modemStatus; }

void MemorySetModemControl(void* handle, bool dtr, bool rts) {
  MemoryLine& line = Far(handle);
  line.dtr = dtr;
  line.rts = rts;
  ++line.modemControlCalls;
}

void MemorySetFormat(void* handle, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                     std::uint8_t stopBits) {
  MemoryLine& line = Far(handle);
  line.baud = baud;
  line.parity = parity;
  line.dataBits = dataBits;
  line.stopBits = stopBits;
  ++line.formatCalls;
}

void MemorySetBreak(void* handle, bool on) {
  MemoryLine& line = Far(handle);
  line.breakOn = on;
  ++line.breakCalls;
}

}  // namespace

const VpcWire kMemoryWire = {
    MemoryOpen,        MemoryReceive,         MemoryWriteRoom, MemoryTransmit,
    MemoryModemStatus, MemorySetModemControl, MemorySetFormat, MemorySetBreak,
};

void MemoryLinesReset() {
  // Assigned in place, so handles already given out still point at their line.
  for (MemoryLine& line : MemoryLines) line = MemoryLine{};
}

void MemoryLineSend(std::uint8_t comIndex, std::string_view bytes) {
  // The index is not checked here: comIndex must be below 8. The cast keeps bytes above 127 from
  // turning negative.
  for (char c : bytes) MemoryLines[comIndex].incoming.push_back(WireChar{static_cast<std::uint8_t>(c), 0});
}
