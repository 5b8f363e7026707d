#pragma once
// Splits a plaintext into pieces of awkward sizes for gathered-seal tests.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qv::crypto::test {

// Cuts `src` into pieces whose sizes cycle through odd lengths (rotated by
// `seed`), empty pieces included. Every other piece is staged in `out` at
// its own offset (the in-place form); the others point into `src`.
inline std::vector<std::span<const uint8_t>> odd_pieces(std::span<const uint8_t> src, std::span<uint8_t> out,
                                                        unsigned seed) {
  static constexpr size_t kSizes[] = {1, 7, 25, 0, 3, 33, 16, 64, 5, 129, 2, 31, 17, 95};
  constexpr size_t kCount = sizeof kSizes / sizeof kSizes[0];
  std::vector<std::span<const uint8_t>> pieces;
  size_t pos = 0;
  for (size_t k = 0; pos < src.size() || k == 0; ++k) {
    size_t n = kSizes[(k + seed) % kCount];
    if (n > src.size() - pos) n = src.size() - pos;
    if (k % 2 == 1) {
      std::memcpy(out.data() + pos, src.data() + pos, n);
      pieces.emplace_back(out.data() + pos, n);
    } else {
      pieces.emplace_back(src.data() + pos, n);
    }
    pos += n;
  }
  return pieces;
}

}  // namespace qv::crypto::test
