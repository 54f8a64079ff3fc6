// Finding the multitasker from the machine's answers, and which call gives
// the time slice back.
#include "door/multitasker.h"

#include <gtest/gtest.h>

#include <vector>

#include "door/state.h"
#include "platform/bios/interrupts.h"

namespace {

struct Profile {
  const char* name;
  void (*setUp)();
  std::uint8_t environment;
  bool dv, win, os2, nt;
  std::vector<InterruptCall> releaseCalls;  // what GiveUpTimeSlice calls after DesqviewInit
};

class Multitasker : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineReset();
    DoorState = DoorStateRecord{};
    InterruptLog.clear();
    InterruptLogging = true;
    // Time slices in these tests must not wait.
    saved = SetSoftwareInterrupt(kIntMultiplex, [](Registers& regs) {
      if (regs.ax == 0x1600) regs.SetAl(Machine.windowsCheckAl);
    });
    savedIdle = SetSoftwareInterrupt(kIntDosIdle, [](Registers&) {});
    savedBios = SetSoftwareInterrupt(kIntBiosSystem, [](Registers&) {});
  }
  void TearDown() override {
    InterruptLogging = false;
    SetSoftwareInterrupt(kIntMultiplex, saved);
    SetSoftwareInterrupt(kIntDosIdle, savedIdle);
    SetSoftwareInterrupt(kIntBiosSystem, savedBios);
    MachineReset();
  }
  SoftwareInterruptService saved = nullptr, savedIdle = nullptr, savedBios = nullptr;
};

TEST_F(Multitasker, EnvironmentsAndTheirReleaseCall) {
  const Profile profiles[] = {
      {"plain DOS 5", [] {}, kEnvDos5, false, false, false, false, {{0x2F, 0x1680}}},
      {"DESQview",
       [] { Machine.desqview = true; },
       kEnvDesqview,
       true,
       false,
       false,
       false,
       {{0x15, 0x101A}, {0x15, 0x1000}, {0x15, 0x1025}}},
      {"Windows enhanced mode",
       [] { Machine.windowsCheckAl = 3; },
       kEnvWindows,
       false,
       true,
       false,
       false,
       {{0x2F, 0x1680}}},
      {"OS/2 2.x box", [] { Machine.dosMajor = 20; }, kEnvOs2, false, false, true, false, {{0x2F, 0x1680}}},
      {"OS/2 1.x box", [] { Machine.dosMajor = 10; }, kEnvOs2, false, false, true, false, {{0x2F, 0x1680}}},
      {"Windows NT",
       [] {
         Machine.trueMajor = 5;
         Machine.trueMinor = 50;
       },
       kEnvWindowsNt,
       false,
       false,
       false,
       true,
       {{0x2F, 0x1680}}},
      {"DOS 3.3",
       [] {
         Machine.dosMajor = 3;
         Machine.dosMinor = 30;
       },
       kEnvDosOld,
       false,
       false,
       false,
       false,
       {{0x28, 0}}},
      {"DOS 11 counts as old", [] { Machine.dosMajor = 11; }, kEnvDosOld, false, false, false, false, {{0x28, 0}}},
      {"Windows check answering 80h is no Windows",
       [] { Machine.windowsCheckAl = 0x80; },
       kEnvDos5,
       false,
       false,
       false,
       false,
       {{0x2F, 0x1680}}},
  };
  for (const Profile& p : profiles) {
    TearDown();
    SetUp();
    p.setUp();
    DetectMultitasker();
    EXPECT_EQ(DoorState.Environment, p.environment) << p.name;
    EXPECT_EQ(DoorState.InDesqview, p.dv) << p.name;
    EXPECT_EQ(DoorState.InWindows, p.win) << p.name;
    EXPECT_EQ(DoorState.InOs2, p.os2) << p.name;
    EXPECT_EQ(DoorState.InWindowsNt, p.nt) << p.name;
    DesqviewInit();
    EXPECT_EQ(DoorState.DesqviewApi, p.dv) << p.name;
    InterruptLog.clear();
    GiveUpTimeSlice();
    EXPECT_EQ(InterruptLog, p.releaseCalls) << p.name;
  }
}

TEST_F(Multitasker, UnderDesqviewNoOtherCheckIsMade) {
  Machine.desqview = true;
  DetectMultitasker();
  ASSERT_EQ(InterruptLog.size(), 1u);
  EXPECT_EQ(InterruptLog[0].number, 0x21);
  EXPECT_EQ(InterruptLog[0].ax, 0x2B01);
}

TEST_F(Multitasker, DesqviewPauseNeedsTheApiCall) {
  Machine.desqview = true;
  DetectMultitasker();
  InterruptLog.clear();
  GiveUpTimeSlice();
  EXPECT_TRUE(InterruptLog.empty()) << "before the start-up call nothing is made";
}

TEST_F(Multitasker, TrueVersionAskedOnlyForDos5To9) {
  const struct {
    std::uint8_t major;
    bool asked;
  } cases[] = {{4, false}, {5, true}, {9, true}, {10, false}, {20, false}, {30, false}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    Machine.dosMajor = c.major;
    DetectMultitasker();
    bool asked = false;
    for (const InterruptCall& call : InterruptLog) asked |= call.number == 0x21 && call.ax == 0x3306;
    EXPECT_EQ(asked, c.asked) << int(c.major);
  }
}

}  // namespace
