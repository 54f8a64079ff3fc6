// The UART driver on the virtual PC: open and close with the chip as found,
// the COM tables, line control, the interrupt handler with both kinds of
// flow control, and the ring buffers, with the caller's side on an
// in-memory cable.
#include <gtest/gtest.h>

#include <string>

#include "platform/bios/memory.h"
#include "platform/vpc/memory_wire.h"
#include "platform/vpc/uart_16550.h"
#include "platform/vpc/uart_8250_regs.h"
#include "platform/vpc/vpc.h"
#include "serial/port.h"
#include "serial/uart.h"
#include "tests/support/machine_fixture.h"

namespace {

// The flow states are numbers the callers of the port table read; the
// names stand for these values.
static_assert(kFlowOff == 0 && kFlowOn == 1 && kFlowBlocked == 2 && kFlowHeld == 3 && kFlowHeldAndBlocked == 4);

MemoryLine& Far(std::uint8_t com = 0) { return MemoryLines[com]; }

class UartDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    StartMachineOnMemoryWire();
    BiosReset();
    ResetComTables();
    SerialStartup();
    InstallUartDriver();
  }
  void TearDown() override {
    for (int i = 1; i <= kPortTableEntries; ++i) {
      if (PortTable[i] != nullptr) PortTable[i]->CloseProc(PortTable[i]);
    }
    VpcSetWire(nullptr);
    VpcSetClock(nullptr);
    VpcReset();
  }
  ComPort* OpenKeep(std::uint8_t com = 0, std::uint16_t in = 2048, std::uint16_t out = 2078) {
    ComPort* p = nullptr;
    PortDriver.PortOpenKeep(p, com, in, out);
    return p;
  }
  // Lets the machine run: the wire is visited and interrupts are delivered.
  // A millisecond a round, some eleven characters at 115200 baud.
  void Run(int rounds = 4) { RunLine(rounds * 1000); }
  std::string Drain(ComPort* p) {
    std::string got;
    while (PortCharReady(p)) {
      std::uint8_t ch = 0;
      PortGetChar(p, ch);
      got += static_cast<char>(ch);
    }
    return got;
  }
};

TEST_F(UartDriver, OpenKeepTakesTheChipAsTheBbsLeftIt) {
  VpcUartSettings settings = VpcDefaultUartSettings(0x3F8);
  settings.handoverLcr = 0x1A;    // 7 data bits, even parity, 1 stop bit
  settings.handoverDivisor = 12;  // 9600 baud
  settings.handoverMcr = 0x03;
  VpcConfigureUart(0x3F8, settings);
  std::uint32_t biosVector = GetIntVec(0x0C);
  ComPort* p = OpenKeep();
  ASSERT_EQ(AsyncStatus, kStatusOk);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->BaseAddr, 0x3F8);
  EXPECT_EQ(p->Irq, 4);
  EXPECT_EQ(p->Vector, 0x0C);
  EXPECT_EQ(p->TableIndex, 1);
  EXPECT_EQ(p->IsrSlot, 1);
  EXPECT_EQ(p->Options, 0x0077);
  EXPECT_EQ(p->Baud, 9600);
  EXPECT_EQ(p->Parity, 2);
  EXPECT_EQ(p->DataBits, 7);
  EXPECT_EQ(p->StopBits, 1);
  EXPECT_EQ(p->IerValue, kIerActive);
  EXPECT_EQ(PortIn(0x3F9), kIerActive);
  EXPECT_EQ(PortIn(0x3FC) & kMcrOut2, kMcrOut2) << "OUT2 connects the chip's interrupt";
  EXPECT_EQ(PortIn(0x21) & 0x10, 0) << "IRQ 4 unmasked";
  EXPECT_NE(GetIntVec(0x0C), biosVector) << "the vector is hooked";
  EXPECT_EQ(p->SavedState.vector, biosVector);
  EXPECT_EQ(p->SavedState.dll, 12);
  EXPECT_EQ(p->SavedState.lcr, 0x1A);
}

