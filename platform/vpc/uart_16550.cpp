// The virtual 8250-family UART: one chip of uart_16550.h behind its eight
// ports, from the 8250B to the 16550A.  The register read and write
// switches are the chip as the driver sees it; behind them the receiver and
// the transmitter with their FIFOs, the line side that meets the chip's
// wire, and the routine that turns the chip's state into IIR and the level
// on its IRQ line.
//
// Every register access ends in UpdateInterrupt; nothing else writes IIR or
// moves the IRQ line.  Read side effects sit in the read switch.
//
// The wire is visited (host calls) only at the poll point, after a run of
// status reads that saw nothing new, and right after an RBR read emptied the
// receiver while the line was still giving input, so a driver spinning on
// LSR costs one wire visit per kQuietReadsPerVisit reads.
//
// Received characters are paced at the programmed rate: the machine runs
// only at its poll points, so a visit takes every character whose time has
// come since the last one, as many as the receiver has room for; a line that
// gives a whole paste at once still delivers it at one character per
// character time, and what is not due yet waits on the line.  A character
// after a quiet line completes as soon as the chip sees it (a key's echo is
// not delayed); a receiver found full at a wire visit holds the caller back
// from then on, so time spent full is not made up for with a burst.
//
// Not modelled, listed here so the gaps show:
//   - LSR and MSR writes (factory test) are ignored;
//   - a break set in loopback does not reach the receiver;
//   - overrun from a caller who sends while the receiver is full: the line
//     holds the caller back instead (as a modem obeying flow control does);
//   - the 16550's broken FIFO: "on", it moves data as a 16450 does;
//   - the 5-bit frame's 1.5 stop bits count as 2 in the character time;
//   - LSR bit 7 stays set while any errored character is in the FIFO.
#include "platform/vpc/uart_16550.h"

#include <algorithm>

#include "platform/vpc/machine.h"
#include "platform/vpc/pic_8259.h"
#include "platform/vpc/vpc.h"

