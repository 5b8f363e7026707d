#include "core/quiceng/header.h"

#include "core/crypto/primitives.h"

namespace qv::quic {

std::array<uint8_t, 5> header_protection_mask(std::span<const uint8_t> packet, size_t pn_offset,
                                              std::span<const uint8_t, 32> hp_key) {
  const auto sample = packet.subspan(pn_offset + 4, kShortHeaderSampleLen);
  const uint32_t counter = uint32_t{sample[0]} | uint32_t{sample[1]} << 8 | uint32_t{sample[2]} << 16 |
                           uint32_t{sample[3]} << 24;
  std::array<uint8_t, 5> mask{};
  crypto::chacha20_xor(hp_key, counter, sample.subspan(4, 12), mask);
  return mask;
}

void write_short_header(std::span<const uint8_t> connection_id, uint64_t packet_number, size_t pn_len,
                        uint8_t key_phase, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(0x40 | (key_phase & 1) << 2 | ((pn_len - 1) & 3)));
  out.insert(out.end(), connection_id.begin(), connection_id.end());
  for (size_t i = pn_len; i > 0; --i) out.push_back(static_cast<uint8_t>(packet_number >> (8 * (i - 1))));
}

std::vector<uint8_t> write_short_header(std::span<const uint8_t> connection_id, uint64_t packet_number,
                                        size_t pn_len, uint8_t key_phase) {
  std::vector<uint8_t> out;
  out.reserve(1 + connection_id.size() + pn_len);
  write_short_header(connection_id, packet_number, pn_len, key_phase, out);
  return out;
}

void protect_short_header(std::span<uint8_t> packet, size_t pn_offset, std::span<const uint8_t, 32> hp_key) {
  const size_t pn_len = (packet[0] & 3) + 1;
  const auto mask = header_protection_mask(packet, pn_offset, hp_key);
  packet[0] ^= mask[0] & 0x1f;
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

std::optional<ShortHeader> unprotect_short_header(std::span<uint8_t> packet, size_t cid_len,
                                                  std::span<const uint8_t, 32> hp_key) {
  const size_t pn_offset = 1 + cid_len;
  if (packet.size() < pn_offset + 4 + kShortHeaderSampleLen) return std::nullopt;
  const auto mask = header_protection_mask(packet, pn_offset, hp_key);
  ShortHeader h;
  h.first_byte = static_cast<uint8_t>(packet[0] ^ (mask[0] & 0x1f));
  h.pn_len = (h.first_byte & 3) + 1;
  if (packet.size() < pn_offset + h.pn_len) return std::nullopt;
  packet[0] = h.first_byte;
  for (size_t i = 0; i < h.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    h.truncated_pn = h.truncated_pn << 8 | packet[pn_offset + i];
  }
  h.key_phase = (h.first_byte >> 2) & 1;
  h.header_len = pn_offset + h.pn_len;
  return h;
}

}  // namespace qv::quic
