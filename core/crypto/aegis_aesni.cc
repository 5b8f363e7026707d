// AEGIS on AES-NI: the whole state stays in XMM registers. Built with -maes;
// only reached after a runtime CPU check.

#include <immintrin.h>

#include <utility>

#include "core/crypto/aegis.h"
#include "core/crypto/aegis_impl.h"

namespace qv::crypto::aegis {

namespace {

// Lane operations are spelled out per lane (index packs, not loops) so that
// each lane is a separate value from the start and never sits in an array.
template <size_t D, class Seq = std::make_index_sequence<D>>
struct Ni;

template <size_t D, size_t... I>
struct Ni<D, std::index_sequence<I...>> {
  static constexpr size_t kLanes = D;
  struct W {
    __m128i l[D];
  };
  static W load(const uint8_t* p) {
    return W{{_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * I))...}};
  }
  static void store(uint8_t* p, const W& w) {
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * I), w.l[I]), ...);
  }
  static W bcast(const uint8_t* p) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return W{{(static_cast<void>(I), b)...}};
  }
  static W x(const W& a, const W& b) { return W{{_mm_xor_si128(a.l[I], b.l[I])...}}; }
  static W a(const W& a, const W& b) { return W{{_mm_and_si128(a.l[I], b.l[I])...}}; }
  static W enc(const W& in, const W& rk) { return W{{_mm_aesenc_si128(in.l[I], rk.l[I])...}}; }
  static void fold(const W& w, uint8_t* out) {
    __m128i acc = _mm_setzero_si128();
    ((acc = _mm_xor_si128(acc, w.l[I])), ...);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), acc);
  }
};

using Variants = aegis_impl::AllVariants<Ni>;

void aes_round(const uint8_t* in, const uint8_t* rk, uint8_t* out) {
  __m128i r = _mm_aesenc_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r);
}

}  // namespace

extern const Backend kAesNiBackend{"aesni", &Variants::seal, &Variants::open, &Variants::seal_gather, &aes_round};

}  // namespace qv::crypto::aegis
