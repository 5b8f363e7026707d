#pragma once
// RecvBuffer: a growable receive buffer whose consumed front can be handed
// out as zero-copy qv::Bytes slices. Used for a leg's socket read buffer and
// for a receive codec's opened plaintext.
//
// Slices only ever cover bytes before the read position, which this buffer
// never writes again; when room is needed and slices still share the block,
// the unread bytes move to a fresh block and the old one lives on with them.
// Blocks come from a small process-wide pool and go back to it when their
// last holder lets go: a leg reading at line rate needs a fresh block every
// few reads, and memory the allocator gave back to the system would be
// faulted in again page by page.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "base/bytes.h"

namespace qv::quvo {

// A block of `capacity` bytes, from the pool when one of that size is free.
std::shared_ptr<uint8_t[]> take_block(size_t capacity);
// Blocks the pool keeps, counted in bytes (tests look at it).
size_t pooled_block_bytes();

class RecvBuffer {
 public:
  explicit RecvBuffer(size_t initial_capacity = 4096) : cap_(initial_capacity) {
    if (cap_ > 0) block_ = take_block(cap_);
  }

  const uint8_t* data() const { return block_.get() + head_; }
  uint8_t* data() { return block_.get() + head_; }
  size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  size_t capacity() const { return cap_ - head_; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  uint8_t operator[](size_t i) const { return block_[head_ + i]; }

  // Writable room of at least n bytes behind the current content; fill it and
  // then commit() the number of bytes written.
  std::span<uint8_t> prepare(size_t n) {
    if (cap_ - tail_ < n) make_room(n);
    return {block_.get() + tail_, cap_ - tail_};
  }
  void commit(size_t n) { tail_ += n; }

  void append(std::span<const uint8_t> s) {
    if (s.empty()) return;
    auto room = prepare(s.size());
    std::memcpy(room.data(), s.data(), s.size());
    commit(s.size());
  }

  // Drops the first n bytes.
  void advance(size_t n) {
    head_ += n;
    if (head_ == tail_ && unique()) head_ = tail_ = 0;
  }
  // Removes the first n bytes and returns them without copying.
  Bytes split_to(size_t n) {
    Bytes out(block_, block_.get() + head_, n);
    head_ += n;
    return out;
  }
  // Keeps only the first n bytes.
  void truncate(size_t n) {
    if (n < size()) tail_ = head_ + n;
  }
  void clear() {
    head_ = tail_ = 0;
    if (!unique() && cap_ > 0) block_ = take_block(cap_);
  }

 private:
  bool unique() const {
    if (block_.use_count() > 1) return false;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences: never reuse a block that may
    // have been shared, so its reports stay meaningful.
    return block_ == nullptr;
#else
    // Pairs with the release done by the last holder of a slice.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
#endif
  }
  void make_room(size_t n) {
    const size_t live = size();
    if (unique() && cap_ >= live + n) {
      if (live > 0) std::memmove(block_.get(), block_.get() + head_, live);
      head_ = 0;
      tail_ = live;
      return;
    }
    size_t cap = cap_ < 4096 ? 4096 : cap_;
    while (cap < live + n) cap *= 2;
    std::shared_ptr<uint8_t[]> fresh = take_block(cap);
    if (live > 0) std::memcpy(fresh.get(), block_.get() + head_, live);
    block_ = std::move(fresh);
    cap_ = cap;
    head_ = 0;
    tail_ = live;
  }

  std::shared_ptr<uint8_t[]> block_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace qv::quvo
