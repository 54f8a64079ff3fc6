// The in-memory cable: a wire (wire.h) whose far end is a record in
// memory, one per COM port, so that a test, a benchmark or the fuzz target
// plays the caller without a descriptor.  Cable the chips with
// VpcSetWire(&kMemoryWire) right after VpcReset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/vpc/uart_8250_regs.h"
#include "platform/vpc/wire.h"

// The in-memory cables of MemoryLines.
extern const VpcWire kMemoryWire;

// The far end of an in-memory cable: a test plays the caller's side.
struct MemoryLine {
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
  bool refuseOpen = false;                                 // open fails, as an unusable TROV_COM setting would
  bool opened = false;                                     // a chip has opened this line
  std::deque<WireChar> incoming;                           // what the far end sends, oldest first
  std::string sent;                                        // every byte the chip put on the line
  std::size_t room = kUnlimited;                           // bytes the far end takes now; each byte sent uses one
  std::uint8_t modemStatus = kMsrCts | kMsrDsr | kMsrDcd;  // levels the chip sees
  bool dtr = false, rts = false;                           // as last set by the chip
  bool breakOn = false;
  std::int32_t baud = 0;  // format as last set by the chip (0: never set)
  std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
  std::uint32_t receiveCalls = 0;  // how often the chip asked for input
  std::uint32_t modemControlCalls = 0;
  std::uint32_t formatCalls = 0;
  std::uint32_t breakCalls = 0;
  std::uint32_t refusedBytes = 0;  // offered beyond the room (a chip that overfeeds its line)
};
extern std::array<MemoryLine, 8> MemoryLines;  // by COM index
void MemoryLinesReset();
// Queues bytes from the far end, without line errors.
void MemoryLineSend(std::uint8_t comIndex, std::string_view bytes);
