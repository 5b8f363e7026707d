#pragma once
// The process's CSPRNG: the kernel's getrandom.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

// Fills `out` with cryptographically secure random bytes. Aborts only when the
// kernel refuses, which leaves nothing safe to continue with.
void fill_random(std::span<uint8_t> out) noexcept;

// The same bytes, served from a per-thread pool that one getrandom call
// refills: for many small draws on a hot path (each record's padding). A
// forked child never serves its parent's pool. Not for keys: a secret should
// not sit in a pool before it is drawn.
void fill_random_pooled(std::span<uint8_t> out) noexcept;

template <size_t N>
std::array<uint8_t, N> random_array() noexcept {
  std::array<uint8_t, N> a;
  fill_random(a);
  return a;
}

uint64_t random_u64() noexcept;
uint32_t random_u32() noexcept;
// Uniform in [0, bound); bound > 0.
uint64_t random_below(uint64_t bound) noexcept;

}  // namespace qv
