// The virtual PC for a test: every chip on an in-memory cable, and a clock
// (microseconds) that the test steps by hand.  The chips receive at their
// programmed rate, so a test lets the line's time pass (RunLine) for more
// than the first character of a burst to arrive.
#pragma once

#include <cstdint>

#include "platform/vpc/memory_wire.h"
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
