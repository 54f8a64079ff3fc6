// The interrupt side of the UART driver: the handler behind the eight
// interrupt entries, the transmit engine that feeds the chip one character
// per transmit interrupt, and both kinds of flow control.
//
// Nothing is ever written over a character the holding register still
// holds (a line that takes nothing keeps it there): a transmit started
// outside the chain of transmit interrupts (a modem status change, a
// received XON, a restart, a flow character) then leaves the transmit
// interrupt on and returns, and the interrupt that comes when the register
// empties sends what waits, the flow character first.  No routine here
// waits for the chip.
#include "serial/uart.h"
#include "serial/uart_hw.h"

namespace {

constexpr std::uint8_t kHwOptDtr = 0x01;
constexpr std::uint8_t kHwOptRts = 0x02;
constexpr std::uint8_t kHwOptDsr = 0x04;
constexpr std::uint8_t kHwOptCts = 0x08;
constexpr std::uint8_t kHwOptDtrLow = 0x10;
constexpr std::uint8_t kHwOptRtsLow = 0x20;
constexpr std::uint8_t kHwOptDsrLow = 0x40;
constexpr std::uint8_t kHwOptCtsLow = 0x80;
constexpr std::uint8_t kSwThrottle = 0x01;
constexpr std::uint8_t kSwObey = 0x02;
// The modem changes kept in ModemStatus between reads: CTS, DSR and DCD;
// the ring's trailing edge is not kept.
constexpr std::uint8_t kModemChangeBits = kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd;
// One pass of the receive loop drains at most this many characters: a FIFO
// holds 16, and a few more may complete while it is read.  A chip that
// keeps reporting data (a stray program left DLAB set, so RBR reads the
// divisor) is served again in the handler's next round, which is bounded.
constexpr int kFifoDrainLimit = 32;

void StoreReceived(ComPort* p, std::uint8_t ch) {
  *p->InWritePos = ch;
  ++p->InWritePos;
  if (p->InWritePos == p->InBufEnd) p->InWritePos = p->InBuf;
  ++p->InCount;
}

// The receive loop, one character a pass; false when a full buffer ended it
// early (the FIFO is then not drained in this interrupt).
bool ReceiveLoop(ComPort* p, std::uint8_t iir) {
  for (int pass = 1;; ++pass) {
    p->LastRxChar = Reg(p, kUartRbr);
    std::uint8_t ch = p->LastRxChar;
    bool consumed = false;
    if (p->SwFlowOptions & kSwObey) {
      if (ch == p->XoffChar) {
        p->TxStoppedByXoff = 1;
        consumed = true;
      } else if (ch == p->XonChar) {
        p->TxStoppedByXoff = 0;
        if (p->OutCount != 0) UartTransmitNext(p);
        consumed = true;
      }
    }
    if (!consumed) {
      if ((p->SwFlowOptions & kSwThrottle) && p->InCount >= p->SwFlowFull && p->RxXoffSent == 0) {
        p->RxXoffSent = 1;
        UartSendNow(p, p->XoffChar);
      }
      if ((p->HwRxMask & (kMcrDtr | kMcrRts)) && p->InCount >= p->HwFlowFull && p->HwRxHeld == 0) {
        p->ModemControl = static_cast<std::uint8_t>(p->ModemControl ^ p->HwRxMask);
        SetReg(p, kUartMcr, p->ModemControl);
        p->HwRxHeld = 1;
      }
      if (p->InCount < p->InSize) {
        StoreReceived(p, ch);
      } else {
        ++p->InOverflows;
        return false;
      }
    }
    if ((iir & kIirFifoMask) == 0) return true;
    std::uint8_t lsr = Reg(p, kUartLsr);
    p->LineStatus |= lsr;
    if ((lsr & kLsrDataReady) == 0 || pass == kFifoDrainLimit) return true;
  }
}

void Serve(ComPort* p, std::uint8_t iir) {
  switch (iir & kIirSourceMask) {
    case kIirLineStatus:
      p->LineStatus |= Reg(p, kUartLsr);
      break;
    case kIirReceived:
      ReceiveLoop(p, iir);
      break;
    case kIirTransmitEmpty:
      p->TxIdle = 1;
      p->LineStatus |= Reg(p, kUartLsr);
      if (p->TxFlowPending || (p->OutCount != 0 && (p->TxBlocked & (kTxBlockedByModem | kTxBlockedByXoff)) == 0)) {
        UartTransmitNext(p);
      } else {
        SetReg(p, kUartIer, kIerActive);
        p->TxIntEnabled = 0;
      }
      break;
    default:  // modem status
      p->ModemStatus = static_cast<std::uint8_t>(Reg(p, kUartMsr) | (p->ModemStatus & kModemChangeBits));
      if (p->OutCount != 0 || p->TxFlowPending) UartTransmitNext(p);
      break;
  }
}

template <int Slot>
void IsrEntry() {
  ComPort* p = PortTable[Slot];
  if (p != nullptr) UartIsrBody(p);
}

constexpr std::array<void (*)(), 9> kIsrEntries = {nullptr,     IsrEntry<1>, IsrEntry<2>, IsrEntry<3>, IsrEntry<4>,
                                                   IsrEntry<5>, IsrEntry<6>, IsrEntry<7>, IsrEntry<8>};

}  // namespace

