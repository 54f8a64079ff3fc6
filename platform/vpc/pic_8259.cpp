// The 8259 pair: a master at 20h/21h and a slave at A0h/A1h on the master's
// input 2, edge-triggered, fully nested (IR0 highest), as the BIOS
// programmed them.  Device lines come in through VpcPicDrive; the processor
// takes requests through VpcPicTake.
//
// Modelled: ICW1-ICW4 (vector base, auto EOI), the mask registers,
// non-specific and specific EOI, OCW3 reads of IRR and ISR.  Not modelled
// (accepted and counted in VpcStats.unsupportedPicCommands): rotation and
// priority commands, poll mode, special mask mode; level-triggered mode
// (ICW1 bit 3) is accepted and works as edge-triggered.
#include "platform/vpc/pic_8259.h"

#include "platform/vpc/machine.h"
#include "platform/vpc/vpc.h"

namespace {

// The highest request that may be taken now: unmasked, and above every
// level in service (an in-service level blocks itself and all below it).
int Highest(const VpcPic& pic, std::uint8_t requests) {
  const std::uint8_t open = static_cast<std::uint8_t>(requests & ~pic.imr);
  for (int level = 0; level < 8; ++level) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << level);
    if (pic.isr & bit) return -1;
    if (open & bit) return level;
  }
  return -1;
}

// The slave's INT output feeds master input 2.  It is taken as a level:
// after the slave's request is acknowledged the output may stay high for
// the next one, and an edge-only cascade would lose it.
std::uint8_t MasterRequests() {
  const bool slaveOut = Highest(Vpc.slave, Vpc.slave.irr) >= 0;
  return static_cast<std::uint8_t>((Vpc.master.irr & ~(1u << kPicCascadeIrq)) |
                                   (slaveOut ? (1u << kPicCascadeIrq) : 0u));
}

void SetInput(VpcPic& pic, std::uint8_t level, bool high) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << level);
  const bool was = (pic.inputs & bit) != 0;
  if (high && !was) pic.irr |= bit;                                       // the rising edge latches a request
  if (!high && was) pic.irr = static_cast<std::uint8_t>(pic.irr & ~bit);  // gone before it was taken
  pic.inputs = static_cast<std::uint8_t>(high ? (pic.inputs | bit) : (pic.inputs & ~bit));
}

void ResetPic(VpcPic& pic, std::uint8_t vectorBase, std::uint8_t mask) {
  pic.irr = 0;
  pic.isr = 0;
  pic.imr = mask;
  pic.inputs = 0;
  pic.vectorBase = vectorBase;
  pic.initStep = 0;
  pic.needIcw4 = true;  // the BIOS sends ICW4 (8086 mode)
  pic.single = false;
  pic.autoEoi = false;
  pic.readIsr = false;
}

void Command(VpcPic& pic, std::uint8_t value) {
  if (value & kIcw1) {
    // Initialisation forgets masks, service and latched requests; an input
    // already high must fall and rise again to request.
    pic.irr = 0;
    pic.isr = 0;
    pic.imr = 0;
    pic.readIsr = false;
    pic.autoEoi = false;
    pic.needIcw4 = (value & kIcw1NeedIcw4) != 0;
    pic.single = (value & kIcw1Single) != 0;
    pic.initStep = 2;
    return;
  }
  if (value & kOcw3) {
    if (value & kOcw3ReadRegister) pic.readIsr = (value & kOcw3ReadIsr) != 0;
    if (value & (kOcw3Poll | kOcw3SpecialMask)) ++VpcStats.unsupportedPicCommands;
    return;
  }
  switch (value & kOcw2CommandMask) {
    case kOcw2NonSpecificEoi:  // ends the highest level in service; nothing in service: nothing
      for (int level = 0; level < 8; ++level) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << level);
        if (pic.isr & bit) {
          pic.isr = static_cast<std::uint8_t>(pic.isr & ~bit);
          break;
        }
      }
      break;
    case kOcw2SpecificEoi:  // ends the level named in bits 2-0
      pic.isr = static_cast<std::uint8_t>(pic.isr & ~(1u << (value & kOcw2LevelMask)));
      break;
    default:
      ++VpcStats.unsupportedPicCommands;
      break;
  }
}

