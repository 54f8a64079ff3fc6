// UART open, close and line control: the COM tables, finding and typing the
// chip, saving and restoring it, hooking its interrupt, the line settings
// and the modem lines.  Every hardware access goes through the machine's
// I/O ports, vectors and critical sections (uart_hw.h).
#include <new>

#include "serial/uart.h"
#include "serial/uart_hw.h"

namespace {

// These three tables run in parallel and are indexed from zero, so index 0 is COM1. Each vector
// here is its IRQ plus 8: IRQ 4 goes with 0x0C and IRQ 3 with 0x0B.
constexpr std::array<std::uint16_t, 8> kComBaseAddr = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220, 0x4228, 0x5220, 0x5228};
constexpr std::array<std::uint8_t, 8> kComIrq = {4, 3, 4, 3, 3, 3, 3, 3};
constexpr std::array<std::uint8_t, 8> kComVector = {0x0C, 0x0B, 0x0C, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};

struct ComSet {
  std::uint16_t base;
  std::uint8_t irq, vector;
};
// Both sets hold COM3 first and COM4 second, which is why ChooseCom34 indexes them with the port
// index minus 2.
constexpr std::array<ComSet, 2> kPs2Com34 = {{{0x3220, 3, 0x0B}, {0x3228, 3, 0x0B}}};
constexpr std::array<ComSet, 2> kIsaCom34 = {{{0x3E8, 4, 0x0C}, {0x2E8, 3, 0x0B}}};

// The flow control setters accept no mark below 10 or above the buffer size, so the smallest
// buffer allowed here still leaves room for one legal mark.
constexpr std::uint16_t kMinBuffer = 10;
constexpr std::uint16_t kMaxBuffer = 65521;
constexpr std::int32_t kMinBaud = 110;
constexpr std::int32_t kMaxBaud = 115200;
// Indexed by the driver's parity code, 0 none, 1 odd, 2 even, 3 mark, 4 space, and already in LCR
// position. UartPortGetLine decodes the same patterns by hand, so a change here needs one there.
constexpr std::uint8_t kParityBits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};

// The FCR values the driver writes: the FIFOs on with a receive trigger
// level (the enable bit or'ed in, without which the chip ignores the
// level), or off.
constexpr std::uint8_t kFcrFifoOnTrigger1 = kFcrEnable | kFcrTrigger1;
constexpr std::uint8_t kFcrFifoOnTrigger4 = kFcrEnable | kFcrTrigger4;
constexpr std::uint8_t kFcrFifoOnTrigger8 = kFcrEnable | kFcrTrigger8;
constexpr std::uint8_t kFcrFifoOnTrigger14 = kFcrEnable | kFcrTrigger14;
constexpr std::uint8_t kFcrFifoOff = 0x00;

bool InRange(std::uint16_t value, std::uint16_t low, std::uint16_t high) { return low <= value && value <= high; }

// Allocation failure comes back as false with the pointer null, never as an exception, so
// FreeRecord can be called on the result either way.
bool TryGetMem(std::uint8_t*& pointer, std::uint16_t size) {
  pointer = new (std::nothrow) std::uint8_t[size];
  return pointer != nullptr;
}

void FreeAndNil(std::uint8_t*& pointer) {
  delete[] pointer;
  pointer = nullptr;
}

// The record itself must exist, but either buffer may be null. The caller's pointer is cleared
// through the reference, so anything still needed from the record has to be copied out first.
void FreeRecord(ComPort*& p) {
  FreeAndNil(p->InBuf);
  FreeAndNil(p->OutBuf);
  delete p;
  p = nullptr;
}

// Reads what the chip holds pending and forgets it: LSR, MSR, RBR and IIR.
void DiscardPending(const ComPort* p) {
  (void)Reg(p, kUartLsr);
  (void)Reg(p, kUartMsr);
  (void)Reg(p, kUartRbr);
  (void)Reg(p, kUartIir);
}

// Overwrites the accumulated status instead of adding to it, so errors from before the call are
// gone. The RBR read also throws away a character that was waiting.
void RefreshStatus(ComPort* p) {
  p->LineStatus = Reg(p, kUartLsr);
  p->ModemStatus = Reg(p, kUartMsr);
  (void)Reg(p, kUartRbr);
  (void)Reg(p, kUartIir);
}

