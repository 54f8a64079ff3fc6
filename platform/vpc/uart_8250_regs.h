// The 8250-family UART's registers and bits (8250B, 16450, 16550, 16550A),
// named after the data sheet: the one map of the chip, used by the chip
// model (uart_16550.cpp) and by the serial driver (serial/uart_*.cpp).
// Each offset from the base address stands directly above its bits, with
// its direction and DLAB condition, followed by the fields the code reads
// as a whole.
//
// Only what the chip defines is here.  A value that a driver or the model
// chooses (the IER the driver runs with, the line errors it counts, an FCR
// value with the enable bit or'ed in) is named where it is used.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t kUartRbr = 0;  // in, DLAB 0: received character
constexpr std::uint16_t kUartThr = 0;  // out, DLAB 0: character to send
constexpr std::uint16_t kUartDll = 0;  // in/out, DLAB 1: divisor latch low byte

constexpr std::uint16_t kUartIer = 1;        // in/out, DLAB 0: interrupt enable
constexpr std::uint8_t kIerReceived = 0x01;  // received data (and, FIFO mode, the character time-out)
constexpr std::uint8_t kIerTransmitEmpty = 0x02;
constexpr std::uint8_t kIerLineStatus = 0x04;
constexpr std::uint8_t kIerModemStatus = 0x08;
constexpr std::uint8_t kIerWritable = 0x0F;  // the upper four bits read 0

constexpr std::uint16_t kUartDlm = 1;  // in/out, DLAB 1: divisor latch high byte

constexpr std::uint16_t kUartIir = 2;           // in: interrupt identification
constexpr std::uint8_t kIirNoInterrupt = 0x01;  // set: nothing pending
constexpr std::uint8_t kIirSourceMask = 0x06;   // bits 2-1: the source (a time-out reads as received data)
constexpr std::uint8_t kIirIdMask = 0x0F;       // pending bit and source, time-out included
constexpr std::uint8_t kIirModemStatus = 0x00;
constexpr std::uint8_t kIirTransmitEmpty = 0x02;
constexpr std::uint8_t kIirReceived = 0x04;
constexpr std::uint8_t kIirLineStatus = 0x06;
constexpr std::uint8_t kIirCharTimeout = 0x0C;   // FIFO mode only
constexpr std::uint8_t kIirReservedBits = 0x30;  // read 0 on every chip of the family
constexpr std::uint8_t kIirFifoMask = 0xC0;
constexpr std::uint8_t kIirFifoOff = 0x00;       // FIFOs off, or none
constexpr std::uint8_t kIirFifoOn = 0xC0;        // 16550A with the FIFOs on
constexpr std::uint8_t kIirFifoUnusable = 0x80;  // 16550 with the FIFOs "on"

constexpr std::uint16_t kUartFcr = 2;      // out: FIFO control (write-only; none before the 16550)
constexpr std::uint8_t kFcrEnable = 0x01;  // the other bits take effect only with this one set
constexpr std::uint8_t kFcrClearReceive = 0x02;
constexpr std::uint8_t kFcrClearTransmit = 0x04;
constexpr std::uint8_t kFcrTriggerMask = 0xC0;  // receive trigger level
constexpr std::uint8_t kFcrTrigger1 = 0x00;
constexpr std::uint8_t kFcrTrigger4 = 0x40;
constexpr std::uint8_t kFcrTrigger8 = 0x80;
constexpr std::uint8_t kFcrTrigger14 = 0xC0;

constexpr std::uint16_t kUartLcr = 3;              // in/out: line control
constexpr std::uint8_t kLcrWordLengthMask = 0x03;  // data bits minus 5
constexpr std::uint8_t kLcrTwoStopBits = 0x04;     // 1.5 with 5 data bits
constexpr std::uint8_t kLcrParityEnable = 0x08;
constexpr std::uint8_t kLcrParityMask = 0x38;  // enable, even, stick
constexpr std::uint8_t kLcrFrameMask = 0x3F;   // word length, stop bits, parity
constexpr std::uint8_t kLcrBreak = 0x40;
constexpr std::uint8_t kLcrDlab = 0x80;  // divisor latch access

constexpr std::uint16_t kUartMcr = 4;  // in/out: modem control
constexpr std::uint8_t kMcrDtr = 0x01;
constexpr std::uint8_t kMcrRts = 0x02;
constexpr std::uint8_t kMcrOut1 = 0x04;
constexpr std::uint8_t kMcrOut2 = 0x08;  // on a PC: gates the chip's interrupt onto the bus
constexpr std::uint8_t kMcrLoopback = 0x10;
constexpr std::uint8_t kMcrWritable = 0x1F;  // the upper three bits read 0

constexpr std::uint16_t kUartLsr = 5;  // in: line status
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

constexpr std::uint16_t kUartMsr = 6;  // in: modem status
constexpr std::uint8_t kMsrDeltaCts = 0x01;
constexpr std::uint8_t kMsrDeltaDsr = 0x02;
constexpr std::uint8_t kMsrTrailingRi = 0x04;  // RI went from on to off
constexpr std::uint8_t kMsrDeltaDcd = 0x08;
constexpr std::uint8_t kMsrDeltaBits = 0x0F;  // cleared by reading MSR
constexpr std::uint8_t kMsrCts = 0x10;
constexpr std::uint8_t kMsrDsr = 0x20;
constexpr std::uint8_t kMsrRi = 0x40;
constexpr std::uint8_t kMsrDcd = 0x80;
constexpr std::uint8_t kMsrLevelBits = 0xF0;

constexpr std::uint16_t kUartScr = 7;  // in/out: scratch (missing on the 8250B)

constexpr std::uint16_t kUartRegisterSpan = 8;  // ports from the base address

constexpr std::size_t kUartFifoSize = 16;           // each way, 16550A
constexpr std::int32_t kUartDivisorClock = 115200;  // 1.8432 MHz crystal / 16: the rate at divisor 1
