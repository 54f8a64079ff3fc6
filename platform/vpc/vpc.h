// The virtual PC that the UART driver runs on, and its bus: the I/O ports,
// the processor's interrupt flag, the 256 interrupt vectors, the machine's
// poll point and deadline, and its reset.
//
// The machine is single-threaded and deterministic.  A device never calls
// into the program on its own: interrupts are delivered only at fixed points
// - after a port read or write returns, when the interrupt flag goes from
// clear to set at the end of the outermost critical section, after a handler
// returns, and inside VpcPoll (which the platform's idle calls).  Delivery is
// a loop, never recursion: taking an interrupt clears the flag, so a handler
// is never entered again before it returns.
//
// Devices:
//   - 8250-family UARTs at every COM base address of the PC and the PS/2
//     (3F8h, 2F8h, 3E8h, 2E8h, 4220h, 4228h, 5220h, 5228h, 3220h, 3228h),
//     each behind the wire of its COM port (platform/lines/line.h by default);
//   - a master 8259 at 20h/21h and a slave at A0h/A1h on master IRQ 2, as
//     the BIOS leaves them (vectors 08h-0Fh and 70h-77h).
// Every other port reads FFh and ignores writes, as an empty ISA bus does.
//
// The folder: this header is the bus, what the serial driver (through
// serial/uart_hw.h) and the platform's idle (platform/bios/interrupts.cpp)
// call.  The chips' register maps are uart_8250_regs.h and pic_8259_regs.h;
// the device models uart_16550.h and pic_8259.h, with the machine record
// that holds them in machine.h; what a chip's serial side is cabled to is
// wire.h, and the in-memory cable that tests and the fuzz target play the
// caller on is memory_wire.h.  The folder calls down only to the run-time's
// clock (platform/dos/runtime.h) and, for the default wire, the COM lines
// (platform/lines/line.h) and the local screen (platform/console/screen.h).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- the bus

// Reads or writes one I/O port; interrupts that became due are delivered
// after the access (when the interrupt flag is set).
std::uint8_t PortIn(std::uint16_t port);
void PortOut(std::uint16_t port, std::uint8_t value);

// ------------------------------------------------------ the interrupt flag

// Saves the interrupt flag on a stack and clears it.  Sections nest; only
// the outermost CriticalLeave can set the flag again, and interrupts due
// meanwhile are delivered right there.
void CriticalEnter();
// Restores the flag saved by the matching CriticalEnter.  A leave without an
// enter is ignored and counted (VpcStats.unbalancedLeaves).
void CriticalLeave();
bool InterruptsEnabled();
constexpr std::size_t kCriticalDepth = 32;  // deeper nesting is a program error and ends the program

// -------------------------------------------------------------- vectors

constexpr std::size_t kVectorCount = 256;
// The BIOS's own routines, one distinct entry per vector in its segment; the
// platform serves them as the BIOS's default hardware-interrupt handler.
constexpr std::uint16_t kBiosCodeSegment = 0xF000;
constexpr std::uint16_t kBiosVectorOffset = 0xE000;  // + 16 * vector
// The program's handlers get addresses in a segment of their own.
constexpr std::uint16_t kHandlerSegment = 0x1000;
constexpr std::uint16_t kHandlerOffsetBase = 0x0100;  // + 16 * slot
constexpr std::size_t kHandlerSlots = 64;

// An interrupt handler: a plain routine that, like a real ISR, serves its
// device and sends its own end of interrupt (PortOut(0x20, 0x20)).
using InterruptHandler = void (*)();

// A vector holds a far code address, segment in the high word.
std::uint32_t GetIntVec(std::uint8_t number);
void SetIntVec(std::uint8_t number, std::uint32_t address);
// The code address of a handler of the program; the same handler always
// gets the same address.  Ends the program when more than kHandlerSlots
// distinct handlers ask.
std::uint32_t HandlerAddress(InterruptHandler handler);
// The handler at a code address, or nullptr for code that is not the
// program's (the BIOS's).
InterruptHandler HandlerAt(std::uint32_t address);
// What the BIOS left in a vector.
constexpr std::uint32_t BiosVector(std::uint8_t number) {
  return (std::uint32_t{kBiosCodeSegment} << 16) | (kBiosVectorOffset + 16u * number);
}

// ------------------------------------------------------------ the clock

// A steady clock in microseconds for character times.  nullptr means the
// platform's steady clock (MonotonicMs); tests give their own to step time.
using VpcClock = std::int64_t (*)();
void VpcSetClock(VpcClock clock);
// The machine's time now, on that clock.
std::int64_t VpcNow();

// ----------------------------------------------------------- the machine

// The default machine: every chip as the BIOS and the BBS left it, the
// controllers as the BIOS set them, every vector the BIOS's, interrupts on,
// the line wire, the platform clock, counters zero.  Handler addresses stay.
void VpcReset();

// One of the platform's poll points: visits the wire of every chip in use
// (input that is due while there is room, output the line can take, modem
// lines), notes character time-outs, and delivers what is due.
void VpcPoll();
// The clock time (microseconds) at which a chip next changes by itself (the
// next received character while the line is giving input, a character
// time-out, the paced transmitter, now for modem lines its wire changed
// unseen), or -1: how long an idle wait may block without delaying an
// interrupt or holding the line back.
std::int64_t VpcNextDeadline();

// A device line of the bus that is no UART (a test's), on one IRQ.  IRQ 2
// is the cascade on an AT, so a device there arrives as IRQ 9.
void VpcSetIrqLine(std::uint8_t irq, bool level);

struct VpcCounters {
  std::uint32_t delivered = 0;               // interrupts taken
  std::uint32_t biosServed = 0;              // taken on a vector that is not the program's
  std::uint32_t deliveryLimitHits = 0;       // delivery loops cut short (kMaxDeliveriesPerPoint)
  std::uint32_t unbalancedLeaves = 0;        // CriticalLeave without CriticalEnter
  std::uint32_t unbalancedHandlers = 0;      // handlers that returned inside a critical section
  std::uint32_t unsupportedPicCommands = 0;  // OCW2 rotations, poll mode, special mask
  std::uint32_t wireVisits = 0;              // times a chip looked at its wire
};
extern VpcCounters VpcStats;
// One delivery point takes at most this many interrupts; the rest wait for
// the next point (a device that re-raises forever cannot hang the program).
constexpr std::uint32_t kMaxDeliveriesPerPoint = 4096;
