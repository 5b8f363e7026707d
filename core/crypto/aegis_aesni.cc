// AEGIS on AES-NI: the whole state stays in XMM registers. Built with -maes;
// only reached after a runtime CPU check.

#include <immintrin.h>

#include "core/crypto/aegis.h"
#include "core/crypto/aegis_impl.h"

namespace qv::crypto::aegis {

namespace {

template <size_t D>
struct Ni {
  static constexpr size_t kLanes = D;
  struct W {
    __m128i l[D];
  };
  static W load(const uint8_t* p) {
    W w;
    for (size_t i = 0; i < D; ++i) w.l[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    return w;
  }
  static void store(uint8_t* p, const W& w) {
    for (size_t i = 0; i < D; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * i), w.l[i]);
  }
  static W bcast(const uint8_t* p) {
    W w;
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    for (size_t i = 0; i < D; ++i) w.l[i] = b;
    return w;
  }
  static W x(const W& a, const W& b) {
    W r;
    for (size_t i = 0; i < D; ++i) r.l[i] = _mm_xor_si128(a.l[i], b.l[i]);
    return r;
  }
  static W a(const W& a, const W& b) {
    W r;
    for (size_t i = 0; i < D; ++i) r.l[i] = _mm_and_si128(a.l[i], b.l[i]);
    return r;
  }
  static W enc(const W& in, const W& rk) {
    W r;
    for (size_t i = 0; i < D; ++i) r.l[i] = _mm_aesenc_si128(in.l[i], rk.l[i]);
    return r;
  }
  static void fold(const W& w, uint8_t* out) {
    __m128i acc = w.l[0];
    for (size_t i = 1; i < D; ++i) acc = _mm_xor_si128(acc, w.l[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), acc);
  }
};

using aegis_impl::open_with;
using aegis_impl::seal_with;
using aegis_impl::State128;
using aegis_impl::State256;

void seal(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data,
          size_t len, uint8_t* tag) {
  switch (v) {
    case Variant::A128L: return seal_with<State128<Ni<1>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A128X2: return seal_with<State128<Ni<2>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A128X4: return seal_with<State128<Ni<4>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A256: return seal_with<State256<Ni<1>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A256X2: return seal_with<State256<Ni<2>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A256X4: return seal_with<State256<Ni<4>>>(key, nonce, ad, ad_len, data, len, tag);
  }
}

bool open(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data,
          size_t len, const uint8_t* tag) {
  switch (v) {
    case Variant::A128L: return open_with<State128<Ni<1>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A128X2: return open_with<State128<Ni<2>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A128X4: return open_with<State128<Ni<4>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A256: return open_with<State256<Ni<1>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A256X2: return open_with<State256<Ni<2>>>(key, nonce, ad, ad_len, data, len, tag);
    case Variant::A256X4: return open_with<State256<Ni<4>>>(key, nonce, ad, ad_len, data, len, tag);
  }
  return false;
}

void aes_round(const uint8_t* in, const uint8_t* rk, uint8_t* out) {
  __m128i r = _mm_aesenc_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r);
}

}  // namespace

extern const Backend kAesNiBackend{"aesni", &seal, &open, &aes_round};

}  // namespace qv::crypto::aegis
