// The FOSSIL driver: every port operation handed to a resident FOSSIL
// driver through software interrupt 14h.
#pragma once

#include <cstdint>
#include <optional>

#include "serial/port.h"

// Writes 27 of the 29 slots; PortPeekChar and PortStartTransmit keep what
// they held.
void InstallFossilDriver();

// The baud code of the line settings byte for a rate (looked up by the rate
// divided by 10), or none.
std::optional<std::uint8_t> FossilBaudCode(std::int32_t baud);
std::int32_t FossilBaudOfCode(std::uint8_t code);

// The driver's routines, by name, for tests.
void FossilPortOpenKeep(ComPort*& p, std::uint8_t com, std::uint16_t inSize, std::uint16_t outSize);
void FossilPortOpen(ComPort*& p, std::uint8_t com, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                    std::uint8_t stopBits, std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options);
void FossilPortClose(ComPort*& p);
void FossilPortSetLine(ComPort* p, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                       std::uint8_t stopBits);
void FossilPortBufferStatus(ComPort* p, std::uint16_t& rxFree, std::uint16_t& txFree, std::uint16_t& rxUsed,
                            std::uint16_t& txUsed);