TEST_F(UartDriver, ComTablesAndCom34Choice) {
  const struct {
    std::uint8_t com;
    std::uint16_t base;
    std::uint8_t irq;
  } cases[] = {{1, 0x2F8, 3},  {4, 0x4220, 3}, {5, 0x4228, 3}, {6, 0x5220, 3},
               {7, 0x5228, 3}, {2, 0x3E8, 4},  {3, 0x2E8, 3}};
  for (const auto& c : cases) {
    ComPort* p = OpenKeep(c.com);
    ASSERT_EQ(AsyncStatus, kStatusOk) << int(c.com);
    EXPECT_EQ(p->BaseAddr, c.base) << int(c.com);
    EXPECT_EQ(p->Irq, c.irq) << int(c.com);
    PortDriver.PortClose(p);
  }
  // A PS/2-class machine has COM3 elsewhere, and the choice stays.
  BiosSetModel(0xFC, 0x04, true);
  ComPort* p = OpenKeep(2);
  ASSERT_EQ(AsyncStatus, kStatusOk);
  EXPECT_EQ(p->BaseAddr, 0x3220);
  EXPECT_EQ(p->Irq, 3);
  EXPECT_EQ(ComBaseAddr[2], 0x3220);
  PortDriver.PortClose(p);
}

TEST_F(UartDriver, OpenFailures) {
  const struct {
    const char* name;
    std::uint8_t com;
    std::uint16_t in, out;
    std::uint16_t status;
  } cases[] = {
      {"receive 9", 0, 9, 100, kStatusBadPortArgs},  {"transmit 65522", 0, 100, 65522, kStatusBadPortArgs},
      {"COM9", 8, 100, 100, kStatusBadPortArgs},     {"receive 10", 0, 10, 10, kStatusOk},
      {"receive 65521", 0, 65521, 65521, kStatusOk},
  };
  for (const auto& c : cases) {
    ComPort* p = OpenKeep(c.com, c.in, c.out);
    EXPECT_EQ(AsyncStatus, c.status) << c.name;
    EXPECT_EQ(p == nullptr, c.status != kStatusOk) << c.name;
    if (p != nullptr) PortDriver.PortClose(p);
  }
  VpcUartSettings absent = VpcDefaultUartSettings(0x2F8);
  absent.model = VpcUartModel::kAbsent;
  VpcConfigureUart(0x2F8, absent);
  ComPort* p = OpenKeep(1);
  EXPECT_EQ(AsyncStatus, kStatusNoUart);
  EXPECT_EQ(p, nullptr);
  for (ComPort* entry : PortTable) EXPECT_EQ(entry, nullptr);
}

TEST_F(UartDriver, NinthPortFindsNoSlot) {
  ComPort* ports[8] = {};
  for (int i = 0; i < 8; ++i) {
    ports[i] = OpenKeep(static_cast<std::uint8_t>(i));
    ASSERT_EQ(AsyncStatus, kStatusOk) << i;
    EXPECT_EQ(ports[i]->IsrSlot, i + 1);
  }
  ComPort* ninth = OpenKeep(0);
  EXPECT_EQ(AsyncStatus, kStatusNoPortEntry);
  EXPECT_EQ(ninth, nullptr);
}

TEST_F(UartDriver, LineSettings) {
  ComPort* p = OpenKeep();
  const struct {
    std::int32_t baud;
    std::uint8_t parity, dataBits, stopBits;
    std::uint16_t status;
    int divisor;  // -1: unchanged
    std::uint8_t lcr;
  } cases[] = {
      {2400, 0, 8, 1, 0, 48, 0x03},       {38400, 2, 7, 2, 0, 3, 0x1E}, {110, 1, 5, 1, 0, 1047, 0x08},
      {115200, 3, 6, 1, 0, 1, 0x29},      {0, 4, 8, 1, 0, -1, 0x3B},    {109, 0, 8, 1, 18903, -1, 0x3B},
      {115201, 0, 8, 1, 18903, -1, 0x3B},
  };
  int divisor = 12;
  for (const auto& c : cases) {
    PortDriver.PortSetLine(p, c.baud, c.parity, c.dataBits, c.stopBits);
    EXPECT_EQ(AsyncStatus, c.status) << c.baud;
    if (c.divisor >= 0) divisor = c.divisor;
    std::int32_t baud = 0;
    std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
    PortDriver.PortGetLine(p, baud, parity, dataBits, stopBits, true);
    EXPECT_EQ(baud, 115200 / divisor) << c.baud;
    EXPECT_EQ(PortIn(0x3FB), c.lcr) << c.baud;
  }
}

TEST_F(UartDriver, DivisorZeroReadsAsFullSpeed) {
  VpcUartSettings settings = VpcDefaultUartSettings(0x3F8);
  settings.handoverDivisor = 0;
  VpcConfigureUart(0x3F8, settings);
  ComPort* p = OpenKeep();
  EXPECT_EQ(p->Baud, 115200);
}

