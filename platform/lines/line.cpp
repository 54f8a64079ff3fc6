// The line behind each COM port.  In this order: the records (one per COM,
// static, so a late call on a closed line is harmless), the buffers, the
// descriptor calls, the idle's wake-up set, moving bytes (transmit,
// receive, decode, the modem lines), the terminals (raw mode and its
// restore), the settings and the bindings, close and the exit handlers, and
// the public calls.
//
// Bytes flow:  descriptor -> inbound (as read) -> decode (telnet, DEL) -> rx
//              port -> tx -> encode (0xFF doubled) -> wire (as sent) -> descriptor
// Telnet answers go straight into the wire buffer, which keeps a reserve for
// them; when even that is full, decoding stops and the kernel holds the rest.
//
// Refused or ignored, on purpose:
//   - DTR, RTS, the break and the frame on anything but a tty:PATH device
//     (a socket or the caller's terminal has no wire to put them on);
//   - telnet options other than ECHO and SUPPRESS-GO-AHEAD (telnet.cpp);
//   - a second line on standard input and output.
#include "platform/lines/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/console/console.h"
#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"
#include "platform/lines/telnet.h"

namespace {

constexpr std::size_t kComCount = 8;
// Bytes as they go to the descriptor; the last kWireReserve are kept for
// telnet answers, so a full transmit side never makes negotiation wait.
constexpr std::size_t kWireSize = 1024;
constexpr std::size_t kWireReserve = 64;
// A descriptor we may not make non-blocking takes at most this much per
// write after poll said it is writable: a pipe always has that much room
// then, a terminal nearly always.
constexpr std::size_t kGuardedWriteChunk = 256;
// The receive and status calls read the descriptor at most this often,
// unless the last read filled all the room it had (a bulk transfer).
constexpr std::int64_t kPumpIntervalMs = 1;
// Output gathers in the transmit ring and goes to the descriptor once this
// much waits, once kTransmitDelayMs have passed since the last write, and
// always at the idle wait, a pause and the close: a door that writes one
// character a call then costs one system call per batch, and what it wrote
// last still leaves before it waits for anything.
constexpr std::size_t kTransmitBatch = 1024;
constexpr std::int64_t kTransmitDelayMs = 2;
// The modem status of a device is read at most this often.
constexpr std::int64_t kModemPollMs = 10;
// LineClose waits at most this long for buffered output to drain, and gives
// up sooner when the peer takes nothing for kCloseStallMs; what is left then
// is dropped (the peer is not reading).  A caller whose client stopped
// reading thus costs the end of a visit (the sysop's F10) a quarter of a
// second, while a slow line that still moves gets its full second.
constexpr std::int64_t kCloseDrainMs = 1000;
constexpr std::int64_t kCloseStallMs = 250;
constexpr int kDrainPollMs = 50;
// How often the wait for a telnet connection serves termination signals.
constexpr int kListenCheckMs = 100;
constexpr int kMaxPort = 65535;

constexpr std::uint8_t kLinesUp = kLineCts | kLineDsr | kLineDcd;

// The tag of the idle's extra descriptor in the wake-up set (lines use
// their COM index).
constexpr std::uint64_t kExtraTag = 0xFFFF;

template <std::size_t N>
struct ByteRing {
  std::array<std::uint8_t, N> bytes{};
  std::size_t head = 0;
  std::size_t count = 0;
};

// A straight buffer: filled at `end`, emptied from `begin`.
template <std::size_t N>
struct ByteQueue {
  std::array<std::uint8_t, N> bytes{};
  std::size_t begin = 0;
  std::size_t end = 0;
};

// How the line reaches a descriptor.
enum class Io : std::uint8_t {
  kNone,
  kOwned,    // a description of our own, non-blocking: plain read and write
  kSocket,   // a socket: recv and send with MSG_DONTWAIT and MSG_NOSIGNAL
  kGuarded,  // someone else's blocking description: poll, then one bounded call
};

enum class Binding : std::uint8_t { kStdio, kFd, kTty, kListen };

enum class IoResult : std::uint8_t { kDone, kWouldBlock, kGone };

// A terminal as it was found, for the restore.  The signal path reads it,
// so `changed` is set only once `saved` is complete.
struct SavedTerminal {
  int fd = -1;
  termios saved{};
  volatile std::sig_atomic_t changed = 0;
};

}  // namespace

