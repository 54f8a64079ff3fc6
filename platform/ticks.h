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
