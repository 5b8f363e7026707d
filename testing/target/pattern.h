#pragma once
// The bytes the lab target serves: a fixed pattern, so a test can compute the
// digest of a download without keeping the file.
#include <cstddef>
#include <cstdint>

namespace qv::lab_target {

inline uint8_t pattern_byte(uint64_t offset) {
  const uint64_t x = offset * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>((x >> 56) ^ (offset >> 12));
}

inline void fill_pattern(uint64_t offset, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = pattern_byte(offset + i);
}

inline constexpr uint16_t kTcpEchoPort = 7000;
inline constexpr uint16_t kUdpEchoPort = 7001;
inline constexpr uint16_t kHttpPort = 8080;
inline constexpr uint16_t kSilentUdpPort = 7002;  // reads datagrams, never answers

}  // namespace qv::lab_target