struct SerialLine {
  bool open = false;
  std::int64_t transmitMs = 0;  // when output last went to the descriptor
  std::uint8_t com = 0;
  bool holdsStdio = false;  // reads fd 0 or writes fd 1
  int inFd = -1, outFd = -1;
  Io inIo = Io::kNone, outIo = Io::kNone;
  bool closeIn = false, closeOut = false;      // descriptors the line opened itself
  bool inPollable = true, outPollable = true;  // false for a regular file (always ready)
  std::uint32_t inEvents = 0, outEvents = 0;   // what is registered in the wake-up set
  bool device = false;                         // tty:PATH: termios follows the port
  bool modemLines = false;                     // the device answers TIOCMGET
  int modemBits = 0;                           // TIOCM_* as last read
  std::int64_t modemReadMs = 0;
  bool controlKnown = false, dtr = false, rts = false;
  bool breakOn = false;
  bool telnetOn = false;
  bool utf8 = false;  // code page 437 goes out as UTF-8
  Telnet telnet;
  bool gone = false;      // the peer hung up or the descriptor failed: nothing more comes or goes
  bool readMore = false;  // the last read filled all the room it had
  bool arrived = false;   // bytes decoded since the port last looked
  bool writeBlocked = false;
  std::int64_t writeBlockedMs = 0;
  std::int64_t pumpMs = 0;
  ByteQueue<kLineReceiveSize> inbound;
  ByteRing<kLineReceiveSize> rx;
  ByteRing<kLineTransmitSize> tx;
  ByteQueue<kWireSize> wire;
};

