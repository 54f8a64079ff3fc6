// Status codes of the serial port layer, left in AsyncStatus.
#pragma once

#include <cstdint>

constexpr std::uint16_t kStatusOk = 0;
constexpr std::uint16_t kStatusNoMemory = 8;
constexpr std::uint16_t kStatusNoPortEntry = 2900;        // no free PortTable entry or interrupt slot
constexpr std::uint16_t kStatusRxOverflow = 2921;         // received characters were lost
constexpr std::uint16_t kStatusNoChar = 2922;             // no character to take
constexpr std::uint16_t kStatusNoFossil = 2950;           // no FOSSIL driver present
constexpr std::uint16_t kStatusFossilLineRefused = 8900;  // FOSSIL refused the line settings
constexpr std::uint16_t kStatusBadPortArgs = 8901;        // COM number 8 or above, bad buffer size
constexpr std::uint16_t kStatusFossilBadBaud = 8903;
constexpr std::uint16_t kStatusFossilBadHwFlow = 8904;
constexpr std::uint16_t kStatusNotSupported = 8905;  // not supported by the installed driver
constexpr std::uint16_t kStatusNoUart = 8906;        // no UART answers at the address
constexpr std::uint16_t kStatusFossilBadParity = 8907;
constexpr std::uint16_t kStatusRxOverrun = 12901;
constexpr std::uint16_t kStatusRxParity = 12902;
constexpr std::uint16_t kStatusRxFraming = 12903;
constexpr std::uint16_t kStatusTxFull = 12921;  // transmit buffer full / character not taken
constexpr std::uint16_t kStatusFossilNoChar = 12922;
constexpr std::uint16_t kStatusFossilRxError = 12923;
constexpr std::uint16_t kStatusBadFlowMarks = 18901;
constexpr std::uint16_t kStatusBadBaud = 18903;
constexpr std::uint16_t kStatusBadArgument = 18904;
constexpr std::uint16_t kStatusFossilNoSuchCall = 18911;

// The serial layer's global status word: the outcome of the last port
// operation, 0 for success.
extern std::uint16_t AsyncStatus;