namespace {

constexpr std::uint8_t kQuietReadsPerVisit = 16;
constexpr std::array<std::uint8_t, 4> kTriggerLevels = {1, 4, 8, 14};  // by FCR bits 7-6
constexpr std::int64_t kTimeoutCharTimes = 4;

// ---------------------------------------------------------- derived state

bool HasFifo(const VpcUart& u) {
  return u.settings.model == VpcUartModel::k16550 || u.settings.model == VpcUartModel::k16550A;
}
// The FIFOs move data only on a working 16550A.
bool FifoMode(const VpcUart& u) { return u.fifoOn && u.settings.model == VpcUartModel::k16550A; }
std::uint8_t Capacity(const VpcUart& u) { return FifoMode(u) ? static_cast<std::uint8_t>(kUartFifoSize) : 1; }
bool Loopback(const VpcUart& u) { return (u.mcr & kMcrLoopback) != 0; }
std::uint16_t Divisor(const VpcUart& u) { return static_cast<std::uint16_t>(u.dll | (u.dlm << 8)); }
std::uint8_t SourceOf(const VpcUart& u) { return static_cast<std::uint8_t>(&u - Vpc.uarts.data()); }

// One character on the wire at the programmed rate: start bit, data bits,
// parity, stop bits.  A divisor of 0 runs as 1, the rate the driver reads
// back from it.
std::int64_t CharTime(const VpcUart& u) {
  const std::int64_t divisor = std::max<std::int64_t>(Divisor(u), 1);
  const std::int64_t bits =
      1 + 5 + (u.lcr & kLcrWordLengthMask) + ((u.lcr & kLcrParityEnable) ? 1 : 0) + ((u.lcr & kLcrTwoStopBits) ? 2 : 1);
  return (bits * divisor * 1000000 + kUartDivisorClock - 1) / kUartDivisorClock;
}

std::uint8_t Lsr(const VpcUart& u) {
  std::uint8_t lsr = u.lsrErrors;
  if (u.rx.count > 0) lsr |= kLsrDataReady;
  if (u.tx.count == 0) lsr |= kLsrThre;
  if (u.tx.count == 0 && !u.shifting) lsr |= kLsrTemt;
  if (FifoMode(u) && u.rxErroredChars > 0) lsr |= kLsrFifoError;
  return lsr;
}

std::uint8_t FifoBits(const VpcUart& u) {
  if (!u.fifoOn) return 0;
  if (u.settings.model == VpcUartModel::k16550A) return kIirFifoOn;
  if (u.settings.model == VpcUartModel::k16550) return kIirFifoUnusable;
  return 0;
}

bool ReceivedAtTrigger(const VpcUart& u) { return FifoMode(u) ? u.rx.count >= u.rxTrigger : u.rx.count > 0; }

// ------------------------------------------------------------- receiver

WireChar& RxHead(VpcUart& u) { return u.rx.slots[u.rx.head]; }

void ClearReceiver(VpcUart& u) {
  u.rx = VpcRxFifo{};
  u.rxErroredChars = 0;
  u.timeoutPending = false;
}

// A character completes in the receive shift register.
void Receive(VpcUart& u, WireChar c) {
  if (u.rx.count >= Capacity(u)) {
    u.lsrErrors |= kLsrOverrun;
    if (!FifoMode(u)) {
      // Without a FIFO the new character overwrites the unread one.
      RxHead(u) = c;
      u.lsrErrors |= c.errors & kLsrCharErrors;
    }
    // With the FIFO full the new character is lost.
  } else {
    u.rx.slots[(u.rx.head + u.rx.count) % kUartFifoSize] = c;
    ++u.rx.count;
    if (!FifoMode(u)) {
      u.lsrErrors |= c.errors & kLsrCharErrors;
    } else {
      if (c.errors & kLsrCharErrors) ++u.rxErroredChars;
      // In FIFO mode a character's errors show when it reaches the top.
      if (u.rx.count == 1) u.lsrErrors |= c.errors & kLsrCharErrors;
    }
  }
  u.timeoutPending = false;
  if (FifoMode(u)) u.rxLastActivity = VpcNow();
}

// RBR read with something received.
std::uint8_t TakeReceived(VpcUart& u) {
  const WireChar c = RxHead(u);
  u.rx.head = static_cast<std::uint8_t>((u.rx.head + 1) % kUartFifoSize);
  --u.rx.count;
  if (FifoMode(u)) {
    if ((c.errors & kLsrCharErrors) && u.rxErroredChars > 0) --u.rxErroredChars;
    if (u.rx.count > 0) u.lsrErrors |= RxHead(u).errors & kLsrCharErrors;
    u.rxLastActivity = VpcNow();
  }
  u.timeoutPending = false;
  u.lastRbr = c.byte;
  return c.byte;
}

// ------------------------------------------------------------- line side

std::uint8_t LoopbackLevels(std::uint8_t mcr) {
  std::uint8_t levels = 0;
  if (mcr & kMcrDtr) levels |= kMsrDsr;
  if (mcr & kMcrRts) levels |= kMsrCts;
  if (mcr & kMcrOut1) levels |= kMsrRi;
  if (mcr & kMcrOut2) levels |= kMsrDcd;
  return levels;
}

// New levels on the modem inputs; the deltas accumulate until MSR is read.
void SetModemLevels(VpcUart& u, std::uint8_t levels) {
  levels &= kMsrLevelBits;
  const std::uint8_t old = u.msr & kMsrLevelBits;
  const std::uint8_t changed = old ^ levels;
  std::uint8_t deltas = u.msr & kMsrDeltaBits;
  if (changed & kMsrCts) deltas |= kMsrDeltaCts;
  if (changed & kMsrDsr) deltas |= kMsrDeltaDsr;
  if (changed & kMsrDcd) deltas |= kMsrDeltaDcd;
  if ((old & kMsrRi) && !(levels & kMsrRi)) deltas |= kMsrTrailingRi;  // the ring's end only
  u.msr = static_cast<std::uint8_t>(levels | deltas);
}

std::uint8_t WireModemLevels(const VpcUart& u) {
  return u.line != nullptr ? static_cast<std::uint8_t>(u.wire->modemStatus(u.line) & kMsrLevelBits) : 0;
}

void RefreshModem(VpcUart& u) { SetModemLevels(u, Loopback(u) ? LoopbackLevels(u.mcr) : WireModemLevels(u)); }

bool ReceiverFull(const VpcUart& u) { return u.rx.count >= Capacity(u); }

// Pulls input while the receiver has room, paced: only the characters whose
// time has come; the line keeps the rest, so nothing is ever lost between
// the line and the chip.
void PullWire(VpcUart& u) {
  if (u.line == nullptr || Loopback(u) || ReceiverFull(u)) return;
  const std::size_t room = Capacity(u) - u.rx.count;
  std::size_t want = room;
  std::int64_t now = 0;
  std::int64_t charTime = 0;
  if (u.settings.receivePaced) {
    now = VpcNow();
    // After a quiet line the next character starts when it shows up: the
    // time the line had nothing to give is no credit for a burst.
    if (u.wireDry && u.rxDueAt < now) u.rxDueAt = now;
    if (now < u.rxDueAt) return;  // the next character is still on its way
    charTime = CharTime(u);
    const std::int64_t due = (now - u.rxDueAt) / charTime + 1;
    want = static_cast<std::size_t>(std::min<std::int64_t>(due, static_cast<std::int64_t>(room)));
  }
  std::array<WireChar, kUartFifoSize> arrived{};
  const std::size_t n = std::min(u.wire->receive(u.line, arrived.data(), want), want);
  u.wireDry = n < want;
  for (std::size_t i = 0; i < n; ++i) Receive(u, arrived[i]);
  if (u.settings.receivePaced) u.rxDueAt += static_cast<std::int64_t>(n) * charTime;
}

// A receiver found full (or in loopback, its line side inactive) at a wire
// visit: the line holds the caller back, who goes on from here once there
// is room again.
void HoldLine(VpcUart& u) {
  if (!u.settings.receivePaced) return;
  const std::int64_t now = VpcNow();
  if (u.rxDueAt < now) u.rxDueAt = now;
}

// The frame as the line is told it: parity as the driver counts it, from
// LCR bits 5-3 (even values: none; 1 odd, 3 even, 5 mark, 7 space).
std::uint8_t ParityCode(std::uint8_t lcr) {
  switch ((lcr & kLcrParityMask) >> 3) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 5:
      return 3;
    case 7:
      return 4;
    default:
      return 0;
  }
}

