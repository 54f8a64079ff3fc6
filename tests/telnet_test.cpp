// The telnet state machine by itself: received byte streams and what they
// give (data for the port, answers for the peer), the negotiation's
// bounds, and the output encoding.
#include "platform/lines/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/telnet_bytes.h"

namespace {

using namespace std::string_literals;
using namespace telnet_bytes;

struct Fed {
  std::string data;
  std::string replies;
};

// One byte goes into each TelnetFeed call, so whatever spans several bytes has to be remembered in
// the session. For "a", IAC, IAC, "b" the four calls together leave three data bytes: "a", 0xFF,
// "b".
Fed Feed(Telnet& session, const std::string& bytes) {
  Fed fed;
  for (char c : bytes) {
    const TelnetStep step = TelnetFeed(session, static_cast<std::uint8_t>(c));
    // The flag decides, not the value: a NUL is legitimate data and would be lost if zero meant
    // "nothing".
    if (step.hasData) fed.data += static_cast<char>(step.data);
    // The length is passed because a reply may contain a zero byte: refusing BINARY ends with
    // option 0, where a C string would stop.
    fed.replies.append(reinterpret_cast<const char*>(step.reply.data()), step.replyLength);
  }
  return fed;
}

// The opening bytes are dropped, but the start must still happen: it leaves our WILL ECHO, WILL
// SGA and DO SGA outstanding, which is why a first DO ECHO counts as an answer and not as a new
// request.
Telnet Started() {
  Telnet session;
  std::array<std::uint8_t, kTelnetOpeningLength> opening{};
  TelnetStart(session, opening);
  return session;
}

TEST(TelnetTest, SessionOpensAskingForCharacterModeWithServerEcho) {
  Telnet session;
  std::array<std::uint8_t, kTelnetOpeningLength> opening{};
  // An assertion, since the whole array is compared next. The expected opening is three requests
  // of three bytes, nine in all.
  ASSERT_EQ(TelnetStart(session, opening), kTelnetOpeningLength);
  EXPECT_EQ(std::string(opening.begin(), opening.end()), kOpening);
}

struct StreamCase {
  const char* what;
  std::string received;
  std::string data;     // for the port
  std::string replies;  // back to the peer
};

// Each stream is fed to a freshly started session (our opening requests
// outstanding), one byte at a time.
TEST(TelnetTest, ReceivedStreams) {
  // Literals with a NUL inside need the s suffix, or the string would end there: "a\r\0b" would
  // shrink to "a\r". The 0xFF before "b" is written in octal because a hex escape would take the
  // "b" as another digit. In the CR CR row the second Enter is due although no byte follows it, so
  // a CR cannot be held back until the next byte arrives.
  const std::vector<StreamCase> cases = {
      // data
      {"plain text", "hello", "hello", ""},
      {"IAC IAC is one data 0xFF", "a" + kIac + kIac + "b", "a\377b", ""},
      {"every byte but IAC, CR and LF is itself", "\x01\x7F\x80\xFE", "\x01\x7F\x80\xFE", ""},
      {"a NUL alone is data", "a\0b"s, "a\0b"s, ""},
      // Enter
      {"CR NUL is one Enter", "a\r\0b"s, "a\rb", ""},
      {"CR LF is one Enter", "a\r\nb", "a\rb", ""},
      {"a bare LF is an Enter", "a\nb", "a\rb", ""},
      {"CR CR is two Enters", "\r\r", "\r\r", ""},
      {"CR LF CR LF is two Enters", "\r\n\r\n", "\r\r", ""},
      {"a second NUL after CR NUL is data", "\r\0\0"s, "\r\0"s, ""},
      {"CR then text", "\rx", "\rx", ""},
      {"a command between CR and LF leaves one Enter", "\r" + kIac + "\xF1" + "\n", "\r", ""},
      {"CR IAC IAC gives Enter and 0xFF", "\r" + kIac + kIac, "\r\xFF", ""},
      // answers to what we asked for
      {"DO ECHO answers our WILL ECHO: silence", kIac + kDo + kEcho, "", ""},
      {"DO SGA answers our WILL SGA: silence", kIac + kDo + kSga, "", ""},
      {"WILL SGA answers our DO SGA: silence", kIac + kWill + kSga, "", ""},
      {"a second DO ECHO once agreed: silence", kIac + kDo + kEcho + kIac + kDo + kEcho, "", ""},
      {"DONT ECHO refuses our request: silence", kIac + kDont + kEcho, "", ""},
      {"DONT ECHO after agreeing: we stop", kIac + kDo + kEcho + kIac + kDont + kEcho, "", kIac + kWont + kEcho},
      {"DO ECHO after refusing it: we agree again", kIac + kDont + kEcho + kIac + kDo + kEcho, "",
       kIac + kWill + kEcho},
      {"WONT SGA after agreeing: we acknowledge", kIac + kWill + kSga + kIac + kWont + kSga, "", kIac + kDont + kSga},
      // what we refuse
      {"DO TERMINAL-TYPE refused", kIac + kDo + kTtype, "", kIac + kWont + kTtype},
      {"WILL NAWS refused", kIac + kWill + kNaws, "", kIac + kDont + kNaws},
      {"the client's WILL ECHO refused (the server echoes)", kIac + kWill + kEcho, "", kIac + kDont + kEcho},
      {"DO BINARY refused", kIac + kDo + kBinary, "", kIac + kWont + kBinary},
      {"WILL BINARY refused", kIac + kWill + kBinary, "", kIac + kDont + kBinary},
      {"WONT of an option that is off: silence", kIac + kWont + kTtype, "", ""},
      {"DONT of an option that is off: silence", kIac + kDont + kNaws, "", ""},
      // skipped
      {"a subnegotiation is skipped", "a" + kIac + kSb + kTtype + "\x01" + kIac + kSe + "b", "ab", ""},
      {"an escaped 0xFF inside a subnegotiation", kIac + kSb + kNaws + kIac + kIac + "\x05" + kIac + kSe + "c", "c",
       ""},
      {"a subnegotiation's data is never data", kIac + kSb + kTtype + "\x00xterm\r\n"s + kIac + kSe, "", ""},
      {"an unclosed subnegotiation ends at the next command",
       kIac + kSb + kTtype + "\x01\x02" + kIac + kWill + kNaws + "x", "x", kIac + kDont + kNaws},
      {"NOP, data mark, are-you-there and go-ahead are dropped",
       kIac + "\xF1" + kIac + "\xF2" + kIac + "\xF6" + kIac + "\xF9" + "z", "z", ""},
      {"a stray IAC SE is dropped", kIac + kSe + "q", "q", ""},
  };
  // A new session for each row keeps options agreed in one row from changing the answers in the
  // next.
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    Telnet session = Started();
    const Fed fed = Feed(session, c.received);
    EXPECT_EQ(fed.data, c.data);
    EXPECT_EQ(fed.replies, c.replies);
  }
}

