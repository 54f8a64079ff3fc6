// The sysop's status line on row 25, the time left at its right end, and
// the chat between sysop and caller.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Status line 2's label for the caller's graphics mode.  Modes 1-5 have
// their own; 0 reads as plain text like 1, and modes above 5 as ANSI, the
// echo path the door takes for them.
std::string_view EmulationLabel(std::uint8_t graphicsMode);

void StatusLineStep();
void ShowTimeLeft();
// The time text recomputed and written now, whatever ShowTimeLeft's count
// of calls says (it starts again from there).
void UpdateTimeText();
// The screen share's hook (ShareSetAttachHook, set by DoorOpen): a watcher
// attaches; the time text is made current when nobody saw the screen
// until now.
void BringTimeTextUpToDate();
void DoorChat();
void ChatAdvance(std::uint8_t flag);
void ClearRows(std::uint8_t column, std::uint8_t fromRow, std::uint8_t toRow);

// The chat's rows: the banner, the first typing row, the row where the
// lower half starts, and the last row of the window.  Both halves are
// cleared as the typing enters them, so the other half stays readable.
constexpr std::uint8_t kChatBannerRow = 19;
constexpr std::uint8_t kChatFirstRow = 20;
constexpr std::uint8_t kChatLowerRow = 22;
constexpr std::uint8_t kChatLastRow = 23;
constexpr std::uint8_t kChatPrompt = 175;
constexpr std::uint8_t kChatWrapColumn = 75;
