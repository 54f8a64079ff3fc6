// Fuzz target for the UART driver on the virtual PC's chips.  The input
// builds COM1 and COM2 (model, paced or not, the state the BBS hands them
// over in), then is a program of operations: driver calls (open, close,
// put, get, peek, line and modem settings, both kinds of flow control,
// flushes, break, save and restore), the caller's side of the in-memory
// cable (characters with line errors, modem lines, how much the far end
// takes), the clock, and direct port accesses as a stray program would
// make them.
//
// Checked after every operation: the rings stay inside their buffers and
// their counts within their sizes and consistent with the positions, the
// port table and the interrupt slots match the open ports, the interrupt
// flag and the critical sections are balanced.  On the caller's side, the
// characters the driver sent are the ones it accepted, in order (data is
// printable; flow characters and the break are control characters and are
// left out of the comparison), and what the door read is what the caller
// sent, in order.  A far end that takes nothing for a while, or a paced
// transmitter, only delays the output: no character accepted is written
// over in the chip.  Where nothing could have lost or held a character (no
// flush, no FIFO switched or chip saved under the transmitter, no stray
// accesses), everything accepted must have reached the caller and
// everything sent must have been read once the line is left to run (at the
// chips' programmed rate, which paces what they receive: for as long as
// the line keeps moving).  A close puts the chip, its interrupt vector and
// its IRQ mask back as the open found them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/bios/memory.h"
#include "platform/vpc/machine.h"
#include "platform/vpc/memory_wire.h"
#include "platform/vpc/uart_16550.h"
#include "platform/vpc/uart_8250_regs.h"
#include "platform/vpc/vpc.h"
#include "serial/port.h"
#include "serial/uart.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr std::size_t kComs = 2;  // COM1 (3F8h, IRQ 4) and COM2 (2F8h, IRQ 3): one chip per IRQ
constexpr std::array<std::uint16_t, kComs> kBase = {0x3F8, 0x2F8};
constexpr std::size_t kMaxOperations = 192;
constexpr int kDrainRounds = 64;
// The line left to run goes on while it makes progress: at 110 baud a
// character takes 91 ms, and an input may have the caller send thousands.
constexpr int kMaxSettleRounds = 20000;
constexpr int kSettleStallRounds = 64;

[[noreturn]] void Fail(const char* what, std::size_t com, std::size_t op) {
  std::fprintf(stderr, "uart_fuzz: COM%zu: %s (operation %zu)\n", com + 1, what, op);
  std::abort();
}

// The chip's registers as they stand, read from the model without the side
// effects of a port read.
struct ChipPicture {
  std::uint8_t ier = 0, lcr = 0, mcr = 0, dll = 0, dlm = 0;
  bool fifoOn = false;
  std::uint32_t vector = 0;
  bool irqMasked = false;
};

struct Com {
  ComPort* port = nullptr;
  VpcUartModel model = VpcUartModel::k16550A;
  std::string accepted;  // characters PortPutChar took, oldest first
  std::string arrived;   // characters the caller sent while the port was open
  std::string read;      // characters the door read while the port was open
  bool stray = false;    // a stray port write or loopback: only the safety checks hold
  bool txLossy = false;  // a character accepted may be lost (not just late)
  bool txHeld = false;   // a character accepted may be held for ever
  bool rxLossy = false;  // a character the caller sent may never be read
  ChipPicture atOpen;
  std::array<UartState, 2> saved{};
  std::array<bool, 2> hasSaved{};
};

std::array<Com, kComs> gCom;

struct Program {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool Done() const { return at >= size; }
  std::uint8_t Byte() { return at < size ? data[at++] : 0; }
  std::uint16_t Word() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }
};

VpcUart& Chip(std::size_t com) { return *VpcUartAt(kBase[com]); }
MemoryLine& Far(std::size_t com) { return MemoryLines[com]; }
std::uint8_t IrqBit(std::size_t com) { return static_cast<std::uint8_t>(1u << Chip(com).settings.irq); }

