// Bounded byte strings and the runtime's small text helpers.
//
// The program's texts are length-prefixed byte strings of code page 437
// characters with a fixed upper bound (255 unless a field says less).
// Assigning or appending beyond the bound cuts the text; nothing is ever
// written past the end.  The decimal writer and the whole-number reader are
// the runtime's own conversions, shared by every layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

template <std::size_t Bound>
struct BoundedString {
  static_assert(Bound >= 1 && Bound <= 255, "a length byte holds at most 255");

  std::uint8_t length = 0;
  std::array<char, Bound> chars{};

  constexpr BoundedString() = default;
  constexpr BoundedString(std::string_view text) { Assign(text); }  // NOLINT: cuts like an assignment
  constexpr BoundedString(const char* text) : BoundedString(std::string_view(text)) {}
  template <std::size_t Other>
  constexpr BoundedString(const BoundedString<Other>& other) {  // NOLINT
    Assign(other.View());
  }

  static constexpr std::size_t Capacity() { return Bound; }
  constexpr std::size_t Size() const { return length; }
  constexpr bool Empty() const { return length == 0; }
  constexpr std::string_view View() const { return {chars.data(), length}; }
  std::string Str() const { return std::string(View()); }
  constexpr char operator[](std::size_t i) const { return chars[i]; }
  constexpr char& operator[](std::size_t i) { return chars[i]; }

  // Replaces the text; the part beyond the bound is cut.
  constexpr void Assign(std::string_view text) {
    length = static_cast<std::uint8_t>(text.size() < Bound ? text.size() : Bound);
    for (std::size_t i = 0; i < length; ++i) chars[i] = text[i];
  }
  // Appends one character; returns false when the string is full.
  constexpr bool Append(char ch) {
    if (length >= Bound) return false;
    chars[length++] = ch;
    return true;
  }
  constexpr void Append(std::string_view text) {
    for (char ch : text)
      if (!Append(ch)) break;
  }
  constexpr void RemoveLast() {
    if (length > 0) --length;
  }
  constexpr void Clear() { length = 0; }

  constexpr BoundedString& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  constexpr BoundedString& operator=(const char* text) {
    Assign(text);
    return *this;
  }
  template <std::size_t Other>
  constexpr BoundedString& operator=(const BoundedString<Other>& other) {
    Assign(other.View());
    return *this;
  }
  constexpr BoundedString& operator+=(std::string_view text) {
    Append(text);
    return *this;
  }
  constexpr BoundedString& operator+=(char ch) {
    Append(ch);
    return *this;
  }

  // Whole string against whole string, exactly.
  friend constexpr bool operator==(const BoundedString& a, std::string_view b) { return a.View() == b; }
  template <std::size_t Other>
  friend constexpr bool operator==(const BoundedString& a, const BoundedString<Other>& b) {
    return a.View() == b.View();
  }
};

using String255 = BoundedString<255>;
using String80 = BoundedString<80>;
using String60 = BoundedString<60>;
using String30 = BoundedString<30>;
using String11 = BoundedString<11>;
using String6 = BoundedString<6>;

// Upper-casing changes only the letters a to z.
constexpr char UpCase(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }

template <std::size_t Bound>
constexpr BoundedString<Bound> UpperCased(const BoundedString<Bound>& text) {
  BoundedString<Bound> out = text;
  for (std::size_t i = 0; i < out.Size(); ++i) out[i] = UpCase(out[i]);
  return out;
}
std::string UpperCased(std::string_view text);

// Decimal text without leading zeros; a minus sign only for negative values.
String11 DecimalText(std::int32_t value);
inline String11 DecimalText16(std::int16_t value) { return DecimalText(value); }

// The whole-number reader: leading blanks are skipped, then an optional
// sign, then decimal digits or hexadecimal digits after '$'.  Anything else
// (an empty text, trailing blanks, a stray character, a value beyond 32 bits)
// is not a number.  Hexadecimal reads the bit pattern of up to eight digits.
std::optional<std::int32_t> ReadWholeNumber(std::string_view text);

// The reader cut to a field's width, with 0 for a text that is not a number.
std::int16_t ReadNumberField16(std::string_view text);
std::uint8_t ReadNumberField8(std::string_view text);
