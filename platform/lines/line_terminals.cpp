// The terminals behind the lines: raw mode for a tty, a pseudo-terminal or
// the caller's terminal on standard input and output, put back as found on
// every way out (LineEmergencyRestore for the signal path), and, on a
// tty:PATH device, the speed, frame and break the port programs.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/lines/line_internal.h"

using namespace line_internal;

namespace {

// Two per line: its input and output terminals when they are different.
std::array<SavedTerminal, kComCount * 2> terminals;

struct StandardRate {
  std::int32_t baud;
  speed_t speed;
};
constexpr std::array kStandardRates = {
    StandardRate{50, B50},       StandardRate{75, B75},         StandardRate{110, B110},
    StandardRate{134, B134},     StandardRate{150, B150},       StandardRate{200, B200},
    StandardRate{300, B300},     StandardRate{600, B600},       StandardRate{1200, B1200},
    StandardRate{1800, B1800},   StandardRate{2400, B2400},     StandardRate{4800, B4800},
    StandardRate{9600, B9600},   StandardRate{19200, B19200},   StandardRate{38400, B38400},
    StandardRate{57600, B57600}, StandardRate{115200, B115200},
};

speed_t NearestSpeed(std::int32_t baud) {
  const StandardRate* best = &kStandardRates.front();
  for (const StandardRate& rate : kStandardRates)
    if (std::abs(static_cast<std::int64_t>(rate.baud) - baud) < std::abs(static_cast<std::int64_t>(best->baud) - baud))
      best = &rate;
  return best->speed;
}

tcflag_t CharacterSize(std::uint8_t dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t ParityFlags(std::uint8_t parity) {
  switch (parity) {
    case kLineParityOdd:
      return PARENB | PARODD;
    case kLineParityEven:
      return PARENB;
    case kLineParityMark:
      return PARENB | PARODD | CMSPAR;
    case kLineParitySpace:
      return PARENB | CMSPAR;
    default:
      return 0;
  }
}

}  // namespace

void LineRawMode(termios& mode, bool device) {
  mode.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  if (device) {
    mode.c_cflag |= CREAD;
    mode.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | HUPCL | CRTSCTS);
  }
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
}

namespace line_internal {

SavedTerminal& TerminalSlot(const SerialLine& line, int which) {
  return terminals[static_cast<std::size_t>(line.com) * 2 + static_cast<std::size_t>(which)];
}

bool MakeRaw(SavedTerminal& slot, int fd, bool device) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return false;
  slot.fd = fd;
  slot.saved = mode;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.changed = 1;
  LineRawMode(mode, device);
  ::tcsetattr(fd, TCSANOW, &mode);
  return true;
}

// Async-signal-safe (tcsetattr is).
void RestoreTerminal(SavedTerminal& slot) {
  if (slot.changed == 0) return;
  ::tcsetattr(slot.fd, TCSANOW, &slot.saved);
  slot.changed = 0;
}

// A terminal we did not open: raw mode on it, and a description of our
// own for reading and writing, so it can be non-blocking without the BBS's
// description turning non-blocking too.  When the device cannot be opened
// again (an exclusive terminal), the shared one is used behind poll.
void AttachTerminal(SerialLine& line, int which, int fd, int& ioFd, Io& io, bool& owns) {
  MakeRaw(TerminalSlot(line, which), fd, false);
  // Opening a pseudo-terminal master again would make a new, unrelated one.
  int ptyNumber = 0;
  const bool master = ::ioctl(fd, TIOCGPTN, &ptyNumber) == 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = master ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat shared {};
  struct stat ours {};
  if (own >= 0 && ::fstat(fd, &shared) == 0 && ::fstat(own, &ours) == 0 && S_ISCHR(ours.st_mode) &&
      ours.st_rdev == shared.st_rdev) {
    ioFd = own;
    io = Io::kOwned;
    owns = true;
    return;
  }
  if (own >= 0) ::close(own);
  ioFd = fd;
  io = Io::kGuarded;
  owns = false;
}

}  // namespace line_internal

void LineEmergencyRestore() {
  for (SavedTerminal& slot : terminals) RestoreTerminal(slot);
}

std::uint32_t LineFrameFlags(std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits) {
  return CharacterSize(dataBits) | ParityFlags(parity) | (stopBits >= 2 ? CSTOPB : 0);
}

void LineSetFormat(SerialLine* line, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                   std::uint8_t stopBits) {
  if (!Usable(line) || !line->device) return;
  termios mode{};
  if (::tcgetattr(line->inFd, &mode) != 0) return;
  termios wanted = mode;
  const speed_t speed = NearestSpeed(baud);
  cfsetispeed(&wanted, speed);
  cfsetospeed(&wanted, speed);
  wanted.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  wanted.c_cflag |= LineFrameFlags(parity, dataBits, stopBits);
  const bool same = wanted.c_cflag == mode.c_cflag && cfgetispeed(&wanted) == cfgetispeed(&mode) &&
                    cfgetospeed(&wanted) == cfgetospeed(&mode);
  if (!same) ::tcsetattr(line->inFd, TCSANOW, &wanted);
}

void LineSetBreak(SerialLine* line, bool on) {
  if (!Usable(line) || !line->device || line->breakOn == on) return;
  line->breakOn = on;
  ::ioctl(line->inFd, on ? TIOCSBRK : TIOCCBRK);
}
