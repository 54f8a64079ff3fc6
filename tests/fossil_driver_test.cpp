// The FOSSIL driver against a scripted resident driver on interrupt 14h:
// the calls it makes, the register values, the status codes and the port
// record it keeps.
#include <gtest/gtest.h>

#include <vector>

#include "platform/bios/fossil_service.h"
#include "platform/bios/interrupts.h"
#include "platform/bios/memory.h"
#include "serial/fossil.h"
#include "serial/port.h"

namespace {

// What the scripted driver answers and what it was asked.
struct Script {
  bool present = true;
  // Has to differ from the AX that was sent, since a request that comes back unchanged counts as
  // refused. The high byte 0x60 guarantees this, because the request carries function 00h there.
  std::uint16_t setLineAnswer = 0x6088;  // AX after function 00h
  bool setLineUnchanged = false;
  std::uint8_t lineStatus = kFossilTxRoom | kFossilTxEmpty;
  std::uint8_t modemStatus = kFossilDcd | kFossilAlwaysSet;
  std::uint16_t takeAnswer = 1;
  std::uint8_t rxChar = 'q';
  std::uint8_t rxStatus = 0;
  std::uint16_t rxSize = 2048, rxFree = 2000, txSize = 2048, txFree = 2048;
  std::uint8_t settingsByte = 0x23;
  std::vector<Registers> calls;
};
// Global because the interrupt service is a plain function without a context argument. SetUp
// resets it, so one test's answers do not reach the next.
Script script;

// Stores the registers before answering, so calls holds each request as it was sent rather than
// the reply. With present false the registers go back untouched, which the open must recognize as
// no driver.
void ScriptedFossil(Registers& regs) {
  script.calls.push_back(regs);
  if (!script.present) return;
  switch (regs.ah()) {
    case kFossilInit:
      regs.ax = kFossilSignature;
      break;
    case kFossilSetLine:
      if (!script.setLineUnchanged) regs.ax = script.setLineAnswer;
      break;
    case kFossilStatus:
      regs.SetAh(script.lineStatus);
      regs.SetAl(script.modemStatus);
      break;
    case kFossilReceiveWait:
      regs.SetAh(script.rxStatus);
      regs.SetAl(script.rxChar);
      break;
    case kFossilTransmitNoWait:
      regs.ax = script.takeAnswer;
      break;
    case kFossilDriverInfo: {
      // The caller passes its buffer as ES:DI with the length in CX. On a null result ASSERT_NE
      // returns from this function, so nothing is written through the pointer.
      std::uint8_t* block = FarResolve({regs.es, regs.di}, regs.cx);
      ASSERT_NE(block, nullptr);
      auto put16 = [block](int at, std::uint16_t v) {
        block[at] = static_cast<std::uint8_t>(v);
        block[at + 1] = static_cast<std::uint8_t>(v >> 8);
      };
      // The words go in low byte first. Bytes outside 8 to 15 and 18 keep whatever the caller's
      // buffer held, so a test can rely only on these fields.
      put16(8, script.rxSize);
      put16(10, script.rxFree);
      put16(12, script.txSize);
      put16(14, script.txFree);
      block[18] = script.settingsByte;
      break;
    }
    default:
      break;
  }
}

class FossilDriver : public ::testing::Test {
 protected:
  // The scripted service goes in before the serial layer starts, so any interrupt 14h call made
  // during startup or installation already reaches the script and not the previous service.
  void SetUp() override {
    script = Script{};
    saved = SetSoftwareInterrupt(kIntSerial, ScriptedFossil);
    SerialStartup();
    InstallFossilDriver();
  }
  void TearDown() override {
    // Frees the ports a test left open. The reference lets the loop clear the entry itself. A test
    // that puts a pointer to a local object in the table must take it out first, or it would be
    // deleted here.
    for (ComPort*& entry : PortTable) {
      if (entry != nullptr) {
        delete entry;
        entry = nullptr;
      }
    }
    SetSoftwareInterrupt(kIntSerial, saved);
  }
  // Opens with the driver's current settings, then forgets the calls the open made, so a test
  // counts and indexes only its own.
  ComPort* Open(std::uint8_t com = 2) {
    ComPort* p = nullptr;
    PortDriver.PortOpenKeep(p, com, 2048, 2078);
    script.calls.clear();
    return p;
  }
  SoftwareInterruptService saved = nullptr;
};

TEST_F(FossilDriver, OpenKeepFillsTheRecord) {
  script.settingsByte = 0x83;  // code 4: 1200 baud
  ComPort* p = nullptr;
  PortDriver.PortOpenKeep(p, 2, 2048, 2078);
  ASSERT_EQ(AsyncStatus, kStatusOk);
  ASSERT_NE(p, nullptr);
  // An assertion rather than an expectation, because the next lines index the first two calls.
  // Further calls are allowed.
  ASSERT_GE(script.calls.size(), 2u);
  EXPECT_EQ(script.calls[0].ah(), kFossilInit);
  EXPECT_EQ(script.calls[0].bx, 0);
  EXPECT_EQ(script.calls[0].dx, 2);
  EXPECT_EQ(script.calls[1].ah(), kFossilDriverInfo);
  // 21 bytes cover offsets 0 to 20, so the settings byte at 18 lies inside the block.
  EXPECT_EQ(script.calls[1].cx, 21);
  EXPECT_EQ(p->Options, 0xA077);
  // The sizes passed to the open, 2048 and 2078, do not reach the record, and neither do those the
  // driver reports.
  EXPECT_EQ(p->InSize, 65535);
  EXPECT_EQ(p->OutSize, 65535);
  EXPECT_EQ(p->ComNumber, 2);
  EXPECT_EQ(p->TableIndex, 9) << "the first free entry from 9 on";
  EXPECT_EQ(PortTable[9], p);
  // 0x83 is 100 00011 in binary: the top three bits are the rate code 4, and the low five give no
  // parity, one stop bit and eight data bits.
  EXPECT_EQ(p->Baud, 1200);
  EXPECT_EQ(p->Parity, 0);
  EXPECT_EQ(p->DataBits, 8);
  EXPECT_EQ(p->StopBits, 1);
  EXPECT_EQ(p->BufferedOutput, 0);
  EXPECT_EQ(p->InBuf, nullptr);
  EXPECT_EQ(p->ErrorProc, &NoErrorProc);
}

TEST_F(FossilDriver, OpenWithoutADriver) {
  script.present = false;
  // A non-null start value makes any write to the pointer visible, even one that only clears it.
  ComPort sentinel;
  ComPort* p = &sentinel;
  PortDriver.PortOpenKeep(p, 0, 2048, 2078);
  EXPECT_EQ(AsyncStatus, kStatusNoFossil);
  EXPECT_EQ(p, &sentinel) << "the caller's pointer is not touched";
  for (ComPort* entry : PortTable) EXPECT_EQ(entry, nullptr);
}

TEST_F(FossilDriver, OpenWithNoFreeEntryFromNine) {
  ComPort dummy;
  // The last index is kPortTableEntries itself. Entries 1 to 8 stay free, so the open has to fail
  // although the table is not full.
  for (int i = 9; i <= kPortTableEntries; ++i) PortTable[i] = &dummy;
  ComPort* p = nullptr;
  PortDriver.PortOpenKeep(p, 0, 2048, 2078);
  EXPECT_EQ(AsyncStatus, kStatusNoPortEntry);
  EXPECT_EQ(p, nullptr);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(PortTable[i], nullptr) << "entries 1-8 are not the driver's";
  // TearDown deletes whatever is still in the table, and dummy lives on the stack.
  for (int i = 9; i <= kPortTableEntries; ++i) PortTable[i] = nullptr;
}

// The byte sent is rate code, parity, stop bit and data bits from the top down. For 300 baud,
// parity 1, 8 bits and 2 stops it is 010 01 1 11, or 0x4F; parity 2 with 7 bits at 19200 gives 000
// 11 0 10, or 0x1A. Rates slightly off, such as 305 and 1201, get the code of 300 and 1200.
TEST_F(FossilDriver, SetLineBytes) {
  ComPort* p = Open();
  p->Baud = 2400;
  const struct {
    std::int32_t baud;
    std::uint8_t parity, dataBits, stopBits;
    std::uint16_t status;
    int settings;  // the line settings byte sent, or -1 for no call
  } cases[] = {
      {38400, 0, 8, 1, 0, 0x23}, {19200, 2, 7, 1, 0, 0x1A}, {300, 1, 8, 2, 0, 0x4F},    {305, 0, 8, 1, 0, 0x43},
      {9600, 0, 5, 1, 0, 0xE0},  {0, 0, 8, 1, 0, 0xA3},     {57600, 0, 8, 1, 8903, -1}, {9600, 3, 8, 1, 8907, -1},
      {9600, 4, 8, 1, 8907, -1}, {1201, 0, 8, 1, 0, 0x83},
  };
  for (const auto& c : cases) {
    script.calls.clear();
    // Set again for each case, because a successful call stores its rate. The baud 0 case relies
    // on it: 2400 has code 5, hence 0xA3.
    p->Baud = 2400;
    PortDriver.PortSetLine(p, c.baud, c.parity, c.dataBits, c.stopBits);
    EXPECT_EQ(AsyncStatus, c.status) << c.baud;
    if (c.settings < 0) {
      EXPECT_TRUE(script.calls.empty()) << c.baud << ": nothing is sent";
      continue;
    }
    ASSERT_EQ(script.calls.size(), 1u) << c.baud;
    EXPECT_EQ(script.calls[0].ah(), kFossilSetLine);
    EXPECT_EQ(script.calls[0].al(), c.settings) << c.baud;
    // The record keeps the rate as asked, not as coded: 1201 is stored although the code for 1200
    // went out.
    EXPECT_EQ(p->Baud, c.baud == 0 ? 2400 : c.baud) << "baud 0 keeps the rate";
  }
}

TEST_F(FossilDriver, SetLineRefusedWhenAxComesBackUnchanged) {
  ComPort* p = Open();
  script.setLineUnchanged = true;
  PortDriver.PortSetLine(p, 9600, 0, 8, 1);
  EXPECT_EQ(AsyncStatus, kStatusFossilLineRefused);
}

TEST_F(FossilDriver, OpenWithLineSettingsThatFail) {
  ComPort* p = nullptr;
  PortDriver.PortOpen(p, 1, 12345, 0, 8, 1, 100, 100, 0x0077);
  EXPECT_EQ(AsyncStatus, kStatusFossilBadBaud);
  EXPECT_EQ(p, nullptr);
  // A failed open must leave neither a pointer nor a table entry. The open that follows on the
  // same port shows that the failure does not block it.
  for (ComPort* entry : PortTable) EXPECT_EQ(entry, nullptr);
  PortDriver.PortOpen(p, 1, 9600, 0, 8, 1, 100, 100, 0x0033 | kOptionInternal);
  ASSERT_EQ(AsyncStatus, kStatusOk);
  EXPECT_EQ(p->Options, 0x0033) << "the internal bit keeps its value";
}

TEST_F(FossilDriver, GetLineFromTheDriverIgnoresItsFrame) {
  ComPort* p = Open();
  script.settingsByte = 0x1F;  // 19200, even parity, two stop bits, eight data bits
  std::int32_t baud = 0;
  // The start values all differ from the expected ones, so each check proves that the call wrote
  // its output.
  std::uint8_t parity = 9, dataBits = 0, stopBits = 0;
  PortDriver.PortGetLine(p, baud, parity, dataBits, stopBits, true);
  // The port was opened while the script reported 0x23, which is 38400, so 19200 can only come
  // from asking the driver again. Of 0x1F only the top three bits count; the frame is reported as
  // 8 bits, no parity, one stop.
  EXPECT_EQ(baud, 19200);
  EXPECT_EQ(parity, 0);
  EXPECT_EQ(dataBits, 8);
  EXPECT_EQ(stopBits, 1);
}

TEST_F(FossilDriver, CharactersBothWays) {
  ComPort* p = Open();
  script.lineStatus = kFossilDataReady | kFossilTxRoom;
  EXPECT_TRUE(PortCharReady(p));
  EXPECT_TRUE(PortTransReady(p));
  std::uint8_t ch = 0;
  PortGetChar(p, ch);
  EXPECT_EQ(AsyncStatus, kStatusOk);
  EXPECT_EQ(ch, 'q');
  PortPutChar(p, 'z');
  EXPECT_EQ(AsyncStatus, kStatusOk);
  EXPECT_EQ(script.calls.back().ah(), kFossilTransmitNoWait);
  EXPECT_EQ(script.calls.back().al(), 'z');
  script.takeAnswer = 0;
  PortPutChar(p, 'z');
  EXPECT_EQ(AsyncStatus, kStatusTxFull);
  // A nonzero receive status turns the character into 0xFF with an error, even though the script
  // still supplies 'q'.
  script.rxStatus = 0x07;
  PortGetChar(p, ch);
  EXPECT_EQ(AsyncStatus, kStatusFossilRxError);
  EXPECT_EQ(ch, 0xFF);
  // With the data ready bit clear the call reports no character and leaves ch alone. The cleared
  // room bit also makes the transmit check fail.
  script.lineStatus = 0;
  ch = 'k';
  PortGetChar(p, ch);
  EXPECT_EQ(AsyncStatus, kStatusFossilNoChar);
  EXPECT_EQ(ch, 'k') << "no character is written";
  EXPECT_FALSE(PortTransReady(p));
}

TEST_F(FossilDriver, CarrierIsAskedEveryTime) {
  ComPort* p = Open();
  EXPECT_TRUE(PortCarrier(p));
  // Carrier drops between the two questions. A cached status would still say true and leave one
  // call instead of two.
  script.modemStatus = kFossilAlwaysSet;
  EXPECT_FALSE(PortCarrier(p));
  EXPECT_EQ(p->ModemStatus, kFossilAlwaysSet);
  EXPECT_EQ(script.calls.size(), 2u);
}

TEST_F(FossilDriver, OperationsTheInterfaceDoesNotOffer) {
  ComPort* p = Open();
  // Both start false, so the true values show that the call fills its outputs even while it
  // reports an error.
  bool dtr = false, rts = false;
  PortDriver.PortGetModem(p, dtr, rts);
  EXPECT_EQ(AsyncStatus, kStatusFossilNoSuchCall);
  EXPECT_TRUE(dtr);
  EXPECT_TRUE(rts);
  PortDriver.PortSendBreak(p);
  EXPECT_EQ(AsyncStatus, kStatusFossilNoSuchCall);
  PortDriver.PortSetFlowChars(p, 1, 2, true);
  EXPECT_EQ(AsyncStatus, kStatusFossilNoSuchCall);
  // Cleared because the calls before left the same status, which would hide a call that sets none.
  AsyncStatus = 0;
  PortDriver.PortSetHardware(1, 0x3F8, 4, 0x0C);
  EXPECT_EQ(AsyncStatus, kStatusFossilNoSuchCall);
  // An arbitrary marker: any of the four calls below that set a status, even kStatusOk, would
  // overwrite it.
  AsyncStatus = 1234;
  UartState state;
  PortDriver.PortSaveState(p, state);
  PortDriver.PortRestoreState(p, state);
  PortDriver.PortActivate(p, true);
  PortDriver.PortDeactivate(p, true);
  EXPECT_EQ(AsyncStatus, 1234) << "these do nothing at all";
  std::uint8_t ch = 0;
  PortDriver.PortPeekChar(p, ch, 0);
  EXPECT_EQ(AsyncStatus, kStatusNotSupported);
  PortDriver.PortStartTransmit(p);
  EXPECT_EQ(AsyncStatus, kStatusNotSupported);
  EXPECT_TRUE(script.calls.empty());
}

// Each change sends one byte combining both kinds of flow control, so setting one must not lose
// the other. Software flow sends 0x09, hardware flow adds 0x02 for 0x0B, software off leaves 0x02,
// and hardware off leaves 0.
TEST_F(FossilDriver, FlowControlBits) {
  ComPort* p = Open();
  PortDriver.PortSetHardwareFlow(p, true, 0, 0, 0x02);
  EXPECT_EQ(AsyncStatus, kStatusFossilBadHwFlow);
  EXPECT_TRUE(script.calls.empty());
  PortDriver.PortSetSoftwareFlow(p, true, 0, 0, 0x03);
  EXPECT_EQ(script.calls.back().al(), 0x09);
  PortDriver.PortSetHardwareFlow(p, true, 0, 0, 0x0A);
  EXPECT_EQ(script.calls.back().al(), 0x0B);
  EXPECT_EQ(PortDriver.PortHardwareFlowState(p), kFlowOn);
  PortDriver.PortSetSoftwareFlow(p, false, 0, 0, 0);
  EXPECT_EQ(script.calls.back().al(), 0x02);
  EXPECT_EQ(PortDriver.PortSoftwareFlowState(p), kFlowOff);
  PortDriver.PortSetHardwareFlow(p, false, 0, 0, 0);
  EXPECT_EQ(script.calls.back().al(), 0x00);
  EXPECT_EQ(PortDriver.PortHardwareFlowState(p), kFlowOff);
}

// Used space is size minus free, so 2048 - 1800 gives 248. Without option bit 0x4000 the free
// count is reported as 65535 or 0 by how empty the buffer is; with it the number is exact. Bit
// 0x8000 makes 2047 free count as an empty buffer, 2048 free and 0 used.
TEST_F(FossilDriver, BufferStatus) {
  ComPort* p = Open();
  const struct {
    std::uint16_t options, txFree;
    std::uint16_t wantTxFree, wantTxUsed;
  } cases[] = {
      {0xA077, 2000, 65535, 48},  // 97 % free counts as all free
      {0xA077, 1800, 0, 248},     // 87 %
      {0xE077, 1800, 1800, 248},  // the exact count
      {0xE077, 2047, 2048, 0},    // the reserved byte
      {0x6077, 2047, 2047, 1},
  };
  for (const auto& c : cases) {
    p->Options = c.options;
    script.txFree = c.txFree;
    std::uint16_t rxFree = 0, txFree = 0, rxUsed = 0, txUsed = 0;
    PortDriver.PortBufferStatus(p, rxFree, txFree, rxUsed, txUsed);
    EXPECT_EQ(rxFree, 2000);
    EXPECT_EQ(rxUsed, 48);
    EXPECT_EQ(txFree, c.wantTxFree) << c.txFree;
    EXPECT_EQ(txUsed, c.wantTxUsed) << c.txFree;
  }
}

TEST_F(FossilDriver, FlushAndModemAndClose) {
  ComPort* p = Open();
  // A marker value that shows the flushes leave the status as it was.
  AsyncStatus = 77;
  PortFlushInput(p);
  PortFlushOutput(p);
  EXPECT_EQ(AsyncStatus, 77);
  ASSERT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(script.calls[0].ah(), kFossilPurgeInput);
  EXPECT_EQ(script.calls[1].ah(), kFossilPurgeOutput);
  PortDriver.PortSetModem(p, false, true);
  EXPECT_EQ(script.calls.back().ah(), kFossilSetDtr);
  EXPECT_EQ(script.calls.back().al(), 0);
  // The true second argument appears in the record as 0x02, while the false first one goes to the
  // driver as AL 0.
  EXPECT_EQ(p->ModemControl, 0x02);
  // Read before the close, which sets p to null.
  std::uint8_t entry = p->TableIndex;
  PortDriver.PortClose(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(PortTable[entry], nullptr);
  EXPECT_EQ(script.calls.back().ah(), kFossilDeinit);
  PortDriver.PortClose(p);
  EXPECT_EQ(AsyncStatus, kStatusOk) << "closing nothing is no error";
}

// Model 0xFC is decided by the submodel: 0x04 is a PS/2, while 0x00, 0x03 and 0x84 are not. Model
// 0xF8 counts without that, but only when the BIOS table is present, as the last case shows.
TEST(Ps2Machine, ModelAndSubmodel) {
  const struct {
    std::uint8_t model, submodel;
    bool table, ps2;
  } cases[] = {
      {0xFC, 0x00, true, false}, {0xFC, 0x03, true, false}, {0xFC, 0x04, true, true},  {0xFC, 0x84, true, false},
      {0xF8, 0x00, true, true},  {0xFE, 0x00, true, false}, {0xFF, 0x00, true, false}, {0xF8, 0x00, false, false},
  };
  for (const auto& c : cases) {
    BiosSetModel(c.model, c.submodel, c.table);
    EXPECT_EQ(IsPS2Machine(), c.ps2) << std::hex << int(c.model) << " " << int(c.submodel);
  }
  // The model is global state, so it is put back for the tests that follow.
  BiosReset();
  EXPECT_FALSE(IsPS2Machine()) << "the default machine is AT class";
}

}  // namespace