// Output in the chip (transmit FIFO or holding register, shift register):
// what the FIFO probe of a save, a restore or a close may empty, since
// switching the FIFOs clears them.
bool ChipHoldsOutput(std::size_t com) { return Chip(com).tx.count > 0 || Chip(com).shifting; }

ChipPicture Picture(std::size_t com) {
  const VpcUart& u = Chip(com);
  return {u.ier, u.lcr, u.mcr, u.dll, u.dlm, u.fifoOn, GetIntVec(ComVector[com]), (Vpc.master.imr & IrqBit(com)) != 0};
}

// The machine's clock moves a microsecond with every look at it, as bus
// cycles would, so a driver polling a paced chip sees it finish.
std::int64_t BusClock() { return ++machineNow; }

void Run(int rounds, std::int64_t step) {
  for (int i = 0; i < rounds; ++i) {
    machineNow += step;
    VpcPoll();
  }
}

bool IsSubsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char ch : whole)
    if (at < part.size() && part[at] == ch) ++at;
  return at == part.size();
}

std::string DataSent(std::size_t com) {
  std::string data;
  for (char ch : Far(com).sent)
    if (static_cast<std::uint8_t>(ch) >= 0x20) data += ch;
  return data;
}

// One GetChar, with what it reports about characters lost before it.
void ReadOne(std::size_t com) {
  Com& c = gCom[com];
  std::uint8_t ch = 0;
  PortGetChar(c.port, ch);
  const std::uint16_t status = AsyncStatus;
  if (status == kStatusNoChar) return;
  c.read += static_cast<char>(ch);
  if (status == kStatusTxFull || status == kStatusRxOverrun) c.rxLossy = true;  // overflow, overrun
}

void CheckRing(const ComPort* p, std::size_t com, std::size_t op) {
  if (p->InCount > p->InSize || p->OutCount > p->OutSize) Fail("a ring holds more than its size", com, op);
  if (p->InReadPos < p->InBuf || p->InReadPos >= p->InBufEnd || p->InWritePos < p->InBuf ||
      p->InWritePos >= p->InBufEnd || p->InBufEnd != p->InBuf + p->InSize)
    Fail("receive ring position outside its buffer", com, op);
  if (p->OutReadPos < p->OutBuf || p->OutReadPos >= p->OutBufEnd || p->OutWritePos < p->OutBuf ||
      p->OutWritePos >= p->OutBufEnd || p->OutBufEnd != p->OutBuf + p->OutSize)
    Fail("transmit ring position outside its buffer", com, op);
  const auto inSpan = static_cast<std::size_t>((p->InWritePos - p->InReadPos + p->InSize) % p->InSize);
  const auto outSpan = static_cast<std::size_t>((p->OutWritePos - p->OutReadPos + p->OutSize) % p->OutSize);
  if (inSpan != p->InCount % p->InSize) Fail("receive count does not match the positions", com, op);
  if (outSpan != p->OutCount % p->OutSize) Fail("transmit count does not match the positions", com, op);
}

void CheckAll(std::size_t op) {
  int open = 0;
  for (std::size_t com = 0; com < kComs; ++com) {
    const Com& c = gCom[com];
    if (c.port == nullptr) continue;
    ++open;
    CheckRing(c.port, com, op);
    if (PortTable[c.port->TableIndex] != c.port) Fail("an open port missing from the port table", com, op);
    if (c.stray) continue;
    const std::string sent = DataSent(com);
    if (c.txLossy ? !IsSubsequence(sent, c.accepted)
                  : c.accepted.compare(0, sent.size(), sent) != 0 || sent.size() > c.accepted.size())
      Fail("characters on the line that were not accepted in that order", com, op);
    if (!IsSubsequence(c.read, c.arrived)) Fail("characters read that the caller did not send in that order", com, op);
  }
  int entries = 0, slots = 0;
  for (int i = 1; i <= kPortTableEntries; ++i) entries += PortTable[i] != nullptr;
  for (int s = 1; s <= 8; ++s) slots += IsrSlotInUse[s];
  if (entries != open || slots != open) Fail("port table or interrupt slots out of step with the open ports", 0, op);
  if (Vpc.cpu.depth != 0 || !Vpc.cpu.interruptFlag) Fail("interrupts left off", 0, op);
  if (VpcStats.unbalancedLeaves != 0 || VpcStats.unbalancedHandlers != 0) Fail("critical sections unbalanced", 0, op);
}

