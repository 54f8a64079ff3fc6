// The AT's pair of 8259 interrupt controllers: the ports each answers at,
// the bits of its initialisation and operation command words (ICW, OCW)
// named after the data sheet, and how the pair is cascaded.  The one map of
// the controllers, used by their model (pic_8259.cpp), the bus and the
// serial driver.
#pragma once

#include <cstdint>

constexpr std::uint16_t kPicMasterCommand = 0x20;  // out: ICW1, OCW2, OCW3; in: IRR or ISR
constexpr std::uint16_t kPicMasterMask = 0x21;     // in/out: IMR (ICW2-ICW4 during initialisation)
constexpr std::uint16_t kPicSlaveCommand = 0xA0;   // as the master's
constexpr std::uint16_t kPicSlaveMask = 0xA1;

// Command port, bit 4 set: ICW1 starts initialisation; ICW2 to ICW4 follow
// on the mask port.
constexpr std::uint8_t kIcw1 = 0x10;
constexpr std::uint8_t kIcw1NeedIcw4 = 0x01;
constexpr std::uint8_t kIcw1Single = 0x02;  // no ICW3: no cascade
constexpr std::uint8_t kIcw1LevelTriggered = 0x08;
constexpr std::uint8_t kIcw2VectorMask = 0xF8;  // the vector of IR0; IR1-IR7 follow it
constexpr std::uint8_t kIcw4AutoEoi = 0x02;

// Command port, bits 4 and 3 clear: OCW2, the end-of-interrupt and
// priority commands.
constexpr std::uint8_t kOcw2CommandMask = 0xE0;
constexpr std::uint8_t kOcw2NonSpecificEoi = 0x20;  // ends the highest level in service
constexpr std::uint8_t kOcw2SpecificEoi = 0x60;     // ends the level in bits 2-0
constexpr std::uint8_t kOcw2LevelMask = 0x07;

// Command port, bit 4 clear and bit 3 set: OCW3, what the command port
// reads and the special modes.
constexpr std::uint8_t kOcw3 = 0x08;
constexpr std::uint8_t kOcw3ReadRegister = 0x02;
constexpr std::uint8_t kOcw3ReadIsr = 0x01;  // with kOcw3ReadRegister: ISR, else IRR
constexpr std::uint8_t kOcw3Poll = 0x04;
constexpr std::uint8_t kOcw3SpecialMask = 0x40;

// The cascade: the slave's INT output drives the master's input 2.
constexpr std::uint8_t kPicCascadeIrq = 2;
constexpr std::uint8_t kPicCascadeBit = 1u << kPicCascadeIrq;  // its bit in the master's IMR, IRR and ISR
