/*
 * Runs the AEGIS ciphers over whatever block type a backend supplies. A call enters through
 * AllVariants, which turns the runtime variant into a state type and lane count, and then passes
 * through one fixed sequence: init, absorb the associated data, process the message, finalize. All
 * of these steps change the same local state, so their order is part of the result, and sealing
 * and opening agree only because both feed the plaintext back into it. The message length and the
 * associated data length enter last, in finalize. Opening recomputes the tag after decrypting and
 * wipes the data if it differs.
 */
#pragma once
// The AEGIS algorithms, written once over a block policy P:
//   P::W              D AES blocks side by side (D = P::kLanes)
//   P::load(p)        W from 16*D bytes;     P::store(p, w)
//   P::bcast(p)       the same 16 bytes in every lane
//   P::x(a, b), P::a(a, b)   XOR and AND;   P::enc(in, rk)  AES round per lane
//   P::fold(w, out16) XOR of all lanes into 16 bytes
// Included by each backend's translation unit; everything here has internal
// linkage so that copies built with different instruction sets never mix.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::crypto {
// Wipes go through this function because a plain memset on a buffer that is about to go out of
// scope may be removed by the compiler.
void secure_zero(void* p, size_t n) noexcept;
}

// Every step is forced inline so that the state of one seal or open is a
// single local whose address never escapes: the compiler then keeps it in
// vector registers instead of reloading it from memory on every update.
#define QV_AEGIS_INLINE __attribute__((always_inline)) inline

namespace {

namespace aegis_impl {

alignas(16) constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                         0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
alignas(16) constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                         0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// Lane contexts: byte 0 = lane index, byte 1 = lanes - 1.
template <size_t D>
struct Ctx {
  // With four lanes, the block for lane 2 starts 02 03 and the rest is zero. The 64-byte alignment
  // matches the widest lane group used here, four blocks of 16 bytes.
  alignas(64) uint8_t bytes[16 * D] = {};
  constexpr Ctx() {
    for (size_t i = 0; i < D; ++i) {
      bytes[16 * i] = static_cast<uint8_t>(i);
      bytes[16 * i + 1] = static_cast<uint8_t>(D - 1);
    }
  }
};

// Writes the low byte first on any host: 800 is 0x320 and becomes 20 03 followed by six zeros.
inline void le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Collects the differing bits of all 16 bytes before deciding, so the running time does not tell
// where the first mismatch lies.
inline bool tags_equal(const uint8_t* a, const uint8_t* b) {
  uint8_t d = 0;
  for (int i = 0; i < 16; ++i) d |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Keep the comparison branch-free up to the single final test.
  volatile uint8_t sink = d;
  return sink == 0;
}

// ---------------- AEGIS-128L / AEGIS-128X ----------------
template <class P>
struct State128 {
  using W = typename P::W;
  // One lane gives K = 16 and R = 32, four lanes give K = 64 and R = 128.
  static constexpr size_t K = 16 * P::kLanes;  // bytes per message word
  static constexpr size_t R = 2 * K;           // rate
  W s0, s1, s2, s3, s4, s5, s6, s7;

  // Works from s7 down to s0 so that each line still reads the old value of its lower neighbour; t
  // saves the old s7, which s0 needs at the end. The AES round XORs its round key in last, so
  // XORing m0 or m1 into that key adds the message word directly to the new s0 or s4.
  QV_AEGIS_INLINE void update(W m0, W m1) {
    W t = s7;
    s7 = P::enc(s6, s7);
    s6 = P::enc(s5, s6);
    s5 = P::enc(s4, s5);
    s4 = P::enc(s3, P::x(s4, m1));
    s3 = P::enc(s2, s3);
    s2 = P::enc(s1, s2);
    s1 = P::enc(s0, s1);
    s0 = P::enc(t, P::x(s0, m0));
  }

