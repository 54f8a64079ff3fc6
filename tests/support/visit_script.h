// Scripted visits: the keys a caller (or the sysop at the local keyboard)
// types, one at a time, each given when the door waits for it, with the
// clock moved before a key to a moment whose random draw the test wants.
//
// The draws are predicted here from the rule the game's roll follows
// (seed from the time of day, one linear congruential step, scaled), not
// from the game's own code.  The caller's keys come through a port driver
// on the table of port operations; the sysop's local keys are handed to
// the keyboard when the door gives its time slice away (two local keys
// waiting at once would count as one).  A script that runs out while the
// door still waits is a test failure, thrown as an exception.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bios/interrupts.h"
#include "platform/console/console.h"
#include "platform/dos/runtime.h"
#include "tests/support/fake_port.h"

// The random generator's state after it is seeded from the clock at time
// t (the time packed into 32 bits, then one step of the generator), and one
// draw from 0 to n-1 from that state.  The tests compute it without the
// game's own code, so that the game seeding or drawing wrongly shows up.
inline std::uint32_t SeedAt(const DateTime& t) {
  std::uint32_t seed = (static_cast<std::uint32_t>(t.second) * 256u + t.hundredths) * 65536u +
                       (static_cast<std::uint32_t>(t.hour) * 256u + t.minute);
  return seed * 134775813u + 1u;
}
inline std::int32_t DrawOf(std::uint32_t seed, std::int32_t n) {
  return static_cast<std::int32_t>((static_cast<std::uint64_t>(seed) * static_cast<std::uint64_t>(n)) >> 32);
}

using DrawWant = bool (*)(std::uint32_t seed);

// Moves the fake clock forward in hundredths until the draw at that moment
// is one the test wants (within a minute, which always holds one).
inline void MoveClockToDraw(DrawWant want) {
  for (int step = 0; step < 6000; ++step) {
    if (want(SeedAt(ClockNow()))) return;
    ClockAdvance(10);
  }
  throw std::runtime_error("no moment within a minute gives the wanted draw");
}

struct ScriptKey {
  std::uint8_t ch = 0;
  DrawWant want = nullptr;     // move the clock before this key is given
  std::function<void()> look;  // called while the door waits for this key
};

inline std::deque<ScriptKey>& Script() {
  static std::deque<ScriptKey> keys;
  return keys;
}

// Queues keys; `want` applies before the last of them (usually the Enter
// that makes the game draw), `look` before the first.
inline void Type(std::string_view keys, DrawWant want = nullptr, std::function<void()> look = nullptr) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ScriptKey key;
    key.ch = static_cast<std::uint8_t>(keys[i]);
    if (i + 1 == keys.size()) key.want = want;
    if (i == 0) key.look = look;
    Script().push_back(key);
  }
}

inline std::uint8_t NextScriptKey() {
  ScriptKey key = Script().front();
  Script().pop_front();
  if (key.look) key.look();
  if (key.want != nullptr) MoveClockToDraw(key.want);
  return key.ch;
}

// The caller's side: the keys arrive on the line.
inline bool ScriptCharReady(ComPort*) { return !Script().empty(); }
inline void ScriptGetChar(ComPort*, std::uint8_t& ch) {
  AsyncStatus = 0;
  ch = Script().empty() ? 0 : NextScriptKey();
}

inline SoftwareInterruptService& SavedMultiplexService() {
  static SoftwareInterruptService saved = nullptr;
  return saved;
}

// The door gives its time slice away when it has waited a while without a
// key: the sysop's next local key is typed then (in local mode), and a
// script that has nothing left ends the test.
inline void ScriptTimeSlice(Registers& regs) {
  constexpr std::uint16_t kReleaseSlice = 0x1680;
  if (regs.ax != kReleaseSlice) {
    if (SavedMultiplexService() != nullptr) SavedMultiplexService()(regs);
    return;
  }
  if (KeyPressed()) return;
  if (Script().empty()) throw std::runtime_error("the door waits for a key the script does not have");
  if (PortDriver.PortCharReady == ScriptCharReady) return;  // the caller's keys come on the line
  KeyboardInject(std::string(1, static_cast<char>(NextScriptKey())));
}

// Starts a script: for the caller on the fake line (ArmDoor(false, ...)
// first), or for the sysop's keyboard in local mode.
inline void StartScript(bool caller) {
  Script().clear();
  if (caller) {
    PortDriver.PortCharReady = ScriptCharReady;
    PortDriver.PortGetChar = ScriptGetChar;
  }
  SoftwareInterruptService old = SetSoftwareInterrupt(kIntMultiplex, ScriptTimeSlice);
  if (old != ScriptTimeSlice) SavedMultiplexService() = old;
}
