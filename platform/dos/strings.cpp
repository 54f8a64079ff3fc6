// The runtime's text conversions: upper-casing, decimal text and the
// whole-number reader.
#include "platform/dos/strings.h"

#include <cstdint>

std::string UpperCased(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = UpCase(ch);
  return out;
}

String11 DecimalText(std::int32_t value) {
  // Built from the end; the widest value, -2147483648, takes 11 characters.
  std::array<char, 11> digits{};
  std::size_t pos = digits.size();
  // Work in 64 bits so the most negative value has a positive twin.
  std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
  do {
    digits[--pos] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--pos] = '-';
  return String11(std::string_view(digits.data() + pos, digits.size() - pos));
}

namespace {

int HexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int32_t> ReadWholeNumber(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos == text.size()) return std::nullopt;

  if (text[pos] == '$') {
    ++pos;
    if (pos == text.size() || text.size() - pos > 8) return std::nullopt;
    std::uint32_t bits = 0;
    for (; pos < text.size(); ++pos) {
      int digit = HexDigitValue(text[pos]);
      if (digit < 0) return std::nullopt;
      bits = bits * 16 + static_cast<std::uint32_t>(digit);
    }
    if (negative) bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
  }

  std::int64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    char ch = text[pos];
    if (ch < '0' || ch > '9') return std::nullopt;
    magnitude = magnitude * 10 + (ch - '0');
    if (magnitude > 2147483648LL) return std::nullopt;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int16_t ReadNumberField16(std::string_view text) {
  // Cutting to the field keeps the low 16 bits, as a store into a 16-bit
  // variable does.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(ReadWholeNumber(text).value_or(0)));
}

std::uint8_t ReadNumberField8(std::string_view text) {
  return static_cast<std::uint8_t>(ReadWholeNumber(text).value_or(0));
}
