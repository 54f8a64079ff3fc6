// The port record, the table of port operations and the list of open ports.
//
// The door layer never calls a driver directly: it calls the routines in the
// global PortDriver table with a ComPort pointer.  A driver makes itself
// current by writing its routines into the table; every slot starts with a
// default that answers "not supported" (8905).  Each open port carries its
// own close routine, so the exit procedure closes a port with the driver
// that opened it.
#pragma once

#include <array>
#include <cstdint>

#include "serial/status.h"

struct ComPort;

// A saved picture of one UART and its interrupt vector.
struct UartState {
  std::uint8_t ier = 0;
  std::uint8_t mcr = 0;
  std::uint8_t lcr = 0;
  std::uint8_t dll = 0;
  std::uint8_t dlm = 0;
  std::uint8_t iir = 0;      // saved only for a 16550A; bits 7-6 restore the FIFO
  std::uint32_t vector = 0;  // the interrupt vector as found (segment:offset)
};

using PortCloseProc = void (*)(ComPort*& port);
// An error procedure: receives ErrorData and the address of the code.
using PortErrorProc = void (*)(void* errorData, std::uint16_t* code);

// Options bits.
constexpr std::uint16_t kOptionsDefault = 0x0077;
constexpr std::uint16_t kOptionRestoreAll = 0x0010;   // UART close writes back the whole SavedState
constexpr std::uint16_t kOptionDropOnClose = 0x0020;  // UART close writes 0 to MCR
constexpr std::uint16_t kOptionRaiseOnOpen = 0x0040;  // UART open raises DTR and RTS
constexpr std::uint16_t kOptionInternal = 0x1000;     // driver-internal (UART: IRQ on the slave PIC)
constexpr std::uint16_t kOptionFossilDefault = 0xA000;
constexpr std::uint16_t kOptionFossilExactFree = 0x4000;
constexpr std::uint16_t kOptionFossilReserve = 0x8000;

// Modem status bits.
constexpr std::uint8_t kModemDeltaCts = 0x01;
constexpr std::uint8_t kModemDeltaDsr = 0x02;
constexpr std::uint8_t kModemRingEnded = 0x04;
constexpr std::uint8_t kModemDeltaDcd = 0x08;
constexpr std::uint8_t kModemCts = 0x10;
constexpr std::uint8_t kModemDsr = 0x20;
constexpr std::uint8_t kModemRi = 0x40;
constexpr std::uint8_t kModemDcd = 0x80;

// Why the last attempt to send stopped (ComPort::TxBlocked).
constexpr std::uint8_t kTxNotBlocked = 0;
constexpr std::uint8_t kTxBlockedByModem = 1;  // a watched modem line is not at its allowing level
constexpr std::uint8_t kTxBlockedByXoff = 2;   // the remote sent XOFF, and XON/XOFF from it is obeyed

// What PortHardwareFlowState and PortSoftwareFlowState answer.  "Held"
// means this end holds the remote (DTR or RTS dropped, an XOFF sent);
// "blocked" means the remote holds this end's sending (a modem line, an
// XOFF received).
constexpr std::uint8_t kFlowOff = 0;      // that kind of flow control is off
constexpr std::uint8_t kFlowOn = 1;       // on, nothing held or blocked
constexpr std::uint8_t kFlowBlocked = 2;  // sending is blocked
constexpr std::uint8_t kFlowHeld = 3;     // the remote is held
constexpr std::uint8_t kFlowHeldAndBlocked = 4;

