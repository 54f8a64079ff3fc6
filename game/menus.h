// The visit: the screen before the house, the sneak prompt, the screen
// inside, and the once-a-day search with its three events.
#pragma once

#include <cstdint>

// One draw from 0 to n-1, the generator seeded afresh from the time of day
// before every draw.
std::int32_t Roll(std::int32_t n);
// The generator's seed for a time of day: second and hundredths in the high
// half, hour and minute in the low half, stirred once.
std::uint32_t RollSeed(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, std::uint8_t hundredths);

void OutsideLoop();
void InsideLoop();
void SearchTheHouse();
void FindGems();
void MeetGhost();
void FindGold();
void ShowBanner();
void ShowOutsideMenu();
void ShowInsideMenu();
void AskOutsideChoice();
void AskInsideChoice();
void WaitAnyKey();

constexpr const char* kHiddenPhrase = "MOTH CAN NEVER SLEEP";
constexpr const char* kBannerNotice = "A Trov Duskmire module for Linux";
