// The virtual 8250-family UART, driven through the I/O bus as a driver
// drives it, with an in-memory cable on its serial side and a hand-stepped
// clock for character times.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/vpc/machine.h"
#include "platform/vpc/memory_wire.h"
#include "platform/vpc/pic_8259_regs.h"
#include "platform/vpc/uart_16550.h"
#include "platform/vpc/vpc.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr std::uint16_t kBase = 0x3F8;      // COM1
constexpr std::uint8_t kPicReadIrr = 0x0A;  // OCW3: the command port reads IRR
// IRQ 4 is bit 4 of the master's registers.
constexpr std::uint8_t kIrq4 = 0x10;

// Reads can change the chip: LSR drops its error bits, MSR its deltas, RBR a character, and IIR a
// transmit interrupt it reports. The order of reads in a test is therefore part of the test.
std::uint8_t Reg(std::uint16_t offset) { return PortIn(static_cast<std::uint16_t>(kBase + offset)); }
void SetReg(std::uint16_t offset, std::uint8_t value) { PortOut(static_cast<std::uint16_t>(kBase + offset), value); }
MemoryLine& Far() { return MemoryLines[0]; }

// COM1 rebuilt as a given chip, straight out of its master reset.
void Build(VpcUartModel model, bool paced = false) {
  VpcUartSettings settings = VpcDefaultUartSettings(kBase);
  settings.model = model;
  // Otherwise the chip would start with the registers a caller finds on entry, such as LCR 03h,
  // instead of the master reset values.
  settings.handedOver = false;
  settings.transmitPaced = paced;
  VpcConfigureUart(kBase, settings);
}

// Offsets 0 and 1 are the divisor only while DLAB is set, so the bit goes on first and the old LCR
// comes back last, which keeps the frame. Divisor 384 is 180h: DLL gets 80h and DLM 01h. If LCR
// had DLAB set on entry, it stays set.
void SetDivisor(std::uint16_t divisor) {
  const std::uint8_t lcr = Reg(kUartLcr);
  SetReg(kUartLcr, lcr | kLcrDlab);
  SetReg(kUartDll, static_cast<std::uint8_t>(divisor & 0xFF));
  SetReg(kUartDlm, static_cast<std::uint8_t>(divisor >> 8));
  SetReg(kUartLcr, lcr);
}

// The far end sends, and the bytes cross the line a character time apart.
void Arrive(std::string_view bytes) {
  MemoryLineSend(0, bytes);
  RunChars(bytes.size());
}

// Reads while LSR says data is ready, as a polling driver would.
std::string ReadAll() {
  std::string got;
  // The bound keeps a receiver that always reports data from hanging the test. With pacing on, a
  // read can make room for a character that is already due, so the result may be longer than the
  // receiver's capacity.
  for (int guard = 0; guard < 1000 && (Reg(kUartLsr) & kLsrDataReady); ++guard) {
    got.push_back(static_cast<char>(Reg(kUartRbr)));
  }
  return got;
}

// Drops the FIFO bits, so one expected value fits both modes. The read counts as the driver's own:
// if the source is the transmit interrupt, this call ends it, and a second call reports the next
// source.
std::uint8_t IirId() { return Reg(kUartIir) & kIirIdMask; }

// The master controller's latched requests, without taking any.
std::uint8_t MasterIrr() {
  // No test in this file writes a controller mask, so a request from the chip is looked for as a
  // latched bit here and not through a handler.
  PortOut(kPicMasterCommand, kPicReadIrr);
  return PortIn(kPicMasterCommand);
}

class VpcUartTest : public ::testing::Test {
 protected:
  // The 16550A with unpaced transmission is the starting point; tests about another model or a
  // paced transmitter build their own.
  void SetUp() override {
    StartMachineOnMemoryWire();
    Build(VpcUartModel::k16550A);
  }
  void TearDown() override { VpcReset(); }
};

// ------------------------------------------------------ reset and identity

TEST_F(VpcUartTest, MasterResetValuesOnEveryModel) {
  // The 8250B has no scratch register, so the write is lost and the read gives FFh. LSR 60h means
  // both transmit registers are empty, and IIR 01h that nothing is pending.
  struct Case {
    VpcUartModel model;
    std::uint8_t scrReadsBack;  // after writing 5Ah
  };
  const Case cases[] = {
      {VpcUartModel::k8250B, 0xFF},
      {VpcUartModel::k16450, 0x5A},
      {VpcUartModel::k16550, 0x5A},
      {VpcUartModel::k16550A, 0x5A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.model));
    // Set before the chip is built, so these levels are its starting state and not a change. CTS
    // 10h and DCD 80h add up to the 90h expected from MSR.
    Far().modemStatus = kMsrCts | kMsrDcd;
    Build(c.model);
    EXPECT_EQ(Reg(kUartIer), 0x00);
    EXPECT_EQ(Reg(kUartIir), 0x01);
    EXPECT_EQ(Reg(kUartLcr), 0x00);
    EXPECT_EQ(Reg(kUartMcr), 0x00);
    EXPECT_EQ(Reg(kUartLsr), 0x60);
    EXPECT_EQ(Reg(kUartMsr), 0x90) << "levels from the line, no deltas";
    SetReg(kUartScr, 0x5A);
    EXPECT_EQ(Reg(kUartScr), c.scrReadsBack);
  }
}

TEST_F(VpcUartTest, AbsentChipReadsFFAndNeverOpensItsLine) {
  VpcUartSettings settings = VpcDefaultUartSettings(kBase);
  settings.model = VpcUartModel::kAbsent;
  VpcConfigureUart(kBase, settings);
  // Each register is written before it is read, to show that nothing is stored. The poll that
  // follows is the other way a chip could come to open its line.
  for (std::uint16_t offset = 0; offset < kUartRegisterSpan; ++offset) {
    SetReg(offset, 0x00);
    EXPECT_EQ(Reg(offset), 0xFF) << offset;
  }
  VpcPoll();
  EXPECT_FALSE(Far().opened);
}

TEST_F(VpcUartTest, HandedOverAsTheBbsLeftIt) {
  VpcConfigureUart(kBase, VpcDefaultUartSettings(kBase));
  EXPECT_EQ(Reg(kUartLcr), 0x03) << "8N1";
  EXPECT_EQ(Reg(kUartMcr), 0x03) << "DTR and RTS";
  EXPECT_EQ(Reg(kUartIer), 0x00);
  EXPECT_EQ(Reg(kUartIir), 0x01) << "FIFO off";
  // Keeps 8N1 and sets DLAB, so that the divisor can be read: 1, which is 115200 baud.
  SetReg(kUartLcr, 0x83);
  EXPECT_EQ(Reg(kUartDll), 0x01);
  EXPECT_EQ(Reg(kUartDlm), 0x00);
}

// --------------------------------------------------------- DLAB and IER

