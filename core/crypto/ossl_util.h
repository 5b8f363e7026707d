#pragma once
// Shared helpers for the OpenSSL-backed primitives (internal to qv_crypto).

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace qv::crypto::detail {

// A failure of a fixed-size primitive is a programming error or a broken
// library; nothing sensible can continue, so it stops the process.
[[noreturn]] void crypto_abort(const char* what) noexcept;

inline void check(int ok, const char* what) noexcept {
  if (ok <= 0) crypto_abort(what);
}

// Algorithms fetched once per process; fetching per call costs a lock and a
// lookup in the provider store.
const EVP_MD* md_sha256() noexcept;
EVP_MAC* mac_hmac() noexcept;
EVP_KDF* kdf_hkdf() noexcept;
const EVP_CIPHER* cipher_aes128_gcm() noexcept;
const EVP_CIPHER* cipher_aes256_gcm() noexcept;
const EVP_CIPHER* cipher_chacha20_poly1305() noexcept;
const EVP_CIPHER* cipher_chacha20() noexcept;
const EVP_CIPHER* cipher_aes128_ecb() noexcept;
const EVP_CIPHER* cipher_aes256_ecb() noexcept;

}  // namespace qv::crypto::detail
