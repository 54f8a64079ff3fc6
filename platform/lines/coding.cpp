// The coding of what a caller is sent (coding.h): the choice between the
// bytes as they are, telnet's doubling (telnet.cpp), and code page 437 as
// UTF-8 or as ASCII, which are here.
#include "platform/lines/coding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/console/console.h"
#include "platform/dos/ascii.h"
#include "platform/lines/telnet.h"

namespace {

// A terminal that speaks UTF-8 or only ASCII is no ANSI-BBS terminal, and
// takes a form feed for a line feed; the ANSI-BBS meaning of the form
// feed, clear the screen and home the cursor, is spelt out for it.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";
static_assert(kClearScreen.size() <= kLineCodedMax && kCp437Utf8Max <= kLineCodedMax);

// Code page 437 byte by byte: as UTF-8, as ASCII or as it is (0xFF doubled
// on telnet), the form feed as the clear screen where asked; as much as
// fits in `room` without splitting a character.  The control codes (0-31,
// 127) stay themselves, since the caller's terminal acts on them; UTF-8
// and ASCII never hold a 255, so nothing needs doubling for telnet there.
std::size_t EncodeByByte(const LineCoding& coding, const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                         std::size_t room, std::size_t& consumed) {
  const bool mapped = coding.utf8 || coding.ascii;
  const bool clears = coding.clearScreen || (mapped && coding.formFeedClears);
  std::size_t produced = 0;
  consumed = 0;
  while (consumed < count) {
    const std::uint8_t byte = in[consumed];
    std::array<char, kCp437Utf8Max> glyph{};
    std::string_view bytes;
    if (byte == kFormFeed && clears) {
      bytes = kClearScreen;
    } else if (coding.utf8) {
      bytes = std::string_view(glyph.data(), Cp437ToUtf8(byte, glyph.data()));
    } else {
      glyph[0] = static_cast<char>(coding.ascii ? Cp437ToAscii(byte) : byte);
      glyph[1] = glyph[0];  // a telnet IAC goes out doubled
      bytes = std::string_view(glyph.data(), !coding.ascii && coding.telnet && byte == kTelnetIac ? 2 : 1);
    }
    if (produced + bytes.size() > room) break;
    std::memcpy(out + produced, bytes.data(), bytes.size());
    produced += bytes.size();
    ++consumed;
  }
  return produced;
}

}  // namespace

std::size_t LineEncode(const LineCoding& coding, const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                       std::size_t room, std::size_t& consumed) {
  if (coding.utf8 || coding.ascii || coding.clearScreen) return EncodeByByte(coding, in, count, out, room, consumed);
  if (coding.telnet) return TelnetEncode(in, count, out, room, consumed);
  consumed = std::min(count, room);
  std::memcpy(out, in, consumed);
  return consumed;
}
