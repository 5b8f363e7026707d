#pragma once
// The QUIC-like short header of a datagram leg and its ChaCha20 header
// protection (the RFC 9001 ChaCha20 scheme): first byte 0x40 | key phase << 2
// | (packet-number length - 1), the connection id, the truncated packet
// number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::quic {

inline constexpr size_t kShortHeaderSampleLen = 16;

// First 5 keystream bytes of ChaCha20 under `hp_key`, with counter and nonce
// taken from the 16-byte sample at pn_offset + 4. The caller guarantees the
// sample lies inside `packet`.
std::array<uint8_t, 5> header_protection_mask(std::span<const uint8_t> packet, size_t pn_offset,
                                              std::span<const uint8_t, 32> hp_key);

// Appends the unprotected header: first byte, connection id, the low
// `pn_len` bytes of `packet_number` big-endian.
void write_short_header(std::span<const uint8_t> connection_id, uint64_t packet_number, size_t pn_len,
                        uint8_t key_phase, std::vector<uint8_t>& out);
std::vector<uint8_t> write_short_header(std::span<const uint8_t> connection_id, uint64_t packet_number,
                                        size_t pn_len, uint8_t key_phase);

// Masks the low 5 bits of byte 0 and the packet-number bytes in place.
// The packet-number length is read from the unprotected first byte.
void protect_short_header(std::span<uint8_t> packet, size_t pn_offset, std::span<const uint8_t, 32> hp_key);

struct ShortHeader {
  uint8_t first_byte = 0;   // unmasked
  size_t pn_len = 0;        // 1 to 4
  uint64_t truncated_pn = 0;
  uint8_t key_phase = 0;
  size_t header_len = 0;    // 1 + connection id + pn_len
};

// Removes header protection in place. None when the datagram is shorter than
// connection id + 21 bytes, or than its own header.
std::optional<ShortHeader> unprotect_short_header(std::span<uint8_t> packet, size_t cid_len,
                                                  std::span<const uint8_t, 32> hp_key);

}  // namespace qv::quic
