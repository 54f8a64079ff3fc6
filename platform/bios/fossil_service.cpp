// The FOSSIL driver.  Each initialised port has a receive and a transmit
// ring of its own; bytes move between them and the line on every call, so
// the rings fill and drain as a resident driver's would under its own
// interrupts.  Carrier is reported lost only once the receive ring is empty
// too: what the caller sent before hanging up is still read.
#include "platform/bios/fossil_service.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/bios/memory.h"
#include "platform/dos/runtime.h"
#include "platform/lines/line.h"

namespace {

constexpr int kPorts = 8;
constexpr std::uint8_t kDefaultSettings = 0x23;  // 38400 baud, no parity, one stop bit, eight data bits
constexpr std::array<std::int32_t, 8> kBaudOfCode = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
// A wait inside the driver (the transmit and receive calls that wait) gives
// up after this long without progress, reporting a time-out, rather than
// hanging a door whose caller has stopped reading.
constexpr std::int64_t kWaitLimitMs = 30000;

struct Ring {
  std::array<std::uint8_t, kFossilBufferSize> bytes{};
  std::size_t head = 0, count = 0;
  std::size_t Room() const { return bytes.size() - count; }
  void Put(std::uint8_t b) {
    bytes[(head + count) % bytes.size()] = b;
    ++count;
  }
  std::uint8_t Take() {
    std::uint8_t b = bytes[head];
    head = (head + 1) % bytes.size();
    --count;
    return b;
  }
  void Clear() { head = count = 0; }
};

struct FossilPort {
  bool active = false;
  SerialLine* line = nullptr;
  Ring rx, tx;
  std::uint8_t settings = kDefaultSettings;
  std::uint8_t flow = 0;
  bool dtr = true;
};

std::array<FossilPort, kPorts> ports{};

// Moves bytes between the rings and the line.  Received bytes come in on
// every call (the line limits its own system calls); output goes to the
// line in batches, once enough has gathered or when the driver is told to
// push it (the idle wait, a pause, a full ring), so a stream of single
// characters costs one write per batch rather than one per character.
constexpr std::size_t kOutputBatch = 512;

void MoveOutput(FossilPort& port) {
  while (port.tx.count > 0) {
    std::size_t room = LineWriteRoom(port.line);
    if (room == 0) break;
    std::size_t run = std::min({port.tx.count, port.tx.bytes.size() - port.tx.head, room});
    std::size_t taken = LineWrite(port.line, port.tx.bytes.data() + port.tx.head, run);
    if (taken == 0) break;
    port.tx.head = (port.tx.head + taken) % port.tx.bytes.size();
    port.tx.count -= taken;
  }
}

void Pump(FossilPort& port, bool pushOutput = false) {
  while (port.rx.Room() > 0) {
    const std::size_t tail = (port.rx.head + port.rx.count) % port.rx.bytes.size();
    const std::size_t run = std::min(port.rx.Room(), port.rx.bytes.size() - tail);
    const std::size_t got = LineRead(port.line, port.rx.bytes.data() + tail, run);
    port.rx.count += got;
    if (got < run) break;
  }
  if (pushOutput || port.tx.count >= kOutputBatch || port.tx.Room() == 0) MoveOutput(port);
}

// Hands the ring's bytes to the line and the line's to the caller, as far
// as they go without waiting.
void SendWhatTheLineTakes(FossilPort& port) {
  std::size_t pending = port.tx.count + LinePendingOutput(port.line);
  while (pending > 0) {
    MoveOutput(port);
    LinePump(port.line);
    const std::size_t left = port.tx.count + LinePendingOutput(port.line);
    if (left >= pending) return;
    pending = left;
  }
}

bool Carrier(FossilPort& port) { return port.rx.count > 0 || LineCarrier(port.line); }

std::uint8_t LineSide(FossilPort& port) {
  std::uint8_t ah = 0;
  if (port.rx.count > 0) ah |= kFossilDataReady;
  if (port.tx.Room() > 0 && !Machine.fossilRefusesCharacters) ah |= kFossilTxRoom;
  if (port.tx.count == 0 && LinePendingOutput(port.line) == 0) ah |= kFossilTxEmpty;
  return ah;
}

std::uint8_t ModemSide(FossilPort& port) {
  std::uint8_t al = static_cast<std::uint8_t>((LineModemStatus(port.line) & 0x70) | kFossilAlwaysSet);
  if (Carrier(port)) al |= kFossilDcd;
  return al;
}

void SetStatus(Registers& regs, FossilPort& port) {
  regs.SetAh(LineSide(port));
  regs.SetAl(ModemSide(port));
}

void ApplySettings(FossilPort& port, std::uint8_t settings) {
  port.settings = settings;
  std::uint8_t parityBits = (settings >> 3) & 0x03;
  std::uint8_t parity = parityBits == 1 ? 1 : parityBits == 3 ? 2 : 0;
  LineSetFormat(port.line, kBaudOfCode[settings >> 5], parity, static_cast<std::uint8_t>((settings & 0x03) + 5),
                static_cast<std::uint8_t>((settings & 0x04) ? 2 : 1));
}

void Init(Registers& regs, std::uint8_t index) {
  FossilPort& port = ports[index];
  if (!port.active) {
    std::string error;
    SerialLine* line = LineOpen(index, error);
    if (line == nullptr) {
      // Nothing stands behind this port: say why, and answer as a port the
      // driver does not serve.
      LineTellOpenFailure(index, error);
      return;
    }
    port = FossilPort{};
    port.active = true;
    port.line = line;
    LineSetModemControl(line, true, true);
    PlatformSetIdleWakeFd(LineWakeFd(line));
  }
  regs.ax = kFossilSignature;
  regs.bx = 0x051B;  // revision 5, highest function 1Bh
}

// Waits in the driver until `ready` holds, the carrier goes or the limit
// passes; false when it never held.
template <typename Ready>
bool WaitInDriver(FossilPort& port, Ready ready) {
  std::int64_t start = MonotonicMs();
  for (;;) {
    Pump(port, true);
    if (ready()) return true;
    const std::int64_t waited = MonotonicMs() - start;
    if (!Carrier(port) || waited > kWaitLimitMs) return false;
    // The idle's own deadlines know nothing of this limit.
    PlatformIdleAtMost(kWaitLimitMs + 1 - waited);
  }
}

void DriverInfo(Registers& regs, FossilPort& port) {
  std::array<std::uint8_t, kFossilInfoSize> info{};
  auto put16 = [&info](std::size_t at, std::size_t v) {
    info[at] = static_cast<std::uint8_t>(v & 0xFF);
    info[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  put16(0, kFossilInfoSize);
  info[2] = 5;  // FOSSIL revision
  info[3] = 1;  // driver revision
  put16(8, port.rx.bytes.size());
  put16(10, port.rx.Room());
  put16(12, port.tx.bytes.size());
  put16(14, port.tx.Room());
  info[16] = 80;
  info[17] = 25;
  info[18] = port.settings;
  std::size_t count = regs.cx < info.size() ? regs.cx : info.size();
  std::uint8_t* block = FarResolve({regs.es, regs.di}, count);
  if (block == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) block[i] = info[i];
  regs.ax = static_cast<std::uint16_t>(count);
}

}  // namespace

void FossilService(Registers& regs) {
  if (!Machine.fossilPresent || regs.dx >= kPorts) return;
  auto index = static_cast<std::uint8_t>(regs.dx);
  if (regs.ah() == kFossilInit) {
    Init(regs, index);
    return;
  }
  FossilPort& port = ports[index];
  if (!port.active) return;
  Pump(port);
  switch (regs.ah()) {
    case kFossilSetLine:
      ApplySettings(port, regs.al());
      SetStatus(regs, port);
      break;
    case kFossilTransmitWait: {
      std::uint8_t ch = regs.al();
      if (WaitInDriver(port, [&port] { return port.tx.Room() > 0 && !Machine.fossilRefusesCharacters; })) {
        port.tx.Put(ch);
        Pump(port);
        SetStatus(regs, port);
      } else {
        SetStatus(regs, port);
        regs.SetAh(static_cast<std::uint8_t>(regs.ah() | kFossilTimeout));
      }
      break;
    }
    case kFossilReceiveWait:
      if (WaitInDriver(port, [&port] { return port.rx.count > 0; })) {
        std::uint8_t ch = port.rx.Take();
        regs.SetAh(LineSide(port));
        regs.SetAl(ch);
      } else {
        regs.SetAh(kFossilTimeout);
      }
      break;
    case kFossilStatus:
      SetStatus(regs, port);
      break;
    case kFossilDeinit:
      // The driver lets go of the port but does not hang up: what is still
      // in its transmit ring goes out first, as far as the line takes it.
      WaitInDriver(port, [&port] { return port.tx.count == 0; });
      LineClose(port.line);
      port = FossilPort{};
      break;
    case kFossilSetDtr:
      port.dtr = regs.al() != 0;
      LineSetModemControl(port.line, port.dtr, true);
      break;
    case kFossilPurgeOutput:
      // A driver's transmit interrupt empties its ring while the program
      // works; this one's ring and the line hold output back in batches
      // instead.  So what the caller takes now has gone out already, and
      // only the rest, what a caller who stopped reading left, is dropped.
      SendWhatTheLineTakes(port);
      port.tx.Clear();
      LineDiscardOutput(port.line);
      break;
    case kFossilPurgeInput:
      port.rx.Clear();
      LineDiscardInput(port.line);
      break;
    case kFossilTransmitNoWait:
      if (port.tx.Room() > 0 && !Machine.fossilRefusesCharacters) {
        port.tx.Put(regs.al());
        Pump(port);
        regs.ax = 1;
      } else {
        regs.ax = 0;
      }
      break;
    case kFossilFlowControl:
      port.flow = regs.al();
      break;
    case kFossilDriverInfo:
      DriverInfo(regs, port);
      break;
    default:
      break;
  }
}

void FossilPumpAll() {
  for (FossilPort& port : ports) {
    if (port.active) Pump(port, true);
  }
}

void FossilReset() {
  for (FossilPort& port : ports) {
    if (port.active) LineClose(port.line);
    port = FossilPort{};
  }
}