  // Reads 16 bytes each of key and nonce. All lanes receive the same values, so at this point they
  // are identical.
  QV_AEGIS_INLINE void init(const uint8_t* key, const uint8_t* nonce) {
    W k = P::bcast(key), n = P::bcast(nonce);
    W c0 = P::bcast(kC0), c1 = P::bcast(kC1);
    W kn = P::x(k, n);
    s0 = kn;
    s1 = c1;
    s2 = c0;
    s3 = c1;
    s4 = kn;
    s5 = P::x(k, c0);
    s6 = P::x(k, c1);
    s7 = P::x(k, c0);
    if constexpr (P::kLanes == 1) {
      for (int i = 0; i < 10; ++i) update(n, k);
    } else {
      static constexpr Ctx<P::kLanes> ctx;
      W c = P::load(ctx.bytes);
      // The context goes in again before each of the ten updates. Without it the lanes would leave
      // init equal and produce the same keystream.
      for (int i = 0; i < 10; ++i) {
        s3 = P::x(s3, c);
        s7 = P::x(s7, c);
        update(n, k);
      }
    }
  }

  // A short tail is padded with zeros, so one byte 01 and the two bytes 01 00 lead to the same
  // state here; the bit length added in finalize, 8 against 16, tells them apart. With n = 0 the
  // state is unchanged and ad is not read.
  QV_AEGIS_INLINE void absorb(const uint8_t* ad, size_t n) {
    size_t i = 0;
    for (; i + R <= n; i += R) update(P::load(ad + i), P::load(ad + i + K));
    if (i < n) {
      alignas(64) uint8_t buf[R] = {};
      std::memcpy(buf, ad + i, n - i);
      update(P::load(buf), P::load(buf + K));
    }
  }

  // Keystream for the two halves of a block. Both depend on the current state, so they must be
  // taken before update absorbs that block.
  QV_AEGIS_INLINE W z0() const { return P::x(P::x(s6, s1), P::a(s2, s3)); }
  QV_AEGIS_INLINE W z1() const { return P::x(P::x(s2, s5), P::a(s6, s7)); }

  // One full rate block from src to dst (src == dst allowed).
  QV_AEGIS_INLINE void enc_block(const uint8_t* src, uint8_t* dst) {
    // Both words are loaded before the first store: with src == dst the stores destroy the
    // plaintext that update still needs.
    W t0 = P::load(src), t1 = P::load(src + K);
    P::store(dst, P::x(t0, z0()));
    P::store(dst + K, P::x(t1, z1()));
    update(t0, t1);
  }

  QV_AEGIS_INLINE void encrypt(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + R <= n; i += R) {
      W t0 = P::load(p + i), t1 = P::load(p + i + K);
      P::store(p + i, P::x(t0, z0()));
      P::store(p + i + K, P::x(t1, z1()));
      update(t0, t1);
    }
    if (i < n) {
      // With R = 32 and n = 40, the last 8 bytes are padded to a full block. The state absorbs all
      // 32 bytes, but only 8 go back to p.
      alignas(64) uint8_t buf[R] = {};
      std::memcpy(buf, p + i, n - i);
      W t0 = P::load(buf), t1 = P::load(buf + K);
      P::store(buf, P::x(t0, z0()));
      P::store(buf + K, P::x(t1, z1()));
      update(t0, t1);
      std::memcpy(p + i, buf, n - i);
      // Beyond the message bytes the buffer holds bare keystream, since zero padding XORed with
      // keystream is the keystream itself.
      qv::crypto::secure_zero(buf, sizeof buf);
    }
  }

  QV_AEGIS_INLINE void decrypt(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + R <= n; i += R) {
      W o0 = P::x(P::load(p + i), z0()), o1 = P::x(P::load(p + i + K), z1());
      P::store(p + i, o0);
      P::store(p + i + K, o1);
      // Absorbs the recovered plaintext, not the ciphertext, which keeps the state in step with
      // encrypt.
      update(o0, o1);
    }
    if (i < n) {
      alignas(64) uint8_t buf[R] = {};
      std::memcpy(buf, p + i, n - i);
      P::store(buf, P::x(P::load(buf), z0()));
      P::store(buf + K, P::x(P::load(buf + K), z1()));
      std::memcpy(p + i, buf, n - i);
      // The XOR has turned the padding into keystream, while encrypt absorbed zeros there. Without
      // this reset the tag would not match for a message with a partial last block.
      std::memset(buf + (n - i), 0, R - (n - i));  // absorb the plaintext, zero padded
      update(P::load(buf), P::load(buf + K));
      qv::crypto::secure_zero(buf, sizeof buf);
    }
  }

