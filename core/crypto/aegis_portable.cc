// AEGIS on a table-driven software AES round, for CPUs without AES
// instructions. Tables indexed by secret bytes are not cache-timing safe;
// this path only serves machines that have no AES-NI at all.

#include "core/crypto/aegis.h"
#include "core/crypto/aegis_impl.h"

namespace qv::crypto::aegis {

namespace {

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

struct Tables {
  uint8_t sbox[256] = {};
  uint32_t te[256] = {};  // column contribution of row 0: (2s, s, s, 3s), little-endian
  constexpr Tables() {
    for (int x = 0; x < 256; ++x) {
      uint8_t inv = 0;
      if (x != 0)
        for (int y = 1; y < 256; ++y)
          if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
      uint8_t s = inv;
      uint8_t r = inv;
      for (int i = 0; i < 4; ++i) {
        r = static_cast<uint8_t>((r << 1) | (r >> 7));
        s ^= r;
      }
      sbox[x] = static_cast<uint8_t>(s ^ 0x63);
    }
    for (int x = 0; x < 256; ++x) {
      uint32_t s = sbox[x];
      uint32_t s2 = gmul(static_cast<uint8_t>(s), 2), s3 = gmul(static_cast<uint8_t>(s), 3);
      te[x] = s2 | (s << 8) | (s << 16) | (s3 << 24);
    }
  }
};

constexpr Tables kTables;

inline uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One AES block as four little-endian column words (byte k = row k%4, column k/4).
struct Blk {
  uint32_t w[4];
};

inline Blk load_blk(const uint8_t* p) {
  Blk b;
  for (int c = 0; c < 4; ++c)
    b.w[c] = uint32_t{p[4 * c]} | uint32_t{p[4 * c + 1]} << 8 | uint32_t{p[4 * c + 2]} << 16 |
             uint32_t{p[4 * c + 3]} << 24;
  return b;
}

inline void store_blk(uint8_t* p, const Blk& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) p[4 * c + r] = static_cast<uint8_t>(b.w[c] >> (8 * r));
}

inline Blk aes_round_blk(const Blk& in, const Blk& rk) {
  const uint32_t* te = kTables.te;
  Blk out;
  for (int c = 0; c < 4; ++c) {
    // ShiftRows: row r of output column c comes from input column c + r.
    out.w[c] = te[in.w[c] & 0xff] ^ rotl32(te[(in.w[(c + 1) & 3] >> 8) & 0xff], 8) ^
               rotl32(te[(in.w[(c + 2) & 3] >> 16) & 0xff], 16) ^ rotl32(te[in.w[(c + 3) & 3] >> 24], 24) ^ rk.w[c];
  }
  return out;
}

template <size_t D>
struct Soft {
  static constexpr size_t kLanes = D;
  struct W {
    Blk l[D];
  };
  static W load(const uint8_t* p) {
    W w;
    for (size_t i = 0; i < D; ++i) w.l[i] = load_blk(p + 16 * i);
    return w;
  }
  static void store(uint8_t* p, const W& w) {
    for (size_t i = 0; i < D; ++i) store_blk(p + 16 * i, w.l[i]);
  }
  static W bcast(const uint8_t* p) {
    W w;
    Blk b = load_blk(p);
    for (size_t i = 0; i < D; ++i) w.l[i] = b;
    return w;
  }
  static W x(const W& a, const W& b) {
    W r;
    for (size_t i = 0; i < D; ++i)
      for (int j = 0; j < 4; ++j) r.l[i].w[j] = a.l[i].w[j] ^ b.l[i].w[j];
    return r;
  }
  static W a(const W& a, const W& b) {
    W r;
    for (size_t i = 0; i < D; ++i)
      for (int j = 0; j < 4; ++j) r.l[i].w[j] = a.l[i].w[j] & b.l[i].w[j];
    return r;
  }
  static W enc(const W& in, const W& rk) {
    W r;
    for (size_t i = 0; i < D; ++i) r.l[i] = aes_round_blk(in.l[i], rk.l[i]);
    return r;
  }
  static void fold(const W& w, uint8_t* out) {
    Blk acc = w.l[0];
    for (size_t i = 1; i < D; ++i)
      for (int j = 0; j < 4; ++j) acc.w[j] ^= w.l[i].w[j];
    store_blk(out, acc);
  }
};

using Variants = aegis_impl::AllVariants<Soft>;

void aes_round(const uint8_t* in, const uint8_t* rk, uint8_t* out) {
  store_blk(out, aes_round_blk(load_blk(in), load_blk(rk)));
}

const Backend kPortable{"portable", &Variants::seal, &Variants::open, &Variants::seal_gather, &aes_round};

}  // namespace

const Backend& portable_backend() { return kPortable; }

}  // namespace qv::crypto::aegis
