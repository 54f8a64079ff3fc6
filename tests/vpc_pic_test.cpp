// The virtual 8259 pair, the interrupt vectors and the processor's
// interrupt flag: requests from plain device lines, taken at the machine's
// delivery points by handlers that acknowledge like real ISRs.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "platform/bios/interrupts.h"
#include "platform/dos/runtime.h"
#include "platform/vpc/pic_8259_regs.h"
#include "platform/vpc/vpc.h"

namespace {

// The low two bits choose what the next read of the command port returns: 10 binary for the
// request register, 11 for the in-service register.
constexpr std::uint8_t kReadIrr = 0x0A;  // OCW3
constexpr std::uint8_t kReadIsr = 0x0B;
constexpr std::uint8_t kEoi = 0x20;
// Used where a test wants only the delivery point that comes with a port access, without touching
// a device register.
constexpr std::uint16_t kUnmappedPort = 0x80;

// The two controllers' vectors do not follow on from each other: IRQ 7 gives 0Fh and IRQ 8 gives
// 70h, so IRQ 10 becomes 70h + 2 = 72h. It is constexpr because the results serve as template
// arguments for the recorders.
constexpr std::uint8_t VectorOf(std::size_t irq) {
  return static_cast<std::uint8_t>(irq < 8 ? 0x08 + irq : 0x70 + (irq - 8));
}

// What the handlers saw.
struct Log {
  std::vector<std::uint8_t> vectors;
  // One entry per entry in vectors, pushed in the same call, so the two lists share their indexes.
  std::vector<bool> flagInside;
  int depth = 0;
  // Stays at 1 as long as no handler is entered while another is still running.
  int maxDepth = 0;
  bool sendEoi = true;                       // acknowledge at the controllers that took it
  std::function<void(std::uint8_t)> inside;  // runs inside the handler, before the EOI
};
// Handlers take no arguments, so what they record and how they behave has to live in a global that
// the fixture resets around each test.
Log log;

// Common body of the recording handlers. The vector is logged before the hook runs, and the hook
// runs while the level is still in service, so a hook can raise lines or leave sections open in
// the middle of an interrupt.
void Record(std::uint8_t vector) {
  ++log.depth;
  log.maxDepth = std::max(log.maxDepth, log.depth);
  log.vectors.push_back(vector);
  log.flagInside.push_back(InterruptsEnabled());
  if (log.inside) log.inside(vector);
  if (log.sendEoi) {
    // Vectors from 70h up came through the slave, which needs its own EOI besides the master's,
    // because the request is in service on both chips.
    if (vector >= 0x70) PortOut(kPicSlaveCommand, kEoi);
    PortOut(kPicMasterCommand, kEoi);
  }
  // Counted down only after the EOI writes. They are delivery points, so a handler entered from
  // inside them would show in maxDepth.
  --log.depth;
}

// An interrupt handler is not told its vector, so each instantiation carries it as a constant. A
// recorder therefore logs its own number even when it is hooked on some other vector.
template <std::uint8_t kVector>
void RecordAt() {
  Record(kVector);
}

// Expands the IRQ numbers 0 to 15 into one RecordAt instance each.
template <std::size_t... kIrq>
constexpr std::array<InterruptHandler, 16> MakeRecorders(std::index_sequence<kIrq...>) {
  return {&RecordAt<VectorOf(kIrq)>...};
}
// Indexed by IRQ, not by vector: entry 4 is the handler that records 0Ch.
constexpr std::array<InterruptHandler, 16> kRecorders = MakeRecorders(std::make_index_sequence<16>());

// The select write and the read are both port accesses, hence delivery points. With the interrupt
// flag set, a deliverable request can be taken before the value comes back.
std::uint8_t ReadIsr(std::uint16_t command) {
  PortOut(command, kReadIsr);
  return PortIn(command);
}
std::uint8_t ReadIrr(std::uint16_t command) {
  PortOut(command, kReadIrr);
  return PortIn(command);
}

// The master opens first, the slave second. Any request already waiting would be taken during
// these writes, so the tests call this before raising a line.
void UnmaskAll() {
  PortOut(kPicMasterMask, 0x00);
  PortOut(kPicSlaveMask, 0x00);
}

// A request needs a rising edge. Lowering first makes sure there is one even if the line was
// already high; raising a high line again would ask for nothing.
void Pulse(std::uint8_t irq) {
  VpcSetIrqLine(irq, false);
  VpcSetIrqLine(irq, true);
}

class VpcPicTest : public ::testing::Test {
 protected:
  // The reset comes first because it puts the BIOS addresses back in the vectors; hooking before
  // it would lose the recorders.
  void SetUp() override {
    VpcReset();
    log = Log{};
    for (std::size_t irq = 0; irq < 16; ++irq) SetIntVec(VectorOf(irq), HandlerAddress(kRecorders[irq]));
  }
  // The hook in the log may belong to the finished test, so it goes before the machine is reset.
  void TearDown() override {
    log = Log{};
    VpcReset();
  }
};

// ------------------------------------------------------------- routing

TEST_F(VpcPicTest, EveryIrqArrivesOnItsBiosVector) {
  // IRQ 2 and IRQ 9 both end at vector 71h.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {0, 0x08},  {1, 0x09},  {2, 0x71},  // an AT's bus IRQ 2 is the slave's input 1
      {3, 0x0B},  {4, 0x0C},  {5, 0x0D},  {6, 0x0E},  {7, 0x0F},  {8, 0x70},  {9, 0x71},
      {10, 0x72}, {11, 0x73}, {12, 0x74}, {13, 0x75}, {14, 0x76}, {15, 0x77},
  };
  UnmaskAll();
  for (const auto& [irq, vector] : cases) {
    SCOPED_TRACE(int(irq));
    log.vectors.clear();
    VpcSetIrqLine(irq, true);
    VpcPoll();
    EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{vector});
    // Back to low, so that a later case starts from a line that can rise.
    VpcSetIrqLine(irq, false);
    EXPECT_EQ(ReadIsr(kPicMasterCommand), 0);
    EXPECT_EQ(ReadIsr(kPicSlaveCommand), 0);
  }
}

