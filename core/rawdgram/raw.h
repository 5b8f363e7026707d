#pragma once
// The raw datagram prefix: leg token (16 bytes), epoch byte, u32 packet
// number big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::rawdgram {

inline constexpr size_t kRawPrefixLen = 21;

void write_raw_prefix(std::span<const uint8_t, 16> leg_token, uint8_t epoch, uint32_t packet_number,
                      std::vector<uint8_t>& out);

struct RawPrefix {
  uint8_t epoch = 0;
  uint32_t packet_number = 0;
};

// None when the datagram does not exceed the prefix. The token is not
// checked: a wrong one fails the AEAD.
std::optional<RawPrefix> parse_raw_prefix(std::span<const uint8_t> datagram);

}  // namespace qv::rawdgram