TEST_F(UartDriver, ChipTypes) {
  const struct {
    VpcUartModel model;
    UartType type;
  } cases[] = {{VpcUartModel::k8250B, UartType::U8250B},
               {VpcUartModel::k16450, UartType::U16450},
               {VpcUartModel::k16550, UartType::U16550},
               {VpcUartModel::k16550A, UartType::U16550A},
               {VpcUartModel::kAbsent, UartType::None}};
  for (const auto& c : cases) {
    VpcUartSettings settings = VpcDefaultUartSettings(0x2F8);
    settings.model = c.model;
    VpcConfigureUart(0x2F8, settings);
    EXPECT_EQ(UartDetectType(0x2F8, true), c.type) << UartTypeName(c.type);
  }
  VpcUartSettings b = VpcDefaultUartSettings(0x2F8);
  b.model = VpcUartModel::k8250B;
  VpcConfigureUart(0x2F8, b);
  ComPort* p = OpenKeep(1);
  ASSERT_EQ(AsyncStatus, kStatusOk);
  EXPECT_EQ(p->Is8250B, 1);
}

TEST_F(UartDriver, CloseRestoresTheChipAndLeavesDtrUp) {
  VpcUartSettings settings = VpcDefaultUartSettings(0x3F8);
  settings.handoverLcr = 0x07;
  settings.handoverDivisor = 6;
  settings.handoverMcr = 0x03;
  VpcConfigureUart(0x3F8, settings);
  Far().dtr = Far().rts = true;  // the line as the BBS left it
  PortOut(0x3FA, 0x81);          // FIFO on, as the BBS left it
  std::uint8_t ier = PortIn(0x3F9), mcr = PortIn(0x3FC), lcr = PortIn(0x3FB), iir = PortIn(0x3FA);
  std::uint32_t vector = GetIntVec(0x0C);
  ComPort* p = OpenKeep();
  PortDriver.PortSetLine(p, 2400, 0, 8, 1);
  PortClearOptions(p, kOptionDropOnClose);
  PortDriver.PortClose(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(PortTable[1], nullptr);
  EXPECT_EQ(PortIn(0x3F9), ier);
  EXPECT_EQ(PortIn(0x3FC), mcr);
  Run();
  EXPECT_TRUE(Far().dtr) << "no hang-up";
  EXPECT_EQ(PortIn(0x3FB), lcr);
  EXPECT_EQ(PortIn(0x3FA) & 0xC0, iir & 0xC0) << "the FIFO as found";
  PortOut(0x3FB, lcr | 0x80);
  EXPECT_EQ(PortIn(0x3F8), 6);
  EXPECT_EQ(PortIn(0x3F9), 0);
  PortOut(0x3FB, lcr);
  EXPECT_EQ(GetIntVec(0x0C), vector);
  EXPECT_EQ(PortIn(0x21) & 0x10, 0x10) << "IRQ masked again";
  // With the hang-up option the close drops DTR.
  p = OpenKeep();
  PortDriver.PortClose(p);
  Run();
  EXPECT_FALSE(Far().dtr);
}

TEST_F(UartDriver, ReceivesUnderInterrupts) {
  ComPort* p = OpenKeep();
  MemoryLineSend(0, "hello, caller");
  Run();
  EXPECT_EQ(Drain(p), "hello, caller");
  std::uint8_t ch = 7;
  PortGetChar(p, ch);
  EXPECT_EQ(AsyncStatus, kStatusNoChar);
  EXPECT_EQ(ch, 0xFF);
}

TEST_F(UartDriver, SendsUnderInterrupts) {
  ComPort* p = OpenKeep();
  std::string text = "The Duskmire awaits.\r\n";
  for (char c : text) PortPutChar(p, static_cast<std::uint8_t>(c));
  Run(8);
  EXPECT_EQ(Far().sent, text);
  EXPECT_EQ(p->OutCount, 0);
  EXPECT_EQ(p->TxIntEnabled, 0) << "the transmit interrupt is off once the queue is empty";
}

TEST_F(UartDriver, SmallReceiveRingOverflows) {
  ComPort* p = OpenKeep(0, 10, 10);
  MemoryLineSend(0, "abcdefghijkl");
  Run();
  EXPECT_TRUE(PortCharReady(p));
  std::uint16_t rxFree = 1, txFree = 0, rxUsed = 0, txUsed = 0;
  PortDriver.PortBufferStatus(p, rxFree, txFree, rxUsed, txUsed);
  EXPECT_EQ(rxFree, 0);
  EXPECT_EQ(rxUsed, 10);
  EXPECT_EQ(p->InOverflows, 2);
  std::uint8_t ch = 0;
  PortGetChar(p, ch);
  EXPECT_EQ(ch, 'a') << "the oldest character";
  EXPECT_EQ(AsyncStatus, kStatusTxFull) << "12921: characters were lost";
  PortGetChar(p, ch);
  EXPECT_EQ(AsyncStatus, kStatusOk) << "reported once";
}

TEST_F(UartDriver, PeekPositions) {
  ComPort* p = OpenKeep(0, 10, 10);
  MemoryLineSend(0, "xyz");
  Run();
  std::uint8_t ch = 0;
  PortDriver.PortPeekChar(p, ch, 1);
  EXPECT_EQ(ch, 'x');
  PortDriver.PortPeekChar(p, ch, 3);
  EXPECT_EQ(ch, 'z');
  PortDriver.PortPeekChar(p, ch, 4);
  EXPECT_EQ(ch, 0xFF);
  EXPECT_EQ(AsyncStatus, kStatusNoChar);
  EXPECT_EQ(p->InCount, 3) << "peeking takes nothing";
}

TEST_F(UartDriver, RingsWrapInOrder) {
  ComPort* p = OpenKeep(0, 10, 10);
  std::string all;
  for (int round = 0; round < 5; ++round) {
    std::string chunk = std::string(7, static_cast<char>('a' + round));
    MemoryLineSend(0, chunk);
    Run();
    all += Drain(p);
  }
  EXPECT_EQ(all, "aaaaaaabbbbbbbcccccccdddddddeeeeeee");
}

TEST_F(UartDriver, FullTransmitRingRefuses) {
  ComPort* p = OpenKeep(0, 10, 10);
  Far().room = 0;  // the caller takes nothing
  for (int i = 0; i < 20; ++i) PortPutChar(p, 'q');
  EXPECT_FALSE(PortTransReady(p));
  std::uint16_t count = p->OutCount;
  PortPutChar(p, 'r');
  EXPECT_EQ(AsyncStatus, kStatusTxFull);
  EXPECT_EQ(p->OutCount, count);
}

TEST_F(UartDriver, XoffFromTheRemoteStopsSending) {
  ComPort* p = OpenKeep();
  PortDriver.PortSetSoftwareFlow(p, true, 100, 50, 0x02);
  MemoryLineSend(0, "\x13");
  Run();
  for (char c : std::string("held")) PortPutChar(p, static_cast<std::uint8_t>(c));
  Run(8);
  EXPECT_EQ(Far().sent, "");
  EXPECT_EQ(PortDriver.PortSoftwareFlowState(p), kFlowBlocked);
  MemoryLineSend(0, "\x11");
  Run(8);
  EXPECT_EQ(Far().sent, "held");
  EXPECT_FALSE(PortCharReady(p)) << "neither control character reaches the ring";
}

// A held queue started again from outside the handler: the transmit
// interrupt that the first character raises at once must find that
// character already taken from the queue and the block lifted, or it
// switches the transmitter off (or sends the character twice).
TEST_F(UartDriver, ARestartOutsideTheHandlerSendsTheWholeQueue) {
  {
    ComPort* p = OpenKeep();
    PortDriver.PortSetSoftwareFlow(p, true, 100, 50, 0x02);
    MemoryLineSend(0, "\x13");
    Run();
    for (char c : std::string("held")) PortPutChar(p, static_cast<std::uint8_t>(c));
    Run(8);
    ASSERT_EQ(Far().sent, "");
    PortDriver.PortSetFlowChars(p, 0x11, 0x13, true);
    Run(8);
    EXPECT_EQ(Far().sent, "held") << "restarted through the flow characters";
    EXPECT_EQ(p->OutCount, 0);
    PortDriver.PortClose(p);
  }
  {
    ComPort* p = OpenKeep(1);
    PortDriver.PortSetHardwareFlow(p, true, 0, 0, 0x08);
    Far(1).modemStatus = kMsrDsr | kMsrDcd;  // CTS low
    Run();
    for (char c : std::string("wait")) PortPutChar(p, static_cast<std::uint8_t>(c));
    Run(8);
    ASSERT_EQ(Far(1).sent, "");
    PortDriver.PortSetHardwareFlow(p, false, 0, 0, 0);
    PortDriver.PortStartTransmit(p);
    Run(8);
    EXPECT_EQ(Far(1).sent, "wait") << "restarted with hardware flow switched off";
    EXPECT_EQ(p->OutCount, 0);
  }
}

TEST_F(UartDriver, XoffThrottlesTheRemoteOnceAtTheFullMark) {
  ComPort* p = OpenKeep(0, 200, 200);
  PortDriver.PortSetSoftwareFlow(p, true, 100, 50, 0x01);
  MemoryLineSend(0, std::string(100, 'a'));
  Run(10);
  EXPECT_EQ(Far().sent.find('\x13'), std::string::npos) << "not before the 101st character";
  MemoryLineSend(0, std::string(20, 'b'));
  Run(10);
  EXPECT_EQ(Far().sent, "\x13") << "one XOFF";
  EXPECT_EQ(PortDriver.PortSoftwareFlowState(p), kFlowHeld);
  std::uint8_t ch = 0;
  for (int i = 0; i < 71; ++i) PortGetChar(p, ch);
  Run();
  EXPECT_EQ(Far().sent, "\x13\x11") << "XON once below the resume mark";
}

TEST_F(UartDriver, CtsHoldsSendingUntilItRises) {
  ComPort* p = OpenKeep();
  PortDriver.PortSetHardwareFlow(p, true, 0, 0, 0x08);
  Far().modemStatus = kMsrDsr | kMsrDcd;  // CTS low
  Run();
  for (char c : std::string("wait")) PortPutChar(p, static_cast<std::uint8_t>(c));
  Run(8);
  EXPECT_EQ(Far().sent, "");
  EXPECT_EQ(PortDriver.PortHardwareFlowState(p), kFlowBlocked);
  Far().modemStatus = kMsrCts | kMsrDsr | kMsrDcd;
  Run(8);
  EXPECT_EQ(Far().sent, "wait") << "the modem status interrupt restarts the queue";
}

TEST_F(UartDriver, FlushWithAnXoffOutstandingQueuesXon) {
  ComPort* p = OpenKeep(0, 200, 200);
  PortDriver.PortSetSoftwareFlow(p, true, 20, 10, 0x01);
  MemoryLineSend(0, std::string(30, 'a'));
  Run(10);
  ASSERT_EQ(Far().sent, "\x13");
  PortFlushInput(p);
  Run(8);
  EXPECT_EQ(Far().sent, "\x13\x11");
  EXPECT_FALSE(PortCharReady(p));
}

TEST_F(UartDriver, FifoBurstInOneInterrupt) {
  ComPort* p = OpenKeep();
  UartSetFifo(p->BaseAddr, true, 14);
  std::uint32_t before = VpcStats.delivered;
  MemoryLineSend(0, std::string(14, 'f'));
  RunChars(14);
  EXPECT_EQ(Drain(p), std::string(14, 'f'));
  EXPECT_EQ(VpcStats.delivered - before, 1u);
}

// Input that keeps coming while the handler runs holds it past its bound of
// rounds; it returns with a source still pending and must leave the chip
// able to interrupt again, also on an 8250B, which is otherwise not
// re-armed.  Characters with line errors take two rounds each.  The
// machine reaches no poll point while the whole burst crosses the line, so
// the handler finds every character of it due at once.
TEST_F(UartDriver, ALongBurstIsAllReceivedOnEveryChip) {
  for (VpcUartModel model : {VpcUartModel::k8250B, VpcUartModel::k16450, VpcUartModel::k16550A}) {
    VpcUartSettings settings = VpcDefaultUartSettings(0x2F8);
    settings.model = model;
    VpcConfigureUart(0x2F8, settings);
    Far(1).incoming.clear();  // what an earlier chip left unread
    ComPort* p = OpenKeep(1);
    ASSERT_EQ(AsyncStatus, kStatusOk);
    const std::string burst(300, 'b');
    MemoryLineSend(1, burst);
    for (int i = 0; i < 40; ++i) Far(1).incoming.push_back(WireChar{'e', kLsrParityError});
    VpcPoll();
    machineNow += 400 * VpcUartCharTime(*VpcUartAt(0x2F8));
    VpcPoll();
    EXPECT_EQ(Drain(p), burst + std::string(40, 'e')) << static_cast<int>(model);
    PortDriver.PortClose(p);
  }
}

// A paste larger than the receive ring, handed to the line at once: the
// chip delivers it at the line's rate, so a reader that keeps up, as the
// door's key wait does, gets every character in order without an error
// status (the door would show "LineError" and flush the ring), and never
// sooner than the line allows.
TEST_F(UartDriver, APasteLargerThanTheRingArrivesWhole) {
  const double charMicros = 10 * 1e6 / 115200;  // 8N1 at 115200 baud, as the BBS hands the chip over
  for (std::uint8_t fifoLevel : {0, 14}) {
    SCOPED_TRACE(static_cast<int>(fifoLevel));
    MemoryLinesReset();
    ComPort* p = OpenKeep();  // the door's ring sizes
    ASSERT_EQ(AsyncStatus, kStatusOk);
    if (fifoLevel != 0) UartSetFifo(p->BaseAddr, true, fifoLevel);
    std::string paste;
    for (int i = 0; i < 8192; ++i) paste += static_cast<char>(' ' + (i * 7) % 95);
    MemoryLineSend(0, paste);
    const std::int64_t start = machineNow;
    std::string got;
    int errors = 0;
    bool tooSoon = false;
    for (int round = 0; round < 2000 && got.size() < paste.size(); ++round) {
      Run(1);
      while (PortCharReady(p)) {
        std::uint8_t ch = 0;
        PortGetChar(p, ch);
        if (AsyncStatus != kStatusOk) ++errors;
        got += static_cast<char>(ch);
      }
      if (static_cast<double>(got.size()) > static_cast<double>(machineNow - start) / charMicros + 1) tooSoon = true;
    }
    EXPECT_EQ(got, paste);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(p->InOverflows, 0);
    EXPECT_FALSE(tooSoon) << "faster than the line";
    PortDriver.PortClose(p);
  }
}

// Flow control on a paste: the driver holds the caller at its full mark
// (RTS down, or an XOFF) and lets go below the resume mark; a far end that
// obeys stops within the few characters it has under way, so a reader that
// waits loses nothing.
TEST_F(UartDriver, FlowControlHoldsAPasteAtTheFullMark) {
  struct Case {
    const char* name;
    bool hardware;
    std::uint16_t options;
  };
  const Case cases[] = {{"RTS", true, 0x02}, {"XON/XOFF", false, 0x01}};
  constexpr std::size_t kInFlight = 4;  // what the far end has under way when it is told to stop
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLinesReset();
    Far().dtr = Far().rts = true;  // the line as the BBS left it
    ComPort* p = OpenKeep(0, 200, 200);
    ASSERT_EQ(AsyncStatus, kStatusOk);
    if (c.hardware) {
      PortDriver.PortSetHardwareFlow(p, true, 100, 50, c.options);
    } else {
      PortDriver.PortSetSoftwareFlow(p, true, 100, 50, c.options);
    }
    ASSERT_EQ(AsyncStatus, kStatusOk);
    std::string paste;
    for (int i = 0; i < 1000; ++i) paste += static_cast<char>('a' + i % 26);
    std::size_t fed = 0;
    auto mayGoOn = [&] {
      if (c.hardware) return Far().rts;
      const std::size_t flow = Far().sent.find_last_of("\x11\x13");
      return flow == std::string::npos || Far().sent[flow] == '\x11';
    };
    // Each millisecond the far end tops up what it has under way, while
    // the port lets it.
    auto run = [&](int ms) {
      for (int i = 0; i < ms; ++i) {
        while (mayGoOn() && fed < paste.size() && Far().incoming.size() < kInFlight) {
          MemoryLineSend(0, paste.substr(fed++, 1));
        }
        Run(1);
      }
    };
    run(50);  // nobody reads
    EXPECT_FALSE(mayGoOn()) << "held at the full mark";
    EXPECT_GE(p->InCount, 100);
    EXPECT_LE(p->InCount, 100 + kInFlight + 1);
    std::string got;
    for (int round = 0; round < 400 && got.size() < paste.size(); ++round) {
      while (PortCharReady(p)) {
        std::uint8_t ch = 0;
        PortGetChar(p, ch);
        EXPECT_EQ(AsyncStatus, kStatusOk);
        got += static_cast<char>(ch);
      }
      run(1);
    }
    EXPECT_EQ(got, paste);
    EXPECT_EQ(p->InOverflows, 0);
    PortDriver.PortClose(p);
  }
}