// B8h is 1011 1000 binary: inputs 3, 4, 5 and 7 are masked, while 0, 1, 2 and 6 are open. The
// cascade on input 2 is thus open, and the slave's requests are held by its own mask of FFh.
TEST_F(VpcPicTest, BiosLeavesTheMasks) {
  EXPECT_EQ(PortIn(kPicMasterMask), 0xB8);
  EXPECT_EQ(PortIn(kPicSlaveMask), 0xFF);
  PortOut(kPicMasterMask, 0x5A);
  PortOut(kPicSlaveMask, 0xA5);
  EXPECT_EQ(PortIn(kPicMasterMask), 0x5A);
  EXPECT_EQ(PortIn(kPicSlaveMask), 0xA5);
}

// IRQ 5 is bit 5, so it shows as 20h in the request register, and DFh is the mask with just that
// bit open.
TEST_F(VpcPicTest, AMaskedRequestWaitsInIrrUntilUnmasked) {
  PortOut(kPicMasterMask, 0xFF);
  VpcSetIrqLine(5, true);
  VpcPoll();
  EXPECT_TRUE(log.vectors.empty());
  EXPECT_EQ(ReadIrr(kPicMasterCommand), 0x20);
  PortOut(kPicMasterMask, 0xDF);  // the write is itself a delivery point
  EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{0x0D});
  EXPECT_EQ(ReadIrr(kPicMasterCommand), 0x00) << "taking it cleared the request";
}

// IRQ 10 is open at the slave, but the slave reaches the processor through the master's input 2.
// FBh clears only that mask bit, and the request arrives as the slave's vector 72h.
TEST_F(VpcPicTest, TheCascadeMaskHoldsEverySlaveRequest) {
  PortOut(kPicSlaveMask, 0x00);
  PortOut(kPicMasterMask, 0xFF);
  VpcSetIrqLine(10, true);
  VpcPoll();
  EXPECT_TRUE(log.vectors.empty());
  EXPECT_EQ(ReadIrr(kPicMasterCommand), 0x04) << "the slave's output on input 2";
  PortOut(kPicMasterMask, 0xFB);
  EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{0x72});
}

// ------------------------------------------------------ edge triggering

