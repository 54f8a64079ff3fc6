// Telnet for a caller on a socket: the receive side's state machine, the
// option negotiation behind it and the transmit side's IAC doubling.  The
// line (line_transport.cpp) feeds every received byte through TelnetFeed
// and encodes every byte it sends with TelnetEncode (through coding.h);
// nothing here touches a descriptor.
//
// The session asks for character mode with the server echoing (WILL ECHO,
// WILL SUPPRESS-GO-AHEAD, DO SUPPRESS-GO-AHEAD), agrees to exactly those
// options and refuses every other.  Negotiation follows the four-state
// option machine of RFC 1143, so two agreeing sides never answer each other
// in a loop; in addition each option has a small budget of answers, so a
// peer that keeps asking (or keeps flipping an option) gets silence once it
// is spent, and the output a negotiation storm causes stays bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Commands (after IAC).
constexpr std::uint8_t kTelnetSe = 240;  // end of subnegotiation
constexpr std::uint8_t kTelnetNop = 241;
constexpr std::uint8_t kTelnetBreak = 243;
constexpr std::uint8_t kTelnetSb = 250;    // start of subnegotiation
constexpr std::uint8_t kTelnetWill = 251;  // sender will perform an option
constexpr std::uint8_t kTelnetWont = 252;
constexpr std::uint8_t kTelnetDo = 253;  // sender asks the receiver to perform an option
constexpr std::uint8_t kTelnetDont = 254;
constexpr std::uint8_t kTelnetIac = 255;  // interpret as command; IAC IAC is a data 0xFF

// Options.
constexpr std::uint8_t kTelnetOptionBinary = 0;
constexpr std::uint8_t kTelnetOptionEcho = 1;
constexpr std::uint8_t kTelnetOptionSga = 3;  // suppress go-ahead: character mode
constexpr std::uint8_t kTelnetOptionTerminalType = 24;
constexpr std::uint8_t kTelnetOptionNaws = 31;  // window size

// Answers per option (both sides together) before the session stops
// answering that option.  A well-behaved client needs one or two.
constexpr std::uint8_t kTelnetAnswerBudget = 8;
// The longest answer one received byte can cause (IAC, verb, option).
constexpr std::size_t kTelnetMaxReply = 3;
// The opening requests, all three of them.
constexpr std::size_t kTelnetOpeningLength = 9;

// Where the receive side is inside a command.
enum class TelnetParse : std::uint8_t {
  kData,        // plain data
  kCommand,     // after IAC
  kOption,      // after IAC WILL/WONT/DO/DONT, waiting for the option
  kSub,         // inside IAC SB ..., skipped
  kSubCommand,  // after IAC inside a subnegotiation
};

// One side of one option (RFC 1143's Q method without the queue bit).
enum class TelnetQ : std::uint8_t { kNo, kYes, kWantNo, kWantYes };

struct TelnetOptionState {
  TelnetQ us = TelnetQ::kNo;   // do we perform it (our WILL)
  TelnetQ him = TelnetQ::kNo;  // does the peer perform it (its WILL)
  std::uint8_t answers = 0;    // answers sent so far, capped at kTelnetAnswerBudget
};

struct Telnet {
  TelnetParse parse = TelnetParse::kData;
  std::uint8_t verb = 0;  // WILL, WONT, DO or DONT waiting for its option
  bool afterCr = false;   // the last data byte was CR: a NUL or LF now belongs to it
  std::array<TelnetOptionState, 256> options{};
};

// What one received byte produced: at most one data byte and one answer.
struct TelnetStep {
  bool hasData = false;
  std::uint8_t data = 0;
  std::uint8_t replyLength = 0;
  std::array<std::uint8_t, kTelnetMaxReply> reply{};
};

// Starts a session: resets the state and writes the opening requests.
// Returns their length (kTelnetOpeningLength).
std::size_t TelnetStart(Telnet& session, std::array<std::uint8_t, kTelnetOpeningLength>& out);
// Takes one received byte.  CR NUL, CR LF and a bare LF each give one 13.
TelnetStep TelnetFeed(Telnet& session, std::uint8_t byte);
// Encodes data for the wire, doubling 0xFF, as much as fits in `room` bytes
// of `out` without splitting a doubled pair.  `consumed` is how many input
// bytes went in; returns how many bytes were written.
std::size_t TelnetEncode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room,
                         std::size_t& consumed);
