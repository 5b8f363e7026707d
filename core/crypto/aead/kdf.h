#pragma once
// HKDF-SHA256 helpers every key schedule uses. Fixed-length expansions from a
// 32-byte PRK cannot fail.

#include <string_view>

#include "core/crypto/primitives.h"

namespace qv::crypto {

// HKDF-Extract(salt, ikm) -> 32-byte PRK.
SecretArray<32> hkdf_extract_prk(ByteView salt, ByteView ikm);

// A 32-byte PRK ready for expansion.
class HkdfPrk {
 public:
  explicit HkdfPrk(const SecretArray<32>& prk) : prk_(prk) {}
  // Stops the program unless `prk32` holds exactly 32 bytes.
  explicit HkdfPrk(ByteView prk32);

  template <size_t N>
    requires(N == 12 || N == 16 || N == 32)
  SecretArray<N> expand(std::string_view info) const {
    return expand<N>(as_bytes(info));
  }
  template <size_t N>
    requires(N == 12 || N == 16 || N == 32)
  SecretArray<N> expand(ByteView info) const {
    SecretArray<N> out;
    expand_or_stop(info, out.mut());
    return out;
  }
  // Expands into the first `len` bytes of a 32-byte slot; the rest is zero.
  SecretArray<32> expand_into_slot(std::string_view info, size_t len) const;

 private:
  void expand_or_stop(ByteView info, MutByteView out) const;
  SecretArray<32> prk_;
};

inline HkdfPrk hkdf_from_prk(const SecretArray<32>& prk) { return HkdfPrk(prk); }

}  // namespace qv::crypto