void UartIsrBody(ComPort* p) {
  std::uint8_t iir = Reg(p, kUartIir);
  // Every pending source is served before the end of interrupt; a chip that
  // kept reporting one forever is cut off after a bound, the next edge
  // brings the handler back.
  for (int round = 0; (iir & kIirNoInterrupt) == 0 && round < kUartIsrRounds; ++round) {
    Serve(p, iir);
    iir = Reg(p, kUartIir);
  }
  if (p->Options & kOptionInternal) UartOut(kPicSlaveCommand, kOcw2NonSpecificEoi);
  UartOut(kPicMasterCommand, kOcw2NonSpecificEoi);
  // A handler cut off by the bound leaves a source pending; an 8250B too
  // needs the fresh edge then, or its interrupt line stays up unseen.
  const bool cutOff = (iir & kIirNoInterrupt) == 0;
  if (p->Is8250B != 1 || cutOff) {
    // Re-arming the enable register makes the chip raise a fresh edge for a
    // source that became pending while the handler ran.
    std::uint8_t ier = Reg(p, kUartIer);
    SetReg(p, kUartIer, 0);
    SetReg(p, kUartIer, ier);
  }
}

std::uint32_t UartIsrEntryAddress(std::uint8_t slot) {
  return slot >= 1 && slot <= 8 ? CodeAddressOf(kIsrEntries[slot]) : 0;
}

namespace {

// The holding register is busy: the transmit interrupt stays on, and the
// chip raises it when the register empties (a line that never takes the
// character keeps everything queued; nothing is lost).
void AwaitHoldingRegister(ComPort* p) {
  SetReg(p, kUartIer, kIerActiveSending);
  p->TxIntEnabled = 1;
  p->TxIdle = 0;
}

}  // namespace

void UartTransmitNext(ComPort* p) {
  if (p->TxFlowPending) {
    if (!UartWriteThr(p, p->TxFlowChar)) {
      AwaitHoldingRegister(p);
      return;
    }
    p->TxFlowPending = 0;
    // The queue goes on with the transmit interrupt that follows.
    if (p->OutCount != 0) AwaitHoldingRegister(p);
    return;
  }
  if (((p->ModemStatus ^ p->HwTxLevels) & p->HwTxMask) != 0) {
    p->TxBlocked = kTxBlockedByModem;
    return;
  }
  if (p->SwFlowOptions & kSwObey) {
    p->TxBlocked = kTxBlockedByXoff;
    if (p->TxStoppedByXoff == 1) return;
  }
  SetReg(p, kUartIer, kIerActiveSending);
  p->TxIntEnabled = 1;
  p->TxBlocked = kTxNotBlocked;  // only the chip holds it up now
  if (!UartWriteThr(p, *p->OutReadPos)) {
    p->TxIdle = 0;  // the transmit interrupt sends it
    return;
  }
  --p->OutCount;
  ++p->OutReadPos;
  if (p->OutReadPos == p->OutBufEnd) p->OutReadPos = p->OutBuf;
}

