// The FOSSIL driver.  Calls are synchronous: a register block goes to
// interrupt 14h with the function in AH and the port in DX, and comes back
// with the driver's answer.  The port record holds only what the door
// needs; the resident driver keeps the buffers.
//
// Of the two transmit calls the driver uses the one that does not wait
// (0Bh): the door asks for room first, and a refused character is an error
// the door reports, rather than a wait with no bound.
#include "serial/fossil.h"

#include <array>
#include <new>

#include "platform/bios/fossil_service.h"
#include "platform/bios/interrupts.h"
#include "platform/bios/memory.h"

namespace {

// FossilPortOpenKeep starts its search for a free table entry here, so entries below 9 are never
// taken by this driver.
constexpr std::uint8_t kFirstFossilEntry = 9;
// The kFlow bits are what the driver's flow control call takes in AL. The kHwFlow and kSw bits
// below are the callers' option bits and are numbered differently, so they must be translated and
// never passed through.
constexpr std::uint8_t kFlowObeyXoff = 0x01;
constexpr std::uint8_t kFlowCtsRts = 0x02;
constexpr std::uint8_t kFlowSendXoff = 0x08;
constexpr std::uint16_t kHwFlowRts = 0x02;
constexpr std::uint16_t kHwFlowCts = 0x08;
constexpr std::uint8_t kSwObeyRemote = 0x02;
constexpr std::uint8_t kSwThrottleRemote = 0x01;
constexpr std::uint8_t kStatusBitsError = 0x07;
constexpr std::size_t kInfoBlockSize = 21;

// Indexed by the driver's three-bit rate code; codes 0 and 1 stand for the two fastest rates.
// FossilBaudCode is the inverse, so a change here needs the same change there.
constexpr std::array<std::int32_t, 8> kBaudOfCode = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};

// Serves the functions whose arguments fit in AL and DX. DriverInfo, FossilPortOpenKeep and
// FossilPortSetLine need other registers, or have no record yet, and fill their own block.
Registers Call(ComPort* p, std::uint8_t function, std::uint8_t al = 0) {
  Registers regs;
  regs.SetAh(function);
  regs.SetAl(al);
  regs.dx = p->ComNumber;
  Intr(kIntSerial, regs);
  return regs;
}

// The status poll: stores the modem and line status every time.
Registers StatusPoll(ComPort* p) {
  Registers regs = Call(p, kFossilStatus);
  p->ModemStatus = regs.al();
  p->LineStatus = regs.ah();
  return regs;
}

struct InfoBlock {
  std::array<std::uint8_t, kInfoBlockSize> bytes{};
  // Words lie low byte first: bytes 00h 10h read as 1000h, 4096. The highest valid offset is 19,
  // since the byte after it is read too.
  std::uint16_t Get16(std::size_t at) const { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); }
};

InfoBlock DriverInfo(ComPort* p) {
  InfoBlock info;
  // Prefilled so that fields the driver does not write read as FFh, not as zero sizes. A wholly
  // untouched block makes FossilPortBufferStatus see 65535 free of 65535, nothing used, and
  // GetLine see rate code 7, 9600 baud.
  info.bytes.fill(0xFF);
  FarAddress address = FarLend(info.bytes.data(), info.bytes.size());
  Registers regs;
  regs.SetAh(kFossilDriverInfo);
  regs.cx = kInfoBlockSize;
  regs.dx = p->ComNumber;
  regs.es = address.segment;
  regs.di = address.offset;
  Intr(kIntSerial, regs);
  // The far address stands for a local buffer, so it is given up after the interrupt and before
  // the function returns.
  FarForget(address);
  return info;
}