struct StormCase {
  const char* what;
  // Must give no data of its own and stay with one option, since the test allows the answers of a
  // single budget.
  std::string unit;  // repeated many times
};

// A peer that keeps asking, or keeps flipping an option, cannot make the
// session answer without end: the answers stay within the budget, and the
// data around the storm still comes through.
TEST(TelnetTest, NegotiationStormsGetBoundedAnswers) {
  const std::vector<StormCase> cases = {
      {"the same refused request", kIac + kDo + kTtype},
      {"the same refused offer", kIac + kWill + kNaws},
      {"an agreed option flipped on and off", kIac + kWill + kSga + kIac + kWont + kSga},
      {"ECHO asked for and stopped", kIac + kDo + kEcho + kIac + kDont + kEcho},
      {"every verb at once",
       kIac + kWill + kTtype + kIac + kWont + kTtype + kIac + kDo + kTtype + kIac + kDont + kTtype},
  };
  // Far more than the budget has to cover: a three-byte refusal for each of 20000 requests would
  // come to 60000 bytes.
  constexpr int kRepeats = 20000;
  for (const StormCase& c : cases) {
    SCOPED_TRACE(c.what);
    Telnet session = Started();
    std::string storm = "<";
    for (int i = 0; i < kRepeats; ++i) storm += c.unit;
    // The closing mark comes through only if the session is back in plain data after the last
    // command.
    storm += ">";
    const Fed fed = Feed(session, storm);
    EXPECT_EQ(fed.data, "<>");
    // Without this a session that never answers would pass the upper bound.
    EXPECT_GT(fed.replies.size(), 0u);
    EXPECT_LE(fed.replies.size(), kTelnetAnswerBudget * kTelnetMaxReply);
  }
}

TEST(TelnetTest, EveryOptionRequestedAgainAndAgainStaysBounded) {
  Telnet session = Started();
  std::string storm;
  // 50 rounds of 256 options and two verbs make 25600 requests. Option 255 has the same value as
  // IAC, so the byte after a verb must be taken as the option whatever it is.
  for (int round = 0; round < 50; ++round)
    for (int option = 0; option < 256; ++option)
      for (const std::string& verb : {kWill, kDo}) storm += kIac + verb + static_cast<char>(option);
  const Fed fed = Feed(session, storm);
  // Many option numbers are printable characters, so one read out of step would show up here as
  // data.
  EXPECT_EQ(fed.data, "");
  // The limit is one answer budget for each of the 256 options, where the storms on a single
  // option get just one.
  EXPECT_LE(fed.replies.size(), 256 * kTelnetAnswerBudget * kTelnetMaxReply);
}

