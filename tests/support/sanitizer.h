// Whether the test program is built with AddressSanitizer, which needs the
// address space for its shadow memory (no memory limit on a child) and
// runs several times slower (fewer rounds of a long test).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