namespace {

std::array<SerialLine, kComCount> lines;
// Two per line: its input and output terminals when they are different.
std::array<SavedTerminal, kComCount * 2> terminals;

int wakeSet = -1;       // the epoll set the idle waits on
int wakeSetExtra = -1;  // the idle's extra descriptor, while it is in the set

ExitProcedure savedExitProc = nullptr;
bool exitProcInstalled = false;
bool atExitRegistered = false;

// ---- buffers ----

template <std::size_t N>
std::size_t RingFree(const ByteRing<N>& ring) {
  return N - ring.count;
}

template <std::size_t N>
void RingPush(ByteRing<N>& ring, std::uint8_t byte) {
  ring.bytes[(ring.head + ring.count) % N] = byte;
  ++ring.count;
}

template <std::size_t N>
std::size_t RingPushSome(ByteRing<N>& ring, const std::uint8_t* in, std::size_t count) {
  count = std::min(count, RingFree(ring));
  for (std::size_t done = 0; done < count;) {
    const std::size_t at = (ring.head + ring.count) % N;
    const std::size_t piece = std::min(count - done, N - at);
    std::memcpy(ring.bytes.data() + at, in + done, piece);
    ring.count += piece;
    done += piece;
  }
  return count;
}

template <std::size_t N>
std::size_t RingPopSome(ByteRing<N>& ring, std::uint8_t* out, std::size_t count) {
  count = std::min(count, ring.count);
  for (std::size_t done = 0; done < count;) {
    const std::size_t piece = std::min(count - done, N - ring.head);
    std::memcpy(out + done, ring.bytes.data() + ring.head, piece);
    ring.head = (ring.head + piece) % N;
    ring.count -= piece;
    done += piece;
  }
  return count;
}

template <std::size_t N>
void RingClear(ByteRing<N>& ring) {
  ring.head = 0;
  ring.count = 0;
}

template <std::size_t N>
std::size_t QueueSize(const ByteQueue<N>& queue) {
  return queue.end - queue.begin;
}

template <std::size_t N>
void QueueClear(ByteQueue<N>& queue) {
  queue.begin = 0;
  queue.end = 0;
}

template <std::size_t N>
void QueueTake(ByteQueue<N>& queue, std::size_t count) {
  queue.begin += count;
  if (queue.begin == queue.end) QueueClear(queue);
}

// Moves what is left to the front, so that the free space is in one piece.
template <std::size_t N>
void QueueCompact(ByteQueue<N>& queue) {
  if (queue.begin == 0) return;
  const std::size_t size = QueueSize(queue);
  std::memmove(queue.bytes.data(), queue.bytes.data() + queue.begin, size);
  queue.begin = 0;
  queue.end = size;
}

std::size_t WireFree(const SerialLine& line) { return kWireSize - QueueSize(line.wire); }

void WireAppend(SerialLine& line, const std::uint8_t* bytes, std::size_t count) {
  if (line.gone || count > WireFree(line)) return;  // callers make room first
  QueueCompact(line.wire);
  std::memcpy(line.wire.bytes.data() + line.wire.end, bytes, count);
  line.wire.end += count;
}

bool OutputPending(const SerialLine& line) { return line.tx.count > 0 || QueueSize(line.wire) > 0; }
bool InputWaiting(const SerialLine& line) { return line.rx.count > 0 || QueueSize(line.inbound) > 0; }

// ---- descriptor calls ----

bool Retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

IoResult ReadSome(SerialLine& line, std::uint8_t* out, std::size_t room, std::size_t& got) {
  got = 0;
  ssize_t n = -1;
  switch (line.inIo) {
    case Io::kSocket:
      n = ::recv(line.inFd, out, room, MSG_DONTWAIT);
      break;
    case Io::kOwned:
      n = ::read(line.inFd, out, room);
      break;
    case Io::kGuarded: {
      pollfd ready{line.inFd, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return IoResult::kWouldBlock;
      // POLLHUP or POLLERR without data: the read below says which.
      n = ::read(line.inFd, out, room);
      break;
    }
    case Io::kNone:
      return IoResult::kGone;
  }
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return IoResult::kDone;
  }
  if (n < 0 && Retryable(errno)) return IoResult::kWouldBlock;
  return IoResult::kGone;  // end of file, EIO from a hung-up terminal, a reset connection
}

// A write to a pipe whose reader is gone would raise SIGPIPE; the signal is
// held back around it and a pending one taken, so the program never dies
// of a caller who left (the runtime also ignores it, but tests and tools may
// not have started the runtime).  Three system calls more per write, only
// on a guarded descriptor.
ssize_t WriteWithoutSigpipe(int fd, const std::uint8_t* bytes, std::size_t count) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  const ssize_t n = ::write(fd, bytes, count);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

IoResult WriteSome(SerialLine& line, const std::uint8_t* bytes, std::size_t count, std::size_t& sent) {
  sent = 0;
  ssize_t n = -1;
  switch (line.outIo) {
    case Io::kSocket:
      n = ::send(line.outFd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case Io::kOwned:  // a terminal: no SIGPIPE, EIO once hung up
      n = ::write(line.outFd, bytes, count);
      break;
    case Io::kGuarded: {
      pollfd ready{line.outFd, POLLOUT, 0};
      if (::poll(&ready, 1, 0) <= 0) return IoResult::kWouldBlock;
      if ((ready.revents & POLLOUT) == 0) return IoResult::kGone;  // POLLERR, POLLHUP, POLLNVAL
      n = WriteWithoutSigpipe(line.outFd, bytes, std::min(count, kGuardedWriteChunk));
      break;
    }
    case Io::kNone:
      return IoResult::kGone;
  }
  if (n > 0) {
    sent = static_cast<std::size_t>(n);
    return IoResult::kDone;
  }
  if (n < 0 && Retryable(errno)) return IoResult::kWouldBlock;
  return IoResult::kGone;  // EPIPE, ECONNRESET, EIO
}

// ---- the wake-up set ----

void SetInterest(int fd, std::uint32_t& registered, std::uint32_t wanted, std::uint64_t tag, bool& pollable) {
  if (wakeSet < 0 || fd < 0 || wanted == registered || !pollable) return;
  if (wanted == 0) {
    ::epoll_ctl(wakeSet, EPOLL_CTL_DEL, fd, nullptr);
    registered = 0;
    return;
  }
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = tag;
  if (::epoll_ctl(wakeSet, registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0) {
    registered = wanted;
  } else if (errno == EPERM) {
    pollable = false;  // a regular file or /dev/null: always ready, never waited on
  }
}

// A descriptor is in the set only while the line wants something from it:
// a hung-up descriptor reports POLLHUP for ever, and a full receive buffer
// must not wake an idle that is waiting for something else.
void UpdateInterest(SerialLine& line) {
  const bool live = line.open && !line.gone;
  const bool wantIn = live && QueueSize(line.inbound) == 0 && RingFree(line.rx) > 0;
  const bool wantOut = live && OutputPending(line);
  const std::uint32_t in = wantIn ? static_cast<std::uint32_t>(EPOLLIN) : 0;
  const std::uint32_t out = wantOut ? static_cast<std::uint32_t>(EPOLLOUT) : 0;
  if (line.inFd == line.outFd) {
    SetInterest(line.inFd, line.inEvents, in | out, line.com, line.inPollable);
    line.outPollable = line.inPollable;
  } else {
    SetInterest(line.inFd, line.inEvents, in, line.com, line.inPollable);
    SetInterest(line.outFd, line.outEvents, out, line.com, line.outPollable);
  }
}

void Unregister(SerialLine& line) {
  if (wakeSet < 0) return;
  if (line.inEvents != 0) ::epoll_ctl(wakeSet, EPOLL_CTL_DEL, line.inFd, nullptr);
  if (line.outEvents != 0 && line.outFd != line.inFd) ::epoll_ctl(wakeSet, EPOLL_CTL_DEL, line.outFd, nullptr);
  line.inEvents = 0;
  line.outEvents = 0;
}

void EnsureWakeSet() {
  if (wakeSet < 0) wakeSet = ::epoll_create1(EPOLL_CLOEXEC);
}

// The set itself stays for the program's life: a port driver may have
// handed its descriptor to the idle (PlatformSetIdleWakeFd) and never take
// it back, and a closed number could come back as something else.  Without
// lines it holds nothing, so waiting on it is a plain timed wait.
void EmptyWakeSetIfUnused() {
  for (const SerialLine& line : lines)
    if (line.open) return;
  if (wakeSet >= 0 && wakeSetExtra >= 0) ::epoll_ctl(wakeSet, EPOLL_CTL_DEL, wakeSetExtra, nullptr);
  wakeSetExtra = -1;
}

// ---- moving bytes ----

void MarkGone(SerialLine& line) {
  line.gone = true;
  line.readMore = false;
  RingClear(line.tx);
  QueueClear(line.wire);
  UpdateInterest(line);
}

// Encodes what the port queued into the wire buffer, up to its reserve.
// A terminal that speaks UTF-8 is a modern one, which takes a form feed
// for a line feed; the ANSI-BBS meaning of the form feed, clear the screen
// and home the cursor, is spelt out for it.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// Code page 437 as UTF-8, as much as fits in `room` without splitting a
// character.  The control codes (0-31, 127) stay themselves, since the
// caller's terminal acts on them; UTF-8 never holds a 255, so nothing needs
// doubling for telnet.
std::size_t EncodeUtf8(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room,
                       std::size_t& consumed) {
  std::size_t produced = 0;
  consumed = 0;
  while (consumed < count) {
    const std::uint8_t byte = in[consumed];
    if (byte == kFormFeed) {
      if (produced + kClearScreen.size() > room) break;
      std::memcpy(out + produced, kClearScreen.data(), kClearScreen.size());
      produced += kClearScreen.size();
    } else {
      std::array<char, kCp437Utf8Max> glyph{};
      const std::size_t length = Cp437ToUtf8(byte, glyph.data());
      if (produced + length > room) break;
      std::memcpy(out + produced, glyph.data(), length);
      produced += length;
    }
    ++consumed;
  }
  return produced;
}

void Encode(SerialLine& line) {
  const std::size_t limit = kWireSize - (line.telnetOn ? kWireReserve : 0);
  QueueCompact(line.wire);
  while (line.tx.count > 0 && line.wire.end < limit) {
    const std::size_t piece = std::min(line.tx.count, kLineTransmitSize - line.tx.head);
    const std::uint8_t* from = line.tx.bytes.data() + line.tx.head;
    std::uint8_t* to = line.wire.bytes.data() + line.wire.end;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    if (line.utf8) {
      produced = EncodeUtf8(from, piece, to, limit - line.wire.end, consumed);
    } else if (line.telnetOn) {
      produced = TelnetEncode(from, piece, to, limit - line.wire.end, consumed);
    } else {
      consumed = produced = std::min(piece, limit - line.wire.end);
      std::memcpy(to, from, produced);
    }
    if (consumed == 0) break;
    line.wire.end += produced;
    line.tx.head = (line.tx.head + consumed) % kLineTransmitSize;
    line.tx.count -= consumed;
  }
}

// Hands queued output to the descriptor until it is all gone or the
// descriptor stops taking it.  Every turn sends at least one byte, so it
// ends within (tx + wire) system calls.
void Transmit(SerialLine& line) {
  if (line.gone) return;
  while (OutputPending(line)) {
    Encode(line);
    std::size_t sent = 0;
    const IoResult result = WriteSome(line, line.wire.bytes.data() + line.wire.begin, QueueSize(line.wire), sent);
    if (result == IoResult::kWouldBlock) {
      line.writeBlocked = true;
      line.writeBlockedMs = MonotonicMs();
      return;
    }
    if (result == IoResult::kGone) {
      MarkGone(line);
      return;
    }
    line.writeBlocked = false;
    QueueTake(line.wire, sent);
  }
}

// Transmit, unless the descriptor refused the last write a moment ago.
void TransmitIfDue(SerialLine& line) {
  if (line.writeBlocked && MonotonicMs() - line.writeBlockedMs < kPumpIntervalMs) return;
  Transmit(line);
}

// Turns inbound bytes into received bytes while there is room, and room for
// the telnet answers they may cause.
void Decode(SerialLine& line) {
  ByteQueue<kLineReceiveSize>& in = line.inbound;
  while (in.begin < in.end && RingFree(line.rx) > 0) {
    if (line.telnetOn && !line.gone && WireFree(line) < kTelnetMaxReply) break;
    std::uint8_t byte = in.bytes[in.begin++];
    if (line.telnetOn) {
      const TelnetStep step = TelnetFeed(line.telnet, byte);
      if (step.replyLength > 0) WireAppend(line, step.reply.data(), step.replyLength);
      if (!step.hasData) continue;
      byte = step.data;
    }
    if (byte == kDel) byte = kBackspace;  // today's Backspace key, as the door expects it
    RingPush(line.rx, byte);
    line.arrived = true;
  }
  if (in.begin == in.end) QueueClear(in);
}

void Receive(SerialLine& line) {
  Decode(line);
  if (line.gone || QueueSize(line.inbound) > 0 || RingFree(line.rx) == 0) return;
  // Decoding never makes more bytes than it takes, so reading no more than
  // the receive room keeps everything else in the kernel.
  const std::size_t room = RingFree(line.rx);
  std::size_t got = 0;
  const IoResult result = ReadSome(line, line.inbound.bytes.data(), room, got);
  line.readMore = result == IoResult::kDone && got == room;
  if (result == IoResult::kGone) {
    MarkGone(line);
  } else if (result == IoResult::kDone) {
    line.inbound.begin = 0;
    line.inbound.end = got;
    Decode(line);
  }
}

void RefreshModem(SerialLine& line, std::int64_t now) {
  if (!line.modemLines || now - line.modemReadMs < kModemPollMs) return;
  line.modemReadMs = now;
  int bits = 0;
  if (::ioctl(line.inFd, TIOCMGET, &bits) == 0) line.modemBits = bits;
}

void Pump(SerialLine& line) {
  if (!line.open) return;
  Transmit(line);
  Receive(line);
  if (QueueSize(line.wire) > 0) Transmit(line);  // telnet answers
  const std::int64_t now = MonotonicMs();
  RefreshModem(line, now);
  line.pumpMs = now;
}

// The receive and status calls' pump: at most once a millisecond, unless a
// bulk transfer is under way.
void PumpIfDue(SerialLine& line) {
  if (line.readMore || MonotonicMs() - line.pumpMs >= kPumpIntervalMs) Pump(line);
}

// Makes received bytes visible to the port: what was read but not decoded
// first, then the descriptor (rate-limited).
void RefillIfEmpty(SerialLine& line) {
  if (line.rx.count > 0) return;
  Decode(line);
  if (line.rx.count == 0) PumpIfDue(line);
}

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

// ---- terminals ----

SavedTerminal& TerminalSlot(const SerialLine& line, int which) {
  return terminals[static_cast<std::size_t>(line.com) * 2 + static_cast<std::size_t>(which)];
}

// Raw mode: no echo, no line editing, no signals from keys, no flow
// control, no CR/NL translation either way, 8 bits, a read returns what is
// there.  A device also gets carrier detection (CLOCAL off) and keeps DTR
// up when closed (HUPCL off), so the caller is not hung up.
bool MakeRaw(SavedTerminal& slot, int fd, bool device) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return false;
  slot.fd = fd;
  slot.saved = mode;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.changed = 1;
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

// ---- bindings ----

struct Setting {
  Binding binding = Binding::kStdio;
  bool raw = false;
  bool utf8 = false;
  int number = -1;        // fd:N, listen:PORT
  std::string_view path;  // tty:PATH
};

constexpr std::string_view kForms =
    "expected stdio, fd:N, tty:PATH or listen:PORT, optionally followed by ,raw and ,utf8";

bool ParseNumber(std::string_view text, int& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Takes `option` off the end of `value` once; a second copy stays and makes
// the binding itself malformed.
bool TakeOption(std::string_view& value, std::string_view option, bool& flag) {
  if (flag || value.size() <= option.size() || !value.ends_with(option)) return false;
  flag = true;
  value.remove_suffix(option.size());
  return true;
}

bool ParseSetting(std::string_view value, Setting& setting, std::string& why) {
  while (TakeOption(value, ",raw", setting.raw) || TakeOption(value, ",utf8", setting.utf8)) {
  }
  if (value == "stdio") {
    setting.binding = Binding::kStdio;
    return true;
  }
  if (value.starts_with("fd:")) {
    setting.binding = Binding::kFd;
    if (ParseNumber(value.substr(3), setting.number)) return true;
    why = "fd: needs a descriptor number";
    return false;
  }
  if (value.starts_with("tty:")) {
    setting.binding = Binding::kTty;
    setting.path = value.substr(4);
    if (!setting.path.empty()) return true;
    why = "tty: needs the path of a device";
    return false;
  }
  if (value.starts_with("listen:")) {
    setting.binding = Binding::kListen;
    if (ParseNumber(value.substr(7), setting.number) && setting.number >= 1 && setting.number <= kMaxPort) return true;
    why = "listen: needs a port number from 1 to 65535";
    return false;
  }
  why = std::string(kForms);
  return false;
}

std::string ErrnoText(int error) { return std::strerror(error); }

bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

void SetNoDelay(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

bool LineIsConnectedStream(int fd, std::string& why) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    why = "descriptor " + std::to_string(fd) + " is not a stream socket";
    return false;
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    why = "descriptor " + std::to_string(fd) + " is a socket without a connection";
    return false;
  }
  return true;
}

namespace {

// Set once a line has held standard input or output in this run.
bool everHeldStdio = false;

bool AnyLineHoldsStdio() {
  for (const SerialLine& line : lines)
    if (line.open && line.holdsStdio) return true;
  return false;
}

// One side of standard input and output that is not a terminal.
void AttachPlain(int fd, int& ioFd, Io& io) {
  struct stat info {};
  ioFd = fd;
  io = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) ? Io::kSocket : Io::kGuarded;
}

bool BindStdio(SerialLine& line, const Setting& setting, std::string& why) {
  if (AnyLineHoldsStdio()) {
    why = "standard input and output already carry another line";
    return false;
  }
  if (!DescriptorOpen(STDIN_FILENO) || !DescriptorOpen(STDOUT_FILENO)) {
    why = "standard input or output is not open";
    return false;
  }
  line.holdsStdio = true;
  everHeldStdio = true;
  const bool inTerminal = ::isatty(STDIN_FILENO) == 1;
  const bool outTerminal = ::isatty(STDOUT_FILENO) == 1;
  struct stat in {};
  struct stat out {};
  ::fstat(STDIN_FILENO, &in);
  ::fstat(STDOUT_FILENO, &out);
  if (inTerminal) {
    AttachTerminal(line, 0, STDIN_FILENO, line.inFd, line.inIo, line.closeIn);
  } else {
    AttachPlain(STDIN_FILENO, line.inFd, line.inIo);
  }
  if (outTerminal && inTerminal && in.st_rdev == out.st_rdev) {
    line.outFd = line.inFd;  // the caller's one terminal, both ways
    line.outIo = line.inIo;
  } else if (outTerminal) {
    AttachTerminal(line, 1, STDOUT_FILENO, line.outFd, line.outIo, line.closeOut);
  } else {
    AttachPlain(STDOUT_FILENO, line.outFd, line.outIo);
  }
  line.telnetOn = !setting.raw && line.inIo == Io::kSocket && line.outIo == Io::kSocket;
  return true;
}

bool BindFd(SerialLine& line, const Setting& setting, std::string& why) {
  const int fd = setting.number;
  if (!DescriptorOpen(fd)) {
    why = "descriptor " + std::to_string(fd) + " is not open";
    return false;
  }
  if ((fd == STDIN_FILENO || fd == STDOUT_FILENO) && AnyLineHoldsStdio()) {
    why = "standard input and output already carry another line";
    return false;
  }
  line.holdsStdio = fd == STDIN_FILENO || fd == STDOUT_FILENO;
  if (line.holdsStdio) everHeldStdio = true;
  struct stat info {};
  ::fstat(fd, &info);
  if (S_ISSOCK(info.st_mode)) {
    if (!LineIsConnectedStream(fd, why)) return false;
    SetNoDelay(fd);
    line.inFd = line.outFd = fd;
    line.inIo = line.outIo = Io::kSocket;
    line.telnetOn = !setting.raw;
    return true;
  }
  if (::isatty(fd) == 1) {
    AttachTerminal(line, 0, fd, line.inFd, line.inIo, line.closeIn);
    line.outFd = line.inFd;
    line.outIo = line.inIo;
    return true;
  }
  why = "descriptor " + std::to_string(fd) + " is neither a socket nor a terminal";
  return false;
}

bool BindTty(SerialLine& line, const Setting& setting, std::string& why) {
  const std::string path(setting.path);
  // Our own description: non-blocking is ours to set, and the device must
  // not become the program's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open " + path + ": " + ErrnoText(errno);
    return false;
  }
  line.inFd = line.outFd = fd;
  line.inIo = line.outIo = Io::kOwned;
  line.closeIn = true;
  if (::isatty(fd) != 1) {
    why = path + " is not a terminal";
    return false;
  }
  line.device = true;
  MakeRaw(TerminalSlot(line, 0), fd, true);
  // A pseudo-terminal has no modem lines: its carrier is the other side
  // being open, seen as end of file or EIO.
  int bits = 0;
  line.modemLines = ::ioctl(fd, TIOCMGET, &bits) == 0;
  line.modemBits = bits;
  line.modemReadMs = MonotonicMs();
  return true;
}

// Waits for one connection on 127.0.0.1:PORT, serving termination signals,
// then stops listening.
bool BindListen(SerialLine& line, const Setting& setting, std::string& why) {
  const std::string where = "127.0.0.1:" + std::to_string(setting.number);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    why = "cannot make a socket: " + ErrnoText(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(setting.number));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
    why = "cannot listen on " + where + ": " + ErrnoText(errno);
    ::close(listener);
    return false;
  }
  int connection = -1;
  while (connection < 0) {
    pollfd waiting{listener, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kListenCheckMs);
    PlatformCheckSignals();
    if (ready <= 0) continue;
    connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0 && !Retryable(errno) && errno != ECONNABORTED) {
      why = "cannot accept on " + where + ": " + ErrnoText(errno);
      ::close(listener);
      return false;
    }
  }
  ::close(listener);
  SetNoDelay(connection);
  line.inFd = line.outFd = connection;
  line.inIo = line.outIo = Io::kSocket;
  line.closeIn = true;
  line.telnetOn = !setting.raw;
  return true;
}

