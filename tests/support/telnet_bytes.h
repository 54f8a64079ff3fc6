// Telnet's commands and options as they stand on the wire (RFC 854 and the
// option RFCs), written out here rather than taken from the program, so a
// test of what the program sends or accepts also checks its numbers.
#pragma once

#include <string>

namespace telnet_bytes {

using namespace std::string_literals;

inline const std::string kIac = "\xFF"s;
inline const std::string kWill = "\xFB"s;
inline const std::string kWont = "\xFC"s;
inline const std::string kDo = "\xFD"s;
inline const std::string kDont = "\xFE"s;
inline const std::string kSb = "\xFA"s;
inline const std::string kSe = "\xF0"s;
inline const std::string kBinary = "\x00"s;
inline const std::string kEcho = "\x01"s;
inline const std::string kSga = "\x03"s;
inline const std::string kTtype = "\x18"s;
inline const std::string kNaws = "\x1F"s;

// What a telnet line sends a caller before anything else: character mode,
// the server echoing (WILL ECHO, WILL SGA, DO SGA).
inline const std::string kOpening = kIac + kWill + kEcho + kIac + kWill + kSga + kIac + kDo + kSga;

}  // namespace telnet_bytes
