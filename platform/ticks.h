// The PC's day tick count: ticks since local midnight, 1675 every 92
// seconds, starting at 0 each day and wrapping after 1573039.  It follows
// the runtime's clock (runtime.h), so a test that sets the fake clock just
// before midnight sees the count cross it.
#pragma once

#include <cstdint>

// The count, read as one value.
std::int32_t BiosTickCount();
