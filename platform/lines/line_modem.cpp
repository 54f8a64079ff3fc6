// The modem lines between the port and what stands behind it: DTR and RTS
// from the port, CTS, DSR, RI and DCD back to it.  A tty:PATH device with
// modem lines has them read and set through its ioctls; everywhere else
// the status is the connection's: up while it lasts, down once the peer
// has gone and every byte it sent has been read.
#include <sys/ioctl.h>

#include "platform/dos/runtime.h"
#include "platform/lines/line_internal.h"

using namespace line_internal;

namespace {

constexpr std::uint8_t kLinesUp = kLineCts | kLineDsr | kLineDcd;

bool InputWaiting(const SerialLine& line) { return line.rx.count > 0 || QueueSize(line.inbound) > 0; }

std::uint8_t ModemStatus(SerialLine& line) {
  if (!line.open) return 0;
  if (line.gone) return InputWaiting(line) ? kLinesUp : 0;  // the lines fall after the last byte is read
  if (!line.modemLines) return kLinesUp;
  RefreshModem(line, MonotonicMs());
  std::uint8_t status = 0;
  if (line.modemBits & TIOCM_CTS) status |= kLineCts;
  if (line.modemBits & TIOCM_DSR) status |= kLineDsr;
  if (line.modemBits & TIOCM_RNG) status |= kLineRi;
  if ((line.modemBits & TIOCM_CAR) || InputWaiting(line)) status |= kLineDcd;
  return status;
}

}  // namespace

namespace line_internal {

void RefreshModem(SerialLine& line, std::int64_t now) {
  if (!line.modemLines || now - line.modemReadMs < kLineModemPollMs) return;
  line.modemReadMs = now;
  int bits = 0;
  if (::ioctl(line.inFd, TIOCMGET, &bits) == 0) line.modemBits = bits;
}

}  // namespace line_internal

void LineSetModemControl(SerialLine* line, bool dtr, bool rts) {
  if (!Usable(line)) return;
  const bool changed = !line->controlKnown || line->dtr != dtr || line->rts != rts;
  line->controlKnown = true;
  line->dtr = dtr;
  line->rts = rts;
  if (!changed || !line->modemLines) return;
  int raise = 0;
  int lower = 0;
  (dtr ? raise : lower) |= TIOCM_DTR;
  (rts ? raise : lower) |= TIOCM_RTS;
  if (raise != 0) ::ioctl(line->inFd, TIOCMBIS, &raise);
  if (lower != 0) ::ioctl(line->inFd, TIOCMBIC, &lower);
}

std::uint8_t LineModemStatus(SerialLine* line) {
  if (!Usable(line)) return 0;
  if (line->rx.count == 0) PumpIfDue(*line);  // a hang-up shows once the last byte is read
  return ModemStatus(*line);
}

bool LineCarrier(SerialLine* line) { return (LineModemStatus(line) & kLineDcd) != 0; }
