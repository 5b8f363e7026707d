#pragma once
// The RTP-like datagram header: version 2 with a one-word header extension
// (profile 0xBEDE) that repeats the low 24 bits of the timestamp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::webrtc {

struct RtpProfile {
  uint32_t clock_rate = 90000;
  uint8_t payload_type = 96;
};

inline constexpr size_t kRtpHeaderLen = 20;  // as sent
inline constexpr size_t kRtpFixedHeaderLen = 12;

// clock_rate x seconds since `start` (saturating, negative as 0), truncated to
// 32 bits, plus `offset`, wrapping.
uint32_t rtp_timestamp(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
                       uint32_t clock_rate, uint32_t offset);

// Appends the 20-byte header.
void write_rtp_header(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const RtpProfile& profile,
                      std::vector<uint8_t>& out);

struct RtpHeader {
  size_t header_len = 0;  // 12, or 16 + 4 x extension words
  uint16_t sequence = 0;
};

// Version 2 and a header that fits inside the datagram, else none.
std::optional<RtpHeader> parse_rtp_header(std::span<const uint8_t> datagram);

}  // namespace qv::webrtc
