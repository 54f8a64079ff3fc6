// The virtual PC as a whole: a small interrupt service routine, written as a
// driver writes one, hooked on a UART's vector and served by the chip, the
// controllers and the interrupt flag together; and the chip on the real COM
// line behind it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bios/interrupts.h"
#include "platform/dos/runtime.h"
#include "platform/lines/line.h"
#include "platform/vpc/machine.h"
#include "platform/vpc/memory_wire.h"
#include "platform/vpc/pic_8259_regs.h"
#include "platform/vpc/uart_8250_regs.h"
#include "platform/vpc/vpc.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr std::uint16_t kBase = 0x3F8;
constexpr std::uint8_t kEoi = 0x20;
constexpr std::uint8_t kReadIsr = 0x0B;
constexpr std::uint8_t kIerRunning = kIerReceived | kIerLineStatus | kIerModemStatus;

MemoryLine& Far() { return MemoryLines[0]; }

std::uint8_t Reg(std::uint16_t offset) { return PortIn(static_cast<std::uint16_t>(kBase + offset)); }
void SetReg(std::uint16_t offset, std::uint8_t value) { PortOut(static_cast<std::uint16_t>(kBase + offset), value); }

// The service routine under test and what it saw.
struct Isr {
  bool eoiSlave = false;  // the IRQ is on the slave controller
  bool rearm = true;      // IER off and on again before returning
  bool serveAll = true;   // serve until IIR says nothing is pending; else one character per call
  std::string received;
  std::string toSend;
  std::size_t sent = 0;
  int calls = 0;
  std::vector<std::uint8_t> lineStatus;
  std::vector<std::uint8_t> modemStatus;
};
Isr isr;

void TestIsr() {
  ++isr.calls;
  for (;;) {
    const std::uint8_t iir = Reg(kUartIir);
    if (iir & kIirNoInterrupt) break;
    switch (iir & kIirSourceMask) {
      case kIirLineStatus:
        isr.lineStatus.push_back(Reg(kUartLsr));
        break;
      case kIirReceived:  // time-out included
        do {
          isr.received.push_back(static_cast<char>(Reg(kUartRbr)));
        } while (isr.serveAll && (Reg(kUartLsr) & kLsrDataReady));
        break;
      case kIirTransmitEmpty:
        if (isr.sent < isr.toSend.size()) {
          SetReg(kUartThr, static_cast<std::uint8_t>(isr.toSend[isr.sent++]));
        } else {
          SetReg(kUartIer, kIerRunning);
        }
        break;
      default:
        isr.modemStatus.push_back(Reg(kUartMsr));
        break;
    }
    if (!isr.serveAll) break;
  }
  if (isr.eoiSlave) PortOut(kPicSlaveCommand, kEoi);
  PortOut(kPicMasterCommand, kEoi);
  if (isr.rearm) {
    const std::uint8_t ier = Reg(kUartIer);
    SetReg(kUartIer, 0);
    SetReg(kUartIer, ier);
  }
}

// Hooks the routine and opens the path from the chip to the processor, in
// the order a driver does it.
void Install(std::uint8_t irq) {
  CriticalEnter();
  const std::uint8_t vector = static_cast<std::uint8_t>(irq < 8 ? 0x08 + irq : 0x68 + irq);
  SetIntVec(vector, HandlerAddress(TestIsr));
  SetReg(kUartIer, kIerRunning);
  if (irq < 8) {
    PortOut(kPicMasterMask, static_cast<std::uint8_t>(PortIn(kPicMasterMask) & ~(1u << irq)));
  } else {
    PortOut(kPicSlaveMask, static_cast<std::uint8_t>(PortIn(kPicSlaveMask) & ~(1u << (irq - 8))));
    PortOut(kPicMasterMask, static_cast<std::uint8_t>(PortIn(kPicMasterMask) & ~0x04));
  }
  SetReg(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  CriticalLeave();
}

std::uint8_t ReadIsr(std::uint16_t command) {
  PortOut(command, kReadIsr);
  return PortIn(command);
}

class VpcMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartMachineOnMemoryWire();
    isr = Isr{};
  }
  void TearDown() override {
    VpcReset();
    isr = Isr{};
  }
};

constexpr std::string_view kText = "The quick brown fox jumps over the lazy dog, 0123456789 times.";