// Undoes a binding, complete or not: the terminals first (their restore
// may use a descriptor closed below), then the line's own descriptors.
void Release(SerialLine& line) {
  Unregister(line);
  RestoreTerminal(TerminalSlot(line, 0));
  RestoreTerminal(TerminalSlot(line, 1));
  if (line.closeIn && line.inFd >= 0) ::close(line.inFd);
  if (line.closeOut && line.outFd >= 0 && line.outFd != line.inFd) ::close(line.outFd);
  const std::uint8_t com = line.com;
  line = SerialLine{};
  line.com = com;
}

// Gives buffered output a bounded while to go; see kCloseDrainMs.
void Drain(SerialLine& line) {
  const std::int64_t deadline = MonotonicMs() + kCloseDrainMs;
  std::size_t pending = line.tx.count + QueueSize(line.wire);
  std::int64_t movedMs = MonotonicMs();
  while (true) {
    Transmit(line);
    if (line.gone || !OutputPending(line)) return;
    const std::int64_t now = MonotonicMs();
    const std::size_t stillPending = line.tx.count + QueueSize(line.wire);
    if (stillPending < pending) {
      pending = stillPending;
      movedMs = now;
    } else if (now - movedMs >= kCloseStallMs) {
      return;
    }
    const std::int64_t left = deadline - now;
    if (left <= 0) return;
    pollfd writable{line.outFd, POLLOUT, 0};
    ::poll(&writable, 1, static_cast<int>(std::min<std::int64_t>(left, kDrainPollMs)));
  }
}

