// AEGIS-256X4 (and AEGIS-128X4) on VAES with 512-bit registers: the four
// lanes of a state block are one ZMM register. Built with -mvaes -mavx512f;
// only reached after a runtime CPU check. The single- and two-lane variants
// go to the AES-NI backend.

#include <immintrin.h>

#include "core/crypto/aegis.h"
#include "core/crypto/aegis_impl.h"

namespace qv::crypto::aegis {

extern const Backend kAesNiBackend;

namespace {

struct Z4 {
  static constexpr size_t kLanes = 4;
  using W = __m512i;
  static W load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint8_t* p, W w) { _mm512_storeu_si512(p, w); }
  static W bcast(const uint8_t* p) {
    // The masked form: the plain one trips -Wuninitialized inside GCC 12's header.
    return _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static W x(W a, W b) { return _mm512_xor_si512(a, b); }
  static W a(W a, W b) { return _mm512_and_si512(a, b); }
  static W enc(W in, W rk) { return _mm512_aesenc_epi128(in, rk); }
  static void fold(W w, uint8_t* out) {
    // Through memory: GCC 12's lane-extract intrinsic trips -Wmaybe-uninitialized.
    alignas(64) uint8_t lanes[64];
    _mm512_store_si512(lanes, w);
    __m128i acc = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    for (int i = 1; i < 4; ++i) acc = _mm_xor_si128(acc, _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), acc);
  }
};

using aegis_impl::open_with;
using aegis_impl::seal_gather_with;
using aegis_impl::seal_with;
using aegis_impl::State128;
using aegis_impl::State256;

void seal(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data,
          size_t len, uint8_t* tag) {
  switch (v) {
    case Variant::A128X4: return seal_with<State128<Z4>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A256X4: return seal_with<State256<Z4>>(key, nonce, ad, ad_len, data, len, tag);
    default: return kAesNiBackend.seal(v, key, nonce, ad, ad_len, data, len, tag);
  }
}

void seal_gather(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                 const Piece* pieces, size_t count, uint8_t* out, size_t len, uint8_t* tag) {
  switch (v) {
    case Variant::A128X4:
      return seal_gather_with<State128<Z4>>(key, nonce, ad, ad_len, pieces, count, out, len, tag);
    case Variant::A256X4:
      return seal_gather_with<State256<Z4>>(key, nonce, ad, ad_len, pieces, count, out, len, tag);
    default: return kAesNiBackend.seal_gather(v, key, nonce, ad, ad_len, pieces, count, out, len, tag);
  }
}

bool open(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data,
          size_t len, const uint8_t* tag) {
  switch (v) {
    case Variant::A128X4: return open_with<State128<Z4>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A256X4: return open_with<State256<Z4>>(key, nonce, ad, ad_len, data, len, tag);
    default: return kAesNiBackend.open(v, key, nonce, ad, ad_len, data, len, tag);
  }
}

void aes_round(const uint8_t* in, const uint8_t* rk, uint8_t* out) {
  alignas(64) uint8_t all[64];
  Z4::store(all, Z4::enc(Z4::bcast(in), Z4::bcast(rk)));
  for (int i = 0; i < 16; ++i) out[i] = all[i];
}

}  // namespace

extern const Backend kVaesBackend{"vaes512", &seal, &open, &seal_gather, &aes_round};

}  // namespace qv::crypto::aegis
