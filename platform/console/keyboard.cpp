// The local keyboard: terminal input decoded into the PC's BIOS key codes
// and queued for the BIOS-like calls.  The escape-sequence decoder takes one
// byte at a time, so a sequence split across reads decodes the same, and a
// lone ESC is told from the start of a sequence by the time that follows it.
//
// The decoder knows the keys of xterm-like terminals, tmux and screen, rxvt
// and the Linux console:
//   CSI A-D, H, F          arrows, Home, End (also with modifiers, CSI 1;5A)
//   CSI a-d                rxvt's shifted arrows
//   CSI P-S                F1-F4 with modifiers (CSI 1;2P)
//   CSI Z                  Shift+Tab
//   CSI n ~ (rxvt: $ ^ @)  editing keys and F1-F12 by number
//   CSI [ A-E              the Linux console's F1-F5
//   SS3 A-D, H, F, P-S     arrows, Home, End, F1-F4 in application mode
//   SS3 a-d                rxvt's control arrows
// Anything else that completes as a sequence (reports, mouse, focus, keys the
// PC has no code for) is dropped without a trace.
//
// Decoded keys do not reach the keyboard's buffer at once: a terminal hands
// over in one read whatever was pasted or typed in a burst, where a PC's
// keyboard gave one key per keystroke, and the door reads a second key
// waiting right after the first as a typed-ahead key that replaces it.  So
// they wait in the typed ring and the wait for a key (ConsoleWaitForKey,
// the idle) hands them over one at a time, each once the previous one has
// been taken, as the screen share hands over a watcher's keys.
#include <algorithm>
#include <array>

#include "platform/console/console.h"
#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"