// Settles the COM3 or COM4 entry just before it is used; other indexes are left alone. Modes 0 and
// 1 force one address set and 2 asks the machine. Any other value keeps the tables as they are,
// which is how entries set by UartPortSetHardware survive the next open.
void ChooseCom34(std::uint8_t index) {
  if (index != 2 && index != 3) return;
  bool ps2 = false;
  switch (Com34Addressing) {
    case 0:
      ps2 = true;
      break;
    case 1:
      ps2 = false;
      break;
    case 2:
      ps2 = IsPS2Machine();
      break;
    default:
      return;
  }
  // The choice is written into the shared tables, so later lookups by base address, such as those
  // that save and restore the vector, find the same chip.
  const ComSet& set = (ps2 ? kPs2Com34 : kIsaCom34)[index - 2];
  ComBaseAddr[index] = set.base;
  ComIrq[index] = set.irq;
  ComVector[index] = set.vector;
}

// The IRQ's mask port and bit, and whether it is on the slave controller.
struct IrqMask {
  std::uint16_t port;
  std::uint8_t bit;
  bool slave;
};
// IRQ 4 gives the master's mask port with bit 0x10; IRQ 10 gives the slave's with bit 0x04, since
// the slave counts its lines from 8.
IrqMask MaskOf(std::uint8_t irq) {
  if (irq < 8) return {kPicMasterMask, static_cast<std::uint8_t>(1u << irq), false};
  return {kPicSlaveMask, static_cast<std::uint8_t>(1u << (irq - 8)), true};
}

}  // namespace

// The working copies that opens read and UartPortSetHardware edits; the constants above remain the
// defaults for ResetComTables.
std::array<std::uint16_t, 8> ComBaseAddr = kComBaseAddr;
std::array<std::uint8_t, 8> ComIrq = kComIrq;
std::array<std::uint8_t, 8> ComVector = kComVector;
std::uint8_t Com34Addressing = 2;
// Nine entries so that slots 1 to 8 index directly; element 0 is not handed out, and 0 can mean
// that no slot was found.
std::array<bool, 9> IsrSlotInUse{};

void ResetComTables() {
  ComBaseAddr = kComBaseAddr;
  ComIrq = kComIrq;
  ComVector = kComVector;
  Com34Addressing = 2;
}

const char* UartTypeName(UartType type) {
  switch (type) {
    case UartType::None:
      return "No UART";
    case UartType::U8250B:
      return "8250B";
    case UartType::U16450:
      return "8250A/16450";
    case UartType::U16550:
      return "16550";
    case UartType::U16550A:
      return "16550A";
  }
  // Reached only by a value outside the enumeration.
  return "No UART";
}

// Checks that bits the chip family holds at zero do read as zero; a port that reads 0xFF fails at
// once. DLAB must be clear, because otherwise the first read returns the divisor's high byte
// instead of IER.
bool UartLooksPresent(std::uint16_t base) {
  std::uint8_t ier = UartIn(static_cast<std::uint16_t>(base + kUartIer));
  std::uint8_t iir = UartIn(static_cast<std::uint16_t>(base + kUartIir));
  std::uint8_t mcr = UartIn(static_cast<std::uint16_t>(base + kUartMcr));
  return (ier & ~kIerWritable) == 0 && (iir & kIirReservedBits) == 0 && (mcr & ~kMcrWritable) == 0;
}

// A second presence check that writes: IER must take a zero and give it back. The chip's
// interrupts are off between the two writes, then the saved value returns.
bool UartIerTest(std::uint16_t base) {
  auto ierPort = static_cast<std::uint16_t>(base + kUartIer);
  std::uint8_t saved = UartIn(ierPort);
  UartOut(ierPort, 0);
  std::uint8_t readBack = UartIn(ierPort);
  UartOut(ierPort, saved);
  return readBack == 0;
}