TEST_F(VpcUartTest, DlabTurnsOffsetsZeroAndOneIntoTheDivisor) {
  // IER gets a value different from the DLM written to the same offset, so a chip that kept only
  // one of them would fail at one of the two read-backs.
  SetReg(kUartIer, 0x05);
  SetReg(kUartLcr, kLcrDlab | 0x03);
  SetReg(kUartDll, 0x30);
  SetReg(kUartDlm, 0x01);
  EXPECT_EQ(Far().sent, "") << "a DLL write is no character";
  SetReg(kUartLcr, 0x03);
  EXPECT_EQ(Reg(kUartIer), 0x05) << "IER kept apart from DLM";
  SetReg(kUartThr, 'x');
  // The reverse check: clearing IER with DLAB off must leave DLM at 01h.
  SetReg(kUartIer, 0x00);
  SetReg(kUartLcr, kLcrDlab | 0x03);
  EXPECT_EQ(Reg(kUartDll), 0x30);
  EXPECT_EQ(Reg(kUartDlm), 0x01);
  EXPECT_EQ(Far().sent, "x");
}

TEST_F(VpcUartTest, OnlyIerBitsZeroToThreeAreWritable) {
  SetReg(kUartIer, 0xFF);
  EXPECT_EQ(Reg(kUartIer), 0x0F);
  SetReg(kUartIer, 0xF0);
  EXPECT_EQ(Reg(kUartIer), 0x00);
}

// EBh has bits 5 to 7 set and the loopback bit clear. Dropping the upper three leaves 0Bh, and the
// chip stays out of loopback.
TEST_F(VpcUartTest, McrUpperBitsReadZero) {
  SetReg(kUartMcr, 0xEB);
  EXPECT_EQ(Reg(kUartMcr), 0x0B);
}

// ------------------------------------------------------------------ FCR

TEST_F(VpcUartTest, FifoStateShowsInIirBitsSevenAndSix) {
  // The 16550A reports a working FIFO as C0h and the 16550 as 80h; the older models ignore the FCR
  // write. The 01h in each value just says that no interrupt is pending.
  struct Case {
    VpcUartModel model;
    std::uint8_t fcr;
    std::uint8_t iir;
  };
  const Case cases[] = {
      {VpcUartModel::k16550A, 0x01, 0xC1}, {VpcUartModel::k16550A, 0xC1, 0xC1}, {VpcUartModel::k16550A, 0x00, 0x01},
      {VpcUartModel::k16550, 0x01, 0x81},  {VpcUartModel::k16550, 0x00, 0x01},  {VpcUartModel::k16450, 0xC1, 0x01},
      {VpcUartModel::k8250B, 0xC1, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.model) << " FCR " << int(c.fcr));
    Build(c.model);
    SetReg(kUartFcr, c.fcr);
    EXPECT_EQ(Reg(kUartIir), c.iir);
  }
}

// FCR bits 7 and 6 choose the level: 00 for 1, 01 for 4, 10 for 8 and 11 for 14. The characters
// arrive one character time apart, which restarts the time-out before it can show up below the
// trigger.
TEST_F(VpcUartTest, ReceivedDataInterruptAtTheTriggerLevel) {
  struct Case {
    std::uint8_t fcr;
    int trigger;
  };
  const Case cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    Build(VpcUartModel::k16550A);
    SetReg(kUartFcr, c.fcr);
    SetReg(kUartIer, kIerReceived);
    for (int n = 1; n <= c.trigger; ++n) {
      Arrive("x");
      EXPECT_EQ(IirId(), n >= c.trigger ? kIirReceived : kIirNoInterrupt) << n << " waiting";
    }
  }
}

TEST_F(VpcUartTest, FcrClearsAndModeChangesEmptyTheFifos) {
  // Three characters received and three held back by a full line, then one
  // FCR write.
  struct Case {
    std::uint8_t fcr;
    const char* left;  // still to be read
    const char* sent;  // what reaches the line once it has room
  };
  const Case cases[] = {
      {0x01, "abc", "xyz"},  // no clear bits
      {0x03, "", "xyz"},     // receive FIFO
      {0x05, "abc", ""},     // transmit FIFO
      {0x07, "", ""},        // both
      {0x00, "", ""},        // FIFOs off: both emptied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.fcr));
    // Clears what the last case left on the line; building the chip again concerns the chip's
    // side.
    MemoryLinesReset();
    Build(VpcUartModel::k16550A);
    SetReg(kUartFcr, kFcrEnable);
    // With no room on the line the three written characters stay in the transmit FIFO, so the FCR
    // write finds both FIFOs filled.
    Far().room = 0;
    Arrive("abc");
    SetReg(kUartThr, 'x');
    SetReg(kUartThr, 'y');
    SetReg(kUartThr, 'z');
    SetReg(kUartFcr, c.fcr);
    // Room comes back only after the FCR write, so what the poll sends is what survived it. For
    // 03h the receive FIFO is emptied and xyz still goes out.
    Far().room = MemoryLine::kUnlimited;
    VpcPoll();
    EXPECT_EQ(ReadAll(), c.left);
    EXPECT_EQ(Far().sent, c.sent);
    EXPECT_EQ(Reg(kUartLsr) & (kLsrThre | kLsrTemt), kLsrThre | kLsrTemt);
  }
}

// The character arrives after the clear. A chip that stored the clear bit would throw it away at
// the second FCR write.
TEST_F(VpcUartTest, FcrClearBitsActOnlyOnTheWriteThatCarriesThem) {
  SetReg(kUartFcr, kFcrEnable | kFcrClearReceive);
  Arrive("d");
  SetReg(kUartFcr, kFcrEnable);
  EXPECT_EQ(ReadAll(), "d");
}

// C1h asks for a trigger of 14, but this model interrupts at one character. IIR 84h is the FIFO
// bit 80h plus received data 04h.
TEST_F(VpcUartTest, A16550WithItsFifoOnMovesDataAsWithoutFifo) {
  Build(VpcUartModel::k16550);
  SetReg(kUartFcr, 0xC1);
  SetReg(kUartIer, kIerReceived);
  Arrive("ab");
  EXPECT_EQ(Reg(kUartIir), 0x84) << "one character is enough without a working FIFO";
  EXPECT_EQ(Far().incoming.size(), 1u) << "room for one character only";
  EXPECT_EQ(ReadAll(), "ab");
}

// ------------------------------------------------------------ IIR order

TEST_F(VpcUartTest, IirReportsSourcesInPriorityOrder) {
  // The poll below brings in the other three sources together. Each is then ended by its own read,
  // LSR, RBR, IIR and MSR in turn, which uncovers the next one down.
  SetReg(kUartIer, 0x0F);                 // THRE enabled with the holding register empty: THRE pending
  Far().modemStatus = kMsrDsr | kMsrDcd;  // CTS falls
  Far().incoming.push_back(WireChar{'x', kLsrParityError});
  VpcPoll();
  EXPECT_EQ(IirId(), kIirLineStatus);
  Reg(kUartLsr);
  EXPECT_EQ(IirId(), kIirReceived);
  EXPECT_EQ(Reg(kUartRbr), 'x');
  EXPECT_EQ(IirId(), kIirTransmitEmpty);  // this read ends it
  EXPECT_EQ(IirId(), kIirModemStatus);
  Reg(kUartMsr);
  EXPECT_EQ(IirId(), kIirNoInterrupt);
}