// Passes on what the program changed of the chip's outputs.  In loopback
// the pins are held inactive (DTR and RTS off, no break).  The frame goes
// out only with DLAB clear, so the half-written divisor between a DLL and a
// DLM write never reaches the line.
void PushLineOutputs(VpcUart& u) {
  if (u.line == nullptr) return;
  const bool live = !Loopback(u);
  const bool dtr = live && (u.mcr & kMcrDtr);
  const bool rts = live && (u.mcr & kMcrRts);
  if (dtr != u.pushedDtr || rts != u.pushedRts) {
    u.wire->setModemControl(u.line, dtr, rts);
    u.pushedDtr = dtr;
    u.pushedRts = rts;
  }
  const bool breakOn = live && (u.lcr & kLcrBreak);
  if (breakOn != u.pushedBreak) {
    u.wire->setBreak(u.line, breakOn);
    u.pushedBreak = breakOn;
  }
  if (u.lcr & kLcrDlab) return;
  const std::uint8_t frame = u.lcr & kLcrFrameMask;
  if (Divisor(u) != u.pushedDivisor || frame != u.pushedFrame) {
    const std::int32_t baud = kUartDivisorClock / std::max<std::int32_t>(Divisor(u), 1);
    u.wire->setFormat(u.line, baud, ParityCode(u.lcr), static_cast<std::uint8_t>(5 + (u.lcr & kLcrWordLengthMask)),
                      (u.lcr & kLcrTwoStopBits) ? 2 : 1);
    u.pushedDivisor = Divisor(u);
    u.pushedFrame = frame;
  }
}

// The first access by a driver: the chip's pins meet the wire.  The line is
// taken as it stands: only what the program changes later is passed on.
void Attach(VpcUart& u) {
  if (u.accessed) return;
  u.accessed = true;
  u.wire = Vpc.wire != nullptr ? Vpc.wire : &kLineWire;
  u.wireError.clear();
  u.line = u.wire->open(u.slot.comIndex, u.wireError);
  u.pushedDtr = !Loopback(u) && (u.mcr & kMcrDtr);
  u.pushedRts = !Loopback(u) && (u.mcr & kMcrRts);
  u.pushedBreak = !Loopback(u) && (u.lcr & kLcrBreak);
  u.pushedDivisor = Divisor(u);
  u.pushedFrame = u.lcr & kLcrFrameMask;
  const std::uint8_t deltas = u.msr & kMsrDeltaBits;
  u.msr = static_cast<std::uint8_t>((Loopback(u) ? LoopbackLevels(u.mcr) : WireModemLevels(u)) | deltas);
}

// ---------------------------------------------------------- transmitter

void ClearTransmitter(VpcUart& u) {
  const bool had = u.tx.count > 0;
  u.tx = VpcTxFifo{};
  if (had) u.threPending = true;  // the holding register just became empty
}