// Types the chip by what it remembers. Without a working scratch register it is an 8250B;
// otherwise the FIFOs are switched on and the top two IIR bits tell the rest. Callers pass false
// for fullTest to skip the presence checks. The probe writes FCR, so it is not a passive read:
// FIFOs that were already on stay on, but with the trigger level at 14.
UartType UartDetectType(std::uint16_t base, bool fullTest) {
  if (fullTest && !(UartLooksPresent(base) && UartIerTest(base))) return UartType::None;
  auto scr = static_cast<std::uint16_t>(base + kUartScr);
  std::uint8_t savedScr = UartIn(scr);
  UartOut(scr, 0xF0);
  if (UartIn(scr) != 0xF0) return UartType::U8250B;
  UartOut(scr, savedScr);
  auto iir = static_cast<std::uint16_t>(base + kUartIir);
  auto fcr = static_cast<std::uint16_t>(base + kUartFcr);
  std::uint8_t oldIir = UartIn(iir);
  UartOut(fcr, kFcrFifoOnTrigger14);
  std::uint8_t newIir = UartIn(iir);
  // Puts the FIFOs back off if they were off before the probe. For example, an IIR of 0x01 before
  // and 0xC1 after means a 16550A whose FIFOs are switched off again here.
  if ((oldIir & kIirFifoMask) != kIirFifoOn) {
    UartOut(fcr, kFcrEnable);
    UartOut(fcr, kFcrFifoOff);
  }
  switch (newIir & kIirFifoMask) {
    case kIirFifoOff:
      return UartType::U16450;
    case kIirFifoUnusable:
      return UartType::U16550;
    case kIirFifoOn:
      return UartType::U16550A;
    default:
      return UartType::U16450;  // 01b: no chip of the family reads so; taken as no FIFO
  }
}

// The level is rounded down to one the chip offers, 1, 4, 8 or 14: a request for 10 sets 8, and
// anything below 4 sets 1.
void UartSetFifo(std::uint16_t base, bool on, std::uint8_t level) {
  auto fcr = static_cast<std::uint16_t>(base + kUartFcr);
  UartOut(fcr, kFcrEnable);
  if (!on) {
    UartOut(fcr, kFcrFifoOff);
  } else if (level < 4) {
    UartOut(fcr, kFcrFifoOnTrigger1);
  } else if (level < 8) {
    UartOut(fcr, kFcrFifoOnTrigger4);
  } else if (level < 14) {
    UartOut(fcr, kFcrFifoOnTrigger8);
  } else {
    UartOut(fcr, kFcrFifoOnTrigger14);
  }
}

void UartSaveRegisters(std::uint16_t base, UartState& state) {
  state.ier = UartIn(static_cast<std::uint16_t>(base + kUartIer));
  state.mcr = UartIn(static_cast<std::uint16_t>(base + kUartMcr));
  state.lcr = UartIn(static_cast<std::uint16_t>(base + kUartLcr));
  {
    // While DLAB is set, the divisor covers the data and IER addresses. An interrupt in this
    // window would make the handler read the divisor as a received character, so the switch there
    // and back is one critical section.
    CriticalSection section;
    UartOut(static_cast<std::uint16_t>(base + kUartLcr), static_cast<std::uint8_t>(state.lcr | kLcrDlab));
    state.dll = UartIn(static_cast<std::uint16_t>(base + kUartDll));
    state.dlm = UartIn(static_cast<std::uint16_t>(base + kUartDlm));
    UartOut(static_cast<std::uint16_t>(base + kUartLcr), state.lcr);
  }
  // Reading IIR after the probe still shows the original FIFO state, because the probe turns off
  // FIFOs it found off. For other chip types state.iir is not written.
  if (UartDetectType(base, false) == UartType::U16550A) state.iir = UartIn(static_cast<std::uint16_t>(base + kUartIir));
  // The vector is found through the base address, so a base that is not in the tables leaves
  // state.vector untouched.
  for (std::uint8_t index = 0; index < 8; ++index) {
    if (ComBaseAddr[index] == base) {
      state.vector = GetVector(ComVector[index]);
      break;
    }
  }
}

