// The UART driver's character operations: the foreground half of the two
// rings that the interrupt handler fills and drains.
#include "serial/uart.h"
#include "serial/uart_hw.h"

namespace {

constexpr std::uint16_t kErrorOffset = 10000;
// The line errors a read reports (2901-2903) and then forgets; a break the
// handler kept in LineStatus stays there.
constexpr std::uint8_t kLsrCountedErrors = kLsrOverrun | kLsrParityError | kLsrFramingError;

}  // namespace

void UartPortGetChar(ComPort* p, std::uint8_t& ch) {
  AsyncStatus = kStatusOk;
  if (p->InCount == 0) {
    ch = 0xFF;
    PortDriver.PortReportError(p, kErrorOffset + kStatusNoChar);
    AsyncStatus = kStatusNoChar;
    return;
  }
  ch = *p->InReadPos;
  ++p->InReadPos;
  if (p->InReadPos == p->InBufEnd) p->InReadPos = p->InBuf;
  // One read-modify-write of the count, as the handler's increment is: the
  // handler never moves the read position, so no critical section is needed.
  --p->InCount;
  std::uint16_t code = 0;
  if (p->LineStatus & kLsrOverrun) {
    code = 2901;
  } else if (p->LineStatus & kLsrParityError) {
    code = 2902;
  } else if (p->LineStatus & kLsrFramingError) {
    code = 2903;
  }
  if (code != 0) {
    p->LineStatus = static_cast<std::uint8_t>(p->LineStatus & ~kLsrCountedErrors);
  } else if (p->InOverflows > 0) {
    code = kStatusRxOverflow;
    p->InOverflows = 0;
  }
  if (code != 0) PortDriver.PortReportError(p, static_cast<std::uint16_t>(code + kErrorOffset));
  if (p->HwRxMask != 0 && p->HwRxHeld && p->InCount < p->HwFlowResume) {
    p->ModemControl = static_cast<std::uint8_t>(p->ModemControl ^ p->HwRxMask);
    SetReg(p, kUartMcr, p->ModemControl);
    p->HwRxHeld = 0;
  }
  if (p->SwFlowOptions != 0 && p->RxXoffSent && p->InCount < p->SwFlowResume) {
    p->RxXoffSent = 0;
    UartSendNow(p, p->XonChar);
  }
}

void UartPortPeekChar(ComPort* p, std::uint8_t& ch, std::uint16_t position) {
  AsyncStatus = kStatusOk;
  if (p->InCount < position) {
    ch = 0xFF;
    PortDriver.PortReportError(p, kErrorOffset + kStatusNoChar);
    AsyncStatus = kStatusNoChar;
    return;
  }
  if (p->InSize < position) {
    PortDriver.PortReportError(p, kStatusBadArgument);
    return;
  }
  // Position 0 is taken as 1: the next character.
  std::uint16_t offset = position == 0 ? 0 : static_cast<std::uint16_t>(position - 1);
  std::uint8_t* at = p->InReadPos + offset;
  if (at >= p->InBufEnd) at -= p->InSize;
  ch = *at;
}

void UartPortPutChar(ComPort* p, std::uint8_t ch) {
  AsyncStatus = kStatusOk;
  if (p->BufferedOutput == 0) {
    if (Reg(p, kUartLsr) & kLsrThre) {
      SetReg(p, kUartThr, ch);
    } else {
      PortDriver.PortReportError(p, kStatusTxFull);
    }
    return;
  }
  if (p->OutCount >= p->OutSize) {
    PortDriver.PortReportError(p, kStatusTxFull);
    return;
  }
  CriticalSection section;
  *p->OutWritePos = ch;
  ++p->OutCount;
  ++p->OutWritePos;
  if (p->OutWritePos == p->OutBufEnd) p->OutWritePos = p->OutBuf;
  UartPortStartTransmit(p);
}

void UartPortStartTransmit(ComPort* p) {
  // The first character raises its transmit interrupt at once: held off
  // until the queue has moved past it, so the handler neither sends it
  // again nor finds the queue still blocked and stops.
  CriticalSection section;
  if (p->TxIdle && (p->OutCount != 0 || p->TxFlowPending)) UartTransmitNext(p);
}

bool UartPortCharReady(ComPort* p) { return p->InCount != 0; }

bool UartPortTransReady(ComPort* p) {
  if (p->BufferedOutput == 0) return (Reg(p, kUartLsr) & kLsrThre) != 0;
  return p->OutCount < p->OutSize;
}

void UartPortBufferStatus(ComPort* p, std::uint16_t& rxFree, std::uint16_t& txFree, std::uint16_t& rxUsed,
                          std::uint16_t& txUsed) {
  rxFree = static_cast<std::uint16_t>(p->InSize - p->InCount);
  txFree = static_cast<std::uint16_t>(p->OutSize - p->OutCount);
  rxUsed = p->InCount;
  txUsed = p->OutCount;
}

void UartPortFlushBuffers(ComPort* p, bool receive, bool transmit) {
  if (receive) {
    {
      CriticalSection section;
      p->InReadPos = p->InWritePos;
      p->InCount = 0;
    }
    if (p->HwRxHeld) {
      p->HwRxHeld = 0;
      if (p->HwRxMask & kMcrDtr) {
        UartPortSetModem(p, (p->HwRxLevels & kMcrDtr) != 0, (p->ModemControl & kMcrRts) != 0);
      }
      if (p->HwRxMask & kMcrRts) {
        UartPortSetModem(p, (p->ModemControl & kMcrDtr) != 0, (p->HwRxLevels & kMcrRts) != 0);
      }
    }
    // The XON goes out as a flow character, not behind the queue: a queue
    // the remote holds with its own XOFF would keep it, and both ends would
    // wait for each other.
    if (p->SwFlowOptions != 0 && p->RxXoffSent) {
      p->RxXoffSent = 0;
      UartSendNow(p, p->XonChar);
    }
  }
  if (transmit) {
    CriticalSection section;
    p->OutReadPos = p->OutWritePos;
    p->OutCount = 0;
  }
}