// The shift register's character has left: to the receiver in loopback, to
// the line otherwise (its room was taken when it was loaded), nowhere when
// no line is attached.  False when the line refused it after all: it stays
// in the shift register.
bool Emit(VpcUart& u) {
  if (Loopback(u)) {
    Receive(u, WireChar{u.shiftByte, 0});
    return true;
  }
  if (u.line == nullptr) return true;
  if (u.wire->transmit(u.line, &u.shiftByte, 1) == 1) return true;
  u.txCredit = 0;
  return false;
}

// Moves characters from the holding register or FIFO through the shift
// register.  Unpaced, a character leaves as soon as it is loaded; paced, it
// takes one character time.  A character is loaded only when the line can
// take it, so THRE stays clear while the line is full.
void Transmit(VpcUart& u) {
  const std::int64_t now = u.settings.transmitPaced ? VpcNow() : 0;
  for (;;) {
    if (u.shifting) {
      if (u.settings.transmitPaced && now < u.shiftDoneAt) return;
      if (!Emit(u)) return;
      u.shifting = false;
    }
    if (u.tx.count == 0) return;
    if (!Loopback(u) && u.line != nullptr) {
      if (u.txCredit == 0) u.txCredit = u.wire->writeRoom(u.line);
      if (u.txCredit == 0) return;
      --u.txCredit;
    }
    u.shiftByte = u.tx.slots[u.tx.head];
    u.tx.head = static_cast<std::uint8_t>((u.tx.head + 1) % kUartFifoSize);
    --u.tx.count;
    u.shifting = true;
    u.shiftDoneAt = now + (u.settings.transmitPaced ? CharTime(u) : 0);
    if (u.tx.count == 0) u.threPending = true;
  }
}

// A visit to the wire: fresh room, input, modem lines, output.
void VisitWire(VpcUart& u) {
  u.quietReads = 0;
  if (u.line == nullptr) return;
  ++VpcStats.wireVisits;
  if (!Loopback(u)) {
    u.txCredit = u.wire->writeRoom(u.line);
    if (ReceiverFull(u)) {
      HoldLine(u);
    } else {
      PullWire(u);
    }
    RefreshModem(u);
  } else {
    HoldLine(u);
  }
  Transmit(u);
}

// A status read that saw nothing new; a run of them visits the wire.
void QuietRead(VpcUart& u) {
  if (++u.quietReads >= kQuietReadsPerVisit) VisitWire(u);
}

// A register read while the line is giving input takes a character whose
// time has come, so a driver that polls sees it when a real chip would show
// it.  PullWire itself looks at the line, the room and the clock: one clock
// read, and a host call at most once a character time.
void CatchUp(VpcUart& u) {
  if (u.settings.receivePaced && !u.wireDry) PullWire(u);
}

// ------------------------------------------------- the interrupt output

// Recomputes IIR from IER, LSR, MSR and the pending events in priority
// order, and the level on the IRQ line: the AND of OUT2 and any enabled,
// pending source.  In loopback the OUT2 pin is held inactive, and on a PC
// that pin is what lets the interrupt onto the bus.
void UpdateInterrupt(VpcUart& u) {
  if (FifoMode(u) && u.rx.count > 0 && !u.timeoutPending &&
      VpcNow() - u.rxLastActivity >= kTimeoutCharTimes * CharTime(u)) {
    u.timeoutPending = true;
  }
  const std::uint8_t lsr = Lsr(u);
  std::uint8_t id = kIirNoInterrupt;
  if ((u.ier & kIerLineStatus) && (lsr & kLsrErrorBits)) {
    id = kIirLineStatus;
  } else if ((u.ier & kIerReceived) && ReceivedAtTrigger(u)) {
    id = kIirReceived;
  } else if ((u.ier & kIerReceived) && u.timeoutPending) {
    id = kIirCharTimeout;
  } else if ((u.ier & kIerTransmitEmpty) && u.threPending) {
    id = kIirTransmitEmpty;
  } else if ((u.ier & kIerModemStatus) && (u.msr & kMsrDeltaBits)) {
    id = kIirModemStatus;
  }
  u.iir = static_cast<std::uint8_t>(id | FifoBits(u));
  const bool out = id != kIirNoInterrupt && (u.mcr & kMcrOut2) && !Loopback(u);
  if (out != u.irqOut) {
    u.irqOut = out;
    VpcPicDrive(SourceOf(u), u.settings.irq, out);
  }
}