void UartRestoreRegisters(std::uint16_t base, const UartState& state) {
  // IER has to be written before DLAB is set below, since the same address then reaches the
  // divisor's high byte.
  UartOut(static_cast<std::uint16_t>(base + kUartIer), state.ier);
  UartOut(static_cast<std::uint16_t>(base + kUartMcr), state.mcr);
  {
    CriticalSection section;
    UartOut(static_cast<std::uint16_t>(base + kUartLcr), static_cast<std::uint8_t>(state.lcr | kLcrDlab));
    UartOut(static_cast<std::uint16_t>(base + kUartDll), state.dll);
    UartOut(static_cast<std::uint16_t>(base + kUartDlm), state.dlm);
    // DLAB is cleared even if the saved LCR had it set, so the data register is reachable again
    // afterwards.
    UartOut(static_cast<std::uint16_t>(base + kUartLcr), static_cast<std::uint8_t>(state.lcr & ~kLcrDlab));
  }
  if (UartDetectType(base, false) == UartType::U16550A) {
    // The chip cannot report its trigger level, so only on or off is restored, and level 8 is used
    // when on.
    UartSetFifo(base, (state.iir & kIirFifoMask) == kIirFifoOn, 8);
  }
  for (std::uint8_t index = 0; index < 8; ++index) {
    if (ComBaseAddr[index] == base) SetVector(ComVector[index], state.vector);
  }
}

void UartPortSaveState(ComPort* p, UartState& state) {
  // Before the open the record holds only the COM number: the chip is the
  // one the tables name for it (COM3 and COM4 as the next open will choose).
  std::uint16_t base = p->BaseAddr;
  if (base == 0 && p->ComNumber < 8) {
    ChooseCom34(p->ComNumber);
    base = ComBaseAddr[p->ComNumber];
  }
  UartSaveRegisters(base, state);
}

// Unlike the save, this has no fallback to the tables: BaseAddr must already be filled in. The
// refresh then brings the record's status copies in line with the restored chip.
void UartPortRestoreState(ComPort* p, UartState& state) {
  UartRestoreRegisters(p->BaseAddr, state);
  RefreshStatus(p);
}