TEST_F(VpcPicTest, ARequestLatchesOnTheRisingEdge) {
  // The steps of each case run inside a critical section, so the controller sees the whole
  // sequence before anything can be taken. The leave is then the first point where a latched
  // request is delivered.
  struct Case {
    const char* name;
    std::vector<bool> levels;  // applied while the interrupt flag is clear
    std::size_t delivered;
  };
  const std::vector<Case> cases = {
      {"raised", {true}, 1},
      {"raised and lowered before it was taken", {true, false}, 0},
      {"lowered and raised again", {true, false, true}, 1},
      {"two edges, one request", {true, false, true, false, true}, 1},
      {"never raised", {false}, 0},
  };
  UnmaskAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.vectors.clear();
    CriticalEnter();
    for (bool level : c.levels) VpcSetIrqLine(3, level);
    CriticalLeave();
    EXPECT_EQ(log.vectors.size(), c.delivered);
    VpcPoll();
    VpcPoll();
    EXPECT_EQ(log.vectors.size(), c.delivered) << "a line held high asks once";
    // Leaves the line low, or a case that starts by raising it would have no edge.
    VpcSetIrqLine(3, false);
  }
}

// ------------------------------------------- priority and end of interrupt

TEST_F(VpcPicTest, InServiceBlocksItsLevelAndBelowUntilEoi) {
  // The test acknowledges by hand to watch each level end. In the register values bit n is IRQ n:
  // 10h is 4 in service, 30h is 4 and 5 waiting, 18h is 3 and 4 in service together.
  UnmaskAll();
  log.sendEoi = false;
  VpcSetIrqLine(4, true);
  VpcPoll();
  EXPECT_EQ(ReadIsr(kPicMasterCommand), 0x10);
  Pulse(4);
  VpcSetIrqLine(5, true);
  VpcPoll();
  EXPECT_EQ(log.vectors, (std::vector<std::uint8_t>{0x0C})) << "4 and 5 wait behind 4 in service";
  EXPECT_EQ(ReadIrr(kPicMasterCommand), 0x30);
  VpcSetIrqLine(3, true);
  VpcPoll();
  EXPECT_EQ(log.vectors, (std::vector<std::uint8_t>{0x0C, 0x0B})) << "3 outranks 4";
  EXPECT_EQ(ReadIsr(kPicMasterCommand), 0x18);
  // This ends level 3, but 4 is still in service and blocks the waiting 4 and 5, so nothing new is
  // delivered yet.
  PortOut(kPicMasterCommand, kEoi);
  EXPECT_EQ(ReadIsr(kPicMasterCommand), 0x10) << "EOI ends the highest level in service";
  EXPECT_EQ(log.vectors.size(), 2u);
  PortOut(kPicMasterCommand, kEoi);
  EXPECT_EQ(log.vectors, (std::vector<std::uint8_t>{0x0C, 0x0B, 0x0C})) << "then looks again: 4 before 5";
  // Ends the second service of 4, and the same port write delivers 5.
  PortOut(kPicMasterCommand, kEoi);
  EXPECT_EQ(log.vectors, (std::vector<std::uint8_t>{0x0C, 0x0B, 0x0C, 0x0D}));
}

// Everything is masked so that request 6 (bit 40h) stays put while the two surplus EOIs go by.
// Opening the mask then delivers it once.
TEST_F(VpcPicTest, EoiWithNothingInServiceIsIgnored) {
  PortOut(kPicMasterMask, 0xFF);
  VpcSetIrqLine(6, true);
  PortOut(kPicMasterCommand, kEoi);
  PortOut(kPicMasterCommand, kEoi);
  EXPECT_EQ(ReadIsr(kPicMasterCommand), 0x00);
  EXPECT_EQ(ReadIrr(kPicMasterCommand), 0x40) << "the waiting request is untouched";
  PortOut(kPicMasterMask, 0x00);
  EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{0x0E});
}