namespace {

constexpr std::size_t kKeyQueueSize = 512;
constexpr std::size_t kTerminalReadBytes = 256;  // at most, in one read
constexpr std::uint8_t kExtended = 0;            // first half of an extended key
constexpr std::uint8_t kScanCtrlAt = 3;          // Ctrl+@ (Ctrl+2) reads as 0 then 3
constexpr std::uint8_t kLastControl = 0x1F;
constexpr std::uint8_t kFirstNonAscii = 0x80;

constexpr int kMaxParams = 4;
constexpr std::uint16_t kMaxParamValue = 9999;

// How long ReadKey sleeps between looks when nothing arrives; termination
// signals cut it short, so this only bounds a missed wake-up.
constexpr int kReadKeyWaitMs = 1000;

// The keys of CSI n ~ by n; 0 is no key.
constexpr std::array<std::uint8_t, 25> kTildeKeys = {
    0,                                                                           // 0
    kScanHome,   kScanIns,    kScanDel,    kScanEnd,    kScanPgUp,   kScanPgDn,  // 1-6
    kScanHome,   kScanEnd,                                                       // 7-8 (rxvt)
    0,           0,                                                              // 9-10
    kScanF1,     kScanF1 + 1, kScanF1 + 2, kScanF1 + 3, kScanF1 + 4,             // 11-15
    0,                                                                           // 16
    kScanF1 + 5, kScanF1 + 6, kScanF1 + 7, kScanF1 + 8, kScanF10,                // 17-21
    0,                                                                           // 22
    kScanF11,    kScanF12,                                                       // 23-24
};

enum DecodeState : std::uint8_t {
  kGround,         // between keys
  kEscape,         // after ESC
  kCsi,            // after ESC [
  kSs3,            // after ESC O
  kLinuxFunction,  // after ESC [ [
  kUtf8,           // inside a multi-byte character
};

// A ring of PC key codes, oldest at head.
struct KeyRing {
  std::array<std::uint8_t, kKeyQueueSize> codes{};
  std::size_t head = 0;
  std::size_t count = 0;
};

struct KeyboardState {
  KeyRing buffer;  // the BIOS keyboard buffer: what KeyPressed and ReadKey see
  KeyRing typed;   // keys decoded from the terminal, not handed to the buffer yet
  std::uint8_t state = kGround;
  std::int64_t lastByteMs = 0;  // arrival of the last byte of a partial sequence
  std::array<std::uint16_t, kMaxParams> params{};
  std::uint8_t paramIndex = 0;
  bool csiStarted = false;  // something followed ESC [ (so '[' no longer means the Linux console's F-keys)
  bool foreign = false;     // a private marker or intermediate: a terminal's report, not a key
  char32_t utf8Code = 0;
  std::uint8_t utf8Needed = 0;  // continuation bytes still to come
};

KeyboardState keyboard;

// A full ring drops what comes, as the BIOS buffer did; an extended key
// goes in whole or not at all.
void Push(KeyRing& ring, std::uint8_t code) {
  if (ring.count == kKeyQueueSize) return;
  ring.codes[(ring.head + ring.count) % kKeyQueueSize] = code;
  ++ring.count;
}

std::uint8_t Pop(KeyRing& ring) {
  const std::uint8_t code = ring.codes[ring.head];
  ring.head = (ring.head + 1) % kKeyQueueSize;
  --ring.count;
  return code;
}

// The decoder's keys go to the typed ring.
void Push(std::uint8_t code) { Push(keyboard.typed, code); }

void PushExtended(std::uint8_t scan) {
  if (keyboard.typed.count + 2 > kKeyQueueSize) return;
  Push(kExtended);
  Push(scan);
}

void StartSequence(std::uint8_t state) {
  keyboard.state = state;
  keyboard.params.fill(0);
  keyboard.paramIndex = 0;
  keyboard.csiStarted = false;
  keyboard.foreign = false;
}

void DecodeGround(std::uint8_t byte) {
  if (byte == kEsc) {
    keyboard.state = kEscape;
  } else if (byte == kDel) {  // the terminal's Backspace key
    Push(kBackspace);
  } else if (byte == kNul) {  // would read as the start of an extended key
    PushExtended(kScanCtrlAt);
  } else if (byte < kFirstNonAscii) {
    Push(byte);
  } else if (byte >= 0xC2 && byte <= 0xDF) {
    keyboard.state = kUtf8;
    keyboard.utf8Code = byte & 0x1F;
    keyboard.utf8Needed = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    keyboard.state = kUtf8;
    keyboard.utf8Code = byte & 0x0F;
    keyboard.utf8Needed = 2;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    keyboard.state = kUtf8;
    keyboard.utf8Code = byte & 0x07;
    keyboard.utf8Needed = 3;
  }
  // Other bytes cannot start a UTF-8 character: dropped.
}

// A control byte inside a sequence ends it unfinished (dropped); the byte
// itself counts as typed, and an ESC starts the next sequence.
bool EndsSequence(std::uint8_t byte) {
  if (byte > kLastControl && byte < kDel) return false;
  keyboard.state = kGround;
  DecodeGround(byte);
  return true;
}

void AddParamByte(std::uint8_t byte) {
  if (byte == ';') {
    if (keyboard.paramIndex + 1 < kMaxParams) ++keyboard.paramIndex;
    return;
  }
  std::uint16_t& value = keyboard.params[keyboard.paramIndex];
  value = static_cast<std::uint16_t>(std::min<int>(value * 10 + (byte - '0'), kMaxParamValue));
}

bool IsParamByte(std::uint8_t byte) { return (byte >= '0' && byte <= '9') || byte == ';'; }

// Arrows, Home and End share their final bytes between CSI and SS3; the
// lower-case forms are rxvt's modified arrows.
std::uint8_t CursorKeyOf(std::uint8_t final) {
  switch (final) {
    case 'A':
    case 'a':
      return kScanUp;
    case 'B':
    case 'b':
      return kScanDown;
    case 'C':
    case 'c':
      return kScanRight;
    case 'D':
    case 'd':
      return kScanLeft;
    case 'H':
      return kScanHome;
    case 'F':
      return kScanEnd;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return static_cast<std::uint8_t>(kScanF1 + (final - 'P'));
    default:
      return 0;
  }
}

void FinishCsi(std::uint8_t final) {
  keyboard.state = kGround;
  if (keyboard.foreign) return;
  std::uint8_t scan = 0;
  switch (final) {
    case '~':  // editing and function keys by number
    case '$':  // the same with Shift (rxvt)
    case '^':  // with Ctrl (rxvt)
    case '@':  // with Ctrl+Shift (rxvt)
      if (keyboard.params[0] < kTildeKeys.size()) scan = kTildeKeys[keyboard.params[0]];
      break;
    case 'Z':  // back tab
      scan = kScanShiftTab;
      break;
    default:  // cursor keys; modifiers in the second parameter change nothing
      scan = CursorKeyOf(final);
      break;
  }
  if (scan != 0) PushExtended(scan);
}

void DecodeCsi(std::uint8_t byte) {
  if (EndsSequence(byte)) return;
  if (IsParamByte(byte)) {
    AddParamByte(byte);
    keyboard.csiStarted = true;
    return;
  }
  if (byte == '[' && !keyboard.csiStarted) {
    keyboard.state = kLinuxFunction;
    return;
  }
  keyboard.csiStarted = true;
  if (byte == '$' && !keyboard.foreign) {
    FinishCsi(byte);
  } else if (byte >= 0x20 && byte <= 0x3F) {  // intermediates, sub-parameters, private markers
    keyboard.foreign = true;
  } else {
    FinishCsi(byte);
  }
}

void DecodeSs3(std::uint8_t byte) {
  if (EndsSequence(byte)) return;
  if (IsParamByte(byte)) return;  // an old form of modifiers: ESC O 5 A
  keyboard.state = kGround;
  const std::uint8_t scan = CursorKeyOf(byte);
  if (scan != 0) PushExtended(scan);
}

void DecodeLinuxFunction(std::uint8_t byte) {
  if (EndsSequence(byte)) return;
  keyboard.state = kGround;
  if (byte >= 'A' && byte <= 'E') PushExtended(static_cast<std::uint8_t>(kScanF1 + (byte - 'A')));
}

void DecodeUtf8(std::uint8_t byte) {
  if ((byte & 0xC0) != 0x80) {  // the character broke off: drop it, the byte starts afresh
    keyboard.state = kGround;
    DecodeGround(byte);
    return;
  }
  keyboard.utf8Code = (keyboard.utf8Code << 6) | (byte & 0x3F);
  if (--keyboard.utf8Needed > 0) return;
  keyboard.state = kGround;
  const std::uint8_t code = UnicodeToCp437(keyboard.utf8Code);
  if (code != 0) Push(code);
}

void Decode(std::uint8_t byte) {
  switch (keyboard.state) {
    case kGround:
      DecodeGround(byte);
      break;
    case kEscape:
      if (byte == '[') {
        StartSequence(kCsi);
      } else if (byte == 'O') {
        StartSequence(kSs3);
      } else {  // the ESC key, then whatever follows (ESC ESC: the second one waits anew)
        keyboard.state = kGround;
        Push(kEsc);
        DecodeGround(byte);
      }
      break;
    case kCsi:
      DecodeCsi(byte);
      break;
    case kSs3:
      DecodeSs3(byte);
      break;
    case kLinuxFunction:
      DecodeLinuxFunction(byte);
      break;
    case kUtf8:
      DecodeUtf8(byte);
      break;
  }
}

bool SequencePending() {
  return keyboard.state == kEscape || keyboard.state == kCsi || keyboard.state == kSs3 ||
         keyboard.state == kLinuxFunction;
}

// The lone-ESC rule: a terminal sends a sequence in one write, so its bytes
// arrive together; nothing behind an ESC for kEscapeWaitMs means the ESC key.
// A partial UTF-8 character has no wait: the next byte settles it.
void SettleWait(std::int64_t nowMs) {
  if (!SequencePending() || nowMs - keyboard.lastByteMs < kEscapeWaitMs) return;
  if (keyboard.state == kEscape) Push(kEsc);
  keyboard.state = kGround;
}

}  // namespace