// ------------------------------------------------- character time-out

// Character times computed here from the frame, not taken from the model.
double CharMicros(int bits, std::uint16_t divisor) { return bits * 1e6 * divisor / 115200.0; }

// Line speeds and frames, with the bits each character takes on the wire.
struct Frame {
  // The baud rate is 115200 divided by this, so 12 gives 9600.
  std::uint16_t divisor;
  std::uint8_t lcr;
  int bitsPerChar;
};
// Start bit, data, parity if any, and stop bits make up the count: 7E2 is 1 + 7 + 1 + 2 = 11. At
// divisor 12 a ten-bit character takes 10 * 12 / 115200 seconds, about 1042 microseconds.
constexpr Frame kFrames[] = {
    {12, 0x03, 10},  // 9600 8N1
    {48, 0x1E, 11},  // 2400 7E2
    {1, 0x03, 10},   // 115200 8N1
    {384, 0x00, 7},  // 300 5N1
};

TEST_F(VpcUartTest, CharacterTimeOutAfterAboutFourCharacterTimes) {
  for (const Frame& c : kFrames) {
    SCOPED_TRACE(c.divisor);
    Build(VpcUartModel::k16550A);
    SetReg(kUartLcr, c.lcr);
    SetDivisor(c.divisor);
    // A trigger of 14 keeps three characters from raising the received data interrupt, so the
    // time-out is the only one to expect.
    SetReg(kUartFcr, 0xC1);
    SetReg(kUartIer, kIerReceived);
    const double ct = CharMicros(c.bitsPerChar, c.divisor);
    machineNow = 1000;
    Arrive("abc");
    const std::int64_t lastAt = machineNow;  // the third character is in
    // The checks at 3.5 and 4.5 character times bracket the nominal four without fixing the exact
    // microsecond. The later one is rounded up so that truncation cannot put it too early.
    machineNow = lastAt + static_cast<std::int64_t>(3.5 * ct);
    EXPECT_EQ(Reg(kUartIir), 0xC1) << "three characters below the trigger, too early";
    machineNow = lastAt + static_cast<std::int64_t>(std::ceil(4.5 * ct));
    EXPECT_EQ(Reg(kUartIir), 0xCC);
    EXPECT_EQ(Reg(kUartRbr), 'a');
    EXPECT_EQ(Reg(kUartIir), 0xC1) << "an RBR read ends the time-out and restarts the timer";
    // Two characters are still waiting, so the time-out must come again, now measured from the
    // read.
    const std::int64_t readAt = machineNow;
    machineNow = readAt + static_cast<std::int64_t>(3.5 * ct);
    EXPECT_EQ(Reg(kUartIir), 0xC1);
    machineNow = readAt + static_cast<std::int64_t>(std::ceil(4.5 * ct));
    EXPECT_EQ(Reg(kUartIir), 0xCC);
  }
}

TEST_F(VpcUartTest, NewCharacterRestartsTheTimeOut) {
  SetReg(kUartLcr, 0x03);
  SetDivisor(12);
  SetReg(kUartFcr, 0xC1);
  SetReg(kUartIer, kIerReceived);
  const double ct = CharMicros(10, 12);
  Arrive("a");
  const std::int64_t aAt = machineNow;
  machineNow = aAt + static_cast<std::int64_t>(3 * ct);
  // Arrive itself takes one character time, so b comes in four after a. The check 3.5 later is
  // thus 7.5 after a, long past a time-out that had not been restarted.
  Arrive("b");
  const std::int64_t bAt = machineNow;
  machineNow = bAt + static_cast<std::int64_t>(3.5 * ct);
  EXPECT_EQ(IirId(), kIirNoInterrupt) << "3.5 character times after the second character, 7.5 after the first";
  machineNow = bAt + static_cast<std::int64_t>(std::ceil(4.5 * ct));
  EXPECT_EQ(IirId(), kIirCharTimeout);
}

TEST_F(VpcUartTest, TimeOutNeedsTheReceiveInterruptAndGivesWayToTheTrigger) {
  SetDivisor(12);
  SetReg(kUartFcr, 0x41);  // trigger 4
  Arrive("abc");
  // One second on, far beyond four character times, so the time-out has run its course while its
  // interrupt is off. Enabling the interrupt is then enough to show it.
  machineNow = 1000000;
  EXPECT_EQ(IirId(), kIirNoInterrupt) << "receive interrupt disabled";
  SetReg(kUartIer, kIerReceived);
  EXPECT_EQ(IirId(), kIirCharTimeout);
  // The fourth character reaches the trigger, and the report changes from time-out to received
  // data.
  Arrive("d");
  EXPECT_EQ(IirId(), kIirReceived) << "at the trigger level";
}

// While the line gives input the next character's time comes first; once a
// visit finds the line quiet, the character time-out.
TEST_F(VpcUartTest, NextDeadlineIsTheNextCharacterThenTheTimeOut) {
  SetReg(kUartLcr, 0x03);
  SetDivisor(12);
  SetReg(kUartFcr, 0xC1);
  SetReg(kUartIer, kIerReceived);
  // A deadline of -1 means that no point in time needs a wake-up.
  EXPECT_EQ(VpcNextDeadline(), -1);
  const double ct = CharMicros(10, 12);
  // The poll at 500 takes the character at once. At about 1042 microseconds each, the next slot is
  // near 1542, and the time-out near 500 + 4 * 1042 = 4668.
  machineNow = 500;
  MemoryLineSend(0, "a");
  VpcPoll();
  const std::int64_t next = VpcNextDeadline();
  EXPECT_GE(next, 500 + 0.9 * ct) << "the slot of a second character";
  EXPECT_LE(next, 500 + 1.1 * ct);
  machineNow = next;
  VpcPoll();
  // The second visit finds no character. After that the chip stops asking for the next slot, and
  // the time-out becomes the deadline.
  EXPECT_EQ(Far().receiveCalls, 2u);
  const std::int64_t due = VpcNextDeadline();
  EXPECT_GE(due, 500 + 3.5 * ct) << "the line is quiet: only the time-out is left";
  EXPECT_LE(due, 500 + 4.5 * ct);
  // One microsecond before and then exactly on time: a sleeper that wakes at the deadline must
  // find the interrupt there, or it would have to wait again.
  machineNow = due - 1;
  VpcPoll();
  EXPECT_EQ(IirId(), kIirNoInterrupt);
  machineNow = due;
  VpcPoll();
  EXPECT_EQ(IirId(), kIirCharTimeout);
  EXPECT_EQ(VpcNextDeadline(), -1) << "nothing more to wait for";
}

// --------------------------------------------------------------- THRE

TEST_F(VpcUartTest, IirReadEndsThreOnlyWhileReportingIt) {
  // Enabling the transmit interrupt while the holding register is empty makes it pending at once,
  // beneath the received data that outranks it.
  SetReg(kUartIer, kIerReceived | kIerTransmitEmpty);
  Arrive("r");
  EXPECT_EQ(IirId(), kIirReceived) << "THRE pending underneath";
  EXPECT_EQ(Reg(kUartRbr), 'r');
  EXPECT_EQ(IirId(), kIirTransmitEmpty) << "the earlier IIR read did not end it";
  EXPECT_EQ(IirId(), kIirNoInterrupt);
}