// With 5 and 1 in service the register reads 22h. A plain EOI would end level 1, the higher one;
// naming level 5 leaves 02h.
TEST_F(VpcPicTest, SpecificEoiEndsTheNamedLevel) {
  UnmaskAll();
  log.sendEoi = false;
  VpcSetIrqLine(5, true);
  VpcPoll();
  VpcSetIrqLine(1, true);
  VpcPoll();
  EXPECT_EQ(ReadIsr(kPicMasterCommand), 0x22);
  PortOut(kPicMasterCommand, kOcw2SpecificEoi | 5);
  EXPECT_EQ(ReadIsr(kPicMasterCommand), 0x02);
}

// The hook acknowledges the slave alone, so the master's bit 2 stays set and blocks input 2 and
// everything below it until the test writes the master's EOI.
TEST_F(VpcPicTest, ASlaveRequestNeedsEoiAtBothControllers) {
  UnmaskAll();
  log.sendEoi = false;
  log.inside = [](std::uint8_t vector) {
    if (vector >= 0x70) PortOut(kPicSlaveCommand, kEoi);  // the master is forgotten
  };
  VpcSetIrqLine(10, true);
  VpcPoll();
  EXPECT_EQ(ReadIsr(kPicSlaveCommand), 0x00);
  EXPECT_EQ(ReadIsr(kPicMasterCommand), 0x04);
  VpcSetIrqLine(11, true);
  VpcSetIrqLine(3, true);
  VpcPoll();
  EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{0x72}) << "input 2 in service holds 3 and the slave";
  PortOut(kPicMasterCommand, kEoi);
  EXPECT_EQ(log.vectors, (std::vector<std::uint8_t>{0x72, 0x73})) << "the slave's next request first";
  // The handler for 73h left input 2 in service again, so a second EOI is needed before IRQ 3 gets
  // through.
  PortOut(kPicMasterCommand, kEoi);
  EXPECT_EQ(log.vectors, (std::vector<std::uint8_t>{0x72, 0x73, 0x0B}));
}

// IRQ 12 ranks below 10 and has to wait for the slave's EOI. One VpcPoll delivers both, so the
// slave must ask the master again after that EOI.
TEST_F(VpcPicTest, ASlaveRequestBehindAnotherIsNotLost) {
  UnmaskAll();
  log.inside = [](std::uint8_t vector) {
    if (vector == 0x72) VpcSetIrqLine(12, true);  // arrives while 10 is served
  };
  VpcSetIrqLine(10, true);
  VpcPoll();
  EXPECT_EQ(log.vectors, (std::vector<std::uint8_t>{0x72, 0x74}));
}

// ------------------------------------------------------- initialisation

TEST_F(VpcPicTest, InitialisationSetsTheVectorBaseAndAutoEoi) {
  // The two cases differ in ICW4 bit 1, automatic EOI: without it IRQ 1 stays in service as 02h,
  // with it the register is already clear.
  struct Case {
    std::uint8_t icw4;
    std::uint8_t isrAfter;  // the handler sends no EOI
  };
  const Case cases[] = {{0x01, 0x02}, {0x03, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.icw4));
    // Resets the vectors too, which is why the hook on 51h has to follow it. The base of 50h set
    // below plus input 1 gives that vector.
    VpcReset();
    log = Log{};
    log.sendEoi = false;
    SetIntVec(0x51, HandlerAddress(kRecorders[1]));  // records 09h: the handler, not the vector
    // Starts the sequence: the next three writes to the mask port are taken as ICW2, ICW3 and ICW4
    // in that order, not as masks.
    PortOut(kPicMasterCommand, kIcw1 | kIcw1NeedIcw4);
    PortOut(kPicMasterMask, 0x50);  // ICW2
    PortOut(kPicMasterMask, 0x04);  // ICW3: slave on input 2
    PortOut(kPicMasterMask, c.icw4);
    EXPECT_EQ(PortIn(kPicMasterMask), 0x00) << "initialisation clears the mask";
    VpcSetIrqLine(1, true);
    VpcPoll();
    EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{0x09});
    EXPECT_EQ(ReadIsr(kPicMasterCommand), c.isrAfter);
  }
}

// ------------------------------------------------- the interrupt flag

TEST_F(VpcPicTest, TakingAnInterruptClearsTheFlagAndReturningRestoresIt) {
  UnmaskAll();
  VpcSetIrqLine(4, true);
  EXPECT_TRUE(InterruptsEnabled());
  VpcPoll();
  EXPECT_EQ(log.flagInside, std::vector<bool>{false});
  EXPECT_TRUE(InterruptsEnabled());
}

