// The driver's access to the machine: I/O ports, interrupt vectors and the
// processor's interrupt flag, all through the platform's virtual PC, and
// the registers of the chips behind them (the one map of the 8250 family
// and of the 8259 pair, shared with the chip models).
#pragma once

#include <cstdint>

#include "platform/vpc/pic_8259_regs.h"
#include "platform/vpc/uart_8250_regs.h"
#include "platform/vpc/vpc.h"
#include "serial/port.h"

inline std::uint8_t UartIn(std::uint16_t port) { return PortIn(port); }
inline void UartOut(std::uint16_t port, std::uint8_t value) { PortOut(port, value); }
// A register of the port's chip, by its offset from the port's base address.
inline std::uint8_t Reg(const ComPort* p, std::uint16_t offset) {
  return UartIn(static_cast<std::uint16_t>(p->BaseAddr + offset));
}
inline void SetReg(const ComPort* p, std::uint16_t offset, std::uint8_t v) {
  UartOut(static_cast<std::uint16_t>(p->BaseAddr + offset), v);
}
inline std::uint32_t GetVector(std::uint8_t number) { return GetIntVec(number); }
inline void SetVector(std::uint8_t number, std::uint32_t address) { SetIntVec(number, address); }
inline std::uint32_t CodeAddressOf(InterruptHandler handler) { return HandlerAddress(handler); }

// Interrupts held off for the life of the object; sections nest, and the
// previous interrupt state comes back at the end.
struct CriticalSection {
  CriticalSection() { CriticalEnter(); }
  ~CriticalSection() { CriticalLeave(); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};
