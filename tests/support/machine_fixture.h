// The virtual PC for a test: every chip on an in-memory cable, and a clock
// (microseconds) that the test steps by hand.
#pragma once

#include <cstdint>

#include "platform/vpc.h"

inline std::int64_t machineNow = 0;
inline std::int64_t MachineClock() { return machineNow; }

inline void StartMachineOnMemoryWire() {
  VpcReset();
  MemoryLinesReset();
  VpcSetWire(&kMemoryWire);
  machineNow = 0;
  VpcSetClock(MachineClock);
}
