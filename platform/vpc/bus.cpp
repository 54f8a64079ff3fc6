// The virtual PC's processor side: the machine record, the I/O bus that
// decodes a port to its device, the interrupt flag with its stack of saved
// flags, and the delivery loop that every delivery point runs.  The devices
// live in uart_16550.cpp and pic_8259.cpp, the vectors in vectors.cpp.
#include <cstdio>
#include <cstdlib>

#include "platform/dos/runtime.h"
#include "platform/vpc/machine.h"

VirtualPc Vpc;
VpcCounters VpcStats;

namespace {

// The machine is ready before main, so a program that never calls VpcReset
// finds the default PC.
struct PowerOn {
  PowerOn() { VpcReset(); }
};
PowerOn powerOn;

bool IsPicPort(std::uint16_t port) {
  return port == kPicMasterCommand || port == kPicMasterMask || port == kPicSlaveCommand || port == kPicSlaveMask;
}

// What the BIOS's default hardware-interrupt routine does for a request
// nobody hooked: it acknowledges the controllers that took it, so the
// in-service bit does not block that level for ever.
void BiosDefaultHandler(bool slave) {
  ++VpcStats.biosServed;
  if (slave) VpcPicWrite(kPicSlaveCommand, kOcw2NonSpecificEoi);
  VpcPicWrite(kPicMasterCommand, kOcw2NonSpecificEoi);
}

// Takes what the controllers offer, one interrupt at a time, while the flag
// is set.  A delivery point reached from inside a handler (its port accesses,
// its own critical sections) finds the flag clear or the loop running and
// returns, so handlers never nest and the stack never grows.
void Deliver() {
  VpcCpu& cpu = Vpc.cpu;
  if (!cpu.interruptFlag || cpu.delivering) return;
  cpu.delivering = true;
  for (std::uint32_t taken = 0;; ++taken) {
    if (taken == kMaxDeliveriesPerPoint) {
      ++VpcStats.deliveryLimitHits;  // what is left waits for the next point
      break;
    }
    std::uint8_t vector = 0;
    bool slave = false;
    if (!VpcPicTake(vector, slave)) break;
    ++VpcStats.delivered;
    const std::size_t depth = cpu.depth;
    cpu.interruptFlag = false;
    InterruptHandler handler = HandlerAt(Vpc.vectors[vector]);
    if (handler != nullptr) {
      handler();
    } else {
      BiosDefaultHandler(slave);
    }
    if (cpu.depth != depth) {
      ++VpcStats.unbalancedHandlers;
      cpu.depth = depth;
    }
    cpu.interruptFlag = true;  // the IRET restores the flags pushed on entry
  }
  cpu.delivering = false;
}

std::int64_t PlatformMicros() { return MonotonicMs() * 1000; }

}  // namespace

std::int64_t VpcNow() { return Vpc.clock != nullptr ? Vpc.clock() : PlatformMicros(); }

VpcUart* VpcUartAt(std::uint16_t port) {
  for (VpcUart& uart : Vpc.uarts) {
    if (static_cast<std::uint16_t>(port - uart.slot.base) < kUartRegisterSpan) return &uart;
  }
  return nullptr;
}

std::uint8_t PortIn(std::uint16_t port) {
  std::uint8_t value = 0xFF;  // an empty bus floats high
  if (VpcUart* uart = VpcUartAt(port)) {
    value = VpcUartRead(*uart, static_cast<std::uint16_t>(port - uart->slot.base));
  } else if (IsPicPort(port)) {
    value = VpcPicRead(port);
  }
  Deliver();
  return value;
}

void PortOut(std::uint16_t port, std::uint8_t value) {
  if (VpcUart* uart = VpcUartAt(port)) {
    VpcUartWrite(*uart, static_cast<std::uint16_t>(port - uart->slot.base), value);
  } else if (IsPicPort(port)) {
    VpcPicWrite(port, value);
  }
  Deliver();
}

void CriticalEnter() {
  VpcCpu& cpu = Vpc.cpu;
  if (cpu.depth == cpu.saved.size()) {
    std::fputs("virtual PC: critical sections nested too deep\n", stderr);
    std::abort();
  }
  cpu.saved[cpu.depth++] = cpu.interruptFlag;
  cpu.interruptFlag = false;
}

void CriticalLeave() {
  VpcCpu& cpu = Vpc.cpu;
  if (cpu.depth == 0) {
    ++VpcStats.unbalancedLeaves;
    return;
  }
  const bool wasSet = cpu.interruptFlag;
  cpu.interruptFlag = cpu.saved[--cpu.depth];
  if (!wasSet && cpu.interruptFlag) Deliver();
}

bool InterruptsEnabled() { return Vpc.cpu.interruptFlag; }

void VpcPoll() {
  for (VpcUart& uart : Vpc.uarts) VpcUartPoll(uart);
  Deliver();
}

std::int64_t VpcNextDeadline() {
  std::int64_t next = -1;
  for (const VpcUart& uart : Vpc.uarts) {
    const std::int64_t due = VpcUartDeadline(uart);
    if (due >= 0 && (next < 0 || due < next)) next = due;
  }
  return next;
}

void VpcSetIrqLine(std::uint8_t irq, bool level) { VpcPicDrive(kVpcTestSource, irq, level); }

void VpcSetWire(const VpcWire* wire) { Vpc.wire = wire; }

void VpcSetClock(VpcClock clock) { Vpc.clock = clock; }

VpcUartSettings VpcDefaultUartSettings(std::uint16_t base) {
  VpcUartSettings settings;
  for (const VpcUartSlot& slot : kVpcUartSlots) {
    if (slot.base == base) settings.irq = slot.irq;
  }
  return settings;
}

bool VpcConfigureUart(std::uint16_t base, const VpcUartSettings& settings) {
  for (std::size_t i = 0; i < kVpcUartCount; ++i) {
    VpcUart& uart = Vpc.uarts[i];
    if (uart.slot.base != base) continue;
    // The old IRQ line must fall before the chip moves to another one.
    if (uart.irqOut) VpcPicDrive(static_cast<std::uint8_t>(i), uart.settings.irq, false);
    uart.irqOut = false;
    uart.settings = settings;
    VpcUartReset(uart);
    return true;
  }
  return false;
}

void VpcReset() {
  Vpc.cpu = VpcCpu{};
  Vpc.wire = nullptr;
  Vpc.clock = nullptr;
  VpcPicReset();
  for (std::size_t i = 0; i < kVpcUartCount; ++i) {
    VpcUart& uart = Vpc.uarts[i];
    uart.slot = kVpcUartSlots[i];
    uart.settings = VpcDefaultUartSettings(uart.slot.base);
    VpcUartReset(uart);
  }
  VpcVectorsReset();
  VpcStats = VpcCounters{};
}