  // Both lengths are given in bytes and mixed in as bits: 5 bytes of associated data and a
  // 100-byte message give 40 and 800.
  QV_AEGIS_INLINE void finalize(size_t ad_len, size_t msg_len, uint8_t* tag) {
    alignas(16) uint8_t u[16];
    le64(u, static_cast<uint64_t>(ad_len) * 8);
    le64(u + 8, static_cast<uint64_t>(msg_len) * 8);
    // Computed once from s2 as it stands before the loop; the seven updates all use this same
    // value although s2 changes.
    W t = P::x(s2, P::bcast(u));
    for (int i = 0; i < 7; ++i) update(t, t);
    // The tag takes in s0 to s6 and leaves s7 out; fold then merges the lanes, so it is 16 bytes
    // for any lane count.
    W acc = P::x(P::x(P::x(s0, s1), P::x(s2, s3)), P::x(P::x(s4, s5), s6));
    P::fold(acc, tag);
  }
};

// ---------------- AEGIS-256 / AEGIS-256X ----------------
template <class P>
struct State256 {
  using W = typename P::W;
  // This state takes one word per update, so a block is 16 bytes with one lane and 64 with four.
  static constexpr size_t R = 16 * P::kLanes;
  W s0, s1, s2, s3, s4, s5;

  // Same downward order as in State128, for the same reason, but a single message word enters, at
  // s0.
  QV_AEGIS_INLINE void update(W m) {
    W t = s5;
    s5 = P::enc(s4, s5);
    s4 = P::enc(s3, s4);
    s3 = P::enc(s2, s3);
    s2 = P::enc(s1, s2);
    s1 = P::enc(s0, s1);
    s0 = P::enc(t, P::x(s0, m));
  }

  // Key and nonce are 32 bytes each, split into two halves that are broadcast separately.
  QV_AEGIS_INLINE void init(const uint8_t* key, const uint8_t* nonce) {
    W k0 = P::bcast(key), k1 = P::bcast(key + 16);
    W n0 = P::bcast(nonce), n1 = P::bcast(nonce + 16);
    W c0 = P::bcast(kC0), c1 = P::bcast(kC1);
    W k0n0 = P::x(k0, n0), k1n1 = P::x(k1, n1);
    s0 = k0n0;
    s1 = k1n1;
    s2 = c1;
    s3 = c0;
    s4 = P::x(k0, c0);
    s5 = P::x(k1, c1);
    if constexpr (P::kLanes == 1) {
      for (int i = 0; i < 4; ++i) {
        update(k0);
        update(k1);
        update(k0n0);
        update(k1n1);
      }
    } else {
      static constexpr Ctx<P::kLanes> ctx;
      W c = P::load(ctx.bytes);
      // Adds the lane context to s3 and s5 before each of the 16 updates, so it has to wrap update
      // itself and not the outer loop of four.
      auto step = [&](W m) {
        s3 = P::x(s3, c);
        s5 = P::x(s5, c);
        update(m);
      };
      for (int i = 0; i < 4; ++i) {
        step(k0);
        step(k1);
        step(k0n0);
        step(k1n1);
      }
    }
  }

  QV_AEGIS_INLINE void absorb(const uint8_t* ad, size_t n) {
    size_t i = 0;
    for (; i + R <= n; i += R) update(P::load(ad + i));
    if (i < n) {
      alignas(64) uint8_t buf[R] = {};
      std::memcpy(buf, ad + i, n - i);
      update(P::load(buf));
    }
  }

  // Depends on every state word except s0, and like z0 and z1 must be read before the block is
  // absorbed.
  QV_AEGIS_INLINE W z() const { return P::x(P::x(s1, s4), P::x(s5, P::a(s2, s3))); }