// Opens the port with the line settings the chip already has. Memory, chip and table places are
// obtained first, so each early failure has only the record to free. On failure p is null and
// AsyncStatus holds the reason; errors are not sent through PortReportError, as there is no
// complete record to pass.
void UartPortOpenKeep(ComPort*& p, std::uint8_t com, std::uint16_t inSize, std::uint16_t outSize) {
  AsyncStatus = kStatusOk;
  p = nullptr;
  if (!InRange(inSize, kMinBuffer, kMaxBuffer) || !InRange(outSize, kMinBuffer, kMaxBuffer)) {
    AsyncStatus = kStatusBadPortArgs;
    return;
  }
  p = new (std::nothrow) ComPort;
  if (p == nullptr) {
    AsyncStatus = kStatusNoMemory;
    return;
  }
  // If the input buffer cannot be allocated, the output allocation is skipped, and FreeRecord
  // would otherwise delete an unset pointer.
  p->OutBuf = nullptr;
  if (!TryGetMem(p->InBuf, inSize) || !TryGetMem(p->OutBuf, outSize)) {
    FreeRecord(p);
    AsyncStatus = kStatusNoMemory;
    return;
  }
  auto fail = [&p](std::uint16_t code) {
    FreeRecord(p);
    AsyncStatus = code;
  };
  if (com > 7) return fail(kStatusBadPortArgs);
  ChooseCom34(com);
  p->BaseAddr = ComBaseAddr[com];
  p->Vector = ComVector[com];
  p->ComNumber = com;
  if (!(UartLooksPresent(p->BaseAddr) && UartIerTest(p->BaseAddr))) return fail(kStatusNoUart);
  // Taken before the driver changes the chip's settings, so that closing can put back the previous
  // owner's registers and vector.
  UartSaveRegisters(p->BaseAddr, p->SavedState);

  int entry = 0;
  // Both searches start at 1 and stop at the first free place, leaving 0 to mean none. Nothing is
  // marked as taken until both have succeeded, so a failure has no reservation to undo.
  for (int i = 1; i <= kPortTableEntries && entry == 0; ++i) {
    if (PortTable[i] == nullptr) entry = i;
  }
  if (entry == 0) return fail(kStatusNoPortEntry);
  int slot = 0;
  for (int s = 1; s <= 8 && slot == 0; ++s) {
    if (!IsrSlotInUse[s]) slot = s;
  }
  if (slot == 0) return fail(kStatusNoPortEntry);
  IsrSlotInUse[slot] = true;
  p->IsrSlot = static_cast<std::uint8_t>(slot);
  p->TableIndex = static_cast<std::uint8_t>(entry);

  p->InSize = inSize;
  p->OutSize = outSize;
  p->InCount = 0;
  p->OutCount = 0;
  // Equal read and write positions occur both when a ring is empty and when it is full; the counts
  // tell the two apart. The end pointers are one past the last byte, where the positions wrap.
  p->InWritePos = p->InReadPos = p->InBuf;
  p->InBufEnd = p->InBuf + inSize;
  p->OutWritePos = p->OutReadPos = p->OutBuf;
  p->OutBufEnd = p->OutBuf + outSize;
  p->Options = kOptionsDefault;
  p->SwFlowOptions = 0;
  p->TxStoppedByXoff = 0;
  p->RxXoffSent = 0;
  p->HwRxMask = 0;
  p->HwTxMask = 0;
  p->HwRxHeld = 0;
  p->TxBlocked = kTxNotBlocked;
  p->TxIntEnabled = 0;
  p->InOverflows = 0;
  p->StatusModulo = 0;
  p->XonChar = 0x11;
  p->XoffChar = 0x13;
  // The transmitter starts out idle, so the first queued character is sent by
  // UartPortStartTransmit and not left waiting for an interrupt that nothing has caused.
  p->TxIdle = 1;
  p->TxFlowPending = 0;
  p->TxFlowChar = 0;
  p->BufferedOutput = 1;
  p->CloseProc = UartPortClose;
  p->ErrorProc = NoErrorProc;
  p->ErrorData = nullptr;
  p->Is8250B = UartDetectType(p->BaseAddr, false) == UartType::U8250B ? 1 : 0;
  // The record is complete before the handler can see it.
  PortTable[entry] = p;
  // The record's own fields are passed as the outputs, so this loads them from the chip.
  UartPortGetLine(p, p->Baud, p->Parity, p->DataBits, p->StopBits, true);
  p->LineControl = 0;
  bool dtr = false, rts = false;
  // Called for its effect on ModemControl: the deactivation below works from that copy, and
  // without this DTR and RTS would be written from an unset value. The two booleans are not used
  // further.
  UartPortGetModem(p, dtr, rts);
  p->Irq = ComIrq[p->ComNumber];
  // The chip is silenced and its stale events dropped before the vector is hooked. The vector is
  // not restored here because it has not been changed yet.
  UartPortDeactivate(p, false);
  UartPortActivate(p, true);
}

void UartPortOpen(ComPort*& p, std::uint8_t com, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                  std::uint8_t stopBits, std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options) {
  UartPortOpenKeep(p, com, inSize, outSize);
  if (AsyncStatus != kStatusOk) return;
  UartPortSetLine(p, baud, parity, dataBits, stopBits);
  // A rejected baud rate reaches this check through AsyncStatus. The undo unhooks the interrupt
  // before the record is freed, so the handler is not left with a dead pointer.
  if (AsyncStatus != kStatusOk) {
    std::uint16_t status = AsyncStatus;
    UartPortDeactivate(p, true);
    PortTable[p->TableIndex] = nullptr;
    IsrSlotInUse[p->IsrSlot] = false;
    FreeRecord(p);
    AsyncStatus = status;
    return;
  }
  // The caller's options replace the defaults except for kOptionInternal. Activation set that bit
  // for an IRQ on the slave controller, and the handler needs it to send the slave its end of
  // interrupt.
  p->Options = static_cast<std::uint16_t>(options | (p->Options & kOptionInternal));
  if (p->Options & kOptionRaiseOnOpen) {
    UartPortSetModem(p, true, true);
  } else {
    UartPortSetModem(p, false, false);
  }
}