// A transmit started outside the chain of transmit interrupts, while the
// holding register still holds a character the line has not taken: the
// character waits in the queue until the chip can take it, and nothing is
// written over the one in the chip.  Flow characters go out once each,
// ahead of the queued data, in the order flow control needs them.
TEST_F(UartDriver, ACharacterWaitsForTheHoldingRegister) {
  struct Case {
    const char* name;
    std::uint8_t swFlow;   // PortSetSoftwareFlow options, 0 for none
    std::string incoming;  // what the caller sends while the line takes nothing
    bool dsrToggles;       // a modem status change while the line takes nothing
    const char* flowSent;  // the flow characters that must reach the caller, in order
  };
  const Case cases[] = {
      {"modem status change", 0, "", true, ""},
      {"XOFF at the full mark", 0x01, std::string(30, 'x'), false, "\x13"},
      {"XON from the remote", 0x02, "\x13\x11", false, ""},
      {"XOFF and XON from the remote, XOFF to it", 0x03, std::string(30, 'x') + "\x13\x11", false, "\x13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLinesReset();
    ComPort* p = OpenKeep(0, 200, 200);
    ASSERT_EQ(AsyncStatus, kStatusOk);
    if (c.swFlow != 0) PortDriver.PortSetSoftwareFlow(p, true, 20, 10, c.swFlow);
    Far().room = 0;  // the caller takes nothing
    for (char ch : std::string("ABCD")) PortPutChar(p, static_cast<std::uint8_t>(ch));
    MemoryLineSend(0, c.incoming);
    Run(8);
    if (c.dsrToggles) {
      Far().modemStatus = kMsrCts | kMsrDcd;
      Run();
      Far().modemStatus = kMsrCts | kMsrDsr | kMsrDcd;
      Run();
    }
    EXPECT_EQ(Far().sent, "");
    const std::size_t inChip = 4 - p->OutCount;  // the shift register and the holding register
    Far().room = MemoryLine::kUnlimited;
    Run(8);
    std::string data, flow;
    for (char ch : Far().sent) (static_cast<std::uint8_t>(ch) < 0x20 ? flow : data) += ch;
    EXPECT_EQ(data, "ABCD") << "every character once, in order";
    EXPECT_EQ(flow, c.flowSent);
    EXPECT_EQ(Far().sent.find_first_of("\x11\x13"), flow.empty() ? std::string::npos : inChip)
        << "a flow character goes out right behind what the chip held, ahead of the queue";
    EXPECT_EQ(p->OutCount, 0);
    PortDriver.PortClose(p);
  }
}

// An XON owed after a flush of the receive side goes out even while the
// remote holds our queue with its own XOFF: both ends would otherwise wait
// for each other.
TEST_F(UartDriver, TheXonAfterAFlushIsNotHeldBehindTheQueue) {
  ComPort* p = OpenKeep(0, 200, 200);
  PortDriver.PortSetSoftwareFlow(p, true, 20, 10, 0x03);
  MemoryLineSend(0, "\x13");  // the remote stops us
  Run();
  for (char ch : std::string("held")) PortPutChar(p, static_cast<std::uint8_t>(ch));
  MemoryLineSend(0, std::string(30, 'x'));
  Run(8);
  ASSERT_EQ(Far().sent, "\x13") << "our XOFF goes out although the remote stopped us";
  PortFlushInput(p);
  Run(8);
  EXPECT_EQ(Far().sent, "\x13\x11");
  EXPECT_EQ(p->OutCount, 4) << "the data still waits for the remote's XON";
  MemoryLineSend(0, "\x11");
  Run(8);
  EXPECT_EQ(Far().sent, "\x13\x11held");
}

// A break while the line takes nothing: the character in the holding
// register is not written over with the break's zero.
TEST_F(UartDriver, ABreakLeavesAHeldCharacterAlone) {
  ComPort* p = OpenKeep();
  Far().room = 0;
  for (char ch : std::string("ABCD")) PortPutChar(p, static_cast<std::uint8_t>(ch));
  PortDriver.PortSendBreak(p);
  EXPECT_EQ(Far().breakCalls, 2u) << "the break went on and off";
  Far().room = MemoryLine::kUnlimited;
  Run(8);
  std::string data;
  for (char ch : Far().sent)
    if (ch != '\0') data += ch;
  EXPECT_EQ(data, "ABCD");
}

// A stray program leaves DLAB set while the FIFO holds data: RBR then reads
// the divisor's low byte and the chip keeps reporting data.  With that byte
// equal to an obeyed flow character the handler stored nothing, never met
// a full ring and drained for ever; each pass of its receive loop is
// bounded now, so it returns.
TEST_F(UartDriver, TheHandlerReturnsFromAChipLeftWithDlabSet) {
  ComPort* p = OpenKeep();
  ASSERT_EQ(AsyncStatus, kStatusOk);
  UartSetFifo(p->BaseAddr, true, 1);
  PortDriver.PortSetSoftwareFlow(p, true, 100, 50, 0x02);
  PortDriver.PortSetFlowChars(p, 0x11, 0x01, false);  // XOFF: the divisor's low byte at 115200 baud
  CriticalEnter();
  MemoryLineSend(0, "abc");
  RunChars(3);
  PortOut(0x3FB, 0x83);  // the stray write
  const std::uint32_t before = VpcStats.delivered;
  CriticalLeave();  // the receive interrupt is taken here
  EXPECT_GT(VpcStats.delivered, before);
  EXPECT_EQ(p->InCount, 0) << "the divisor's byte read as a flow character, not stored";
  PortOut(0x3FB, 0x03);
}

TEST_F(UartDriver, IrqOnTheSlaveGetsBothEnds) {
  VpcUartSettings settings = VpcDefaultUartSettings(0x2F8);
  settings.irq = 10;
  VpcConfigureUart(0x2F8, settings);
  PortDriver.PortSetHardware(1, 0, 10, 0);
  EXPECT_EQ(ComVector[1], 0x72);
  ComPort* p = OpenKeep(1);
  ASSERT_EQ(AsyncStatus, kStatusOk);
  EXPECT_TRUE(PortOptionsOn(p, kOptionInternal));
  EXPECT_EQ(PortIn(0xA1) & 0x04, 0) << "IRQ 10 unmasked";
  EXPECT_EQ(PortIn(0x21) & 0x04, 0) << "the cascade unmasked";
  MemoryLineSend(1, "slave");
  Run();
  EXPECT_EQ(Drain(p), "slave");
  MemoryLineSend(1, "again");
  Run();
  EXPECT_EQ(Drain(p), "again") << "both controllers got their end of interrupt";
}

TEST_F(UartDriver, SetHardwareDerivesTheOtherValue) {
  PortDriver.PortSetHardware(5, 0x1234, 0, 0x0D);
  EXPECT_EQ(ComBaseAddr[5], 0x1234);
  EXPECT_EQ(ComIrq[5], 5);
  PortDriver.PortSetHardware(6, 0, 11, 0);
  EXPECT_EQ(ComVector[6], 0x73);
  PortDriver.PortSetHardware(8, 0x3F8, 4, 0);
  EXPECT_EQ(AsyncStatus, kStatusBadPortArgs);
  PortDriver.PortSetHardware(2, 0x3E8, 5, 0);
  EXPECT_EQ(Com34Addressing, 3);
}

TEST_F(UartDriver, CarrierFollowsTheLine) {
  ComPort* p = OpenKeep();
  Run();
  EXPECT_TRUE(PortCarrier(p));
  Far().modemStatus = kMsrCts | kMsrDsr;
  Run();
  EXPECT_FALSE(PortCarrier(p));
}

}  // namespace

