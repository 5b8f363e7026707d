/*
 * Computes a clock-based timestamp, appends a header that carries such a value, and parses headers
 * back. The functions share no state. The parser returns just the sequence number and the header
 * length, which is the offset where the payload begins.
 */
#include "core/webrtceng/rtp.h"

#include <limits>

namespace qv::webrtc {

uint32_t rtp_timestamp(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
                       uint32_t clock_rate, uint32_t offset) {
  const double seconds = std::chrono::duration<double>(now - start).count();
  const double ticks = static_cast<double>(clock_rate) * seconds;
  uint64_t t = 0;
  // As a double the limit rounds up to 2^64, so >= catches the first value whose cast would be
  // undefined.
  if (ticks >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    t = std::numeric_limits<uint64_t>::max();
  } else if (ticks > 0) {
    t = static_cast<uint64_t>(ticks);
  }
  // At 90000 Hz, 1.5 seconds give 135000 ticks before the offset is added.
  return static_cast<uint32_t>(t) + offset;
}

void write_rtp_header(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const RtpProfile& profile,
                      std::vector<uint8_t>& out) {
  // Timestamp 0x12345678 makes the last four bytes 34 56 78 00. The 0x7f mask keeps the payload
  // type out of the marker bit.
  const uint8_t h[kRtpHeaderLen] = {
      0x90,
      static_cast<uint8_t>(profile.payload_type & 0x7f),
      static_cast<uint8_t>(sequence >> 8),
      static_cast<uint8_t>(sequence),
      static_cast<uint8_t>(timestamp >> 24),
      static_cast<uint8_t>(timestamp >> 16),
      static_cast<uint8_t>(timestamp >> 8),
      static_cast<uint8_t>(timestamp),
      static_cast<uint8_t>(ssrc >> 24),
      static_cast<uint8_t>(ssrc >> 16),
      static_cast<uint8_t>(ssrc >> 8),
      static_cast<uint8_t>(ssrc),
      0xbe,
      0xde,
      0x00,
      0x01,
      static_cast<uint8_t>(timestamp >> 16),
      static_cast<uint8_t>(timestamp >> 8),
      static_cast<uint8_t>(timestamp),
      0x00,
  };
  out.insert(out.end(), h, h + kRtpHeaderLen);
}

std::optional<RtpHeader> parse_rtp_header(std::span<const uint8_t> d) {
  if (d.size() < kRtpFixedHeaderLen) return std::nullopt;
  if (d[0] < 0x80 || d[0] > 0xbf) return std::nullopt;
  RtpHeader h;
  h.sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
  h.header_len = kRtpFixedHeaderLen;
  if (d[0] & 0x10) {
    if (d.size() < 16) return std::nullopt;
    // The length field counts 32-bit words after the first 16 bytes, so the header written above
    // gives 16 + 4 * 1 = 20.
    h.header_len = 16 + 4 * static_cast<size_t>(d[14] << 8 | d[15]);
    // An extension reaching past the datagram is not a header we can read.
    if (h.header_len > d.size()) return std::nullopt;
  }
  return h;
}

}  // namespace qv::webrtc