void LineAtExit() { LineCloseAll(); }

// The port drivers' own exit procedures (chained before any line opened)
// still write to the line and close it; so the rest of the chain runs
// first, exactly as Halt runs it, and the lines close last.  A procedure
// that ends the program from in there still leaves through exit, where
// LineAtExit closes them.
void LineExitProcedure() {
  exitProcInstalled = false;
  ExitProc = savedExitProc;
  while (ExitProcedure procedure = ExitProc) {
    ExitProc = nullptr;
    procedure();
  }
  LineCloseAll();
}

void InstallExitHandlers() {
  if (!exitProcInstalled) {
    savedExitProc = ExitProc;
    ExitProc = LineExitProcedure;
    exitProcInstalled = true;
  }
  if (!atExitRegistered) {
    std::atexit(LineAtExit);
    atExitRegistered = true;
  }
}

bool Usable(const SerialLine* line) { return line != nullptr && line->open; }

}  // namespace

// ---- public calls ----

SerialLine* LineOpen(std::uint8_t comIndex, std::string& error) {
  error.clear();
  if (comIndex >= kComCount) {
    error = "COM" + std::to_string(comIndex + 1) + " does not exist (COM1-COM8)";
    return nullptr;
  }
  SerialLine& line = lines[comIndex];
  if (line.open) return &line;

  const std::string variable = "TROV_COM" + std::to_string(comIndex + 1);
  const char* text = std::getenv(variable.c_str());
  const bool unset = text == nullptr || *text == '\0';
  const std::string value = unset ? "stdio" : text;
  const std::string named = variable + "=" + value + (unset ? " (the default)" : "");

  Setting setting;
  std::string why;
  if (!ParseSetting(value, setting, why)) {
    error = named + ": " + why;
    return nullptr;
  }
  line = SerialLine{};
  line.com = comIndex;
  bool bound = false;
  switch (setting.binding) {
    case Binding::kStdio:
      bound = BindStdio(line, setting, why);
      break;
    case Binding::kFd:
      bound = BindFd(line, setting, why);
      break;
    case Binding::kTty:
      bound = BindTty(line, setting, why);
      break;
    case Binding::kListen:
      bound = BindListen(line, setting, why);
      break;
  }
  if (!bound) {
    Release(line);
    error = named + ": " + why;
    return nullptr;
  }
  line.open = true;
  line.utf8 = setting.utf8;
  line.pumpMs = MonotonicMs();
  InstallExitHandlers();
  if (line.telnetOn) {
    std::array<std::uint8_t, kTelnetOpeningLength> opening{};
    const std::size_t length = TelnetStart(line.telnet, opening);
    WireAppend(line, opening.data(), length);
    Transmit(line);
  }
  return &line;
}

