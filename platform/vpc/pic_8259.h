// The virtual 8259 pair (pic_8259.cpp): each controller's state, how the
// BIOS leaves the pair, and the routines the bus, the devices and the
// processor's interrupt acknowledge call.  The controllers' ports and
// command bits are those of pic_8259_regs.h; what is modelled and what not
// is listed at the top of pic_8259.cpp.
#pragma once

#include <cstdint>

#include "platform/vpc/pic_8259_regs.h"

// How the BIOS programs the pair: IR0 of the master on vector 08h, of the
// slave on 70h; unmasked are the timer, keyboard, cascade and floppy on the
// master, nothing on the slave (no device of this machine sits there until
// a test puts one there).
constexpr std::uint8_t kBiosMasterVectorBase = 0x08;
constexpr std::uint8_t kBiosSlaveVectorBase = 0x70;
constexpr std::uint8_t kBiosMasterMask = 0xB8;
constexpr std::uint8_t kBiosSlaveMask = 0xFF;

struct VpcPic {
  std::uint8_t irr = 0;     // requests latched
  std::uint8_t isr = 0;     // in service
  std::uint8_t imr = 0;     // masked
  std::uint8_t inputs = 0;  // the levels on IR0-IR7 (edge detection)
  std::uint8_t vectorBase = 0;
  std::uint8_t initStep = 0;  // 0: operating; 2, 3, 4: the ICW expected next
  bool needIcw4 = false;
  bool single = false;
  bool autoEoi = false;
  bool readIsr = false;  // OCW3: command port reads ISR instead of IRR
};

// Both controllers as the BIOS leaves them, every device line low.
void VpcPicReset();
std::uint8_t VpcPicRead(std::uint16_t port);
void VpcPicWrite(std::uint16_t port, std::uint8_t value);
// A device (bit `source`) sets its level on an IRQ line.
void VpcPicDrive(std::uint8_t source, std::uint8_t irq, bool level);
// The interrupt acknowledge: the vector of the request taken, false when
// none may be taken now.  `slave` tells whether the slave supplied it.
bool VpcPicTake(std::uint8_t& vector, bool& slave);
// Device sources on the IRQ lines: one per UART slot, then the test line.
constexpr std::uint8_t kVpcTestSource = 31;