  QV_AEGIS_INLINE void enc_block(const uint8_t* src, uint8_t* dst) {
    // t keeps the plaintext for update, because the store may overwrite src.
    W t = P::load(src);
    P::store(dst, P::x(t, z()));
    update(t);
  }

  QV_AEGIS_INLINE void encrypt(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + R <= n; i += R) {
      W t = P::load(p + i);
      P::store(p + i, P::x(t, z()));
      update(t);
    }
    if (i < n) {
      alignas(64) uint8_t buf[R] = {};
      std::memcpy(buf, p + i, n - i);
      W t = P::load(buf);
      P::store(buf, P::x(t, z()));
      update(t);
      std::memcpy(p + i, buf, n - i);
      qv::crypto::secure_zero(buf, sizeof buf);
    }
  }

  QV_AEGIS_INLINE void decrypt(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + R <= n; i += R) {
      W o = P::x(P::load(p + i), z());
      P::store(p + i, o);
      update(o);
    }
    if (i < n) {
      alignas(64) uint8_t buf[R] = {};
      std::memcpy(buf, p + i, n - i);
      P::store(buf, P::x(P::load(buf), z()));
      std::memcpy(p + i, buf, n - i);
      // Clears the keystream left in the padding so that the same zero-padded plaintext is
      // absorbed as in encrypt.
      std::memset(buf + (n - i), 0, R - (n - i));
      update(P::load(buf));
      qv::crypto::secure_zero(buf, sizeof buf);
    }
  }

  // Mirrors the State128 version, except that the lengths are mixed with s3 and all six state
  // words enter the tag.
  QV_AEGIS_INLINE void finalize(size_t ad_len, size_t msg_len, uint8_t* tag) {
    alignas(16) uint8_t u[16];
    le64(u, static_cast<uint64_t>(ad_len) * 8);
    le64(u + 8, static_cast<uint64_t>(msg_len) * 8);
    W t = P::x(s3, P::bcast(u));
    for (int i = 0; i < 7; ++i) update(t);
    W acc = P::x(P::x(P::x(s0, s1), P::x(s2, s3)), P::x(s4, s5));
    P::fold(acc, tag);
  }
};

template <class S>
QV_AEGIS_INLINE void seal_with(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data,
               size_t len, uint8_t* tag) {
  // init sets every state word, so the uninitialized state is never read. The tag comes last
  // because it depends on everything absorbed before it.
  S st;
  st.init(key, nonce);
  st.absorb(ad, ad_len);
  st.encrypt(data, len);
  st.finalize(ad_len, len, tag);
}

// Encrypts the concatenation of `pieces` into `out`. Full blocks go straight
// from a piece to `out`; a block that straddles pieces is gathered in a small
// carry buffer. A piece either lies outside `out` or exactly where its own
// ciphertext goes (every input byte is read before its block is written).
template <class S>
QV_AEGIS_INLINE void seal_gather_with(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                                      const qv::crypto::aegis::Piece* pieces, size_t count, uint8_t* out, size_t len,
                                      uint8_t* tag) {
  // For example, with R = 32 and pieces of 20 and 50 bytes: 20 bytes wait in buf, 12 from the
  // second piece complete the block for out + 0, the next 32 go directly to out + 32, and the last
  // 6 are padded and written at out + 64.
  constexpr size_t R = S::R;
  S st;
  st.init(key, nonce);
  st.absorb(ad, ad_len);
  alignas(64) uint8_t buf[R];
  size_t have = 0;  // bytes waiting in buf
  size_t pos = 0;   // output offset just past the last byte taken in
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* p = pieces[k].data;
    size_t n = pieces[k].len;
    if (have > 0) {
      const size_t take = n < R - have ? n : R - have;
      std::memcpy(buf + have, p, take);
      have += take;
      p += take;
      n -= take;
      pos += take;
      // The piece ran out before the block was full, so the carry waits for the next one. An empty
      // piece also ends up here if bytes are waiting.
      if (have < R) continue;
      st.enc_block(buf, buf);
      // pos already counts the whole block, so the block starts R bytes earlier.
      std::memcpy(out + pos - R, buf, R);
      have = 0;
    }
    // The carry is empty at this point, so pos is a multiple of R and the blocks line up with
    // those of an in-place seal.
    for (; n >= R; p += R, n -= R, pos += R) st.enc_block(p, out + pos);
    if (n > 0) {
      std::memcpy(buf, p, n);
      have = n;
      pos += n;
    }
  }
  if (have > 0) {
    std::memset(buf + have, 0, R - have);  // the last block is absorbed zero padded
    st.enc_block(buf, buf);
    // Only the real bytes are copied, so nothing is written past the end of the message.
    std::memcpy(out + pos - have, buf, have);
  }
  qv::crypto::secure_zero(buf, sizeof buf);
  // len must equal the sum of the piece lengths. It is not used to bound the loop and only enters
  // the tag here.
  st.finalize(ad_len, len, tag);
}