void KeyboardInject(std::string_view pcCodes) {
  for (char code : pcCodes) Push(keyboard.buffer, static_cast<std::uint8_t>(code));
}

void KeyboardFeedTerminal(std::string_view bytes, std::int64_t nowMs) {
  SettleWait(nowMs);
  for (char byte : bytes) {
    keyboard.lastByteMs = nowMs;
    Decode(static_cast<std::uint8_t>(byte));
  }
}

bool KeyboardHasKey(std::int64_t nowMs) {
  SettleWait(nowMs);
  return keyboard.buffer.count > 0 || keyboard.typed.count > 0;
}

// A typed extended key is whole in its ring (PushExtended), so a 0 at the
// head always has its scan code behind it.
bool KeyboardHandOver(std::int64_t nowMs) {
  SettleWait(nowMs);
  if (keyboard.buffer.count == 0 && keyboard.typed.count > 0) {
    const std::size_t size = keyboard.typed.codes[keyboard.typed.head] == kExtended ? 2 : 1;
    for (std::size_t i = 0; i < size && keyboard.typed.count > 0; ++i) Push(keyboard.buffer, Pop(keyboard.typed));
  }
  return keyboard.buffer.count > 0;
}

void KeyboardReset() { keyboard = KeyboardState{}; }

std::string KeyboardDecodeWhole(std::string_view bytes) {
  // The console's own decoder, run on a state of its own: the console's
  // keyboard is put back as it was.
  const KeyboardState saved = keyboard;
  keyboard = KeyboardState{};
  std::string codes;
  const auto take = [&] {
    while (keyboard.typed.count > 0) codes.push_back(static_cast<char>(Pop(keyboard.typed)));
  };
  for (const char byte : bytes) {
    Decode(static_cast<std::uint8_t>(byte));
    // A ring's worth at a time: a long paste loses nothing to a full ring.
    if (keyboard.typed.count + 3 > kKeyQueueSize) take();
  }
  SettleWait(kEscapeWaitMs);  // the write is whole: a lone ESC at its end is the key
  take();
  keyboard = saved;
  return codes;
}