// What the caller sent that the door has not seen: in the chip's receiver,
// then still on the line.
std::string Pending(std::size_t com) {
  std::string pending;
  const VpcRxFifo& rx = Chip(com).rx;
  for (std::uint8_t i = 0; i < rx.count; ++i)
    pending += static_cast<char>(rx.slots[(rx.head + i) % kUartFifoSize].byte);
  for (const WireChar& ch : Far(com).incoming) pending += static_cast<char>(ch.byte);
  return pending;
}

// How many characters Pending would give, without building them: the line
// left to run counts them every round.
std::size_t PendingCount(std::size_t com) { return Chip(com).rx.count + Far(com).incoming.size(); }

void Opened(std::size_t com, const ChipPicture& before, const std::string& pending) {
  Com& c = gCom[com];
  c.atOpen = before;
  c.arrived = pending;
  c.read.clear();
  // The open's reads of the chip may take a character on its way.
  c.rxLossy = !pending.empty();
  if (c.stray) return;  // a chip a stray write left with DLAB set reads otherwise
  const UartState& s = c.port->SavedState;
  if (s.ier != before.ier || s.mcr != before.mcr || s.lcr != before.lcr || s.dll != before.dll || s.dlm != before.dlm ||
      s.vector != before.vector)
    Fail("the open saved another chip than it found", com, 0);
}

// The chip as the close must leave it.
void CheckClosed(std::size_t com, bool restoreAll, bool dropOnClose, std::size_t op) {
  const Com& c = gCom[com];
  const ChipPicture now = Picture(com);
  if (now.vector != c.atOpen.vector) Fail("close left the interrupt vector changed", com, op);
  if (now.irqMasked != c.atOpen.irqMasked) Fail("close left the IRQ mask changed", com, op);
  if (now.mcr & kMcrOut2 && !(restoreAll && (c.atOpen.mcr & kMcrOut2)))
    Fail("close left the chip's interrupt connected", com, op);
  if (!restoreAll) {
    if (now.ier != 0) Fail("close left interrupts enabled", com, op);
    return;
  }
  if (now.ier != c.atOpen.ier || now.lcr != c.atOpen.lcr || now.dll != c.atOpen.dll || now.dlm != c.atOpen.dlm)
    Fail("close did not restore the chip", com, op);
  if (now.mcr != (dropOnClose ? 0 : c.atOpen.mcr)) Fail("close did not restore the modem control", com, op);
  if (c.model == VpcUartModel::k16550A && now.fifoOn != c.atOpen.fifoOn)
    Fail("close did not restore the FIFO", com, op);
}

// TROV_FUZZ_TRACE=1 shows an input's operations and outcome, for reading
// a crash.
const bool gTrace = std::getenv("TROV_FUZZ_TRACE") != nullptr;

void Trace(std::size_t com, const char* when) {
  if (!gTrace) return;
  const Com& c = gCom[com];
  std::fprintf(stderr, "COM%zu %s: accepted \"%s\" sent \"%s\" arrived \"%s\" read \"%s\"%s%s%s%s\n", com + 1, when,
               c.accepted.c_str(), DataSent(com).c_str(), c.arrived.c_str(), c.read.c_str(), c.stray ? " stray" : "",
               c.txLossy ? " tx-lossy" : "", c.txHeld ? " tx-held" : "", c.rxLossy ? " rx-lossy" : "");
  const VpcUart& u = Chip(com);
  std::fprintf(stderr,
               "  chip: ier %02X lcr %02X mcr %02X iir %02X lsr errors %02X msr %02X rx %u tx %u irq %d;"
               " pic irr %02X isr %02X imr %02X; far incoming %zu; ring in %u out %u\n",
               u.ier, u.lcr, u.mcr, u.iir, u.lsrErrors, u.msr, u.rx.count, u.tx.count, u.irqOut, Vpc.master.irr,
               Vpc.master.isr, Vpc.master.imr, Far(com).incoming.size(), c.port != nullptr ? c.port->InCount : 0,
               c.port != nullptr ? c.port->OutCount : 0);
}