bool UartWriteThr(ComPort* p, std::uint8_t ch) {
  const std::uint8_t lsr = Reg(p, kUartLsr);
  // The read clears the chip's error bits; they are kept for the reader as
  // the handler keeps them.
  p->LineStatus |= static_cast<std::uint8_t>(lsr & kLsrErrorBits);
  if ((lsr & kLsrThre) == 0) return false;
  if (p->TxIntEnabled == 1) p->TxIdle = 0;
  SetReg(p, kUartThr, ch);
  return true;
}

void UartSendNow(ComPort* p, std::uint8_t ch) {
  CriticalSection section;
  if (!p->TxFlowPending && UartWriteThr(p, ch)) return;
  p->TxFlowPending = 1;
  p->TxFlowChar = ch;
  AwaitHoldingRegister(p);
}

void UartPortSetHardwareFlow(ComPort* p, bool enable, std::uint16_t full, std::uint16_t resume, std::uint16_t options) {
  AsyncStatus = kStatusOk;
  if (!enable) {
    p->HwRxMask = 0;
    p->HwTxMask = 0;
    return;
  }
  if (options == 0) {
    PortDriver.PortReportError(p, kStatusBadArgument);
    return;
  }
  if ((options & (kHwOptDtr | kHwOptRts)) && !(full >= 10 && full <= p->InSize && resume >= 10 && resume <= full)) {
    PortDriver.PortReportError(p, kStatusBadFlowMarks);
    return;
  }
  p->HwTxMask = p->HwTxLevels = p->HwRxMask = p->HwRxLevels = 0;
  if (options & kHwOptDsr) {
    p->HwTxMask |= kModemDsr;
    if (!(options & kHwOptDsrLow)) p->HwTxLevels |= kModemDsr;
  }
  if (options & kHwOptCts) {
    p->HwTxMask |= kModemCts;
    if (!(options & kHwOptCtsLow)) p->HwTxLevels |= kModemCts;
  }
  if (options & kHwOptDtr) {
    p->HwRxMask |= kMcrDtr;
    if (!(options & kHwOptDtrLow)) p->HwRxLevels |= kMcrDtr;
  }
  if (options & kHwOptRts) {
    p->HwRxMask |= kMcrRts;
    if (!(options & kHwOptRtsLow)) p->HwRxLevels |= kMcrRts;
  }
  p->HwFlowFull = full;
  p->HwFlowResume = resume;
}

std::uint8_t UartPortHardwareFlowState(ComPort* p) {
  if (p->HwRxMask == 0 && p->HwTxMask == 0) return kFlowOff;
  bool held = p->HwRxHeld != 0, blocked = p->TxBlocked == kTxBlockedByModem;
  if (held && blocked) return kFlowHeldAndBlocked;
  if (blocked) return kFlowBlocked;
  if (held) return kFlowHeld;
  return kFlowOn;
}

void UartPortSetSoftwareFlow(ComPort* p, bool enable, std::uint16_t full, std::uint16_t resume, std::uint16_t options) {
  AsyncStatus = kStatusOk;
  if (!enable) {
    p->SwFlowOptions = 0;
    return;
  }
  if ((options & kSwThrottle) && !(full >= 10 && full <= p->InSize && resume >= 10 && resume <= full)) {
    PortDriver.PortReportError(p, kStatusBadFlowMarks);
    return;
  }
  p->SwFlowOptions = static_cast<std::uint8_t>(options);
  p->SwFlowFull = full;
  p->SwFlowResume = resume;
  p->TxStoppedByXoff = 0;
  p->RxXoffSent = 0;
}

std::uint8_t UartPortSoftwareFlowState(ComPort* p) {
  if (p->SwFlowOptions == 0) return kFlowOff;
  bool sent = p->RxXoffSent != 0, stopped = p->TxStoppedByXoff != 0;
  if (sent && stopped) return kFlowHeldAndBlocked;
  if (sent) return kFlowHeld;
  if (stopped) return kFlowBlocked;
  return kFlowOn;
}

void UartPortSetFlowChars(ComPort* p, std::uint8_t xon, std::uint8_t xoff, bool restart) {
  if (restart && p->TxStoppedByXoff) {
    p->TxStoppedByXoff = 0;
    if (p->OutCount != 0) UartPortStartTransmit(p);
  }
  if (xon != xoff) {
    p->XonChar = xon;
    p->XoffChar = xoff;
  }
}
