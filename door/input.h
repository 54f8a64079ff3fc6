// Keys from the caller and the local keyboard, the sysop's function keys,
// and the ends of a visit: time limit, lost carrier, inactivity, F10.
#pragma once

#include <cstdint>

#include "platform/dos/strings.h"

void DoorReadKey(std::uint8_t& ch);
void DoorReadLine(String255& text);
void DoorWaitKey(std::uint8_t& ch);
bool DoorPollRemote(std::uint8_t& ch);
void ReadLocalKey(std::uint8_t& ch);
void SysopFunctionKey(std::uint8_t number, std::uint8_t& ch);
void ReadLineKey(std::uint8_t& ch);
// The sysop's keys while output waits for room on the caller's line (a
// slow line, or a caller whose client stopped reading).  F1, F7, F8 and F10
// act at once, as in a key wait.  F2 does not start the chat there: the
// chat writes through the very output that is waiting, perhaps in the
// middle of a colour sequence, and has no key read to return its 3 to; it
// is kept, and the next key wait starts the chat first thing.  Every other
// key is kept for the key waits that follow, in order, one per wait, before
// the caller's line is polled (so none replaces another or a caller's key).
void DoorServeLocalKeys();
// The door's answer to the platform's idle wait (PlatformSetIdleDeadline,
// set by DoorOpen): the ticks from now after which one of the key wait's
// timers changes what the polls see: the time text's next second while
// someone can see the screen (ConsoleScreenSeen), and with a caller on the
// line the time limit's and the inactivity timer's end.  Negative when none
// of them will change.
std::int32_t DoorNextTimerChange();
void AddTimeLeft(std::int32_t seconds);
void SubtractTimeLeft(std::int32_t seconds);

// Each ends the program with exit code 0, and first tells the program that
// started this one which end it was (ReportEnding: "time", "carrier",
// "inactivity", "sysop").  TimeLimitExceeded returns only when it is
// entered again while it is already ending the visit.
void TimeLimitExceeded();
[[noreturn]] void CarrierDropped();
[[noreturn]] void KeyboardTimeout();
[[noreturn]] void ReturnToBbs();