void LineClose(SerialLine* line) {
  if (!Usable(line)) return;
  Drain(*line);
  Release(*line);
  EmptyWakeSetIfUnused();
}

void LineCloseAll() {
  for (SerialLine& line : lines) LineClose(&line);
}

void LineEmergencyRestore() {
  for (SavedTerminal& slot : terminals) RestoreTerminal(slot);
}

void LinePump(SerialLine* line) {
  if (Usable(line)) Pump(*line);
}

std::size_t LineAvailable(SerialLine* line) {
  if (!Usable(line)) return 0;
  line->arrived = false;
  RefillIfEmpty(*line);
  return line->rx.count;
}

std::size_t LineRead(SerialLine* line, std::uint8_t* out, std::size_t max) {
  if (!Usable(line)) return 0;
  line->arrived = false;
  RefillIfEmpty(*line);
  const std::size_t taken = RingPopSome(line->rx, out, max);
  if (taken > 0) Decode(*line);  // what was already read, into the room just made
  return taken;
}

bool LinePeek(SerialLine* line, std::uint8_t& byte) {
  if (!Usable(line)) return false;
  line->arrived = false;
  RefillIfEmpty(*line);
  if (line->rx.count == 0) return false;
  byte = line->rx.bytes[line->rx.head];
  return true;
}