TEST_F(VpcUartTest, ThrWriteEndsThreAndEmptyingRaisesItAgain) {
  SetReg(kUartIer, kIerTransmitEmpty);
  EXPECT_EQ(IirId(), kIirTransmitEmpty);
  // Unpaced, the chip passes a character on as soon as the line takes it. No room keeps a in the
  // holding register, and both transmit bits stay clear.
  Far().room = 0;
  SetReg(kUartThr, 'a');
  EXPECT_EQ(IirId(), kIirNoInterrupt);
  EXPECT_EQ(Reg(kUartLsr) & (kLsrThre | kLsrTemt), 0) << "held while the line is full";
  Far().room = MemoryLine::kUnlimited;
  // The poll finds room, the character leaves, and the register falling empty is what raises the
  // interrupt again.
  VpcPoll();
  EXPECT_EQ(Far().sent, "a");
  EXPECT_EQ(IirId(), kIirTransmitEmpty);
}

TEST_F(VpcUartTest, IerWriteRaisesThreOnlyOnAZeroToOneChange) {
  // Reading IIR as a step uses up the pending transmit interrupt, so whatever the final read shows
  // comes from the later IER writes.
  struct Step {
    bool readIir;  // else write IER
    std::uint8_t ier;
  };
  struct Case {
    const char* name;
    // With the holding register occupied, enabling the interrupt has nothing to report, although
    // the enable bit does go from 0 to 1.
    bool holdLine;  // a character waits in the holding register
    std::vector<Step> steps;
    std::uint8_t iir;
  };
  const std::vector<Case> cases = {
      {"enabled while empty", false, {{false, 0x02}}, kIirTransmitEmpty},
      {"rewritten while on", false, {{false, 0x02}, {true, 0}, {false, 0x02}}, kIirNoInterrupt},
      {"off and on again", false, {{false, 0x02}, {true, 0}, {false, 0x00}, {false, 0x02}}, kIirTransmitEmpty},
      {"other bits change", false, {{false, 0x02}, {true, 0}, {false, 0x03}}, kIirNoInterrupt},
      {"enabled while full", true, {{false, 0x02}}, kIirNoInterrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLinesReset();
    Build(VpcUartModel::k16550A);
    if (c.holdLine) {
      Far().room = 0;
      SetReg(kUartThr, '!');
    }
    for (const Step& s : c.steps) {
      if (s.readIir) {
        Reg(kUartIir);
      } else {
        SetReg(kUartIer, s.ier);
      }
    }
    EXPECT_EQ(IirId(), c.iir);
  }
}

// With IER at 0, one poll brings in a character with a framing error and a change of the modem
// lines, so all three sources are waiting before any is enabled. Each case then enables a
// different one.
TEST_F(VpcUartTest, IerWriteSignalsWhatQueuedWhileMasked) {
  struct Case {
    const char* name;
    std::uint8_t ier;
    std::uint8_t iir;
  };
  const Case cases[] = {
      {"received data", kIerReceived, kIirReceived},
      {"line status", kIerLineStatus, kIirLineStatus},
      {"modem status", kIerModemStatus, kIirModemStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLinesReset();
    Build(VpcUartModel::k16550A);
    // OUT2 is up from the start, so the enable bits alone keep the request from the controller.
    SetReg(kUartMcr, kMcrOut2);
    Far().modemStatus = kMsrCts;
    Far().incoming.push_back(WireChar{'e', kLsrFramingError});
    VpcPoll();
    EXPECT_EQ(IirId(), kIirNoInterrupt);
    EXPECT_EQ(MasterIrr() & kIrq4, 0);
    SetReg(kUartIer, c.ier);
    EXPECT_EQ(IirId(), c.iir);
    // The IER write has to raise the interrupt line itself, as no further character or modem
    // change comes to do it.
    EXPECT_EQ(MasterIrr() & kIrq4, kIrq4) << "the line rose";
  }
}

TEST_F(VpcUartTest, InFifoModeThreMeansTheWholeFifoIsEmpty) {
  struct Case {
    std::uint8_t fcr;
    const char* sent;  // after 17 writes into a held line
  };
  const Case cases[] = {
      {0x01, "0123456789ABCDEF"},  // sixteen fit; the seventeenth is lost
      {0x00, "G"},                 // each write replaces the waiting character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.fcr));
    MemoryLinesReset();
    Build(VpcUartModel::k16550A);
    SetReg(kUartFcr, c.fcr);
    SetReg(kUartIer, kIerTransmitEmpty);
    // Checks the first interrupt and ends it by reading, so one seen later must come from the
    // transmitter emptying again.
    EXPECT_EQ(IirId(), kIirTransmitEmpty);
    Far().room = 0;
    for (char ch : std::string_view("0123456789ABCDEFG")) SetReg(kUartThr, static_cast<std::uint8_t>(ch));
    EXPECT_EQ(Reg(kUartLsr) & kLsrThre, 0);
    // Room for five splits the modes: with the FIFO, 5 of 16 leave and 11 remain, so THRE stays
    // clear. Without it the one waiting character goes and THRE comes back.
    Far().room = 5;
    VpcPoll();
    const std::size_t expected = std::string_view(c.sent).size();
    EXPECT_EQ(Far().sent.size(), std::min<std::size_t>(5, expected));
    EXPECT_EQ((Reg(kUartLsr) & kLsrThre) != 0, expected <= 5);
    EXPECT_EQ(IirId(), expected <= 5 ? kIirTransmitEmpty : kIirNoInterrupt);
    Far().room = MemoryLine::kUnlimited;
    VpcPoll();
    EXPECT_EQ(Far().sent, c.sent);
    EXPECT_EQ(Reg(kUartLsr) & (kLsrThre | kLsrTemt), kLsrThre | kLsrTemt);
  }
}

// ------------------------------------------------------- receive side

TEST_F(VpcUartTest, OverrunKeepsTheFifoOrOverwritesRbr) {
  // With the FIFO on, the seventeenth character G is lost and the sixteen before it stay. With it
  // off, b takes the place of a. Both set the overrun bit.
  struct Case {
    std::uint8_t fcr;
    const char* looped;
    const char* read;
    bool overrun;
  };
  const Case cases[] = {
      {0x01, "0123456789ABCDEFG", "0123456789ABCDEF", true},
      {0x01, "0123456789ABCDEF", "0123456789ABCDEF", false},
      {0x00, "ab", "b", true},
      {0x00, "a", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.looped);
    Build(VpcUartModel::k16550A);
    SetReg(kUartFcr, c.fcr);
    // Loopback feeds the receiver straight from the transmitter. Characters from the line cannot
    // be used here, because they wait outside while the receiver is full.
    SetReg(kUartMcr, kMcrLoopback);
    for (char ch : std::string_view(c.looped)) SetReg(kUartThr, static_cast<std::uint8_t>(ch));
    // LSR is checked before ReadAll, which reads LSR itself and would clear the overrun bit.
    EXPECT_EQ((Reg(kUartLsr) & kLsrOverrun) != 0, c.overrun);
    EXPECT_EQ(ReadAll(), c.read);
  }
}

// The caller held back by a full receiver goes on from the read that makes
// room, at the line's pace: the time spent full is no credit for a burst.
TEST_F(VpcUartTest, InputWaitsOnTheLineUntilThereIsRoom) {
  struct Case {
    std::uint8_t fcr;
    std::size_t capacity;
  };
  const Case cases[] = {{0x01, 16}, {0x00, 1}};
  const std::string sent = "abcdefghijklmnopqrst";
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.fcr));
    MemoryLinesReset();
    Build(VpcUartModel::k16550A);
    SetReg(kUartFcr, c.fcr);
    Arrive(sent);
    RunChars(100);  // a while with the receiver full
    // Of the 20 characters, 4 are left on the line with the FIFO and 19 without it.
    EXPECT_EQ(Far().incoming.size(), sent.size() - c.capacity);
    EXPECT_EQ(Reg(kUartLsr) & kLsrOverrun, 0);
    std::string got = ReadAll();
    // One more than the capacity is allowed because the first read makes room, and a character
    // already due may come in at once. A larger number would mean that the waiting time had been
    // saved up.
    EXPECT_LE(got.size(), c.capacity + 1);
    for (int guard = 0; guard < 100 && got.size() < sent.size(); ++guard) {
      RunChars(1);
      got += ReadAll();
    }
    EXPECT_EQ(got, sent);
  }
}

