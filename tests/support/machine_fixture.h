// The virtual PC for a test: every chip on an in-memory cable, and a clock
// (microseconds) that the test steps by hand.  The chips receive at their
// programmed rate, so a test lets the line's time pass (RunLine, RunChars)
// for more than the first character of a burst to arrive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vpc/memory_wire.h"
#include "platform/vpc/uart_16550.h"
#include "platform/vpc/vpc.h"
#include "platform/vpc/wire.h"

inline std::int64_t machineNow = 0;
inline std::int64_t MachineClock() { return machineNow; }

inline void StartMachineOnMemoryWire() {
  VpcReset();
  MemoryLinesReset();
  VpcSetWire(&kMemoryWire);
  machineNow = 0;
  VpcSetClock(MachineClock);
}

// Lets the line run for `micros` of the test clock, a poll point every
// millisecond as the idle wait makes them: at 115200 baud about eleven
// characters each.
inline void RunLine(std::int64_t micros = 10000) {
  for (std::int64_t ran = 0; ran < micros; ran += 1000) {
    machineNow += 1000;
    VpcPoll();
  }
}

// Lets the line run for `count` characters of the chip at `base` at its
// programmed rate and frame, a poll point as each is due.
inline void RunChars(std::size_t count, std::uint16_t base = 0x3F8) {
  for (std::size_t n = 0; n < count; ++n) {
    machineNow += VpcUartCharTime(*VpcUartAt(base));
    VpcPoll();
  }
}