void FillInitialValues(ComPort& port, std::uint8_t com) {
  // Clears the whole record, so whatever must survive, such as TableIndex, is set after this call.
  // Baud is not set here either; FossilPortOpenKeep asks the driver for it.
  port = ComPort{};
  port.Options = static_cast<std::uint16_t>(kOptionsDefault | kOptionFossilDefault);
  port.InSize = 65535;
  port.OutSize = 65535;
  port.ComNumber = com;
  port.ModemControl = 0;
  port.LineStatus = 0;
  port.XonChar = 0x11;
  port.XoffChar = 0x13;
  port.TxIdle = 1;
  port.BufferedOutput = 0;
  port.Parity = 0;
  port.DataBits = 8;
  port.StopBits = 1;
  port.CloseProc = FossilPortClose;
  port.ErrorProc = NoErrorProc;
}

// Goes through the driver table instead of calling the error routine directly, so the table's
// PortReportError must be set before a port is used.
void Report(ComPort* p, std::uint16_t code) { PortDriver.PortReportError(p, code); }

void GetLine(ComPort* p, std::int32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits, std::uint8_t& stopBits,
             bool fromDriver) {
  if (!fromDriver) {
    baud = p->Baud;
    parity = p->Parity;
    dataBits = p->DataBits;
    stopBits = p->StopBits;
    return;
  }
  InfoBlock info = DriverInfo(p);
  // The rate code is the top three bits of byte 18: E3h >> 5 is 7, 9600 baud. The frame is not
  // decoded; 8 data bits, no parity and 1 stop bit are answered whatever the byte holds.
  baud = FossilBaudOfCode(static_cast<std::uint8_t>(info.bytes[18] >> 5));
  parity = 0;
  dataBits = 8;
  stopBits = 1;
}

