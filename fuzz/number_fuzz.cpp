// Fuzz target for the whole-number reader and the decimal writer.  The
// input is the text read.  The reader must accept exactly the texts of its
// grammar - blanks, an optional sign, then decimal digits whose value fits
// in 32 bits, or '$' and one to eight hexadecimal digits - and the value it
// gives is checked without arithmetic of the reader's kind: an accepted
// decimal text's digits, less their leading zeros and with the sign of a
// non-zero value, are the decimal writer's text for that value; a
// hexadecimal one is compared with the C library's reading of its digits.
// The field readers keep the low bits of the value, 0 for a non-number.
// The first four bytes also give a value whose decimal text must read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/dos/strings.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "number_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsHexDigit(char ch) { return IsDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

struct Parsed {
  bool wellFormed = false;  // the grammar, value range aside
  bool negative = false;
  bool hex = false;
  std::string_view digits;
};

Parsed Parse(std::string_view text) {
  Parsed p;
  std::size_t pos = text.find_first_not_of(' ');
  if (pos == std::string_view::npos) return p;
  if (text[pos] == '+' || text[pos] == '-') p.negative = text[pos++] == '-';
  if (pos < text.size() && text[pos] == '$') {
    p.hex = true;
    ++pos;
  }
  p.digits = text.substr(pos);
  if (p.digits.empty()) return p;
  for (char ch : p.digits)
    if (!(p.hex ? IsHexDigit(ch) : IsDigit(ch))) return p;
  p.wellFormed = !p.hex || p.digits.size() <= 8;
  return p;
}

// The canonical decimal text of a well-formed decimal: no leading zeros, a
// minus sign only before a non-zero magnitude.
std::string Canonical(const Parsed& p) {
  std::string_view magnitude = p.digits.substr(std::min(p.digits.find_first_not_of('0'), p.digits.size()));
  if (magnitude.empty()) return "0";
  return (p.negative ? "-" : "") + std::string(magnitude);
}

// Whether a canonical decimal text lies within the signed 32-bit range.
bool FitsIn32(const std::string& canonical) {
  const bool negative = canonical[0] == '-';
  const std::string_view magnitude = std::string_view(canonical).substr(negative ? 1 : 0);
  const std::string_view limit = negative ? "2147483648" : "2147483647";
  if (magnitude.size() != limit.size()) return magnitude.size() < limit.size();
  return magnitude <= limit;
}

void CheckFields(std::string_view text, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  if (ReadNumberField16(text) != static_cast<std::int16_t>(bits & 0xFFFF)) Fail("16-bit field not the low bits", text);
  if (ReadNumberField8(text) != static_cast<std::uint8_t>(bits & 0xFF)) Fail("8-bit field not the low bits", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (size >= 4) {
    std::int32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    const String11 written = DecimalText(value);
    const auto back = ReadWholeNumber(written.View());
    if (!back.has_value() || *back != value) Fail("decimal text does not read back", written.View());
    const Parsed p = Parse(written.View());
    if (!p.wellFormed || p.hex || Canonical(p) != written.View()) Fail("decimal text not canonical", written.View());
  }

  const auto read = ReadWholeNumber(text);
  const Parsed p = Parse(text);
  if (!p.wellFormed) {
    if (read.has_value()) Fail("accepted a text outside the grammar", text);
    CheckFields(text, 0);
    return 0;
  }
  if (p.hex) {
    const std::string digits(p.digits);
    const auto bits = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    const std::uint32_t expected = p.negative ? 0u - bits : bits;
    if (!read.has_value()) Fail("refused hexadecimal digits", text);
    if (static_cast<std::uint32_t>(*read) != expected) Fail("hexadecimal misread", text);
    CheckFields(text, *read);
    return 0;
  }
  const std::string canonical = Canonical(p);
  if (!FitsIn32(canonical)) {
    if (read.has_value()) Fail("accepted a value beyond 32 bits", text);
    CheckFields(text, 0);
    return 0;
  }
  if (!read.has_value()) Fail("refused a number in range", text);
  if (DecimalText(*read).View() != canonical) Fail("decimal value misread", text);
  CheckFields(text, *read);
  return 0;
}