// Run on a 16450, which has no FIFO error bit in LSR. The 61h is data ready plus the two transmit
// bits; the first read shows the error on top, and the second shows it gone.
TEST_F(VpcUartTest, LsrReadClearsErrorsAndTheLineStatusInterrupt) {
  struct Case {
    WireChar arriving;
    std::uint8_t lsrBits;
  };
  const Case cases[] = {
      {{'p', kLsrParityError}, kLsrParityError},
      {{'f', kLsrFramingError}, kLsrFramingError},
      {{0x00, kLsrBreak}, kLsrBreak},
      {{'q', kLsrParityError | kLsrFramingError}, kLsrParityError | kLsrFramingError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.lsrBits));
    Build(VpcUartModel::k16450);
    SetReg(kUartIer, kIerReceived | kIerLineStatus);
    Far().incoming.push_back(c.arriving);
    VpcPoll();
    EXPECT_EQ(IirId(), kIirLineStatus);
    EXPECT_EQ(Reg(kUartLsr), 0x61 | c.lsrBits);
    EXPECT_EQ(Reg(kUartLsr), 0x61);
    EXPECT_EQ(IirId(), kIirReceived);
    // Reading LSR clears the error flags but leaves the character itself in the receiver.
    EXPECT_EQ(Reg(kUartRbr), c.arriving.byte);
  }
}

TEST_F(VpcUartTest, InFifoModeErrorsShowWhenTheCharacterReachesTheTop) {
  SetReg(kUartFcr, kFcrEnable);
  Far().incoming.push_back(WireChar{'a', 0});
  Far().incoming.push_back(WireChar{'b', kLsrParityError});
  RunChars(2);
  // Bit 7 warns of an error somewhere in the FIFO, while a, at the top, is good, so the parity bit
  // is not shown yet. Taking a brings b up with its error, and taking b clears both bits.
  EXPECT_EQ(Reg(kUartLsr), kLsrFifoError | 0x61);
  EXPECT_EQ(Reg(kUartRbr), 'a');
  EXPECT_EQ(Reg(kUartLsr), kLsrFifoError | kLsrParityError | 0x61);
  EXPECT_EQ(Reg(kUartRbr), 'b');
  EXPECT_EQ(Reg(kUartLsr), 0x60);
}

// While DLAB is set, offset 0 is the divisor and not the receiver, so the waiting characters
// cannot be read. They must still be there once LCR returns with DLAB off and even parity on.
TEST_F(VpcUartTest, ReprogrammingTheFrameKeepsReceivedData) {
  SetReg(kUartFcr, kFcrEnable);
  Arrive("abc");
  SetReg(kUartLcr, kLcrDlab);
  SetReg(kUartDll, 0x0C);
  SetReg(kUartDlm, 0x00);
  SetReg(kUartLcr, 0x1B);
  EXPECT_EQ(ReadAll(), "abc");
}

// ---------------------------------------------------------------- MSR

TEST_F(VpcUartTest, ModemDeltasAccumulateUntilMsrIsRead) {
  struct Case {
    const char* name;
    // The start of B0h is CTS 10h, DSR 20h and DCD 80h.
    std::vector<std::uint8_t> levels;  // one poll each, after starting at CTS, DSR, DCD
    std::uint8_t msr;
  };
  // The low four bits are the deltas. A carrier that drops and returns ends at its old level but
  // still leaves 08h. Ring is different: its start leaves no delta, and its end leaves 04h, so B0h
  // becomes B4h. When all fall, 01h, 02h and 08h make 0Bh.
  const std::vector<Case> cases = {
      {"CTS falls", {0xA0}, 0xA1},
      {"carrier drops and returns", {0x30, 0xB0}, 0xB8},
      {"ring starts", {0xF0}, 0xF0},
      {"ring ends", {0xF0, 0xB0}, 0xB4},
      {"CTS falls, then DSR", {0xA0, 0x80}, 0x83},
      {"all fall", {0x00}, 0x0B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLinesReset();
    // Set before the chip is built, so the starting levels do not count as changes.
    Far().modemStatus = 0xB0;
    Build(VpcUartModel::k16550A);
    SetReg(kUartIer, kIerModemStatus);
    for (std::uint8_t level : c.levels) {
      Far().modemStatus = level;
      VpcPoll();
    }
    // A start of ring changes a level without a delta, so it must not interrupt.
    const bool deltas = (c.msr & kMsrDeltaBits) != 0;
    EXPECT_EQ(IirId(), deltas ? kIirModemStatus : kIirNoInterrupt);
    EXPECT_EQ(Reg(kUartMsr), c.msr);
    EXPECT_EQ(Reg(kUartMsr), c.msr & kMsrLevelBits) << "the read cleared the deltas";
    EXPECT_EQ(IirId(), kIirNoInterrupt);
  }
}

// ----------------------------------------------------------- loopback

TEST_F(VpcUartTest, LoopbackMirrorsTheOutputsIntoMsr) {
  // In loopback the four outputs come back as the inputs: DTR as DSR, RTS as CTS, OUT1 as RI and
  // OUT2 as DCD.
  struct Case {
    std::uint8_t mcr;
    std::uint8_t levels;
  };
  const Case cases[] = {
      {0x10, 0x00}, {0x11, kMsrDsr}, {0x12, kMsrCts}, {0x14, kMsrRi}, {0x18, kMsrDcd}, {0x1F, 0xF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mcr));
    // The line's own levels are all off, so any level that shows must come from MCR.
    Far().modemStatus = 0;
    Build(VpcUartModel::k16550A);
    SetReg(kUartMcr, c.mcr);
    EXPECT_EQ(Reg(kUartMsr) & kMsrLevelBits, c.levels);
  }
}

