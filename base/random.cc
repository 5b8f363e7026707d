#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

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
