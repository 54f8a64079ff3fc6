// Text output to the caller and the local screen, with colours, cursor
// moves, line counting and the "<More>" pause.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// PC colour to ANSI code: below 100 a normal-intensity foreground code,
// above 100 bold with the code minus 100.
constexpr std::array<std::int16_t, 16> AnsiForeground = {30,  34,  32,  36,  31,  35,  33,  37,
                                                         130, 134, 132, 136, 131, 135, 133, 137};
constexpr std::array<std::int16_t, 8> AnsiBackground = {40, 44, 42, 46, 41, 45, 43, 47};

void DoorPutChar(std::uint8_t ch);
void DoorWrite(std::string_view text);
// Text, CR and LF as one string of at most 255 characters (so a text of 254
// or 255 characters loses part or all of its line end), then counts the line.
void DoorWriteLn(std::string_view text);
void DoorSetForeground(std::uint8_t colour);
void DoorSetBackground(std::uint8_t colour);
void DoorSetColor(std::uint8_t foreground, std::uint8_t background);
void DoorGotoXY(std::uint8_t column, std::uint8_t row);
void DoorClearScreen();
void DoorClearToEol();
void DoorMorePrompt();

// Writes to the local screen only (the console of the sysop), never to the
// caller: the door's own messages.
void DoorLocalWrite(std::string_view text);
void DoorLocalWriteLn(std::string_view text);
