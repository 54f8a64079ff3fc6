// How what a caller is sent goes on the wire: as it is, as telnet data
// (0xFF doubled, telnet.h), with code page 437 as UTF-8 for a terminal
// that speaks it (a line's ",utf8"), or as its nearest ASCII forms for a
// terminal that takes neither (",ascii").  Pure byte coding; nothing here
// touches a descriptor.  The lines code what the port sends with it, and the
// host-game stand-in codes its own texts for its callers the same way.
#pragma once

#include <cstddef>
#include <cstdint>

struct LineCoding {
  bool telnet = false;  // a telnet session: 0xFF goes out doubled
  // Code page 437 as UTF-8: the upper half becomes its glyph, the control
  // codes and ASCII stay themselves.  UTF-8 never holds a 0xFF, so nothing
  // is doubled for telnet then.
  bool utf8 = false;
  // Code page 437's upper half as its ASCII form (Cp437ToAscii), one byte
  // for one; ASCII and the control codes stay themselves.  No 0xFF is left,
  // so nothing is doubled for telnet either.  Not with `utf8`.
  bool ascii = false;
  // With `utf8` or `ascii`: the form feed goes out as the ANSI clear screen
  // and cursor home (ESC [H ESC [2J) that an ANSI-BBS terminal makes of it,
  // since any other terminal takes a form feed for a line feed.  Off, it
  // goes out as itself.
  bool formFeedClears = true;
  // Code page 437 as it is, but the form feed as that clear screen too: for
  // a caller behind a BBS that passes the bytes on, whose terminal may be
  // any (an ANSI-BBS terminal clears on ESC [2J as well).
  bool clearScreen = false;
};

// The most bytes one byte can become on the wire (a form feed that clears).
constexpr std::size_t kLineCodedMax = 7;

// Codes `count` bytes of `in` into `out`, as much as fits in `room` bytes
// without splitting a character or a doubled 0xFF.  `consumed` is how many
// input bytes went in; returns how many bytes were written.  A room of
// count * kLineCodedMax always takes everything.
std::size_t LineEncode(const LineCoding& coding, const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                       std::size_t room, std::size_t& consumed);
