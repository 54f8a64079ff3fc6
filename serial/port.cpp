// The common frame of the serial layer: the status word, the table of port
// operations with its not-supported defaults, the list of open ports, the
// shared error report, the option helpers and the layer's exit procedure.
//
// Defaults: every slot but 18 answers "not supported" (8905) and writes no
// output argument; boolean and byte results are false and 0.  They are the
// whole list of what a driver may leave out, so a driver that fills fewer
// slots shows its gaps here rather than crashing on a null pointer.
#include "serial/port.h"

#include "platform/bios/interrupts.h"
#include "platform/bios/memory.h"
#include "platform/dos/runtime.h"
#include "serial/fossil.h"
#include "serial/uart.h"
#include "serial/uart_hw.h"

std::uint16_t AsyncStatus = kStatusOk;
PortDriverTable PortDriver{};
std::array<ComPort*, kPortTableEntries + 1> PortTable{};
PortReplyProc PortReplyHook = nullptr;

namespace {

ExitProcedure savedExitProc = nullptr;
bool exitProcChained = false;

void NotSupported() { AsyncStatus = kStatusNotSupported; }

void DefaultOpen(ComPort*&, std::uint8_t, std::int32_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                 std::uint16_t, std::uint16_t) {
  NotSupported();
}
void DefaultOpenKeep(ComPort*&, std::uint8_t, std::uint16_t, std::uint16_t) { NotSupported(); }
void DefaultClose(ComPort*&) { NotSupported(); }
void DefaultSetLine(ComPort*, std::int32_t, std::uint8_t, std::uint8_t, std::uint8_t) { NotSupported(); }
void DefaultGetLine(ComPort*, std::int32_t&, std::uint8_t&, std::uint8_t&, std::uint8_t&, bool) { NotSupported(); }
void DefaultSetModem(ComPort*, bool, bool) { NotSupported(); }
void DefaultGetModem(ComPort*, bool&, bool&) { NotSupported(); }
void DefaultGetChar(ComPort*, std::uint8_t&) { NotSupported(); }
void DefaultPeekChar(ComPort*, std::uint8_t&, std::uint16_t) { NotSupported(); }
void DefaultStartTransmit(ComPort*) { NotSupported(); }
bool DefaultCharReady(ComPort*) {
  NotSupported();
  return false;
}
bool DefaultTransReady(ComPort*) {
  NotSupported();
  return false;
}
void DefaultSendBreak(ComPort*) { NotSupported(); }
void DefaultActivate(ComPort*, bool) { NotSupported(); }
void DefaultDeactivate(ComPort*, bool) { NotSupported(); }
void DefaultSaveState(ComPort*, UartState&) { NotSupported(); }
void DefaultRestoreState(ComPort*, UartState&) { NotSupported(); }
std::uint8_t DefaultByteResult(ComPort*) {
  NotSupported();
  return 0;
}
void DefaultSetFlow(ComPort*, bool, std::uint16_t, std::uint16_t, std::uint16_t) { NotSupported(); }
void DefaultSetFlowChars(ComPort*, std::uint8_t, std::uint8_t, bool) { NotSupported(); }
void DefaultBufferStatus(ComPort*, std::uint16_t&, std::uint16_t&, std::uint16_t&, std::uint16_t&) { NotSupported(); }
void DefaultFlushBuffers(ComPort*, bool, bool) { NotSupported(); }
void DefaultSetHardware(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t) { NotSupported(); }

// Closes every port still open when the program ends, each with the close
// routine of the driver that opened it, lowest entry first.
void SerialExitProc() {
  ExitProc = savedExitProc;
  for (int entry = 1; entry <= kPortTableEntries; ++entry) {
    if (PortTable[entry] != nullptr && PortTable[entry]->CloseProc != nullptr) {
      PortTable[entry]->CloseProc(PortTable[entry]);
    }
  }
}

}  // namespace

void PortPutCharDefault(ComPort*, std::uint8_t) { NotSupported(); }

void NoErrorProc(void*, std::uint16_t*) {}

void PortReportErrorCommon(ComPort* p, std::uint16_t code) {
  AsyncStatus = code;
  if (p == nullptr) return;
  if (p->ErrorProc != nullptr && p->ErrorProc != &NoErrorProc) {
    // The error procedure gets the code and the port side by side, code first.
    struct {
      std::uint16_t code;
      ComPort* port;
    } report{code, p};
    p->ErrorProc(p->ErrorData, &report.code);
  }
  if (p->StatusModulo != 0) AsyncStatus = static_cast<std::uint16_t>(AsyncStatus % 10000);
}

