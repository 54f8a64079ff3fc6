// The machine record: every device of the virtual PC, the processor's flag
// stack, the vectors, the wire and the clock in one global, Vpc, defined
// with the bus in bus.cpp.  The bus and the device models work on it; tests
// and the fuzz target read it to look inside a chip without the side
// effects of a port access.  A program goes through the bus (vpc.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/vpc/pic_8259.h"
#include "platform/vpc/uart_16550.h"
#include "platform/vpc/vpc.h"
#include "platform/vpc/wire.h"

struct VpcCpu {
  bool interruptFlag = true;
  std::array<bool, kCriticalDepth> saved{};
  std::size_t depth = 0;
  bool delivering = false;  // inside the delivery loop
};

struct VirtualPc {
  std::array<VpcUart, kVpcUartCount> uarts{};
  VpcPic master{};
  VpcPic slave{};
  std::array<std::uint32_t, 16> irqDrivers{};  // per IRQ: a bit per device driving it high
  std::array<std::uint32_t, kVectorCount> vectors{};
  VpcCpu cpu{};
  const VpcWire* wire = nullptr;
  VpcClock clock = nullptr;
};
extern VirtualPc Vpc;

// Every vector back to the BIOS's (vectors.cpp, for VpcReset).
void VpcVectorsReset();
