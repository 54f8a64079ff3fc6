// The virtual PC that the UART driver runs on: an I/O port bus with the
// serial chips and interrupt controllers behind it, the 256 interrupt
// vectors and the processor's interrupt flag.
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
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

// The chips' own register layout.  In a namespace of its own, because the
// driver keeps its view of the same chip under the same names.
namespace vpc {

// 8250-family UART: offsets from the base address and their bits.
constexpr std::uint16_t kUartRbr = 0;  // in, DLAB 0: received character
constexpr std::uint16_t kUartThr = 0;  // out, DLAB 0: character to send
constexpr std::uint16_t kUartDll = 0;  // in/out, DLAB 1: divisor latch low byte
constexpr std::uint16_t kUartIer = 1;  // in/out, DLAB 0: interrupt enable
constexpr std::uint8_t kIerReceived = 0x01;
constexpr std::uint8_t kIerTransmitEmpty = 0x02;
constexpr std::uint8_t kIerLineStatus = 0x04;
constexpr std::uint8_t kIerModemStatus = 0x08;
constexpr std::uint8_t kIerWritable = 0x0F;  // the upper four bits read 0
constexpr std::uint16_t kUartDlm = 1;        // in/out, DLAB 1: divisor latch high byte
constexpr std::uint16_t kUartIir = 2;        // in: interrupt identification
constexpr std::uint8_t kIirNoInterrupt = 0x01;
constexpr std::uint8_t kIirIdMask = 0x0F;  // pending bit and source, time-out included
constexpr std::uint8_t kIirModemStatus = 0x00;
constexpr std::uint8_t kIirTransmitEmpty = 0x02;
constexpr std::uint8_t kIirReceived = 0x04;
constexpr std::uint8_t kIirLineStatus = 0x06;
constexpr std::uint8_t kIirCharTimeout = 0x0C;
constexpr std::uint8_t kIirFifoMask = 0xC0;
constexpr std::uint8_t kIirFifoOn = 0xC0;        // 16550A with the FIFOs on
constexpr std::uint8_t kIirFifoUnusable = 0x80;  // 16550 with the FIFOs "on"
constexpr std::uint16_t kUartFcr = 2;            // out: FIFO control (write-only)
constexpr std::uint8_t kFcrEnable = 0x01;
constexpr std::uint8_t kFcrClearReceive = 0x02;
constexpr std::uint8_t kFcrClearTransmit = 0x04;
constexpr std::uint8_t kFcrTriggerMask = 0xC0;
constexpr std::uint8_t kFcrTrigger1 = 0x00;
constexpr std::uint8_t kFcrTrigger4 = 0x40;
constexpr std::uint8_t kFcrTrigger8 = 0x80;
constexpr std::uint8_t kFcrTrigger14 = 0xC0;
constexpr std::uint16_t kUartLcr = 3;              // in/out: line control
constexpr std::uint8_t kLcrWordLengthMask = 0x03;  // data bits minus 5
constexpr std::uint8_t kLcrTwoStopBits = 0x04;
constexpr std::uint8_t kLcrParityEnable = 0x08;
constexpr std::uint8_t kLcrParityMask = 0x38;  // enable, even, stick
constexpr std::uint8_t kLcrFrameMask = 0x3F;   // word length, stop bits, parity
constexpr std::uint8_t kLcrBreak = 0x40;
constexpr std::uint8_t kLcrDlab = 0x80;
constexpr std::uint16_t kUartMcr = 4;  // in/out: modem control
constexpr std::uint8_t kMcrDtr = 0x01;
constexpr std::uint8_t kMcrRts = 0x02;
constexpr std::uint8_t kMcrOut1 = 0x04;
constexpr std::uint8_t kMcrOut2 = 0x08;  // on a PC: gates the chip's interrupt onto the bus
constexpr std::uint8_t kMcrLoopback = 0x10;
constexpr std::uint8_t kMcrWritable = 0x1F;  // the upper three bits read 0
constexpr std::uint16_t kUartLsr = 5;        // in: line status
constexpr std::uint8_t kLsrDataReady = 0x01;
constexpr std::uint8_t kLsrOverrun = 0x02;
constexpr std::uint8_t kLsrParityError = 0x04;
constexpr std::uint8_t kLsrFramingError = 0x08;
constexpr std::uint8_t kLsrBreak = 0x10;
constexpr std::uint8_t kLsrThre = 0x20;        // holding register (FIFO mode: whole transmit FIFO) empty
constexpr std::uint8_t kLsrTemt = 0x40;        // holding and shift register empty
constexpr std::uint8_t kLsrFifoError = 0x80;   // FIFO mode: an errored character waits in the FIFO
constexpr std::uint8_t kLsrErrorBits = 0x1E;   // overrun, parity, framing, break: cleared by reading LSR
constexpr std::uint8_t kLsrCharErrors = 0x1C;  // parity, framing, break: belong to one character
constexpr std::uint16_t kUartMsr = 6;          // in: modem status
constexpr std::uint8_t kMsrDeltaCts = 0x01;
constexpr std::uint8_t kMsrDeltaDsr = 0x02;
constexpr std::uint8_t kMsrTrailingRi = 0x04;  // RI went from on to off
constexpr std::uint8_t kMsrDeltaDcd = 0x08;
constexpr std::uint8_t kMsrDeltaBits = 0x0F;
constexpr std::uint8_t kMsrCts = 0x10;
constexpr std::uint8_t kMsrDsr = 0x20;
constexpr std::uint8_t kMsrRi = 0x40;
constexpr std::uint8_t kMsrDcd = 0x80;
constexpr std::uint8_t kMsrLevelBits = 0xF0;
constexpr std::uint16_t kUartScr = 7;  // in/out: scratch (missing on the 8250B)
constexpr std::uint16_t kUartRegisterSpan = 8;

constexpr std::size_t kUartFifoSize = 16;
constexpr std::int32_t kUartDivisorClock = 115200;  // 1.8432 MHz crystal / 16

// 8259 interrupt controllers.
constexpr std::uint16_t kPicMasterCommand = 0x20;  // out: ICW1, OCW2, OCW3; in: IRR or ISR
constexpr std::uint16_t kPicMasterMask = 0x21;     // in/out: IMR (ICW2-ICW4 during initialisation)
constexpr std::uint16_t kPicSlaveCommand = 0xA0;
constexpr std::uint16_t kPicSlaveMask = 0xA1;
constexpr std::uint8_t kIcw1 = 0x10;  // command port: starts initialisation
constexpr std::uint8_t kIcw1NeedIcw4 = 0x01;
constexpr std::uint8_t kIcw1Single = 0x02;  // no ICW3: no cascade
constexpr std::uint8_t kIcw1LevelTriggered = 0x08;
constexpr std::uint8_t kIcw2VectorMask = 0xF8;
constexpr std::uint8_t kIcw4AutoEoi = 0x02;
constexpr std::uint8_t kOcw3 = 0x08;  // command port, bit 4 clear
constexpr std::uint8_t kOcw3ReadRegister = 0x02;
constexpr std::uint8_t kOcw3ReadIsr = 0x01;  // with kOcw3ReadRegister: ISR, else IRR
constexpr std::uint8_t kOcw3Poll = 0x04;
constexpr std::uint8_t kOcw3SpecialMask = 0x40;
constexpr std::uint8_t kOcw2CommandMask = 0xE0;  // command port, bits 4 and 3 clear
constexpr std::uint8_t kOcw2NonSpecificEoi = 0x20;
constexpr std::uint8_t kOcw2SpecificEoi = 0x60;
constexpr std::uint8_t kOcw2LevelMask = 0x07;
constexpr std::uint8_t kPicCascadeIrq = 2;  // the slave hangs on master input 2
constexpr std::uint8_t kBiosMasterVectorBase = 0x08;
constexpr std::uint8_t kBiosSlaveVectorBase = 0x70;
// What the BIOS unmasks: timer, keyboard, cascade and floppy on the master,
// nothing on the slave (no device of this machine sits there until a test
// puts one there).
constexpr std::uint8_t kBiosMasterMask = 0xB8;
constexpr std::uint8_t kBiosSlaveMask = 0xFF;

// Interrupt vectors.
constexpr std::size_t kVectorCount = 256;
// The BIOS's own routines, one distinct entry per vector in its segment; the
// platform serves them as the BIOS's default hardware-interrupt handler.
constexpr std::uint16_t kBiosCodeSegment = 0xF000;
constexpr std::uint16_t kBiosVectorOffset = 0xE000;  // + 16 * vector
// The program's handlers get addresses in a segment of their own.
constexpr std::uint16_t kHandlerSegment = 0x1000;
constexpr std::uint16_t kHandlerOffsetBase = 0x0100;  // + 16 * slot
constexpr std::size_t kHandlerSlots = 64;

}  // namespace vpc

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
  return (std::uint32_t{vpc::kBiosCodeSegment} << 16) | (vpc::kBiosVectorOffset + 16u * number);
}