struct ComPort {
  std::uint16_t BaseAddr = 0;      // base I/O address of the UART
  std::uint16_t Options = 0;       // option bits above
  std::uint16_t InSize = 0;        // receive buffer size
  std::uint16_t InCount = 0;       // characters waiting in the receive buffer
  std::uint16_t OutSize = 0;       // transmit buffer size
  std::uint16_t OutCount = 0;      // characters queued for sending
  std::uint16_t InOverflows = 0;   // received characters dropped, buffer full
  std::uint16_t SwFlowFull = 0;    // XON/XOFF: send XOFF when InCount reaches this
  std::uint16_t SwFlowResume = 0;  // XON/XOFF: send XON when InCount falls below this
  std::uint16_t HwFlowFull = 0;    // hardware flow: hold the remote at this InCount
  std::uint16_t HwFlowResume = 0;  // hardware flow: release below this InCount
  std::int32_t Baud = 0;           // current baud rate
  std::uint8_t* InBuf = nullptr;   // receive ring
  std::uint8_t* InWritePos = nullptr;
  std::uint8_t* InReadPos = nullptr;
  std::uint8_t* InBufEnd = nullptr;
  std::uint8_t* OutBuf = nullptr;  // transmit ring
  std::uint8_t* OutWritePos = nullptr;
  std::uint8_t* OutReadPos = nullptr;
  std::uint8_t* OutBufEnd = nullptr;
  std::uint8_t ComNumber = 0;      // COM index 0-7 (0 = COM1); the FOSSIL port number
  std::uint8_t Vector = 0;         // interrupt vector of the port
  std::uint8_t Irq = 0;            // IRQ line 0-15
  std::uint8_t IerValue = 0;       // interrupt enable value while active
  std::uint8_t TableIndex = 0;     // entry in PortTable, 1-36
  std::uint8_t IsrSlot = 0;        // interrupt entry slot 1-8
  std::uint8_t ModemStatus = 0;    // modem status byte
  std::uint8_t ModemControl = 0;   // modem control byte: DTR 0x01, RTS 0x02, OUT2 0x08
  std::uint8_t LineStatus = 0;     // line status byte
  std::uint8_t LineControl = 0;    // line control byte written by PortSetLine
  std::uint8_t SwFlowOptions = 0;  // 0x01 throttle the remote, 0x02 obey the remote
  std::uint8_t TxStoppedByXoff = 0;
  std::uint8_t RxXoffSent = 0;
  std::uint8_t XonChar = 0x11;
  std::uint8_t XoffChar = 0x13;
  std::uint8_t TxIdle = 1;          // the next character must be started by PortStartTransmit
  std::uint8_t BufferedOutput = 1;  // PortPutChar queues (1) or writes the UART directly (0)
  std::uint8_t TxIntEnabled = 0;
  std::uint8_t Is8250B = 0;
  std::uint8_t Parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint8_t DataBits = 8;
  std::uint8_t StopBits = 1;
  std::uint8_t LastRxChar = 0;
  std::uint8_t TxBlocked = 0;  // why sending is held (kTxNotBlocked, kTxBlockedByModem, kTxBlockedByXoff)
  std::uint8_t HwTxLevels = 0;
  std::uint8_t HwTxMask = 0;
  std::uint8_t HwRxLevels = 0;
  std::uint8_t HwRxMask = 0;
  std::uint8_t HwRxHeld = 0;
  std::uint8_t StatusModulo = 0;  // PortReportError reduces AsyncStatus modulo 10000
  // UART: a flow character (XON or XOFF) that found the holding register
  // busy; the transmit interrupt sends it ahead of the queue.  A later one
  // replaces it: the remote needs only the last word.
  std::uint8_t TxFlowPending = 0;
  std::uint8_t TxFlowChar = 0;
  PortCloseProc CloseProc = nullptr;
  PortErrorProc ErrorProc = nullptr;
  void* ErrorData = nullptr;
  UartState SavedState{};
};

