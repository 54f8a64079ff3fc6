// The UART driver: 8250-family chips programmed through their registers,
// with interrupt-driven ring buffers and flow control.
#pragma once

#include <array>
#include <cstdint>

#include "platform/vpc/uart_8250_regs.h"
#include "serial/port.h"

// What IER holds while the port is active (ComPort::IerValue): received
// data, line and modem status; the transmit interrupt joins it while a
// character waits for the holding register.
constexpr std::uint8_t kIerActive = kIerReceived | kIerLineStatus | kIerModemStatus;
constexpr std::uint8_t kIerActiveSending = kIerActive | kIerTransmitEmpty;

// Chip types found by UartDetectType.
enum class UartType : std::uint8_t { None = 0, U8250B = 1, U16450 = 2, U16550 = 3, U16550A = 4 };
const char* UartTypeName(UartType type);

// The COM tables, indexed by COM index 0-7, and the choice for COM3/COM4:
// 0 the PS/2 set, 1 the ISA set, 2 by the machine, 3 leave the tables.
extern std::array<std::uint16_t, 8> ComBaseAddr;
extern std::array<std::uint8_t, 8> ComIrq;
extern std::array<std::uint8_t, 8> ComVector;
extern std::uint8_t Com34Addressing;
void ResetComTables();

// Interrupt slots 1-8 (index 0 unused).
extern std::array<bool, 9> IsrSlotInUse;

void InstallUartDriver();

bool UartLooksPresent(std::uint16_t base);
bool UartIerTest(std::uint16_t base);
UartType UartDetectType(std::uint16_t base, bool fullTest);
void UartSetFifo(std::uint16_t base, bool on, std::uint8_t level);
void UartSaveRegisters(std::uint16_t base, UartState& state);
void UartRestoreRegisters(std::uint16_t base, const UartState& state);

// The interrupt side.
void UartIsrBody(ComPort* p);
// Sends the pending flow character, or else the next queued character if
// flow control allows.  Nothing is written over a character the holding
// register still holds: the transmit interrupt is left on and sends it
// when the register empties.
void UartTransmitNext(ComPort* p);
// Writes ch to the holding register if it is empty (LSR THRE); false, and
// nothing written, while it still holds a character.  Never waits.
bool UartWriteThr(ComPort* p, std::uint8_t ch);
// A flow character (XON, XOFF) for callers inside and outside the handler:
// written at once when the holding register is empty, else kept in
// TxFlowPending and sent by the next transmit interrupt, ahead of the queue.
void UartSendNow(ComPort* p, std::uint8_t ch);
// The far code address of interrupt entry 1-8 (0 for another slot).
std::uint32_t UartIsrEntryAddress(std::uint8_t slot);

// The driver's table routines, by name.
void UartPortOpen(ComPort*& p, std::uint8_t com, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                  std::uint8_t stopBits, std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options);
void UartPortOpenKeep(ComPort*& p, std::uint8_t com, std::uint16_t inSize, std::uint16_t outSize);
void UartPortClose(ComPort*& p);
void UartPortSetLine(ComPort* p, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits);
void UartPortGetLine(ComPort* p, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                     std::uint8_t& stopBits, bool fromHardware);
void UartPortSetModem(ComPort* p, bool dtr, bool rts);
void UartPortGetModem(ComPort* p, bool& dtr, bool& rts);
void UartPortSendBreak(ComPort* p);
void UartPortActivate(ComPort* p, bool setVector);
void UartPortDeactivate(ComPort* p, bool restoreVector);
void UartPortSaveState(ComPort* p, UartState& state);
void UartPortRestoreState(ComPort* p, UartState& state);
std::uint8_t UartPortLineStatus(ComPort* p);
std::uint8_t UartPortModemStatus(ComPort* p);
void UartPortSetHardware(std::uint8_t com, std::uint16_t baseAddr, std::uint8_t irq, std::uint8_t vector);
void UartPortSetHardwareFlow(ComPort* p, bool enable, std::uint16_t full, std::uint16_t resume, std::uint16_t options);
std::uint8_t UartPortHardwareFlowState(ComPort* p);
void UartPortSetSoftwareFlow(ComPort* p, bool enable, std::uint16_t full, std::uint16_t resume, std::uint16_t options);
std::uint8_t UartPortSoftwareFlowState(ComPort* p);
void UartPortSetFlowChars(ComPort* p, std::uint8_t xon, std::uint8_t xoff, bool restart);
void UartPortGetChar(ComPort* p, std::uint8_t& ch);
void UartPortPeekChar(ComPort* p, std::uint8_t& ch, std::uint16_t position);
void UartPortPutChar(ComPort* p, std::uint8_t ch);
void UartPortStartTransmit(ComPort* p);
bool UartPortCharReady(ComPort* p);
bool UartPortTransReady(ComPort* p);
void UartPortBufferStatus(ComPort* p, std::uint16_t& rxFree, std::uint16_t& txFree, std::uint16_t& rxUsed,
                          std::uint16_t& txUsed);
void UartPortFlushBuffers(ComPort* p, bool receive, bool transmit);

// How long the driver waits for the chip (the transmitter to drain before
// the line settings are read, and during a break) before it goes on
// without it: a chip that never answers must not hang the door.
constexpr int kUartWaitPolls = 30000;
// How many times one interrupt serves the chip (an IIR read and the source
// it names) before it sends its end of interrupt anyway: a chip that kept
// reporting a source for ever cannot hang the handler.  A source still
// pending then gets a fresh edge, and the next interrupt goes on with it.
constexpr int kUartIsrRounds = 64;