void Close(std::size_t com, std::size_t op) {
  Com& c = gCom[com];
  const bool restoreAll = PortOptionsOn(c.port, kOptionRestoreAll);
  const bool dropOnClose = PortOptionsOn(c.port, kOptionDropOnClose);
  const std::uint8_t entry = c.port->TableIndex;
  const std::uint8_t slot = c.port->IsrSlot;
  if (c.port->OutCount != 0 || ChipHoldsOutput(com)) c.txLossy = true;  // unsent output is dropped
  Trace(com, "closing");
  PortDriver.PortClose(c.port);
  if (c.port != nullptr || PortTable[entry] != nullptr || IsrSlotInUse[slot]) Fail("close kept the port", com, op);
  if (!c.stray) CheckClosed(com, restoreAll, dropOnClose, op);
}

constexpr std::array<std::int32_t, 12> kBauds = {0,     110,   300,   1200,   2400, 9600,
                                                 19200, 38400, 57600, 115200, 50,   230400};
constexpr std::array<std::uint16_t, 8> kSizes = {9, 10, 11, 16, 100, 2048, 65521, 65522};

// The calls that wait for the transmitter: a chip whose line takes nothing
// keeps each of them polling to the driver's bound, so an input gets only
// one, to keep the runs fast.
int gWaitsLeft = 0;
constexpr int kWaitsPerInput = 1;
bool TakeWait() { return gWaitsLeft > 0 && gWaitsLeft-- > 0; }

