// The 8250-family UART and the 8259 interrupt controllers, as the driver
// sees them: register offsets from the port's base address, the bits the
// driver uses, and the controller ports.
#pragma once

#include <cstdint>

// Register offsets.
constexpr std::uint16_t kUartRbr = 0;  // in: received character
constexpr std::uint16_t kUartThr = 0;  // out: character to send
constexpr std::uint16_t kUartDll = 0;  // in/out with DLAB: divisor low byte
constexpr std::uint16_t kUartIer = 1;  // in/out: interrupt enable
constexpr std::uint16_t kUartDlm = 1;  // in/out with DLAB: divisor high byte
constexpr std::uint16_t kUartIir = 2;  // in: interrupt identification
constexpr std::uint16_t kUartFcr = 2;  // out: FIFO control
constexpr std::uint16_t kUartLcr = 3;  // in/out: line control
constexpr std::uint16_t kUartMcr = 4;  // in/out: modem control
constexpr std::uint16_t kUartLsr = 5;  // in: line status
constexpr std::uint16_t kUartMsr = 6;  // in: modem status
constexpr std::uint16_t kUartScr = 7;  // in/out: scratch

// IER.
constexpr std::uint8_t kIerReceived = 0x01;
constexpr std::uint8_t kIerTransmitEmpty = 0x02;
constexpr std::uint8_t kIerLineStatus = 0x04;
constexpr std::uint8_t kIerModemStatus = 0x08;
constexpr std::uint8_t kIerActive = 0x0D;  // received data, line and modem status
constexpr std::uint8_t kIerActiveSending = 0x0F;

// IIR.
constexpr std::uint8_t kIirNoInterrupt = 0x01;
constexpr std::uint8_t kIirSourceMask = 0x06;
constexpr std::uint8_t kIirModemStatus = 0x00;
constexpr std::uint8_t kIirTransmitEmpty = 0x02;
constexpr std::uint8_t kIirReceived = 0x04;
constexpr std::uint8_t kIirLineStatus = 0x06;
constexpr std::uint8_t kIirFifoMask = 0xC0;
constexpr std::uint8_t kIirFifoUnusable = 0x80;

// FCR.
constexpr std::uint8_t kFcrEnable = 0x01;
constexpr std::uint8_t kFcrTrigger1 = 0x01;
constexpr std::uint8_t kFcrTrigger4 = 0x41;
constexpr std::uint8_t kFcrTrigger8 = 0x81;
constexpr std::uint8_t kFcrTrigger14 = 0xC1;
constexpr std::uint8_t kFcrOff = 0x00;

// LCR.
constexpr std::uint8_t kLcrDataBitsMask = 0x03;
constexpr std::uint8_t kLcrTwoStopBits = 0x04;
constexpr std::uint8_t kLcrParityMask = 0x38;
constexpr std::uint8_t kLcrBreak = 0x40;
constexpr std::uint8_t kLcrDlab = 0x80;

// MCR.
constexpr std::uint8_t kMcrDtr = 0x01;
constexpr std::uint8_t kMcrRts = 0x02;
constexpr std::uint8_t kMcrOut2 = 0x08;

// LSR.
constexpr std::uint8_t kLsrDataReady = 0x01;
constexpr std::uint8_t kLsrOverrun = 0x02;
constexpr std::uint8_t kLsrParity = 0x04;
constexpr std::uint8_t kLsrFraming = 0x08;
constexpr std::uint8_t kLsrBreak = 0x10;
constexpr std::uint8_t kLsrThre = 0x20;
constexpr std::uint8_t kLsrTemt = 0x40;
constexpr std::uint8_t kLsrErrorBits = 0x0E;  // overrun, parity, framing

// The 8259 pair.
constexpr std::uint16_t kPicMasterCommand = 0x20;
constexpr std::uint16_t kPicMasterMask = 0x21;
constexpr std::uint16_t kPicSlaveCommand = 0xA0;
constexpr std::uint16_t kPicSlaveMask = 0xA1;
constexpr std::uint8_t kPicEoi = 0x20;
constexpr std::uint8_t kPicCascadeBit = 0x04;  // the slave hangs on master IRQ 2

// The divisor latch runs from this clock.
constexpr std::int32_t kUartClock = 115200;