TEST_F(VpcUartTest, LoopbackHoldsTheLineSideInactive) {
  SetReg(kUartMcr, kMcrDtr | kMcrRts);
  EXPECT_TRUE(Far().dtr);
  // These characters are on the line before loopback starts, and must neither be read nor be lost
  // while it lasts.
  MemoryLineSend(0, "far");
  SetReg(kUartMcr, kMcrLoopback | kMcrDtr | kMcrRts);
  EXPECT_FALSE(Far().dtr);
  EXPECT_FALSE(Far().rts);
  SetReg(kUartThr, 'L');
  VpcPoll();
  EXPECT_EQ(Reg(kUartRbr), 'L');
  EXPECT_EQ(Far().sent, "");
  EXPECT_EQ(Far().incoming.size(), 3u) << "nothing taken from the line";
  // Leaving loopback has to give the line DTR and RTS again, as it saw both drop on the way in.
  SetReg(kUartMcr, kMcrDtr | kMcrRts);
  EXPECT_TRUE(Far().dtr);
  EXPECT_TRUE(Far().rts);
  std::string got;
  // One character time per read, because the receiver holds a single character with the FIFO off.
  for (int n = 0; n < 3; ++n) {
    RunChars(1);
    got += ReadAll();
  }
  EXPECT_EQ(got, "far");
}

TEST_F(VpcUartTest, LoopbackInterruptsStayOffTheBus) {
  // The OUT2 pin is held inactive in loopback, and on a PC that pin lets the
  // interrupt out: the chip reports, the controller sees nothing.
  SetReg(kUartIer, kIerReceived);
  // OUT2 is set as well, so that the missing request is due to loopback and not to the bit being
  // clear.
  SetReg(kUartMcr, kMcrLoopback | kMcrOut2);
  SetReg(kUartThr, 'i');
  EXPECT_EQ(IirId(), kIirReceived);
  EXPECT_EQ(MasterIrr() & kIrq4, 0);
}

// ----------------------------------------------------- interrupt output

TEST_F(VpcUartTest, Out2GatesTheInterruptLine) {
  SetReg(kUartIer, kIerReceived);
  Arrive("a");
  EXPECT_EQ(IirId(), kIirReceived);
  EXPECT_EQ(MasterIrr() & kIrq4, 0) << "OUT2 down";
  // The interrupt is already pending inside the chip. Raising OUT2 lets it out, and the controller
  // sees that as the rising edge it needs.
  SetReg(kUartMcr, kMcrOut2);
  EXPECT_EQ(MasterIrr() & kIrq4, kIrq4);
}

// Three ways to take the interrupt away: remove its cause, disable its source, or close the gate
// to the bus. Since the controller drops a request whose line falls, its latched bit shows whether
// the chip lowered the line at once.
TEST_F(VpcUartTest, TheLineFallsAsSoonAsNothingIsLeft) {
  struct Case {
    const char* name;
    std::uint16_t offset;
    bool write;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"RBR read", kUartRbr, false, 0},
      {"IER cleared", kUartIer, true, 0x00},
      {"OUT2 dropped", kUartMcr, true, kMcrDtr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLinesReset();
    Build(VpcUartModel::k16550A);
    SetReg(kUartIer, kIerReceived);
    SetReg(kUartMcr, kMcrOut2);
    Arrive("a");
    EXPECT_EQ(MasterIrr() & kIrq4, kIrq4);
    if (c.write) {
      SetReg(c.offset, c.value);
    } else {
      Reg(c.offset);
    }
    EXPECT_EQ(MasterIrr() & kIrq4, 0) << "a request that falls before it is taken is gone";
  }
}

// ------------------------------------------------------ receive pacing

// A line that gives a whole burst at once still delivers it at one
// character per character time, whatever the steps of the clock between
// poll points.
TEST_F(VpcUartTest, ReceivesAtTheProgrammedRate) {
  // Steps shorter and longer than a character time check that fractions carry over. The longest,
  // 11, brings in fewer characters than the 16-character FIFO holds, so the receiver does not fill
  // up and stall the line.
  const double steps[] = {0.3, 2.7, 1.0, 11.0, 0.5, 6.2};  // in character times
  std::string sent;
  for (int i = 0; i < 100; ++i) sent += static_cast<char>('A' + i % 26);
  for (const Frame& c : kFrames) {
    SCOPED_TRACE(c.divisor);
    MemoryLinesReset();
    Build(VpcUartModel::k16550A);
    SetReg(kUartLcr, c.lcr);
    SetDivisor(c.divisor);
    SetReg(kUartFcr, kFcrEnable);
    const double ct = CharMicros(c.bitsPerChar, c.divisor);
    machineNow = 1000;
    MemoryLineSend(0, sent);
    VpcPoll();
    std::string got = ReadAll();
    EXPECT_EQ(got, "A") << "the first character after a quiet line at once";
    for (int n = 0; got.size() < sent.size() && n < 400; ++n) {
      machineNow += static_cast<std::int64_t>(steps[n % std::size(steps)] * ct);
      VpcPoll();
      got += ReadAll();
      const double elapsed = static_cast<double>(machineNow - 1000);
      // The extra 1 is the first character, which comes at time zero. The lower bound allows one
      // microsecond more per character for rounding. At 9600 baud the first two steps end at 3124
      // microseconds: both bounds give 2 + 1, so exactly three characters must be in.
      ASSERT_LE(got.size(), static_cast<std::size_t>(elapsed / ct) + 1) << "faster than the line";
      ASSERT_GE(got.size(), std::min(sent.size(), static_cast<std::size_t>(elapsed / (ct + 1)) + 1))
          << "slower than the line";
    }
    EXPECT_EQ(got, sent);
  }
}

TEST_F(VpcUartTest, AKeyAfterAQuietLineIsNotDelayed) {
  SetReg(kUartLcr, 0x03);
  SetDivisor(12);
  const double ct = CharMicros(10, 12);
  VpcPoll();  // the line is found quiet
  // Five quiet seconds would be worth thousands of characters at this rate if idle time were
  // counted.
  machineNow = 5000000;
  MemoryLineSend(0, "ab");
  VpcPoll();
  EXPECT_EQ(ReadAll(), "a") << "no credit for the quiet seconds: one character, at once";
  machineNow += static_cast<std::int64_t>(0.9 * ct);
  VpcPoll();
  EXPECT_EQ(ReadAll(), "");
  // 0.9 and 0.2 together pass one character time, so b is due at this poll and was not at the one
  // before.
  machineNow += static_cast<std::int64_t>(0.2 * ct);
  VpcPoll();
  EXPECT_EQ(ReadAll(), "b") << "the next a character time later";
}