// Only DTR reaches the driver. RTS is merely noted in ModemControl, in the bit positions of the
// UART's modem control register.
void SetModem(ComPort* p, bool dtr, bool rts) {
  Call(p, kFossilSetDtr, dtr ? 1 : 0);
  p->ModemControl = static_cast<std::uint8_t>((dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
}

// The modem outputs cannot be read back, so the error is reported and both are answered as up.
void GetModem(ComPort* p, bool& dtr, bool& rts) {
  Report(p, kStatusFossilNoSuchCall);
  dtr = true;
  rts = true;
}

bool CharReady(ComPort* p) { return (StatusPoll(p).ah() & kFossilDataReady) != 0; }

bool TransReady(ComPort* p) { return (StatusPoll(p).ah() & kFossilTxRoom) != 0; }

void GetChar(ComPort* p, std::uint8_t& ch) {
  AsyncStatus = kStatusOk;
  // The receive call waits for a character, so it is made only after the status poll has seen one;
  // without this check an empty buffer would block the door. When nothing is there, ch keeps the
  // caller's value.
  if (!CharReady(p)) {
    Report(p, kStatusFossilNoChar);
    return;
  }
  Registers regs = Call(p, kFossilReceiveWait);
  // All three low bits of AH must be set to count as an error. With AH 02h, an overrun alone, the
  // character is still delivered and the bit shows in LineStatus.
  if ((regs.ah() & kStatusBitsError) == kStatusBitsError) {
    ch = 0xFF;
    Report(p, kStatusFossilRxError);
    return;
  }
  ch = regs.al();
  p->LineStatus = regs.ah();
}

void PutChar(ComPort* p, std::uint8_t ch) {
  AsyncStatus = kStatusOk;
  // AX 0 is the driver's refusal: the character was not queued and the caller must send it again.
  if (Call(p, kFossilTransmitNoWait, ch).ax == 0) Report(p, kStatusTxFull);
}

void SendBreak(ComPort* p) { Report(p, kStatusFossilNoSuchCall); }

void DoNothing(ComPort*, bool) {}
void DoNothingState(ComPort*, UartState&) {}

std::uint8_t LineStatus(ComPort* p) {
  StatusPoll(p);
  return p->LineStatus;
}

std::uint8_t ModemStatus(ComPort* p) {
  StatusPoll(p);
  return p->ModemStatus;
}

// Translates stored software flow options to the driver's bits: 02h becomes 01h and 01h becomes
// 08h, so 03h gives 09h.
std::uint8_t SoftwareBits(std::uint8_t swOptions) {
  std::uint8_t al = 0;
  if (swOptions & kSwObeyRemote) al |= kFlowObeyXoff;
  if (swOptions & kSwThrottleRemote) al |= kFlowSendXoff;
  return al;
}

void SetHardwareFlow(ComPort* p, bool enable, std::uint16_t, std::uint16_t, std::uint16_t options) {
  AsyncStatus = kStatusOk;
  if (enable) {
    // The driver has one bit for CTS and RTS together, so asking for just one of them is refused
    // before anything changes.
    if ((options & kHwFlowRts) == 0 || (options & kHwFlowCts) == 0) {
      Report(p, kStatusFossilBadHwFlow);
      return;
    }
    // One call sets every kind of flow control at once, so the software bits go along or XON/XOFF
    // would be switched off. With SwFlowOptions 03h, AL is 02h | 09h = 0Bh.
    Call(p, kFossilFlowControl, static_cast<std::uint8_t>(kFlowCtsRts | SoftwareBits(p->SwFlowOptions)));
    // HwRxMask serves here as the on/off memory of hardware flow control; SetSoftwareFlow and
    // HardwareFlowState read it back.
    p->HwRxMask = 1;
  } else {
    Call(p, kFossilFlowControl, SoftwareBits(p->SwFlowOptions));
    p->HwRxMask = 0;
  }
}

std::uint8_t HardwareFlowState(ComPort* p) { return p->HwRxMask == 1 ? kFlowOn : kFlowOff; }

void SetSoftwareFlow(ComPort* p, bool enable, std::uint16_t, std::uint16_t, std::uint16_t options) {
  AsyncStatus = kStatusOk;
  // The counterpart of the rule in SetHardwareFlow: the CTS/RTS bit is sent again so that changing
  // software flow control leaves hardware flow control as it was.
  std::uint8_t hardware = p->HwRxMask == 1 ? kFlowCtsRts : 0;
  if (enable) {
    std::uint8_t al = hardware;
    if (options & kSwObeyRemote) al |= kFlowObeyXoff;
    if (options & kSwThrottleRemote) al |= kFlowSendXoff;
    Call(p, kFossilFlowControl, al);
    p->SwFlowOptions = static_cast<std::uint8_t>(options & 0xFF);
  } else {
    Call(p, kFossilFlowControl, hardware);
    p->SwFlowOptions = 0;
  }
}

std::uint8_t SoftwareFlowState(ComPort* p) { return p->SwFlowOptions != 0 ? kFlowOn : kFlowOff; }

void SetFlowChars(ComPort* p, std::uint8_t, std::uint8_t, bool) { Report(p, kStatusFossilNoSuchCall); }

void FlushBuffers(ComPort* p, bool receive, bool transmit) {
  if (receive) Call(p, kFossilPurgeInput);
  if (transmit) Call(p, kFossilPurgeOutput);
}

// There is no port record among the arguments, so the status is set directly instead of through
// Report.
void SetHardware(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t) { AsyncStatus = kStatusFossilNoSuchCall; }

}  // namespace

std::optional<std::uint8_t> FossilBaudCode(std::int32_t baud) {
  // The division drops the last digit, so 9600 to 9609 all give code 7. A rate without a code,
  // such as 115200, gives nullopt.
  switch (baud / 10) {
    case 30:
      return 2;
    case 60:
      return 3;
    case 120:
      return 4;
    case 240:
      return 5;
    case 480:
      return 6;
    case 960:
      return 7;
    case 1920:
      return 0;
    case 3840:
      return 1;
    default:
      return std::nullopt;
  }
}

std::int32_t FossilBaudOfCode(std::uint8_t code) { return kBaudOfCode[code & 0x07]; }

void FossilPortOpenKeep(ComPort*& p, std::uint8_t com, std::uint16_t, std::uint16_t) {
  AsyncStatus = kStatusOk;
  Registers regs;
  regs.SetAh(kFossilInit);
  regs.bx = 0;
  regs.dx = com;
  Intr(kIntSerial, regs);
  // Without the signature no driver answered. p is not yet assigned and keeps the caller's value,
  // so callers must go by AsyncStatus and not by p.
  if (regs.ax != kFossilSignature) {
    AsyncStatus = kStatusNoFossil;
    return;
  }
  p = new (std::nothrow) ComPort;
  if (p == nullptr) {
    AsyncStatus = kStatusNoMemory;
    return;
  }
  int entry = 0;
  // The table counts from 1, which leaves entry 0 free to mean that none was found; the loop stops
  // at the first empty entry.
  for (int i = kFirstFossilEntry; i <= kPortTableEntries && entry == 0; ++i) {
    if (PortTable[i] == nullptr) entry = i;
  }
  if (entry == 0) {
    delete p;
    p = nullptr;
    AsyncStatus = kStatusNoPortEntry;
    return;
  }
  FillInitialValues(*p, com);
  p->TableIndex = static_cast<std::uint8_t>(entry);
  PortTable[entry] = p;
  // Comes after FillInitialValues because the query needs ComNumber. It leaves the driver's
  // present rate in Baud, which FossilPortSetLine falls back on when given baud 0.
  GetLine(p, p->Baud, p->Parity, p->DataBits, p->StopBits, true);
}

void FossilPortOpen(ComPort*& p, std::uint8_t com, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                    std::uint8_t stopBits, std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options) {
  AsyncStatus = kStatusOk;
  FossilPortOpenKeep(p, com, inSize, outSize);
  if (AsyncStatus != kStatusOk) return;
  FossilPortSetLine(p, baud, parity, dataBits, stopBits);
  if (AsyncStatus != kStatusOk) {
    // The table entry is cleared while the record still exists to supply its index; then the
    // caller's pointer is cleared as well.
    PortTable[p->TableIndex] = nullptr;
    delete p;
    p = nullptr;
    return;
  }
  // The caller's options replace the defaults, except for the internal bits, which are kept from
  // the record and ignored in the caller's value.
  p->Options = static_cast<std::uint16_t>((options & ~kOptionInternal) | (p->Options & kOptionInternal));
}

void FossilPortClose(ComPort*& p) {
  AsyncStatus = kStatusOk;
  if (p == nullptr) return;
  Call(p, kFossilDeinit);
  // Read before the delete, as the record is gone when the table entry is cleared. The range check
  // below keeps a bad index from writing outside the table.
  std::uint8_t entry = p->TableIndex;
  delete p;
  p = nullptr;
  if (entry >= 1 && entry <= kPortTableEntries) PortTable[entry] = nullptr;
}

void FossilPortSetLine(ComPort* p, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                       std::uint8_t stopBits) {
  AsyncStatus = kStatusOk;
  // Baud 0 means the rate already in the record. Rate and parity are both checked before the
  // interrupt, so a bad value leaves the line as it was.
  std::optional<std::uint8_t> code = FossilBaudCode(baud == 0 ? p->Baud : baud);
  if (!code) {
    Report(p, kStatusFossilBadBaud);
    return;
  }
  std::uint8_t parityBits = 0;
  switch (parity) {
    case 0:
      parityBits = 0;
      break;
    case 1:
      parityBits = 1;
      break;
    case 2:
      // The parity field has its enable bit lowest and its even bit above it, so odd is 1 and even
      // is 3. Mark and space parity have no value here and are reported.
      parityBits = 3;
      break;
    default:
      Report(p, kStatusFossilBadParity);
      return;
  }
  // Rate code in bits 7-5, parity in 4-3, stop bits in 2, word length in 1-0. For 9600 baud, no
  // parity, 8 data bits and 1 stop bit: 7 * 32 + 0 + 0 + 3 = 227, E3h.
  auto settings = static_cast<std::uint8_t>(*code * 32 + parityBits * 8 + (stopBits - 1) * 4 + (dataBits - 5));
  Registers regs;
  regs.SetAh(kFossilSetLine);
  regs.SetAl(settings);
  regs.dx = p->ComNumber & 7;
  std::uint16_t before = regs.ax;
  Intr(kIntSerial, regs);
  // A driver that accepts the call answers with status in AX, so an AX that comes back unchanged
  // is taken as a refusal, and the record keeps its old values.
  if (regs.ax == before) {
    Report(p, kStatusFossilLineRefused);
    return;
  }
  if (baud != 0) {
    p->Baud = baud;
    p->Parity = parity;
    p->DataBits = dataBits;
    p->StopBits = stopBits;
  }
}

void FossilPortBufferStatus(ComPort* p, std::uint16_t& rxFree, std::uint16_t& txFree, std::uint16_t& rxUsed,
                            std::uint16_t& txUsed) {
  InfoBlock info = DriverInfo(p);
  std::uint16_t rxSize = info.Get16(8), rxBlockFree = info.Get16(10);
  std::uint16_t txSize = info.Get16(12), txBlockFree = info.Get16(14);
  rxFree = rxBlockFree;
  if (p->Options & kOptionFossilExactFree) {
    txFree = txBlockFree;
    // With the reserve option a buffer one byte short of free counts as empty: size 1024 with 1023
    // free is given as 1024 free, and the single used byte becomes 0 below.
    if ((p->Options & kOptionFossilReserve) && txBlockFree == txSize - 1) txFree = txSize;
  } else {
    txFree = 0;
    // Without exact counts the answer is all or nothing. Of 1000 bytes, 910 free is 91 percent and
    // gives 65535, while 909 rounds down to 90 and gives 0. The size test also prevents a division
    // by zero.
    if (txSize != 0 && static_cast<std::uint32_t>(txBlockFree) * 100 / txSize > 90) txFree = 65535;
  }
  rxUsed = static_cast<std::uint16_t>(rxSize - rxFree);
  // Uses the driver's own free count, not txFree, which may by now be 0 or 65535 instead of a real
  // count.
  txUsed = static_cast<std::uint16_t>(txSize - txBlockFree);
  if ((p->Options & kOptionFossilReserve) && txUsed == 1) txUsed = 0;
}

// Must run before ports are opened through PortDriver, and before the routines here report an
// error, since Report calls through the same table.
void InstallFossilDriver() {
  PortDriver.PortOpen = FossilPortOpen;
  PortDriver.PortOpenKeep = FossilPortOpenKeep;
  PortDriver.PortClose = FossilPortClose;
  PortDriver.PortSetLine = FossilPortSetLine;
  PortDriver.PortGetLine = GetLine;
  PortDriver.PortSetModem = SetModem;
  PortDriver.PortGetModem = GetModem;
  PortDriver.PortGetChar = GetChar;
  PortDriver.PortPutChar = PutChar;
  PortDriver.PortCharReady = CharReady;
  PortDriver.PortTransReady = TransReady;
  PortDriver.PortSendBreak = SendBreak;
  PortDriver.PortActivate = DoNothing;
  PortDriver.PortDeactivate = DoNothing;
  PortDriver.PortSaveState = DoNothingState;
  PortDriver.PortRestoreState = DoNothingState;
  PortDriver.PortReportError = PortReportErrorCommon;
  PortDriver.PortLineStatus = LineStatus;
  PortDriver.PortModemStatus = ModemStatus;
  PortDriver.PortSetHardwareFlow = SetHardwareFlow;
  PortDriver.PortHardwareFlowState = HardwareFlowState;
  PortDriver.PortSetSoftwareFlow = SetSoftwareFlow;
  PortDriver.PortSoftwareFlowState = SoftwareFlowState;
  PortDriver.PortSetFlowChars = SetFlowChars;
  PortDriver.PortBufferStatus = FossilPortBufferStatus;
  PortDriver.PortFlushBuffers = FlushBuffers;
  PortDriver.PortSetHardware = SetHardware;
}
