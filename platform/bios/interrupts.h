// Software interrupts: the services that DOS, the BIOS and resident
// programs offered through INT n, answered by the platform as the machine
// it stands in for.  By default that machine is a plain DOS 5 (true version
// 5.00) without DESQview, Windows or OS/2; tests can give it another face.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct Registers {
  std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, bp = 0, si = 0, di = 0, ds = 0, es = 0, flags = 0;

  std::uint8_t al() const { return static_cast<std::uint8_t>(ax & 0xFF); }
  std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
  std::uint8_t bl() const { return static_cast<std::uint8_t>(bx & 0xFF); }
  std::uint8_t bh() const { return static_cast<std::uint8_t>(bx >> 8); }
  void SetAl(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0xFF00) | v); }
  void SetAh(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0x00FF) | (v << 8)); }
};

constexpr std::uint16_t kFlagCarry = 0x0001;

constexpr std::uint8_t kIntSerial = 0x14;      // BIOS serial services; the FOSSIL driver
constexpr std::uint8_t kIntBiosSystem = 0x15;  // BIOS system services; DESQview's API
constexpr std::uint8_t kIntDos = 0x21;
constexpr std::uint8_t kIntDosIdle = 0x28;
constexpr std::uint8_t kIntMultiplex = 0x2F;

using SoftwareInterruptService = void (*)(Registers& regs);

// Calls software interrupt `number` with the registers.
void Intr(std::uint8_t number, Registers& regs);
// Replaces the service behind an interrupt (a resident driver hooking in);
// returns the one that was there.
SoftwareInterruptService SetSoftwareInterrupt(std::uint8_t number, SoftwareInterruptService service);

// How the machine answers the multitasker checks.
struct MachineProfile {
  bool desqview = false;  // INT 21h AX=2B01h with the DESQview date answers
  std::uint16_t desqviewVersion = 0x0250;
  std::uint8_t windowsCheckAl = 0;            // INT 2Fh AX=1600h: AL (0 = no enhanced-mode Windows)
  std::uint8_t dosMajor = 5, dosMinor = 0;    // INT 21h AX=3000h
  std::uint8_t trueMajor = 5, trueMinor = 0;  // INT 21h AX=3306h
  bool fossilPresent = true;                  // a FOSSIL driver answers INT 14h
  bool fossilRefusesCharacters = false;       // its transmit call takes nothing
};
extern MachineProfile Machine;
// The default machine: plain DOS 5.00.
void MachineReset();

// Every interrupt call made, for tests that check which call was made.
struct InterruptCall {
  std::uint8_t number;
  std::uint16_t ax;
  friend bool operator==(const InterruptCall&, const InterruptCall&) = default;
};
extern std::vector<InterruptCall> InterruptLog;
extern bool InterruptLogging;

// The idle behind every time-slice release: blocks until a local key or
// caller input arrives, a line can take held-back output, a device of the
// machine is due (a FIFO time-out), the console or the screen share has
// something due, or the program's next timer changes (the deadline
// provider below), and hands the next typed key to the keyboard.  With no
// provider set it waits at most one tick (55 ms); with one, until the
// provider's next change and no longer, so the wait is tickless: when
// nothing the provider watches will change, only events end it (a line
// with modem lines, a tty:PATH device, is still looked at every
// kIdleLongestMs, its carrier being no event).  With the fake clock it moves
// the clock on by a tick instead of waiting.
void PlatformIdle();
// The same, for a wait that has a limit of its own (the FOSSIL driver's
// time-out): the idle lasts at most `maxMs` milliseconds.
void PlatformIdleAtMost(std::int64_t maxMs);
// One step of a pause (Delay): what the machine's hardware and resident
// drivers do on their own between the program's calls (the FOSSIL driver
// and the UARTs move bytes between their buffers and the lines, the screen
// share serves its watchers), then one wait that ends at `endNs` (SteadyNs)
// or earlier, when one of them has something to do: a line can take held-back
// output or has input, a chip is due (a character time, a FIFO time-out),
// a watcher attaches, sends keys or is due a frame, a key is typed on the
// console (taken into the keyboard's queue, and handed over at the next
// wait for a key, as after the pause), or a termination signal comes.  A
// line with modem lines is looked at every kLineModemPollMs meanwhile.
// Output queued before a pause thus reaches the caller during it.  The
// door's own timers do not end it (its polls do not run during a pause).
void PlatformPauseStep(std::int64_t endNs);
// A descriptor whose input also ends the idle wait (the caller's line); -1 for none.
void PlatformSetIdleWakeFd(int fd);

constexpr int kTickMs = 55;
constexpr int kIdleLongestMs = 1000;

// The program above the platform tells the idle wait when its own timers
// next change, as it sets an interrupt vector: the provider answers the
// number of BIOS ticks from now after which something it watches changes
// (a time limit runs out, a shown remaining time moves on), 0 for "now",
// negative for "nothing".  The idle sleeps until the tick count has moved
// on by that much, and then the program's own polls see the change; a
// provider that answers too late delays that change, one that answers too
// early only costs a wake-up.  nullptr takes it out again.
using IdleDeadlineProvider = std::int32_t (*)();
void PlatformSetIdleDeadline(IdleDeadlineProvider provider);
