/*
 * Turns hex text into bytes and bytes into lower-case hex. unhex parses and throws
 * std::invalid_argument on bad input; unhex_array builds on it and adds a fixed-size check.
 */
#pragma once
// Hex helpers for the crypto tests.

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::crypto::test {

inline std::vector<uint8_t> unhex(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (s.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out(s.size() / 2);
  // The shift binds tighter than the or, so "a5" gives 10 << 4 | 5 = 165.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
  return out;
}

template <typename Range>
std::string hex(const Range& r) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : r) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view s) {
  auto v = unhex(s);
  // Must come before the copy: longer input would run past the array, and shorter input would
  // leave its end uninitialized.
  if (v.size() != N) throw std::invalid_argument("hex length");
  std::array<uint8_t, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

}  // namespace qv::crypto::test