int KeyboardSequenceWaitMs(std::int64_t nowMs) {
  if (!SequencePending()) return -1;
  const std::int64_t left = keyboard.lastByteMs + kEscapeWaitMs - nowMs;
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, kEscapeWaitMs));
}

// A byte gives at most two codes, and the settled ESC of an earlier read one
// more, so reading (room - 1) / 2 bytes never overflows the typed ring; the
// rest stays in the terminal until there is room.
namespace {
std::size_t TerminalBytesWanted() {
  const std::size_t room = kKeyQueueSize - keyboard.typed.count;
  return std::min(kTerminalReadBytes, room > 0 ? (room - 1) / 2 : 0);
}
}  // namespace

void KeyboardPollTerminal(std::int64_t nowMs) {
  std::array<std::uint8_t, kTerminalReadBytes> bytes{};
  const std::size_t want = TerminalBytesWanted();
  if (want == 0) return;
  const std::size_t got = ConsoleReadTerminal(bytes.data(), want);
  if (got > 0) KeyboardFeedTerminal(std::string_view(reinterpret_cast<const char*>(bytes.data()), got), nowMs);
}

// The terminal is still read here (and taken over on first use), but what
// it brings waits for the next wait to be handed over.
bool KeyboardHasRoom() { return TerminalBytesWanted() > 0; }

bool KeyPressed() {
  ConsoleFlush();
  PlatformCheckSignals();
  if (keyboard.buffer.count > 0) return true;
  const std::int64_t now = MonotonicMs();
  KeyboardPollTerminal(now);
  return keyboard.buffer.count > 0;
}

std::uint8_t ReadKey() {
  while (!KeyPressed()) ConsoleWaitForKey(kReadKeyWaitMs);
  return Pop(keyboard.buffer);
}
