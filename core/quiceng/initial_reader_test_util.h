/*
 * Test-side decoding of one client Initial, in layers that each feed the next. open_initial undoes
 * header protection and AES-128-GCM, parse_initial_frames splits the decrypted payload into
 * frames, join_crypto rebuilds the handshake bytes, and parse_transport_params reads the list
 * found inside them. The byte-level parsers share VarReader, whose failure flag is sticky, so a
 * caller can run several reads and test ok() once before trusting the values.
 */
#pragma once
// An independent reader of client Initial packets for tests: it follows RFC
// 9000 and RFC 9001, not the builder, and refuses any length that does not
// add up.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/crypto/primitives.h"
#include "core/quiceng/initial.h"

namespace qv::quic::testing {

// A bounds-checked cursor over borrowed bytes, so the underlying buffer must outlive it. After one
// failed read, later reads return 0 or an empty vector and left() reports 0, which also ends loops
// that run on left().
class VarReader {
 public:
  explicit VarReader(std::span<const uint8_t> b) : b_(b) {}
  bool ok() const { return ok_; }
  size_t left() const { return ok_ ? b_.size() - pos_ : 0; }
  size_t pos() const { return pos_; }
  uint64_t byte() { return fixed(1); }
  uint64_t fixed(size_t n) {
    // pos_ never passes the end, so this subtraction cannot wrap.
    if (b_.size() - pos_ < n) ok_ = false;
    if (!ok_) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b_[pos_++];
    return v;
  }
  // Returns the value; `size` receives the encoded length.
  uint64_t varint(size_t* size = nullptr) {
    if (left() < 1) {
      ok_ = false;
      return 0;
    }
    // The top two bits of the first byte select an encoded length of 1, 2, 4 or 8 bytes.
    const size_t n = size_t{1} << (b_[pos_] >> 6);
    if (size) *size = n;
    uint64_t v = fixed(n);
    // Clears the two length bits. The bytes 44 9e give n = 2 and 0x449e & 0x3fff = 1182. Eight
    // bytes need their own case because shifting a 64-bit value by 64 is undefined.
    return v & ((n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1) >> 2);
  }
  std::vector<uint8_t> bytes(size_t n) {
    // The length is compared before it is added to pos_, so a huge value read from the packet
    // cannot overflow the sum.
    if (left() < n) ok_ = false;
    if (!ok_) return {};
    std::vector<uint8_t> v(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return v;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct OpenedInitial {
  uint8_t first_byte = 0;  // unprotected
  uint32_t version = 0;
  std::vector<uint8_t> dcid, scid;
  // Between 1 and 4, from the low two bits of the unprotected first byte.
  size_t pn_len = 0;
  uint64_t packet_number = 0;
  std::vector<uint8_t> payload;  // decrypted frames
};

// One Initial packet filling the whole datagram, opened with `keys`.
inline std::optional<OpenedInitial> open_initial(std::span<const uint8_t> datagram, const QuicInitialKeys& keys) {
  std::vector<uint8_t> p(datagram.begin(), datagram.end());
  VarReader r(p);
  OpenedInitial o;
  const uint8_t b0 = static_cast<uint8_t>(r.byte());
  if ((b0 & 0xc0) != 0xc0 || ((b0 >> 4) & 3) != 0) return std::nullopt;  // long header, Initial
  o.version = static_cast<uint32_t>(r.fixed(4));
  o.dcid = r.bytes(r.byte());
  o.scid = r.bytes(r.byte());
  if (r.varint() != 0) return std::nullopt;  // clients send no token here
  const uint64_t length = r.varint();
  const size_t pn_offset = r.pos();
  // One ok() test covers all the reads above. The length must reach exactly the end of the
  // datagram, and 20 bytes must follow pn_offset: up to 4 of packet number and 16 of sample.
  if (!r.ok() || pn_offset + length != p.size() || pn_offset + 20 > p.size()) return std::nullopt;
  // The sample starts 4 bytes after pn_offset whatever the real number length, since that length
  // is itself still masked.
  const auto mask = crypto::aes128_encrypt_block(keys.hp.view(), std::span<const uint8_t>(p).subspan(pn_offset + 4, 16));
  p[0] ^= mask[0] & 0x0f;
  o.first_byte = p[0];
  o.pn_len = (p[0] & 3) + 1;
  // Unmasks in place, because the plain header in p is the associated data for the decryption
  // below. The value is taken as the whole packet number, with no expansion from earlier ones.
  for (size_t i = 0; i < o.pn_len; ++i) {
    p[pn_offset + i] ^= mask[1 + i];
    o.packet_number = o.packet_number << 8 | p[pn_offset + i];
  }
  const size_t header_len = pn_offset + o.pn_len;
  if (p.size() < header_len + 16) return std::nullopt;
  std::array<uint8_t, 12> nonce = keys.iv.array();
  // XORs the number, big-endian, into the last 8 of the 12 IV bytes; number 2 changes only the
  // last byte.
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(o.packet_number >> (56 - 8 * i));
  const size_t ct_len = p.size() - header_len - 16;
  const crypto::Aead aead(crypto::AeadAlg::Aes128Gcm, keys.key.view());
  if (!aead.open(nonce, std::span<const uint8_t>(p.data(), header_len), std::span<uint8_t>(p.data() + header_len, ct_len),
                 std::span<const uint8_t, 16>(p.data() + header_len + ct_len, 16))) {
    return std::nullopt;
  }
  o.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(header_len), p.end() - 16);
  return o;
}

struct InitialFrames {
  std::map<uint64_t, std::vector<uint8_t>> crypto;  // by offset
  size_t pings = 0;
  size_t padding_bytes = 0;
  std::vector<uint8_t> kinds;  // frame type bytes in order (a padding run counts once)
};

// PADDING, PING and CRYPTO only, as a client's first Initials carry.
inline std::optional<InitialFrames> parse_initial_frames(std::span<const uint8_t> payload) {
  VarReader r(payload);
  InitialFrames f;
  while (r.ok() && r.left() > 0) {
    const uint8_t type = static_cast<uint8_t>(r.byte());
    if (type == 0x00) {
      // A run is merged only with padding directly before it, so padding on both sides of a PING
      // gives 0, 1, 0.
      if (f.kinds.empty() || f.kinds.back() != 0x00) f.kinds.push_back(0x00);
      ++f.padding_bytes;
    } else if (type == 0x01) {
      f.kinds.push_back(0x01);
      ++f.pings;
    } else if (type == 0x06) {
      f.kinds.push_back(0x06);
      const uint64_t off = r.varint();
      const uint64_t len = r.varint();
      auto data = r.bytes(len);
      // A length running past the payload shows up in ok(); a second piece at the same offset is
      // refused rather than overwritten.
      if (!r.ok() || f.crypto.count(off)) return std::nullopt;
      f.crypto[off] = std::move(data);
    } else {
      return std::nullopt;
    }
  }
  return r.ok() ? std::optional(std::move(f)) : std::nullopt;
}

// The CRYPTO stream when the pieces join without gap or overlap from 0.
inline std::optional<std::vector<uint8_t>> join_crypto(const std::map<uint64_t, std::vector<uint8_t>>& pieces) {
  std::vector<uint8_t> out;
  for (const auto& [off, data] : pieces) {
    // The map is sorted by offset, so each piece must start where the output ends: 500 bytes at 0
    // must be followed by offset 500. An empty map gives an empty stream.
    if (off != out.size()) return std::nullopt;
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

struct TransportParamEntry {
  uint64_t id = 0;
  size_t id_size = 0;
  std::vector<uint8_t> value;
};
// Keeps order and repeated ids, so callers can check both. A truncated last entry is pushed first,
// but the final ok() test then discards the whole list.
inline std::optional<std::vector<TransportParamEntry>> parse_transport_params(std::span<const uint8_t> body) {
  VarReader r(body);
  std::vector<TransportParamEntry> out;
  while (r.ok() && r.left() > 0) {
    TransportParamEntry e;
    e.id = r.varint(&e.id_size);
    e.value = r.bytes(r.varint());
    out.push_back(std::move(e));
  }
  return r.ok() ? std::optional(std::move(out)) : std::nullopt;
}

}  // namespace qv::quic::testing
