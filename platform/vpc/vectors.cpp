// The interrupt vector table and the program's code addresses.  A vector
// holds a far code address; the program's handlers are C++ routines, so
// each one that asks gets an address of its own in a segment the BIOS does
// not use, and delivery maps the address back to the routine.  Anything
// else in a vector is the BIOS's code.
#include <cstdio>
#include <cstdlib>

#include "platform/vpc/machine.h"

namespace {

// Handlers are the program's code, not machine state: they keep their
// addresses across VpcReset, as a program's code does across a reboot of
// the virtual machine under it.  O(slots) per lookup; there are a handful.
std::array<InterruptHandler, kHandlerSlots> handlers{};
std::size_t handlerCount = 0;

std::uint32_t SlotAddress(std::size_t slot) {
  return (std::uint32_t{kHandlerSegment} << 16) | static_cast<std::uint16_t>(kHandlerOffsetBase + 16 * slot);
}

}  // namespace

std::uint32_t GetIntVec(std::uint8_t number) { return Vpc.vectors[number]; }

void SetIntVec(std::uint8_t number, std::uint32_t address) { Vpc.vectors[number] = address; }

std::uint32_t HandlerAddress(InterruptHandler handler) {
  for (std::size_t slot = 0; slot < handlerCount; ++slot) {
    if (handlers[slot] == handler) return SlotAddress(slot);
  }
  if (handlerCount == handlers.size()) {
    std::fputs("virtual PC: too many interrupt handlers\n", stderr);
    std::abort();
  }
  handlers[handlerCount] = handler;
  return SlotAddress(handlerCount++);
}

InterruptHandler HandlerAt(std::uint32_t address) {
  if ((address >> 16) != kHandlerSegment) return nullptr;
  const std::uint16_t offset = static_cast<std::uint16_t>(address & 0xFFFF);
  if (offset < kHandlerOffsetBase || (offset - kHandlerOffsetBase) % 16 != 0) return nullptr;
  const std::size_t slot = (offset - kHandlerOffsetBase) / 16;
  return slot < handlerCount ? handlers[slot] : nullptr;
}

void VpcVectorsReset() {
  for (std::size_t n = 0; n < kVectorCount; ++n) Vpc.vectors[n] = BiosVector(static_cast<std::uint8_t>(n));
}