// A null port is accepted and does nothing. The interrupt is shut off first; the vector then comes
// back on both paths, either with the full register restore or alone. Without the full restore,
// DTR and RTS keep their levels and the line settings stay as they are.
void UartPortClose(ComPort*& p) {
  AsyncStatus = kStatusOk;
  if (p == nullptr) return;
  UartPortDeactivate(p, false);
  if (p->Options & kOptionRestoreAll) {
    UartRestoreRegisters(p->BaseAddr, p->SavedState);
  } else {
    SetVector(p->Vector, p->SavedState.vector);
    SetReg(p, kUartMcr, static_cast<std::uint8_t>(p->ModemControl & ~kMcrOut2));
  }
  // Comes after both paths so that dropping the lines also wins over a restored MCR.
  if (p->Options & kOptionDropOnClose) SetReg(p, kUartMcr, 0);
  DiscardPending(p);
  IsrSlotInUse[p->IsrSlot] = false;
  std::uint8_t entry = p->TableIndex;
  FreeRecord(p);
  if (entry >= 1 && entry <= kPortTableEntries) PortTable[entry] = nullptr;
}

// A baud of 0 leaves the divisor alone and changes only the format. A rate outside 110 to 115200
// is reported before any register is touched, so the old settings remain in full.
void UartPortSetLine(ComPort* p, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits) {
  AsyncStatus = kStatusOk;
  if (baud != 0) {
    if (baud < kMinBaud || baud > kMaxBaud) {
      PortDriver.PortReportError(p, kStatusBadBaud);
      return;
    }
    CriticalSection section;
    SetReg(p, kUartLcr, kLcrDlab);
    // Integer division rounds the divisor down, so the real rate can be a little above the one
    // asked for. The record keeps the requested figure; UartPortGetLine with fromHardware set
    // gives the one worked back from the divisor.
    auto divisor = static_cast<std::uint16_t>(kUartDivisorClock / baud);
    SetReg(p, kUartDll, static_cast<std::uint8_t>(divisor & 0xFF));
    SetReg(p, kUartDlm, static_cast<std::uint8_t>(divisor >> 8));
    // Writing the earlier format, which has no DLAB bit, closes the divisor window; the new format
    // follows below.
    SetReg(p, kUartLcr, p->LineControl);
    p->Baud = baud;
  }
  std::uint8_t parityBits = parity < 5 ? kParityBits[parity] : 0;
  // Eight data bits become 3 and five become 0 in the word length field. Eight bits, even parity
  // and one stop bit give 0x18 | 0x03 = 0x1B. A parity code above 4 is programmed as none.
  p->LineControl = static_cast<std::uint8_t>(parityBits | ((dataBits - 5) & kLcrWordLengthMask) |
                                             (stopBits == 2 ? kLcrTwoStopBits : 0));
  SetReg(p, kUartLcr, p->LineControl);
  p->Parity = parity;
  p->DataBits = dataBits;
  p->StopBits = stopBits;
  if (baud != 0) RefreshStatus(p);
}

// Without fromHardware this only copies the record. With it, the chip is read and decoded, and the
// record is updated to match.
void UartPortGetLine(ComPort* p, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                     std::uint8_t& stopBits, bool fromHardware) {
  AsyncStatus = kStatusOk;
  if (!fromHardware) {
    baud = p->Baud;
    parity = p->Parity;
    dataBits = p->DataBits;
    stopBits = p->StopBits;
    return;
  }
  std::uint8_t lcr = 0, dll = 0, dlm = 0;
  {
    CriticalSection section;
    // Writing DLAB alone also changes the word format for a moment, so the transmitter is given
    // time to empty first. The wait is bounded: a stuck line delays the call but cannot hang it
    // with interrupts off.
    for (int poll = 0; poll < kUartWaitPolls && (Reg(p, kUartLsr) & kLsrTemt) == 0; ++poll) {
    }
    lcr = Reg(p, kUartLcr);
    SetReg(p, kUartLcr, kLcrDlab);
    dll = Reg(p, kUartDll);
    dlm = Reg(p, kUartDlm);
    SetReg(p, kUartLcr, lcr);
  }
  // A low byte of 0x80 and a high byte of 0x01 make 0x0180, or 384. A divisor of zero is treated
  // as 1, which avoids dividing by zero.
  std::uint16_t divisor = static_cast<std::uint16_t>(dll | (dlm << 8));
  baud = divisor == 0 ? kUartDivisorClock : kUartDivisorClock / divisor;
  dataBits = static_cast<std::uint8_t>((lcr & kLcrWordLengthMask) + 5);
  stopBits = (lcr & kLcrTwoStopBits) ? 2 : 1;
  // The inverse of kParityBits: 0x18 shifted right by 3 is 3, which is parity code 2. Even values
  // lack the parity enable bit and so mean none.
  switch ((lcr & kLcrParityMask) >> 3) {
    case 1:
      parity = 1;
      break;
    case 3:
      parity = 2;
      break;
    case 5:
      parity = 3;
      break;
    case 7:
      parity = 4;
      break;
    default:
      parity = 0;
      break;
  }
  p->Baud = baud;
  p->Parity = parity;
  p->DataBits = dataBits;
  p->StopBits = stopBits;
}

