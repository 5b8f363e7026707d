/*
 * Computes a 64-bit SipHash of a byte string under a 16-byte key, with the round counts chosen by
 * the caller. siphash() mixes the key into four state words, absorbs the input eight bytes at a
 * time through SipState::compress, then adds a closing word and runs the final rounds. Words are
 * assembled little-endian whatever the host's byte order.
 */
#include <bit>
#include <cstring>

#include "core/crypto/primitives.h"

namespace qv::crypto {

namespace {

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m, int c) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, const std::array<uint8_t, 16>& key, ByteView data) noexcept {
  const uint64_t k0 = load_le64(key.data());
  const uint64_t k1 = load_le64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const size_t len = data.size();
  const uint8_t* p = data.data();
  const size_t full = len / 8;
  for (size_t i = 0; i < full; ++i) s.compress(load_le64(p + 8 * i), c_rounds);

  // The closing word is absorbed even when no bytes are left over, so empty input still gets one
  // compress. For 10 bytes, full = 1 and tail = 2: bytes 8 and 9 fill bits 0 to 15 and the length
  // 10 sits in the top byte, which a tail of at most 7 bytes cannot reach.
  uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
  const size_t tail = len % 8;
  for (size_t i = 0; i < tail; ++i) last |= static_cast<uint64_t>(p[8 * full + i]) << (8 * i);
  s.compress(last, c_rounds);

  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qv::crypto
