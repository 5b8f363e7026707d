#pragma once
// Small helpers shared by this folder's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/testing/hex.h"

namespace qv::quvo::testing {

using qv::testing::from_hex;
using qv::testing::to_hex;

inline Bytes pattern_bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return Bytes(std::move(v));
}

}  // namespace qv::quvo::testing
