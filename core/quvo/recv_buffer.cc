#include "core/quvo/recv_buffer.h"

#include <mutex>
#include <utility>
#include <vector>

namespace qv::quvo {
namespace {

// Enough for the blocks in flight on a few busy legs; beyond it blocks go
// back to the allocator.
constexpr size_t kPoolBytes = 16u << 20;

class BlockPool {
 public:
  uint8_t* take(size_t cap) {
    {
      std::lock_guard lk(mu_);
      for (size_t i = free_.size(); i-- > 0;) {
        if (free_[i].first != cap) continue;
        uint8_t* p = free_[i].second;
        free_[i] = free_.back();
        free_.pop_back();
        bytes_ -= cap;
        return p;
      }
    }
    return new uint8_t[cap];
  }
  void give(uint8_t* p, size_t cap) {
    {
      std::lock_guard lk(mu_);
      if (bytes_ + cap <= kPoolBytes) {
        free_.emplace_back(cap, p);
        bytes_ += cap;
        return;
      }
    }
    delete[] p;
  }
  size_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<size_t, uint8_t*>> free_;
  size_t bytes_ = 0;
};

// Never destroyed: a slice may outlive every static of the program.
BlockPool& pool() {
  static BlockPool* p = new BlockPool;
  return *p;
}

}  // namespace

std::shared_ptr<uint8_t[]> take_block(size_t capacity) {
  return std::shared_ptr<uint8_t[]>(pool().take(capacity), [capacity](uint8_t* b) { pool().give(b, capacity); });
}

size_t pooled_block_bytes() { return pool().bytes(); }

}  // namespace qv::quvo
