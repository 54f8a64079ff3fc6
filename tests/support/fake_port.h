// A port driver for tests: it keeps what the door sends, hands out what a
// test queues as the caller's typing, and lets a test take the carrier away
// or hold the transmitter.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "serial/port.h"

struct FakeLine {
  ComPort port{};
  std::string sent;                // every character the door put on the line
  std::deque<std::uint8_t> typed;  // the caller's characters still to be read
  bool carrier = true;
  int transBusyPolls = 0;           // PortTransReady answers false this many more times
  std::uint16_t putCharStatus = 0;  // status PortPutChar leaves (0 accepts)
  std::uint16_t getCharStatus = 0;  // status PortGetChar leaves
  int transReadyCalls = 0;
  int flushInputCalls = 0;
  bool (*holdTyping)() = nullptr;  // while it answers true, the caller's typing is held back
};

inline FakeLine& Fake() {
  static FakeLine line;
  return line;
}

inline void FakePutChar(ComPort*, std::uint8_t ch) {
  AsyncStatus = Fake().putCharStatus;
  if (AsyncStatus == 0) Fake().sent.push_back(static_cast<char>(ch));
}
inline bool FakeTransReady(ComPort*) {
  ++Fake().transReadyCalls;
  if (Fake().transBusyPolls > 0) {
    --Fake().transBusyPolls;
    return false;
  }
  return true;
}
inline bool FakeCharReady(ComPort*) {
  if (Fake().holdTyping != nullptr && Fake().holdTyping()) return false;
  return !Fake().typed.empty();
}
inline void FakeGetChar(ComPort*, std::uint8_t& ch) {
  AsyncStatus = Fake().getCharStatus;
  if (Fake().typed.empty()) {
    ch = 0;
    return;
  }
  ch = Fake().typed.front();
  Fake().typed.pop_front();
}
inline std::uint8_t FakeModemStatus(ComPort*) { return Fake().carrier ? kModemDcd | kModemDsr | kModemCts : 0; }
inline void FakeFlushBuffers(ComPort*, bool receive, bool) {
  if (receive) {
    ++Fake().flushInputCalls;
    Fake().typed.clear();
  }
}

inline void CallerTypes(std::string_view text) {
  for (char ch : text) Fake().typed.push_back(static_cast<std::uint8_t>(ch));
}

// Resets the fake line and writes its routines into the table.
inline ComPort* InstallFakeLine() {
  Fake() = FakeLine{};
  InstallDefaultDriver();
  PortDriver.PortPutChar = FakePutChar;
  PortDriver.PortTransReady = FakeTransReady;
  PortDriver.PortCharReady = FakeCharReady;
  PortDriver.PortGetChar = FakeGetChar;
  PortDriver.PortModemStatus = FakeModemStatus;
  PortDriver.PortFlushBuffers = FakeFlushBuffers;
  return &Fake().port;
}