template <class S>
QV_AEGIS_INLINE bool open_with(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data,
               size_t len, const uint8_t* tag) {
  S st;
  st.init(key, nonce);
  st.absorb(ad, ad_len);
  // Decryption has to run before the check because the tag depends on the plaintext. Until the
  // comparison below, data holds unverified output that must not be used.
  st.decrypt(data, len);
  alignas(16) uint8_t want[16];
  st.finalize(ad_len, len, want);
  bool ok = tags_equal(want, tag);
  // After a mismatch this buffer holds the tag that would have been accepted for these inputs, so
  // it must not stay on the stack.
  qv::crypto::secure_zero(want, sizeof want);
  if (!ok) qv::crypto::secure_zero(data, len);
  return ok;
}

// The six variants over one backend's lane type `L<lanes>`: the entry points
// a backend table points at.
template <template <size_t> class L>
struct AllVariants {
  using Variant = qv::crypto::aegis::Variant;
  // Lane count and state type are template arguments, so each case is a separate inlined copy of
  // the cipher and the variant is tested once per call, not once per block.
  static void seal(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                   uint8_t* data, size_t len, uint8_t* tag) {
    switch (v) {
      case Variant::A128L: return seal_with<State128<L<1>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A128X2: return seal_with<State128<L<2>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A128X4: return seal_with<State128<L<4>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A256: return seal_with<State256<L<1>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A256X2: return seal_with<State256<L<2>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A256X4: return seal_with<State256<L<4>>>(key, nonce, ad, ad_len, data, len, tag);
    }
  }
  static void seal_gather(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                          const qv::crypto::aegis::Piece* pieces, size_t count, uint8_t* out, size_t len,
                          uint8_t* tag) {
    switch (v) {
      case Variant::A128L:
        return seal_gather_with<State128<L<1>>>(key, nonce, ad, ad_len, pieces, count, out, len, tag);
      case Variant::A128X2:
        return seal_gather_with<State128<L<2>>>(key, nonce, ad, ad_len, pieces, count, out, len, tag);
      case Variant::A128X4:
        return seal_gather_with<State128<L<4>>>(key, nonce, ad, ad_len, pieces, count, out, len, tag);
      case Variant::A256:
        return seal_gather_with<State256<L<1>>>(key, nonce, ad, ad_len, pieces, count, out, len, tag);
      case Variant::A256X2:
        return seal_gather_with<State256<L<2>>>(key, nonce, ad, ad_len, pieces, count, out, len, tag);
      case Variant::A256X4:
        return seal_gather_with<State256<L<4>>>(key, nonce, ad, ad_len, pieces, count, out, len, tag);
    }
  }
  static bool open(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                   uint8_t* data, size_t len, const uint8_t* tag) {
    switch (v) {
      case Variant::A128L: return open_with<State128<L<1>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A128X2: return open_with<State128<L<2>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A128X4: return open_with<State128<L<4>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A256: return open_with<State256<L<1>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A256X2: return open_with<State256<L<2>>>(key, nonce, ad, ad_len, data, len, tag);
      case Variant::A256X4: return open_with<State256<L<4>>>(key, nonce, ad, ad_len, data, len, tag);
    }
    // A value outside the six variants counts as a failed open, and data is left as it was.
    return false;
  }
};

}  // namespace aegis_impl

}  // namespace
