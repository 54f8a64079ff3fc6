// The PC's day tick count: ticks since the machine's midnight, 1675 every
// 92 seconds, starting at 0 each day and wrapping after 1573039.  It counts
// the machine's time of day (MachineDayMs in runtime.h): set from the wall
// clock once, then only forward with a steady clock, so a daylight-saving
// change or a clock set by NTP or by hand never makes a timer run out or a
// lock wait end early or late.  A test that sets the fake clock just before
// midnight sees the count cross it.
#pragma once

#include <cstdint>

// The count, read as one value.
std::int32_t BiosTickCount();

// Milliseconds of the machine's day from now until the count has moved on by
// `ticks` (at least 1), rounded up so that a wait of that length ends with
// the count already there.  A wait that would run past the machine's
// midnight ends at midnight, where the count starts again from 0.
std::int64_t MsUntilTicksPassed(std::int32_t ticks);
