// The coding of what a caller is sent (coding.h): the choice between the
// bytes as they are, telnet's doubling (telnet.cpp) and code page 437 as
// UTF-8, which is here.
#include "platform/lines/coding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/console/console.h"
#include "platform/dos/ascii.h"
#include "platform/lines/telnet.h"

namespace {

// A terminal that speaks UTF-8 is a modern one, which takes a form feed
// for a line feed; the ANSI-BBS meaning of the form feed, clear the screen
// and home the cursor, is spelt out for it.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";
static_assert(kClearScreen.size() <= kLineCodedMax && kCp437Utf8Max <= kLineCodedMax);

// Code page 437 as UTF-8, as much as fits in `room` without splitting a
// character.  The control codes (0-31, 127) stay themselves, since the
// caller's terminal acts on them; UTF-8 never holds a 255, so nothing needs
// doubling for telnet.
std::size_t EncodeUtf8(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room,
                       bool formFeedClears, std::size_t& consumed) {
  std::size_t produced = 0;
  consumed = 0;
  while (consumed < count) {
    const std::uint8_t byte = in[consumed];
    if (byte == kFormFeed && formFeedClears) {
      if (produced + kClearScreen.size() > room) break;
      std::memcpy(out + produced, kClearScreen.data(), kClearScreen.size());
      produced += kClearScreen.size();
    } else {
      std::array<char, kCp437Utf8Max> glyph{};
      const std::size_t length = Cp437ToUtf8(byte, glyph.data());
      if (produced + length > room) break;
      std::memcpy(out + produced, glyph.data(), length);
      produced += length;
    }
    ++consumed;
  }
  return produced;
}

}  // namespace

std::size_t LineEncode(const LineCoding& coding, const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                       std::size_t room, std::size_t& consumed) {
  if (coding.utf8) return EncodeUtf8(in, count, out, room, coding.formFeedClears, consumed);
  if (coding.telnet) return TelnetEncode(in, count, out, room, consumed);
  consumed = std::min(count, room);
  std::memcpy(out, in, consumed);
  return consumed;
}
