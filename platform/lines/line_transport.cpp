// Moving a line's bytes: the descriptor calls (read, write, each the way
// the binding allows), the encoding of what the port sends into the wire
// buffer, the decoding of what arrives into the receive buffer (telnet,
// DEL), the pump that does both, and the port's calls that read, write,
// look at and discard the buffers.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "platform/dos/ascii.h"
#include "platform/dos/runtime.h"
#include "platform/lines/coding.h"
#include "platform/lines/line_internal.h"

using namespace line_internal;

namespace {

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

enum class IoResult : std::uint8_t { kDone, kWouldBlock, kGone };

// What a read or write call's result means, with errno as it left it:
// bytes moved (`moved` of them), "not now", or a descriptor that is done.
IoResult Outcome(ssize_t n, std::size_t& moved) {
  if (n > 0) {
    moved = static_cast<std::size_t>(n);
    return IoResult::kDone;
  }
  if (n < 0 && Retryable(errno)) return IoResult::kWouldBlock;
  return IoResult::kGone;
}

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
  return Outcome(n, got);  // gone: end of file, EIO from a hung-up terminal, a reset connection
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
  return Outcome(n, sent);  // gone: EPIPE, ECONNRESET, EIO
}

std::size_t WireFree(const SerialLine& line) { return kWireSize - QueueSize(line.wire); }

void MarkGone(SerialLine& line) {
  line.gone = true;
  line.readMore = false;
  RingClear(line.tx);
  QueueClear(line.wire);
  UpdateInterest(line);
}

// Encodes what the port queued into the wire buffer, up to its reserve.
void Encode(SerialLine& line) {
  const std::size_t limit = kWireSize - (line.telnetOn ? kWireReserve : 0);
  const LineCoding coding{.telnet = line.telnetOn,
                          .utf8 = line.utf8,
                          .ascii = line.ascii,
                          .formFeedClears = true,
                          .clearScreen = line.clearScreen};
  QueueCompact(line.wire);
  while (line.tx.count > 0 && line.wire.end < limit) {
    const std::size_t piece = std::min(line.tx.count, kLineTransmitSize - line.tx.head);
    const std::uint8_t* from = line.tx.bytes.data() + line.tx.head;
    std::uint8_t* to = line.wire.bytes.data() + line.wire.end;
    std::size_t consumed = 0;
    const std::size_t produced = LineEncode(coding, from, piece, to, limit - line.wire.end, consumed);
    if (consumed == 0) break;
    line.wire.end += produced;
    line.tx.head = (line.tx.head + consumed) % kLineTransmitSize;
    line.tx.count -= consumed;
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

// Makes received bytes visible to the port: what was read but not decoded
// first, then the descriptor (rate-limited).
void RefillIfEmpty(SerialLine& line) {
  if (line.rx.count > 0) return;
  Decode(line);
  if (line.rx.count == 0) PumpIfDue(line);
}

}  // namespace

namespace line_internal {

bool Retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

void WireAppend(SerialLine& line, const std::uint8_t* bytes, std::size_t count) {
  if (line.gone || count > WireFree(line)) return;  // callers make room first
  QueueCompact(line.wire);
  std::memcpy(line.wire.bytes.data() + line.wire.end, bytes, count);
  line.wire.end += count;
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

}  // namespace line_internal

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
