/*
 * Writes, masks and unmasks the short header of a datagram. The writers emit the header in the
 * clear, and protect_short_header must run after the bytes behind it are final, because the mask
 * is computed from a 16-byte sample of the packet itself. The sample starts 4 bytes past the
 * packet number's start and so never overlaps the masked bytes, which lets unprotect_short_header
 * compute the same mask on the receiving side. No state is kept between calls.
 */
#include "core/quiceng/header.h"

#include <bit>

namespace qv::quic {

namespace {

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

[[gnu::always_inline]] inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b, d = std::rotl(d ^ a, 16);
  c += d, b = std::rotl(b ^ c, 12);
  a += b, d = std::rotl(d ^ a, 8);
  c += d, b = std::rotl(b ^ c, 7);
}

// First word of the ChaCha20 block (RFC 8439) plus the fifth byte: every
// datagram needs one mask, and a cipher context per mask would cost more
// than the block itself.
std::array<uint8_t, 5> chacha20_first_bytes(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> sample) {
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = load_le32(sample.data() + 4 * i);  // counter, then the nonce
  uint32_t x[16];
  std::copy(s, s + 16, x);
  for (int round = 0; round < 10; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  // The block function adds the input state back to the mixed state. Five bytes need only the
  // first two words, so the other fourteen are not finished.
  const uint32_t w0 = x[0] + s[0];
  const uint32_t w1 = x[1] + s[1];
  return {static_cast<uint8_t>(w0), static_cast<uint8_t>(w0 >> 8), static_cast<uint8_t>(w0 >> 16),
          static_cast<uint8_t>(w0 >> 24), static_cast<uint8_t>(w1)};
}

}  // namespace

std::array<uint8_t, 5> header_protection_mask(std::span<const uint8_t> packet, size_t pn_offset,
                                              std::span<const uint8_t, 32> hp_key) {
  return chacha20_first_bytes(hp_key, packet.subspan(pn_offset + 4).first<kShortHeaderSampleLen>());
}

void write_short_header(std::span<const uint8_t> connection_id, uint64_t packet_number, size_t pn_len,
                        uint8_t key_phase, std::vector<uint8_t>& out) {
  // pn_len must be 1 to 4: the first byte holds only two bits of it, while the loop below writes
  // pn_len bytes. Key phase 1 with a 4-byte number gives 0x40 | 0x04 | 0x03 = 0x47.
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
  // Read this before the XOR below, which can change the two length bits.
  const size_t pn_len = (packet[0] & 3) + 1;
  const auto mask = header_protection_mask(packet, pn_offset, hp_key);
  packet[0] ^= mask[0] & 0x1f;
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

std::optional<ShortHeader> unprotect_short_header(std::span<uint8_t> packet, size_t cid_len,
                                                  std::span<const uint8_t, 32> hp_key) {
  const size_t pn_offset = 1 + cid_len;
  // With an empty connection id the minimum is 1 + 4 + 16 = 21 bytes, whatever the real
  // packet-number length, which is still masked here.
  if (packet.size() < pn_offset + 4 + kShortHeaderSampleLen) return std::nullopt;
  const auto mask = header_protection_mask(packet, pn_offset, hp_key);
  ShortHeader h;
  h.first_byte = static_cast<uint8_t>(packet[0] ^ (mask[0] & 0x1f));
  h.pn_len = (h.first_byte & 3) + 1;
  if (packet.size() < pn_offset + h.pn_len) return std::nullopt;
  // The packet is first modified here, so a nullopt return leaves the datagram as it was received.
  packet[0] = h.first_byte;
  for (size_t i = 0; i < h.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    // Big-endian accumulation over unmasked bytes: 00 bf f4 becomes 0xbff4.
    h.truncated_pn = h.truncated_pn << 8 | packet[pn_offset + i];
  }
  h.key_phase = (h.first_byte >> 2) & 1;
  h.header_len = pn_offset + h.pn_len;
  return h;
}

}  // namespace qv::quic
