// The control codes of the character set that the screen, the keyboard, the
// line and the door all act on, named once.
#pragma once

#include <cstdint>

constexpr std::uint8_t kNul = 0;
constexpr std::uint8_t kBel = 7;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kTab = 9;
constexpr std::uint8_t kLf = 10;
constexpr std::uint8_t kFormFeed = 12;
constexpr std::uint8_t kCr = 13;
constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kDel = 127;