TEST_F(VpcPicTest, DeliveryIsALoopNotRecursion) {
  UnmaskAll();
  log.inside = [](std::uint8_t vector) {
    // Without this the handler for 09h would run the same steps and raise IRQ 1 again.
    if (vector != 0x0B) return;
    VpcSetIrqLine(1, true);  // higher priority, while 3 is served
    PortIn(kUnmappedPort);   // delivery points inside the handler
    // The leave restores the state the enter found, here a clear flag, instead of switching
    // interrupts on.
    CriticalEnter();
    CriticalLeave();
    VpcPoll();
    EXPECT_FALSE(InterruptsEnabled()) << "a section inside the handler leaves the flag clear";
  };
  VpcSetIrqLine(3, true);
  VpcPoll();
  EXPECT_EQ(log.vectors, (std::vector<std::uint8_t>{0x0B, 0x09}));
  EXPECT_EQ(log.maxDepth, 1);
}

TEST_F(VpcPicTest, InterruptsArriveOnlyAtDeliveryPoints) {
  struct Case {
    const char* name;
    std::function<void()> point;
  };
  const Case cases[] = {
      {"port read", [] { PortIn(kUnmappedPort); }},
      {"port write", [] { PortOut(kUnmappedPort, 0); }},
      {"poll", [] { VpcPoll(); }},
      {"idle",
       [] {
         // The fake clock is in use just for the idle call, so other cases keep the real one.
         ClockUseFake(DateTime{});
         PlatformIdle();
         ClockUseReal();
       }},
  };
  UnmaskAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.vectors.clear();
    VpcSetIrqLine(7, true);
    EXPECT_TRUE(log.vectors.empty()) << "a device line is no delivery point";
    c.point();
    EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{0x0F});
    VpcSetIrqLine(7, false);
  }
}

// The port read and the poll are delivery points, yet both find the flag clear. The request stays
// latched until the second leave sets the flag.
TEST_F(VpcPicTest, NestedSectionsDeliverOnlyAtTheOutermostLeave) {
  UnmaskAll();
  CriticalEnter();
  CriticalEnter();
  VpcSetIrqLine(4, true);
  PortIn(kUnmappedPort);
  VpcPoll();
  CriticalLeave();
  EXPECT_FALSE(InterruptsEnabled());
  PortIn(kUnmappedPort);
  EXPECT_TRUE(log.vectors.empty());
  CriticalLeave();
  EXPECT_TRUE(InterruptsEnabled());
  EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{0x0C});
}

// The first leave and the last have no matching enter, which makes two; the pair between them
// balances.
TEST_F(VpcPicTest, ALeaveWithoutAnEnterChangesNothing) {
  CriticalLeave();
  EXPECT_TRUE(InterruptsEnabled());
  CriticalEnter();
  CriticalLeave();
  CriticalLeave();
  EXPECT_TRUE(InterruptsEnabled());
  EXPECT_EQ(VpcStats.unbalancedLeaves, 2u);
}

// The hook enters a section and does not leave it. The return from the interrupt must restore both
// the flag and the nesting depth, which the balanced pair afterwards confirms.
TEST_F(VpcPicTest, AHandlerLeftInsideASectionStillReturnsWithTheFlagSet) {
  UnmaskAll();
  log.inside = [](std::uint8_t) { CriticalEnter(); };
  VpcSetIrqLine(4, true);
  VpcPoll();
  EXPECT_TRUE(InterruptsEnabled());
  EXPECT_EQ(VpcStats.unbalancedHandlers, 1u);
  CriticalEnter();
  CriticalLeave();
  EXPECT_EQ(VpcStats.unbalancedLeaves, 0u) << "the stack is as before the interrupt";
}

// The loop bound is inclusive, so it enters one section more than kCriticalDepth. The death test
// runs it in a child process, and the parent's nesting is untouched.
TEST(VpcPicDeathTest, NestingTooDeepEndsTheProgram) {
  EXPECT_DEATH(
      {
        for (std::size_t n = 0; n <= kCriticalDepth; ++n) CriticalEnter();
      },
      "nested too deep");
}