// The idle wait blocks until the next character is due while the line is
// giving input; a full receiver waits for the driver and a quiet line for
// its descriptor, so neither asks for a wake-up.
TEST_F(VpcUartTest, NextDeadlineFollowsTheFlowingLine) {
  SetReg(kUartLcr, 0x03);
  SetDivisor(12);
  const double ct = CharMicros(10, 12);
  MemoryLineSend(0, "ab");
  VpcPoll();
  // With the FIFO off, one character fills the receiver. Until the driver reads it, a wake-up for
  // b would achieve nothing.
  EXPECT_EQ(VpcNextDeadline(), -1) << "the receiver is full";
  EXPECT_EQ(Reg(kUartRbr), 'a');
  // The read of a makes room, so the line has a next slot again.
  const std::int64_t due = VpcNextDeadline();
  EXPECT_GE(due, static_cast<std::int64_t>(0.9 * ct));
  EXPECT_LE(due, static_cast<std::int64_t>(1.1 * ct));
  machineNow = due;
  VpcPoll();
  EXPECT_EQ(Reg(kUartRbr), 'b');
  // This last slot finds nothing to take, and the chip then stops asking for wake-ups. There is no
  // time-out to wait for with the FIFO off.
  machineNow = VpcNextDeadline();
  VpcPoll();
  EXPECT_EQ(VpcNextDeadline(), -1) << "the line is quiet";
}

TEST_F(VpcUartTest, WithoutReceivePacingTheLineFillsTheReceiverAtOnce) {
  // Set up by hand because Build has no switch for receive pacing.
  VpcUartSettings settings = VpcDefaultUartSettings(kBase);
  settings.handedOver = false;
  settings.receivePaced = false;
  VpcConfigureUart(kBase, settings);
  SetReg(kUartFcr, kFcrEnable);
  MemoryLineSend(0, "abcdefghijklmnopqrst");
  VpcPoll();
  // The FIFO takes 16 of the 20 without the clock moving.
  EXPECT_EQ(Far().incoming.size(), 4u);
  EXPECT_EQ(ReadAll(), "abcdefghijklmnopqrst") << "each read that empties the FIFO fills it again";
}

// A flowing line and the FIFO's two receive interrupts: at the trigger
// level as the characters come in, and for the tail below it the time-out
// about four character times after its last character.
TEST_F(VpcUartTest, TriggerAndTimeOutOnAFlowingLine) {
  SetReg(kUartLcr, 0x03);
  SetDivisor(12);
  SetReg(kUartFcr, 0x81);  // trigger 8
  SetReg(kUartIer, kIerReceived);
  const double ct = CharMicros(10, 12);
  const std::string sent = "0123456789abcdefghij";  // 20: two triggers and a tail of four
  MemoryLineSend(0, sent);
  std::string got;
  int triggers = 0;
  for (std::size_t n = 1; n <= sent.size(); ++n) {
    // The cast drops the fraction, so one microsecond is added: 1041.67 becomes 1042, and the next
    // character is certainly due at the poll.
    if (n > 1) machineNow += static_cast<std::int64_t>(ct) + 1;
    VpcPoll();
    // One character has come in per round, so n minus what was read is what waits. The reads fall
    // at n = 8 and n = 16, and characters 17 to 20 stay below the trigger.
    const std::size_t waiting = n - got.size();
    ASSERT_EQ(IirId(), waiting >= 8 ? kIirReceived : kIirNoInterrupt) << n << " in, " << waiting << " waiting";
    if (waiting >= 8) {
      ++triggers;
      got += ReadAll();
    }
  }
  EXPECT_EQ(triggers, 2);
  const std::int64_t lastAt = machineNow;
  machineNow = lastAt + static_cast<std::int64_t>(3.5 * ct);
  EXPECT_EQ(IirId(), kIirNoInterrupt);
  machineNow = lastAt + static_cast<std::int64_t>(std::ceil(4.5 * ct));
  EXPECT_EQ(IirId(), kIirCharTimeout);
  got += ReadAll();
  EXPECT_EQ(got, sent);
}

// ------------------------------------------------------------- timing

TEST_F(VpcUartTest, TransmitsAtOnceByDefault) {
  // The chip is fresh from reset with five data bits, so a character would take 7 * 384 / 115200
  // seconds, about 23 milliseconds. It still reaches the line without the clock moving.
  SetDivisor(384);  // 300 baud: no difference unpaced
  SetReg(kUartThr, 'A');
  EXPECT_EQ(Far().sent, "A");
  EXPECT_EQ(Reg(kUartLsr), 0x60);
  EXPECT_EQ(VpcNextDeadline(), -1);
}

TEST_F(VpcUartTest, PacedTransmitterTakesACharacterTimePerByte) {
  Build(VpcUartModel::k16450, true);
  SetReg(kUartLcr, 0x03);
  SetDivisor(12);
  const double ct = CharMicros(10, 12);
  // A goes straight on into the shift register, which frees the holding register: THRE is set and
  // TEMT is not. B then fills the holding register and clears THRE too.
  SetReg(kUartThr, 'A');
  EXPECT_EQ(Reg(kUartLsr), kLsrThre) << "A in the shift register";
  SetReg(kUartThr, 'B');
  EXPECT_EQ(Reg(kUartLsr), 0x00);
  EXPECT_GE(VpcNextDeadline(), static_cast<std::int64_t>(0.9 * ct));
  EXPECT_LE(VpcNextDeadline(), static_cast<std::int64_t>(1.1 * ct));
  machineNow = static_cast<std::int64_t>(0.9 * ct);
  EXPECT_EQ(Reg(kUartLsr), 0x00);
  EXPECT_EQ(Far().sent, "");
  // Moving the clock does nothing by itself; the LSR read is the access at which the chip catches
  // up. That is why LSR is checked before what was sent. A is now out and B has moved into the
  // shift register.
  machineNow = static_cast<std::int64_t>(1.1 * ct);
  EXPECT_EQ(Reg(kUartLsr), kLsrThre);
  EXPECT_EQ(Far().sent, "A");
  machineNow = static_cast<std::int64_t>(2.2 * ct);
  EXPECT_EQ(Reg(kUartLsr), kLsrThre | kLsrTemt);
  EXPECT_EQ(Far().sent, "AB");
}

// ---------------------------------------------------------- line side

