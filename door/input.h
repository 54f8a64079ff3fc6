// Keys from the caller and the local keyboard, the sysop's function keys,
// and the ends of a visit: time limit, lost carrier, inactivity, F10.
#pragma once

#include <cstdint>

#include "platform/strings.h"

void DoorReadKey(std::uint8_t& ch);
void DoorReadLine(String255& text);
void DoorWaitKey(std::uint8_t& ch);
bool DoorPollRemote(std::uint8_t& ch);
void ReadLocalKey(std::uint8_t& ch);
void SysopFunctionKey(std::uint8_t number, std::uint8_t& ch);
void ReadLineKey(std::uint8_t& ch);
void AddTimeLeft(std::int32_t seconds);
void SubtractTimeLeft(std::int32_t seconds);

// Each ends the program with exit code 0.  TimeLimitExceeded returns only
// when it is entered again while it is already ending the visit.
void TimeLimitExceeded();
[[noreturn]] void CarrierDropped();
[[noreturn]] void KeyboardTimeout();
[[noreturn]] void ReturnToBbs();