TEST_F(VpcMachineTest, TheIsrReceivesTheLinesBytesInOrder) {
  struct Case {
    std::uint8_t fcr;
    std::size_t chunk;
  };
  const Case cases[] = {{0x00, 1}, {0x00, 7}, {0x01, 5}, {0x81, 11}, {0xC1, 3}, {0xC1, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "FCR " << int(c.fcr) << ", chunks of " << c.chunk);
    StartMachineOnMemoryWire();
    isr = Isr{};
    SetReg(kUartFcr, c.fcr);
    Install(4);
    for (std::size_t at = 0; at < kText.size(); at += c.chunk) {
      MemoryLineSend(0, kText.substr(at, c.chunk));
      RunLine();             // the chunk's time on the line
      machineNow += 100000;  // long enough for any character time-out
      VpcPoll();
    }
    EXPECT_EQ(isr.received, kText);
    EXPECT_TRUE(isr.lineStatus.empty()) << "no overrun";
    EXPECT_TRUE(Far().incoming.empty());
  }
}

TEST_F(VpcMachineTest, WithOut2DownNothingIsDeliveredAndNothingLost) {
  Install(4);
  SetReg(kUartMcr, kMcrDtr | kMcrRts);
  MemoryLineSend(0, "waiting");
  RunLine();
  EXPECT_EQ(isr.calls, 0);
  EXPECT_EQ(Far().incoming.size(), 6u) << "the line holds what the full receiver cannot take";
  SetReg(kUartMcr, kMcrDtr | kMcrRts | kMcrOut2);
  EXPECT_EQ(isr.received.substr(0, 1), "w");
  RunLine();
  EXPECT_EQ(isr.received, "waiting");
}

TEST_F(VpcMachineTest, DataTakenBeforeTheInterruptIsTakenDeliversNothing) {
  Install(4);
  CriticalEnter();
  MemoryLineSend(0, "x");
  VpcPoll();
  EXPECT_EQ(Reg(kUartRbr), 'x') << "the foreground reads it first";
  CriticalLeave();
  EXPECT_EQ(isr.calls, 0);
  EXPECT_EQ(VpcStats.delivered, 0u);
}

TEST_F(VpcMachineTest, NestedSectionsHoldTheInterruptToTheOutermostLeave) {
  SetReg(kUartFcr, kFcrEnable);  // room for all three while the interrupt is held
  Install(4);
  CriticalEnter();
  CriticalEnter();
  MemoryLineSend(0, "abc");
  RunLine();
  CriticalLeave();
  Reg(kUartLsr);
  EXPECT_EQ(isr.calls, 0);
  CriticalLeave();
  EXPECT_EQ(isr.calls, 1);
  EXPECT_EQ(isr.received, "abc");
}

TEST_F(VpcMachineTest, TransmitInterruptsSendTheQueueInOrder) {
  struct Case {
    std::size_t room;  // what the far end takes per poll
    std::uint8_t fcr;
  };
  const Case cases[] = {{MemoryLine::kUnlimited, 0x00}, {7, 0x00}, {1, 0x00}, {7, 0x01}, {20, 0xC7}};
  std::string text;
  for (int n = 0; n < 10; ++n) text += kText;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "room " << c.room << ", FCR " << int(c.fcr));
    StartMachineOnMemoryWire();
    isr = Isr{};
    isr.toSend = text;
    SetReg(kUartFcr, c.fcr);
    Install(4);
    Far().room = c.room;
    SetReg(kUartIer, kIerRunning | kIerTransmitEmpty);  // THRE enabled while empty: the first interrupt
    for (int round = 0; round < 5000 && Far().sent.size() < text.size(); ++round) {
      Far().room = c.room;
      VpcPoll();
    }
    EXPECT_EQ(Far().sent, text);
    EXPECT_EQ(Far().refusedBytes, 0u) << "the chip never offered more than the line took";
    EXPECT_EQ(Reg(kUartIer), kIerRunning) << "the routine switched THRE off at the end";
  }
}

TEST_F(VpcMachineTest, AnIrqOnTheSlaveNeedsEoiAtBothControllers) {
  struct Case {
    bool eoiSlave;
    const char* received;
  };
  const Case cases[] = {{true, "slave-side"}, {false, "slave"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eoiSlave);
    StartMachineOnMemoryWire();
    isr = Isr{};
    isr.eoiSlave = c.eoiSlave;
    VpcUartSettings settings = VpcDefaultUartSettings(kBase);
    settings.irq = 10;
    VpcConfigureUart(kBase, settings);
    SetReg(kUartFcr, kFcrEnable);
    Install(10);
    // The first word reaches the receiver while the interrupt is held, so
    // the routine's first call takes all of it.
    CriticalEnter();
    MemoryLineSend(0, "slave");
    RunLine();
    CriticalLeave();
    MemoryLineSend(0, "-side");
    RunLine();
    EXPECT_EQ(isr.received, c.received);
    EXPECT_EQ(ReadIsr(kPicMasterCommand), 0);
    EXPECT_EQ(ReadIsr(kPicSlaveCommand), c.eoiSlave ? 0 : 0x04);
  }
}

