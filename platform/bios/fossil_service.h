// The machine's FOSSIL driver: the resident serial driver a BBS loads,
// answering software interrupt 14h for COM1-COM8 with its own receive and
// transmit buffers, on the line behind each port (line.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bios/interrupts.h"

// Function numbers (AH).
constexpr std::uint8_t kFossilSetLine = 0x00;
constexpr std::uint8_t kFossilTransmitWait = 0x01;
constexpr std::uint8_t kFossilReceiveWait = 0x02;
constexpr std::uint8_t kFossilStatus = 0x03;
constexpr std::uint8_t kFossilInit = 0x04;
constexpr std::uint8_t kFossilDeinit = 0x05;
constexpr std::uint8_t kFossilSetDtr = 0x06;
constexpr std::uint8_t kFossilPurgeOutput = 0x09;
constexpr std::uint8_t kFossilPurgeInput = 0x0A;
constexpr std::uint8_t kFossilTransmitNoWait = 0x0B;
constexpr std::uint8_t kFossilFlowControl = 0x0F;
constexpr std::uint8_t kFossilDriverInfo = 0x1B;

constexpr std::uint16_t kFossilSignature = 0x1954;
constexpr std::size_t kFossilInfoSize = 19;  // the block the driver fills
constexpr std::size_t kFossilBufferSize = 2048;

// Status (AH): line side; (AL): modem side.
constexpr std::uint8_t kFossilDataReady = 0x01;
constexpr std::uint8_t kFossilOverrun = 0x02;
constexpr std::uint8_t kFossilTxRoom = 0x20;
constexpr std::uint8_t kFossilTxEmpty = 0x40;
constexpr std::uint8_t kFossilTimeout = 0x80;
constexpr std::uint8_t kFossilAlwaysSet = 0x08;  // AL bit 3 is always set
constexpr std::uint8_t kFossilDcd = 0x80;

void FossilService(Registers& regs);
// Moves bytes between every initialised port's rings and its line.
void FossilPumpAll();
// Lets go of every port (program end, tests).
void FossilReset();
