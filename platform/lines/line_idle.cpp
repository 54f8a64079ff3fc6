// The idle wait's side of the lines (PlatformIdle): the wake-up set, one
// epoll set for every open line that is readable when a line can receive
// or a held-back write can go on, and the calls before and after the wait.
#include <sys/epoll.h>

#include <cerrno>

#include "platform/lines/line_internal.h"

using namespace line_internal;

namespace {

// The tag of the idle's extra descriptor in the wake-up set (lines use
// their COM index).
constexpr std::uint64_t kExtraTag = 0xFFFF;

int wakeSet = -1;       // the epoll set the idle waits on
int wakeSetExtra = -1;  // the idle's extra descriptor, while it is in the set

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

void EnsureWakeSet() {
  if (wakeSet < 0) wakeSet = ::epoll_create1(EPOLL_CLOEXEC);
}

// What the line wants from its descriptors now: input while nothing read
// waits to be decoded and the receive buffer has room, output while some
// waits; nothing from a closed or gone line.
struct Wants {
  bool in = false;
  bool out = false;
};

Wants WantsNow(const SerialLine& line) {
  if (!line.open || line.gone) return {};
  return {.in = QueueSize(line.inbound) == 0 && RingFree(line.rx) > 0, .out = OutputPending(line)};
}

}  // namespace

namespace line_internal {

// A descriptor is in the set only while the line wants something from it:
// a hung-up descriptor reports POLLHUP for ever, and a full receive buffer
// must not wake an idle that is waiting for something else.
void UpdateInterest(SerialLine& line) {
  const Wants wants = WantsNow(line);
  const std::uint32_t in = wants.in ? static_cast<std::uint32_t>(EPOLLIN) : 0;
  const std::uint32_t out = wants.out ? static_cast<std::uint32_t>(EPOLLOUT) : 0;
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

}  // namespace line_internal

int LineWakeFd(SerialLine* line) {
  if (!Usable(line)) return -1;
  EnsureWakeSet();
  UpdateInterest(*line);
  return wakeSet;
}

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
    if (line.modemLines && !line.gone) wait.readsModem = true;
  }
  if (!any) return wait;
  EnsureWakeSet();
  if (wakeSet < 0) return wait;
  for (SerialLine& line : lines) {
    if (!line.open) continue;
    UpdateInterest(line);
    // A regular file is never waited on: it is always ready.
    const Wants wants = WantsNow(line);
    if ((wants.in && !line.inPollable) || (wants.out && !line.outPollable)) wait.ready = true;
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