namespace {

// The door's own sequence on a caller's port: the chip saved before the
// open, opened keeping its settings, hang-up on close switched off, the
// caller served, unsent output dropped, the chip restored and closed.
TEST_F(UartDriver, TheDoorsVisitLeavesTheChipAsFound) {
  VpcUartSettings settings = VpcDefaultUartSettings(0x2F8);
  settings.handoverLcr = 0x1B;
  settings.handoverDivisor = 3;
  settings.handoverMcr = 0x0B;
  VpcConfigureUart(0x2F8, settings);
  auto picture = [] {
    std::string regs;
    for (std::uint16_t offset : {1, 3, 4, 7})
      regs += static_cast<char>(PortIn(static_cast<std::uint16_t>(0x2F8 + offset)));
    std::uint8_t lcr = PortIn(0x2FB);
    PortOut(0x2FB, lcr | 0x80);
    regs += static_cast<char>(PortIn(0x2F8));
    regs += static_cast<char>(PortIn(0x2F9));
    PortOut(0x2FB, lcr);
    regs += static_cast<char>(PortIn(0x2FA) & 0xC0);
    regs += static_cast<char>(PortIn(0x21) & 0x08);
    return regs;
  };
  const std::string before = picture();
  const std::uint32_t vector = GetIntVec(0x0B);

  ComPort probe{};
  probe.ComNumber = 1;
  UartState saved;
  PortDriver.PortSaveState(&probe, saved);
  ComPort* p = OpenKeep(1);
  ASSERT_EQ(AsyncStatus, kStatusOk);
  PortClearOptions(p, kOptionDropOnClose);
  MemoryLineSend(1, "1\r");
  Run();
  EXPECT_EQ(Drain(p), "1\r");
  Far(1).room = 0;
  for (char c : std::string("unsent")) PortPutChar(p, static_cast<std::uint8_t>(c));
  PortFlushOutput(p);
  PortDriver.PortRestoreState(p, saved);
  PortDriver.PortClose(p);
  Run();

  EXPECT_EQ(picture(), before);
  EXPECT_EQ(GetIntVec(0x0B), vector);
  EXPECT_EQ(Far(1).sent.find("unsent"), std::string::npos) << "unsent output is dropped, not sent";
}

}  // namespace
