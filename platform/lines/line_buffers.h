// The lines' byte buffers, for the files of platform/lines/ only: a ring
// (the receive and transmit buffers the port sees) and a straight queue
// (bytes as read from the descriptor, and bytes as they go to it).  Fixed
// size, never allocating; a push beyond the room is cut to the room.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace line_internal {

// A ring: filled after its `count` bytes from `head`, emptied from `head`.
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

}  // namespace line_internal