// The hook raises a fresh edge in each handler call, so a request is waiting whenever one ends.
// The limit stops the loop with a request still latched, which the second poll picks up.
TEST_F(VpcPicTest, ADeviceThatAsksForeverCannotHangADeliveryPoint) {
  UnmaskAll();
  log.inside = [](std::uint8_t) { Pulse(4); };
  VpcSetIrqLine(4, true);
  VpcPoll();
  EXPECT_EQ(log.vectors.size(), kMaxDeliveriesPerPoint);
  EXPECT_EQ(VpcStats.deliveryLimitHits, 1u);
  VpcPoll();
  EXPECT_EQ(log.vectors.size(), 2 * kMaxDeliveriesPerPoint) << "the next point goes on";
}

// ------------------------------------------------------------- vectors

TEST_F(VpcPicTest, TheBiosVectorsAreDistinctAndNotTheProgramsCode) {
  // Undoes the recorders hooked by SetUp, so the table holds the BIOS addresses again.
  VpcReset();
  std::set<std::uint32_t> seen;
  for (std::size_t n = 0; n < kVectorCount; ++n) {
    const std::uint32_t address = GetIntVec(static_cast<std::uint8_t>(n));
    EXPECT_EQ(address >> 16, 0xF000u);
    EXPECT_EQ(HandlerAt(address), nullptr);
    seen.insert(address);
  }
  EXPECT_EQ(seen.size(), kVectorCount);
}

TEST_F(VpcPicTest, TheBiosServesAnUnhookedInterruptAndAcknowledgesIt) {
  VpcReset();
  UnmaskAll();
  struct Case {
    std::uint8_t irq;
    std::uint16_t command;
  };
  const Case cases[] = {{4, kPicMasterCommand}, {11, kPicSlaveCommand}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.irq));
    // The counter runs on across the cases, so each one measures a difference.
    const std::uint32_t before = VpcStats.biosServed;
    VpcSetIrqLine(c.irq, true);
    VpcPoll();
    // A second edge on the same level. If the BIOS had not sent its EOI, this request would stay
    // blocked and the difference would be 1.
    Pulse(c.irq);
    VpcPoll();
    EXPECT_EQ(VpcStats.biosServed - before, 2u) << "the level was free again after the first";
    EXPECT_EQ(ReadIsr(kPicMasterCommand), 0);
    EXPECT_EQ(ReadIsr(c.command), 0);
    VpcSetIrqLine(c.irq, false);
  }
}

// Here for its address; no test hooks it on a vector.
void OtherHandler() { log.vectors.push_back(0xEE); }

TEST_F(VpcPicTest, AReplacedVectorPutBackGoesToTheOldCodeAgain) {
  VpcReset();
  UnmaskAll();
  // SetUp's recorder is gone after the reset, so this is the BIOS address and not kRecorders[4].
  const std::uint32_t old = GetIntVec(0x0C);
  EXPECT_EQ(old, BiosVector(0x0C));
  SetIntVec(0x0C, HandlerAddress(kRecorders[4]));
  VpcSetIrqLine(4, true);
  VpcPoll();
  EXPECT_EQ(log.vectors, std::vector<std::uint8_t>{0x0C});
  SetIntVec(0x0C, old);
  // The line is still high from the first request, so a new edge is needed.
  Pulse(4);
  VpcPoll();
  EXPECT_EQ(log.vectors.size(), 1u);
  EXPECT_EQ(VpcStats.biosServed, 1u);
}

TEST_F(VpcPicTest, HandlerAddressesAreStableAndDistinct) {
  const std::uint32_t first = HandlerAddress(OtherHandler);
  EXPECT_NE(first, HandlerAddress(kRecorders[0]));
  VpcReset();
  EXPECT_EQ(HandlerAddress(OtherHandler), first) << "code keeps its address across a machine reset";
  EXPECT_EQ(HandlerAt(first), &OtherHandler);
  // Program handlers live in segment 1000h, apart from the BIOS vectors in F000h. An address one
  // past a handler's resolves to nothing.
  EXPECT_EQ(first >> 16, 0x1000u);
  EXPECT_EQ(HandlerAt(first + 1), nullptr);
}

}  // namespace