void LineDiscardInput(SerialLine* line) {
  if (!Usable(line)) return;
  line->arrived = false;
  // What was read is still decoded, so telnet commands in it are answered.
  do {
    RingClear(line->rx);
    Decode(*line);
  } while (line->rx.count > 0);
}

std::size_t LineWriteRoom(SerialLine* line) {
  if (!Usable(line)) return 0;
  if (line->gone) return kLineTransmitSize;  // taken and dropped: nobody is listening
  if (line->tx.count == kLineTransmitSize) TransmitIfDue(*line);
  return RingFree(line->tx);
}

std::size_t LineWrite(SerialLine* line, const std::uint8_t* bytes, std::size_t count) {
  if (!Usable(line)) return 0;
  if (line->gone) return count;
  if (RingFree(line->tx) < count) TransmitIfDue(*line);
  const std::size_t taken = RingPushSome(line->tx, bytes, count);
  const std::int64_t now = MonotonicMs();
  if (line->tx.count >= kTransmitBatch || now - line->transmitMs >= kTransmitDelayMs) {
    line->transmitMs = now;
    TransmitIfDue(*line);
  }
  return line->gone ? count : taken;
}

std::size_t LinePendingOutput(SerialLine* line) {
  if (!Usable(line)) return 0;
  return line->tx.count + QueueSize(line->wire);
}