TEST_F(VpcMachineTest, ARoutineThatLeavesASourcePendingNeedsTheIerReArm) {
  // One character per call: the chip's line never falls while more input
  // waits, so without a fresh edge the controller never asks again.
  struct Case {
    bool rearm;
    const char* received;
  };
  const Case cases[] = {{true, "abcd"}, {false, "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rearm);
    StartMachineOnMemoryWire();
    isr = Isr{};
    isr.serveAll = false;
    isr.rearm = c.rearm;
    SetReg(kUartFcr, kFcrEnable);
    Install(4);
    // All four wait in the FIFO before the first call.
    CriticalEnter();
    MemoryLineSend(0, "abcd");
    RunLine();
    CriticalLeave();
    RunLine();
    EXPECT_EQ(isr.received, c.received);
  }
}

TEST_F(VpcMachineTest, ModemAndLineEventsReachTheRoutine) {
  Install(4);
  Far().incoming.push_back(WireChar{'p', kLsrParityError});
  VpcPoll();
  Far().modemStatus = kMsrCts | kMsrDsr;  // carrier lost
  VpcPoll();
  EXPECT_EQ(isr.received, "p");
  ASSERT_EQ(isr.lineStatus.size(), 1u);
  EXPECT_EQ(isr.lineStatus[0] & kLsrErrorBits, kLsrParityError);
  ASSERT_EQ(isr.modemStatus.size(), 1u);
  EXPECT_EQ(isr.modemStatus[0], kMsrCts | kMsrDsr | kMsrDeltaDcd);
}

// The idle is a poll point, and its clock moves the line on: with the fake
// clock each idle is a tick, time enough for the rest of the word.  The
// fake clock runs before the word is sent, so no real time passes between
// the send and the first idle (a loaded machine let the whole word in).
TEST_F(VpcMachineTest, ThePlatformIdleServesTheChip) {
  VpcSetClock(nullptr);
  Install(4);
  ClockUseFake(DateTime{});
  MemoryLineSend(0, "idle");
  PlatformIdle();
  EXPECT_EQ(isr.received, "i") << "the first character of a burst at once";
  PlatformIdle();
  ClockUseReal();
  EXPECT_EQ(isr.received, "idle");
}

TEST_F(VpcMachineTest, VectorPutBackAfterTheVisit) {
  const std::uint32_t found = GetIntVec(0x0C);
  Install(4);
  EXPECT_NE(GetIntVec(0x0C), found);
  SetIntVec(0x0C, found);
  EXPECT_EQ(GetIntVec(0x0C), BiosVector(0x0C));
  MemoryLineSend(0, "q");
  VpcPoll();
  EXPECT_EQ(isr.calls, 0);
  EXPECT_EQ(VpcStats.biosServed, 1u);
}

// ------------------------------------------------- the default wire

// Waits, at most a bound, for the far end of a socket to have something to
// read; the bound is a safety net, not part of what is checked.
bool Readable(int fd, int boundMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, boundMs) == 1;
}

TEST(VpcLineWireTest, TheDefaultWireIsTheComLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string setting = "fd:" + std::to_string(fds[0]) + ",raw";
  ::setenv("TROV_COM1", setting.c_str(), 1);
  VpcReset();

  SetReg(kUartLcr, 0x03);
  EXPECT_EQ(Vpc.uarts[0].wireError, "");
  ASSERT_NE(Vpc.uarts[0].line, nullptr);
  SetReg(kUartThr, 'H');
  SetReg(kUartThr, 'i');
  SerialLine* line = static_cast<SerialLine*>(Vpc.uarts[0].line);
  LinePump(line);  // hands on what the line held back as one burst
  std::string far;
  while (far.size() < 2 && Readable(fds[1], 5000)) {
    char buffer[16];
    const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
    if (n <= 0) break;
    far.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(far, "Hi");

  EXPECT_EQ(Reg(kUartMsr) & kMsrDcd, kMsrDcd) << "carrier while connected";
  ASSERT_EQ(::write(fds[1], "ok", 2), 2);
  // The idle wait sleeps until the second character is due, then reads it.
  std::string got;
  for (int n = 0; n < 100 && got.size() < 2; ++n) {
    PlatformIdle();
    while (Reg(kUartLsr) & kLsrDataReady) got.push_back(static_cast<char>(Reg(kUartRbr)));
  }
  EXPECT_EQ(got, "ok");

  LineCloseAll();
  VpcReset();
  ::unsetenv("TROV_COM1");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
