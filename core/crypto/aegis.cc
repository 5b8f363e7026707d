// Picks the AEGIS backend for this CPU.

#include "core/crypto/aegis.h"

namespace qv::crypto::aegis {

extern const Backend kAesNiBackend;
extern const Backend kVaesBackend;

const Backend* aesni_backend() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool ok = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  return ok ? &kAesNiBackend : nullptr;
#else
  return nullptr;
#endif
}

const Backend* vaes_backend() {
#if defined(__x86_64__)
  // libgcc only reports AVX-512 when the OS also saves the ZMM state.
  static const bool ok = aesni_backend() != nullptr && __builtin_cpu_supports("vaes") &&
                         __builtin_cpu_supports("avx512f");
  return ok ? &kVaesBackend : nullptr;
#else
  return nullptr;
#endif
}

const Backend& best_backend() {
  static const Backend& b = [] () -> const Backend& {
    if (const Backend* v = vaes_backend()) return *v;
    if (const Backend* n = aesni_backend()) return *n;
    return portable_backend();
  }();
  return b;
}

}  // namespace qv::crypto::aegis