void LineDiscardOutput(SerialLine* line) {
  if (!Usable(line)) return;
  RingClear(line->tx);
  // Telnet keeps what is already encoded: it may hold half of a command.
  if (!line->telnetOn) QueueClear(line->wire);
}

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

namespace {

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

int LineWakeFd(SerialLine* line) {
  if (!Usable(line)) return -1;
  EnsureWakeSet();
  UpdateInterest(*line);
  return wakeSet;
}

bool LineHoldsStdio() { return AnyLineHoldsStdio(); }

bool LineHeldStdio() { return everHeldStdio; }

LineIdleWait LinePrepareIdle(int extraFd) {
  LineIdleWait wait{extraFd, false};
  bool any = false;
  for (SerialLine& line : lines) {
    if (!line.open) continue;
    any = true;
    Transmit(line);
    // Bytes that came in since the port last looked are worth one look
    // before sleeping; only one, or a line nobody reads would spin the idle.
    if (line.arrived) wait.ready = true;
    line.arrived = false;
  }
  if (!any) return wait;
  EnsureWakeSet();
  if (wakeSet < 0) return wait;
  for (SerialLine& line : lines) {
    if (!line.open) continue;
    UpdateInterest(line);
    // A regular file is never waited on: it is always ready.
    const bool wantIn = !line.gone && QueueSize(line.inbound) == 0 && RingFree(line.rx) > 0;
    const bool wantOut = !line.gone && OutputPending(line);
    if ((wantIn && !line.inPollable) || (wantOut && !line.outPollable)) wait.ready = true;
  }
  // The idle's own descriptor joins the set.  It is added again on every
  // wait (EEXIST when it is still there), since a descriptor closed and
  // reopened under the same number has left the set.
  if (extraFd != wakeSetExtra && wakeSetExtra >= 0) ::epoll_ctl(wakeSet, EPOLL_CTL_DEL, wakeSetExtra, nullptr);
  wakeSetExtra = -1;
  if (extraFd >= 0 && extraFd != wakeSet) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kExtraTag;
    if (::epoll_ctl(wakeSet, EPOLL_CTL_ADD, extraFd, &event) == 0 || errno == EEXIST) wakeSetExtra = extraFd;
  }
  wait.fd = wakeSet;
  return wait;
}

void LineAfterIdle() {
  for (SerialLine& line : lines)
    if (line.open) Pump(line);
}