// OUT2 is always included, because on a PC it gates the chip's interrupt onto the bus; leaving it
// out would silence the handler.
void UartPortSetModem(ComPort* p, bool dtr, bool rts) {
  AsyncStatus = kStatusOk;
  p->ModemControl = static_cast<std::uint8_t>(kMcrOut2 | (dtr ? kMcrDtr : 0) | (rts ? kMcrRts : 0));
  SetReg(p, kUartMcr, p->ModemControl);
}

void UartPortGetModem(ComPort* p, bool& dtr, bool& rts) {
  AsyncStatus = kStatusOk;
  p->ModemControl = Reg(p, kUartMcr);
  dtr = (p->ModemControl & kMcrDtr) != 0;
  rts = (p->ModemControl & kMcrRts) != 0;
}

// The length of the break is timed by the chip: a zero character is loaded, the break bit is set
// once that character has moved to the shift register, and it is cleared when the shift register
// runs empty. Interrupts are off throughout, and each wait gives up after kUartWaitPolls reads.
void UartPortSendBreak(ComPort* p) {
  AsyncStatus = kStatusOk;
  std::uint8_t lcr = Reg(p, kUartLcr);
  CriticalSection section;
  auto waitFor = [p](std::uint8_t bit) {
    for (int poll = 0; poll < kUartWaitPolls; ++poll) {
      if (Reg(p, kUartLsr) & bit) return true;
    }
    return false;
  };
  // A character the line never took stays in the holding register: the
  // zero is not written over it, and the break goes on all the same.
  if (waitFor(kLsrThre)) SetReg(p, kUartThr, 0x00);
  waitFor(kLsrThre);
  SetReg(p, kUartLcr, static_cast<std::uint8_t>(lcr | kLcrBreak));
  waitFor(kLsrTemt);
  SetReg(p, kUartLcr, lcr);
}

// Reads the chip now and replaces the errors the handler had gathered, unlike the modem status
// below.
std::uint8_t UartPortLineStatus(ComPort* p) {
  p->LineStatus = Reg(p, kUartLsr);
  return p->LineStatus;
}

// Returns the stored copy without reading the chip, since reading MSR would clear its change bits.
std::uint8_t UartPortModemStatus(ComPort* p) { return p->ModemStatus; }

// Everything happens with interrupts held off, so the order in which chip, vector and controller
// are enabled cannot let a half-hooked interrupt through.
void UartPortActivate(ComPort* p, bool setVector) {
  CriticalSection section;
  p->IerValue = kIerActive;
  // Going through zero gives a source that is already pending a fresh edge; the refresh then
  // clears what was waiting.
  SetReg(p, kUartIer, 0);
  SetReg(p, kUartIer, p->IerValue);
  RefreshStatus(p);
  p->Irq = ComIrq[p->ComNumber];
  IrqMask mask = MaskOf(p->Irq);
  if (mask.slave) {
    p->Options |= kOptionInternal;
  } else {
    p->Options = static_cast<std::uint16_t>(p->Options & ~kOptionInternal);
  }
  if (setVector) SetVector(p->Vector, UartIsrEntryAddress(p->IsrSlot));
  UartOut(mask.port, static_cast<std::uint8_t>(UartIn(mask.port) & ~mask.bit));
  // The slave reaches the processor through one master line, so that line has to be unmasked as
  // well.
  if (mask.slave) UartOut(kPicMasterMask, static_cast<std::uint8_t>(UartIn(kPicMasterMask) & ~kPicCascadeBit));
  p->ModemControl = static_cast<std::uint8_t>(Reg(p, kUartMcr) | kMcrOut2);
  SetReg(p, kUartMcr, p->ModemControl);
  p->TxIdle = 1;
  p->TxIntEnabled = 0;
}