// ------------------------------------------------------------ the wires

// A character as it reaches the receiver, with the line conditions that came
// with it (vpc::kLsrParityError, kLsrFramingError, kLsrBreak).  A break
// arrives as byte 00h with kLsrBreak.
struct WireChar {
  std::uint8_t byte = 0;
  std::uint8_t errors = 0;
};

// What a chip's serial side is cabled to.  open is called once, on the
// first access to a present chip, with the COM index (0-7) of its address;
// it returns the line's handle or nullptr with a reason (the chip then
// works with nothing on its pins: no input, every modem line off, output
// lost).  The other routines get that handle.
struct VpcWire {
  void* (*open)(std::uint8_t comIndex, std::string& error);
  // Takes up to max received characters; returns how many.  The chip asks
  // only for what it has room for, so the line holds the rest back.
  std::size_t (*receive)(void* line, WireChar* out, std::size_t max);
  // Bytes the line takes now without holding any back.
  std::size_t (*writeRoom)(void* line);
  // Sends bytes (at most writeRoom); returns how many were taken.
  std::size_t (*transmit)(void* line, const std::uint8_t* bytes, std::size_t count);
  // CTS, DSR, RI and DCD levels, in MSR's upper half.
  std::uint8_t (*modemStatus)(void* line);
  void (*setModemControl)(void* line, bool dtr, bool rts);
  // Parity as the driver counts it: 0 none, 1 odd, 2 even, 3 mark, 4 space.
  void (*setFormat)(void* line, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits);
  void (*setBreak)(void* line, bool on);
};