// ------------------------------------------------------------ registers

void WriteFcr(VpcUart& u, std::uint8_t value) {
  if (!HasFifo(u)) return;  // no FCR on the 8250 and 16450
  const bool on = (value & kFcrEnable) != 0;
  if (on != u.fifoOn) {
    // Switching the FIFOs on or off empties both.
    ClearReceiver(u);
    ClearTransmitter(u);
    u.fifoOn = on;
  }
  if (!on) return;  // the other bits take effect only with bit 0 set
  if (value & kFcrClearReceive) ClearReceiver(u);
  if (value & kFcrClearTransmit) ClearTransmitter(u);
  u.rxTrigger = kTriggerLevels[(value & kFcrTriggerMask) >> 6];
}

void WriteThr(VpcUart& u, std::uint8_t value) {
  if (u.tx.count < Capacity(u)) {
    u.tx.slots[(u.tx.head + u.tx.count) % kUartFifoSize] = value;
    ++u.tx.count;
  } else if (!FifoMode(u)) {
    u.tx.slots[u.tx.head] = value;  // overwrites the character not yet moved to the shift register
  }
  // With the transmit FIFO full the character is lost, as on the chip.
  u.threPending = false;
  Transmit(u);
}

}  // namespace

std::uint8_t VpcUartRead(VpcUart& u, std::uint16_t offset) {
  if (u.settings.model == VpcUartModel::kAbsent) return 0xFF;
  Attach(u);
  if (u.settings.transmitPaced && u.shifting) Transmit(u);
  std::uint8_t value = 0;
  switch (offset) {
    case kUartRbr:  // or DLL
      if (u.lcr & kLcrDlab) {
        value = u.dll;
        break;
      }
      if (u.rx.count == 0) CatchUp(u);
      if (u.rx.count == 0) QuietRead(u);
      if (u.rx.count == 0) {
        value = u.lastRbr;  // the last character, read again
        break;
      }
      value = TakeReceived(u);
      if (u.rx.count == 0 && !u.wireDry) PullWire(u);  // input still flowing: keep up with it
      break;
    case kUartIer:  // or DLM
      value = (u.lcr & kLcrDlab) ? u.dlm : u.ier;
      break;
    case kUartIir:
      CatchUp(u);
      UpdateInterrupt(u);  // a time-out may have come due since the last access
      value = u.iir;
      // Reading IIR ends a THRE interrupt only while IIR reports it.
      if ((value & kIirIdMask) == kIirTransmitEmpty) u.threPending = false;
      break;
    case kUartLcr:
      value = u.lcr;
      break;
    case kUartMcr:
      value = u.mcr;
      break;
    case kUartLsr:
      CatchUp(u);
      if ((Lsr(u) & (kLsrDataReady | kLsrThre)) != (kLsrDataReady | kLsrThre)) QuietRead(u);
      value = Lsr(u);
      u.lsrErrors = static_cast<std::uint8_t>(u.lsrErrors & ~kLsrErrorBits);
      break;
    case kUartMsr:
      QuietRead(u);
      value = u.msr;
      u.msr = static_cast<std::uint8_t>(u.msr & ~kMsrDeltaBits);
      break;
    case kUartScr:
      value = u.settings.model == VpcUartModel::k8250B ? 0xFF : u.scr;
      break;
    default:
      value = 0xFF;
      break;
  }
  UpdateInterrupt(u);
  return value;
}

void VpcUartWrite(VpcUart& u, std::uint16_t offset, std::uint8_t value) {
  if (u.settings.model == VpcUartModel::kAbsent) return;
  Attach(u);
  if (u.settings.transmitPaced && u.shifting) Transmit(u);
  switch (offset) {
    case kUartThr:  // or DLL
      if (u.lcr & kLcrDlab) {
        u.dll = value;
      } else {
        WriteThr(u, value);
      }
      break;
    case kUartIer:  // or DLM
      if (u.lcr & kLcrDlab) {
        u.dlm = value;
      } else {
        const std::uint8_t old = u.ier;
        u.ier = value & kIerWritable;
        // Enabling THRE while the holding register is empty raises a fresh
        // THRE interrupt; drivers start sending this way.
        if (!(old & kIerTransmitEmpty) && (u.ier & kIerTransmitEmpty) && u.tx.count == 0) u.threPending = true;
      }
      break;
    case kUartFcr:
      WriteFcr(u, value);
      break;
    case kUartLcr:
      // Changing the frame or the divisor leaves received data alone.
      u.lcr = value;
      PushLineOutputs(u);
      break;
    case kUartMcr: {
      const std::uint8_t old = u.mcr;
      u.mcr = value & kMcrWritable;
      if (Loopback(u) || ((old ^ u.mcr) & kMcrLoopback)) RefreshModem(u);
      PushLineOutputs(u);
      if (!Loopback(u) && (old & kMcrLoopback)) Transmit(u);  // output held during loopback goes out
      break;
    }
    case kUartScr:
      if (u.settings.model != VpcUartModel::k8250B) u.scr = value;
      break;
    default:  // LSR and MSR: factory test only
      break;
  }
  UpdateInterrupt(u);
}

