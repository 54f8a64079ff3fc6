// Fuzz target for the telnet receive side and the output encoding.  The
// first byte is the room of an output buffer; the rest is what the peer
// sends, fed one byte at a time to a started session (our opening requests
// outstanding).  Every answer must be a whole IAC verb option triple that
// answers the verb just received, agree only to what the session accepts,
// and fit the answer budget, so a negotiation storm gets bounded output.
// The same bytes sent as data (IAC doubled) must arrive at a fresh session
// as themselves, under the Enter rules only; encoding into a small buffer
// must fill it as far as whole pairs allow.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/lines/telnet.h"

namespace {

[[noreturn]] void Fail(const char* what, std::size_t at) {
  std::fprintf(stderr, "telnet_fuzz: %s at byte %zu\n", what, at);
  std::abort();
}

bool IsVerb(std::uint8_t byte) { return byte >= kTelnetWill && byte <= kTelnetDont; }

// The verb that answers a received one is of the other side's kind.
bool Answers(std::uint8_t received, std::uint8_t answer) {
  const bool aboutUs = received == kTelnetDo || received == kTelnetDont;
  return aboutUs ? (answer == kTelnetWill || answer == kTelnetWont) : (answer == kTelnetDo || answer == kTelnetDont);
}

std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(data.size() * 2 + 1);
  std::size_t consumed = 0;
  const std::size_t written = TelnetEncode(data.data(), data.size(), out.data(), out.size(), consumed);
  if (consumed != data.size()) Fail("encoding stopped with room left", consumed);
  out.resize(written);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t room = input[0];
  const std::uint8_t* received = input + 1;
  const std::size_t count = size - 1;

  Telnet session;
  std::array<std::uint8_t, kTelnetOpeningLength> opening{};
  if (TelnetStart(session, opening) != kTelnetOpeningLength) Fail("opening of another length", 0);

  std::array<std::size_t, 256> answersPerOption{};
  std::size_t replyBytes = 0;
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < count; ++i) {
    const TelnetStep step = TelnetFeed(session, received[i]);
    if (step.hasData) data.push_back(step.data);
    if (step.replyLength == 0) continue;
    if (step.replyLength != 3) Fail("answer that is no option triple", i);
    const std::uint8_t verb = step.reply[1], option = step.reply[2];
    if (step.reply[0] != kTelnetIac || !IsVerb(verb)) Fail("answer that is no option triple", i);
    if (option != received[i]) Fail("answer about another option", i);
    if (i == 0 || !IsVerb(received[i - 1]) || !Answers(received[i - 1], verb)) Fail("answer to no request", i);
    if (verb == kTelnetWill && option != kTelnetOptionEcho && option != kTelnetOptionSga)
      Fail("agreed to perform an option it refuses", i);
    if (verb == kTelnetDo && option != kTelnetOptionSga) Fail("agreed to an option of the peer it refuses", i);
    if (++answersPerOption[option] > kTelnetAnswerBudget) Fail("answer budget overspent", i);
    replyBytes += step.replyLength;
  }
  if (replyBytes > 256 * kTelnetAnswerBudget * kTelnetMaxReply) Fail("unbounded answers", count);
  if (data.size() > count) Fail("more data than bytes received", count);
  for (const TelnetOptionState& state : session.options)
    if (state.answers > kTelnetAnswerBudget) Fail("answer count beyond the budget", count);

  // The same bytes sent as data, encoded and fed to a fresh session, come
  // through as themselves with the Enter rules applied (CR NUL and CR LF
  // are one CR, a bare LF is a CR) and without answers.
  const std::vector<std::uint8_t> sent(received, received + count);
  std::vector<std::uint8_t> expected;
  bool afterCr = false;
  for (std::uint8_t byte : sent) {
    const bool restOfEnter = afterCr && (byte == 0 || byte == '\n');
    afterCr = byte == '\r';
    if (!restOfEnter) expected.push_back(byte == '\n' ? '\r' : byte);
  }
  const std::vector<std::uint8_t> encoded = Encode(sent);
  Telnet fresh;
  std::vector<std::uint8_t> arrived;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const TelnetStep step = TelnetFeed(fresh, encoded[i]);
    if (step.replyLength != 0) Fail("encoded data caused an answer", i);
    if (step.hasData) arrived.push_back(step.data);
  }
  if (arrived != expected) Fail("encoded data did not come through", encoded.size());

  // A buffer of `room` bytes takes whole pairs only, as many as fit.
  std::vector<std::uint8_t> small(room);
  std::size_t consumed = 0;
  const std::size_t written = TelnetEncode(sent.data(), sent.size(), small.data(), room, consumed);
  if (written > room || consumed > sent.size()) Fail("encoding past its bounds", written);
  std::size_t need = 0;
  for (std::size_t i = 0; i < consumed; ++i) need += sent[i] == kTelnetIac ? 2 : 1;
  if (need != written) Fail("encoded length does not match the bytes taken", consumed);
  if (consumed < sent.size() && written + (sent[consumed] == kTelnetIac ? 2 : 1) <= room)
    Fail("encoding stopped with room left", consumed);
  for (std::size_t i = 0; i < written; ++i)
    if (small[i] != encoded[i]) Fail("a cut encoding differs from the whole one", i);
  return 0;
}