TEST_F(VpcUartTest, EachAddressOpensItsComLineOnFirstAccess) {
  struct Case {
    std::uint16_t base;
    std::uint8_t comIndex;
  };
  // Some addresses share a COM line: 3E8h and 3220h both open index 2, and 2E8h and 3228h both
  // open index 3.
  const Case cases[] = {
      {0x3F8, 0},  {0x2F8, 1},  {0x3E8, 2},  {0x2E8, 3},  {0x4220, 4},
      {0x4228, 5}, {0x5220, 6}, {0x5228, 7}, {0x3220, 2}, {0x3228, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    VpcReset();
    MemoryLinesReset();
    // The wire has to be in place before the first register access, as that access opens the line.
    VpcSetWire(&kMemoryWire);
    VpcPoll();
    EXPECT_FALSE(MemoryLines[c.comIndex].opened) << "not before the first access";
    PortIn(static_cast<std::uint16_t>(c.base + kUartLsr));
    EXPECT_TRUE(MemoryLines[c.comIndex].opened);
    std::size_t open = 0;
    // Counting the open lines shows that the access opened no other line besides the expected one.
    for (const MemoryLine& line : MemoryLines) open += line.opened ? 1 : 0;
    EXPECT_EQ(open, 1u);
  }
}

TEST_F(VpcUartTest, AChipWithoutALineStillWorks) {
  MemoryLinesReset();
  // Refusal is set before the chip is built and first used. The modem levels are all on so that an
  // MSR of 00h can only mean that the line was not consulted.
  Far().refuseOpen = true;
  Far().modemStatus = 0xF0;
  Build(VpcUartModel::k16550A);
  SetReg(kUartScr, 0x42);
  EXPECT_EQ(Reg(kUartScr), 0x42);
  EXPECT_EQ(Reg(kUartMsr), 0x00) << "no cable: every modem line off";
  SetReg(kUartThr, 'x');
  // The transmitter empties as usual though the character goes nowhere, so a driver waiting for
  // THRE does not hang.
  EXPECT_EQ(Reg(kUartLsr), 0x60);
  EXPECT_EQ(Far().sent, "");
  EXPECT_EQ(Vpc.uarts[0].wireError, "the line refused to open");
}

TEST_F(VpcUartTest, ModemControlGoesToTheLineOnlyWhenItChanges) {
  struct Case {
    std::uint8_t mcr;
    bool dtr, rts;
    std::uint32_t calls;  // since the first access
  };
  // The steps build on each other on one chip, so the counts are running totals. Going from 03h to
  // 0Bh changes OUT2 alone and adds no call; 02h drops DTR and makes the third.
  const Case sequence[] = {
      {0x00, false, false, 0},  // as after the reset: nothing to pass on
      {0x08, false, false, 0},  // OUT2 is no line
      {0x01, true, false, 1},  {0x03, true, true, 2}, {0x0B, true, true, 2}, {0x02, false, true, 3},
  };
  for (const Case& c : sequence) {
    SCOPED_TRACE(int(c.mcr));
    SetReg(kUartMcr, c.mcr);
    EXPECT_EQ(Far().modemControlCalls, c.calls);
    // Until the first call the line has been told nothing, so its DTR and RTS are not compared.
    if (c.calls > 0) {
      EXPECT_EQ(Far().dtr, c.dtr);
      EXPECT_EQ(Far().rts, c.rts);
    }
  }
}

TEST_F(VpcUartTest, FrameGoesToTheLineWhenDlabIsCleared) {
  // The divisor takes two writes, so a frame passed on after the first could carry a wrong speed.
  // Clearing DLAB marks it as complete, and 48 then gives 115200 / 48 = 2400.
  SetReg(kUartLcr, kLcrDlab | 0x03);
  SetReg(kUartDll, 48);
  SetReg(kUartDlm, 0);
  EXPECT_EQ(Far().formatCalls, 0u) << "nothing half-written reaches the line";
  SetReg(kUartLcr, 0x03);
  EXPECT_EQ(Far().formatCalls, 1u);
  EXPECT_EQ(Far().baud, 2400);
  // Parity is passed to the line as 0 for none, 1 for odd, 2 for even, 3 for mark and 4 for space.
  struct Case {
    std::uint8_t lcr;
    std::uint8_t parity, dataBits, stopBits;
  };
  const Case cases[] = {
      {0x0A, 1, 7, 1},                                    // odd
      {0x1B, 2, 8, 1},                                    // even
      {0x2B, 3, 8, 1},                                    // mark
      {0x3B, 4, 8, 1},                                    // space
      {0x07, 0, 8, 2}, {0x00, 0, 5, 1}, {0x21, 0, 6, 1},  // stick bit without parity enable: none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.lcr));
    SetReg(kUartLcr, c.lcr);
    EXPECT_EQ(Far().baud, 2400);
    EXPECT_EQ(Far().parity, c.parity);
    EXPECT_EQ(Far().dataBits, c.dataBits);
    EXPECT_EQ(Far().stopBits, c.stopBits);
  }
  const std::uint32_t calls = Far().formatCalls;
  // Repeats the last case's value; an LCR write that leaves the frame as it was must not reach the
  // line.
  SetReg(kUartLcr, 0x21);
  EXPECT_EQ(Far().formatCalls, calls) << "unchanged";
  SetDivisor(0);
  EXPECT_EQ(Far().baud, 115200) << "divisor 0 runs as 1";
}

TEST_F(VpcUartTest, BreakFollowsLcrBitSix) {
  SetReg(kUartLcr, 0x03 | kLcrBreak);
  EXPECT_TRUE(Far().breakOn);
  SetReg(kUartLcr, 0x03);
  EXPECT_FALSE(Far().breakOn);
  // One call for switching on and one for switching off, with none repeated.
  EXPECT_EQ(Far().breakCalls, 2u);
}

// ------------------------------------------------ cost of the wire

TEST_F(VpcUartTest, ARunOfQuietStatusReadsVisitsTheWire) {
  VpcPoll();  // a wire visit: the run starts here
  Reg(kUartIer);
  MemoryLineSend(0, "k");
  // The number of the LSR read that first showed the character. It must lie from 2 to 16: a status
  // read does not ask the wire each time, but a driver that only polls LSR must still get its
  // input.
  int firstSeen = 0;
  for (int n = 1; n <= 64 && firstSeen == 0; ++n) {
    if (Reg(kUartLsr) & kLsrDataReady) firstSeen = n;
  }
  EXPECT_GT(firstSeen, 1) << "not a host call per read";
  EXPECT_LE(firstSeen, 16);
  const std::uint32_t before = Far().receiveCalls;
  for (int n = 0; n < 1600; ++n) Reg(kUartLsr);
  EXPECT_EQ(ReadAll(), "k");
  // At most one visit in eight reads, so 200 for the 1600.
  EXPECT_LE(Far().receiveCalls - before, 1600u / 8);
}

TEST_F(VpcUartTest, FlowingInputRefillsTheReceiverAsItIsRead) {
  // A 16450 holds one received character, so each of the later ones needs the read before it to
  // make room.
  Build(VpcUartModel::k16450);
  SetReg(kUartIer, 0x00);  // the first access attaches the line
  MemoryLineSend(0, "hello");
  VpcPoll();  // the first character, at once
  std::string got;
  for (int n = 0; n < 5; ++n) {
    got.push_back(static_cast<char>(Reg(kUartRbr)));
    // Makes the next character due. The following RBR read has to fetch it from the line by
    // itself, as the loop contains no poll.
    machineNow += VpcUartCharTime(Vpc.uarts[0]);
  }
  EXPECT_EQ(got, "hello") << "no poll needed while the line keeps giving: a read takes the character that is due";
  const std::uint32_t before = Far().receiveCalls;
  for (int n = 0; n < 100; ++n) Reg(kUartRbr);
  // The division is in integers, so at most 12 visits are allowed for the 100 reads.
  EXPECT_LE(Far().receiveCalls - before, 100u / 8) << "a dry line is not asked on every read";
}

}  // namespace