void InstallDefaultDriver() {
  PortDriver.PortOpen = DefaultOpen;
  PortDriver.PortOpenKeep = DefaultOpenKeep;
  PortDriver.PortClose = DefaultClose;
  PortDriver.PortSetLine = DefaultSetLine;
  PortDriver.PortGetLine = DefaultGetLine;
  PortDriver.PortSetModem = DefaultSetModem;
  PortDriver.PortGetModem = DefaultGetModem;
  PortDriver.PortGetChar = DefaultGetChar;
  PortDriver.PortPeekChar = DefaultPeekChar;
  PortDriver.PortPutChar = PortPutCharDefault;
  PortDriver.PortStartTransmit = DefaultStartTransmit;
  PortDriver.PortCharReady = DefaultCharReady;
  PortDriver.PortTransReady = DefaultTransReady;
  PortDriver.PortSendBreak = DefaultSendBreak;
  PortDriver.PortActivate = DefaultActivate;
  PortDriver.PortDeactivate = DefaultDeactivate;
  PortDriver.PortSaveState = DefaultSaveState;
  PortDriver.PortRestoreState = DefaultRestoreState;
  // Slot 18 is not a driver's: installing the defaults leaves it alone.
  if (PortDriver.PortReportError == nullptr) PortDriver.PortReportError = PortReportErrorCommon;
  PortDriver.PortLineStatus = DefaultByteResult;
  PortDriver.PortModemStatus = DefaultByteResult;
  PortDriver.PortSetHardwareFlow = DefaultSetFlow;
  PortDriver.PortHardwareFlowState = DefaultByteResult;
  PortDriver.PortSetSoftwareFlow = DefaultSetFlow;
  PortDriver.PortSoftwareFlowState = DefaultByteResult;
  PortDriver.PortSetFlowChars = DefaultSetFlowChars;
  PortDriver.PortBufferStatus = DefaultBufferStatus;
  PortDriver.PortFlushBuffers = DefaultFlushBuffers;
  PortDriver.PortSetHardware = DefaultSetHardware;
}

void SerialStartup() {
  InstallUartDriver();
  IsrSlotInUse.fill(false);
  InstallFossilDriver();
  PortDriver.PortReportError = PortReportErrorCommon;
  InstallDefaultDriver();
  PortTable.fill(nullptr);
  // Chained once per run, however often the layer is started (tests restart it).
  if (!exitProcChained) {
    exitProcChained = true;
    savedExitProc = ExitProc;
    ExitProc = SerialExitProc;
  }
  PortReplyHook = PortPutCharDefault;
  AsyncStatus = kStatusOk;
}

void PortClearOptions(ComPort* p, std::uint16_t mask) {
  p->Options = static_cast<std::uint16_t>(p->Options & ~(mask & ~kOptionInternal));
}

bool PortOptionsOn(ComPort* p, std::uint16_t mask) { return (p->Options & mask) == mask; }

void PortFlushInput(ComPort* p) { PortDriver.PortFlushBuffers(p, true, false); }

void PortFlushOutput(ComPort* p) { PortDriver.PortFlushBuffers(p, false, true); }

bool PortCarrier(ComPort* p) {
  // The interrupt handler updates ModemStatus too: held off while the
  // foreground refreshes it.
  CriticalSection section;
  p->ModemStatus = PortDriver.PortModemStatus(p);
  return (p->ModemStatus & kModemDcd) != 0;
}

bool IsPS2Machine() {
  constexpr std::uint8_t kModelAt = 0xFC;
  constexpr std::uint8_t kGetSystemConfig = 0xC0;
  if (PeekByte(kBiosSegment, kBiosModelOffset) > kModelAt) return false;
  Registers regs;
  regs.SetAh(kGetSystemConfig);
  regs.es = 0;
  regs.bx = 0;
  Intr(kIntBiosSystem, regs);
  if ((regs.es == 0 && regs.bx == 0) || (regs.flags & kFlagCarry) != 0) return false;
  const std::uint8_t* table = FarResolve({regs.es, regs.bx}, 4);
  if (table == nullptr) return false;
  std::uint8_t model = table[2], submodel = table[3];
  if (submodel & 0x80) return false;
  return model < kModelAt || (model == kModelAt && submodel > 3);
}