void Step(Program& program, std::size_t op) {
  const std::uint8_t code = program.Byte();
  if (gTrace) std::fprintf(stderr, "op %zu: COM%d code %d\n", op, (code >> 7) + 1, code & 0x1F);
  const std::size_t com = (code >> 7) & 1;
  Com& c = gCom[com];
  ComPort* p = c.port;
  switch (code & 0x1F) {
    case 0:  // open with settings, or keeping the chip's
    case 1: {
      if (p != nullptr) break;
      const ChipPicture before = Picture(com);
      const std::string pending = Pending(com);
      const std::uint16_t in = kSizes[program.Byte() % kSizes.size()];
      const std::uint16_t out = kSizes[program.Byte() % kSizes.size()];
      if ((code & 0x1F) == 1) {
        PortDriver.PortOpenKeep(c.port, static_cast<std::uint8_t>(com), in, out);
      } else {
        const std::int32_t baud = kBauds[program.Byte() % kBauds.size()];
        const std::uint8_t frame = program.Byte();
        const std::uint16_t options = program.Word();
        PortDriver.PortOpen(c.port, static_cast<std::uint8_t>(com), baud, frame % 6,
                            static_cast<std::uint8_t>(5 + (frame >> 3) % 4), (frame & 0x40) ? 2 : 1, in, out, options);
      }
      if ((c.port != nullptr) != (AsyncStatus == kStatusOk)) Fail("open status and port disagree", com, op);
      if (c.port != nullptr) Opened(com, before, pending);
      break;
    }
    case 2:
      if (p != nullptr) Close(com, op);
      break;
    case 3: {  // put a run of printable characters
      const std::uint8_t count = program.Byte() % 64;
      for (std::uint8_t i = 0; i < count && p != nullptr; ++i) {
        const auto ch = static_cast<std::uint8_t>(0x20 + program.Byte() % 0x5F);
        PortPutChar(p, ch);
        if (AsyncStatus == kStatusOk) c.accepted += static_cast<char>(ch);
      }
      break;
    }
    case 4: {  // read
      const std::uint8_t count = program.Byte() % 64;
      for (std::uint8_t i = 0; i < count && p != nullptr; ++i) ReadOne(com);
      break;
    }
    case 5: {  // peek, then read up to the character peeked
      if (p == nullptr) break;
      const std::uint16_t position = program.Byte();
      std::uint8_t peeked = 0;
      PortDriver.PortPeekChar(p, peeked, position);
      if (AsyncStatus != kStatusOk || position == 0) break;
      const std::size_t before = c.read.size();
      for (std::uint16_t i = 0; i < position; ++i) ReadOne(com);
      if (c.read.size() != before + position || static_cast<std::uint8_t>(c.read.back()) != peeked)
        Fail("peek saw another character than the read gave", com, op);
      break;
    }
    case 6: {  // the caller sends, some characters with line errors
      const std::uint8_t count = program.Byte() % 48;
      const std::uint8_t errorMask = program.Byte();
      for (std::uint8_t i = 0; i < count; ++i) {
        const std::uint8_t byte = program.Byte();
        std::uint8_t errors = 0;
        if (errorMask & 0x80 && (byte & 0x07) == 0) errors = errorMask & kLsrCharErrors;
        Far(com).incoming.push_back(WireChar{errors & kLsrBreak ? std::uint8_t{0} : byte, errors});
        if (p != nullptr) c.arrived += static_cast<char>(errors & kLsrBreak ? 0 : byte);
      }
      break;
    }
    case 7:  // modem lines at the far end
      Far(com).modemStatus = program.Byte() & kMsrLevelBits;
      break;
    case 8: {  // how much the far end takes
      const std::uint8_t room = program.Byte();
      Far(com).room = room == 0xFF ? MemoryLine::kUnlimited : room % 32;
      break;
    }
    case 9:  // time passes
      Run(1 + program.Byte() % 4, std::int64_t{program.Byte()} * 50);
      break;
    case 10:
      Run(1, 0);
      break;
    case 11: {  // a stray read
      const std::uint8_t offset = program.Byte() % 8;
      (void)PortIn(static_cast<std::uint16_t>(kBase[com] + offset));
      if (offset == 0) c.rxLossy = true;
      if (offset == 2 || offset == 6) c.txHeld = true;  // a transmit or modem interrupt taken away
      break;
    }
    case 12: {  // a stray write
      const std::uint8_t offset = program.Byte() % 8;
      PortOut(static_cast<std::uint16_t>(kBase[com] + offset), program.Byte());
      c.stray = true;
      break;
    }
    case 13: {
      if (p == nullptr) break;
      const std::int32_t baud = kBauds[program.Byte() % kBauds.size()];
      const std::uint8_t frame = program.Byte();
      PortDriver.PortSetLine(p, baud, frame % 6, static_cast<std::uint8_t>(5 + (frame >> 3) % 4),
                             (frame & 0x40) ? 2 : 1);
      if (baud != 0) c.rxLossy = c.txHeld = true;  // a new rate reads and drops what the chip held pending
      break;
    }
    case 14: {
      const std::uint8_t lines = program.Byte();
      if (p != nullptr) PortDriver.PortSetModem(p, lines & 1, lines & 2);
      break;
    }
    case 15: {
      const bool enable = program.Byte() & 1;
      const std::uint16_t full = program.Word(), resume = program.Word();
      const std::uint8_t options = program.Byte();
      if (p != nullptr) PortDriver.PortSetHardwareFlow(p, enable, full, resume, options);
      break;
    }
    case 16: {
      const bool enable = program.Byte() & 1;
      const std::uint16_t full = program.Word(), resume = program.Word();
      const std::uint8_t options = program.Byte() & 3;
      if (p == nullptr) break;
      PortDriver.PortSetSoftwareFlow(p, enable, full, resume, options);
      if (enable && (options & 2)) c.rxLossy = true;  // flow characters received are taken out
      break;
    }
    case 17: {  // flow characters are control characters
      const std::uint8_t xon = program.Byte() % 0x20, xoff = program.Byte() % 0x20;
      const bool restart = xon & 1;
      if (p != nullptr) PortDriver.PortSetFlowChars(p, xon, xoff, restart);
      break;
    }
    case 18: {
      const std::uint8_t which = program.Byte();
      if (p == nullptr) break;
      PortDriver.PortFlushBuffers(p, which & 1, which & 2);
      if (which & 1) c.rxLossy = true;
      if (which & 2) c.txLossy = true;
      break;
    }
    case 19:
      if (p != nullptr && TakeWait()) PortDriver.PortSendBreak(p);
      break;
    case 20: {  // status reads
      if (p == nullptr) break;
      std::uint16_t rxFree = 0, txFree = 0, rxUsed = 0, txUsed = 0;
      PortDriver.PortBufferStatus(p, rxFree, txFree, rxUsed, txUsed);
      if (rxFree + rxUsed != p->InSize || txFree + txUsed != p->OutSize) Fail("buffer status adds up wrong", com, op);
      (void)PortDriver.PortLineStatus(p);
      (void)PortCarrier(p);
      (void)PortDriver.PortHardwareFlowState(p);
      (void)PortDriver.PortSoftwareFlowState(p);
      (void)PortTransReady(p);
      break;
    }
    case 21: {
      if (p == nullptr) break;
      std::int32_t baud = 0;
      std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
      const bool fromHardware = (program.Byte() & 1) != 0 && TakeWait();
      PortDriver.PortGetLine(p, baud, parity, dataBits, stopBits, fromHardware);
      if (baud <= 0 || baud > 115200 || dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2)
        Fail("line settings out of range", com, op);
      break;
    }
    case 22: {  // save the chip (also before the open, as the door does)
      const std::uint8_t which = program.Byte() & 1;
      ComPort probe{};
      probe.ComNumber = static_cast<std::uint8_t>(com);
      if (p != nullptr && ChipHoldsOutput(com)) c.txLossy = true;
      PortDriver.PortSaveState(p != nullptr ? p : &probe, c.saved[which]);
      c.hasSaved[which] = true;
      break;
    }
    case 23: {
      const std::uint8_t which = program.Byte() & 1;
      if (p == nullptr || !c.hasSaved[which]) break;
      if (ChipHoldsOutput(com)) c.txLossy = true;
      PortDriver.PortRestoreState(p, c.saved[which]);
      c.txHeld = c.rxLossy = true;  // the chip as it was saved: maybe with interrupts off
      if (c.saved[which].mcr & kMcrLoopback) c.stray = true;
      break;
    }
    case 24: {
      const std::uint16_t mask = program.Word();
      if (p != nullptr) PortClearOptions(p, mask);
      break;
    }
    case 25: {  // the door's own calls inside a critical section
      if (p == nullptr) break;
      CriticalEnter();
      PortPutChar(p, 'Z');
      if (AsyncStatus == kStatusOk) c.accepted += 'Z';
      (void)PortCarrier(p);
      CriticalLeave();
      break;
    }
    case 26:
      if (p != nullptr) {
        PortDriver.PortDeactivate(p, program.Byte() & 1);
        c.txHeld = c.rxLossy = true;
      }
      break;
    case 27:
      if (p != nullptr) {
        PortDriver.PortActivate(p, true);
        c.rxLossy = true;
      }
      break;
    case 28:
      if (p != nullptr) PortDriver.PortStartTransmit(p);
      break;
    case 29: {  // the FIFO switched by the driver
      const std::uint8_t level = program.Byte();
      if (p == nullptr) break;
      UartSetFifo(p->BaseAddr, level & 0x80, level & 0x0F);
      c.txLossy = c.rxLossy = true;  // switching the FIFOs empties both
      break;
    }
    default:
      break;
  }
}

