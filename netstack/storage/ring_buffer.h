#pragma once
// Fixed-capacity ring of elements with a read position and a length. As a ring
// of bytes it backs the TCP send/receive buffers and the payload store of a
// PacketBuffer; as a ring of records it is a PacketBuffer's datagram index.
//
// No operation fails: each moves as many elements as fit and reports the count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

namespace vastrel {

template <class T>
class RingBuffer {
 public:
  RingBuffer() = default;
  // Storage of `capacity` value-initialised (zero) elements.
  explicit RingBuffer(std::size_t capacity) : storage_(capacity) {}

  void clear() {
    read_at_ = 0;
    length_ = 0;
  }

  std::size_t capacity() const { return storage_.size(); }
  std::size_t len() const { return length_; }
  std::size_t window() const { return capacity() - length_; }
  // Free room that can be written at the write position without wrapping.
  std::size_t contiguous_window() const {
    return std::min(window(), capacity() - write_position());
  }
  bool is_empty() const { return length_ == 0; }
  bool is_full() const { return length_ == capacity(); }
  std::size_t read_at() const { return read_at_; }
  std::size_t write_position() const {
    return capacity() == 0 ? 0 : (read_at_ + length_) % capacity();
  }

  // Storage index `offset` elements after the read position. Only meaningful on
  // a ring with storage; a zero-capacity ring here is a caller bug.
  std::size_t ring_index(std::size_t offset) const {
    if (capacity() == 0) std::abort();
    return (read_at_ + offset) % capacity();
  }

  // Claims the slot at the write position; nullptr when full.
  T* enqueue_one() {
    if (is_full()) return nullptr;
    T* slot = &storage_[write_position()];
    ++length_;
    return slot;
  }

  // Takes the oldest element; nullptr when empty. The pointer stays valid until
  // the slot is claimed again.
  T* dequeue_one() {
    if (is_empty()) return nullptr;
    T* element = &storage_[read_at_];
    read_at_ = (read_at_ + 1) % capacity();
    --length_;
    return element;
  }

  // Claims up to n slots at the write position, never wrapping.
  std::span<T> enqueue_many(std::size_t n) {
    // An empty ring starts over at 0 so that its free room is one piece.
    if (is_empty()) read_at_ = 0;
    const std::size_t k = std::min(n, contiguous_window());
    const std::size_t at = write_position();
    length_ += k;
    return std::span<T>(storage_.data() + at, k);
  }

  // Takes up to n of the oldest elements, stopping at the end of storage.
  std::span<T> dequeue_contiguous(std::size_t n) {
    const std::size_t k = std::min({n, length_, capacity() - read_at_});
    const std::size_t at = read_at_;
    read_at_ = capacity() == 0 ? 0 : (read_at_ + k) % capacity();
    length_ -= k;
    return std::span<T>(storage_.data() + at, k);
  }

  std::size_t enqueue_slice(std::span<const T> data) {
    std::size_t done = 0;
    for (int piece = 0; piece < 2 && done < data.size(); ++piece) {
      std::span<T> room = enqueue_many(data.size() - done);
      std::copy_n(data.begin() + done, room.size(), room.begin());
      done += room.size();
    }
    return done;
  }

  std::size_t dequeue_slice(std::span<T> out) {
    std::size_t done = 0;
    for (int piece = 0; piece < 2 && done < out.size(); ++piece) {
      std::span<T> held = dequeue_contiguous(out.size() - done);
      std::copy(held.begin(), held.end(), out.begin() + done);
      done += held.size();
    }
    return done;
  }

  // Writes into the free room `offset` elements past the write position without
  // marking anything held (out-of-order data).
  std::size_t write_unallocated(std::size_t offset, std::span<const T> data) {
    if (offset >= window()) return 0;
    const std::size_t n = std::min(data.size(), window() - offset);
    const std::size_t start = (write_position() + offset) % capacity();
    const std::size_t first = std::min(n, capacity() - start);
    std::copy_n(data.begin(), first, storage_.begin() + start);
    std::copy_n(data.begin() + first, n - first, storage_.begin());
    return n;
  }

  // Marks up to n already written elements past the write position as held.
  std::size_t enqueue_unallocated(std::size_t n) {
    const std::size_t k = std::min(n, window());
    length_ += k;
    return k;
  }

  // Up to n held elements starting `offset` after the read position, as one
  // piece (never wrapping); nothing is removed.
  std::span<const T> read_allocated(std::size_t offset, std::size_t n) const {
    if (offset >= length_) return {};
    const std::size_t start = (read_at_ + offset) % capacity();
    const std::size_t k = std::min({n, length_ - offset, capacity() - start});
    return std::span<const T>(storage_.data() + start, k);
  }

  std::size_t dequeue_allocated(std::size_t n) {
    const std::size_t k = std::min(n, length_);
    read_at_ = capacity() == 0 ? 0 : (read_at_ + k) % capacity();
    length_ -= k;
    return k;
  }

  // New capacity max(requested, held + carry); the held elements, followed by
  // `carry` elements of the free room past them (out-of-order data a caller
  // wants to keep; at most the free room), move to the front in order.
  friend void ring_buffer_resize(RingBuffer& ring, std::size_t requested,
                                 std::size_t carry = 0) {
    carry = std::min(carry, ring.window());
    const std::size_t keep = ring.length_ + carry;
    const std::size_t new_capacity = std::max(requested, keep);
    if (new_capacity == ring.capacity()) return;
    std::vector<T> fresh(new_capacity);
    if (keep > 0) {
      const std::size_t first = std::min(keep, ring.capacity() - ring.read_at_);
      std::copy_n(ring.storage_.begin() + ring.read_at_, first, fresh.begin());
      std::copy_n(ring.storage_.begin(), keep - first, fresh.begin() + first);
    }
    ring.storage_ = std::move(fresh);
    ring.read_at_ = 0;
  }

 private:
  std::vector<T> storage_;
  std::size_t read_at_ = 0;
  std::size_t length_ = 0;
};

template <class T = std::uint8_t>
RingBuffer<T> new_ring_buffer(std::size_t capacity) {
  return RingBuffer<T>(capacity);
}

}  // namespace vastrel