// Two sessions talking to each other (both started, both asking) settle:
// the exchange ends, and each side performs what the other agreed to.
TEST(TelnetTest, TwoSessionsFacingEachOtherSettle) {
  Telnet a;
  Telnet b;
  std::array<std::uint8_t, kTelnetOpeningLength> opening{};
  TelnetStart(a, opening);
  // Copied before the second start reuses the array.
  std::string toB(opening.begin(), opening.end());
  TelnetStart(b, opening);
  std::string toA(opening.begin(), opening.end());
  int rounds = 0;
  // The cap turns an endless exchange into a failed expectation below instead of a test that
  // hangs.
  while ((!toA.empty() || !toB.empty()) && rounds < 100) {
    // Both sides are fed before either queue is replaced, so the messages cross on the line. In
    // the first round each side refuses the other's WILL ECHO with DONT ECHO and takes the SGA
    // requests as answers to its own; in the second the DONT ECHO gets silence, and the loop ends
    // after two rounds.
    const Fed atA = Feed(a, toA);
    const Fed atB = Feed(b, toB);
    EXPECT_EQ(atA.data, "");
    EXPECT_EQ(atB.data, "");
    toB = atA.replies;
    toA = atB.replies;
    ++rounds;
  }
  EXPECT_LT(rounds, 10);
  EXPECT_EQ(a.options[kTelnetOptionSga].us, TelnetQ::kYes);
  EXPECT_EQ(a.options[kTelnetOptionSga].him, TelnetQ::kYes);
  // Both offered to echo and both refused the other's echo.
  EXPECT_EQ(a.options[kTelnetOptionEcho].us, TelnetQ::kNo);
  EXPECT_EQ(a.options[kTelnetOptionEcho].him, TelnetQ::kNo);
}

struct EncodeCase {
  const char* what;
  std::string data;
  // Space for wire bytes, in which a 0xFF counts twice.
  std::size_t room;
  std::string wire;
  // Counts bytes of data, not of wire, so a caller knows where to go on.
  std::size_t consumed;
};

TEST(TelnetTest, OutputEncoding) {
  // In the row with "a" and 0xFF in a room of 2, "a" takes one byte and the pair no longer fits,
  // so one byte of room stays unused and only one byte is consumed.
  const std::vector<EncodeCase> cases = {
      {"plain bytes pass", "abc", 10, "abc", 3},
      {"0xFF is doubled", "a\377b", 10, "a\377\377b", 3},
      {"CR, LF and NUL pass as they are", "\r\n\0"s, 10, "\r\n\0"s, 3},
      {"room ends the run", "abcdef", 4, "abcd", 4},
      {"a doubled pair is never split", "a\xFF", 2, "a", 1},
      {"two 0xFF in exactly their room", "\xFF\xFF", 4, "\xFF\xFF\xFF\xFF", 2},
      {"no room, nothing taken", "x", 0, "", 0},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The eight extra bytes hold a value that no row encodes, and they give the check past the
    // room a byte to read even when the room is 0.
    std::vector<std::uint8_t> out(c.room + 8, 0xEE);
    // Starts at a value no row expects, so a call that leaves it unset fails, even where 0 is
    // right.
    std::size_t consumed = 99;
    const std::size_t written =
        TelnetEncode(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size(), out.data(), c.room, consumed);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)), c.wire);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(out[c.room], 0xEE);  // nothing written past the room
  }
}

// Encoding and decoding are inverse for data without CR and LF.
TEST(TelnetTest, EveryByteValueSurvivesEncodingAndDecoding) {
  std::string data;
  // LF has to stay out because it comes back as CR.
  for (int value = 0; value < 256; ++value)
    if (value != '\r' && value != '\n') data += static_cast<char>(value);
  // Twice the data is enough for any input. Here 254 values go in and only 0xFF is doubled, so 255
  // bytes are used.
  std::vector<std::uint8_t> wire(data.size() * 2);
  std::size_t consumed = 0;
  const std::size_t written =
      TelnetEncode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), wire.data(), wire.size(), consumed);
  ASSERT_EQ(consumed, data.size());
  Telnet session = Started();
  // Only the written part is fed: the rest of the buffer is zeros, which would decode as NUL data.
  const Fed fed = Feed(session, std::string(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(written)));
  EXPECT_EQ(fed.data, data);
  EXPECT_EQ(fed.replies, "");
}

}  // namespace