// The line left to run with everything allowed: what the door queued must
// reach the caller and what the caller sent must be readable.
void Settle(std::size_t com) {
  Com& c = gCom[com];
  ComPort* p = c.port;
  Far(com).modemStatus = kMsrCts | kMsrDsr | kMsrDcd;
  Far(com).room = MemoryLine::kUnlimited;
  PortDriver.PortSetHardwareFlow(p, false, 0, 0, 0);
  PortDriver.PortSetSoftwareFlow(p, false, 0, 0, 0);
  PortDriver.PortStartTransmit(p);
  std::size_t lastPending = 0, lastRead = 0, lastSent = 0;
  for (int round = 0, still = 0; round < kMaxSettleRounds && (round < kDrainRounds || still < kSettleStallRounds);
       ++round) {
    // On to this chip's next event (the next character of the line, the
    // paced transmitter, a character time-out: at a slow rate seconds
    // away), as the idle wait does.
    const std::int64_t before = machineNow;
    const std::int64_t due = VpcUartDeadline(Chip(com));
    machineNow = std::max(machineNow + 1000, due);
    VpcPoll();
    while (PortCharReady(p)) ReadOne(com);
    // As the door's next character would: a queue that a flow condition
    // stopped (TxBlocked) while the chip still held a character is started
    // again by the next PortStartTransmit, not by switching the flow off.
    PortDriver.PortStartTransmit(p);
    // Done once a run of rounds changed nothing and the chip had nothing
    // coming.
    const std::size_t pending = PendingCount(com), read = c.read.size(), sent = Far(com).sent.size();
    const bool moved = pending != lastPending || read != lastRead || sent != lastSent || due > before;
    still = moved ? 0 : still + 1;
    lastPending = pending;
    lastRead = read;
    lastSent = sent;
  }
  Trace(com, "settled");
  if (c.stray) return;
  if (!c.txLossy && !c.txHeld && DataSent(com) != c.accepted) Fail("accepted output never reached the caller", com, 0);
  if (!c.rxLossy && !c.txHeld && c.read != c.arrived) Fail("the caller's characters were not all read", com, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Program program{data, size};
  gWaitsLeft = kWaitsPerInput;
  StartMachineOnMemoryWire();
  VpcSetClock(BusClock);
  BiosReset();
  ResetComTables();
  SerialStartup();
  InstallUartDriver();
  for (std::size_t com = 0; com < kComs; ++com) {
    gCom[com] = Com{};
    const std::uint8_t build = program.Byte();
    VpcUartSettings settings = VpcDefaultUartSettings(kBase[com]);
    constexpr std::array<VpcUartModel, 8> kModels = {
        VpcUartModel::k16550A, VpcUartModel::k16550A, VpcUartModel::k16550A, VpcUartModel::k16550,
        VpcUartModel::k16450,  VpcUartModel::k8250B,  VpcUartModel::k16550A, VpcUartModel::kAbsent};
    settings.model = kModels[build & 7];
    settings.transmitPaced = (build & 0x08) != 0;
    settings.handedOver = (build & 0x10) == 0;
    settings.handoverLcr = program.Byte() & 0x7F;
    settings.handoverMcr = program.Byte() & 0x0F;
    settings.handoverDivisor = program.Word();
    VpcConfigureUart(kBase[com], settings);
    gCom[com].model = settings.model;
  }

  for (std::size_t op = 1; op <= kMaxOperations && !program.Done(); ++op) {
    Step(program, op);
    CheckAll(op);
  }
  for (std::size_t com = 0; com < kComs; ++com) {
    if (gCom[com].port == nullptr) continue;
    Settle(com);
    CheckAll(kMaxOperations + 1);
    Close(com, kMaxOperations + 1);
  }
  VpcSetWire(nullptr);
  VpcSetClock(nullptr);
  VpcReset();
  return 0;
}