void Data(VpcPic& pic, std::uint8_t value) {
  switch (pic.initStep) {
    case 2:  // ICW2: vector base
      pic.vectorBase = static_cast<std::uint8_t>(value & kIcw2VectorMask);
      pic.initStep = pic.single ? (pic.needIcw4 ? 4 : 0) : 3;
      break;
    case 3:  // ICW3: cascade wiring, fixed in this machine
      pic.initStep = pic.needIcw4 ? 4 : 0;
      break;
    case 4:  // ICW4
      pic.autoEoi = (value & kIcw4AutoEoi) != 0;
      pic.initStep = 0;
      break;
    default:  // OCW1: the mask
      pic.imr = value;
      break;
  }
}

}  // namespace

void VpcPicReset() {
  ResetPic(Vpc.master, kBiosMasterVectorBase, kBiosMasterMask);
  ResetPic(Vpc.slave, kBiosSlaveVectorBase, kBiosSlaveMask);
  Vpc.irqDrivers.fill(0);
}

std::uint8_t VpcPicRead(std::uint16_t port) {
  switch (port) {
    case kPicMasterCommand:
      return Vpc.master.readIsr ? Vpc.master.isr : MasterRequests();
    case kPicMasterMask:
      return Vpc.master.imr;
    case kPicSlaveCommand:
      return Vpc.slave.readIsr ? Vpc.slave.isr : Vpc.slave.irr;
    case kPicSlaveMask:
      return Vpc.slave.imr;
    default:
      return 0xFF;
  }
}

void VpcPicWrite(std::uint16_t port, std::uint8_t value) {
  switch (port) {
    case kPicMasterCommand:
      Command(Vpc.master, value);
      break;
    case kPicMasterMask:
      Data(Vpc.master, value);
      break;
    case kPicSlaveCommand:
      Command(Vpc.slave, value);
      break;
    case kPicSlaveMask:
      Data(Vpc.slave, value);
      break;
    default:
      break;
  }
}

void VpcPicDrive(std::uint8_t source, std::uint8_t irq, bool level) {
  // On an AT the bus's IRQ 2 pin is wired to the slave's input 1.
  if (irq == kPicCascadeIrq) irq = 9;
  irq &= 0x0F;
  std::uint32_t& drivers = Vpc.irqDrivers[irq];
  const std::uint32_t bit = 1u << (source & 31);
  drivers = level ? (drivers | bit) : (drivers & ~bit);
  VpcPic& pic = irq < 8 ? Vpc.master : Vpc.slave;
  SetInput(pic, static_cast<std::uint8_t>(irq & 7), drivers != 0);
}

bool VpcPicTake(std::uint8_t& vector, bool& slave) {
  const int level = Highest(Vpc.master, MasterRequests());
  if (level < 0) return false;
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << level);
  if (level == kPicCascadeIrq) {
    const int slaveLevel = Highest(Vpc.slave, Vpc.slave.irr);  // >= 0: it is what raised input 2
    const std::uint8_t slaveBit = static_cast<std::uint8_t>(1u << slaveLevel);
    Vpc.slave.irr = static_cast<std::uint8_t>(Vpc.slave.irr & ~slaveBit);
    if (!Vpc.slave.autoEoi) Vpc.slave.isr |= slaveBit;
    if (!Vpc.master.autoEoi) Vpc.master.isr |= bit;
    vector = static_cast<std::uint8_t>(Vpc.slave.vectorBase + slaveLevel);
    slave = true;
    return true;
  }
  Vpc.master.irr = static_cast<std::uint8_t>(Vpc.master.irr & ~bit);
  if (!Vpc.master.autoEoi) Vpc.master.isr |= bit;
  vector = static_cast<std::uint8_t>(Vpc.master.vectorBase + level);
  slave = false;
  return true;
}