// Cuts the interrupt at the bus gate, the chip and the controller. Callers that restore the vector
// themselves, or have not yet hooked it, pass false.
void UartPortDeactivate(ComPort* p, bool restoreVector) {
  CriticalSection section;
  p->ModemControl = static_cast<std::uint8_t>(p->ModemControl & ~kMcrOut2);
  SetReg(p, kUartMcr, p->ModemControl);
  SetReg(p, kUartIer, 0);
  DiscardPending(p);
  IrqMask mask = MaskOf(p->Irq);
  UartOut(mask.port, static_cast<std::uint8_t>(UartIn(mask.port) | mask.bit));
  if (restoreVector) SetVector(p->Vector, p->SavedState.vector);
}

// Zero means leave unchanged. If only one of IRQ and vector is given, the other is derived: IRQ 4
// gives vector 0x0C, IRQ 10 gives 0x72, and vector 0x72 gives IRQ 10 again. An open port keeps its
// base and vector until it is reopened.
void UartPortSetHardware(std::uint8_t com, std::uint16_t baseAddr, std::uint8_t irq, std::uint8_t vector) {
  AsyncStatus = kStatusOk;
  if (com >= 8) {
    AsyncStatus = kStatusBadPortArgs;
    return;
  }
  if (baseAddr != 0) ComBaseAddr[com] = baseAddr;
  if (irq != 0) {
    ComIrq[com] = irq;
    if (vector == 0) ComVector[com] = static_cast<std::uint8_t>(irq >= 8 ? irq + 0x68 : irq + 8);
  }
  if (vector != 0) {
    ComVector[com] = vector;
    if (irq == 0) ComIrq[com] = static_cast<std::uint8_t>(vector > 15 ? vector - 0x68 : vector - 8);
  }
  // Stops ChooseCom34 from overwriting the new entry. The mode is shared, so the other of COM3 and
  // COM4 also stays as its table entry stands.
  if (com == 2 || com == 3) Com34Addressing = 3;
}

// Has to run before the other routines are used, because they report errors through PortDriver and
// not by a direct call.
void InstallUartDriver() {
  PortDriver.PortOpen = UartPortOpen;
  PortDriver.PortOpenKeep = UartPortOpenKeep;
  PortDriver.PortClose = UartPortClose;
  PortDriver.PortSetLine = UartPortSetLine;
  PortDriver.PortGetLine = UartPortGetLine;
  PortDriver.PortSetModem = UartPortSetModem;
  PortDriver.PortGetModem = UartPortGetModem;
  PortDriver.PortGetChar = UartPortGetChar;
  PortDriver.PortPeekChar = UartPortPeekChar;
  PortDriver.PortPutChar = UartPortPutChar;
  PortDriver.PortStartTransmit = UartPortStartTransmit;
  PortDriver.PortCharReady = UartPortCharReady;
  PortDriver.PortTransReady = UartPortTransReady;
  PortDriver.PortSendBreak = UartPortSendBreak;
  PortDriver.PortActivate = UartPortActivate;
  PortDriver.PortDeactivate = UartPortDeactivate;
  PortDriver.PortSaveState = UartPortSaveState;
  PortDriver.PortRestoreState = UartPortRestoreState;
  PortDriver.PortReportError = PortReportErrorCommon;
  PortDriver.PortLineStatus = UartPortLineStatus;
  PortDriver.PortModemStatus = UartPortModemStatus;
  PortDriver.PortSetHardwareFlow = UartPortSetHardwareFlow;
  PortDriver.PortHardwareFlowState = UartPortHardwareFlowState;
  PortDriver.PortSetSoftwareFlow = UartPortSetSoftwareFlow;
  PortDriver.PortSoftwareFlowState = UartPortSoftwareFlowState;
  PortDriver.PortSetFlowChars = UartPortSetFlowChars;
  PortDriver.PortBufferStatus = UartPortBufferStatus;
  PortDriver.PortFlushBuffers = UartPortFlushBuffers;
  PortDriver.PortSetHardware = UartPortSetHardware;
}
