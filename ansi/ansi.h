// The local ANSI interpreter: plays the characters sent to the caller on
// the local text window as an ANSI terminal shows them.
#pragma once

#include <array>
#include <cstdint>

#include "platform/dos/strings.h"

struct ComPort;

// Parser states.
constexpr std::uint8_t kAnsiText = 0;       // plain text
constexpr std::uint8_t kAnsiEscape = 1;     // after ESC
constexpr std::uint8_t kAnsiCsi = 2;        // after ESC [
constexpr std::uint8_t kAnsiSeparator = 3;  // after a ';'
constexpr std::uint8_t kAnsiNumber = 4;     // in a number

constexpr int kAnsiMaxPending = 10;
constexpr int kAnsiMaxParams = 5;
constexpr int kAnsiMaxDigits = 5;

struct AnsiState {
  std::uint8_t state = kAnsiText;
  std::array<std::uint8_t, kAnsiMaxPending> pending{};  // characters since the ESC
  std::uint8_t pendingCount = 0;
  std::array<BoundedString<kAnsiMaxDigits>, kAnsiMaxParams> paramText{};
  std::array<std::int16_t, kAnsiMaxParams> param{};
  std::array<bool, kAnsiMaxParams> paramEmpty{};
  std::uint8_t paramIndex = 1;  // 1-5
  bool reverse = false, bold = false, blink = false;
  std::uint8_t savedColumn = 1, savedRow = 1;
  ComPort* port = nullptr;  // port of the last call, for the cursor-position answer
  void (*clearScreen)() = nullptr;
  void (*bell)() = nullptr;
};

extern AnsiState Ansi;

constexpr std::uint8_t kAnsiScreenWidth = 80;
constexpr std::uint8_t kAnsiScreenHeight = 25;

void AnsiInit();
void AnsiSetPort(ComPort* port);
void AnsiWrite(ComPort* port, std::uint8_t ch);
