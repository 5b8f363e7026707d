#pragma once
// Hex text for tests: expected bytes written as test vectors, and bytes
// printed for comparison with them.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

// Lower-case hex of any range of bytes.
template <typename Range>
std::string to_hex(const Range& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Bytes of a hex text (either case); a typo in a vector throws.
inline std::vector<uint8_t> from_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> from_hex_array(std::string_view text) {
  const auto v = from_hex(text);
  if (v.size() != N) throw std::invalid_argument("hex length");
  std::array<uint8_t, N> a;
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

}  // namespace qv::testing
