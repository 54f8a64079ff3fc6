// The virtual 8250-family UART (uart_16550.cpp): how a chip is built and
// where the machine has one, the chip's state, and the routines the bus and
// the poll point call.  The chip's registers are those of uart_8250_regs.h;
// what it models and what not is listed at the top of uart_16550.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vpc/uart_8250_regs.h"
#include "platform/vpc/wire.h"

// --------------------------------------------------------- configuration

enum class VpcUartModel : std::uint8_t {
  kAbsent,  // nothing at the address: every read FFh
  k8250B,   // no scratch register, no FIFO
  k16450,   // scratch register, no FIFO
  k16550,   // FIFO present but unusable: IIR bits 7-6 read 10b when "on", data as without FIFO
  k16550A,  // working 16-byte FIFOs
};

// How a chip is built and how the machine starts with it.
struct VpcUartSettings {
  VpcUartModel model = VpcUartModel::k16550A;
  std::uint8_t irq = 4;  // the IRQ line its interrupt output drives (0-15)
  // Receive paced at the programmed rate, as a real chip receives: a
  // character completes one character time after the one before, and one
  // that comes after a quiet line completes as soon as the chip sees it.
  // What the line holds meanwhile stays on the line (its own buffer, the
  // kernel's, the caller held back), as it does while the receiver is full.
  bool receivePaced = true;
  // Transmit paced at the programmed rate (one character time per byte in
  // the shift register) instead of at once.
  bool transmitPaced = false;
  // Start as the BBS hands the chip over (frame, modem lines and divisor
  // below; IER 0, FIFO off) instead of as the chip's master reset leaves it.
  bool handedOver = true;
  std::uint8_t handoverLcr = 0x03;    // 8 data bits, no parity, 1 stop bit
  std::uint8_t handoverMcr = 0x03;    // DTR and RTS up, OUT2 down
  std::uint16_t handoverDivisor = 1;  // 115200 baud
};

// The addresses with a UART behind them, with their COM index and IRQ.
struct VpcUartSlot {
  std::uint16_t base;
  std::uint8_t comIndex;
  std::uint8_t irq;
};
constexpr std::size_t kVpcUartCount = 10;
constexpr std::array<VpcUartSlot, kVpcUartCount> kVpcUartSlots = {{
    {0x3F8, 0, 4},
    {0x2F8, 1, 3},
    {0x3E8, 2, 4},
    {0x2E8, 3, 3},
    {0x4220, 4, 3},
    {0x4228, 5, 3},
    {0x5220, 6, 3},
    {0x5228, 7, 3},
    {0x3220, 2, 3},  // PS/2 COM3
    {0x3228, 3, 3},  // PS/2 COM4
}};

// The machine's side of the configuration (bus.cpp).  The default settings
// for the chip at a base address (its usual IRQ).
VpcUartSettings VpcDefaultUartSettings(std::uint16_t base);
// Rebuilds the chip at a base address with these settings and resets it;
// false when no UART address is there.
bool VpcConfigureUart(std::uint16_t base, const VpcUartSettings& settings);

// ------------------------------------------------------------ the chip

// Receive FIFO (or, without FIFO, the receiver buffer register as a FIFO
// of one).
struct VpcRxFifo {
  std::array<WireChar, kUartFifoSize> slots{};
  std::uint8_t head = 0;
  std::uint8_t count = 0;
};
// Transmit FIFO (or the transmitter holding register as a FIFO of one).
struct VpcTxFifo {
  std::array<std::uint8_t, kUartFifoSize> slots{};
  std::uint8_t head = 0;
  std::uint8_t count = 0;
};

struct VpcUart {
  VpcUartSlot slot{};
  VpcUartSettings settings{};
  // Registers as the chip holds them.
  std::uint8_t ier = 0;
  std::uint8_t lcr = 0;
  std::uint8_t mcr = 0;
  std::uint8_t lsrErrors = 0;  // OE, PE, FE, BI as LSR shows them; the other bits are derived
  std::uint8_t msr = 0;        // levels and accumulated deltas
  std::uint8_t scr = 0;
  std::uint8_t dll = 0, dlm = 0;
  std::uint8_t iir = kIirNoInterrupt;  // written only by the recompute routine
  std::uint8_t lastRbr = 0;            // what RBR reads with nothing received
  bool fifoOn = false;                 // FCR bit 0 as last written
  std::uint8_t rxTrigger = 1;
  VpcRxFifo rx{};
  VpcTxFifo tx{};
  std::uint8_t rxErroredChars = 0;  // characters in the FIFO that carry errors (LSR bit 7)
  // Transmit shift register.
  bool shifting = false;
  std::uint8_t shiftByte = 0;
  std::int64_t shiftDoneAt = 0;
  // Interrupt sources that are events rather than levels.
  bool threPending = false;         // THRE interrupt raised and not yet cleared
  bool timeoutPending = false;      // character time-out
  std::int64_t rxLastActivity = 0;  // last character received or RBR read (clock)
  bool irqOut = false;              // the level the chip drives onto its IRQ line
  // Line side.
  bool accessed = false;  // the wire was opened (first access)
  void* line = nullptr;
  const VpcWire* wire = nullptr;
  std::string wireError;        // why the wire would not open
  std::size_t txCredit = 0;     // bytes the line is known to take without asking again
  bool wireDry = true;          // the line is quiet: the last input request came back short (or none was made)
  std::int64_t rxDueAt = 0;     // paced receive: when the next character from the line completes (clock)
  std::uint8_t quietReads = 0;  // status reads that saw nothing new since the last wire visit
  bool pushedDtr = false, pushedRts = false, pushedBreak = false;
  std::uint16_t pushedDivisor = 0;
  std::uint8_t pushedFrame = 0;
};

// The chip behind a port, or nullptr.
VpcUart* VpcUartAt(std::uint16_t port);
void VpcUartReset(VpcUart& uart);
std::uint8_t VpcUartRead(VpcUart& uart, std::uint16_t offset);
void VpcUartWrite(VpcUart& uart, std::uint16_t offset, std::uint8_t value);
// The poll point's work for one chip.
void VpcUartPoll(VpcUart& uart);
std::int64_t VpcUartDeadline(const VpcUart& uart);
// One character on the chip's wire at its programmed rate and frame (start
// bit, data bits, parity, stop bits), in clock microseconds.
std::int64_t VpcUartCharTime(const VpcUart& uart);