// The COM port lines of platform/lines/line.h (TROV_COM<n>): the default.
extern const VpcWire kLineWire;
// The in-memory cables of MemoryLines, for tests and benchmarks.
extern const VpcWire kMemoryWire;

// The far end of an in-memory cable: a test plays the caller's side.
struct MemoryLine {
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
  bool refuseOpen = false;        // open fails, as an unusable TROV_COM setting would
  bool opened = false;            // a chip has opened this line
  std::deque<WireChar> incoming;  // what the far end sends, oldest first
  std::string sent;               // every byte the chip put on the line
  std::size_t room = kUnlimited;  // bytes the far end takes now; each byte sent uses one
  std::uint8_t modemStatus = vpc::kMsrCts | vpc::kMsrDsr | vpc::kMsrDcd;  // levels the chip sees
  bool dtr = false, rts = false;                                          // as last set by the chip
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

// The default settings for the chip at a base address (its usual IRQ).
VpcUartSettings VpcDefaultUartSettings(std::uint16_t base);
// Rebuilds the chip at a base address with these settings and resets it;
// false when no UART address is there.
bool VpcConfigureUart(std::uint16_t base, const VpcUartSettings& settings);
// The wire behind every chip; a chip takes it at its next first access, so
// set it right after VpcReset.  nullptr means kLineWire.
void VpcSetWire(const VpcWire* wire);

// A steady clock in microseconds for character times.  nullptr means the
// platform's steady clock (MonotonicMs); tests give their own to step time.
using VpcClock = std::int64_t (*)();
void VpcSetClock(VpcClock clock);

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
// time-out, the paced transmitter), or -1: how long an idle wait may block
// without delaying an interrupt or holding the line back.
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

// -------------------------------------- the models (between vpc_*.cpp files)

// Receive FIFO (or, without FIFO, the receiver buffer register as a FIFO
// of one).
struct VpcRxFifo {
  std::array<WireChar, vpc::kUartFifoSize> slots{};
  std::uint8_t head = 0;
  std::uint8_t count = 0;
};
// Transmit FIFO (or the transmitter holding register as a FIFO of one).
struct VpcTxFifo {
  std::array<std::uint8_t, vpc::kUartFifoSize> slots{};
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
  std::uint8_t iir = vpc::kIirNoInterrupt;  // written only by the recompute routine
  std::uint8_t lastRbr = 0;                 // what RBR reads with nothing received
  bool fifoOn = false;                      // FCR bit 0 as last written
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

struct VpcPic {
  std::uint8_t irr = 0;     // requests latched
  std::uint8_t isr = 0;     // in service
  std::uint8_t imr = 0;     // masked
  std::uint8_t inputs = 0;  // the levels on IR0-IR7 (edge detection)
  std::uint8_t vectorBase = 0;
  std::uint8_t initStep = 0;  // 0: operating; 2, 3, 4: the ICW expected next
  bool needIcw4 = false;
  bool single = false;
  bool autoEoi = false;
  bool readIsr = false;  // OCW3: command port reads ISR instead of IRR
};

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
  std::array<std::uint32_t, vpc::kVectorCount> vectors{};
  VpcCpu cpu{};
  const VpcWire* wire = nullptr;
  VpcClock clock = nullptr;
};
extern VirtualPc Vpc;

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
std::int64_t VpcNow();

void VpcPicReset();
std::uint8_t VpcPicRead(std::uint16_t port);
void VpcPicWrite(std::uint16_t port, std::uint8_t value);
// A device (bit `source`) sets its level on an IRQ line.
void VpcPicDrive(std::uint8_t source, std::uint8_t irq, bool level);
// The interrupt acknowledge: the vector of the request taken, false when
// none may be taken now.  `slave` tells whether the slave supplied it.
bool VpcPicTake(std::uint8_t& vector, bool& slave);
// Device sources on the IRQ lines: one per UART slot, then the test line.
constexpr std::uint8_t kVpcTestSource = 31;

void VpcVectorsReset();