void VpcUartReset(VpcUart& u) {
  u.ier = 0;        // no interrupts enabled
  u.lcr = 0;        // 5 data bits, 1 stop bit, no parity, DLAB clear
  u.mcr = 0;        // DTR, RTS, OUT1, OUT2 off, no loopback
  u.lsrErrors = 0;  // LSR reads 60h: THRE and TEMT
  u.msr = 0;        // levels come from the line at the first access
  u.scr = 0;
  u.dll = 0;  // the divisor latch powers up undefined; zero here
  u.dlm = 0;
  u.iir = kIirNoInterrupt;
  u.lastRbr = 0;
  u.fifoOn = false;  // FIFOs off, trigger level 1
  u.rxTrigger = 1;
  u.rx = VpcRxFifo{};
  u.tx = VpcTxFifo{};
  u.rxErroredChars = 0;
  u.shifting = false;  // transmitter empty
  u.shiftByte = 0;
  u.shiftDoneAt = 0;
  u.threPending = false;  // IIR 01h: nothing pending, even with THRE set
  u.timeoutPending = false;
  u.rxLastActivity = 0;
  u.accessed = false;  // the wire opens again at the next first access
  u.line = nullptr;
  u.wire = nullptr;
  u.wireError.clear();
  u.txCredit = 0;
  u.wireDry = true;  // nothing asked of the line yet: its first character is not held back
  u.rxDueAt = 0;
  u.quietReads = 0;
  u.pushedDtr = false;
  u.pushedRts = false;
  u.pushedBreak = false;
  u.pushedDivisor = 0;
  u.pushedFrame = 0;
  if (u.settings.handedOver) {
    // As the BBS leaves the chip for the door.
    u.lcr = u.settings.handoverLcr;
    u.mcr = u.settings.handoverMcr & kMcrWritable;
    u.dll = static_cast<std::uint8_t>(u.settings.handoverDivisor & 0xFF);
    u.dlm = static_cast<std::uint8_t>(u.settings.handoverDivisor >> 8);
  }
  if (u.irqOut) VpcPicDrive(SourceOf(u), u.settings.irq, false);
  u.irqOut = false;  // the output falls with the chip's reset
}

std::int64_t VpcUartCharTime(const VpcUart& u) { return CharTime(u); }

void VpcUartPoll(VpcUart& u) {
  if (!u.accessed || u.settings.model == VpcUartModel::kAbsent) return;
  VisitWire(u);
  UpdateInterrupt(u);
}

std::int64_t VpcUartDeadline(const VpcUart& u) {
  if (!u.accessed || u.settings.model == VpcUartModel::kAbsent) return -1;
  std::int64_t due = -1;
  auto consider = [&due](std::int64_t at) {
    if (due < 0 || at < due) due = at;
  };
  if (FifoMode(u) && u.rx.count > 0 && !u.timeoutPending) {
    consider(u.rxLastActivity + kTimeoutCharTimes * CharTime(u));
  }
  // The line is giving input and the receiver has room: the next character
  // is due then.  A quiet line wakes the idle wait through its descriptor,
  // and a full receiver waits for the driver.
  if (u.settings.receivePaced && u.line != nullptr && !Loopback(u) && !u.wireDry && !ReceiverFull(u)) {
    consider(u.rxDueAt);
  }
  if (u.settings.transmitPaced && u.shifting) consider(u.shiftDoneAt);
  // A change of the wire's modem lines that the chip has not shown yet is
  // due now: the carrier of a line whose caller hung up falls only once the
  // last byte the caller sent has been read, which no descriptor tells, so
  // nothing else would wake a wait for the modem status interrupt.
  if (u.line != nullptr && !Loopback(u) && WireModemLevels(u) != (u.msr & kMsrLevelBits)) consider(VpcNow());
  return due;
}
