#include "base/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv {

void fill_random(std::span<uint8_t> out) noexcept {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

namespace {

// Bumped in a forked child, whose pools hold the parent's unserved bytes.
std::atomic<uint64_t> fork_generation{0};
[[maybe_unused]] const int fork_hook = pthread_atfork(
    nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });

constexpr size_t kPoolBytes = 8192;
// Draws larger than this go to the kernel directly.
constexpr size_t kPooledDrawMax = 1024;

struct RandomPool {
  std::array<uint8_t, kPoolBytes> bytes;
  size_t next = kPoolBytes;  // first unserved byte
  uint64_t generation = 0;
};
thread_local RandomPool pool;

}  // namespace

void fill_random_pooled(std::span<uint8_t> out) noexcept {
  if (out.size() > kPooledDrawMax) return fill_random(out);
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    pool.generation = generation;
    pool.next = kPoolBytes;
  }
  while (!out.empty()) {
    if (pool.next == kPoolBytes) {
      fill_random(pool.bytes);
      pool.next = 0;
    }
    const size_t n = std::min(out.size(), kPoolBytes - pool.next);
    // Served bytes leave the pool: none is handed out twice.
    std::memcpy(out.data(), pool.bytes.data() + pool.next, n);
    std::memset(pool.bytes.data() + pool.next, 0, n);
    pool.next += n;
    out = out.subspan(n);
  }
}

uint64_t random_u64() noexcept {
  uint64_t v;
  fill_random({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

uint32_t random_u32() noexcept { return static_cast<uint32_t>(random_u64()); }

uint64_t random_below(uint64_t bound) noexcept {
  // Rejection sampling keeps the result unbiased.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v;
  do v = random_u64(); while (v >= limit);
  return v % bound;
}

}  // namespace qv