// The 29 slots of the table of port operations, in slot order.
struct PortDriverTable {
  void (*PortOpen)(ComPort*& p, std::uint8_t com, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                   std::uint8_t stopBits, std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options);
  void (*PortOpenKeep)(ComPort*& p, std::uint8_t com, std::uint16_t inSize, std::uint16_t outSize);
  void (*PortClose)(ComPort*& p);
  void (*PortSetLine)(ComPort* p, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits);
  void (*PortGetLine)(ComPort* p, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                      std::uint8_t& stopBits, bool fromHardware);
  void (*PortSetModem)(ComPort* p, bool dtr, bool rts);
  void (*PortGetModem)(ComPort* p, bool& dtr, bool& rts);
  void (*PortGetChar)(ComPort* p, std::uint8_t& ch);
  void (*PortPeekChar)(ComPort* p, std::uint8_t& ch, std::uint16_t position);
  void (*PortPutChar)(ComPort* p, std::uint8_t ch);
  void (*PortStartTransmit)(ComPort* p);
  bool (*PortCharReady)(ComPort* p);
  bool (*PortTransReady)(ComPort* p);
  void (*PortSendBreak)(ComPort* p);
  void (*PortActivate)(ComPort* p, bool hookVector);
  void (*PortDeactivate)(ComPort* p, bool restoreVector);
  void (*PortSaveState)(ComPort* p, UartState& state);
  void (*PortRestoreState)(ComPort* p, UartState& state);
  void (*PortReportError)(ComPort* p, std::uint16_t code);
  std::uint8_t (*PortLineStatus)(ComPort* p);
  std::uint8_t (*PortModemStatus)(ComPort* p);
  void (*PortSetHardwareFlow)(ComPort* p, bool enable, std::uint16_t fullMark, std::uint16_t resumeMark,
                              std::uint16_t options);
  std::uint8_t (*PortHardwareFlowState)(ComPort* p);
  void (*PortSetSoftwareFlow)(ComPort* p, bool enable, std::uint16_t fullMark, std::uint16_t resumeMark,
                              std::uint16_t options);
  std::uint8_t (*PortSoftwareFlowState)(ComPort* p);
  void (*PortSetFlowChars)(ComPort* p, std::uint8_t xon, std::uint8_t xoff, bool restart);
  void (*PortBufferStatus)(ComPort* p, std::uint16_t& rxFree, std::uint16_t& txFree, std::uint16_t& rxUsed,
                           std::uint16_t& txUsed);
  void (*PortFlushBuffers)(ComPort* p, bool receive, bool transmit);
  void (*PortSetHardware)(std::uint8_t com, std::uint16_t baseAddr, std::uint8_t irq, std::uint8_t vector);
};

extern PortDriverTable PortDriver;

// The list of open ports, entries 1 to 36 (index 0 is unused).
constexpr int kPortTableEntries = 36;
extern std::array<ComPort*, kPortTableEntries + 1> PortTable;

// How the local ANSI interpreter answers a cursor-position request.  Holds
// the default PortPutChar (not supported) from start-up on.
using PortReplyProc = void (*)(ComPort* p, std::uint8_t ch);
extern PortReplyProc PortReplyHook;

// The do-nothing error procedure; PortReportError knows it by identity.
void NoErrorProc(void* errorData, std::uint16_t* code);
// The common error report of both drivers (slot 18).
void PortReportErrorCommon(ComPort* p, std::uint16_t code);

// Writes the not-supported defaults into every slot but 18, which gets the
// common PortReportError.
void InstallDefaultDriver();
// The default of a slot that puts a character (also PortReplyHook's start value).
void PortPutCharDefault(ComPort* p, std::uint8_t ch);

// Start-up of the serial layer: default table, empty PortTable, reply hook.
void SerialStartup();

void PortClearOptions(ComPort* p, std::uint16_t mask);
bool PortOptionsOn(ComPort* p, std::uint16_t mask);
void PortFlushInput(ComPort* p);
void PortFlushOutput(ComPort* p);
bool PortCarrier(ComPort* p);
// True on a PS/2-class machine (its COM3 and COM4 sit at other addresses).
bool IsPS2Machine();

// The table's routines by name, as the door layer calls them.
inline void PortPutChar(ComPort* p, std::uint8_t ch) { PortDriver.PortPutChar(p, ch); }
inline void PortGetChar(ComPort* p, std::uint8_t& ch) { PortDriver.PortGetChar(p, ch); }
inline bool PortCharReady(ComPort* p) { return PortDriver.PortCharReady(p); }
inline bool PortTransReady(ComPort* p) { return PortDriver.PortTransReady(p); }
inline std::uint8_t PortModemStatus(ComPort* p) { return PortDriver.PortModemStatus(p); }
