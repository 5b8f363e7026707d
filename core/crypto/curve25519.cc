// X25519 and Ed25519 signing on OpenSSL; Ed25519 verification on libsodium,
// whose verifier refuses small-order and non-canonical encodings.

#include <openssl/evp.h>
#include <sodium.h>

#include "core/crypto/ossl_util.h"
#include "core/crypto/primitives.h"

namespace qv::crypto {

using detail::check;

namespace {

// Frees the key on every return path. The pointer may still be null then, as when x25519 rejects a
// peer key; EVP_PKEY_free ignores null.
struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

struct PkeyCtx {
  EVP_PKEY_CTX* p = nullptr;
  ~PkeyCtx() { EVP_PKEY_CTX_free(p); }
};

// Allocates on construction, so the user has to test p for null before the first call, as
// ed25519_sign does.
struct SignMdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~SignMdCtx() { EVP_MD_CTX_free(p); }
};

// Reads exactly 32 bytes from secret; type picks X25519 or Ed25519. OpenSSL computes the public
// half while building the key, which is what public_of later reads back.
Pkey private_key(int type, const uint8_t* secret) {
  Pkey k;
  k.p = EVP_PKEY_new_raw_private_key(type, nullptr, secret, 32);
  if (k.p == nullptr) detail::crypto_abort("raw private key");
  return k;
}

std::array<uint8_t, 32> public_of(const Pkey& k) {
  std::array<uint8_t, 32> pub;
  // Passed in as the buffer's capacity and overwritten with the number of bytes produced, hence
  // the check after the call.
  size_t len = pub.size();
  check(EVP_PKEY_get_raw_public_key(k.p, pub.data(), &len), "raw public key");
  if (len != pub.size()) detail::crypto_abort("raw public key length");
  return pub;
}

void sodium_ready() noexcept {
  // A function-local static is initialized once even with concurrent callers. sodium_init returns
  // 0 the first time and 1 if the library was already set up, so both count as success; -1 is
  // failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) detail::crypto_abort("sodium_init");
}

}  // namespace

X25519KeyPair x25519_from_secret(const std::array<uint8_t, 32>& secret) {
  X25519KeyPair kp{SecretArray<32>(secret), {}};
  kp.public_key = x25519_public(kp.secret);
  return kp;
}

X25519KeyPair x25519_generate() {
  SecretArray<32> s;
  random_bytes(s.mut());
  X25519KeyPair kp{s, {}};
  kp.public_key = x25519_public(kp.secret);
  return kp;
}

std::array<uint8_t, 32> x25519_public(const SecretArray<32>& secret) {
  Pkey k = private_key(EVP_PKEY_X25519, secret.data());
  return public_of(k);
}

// Problems caused by the peer's key come back as a DhError, while failures in local setup go to
// crypto_abort or check. The length test comes first because OpenSSL is then told to read 32
// bytes.
std::expected<SecretArray<32>, DhError> x25519(const SecretArray<32>& secret, ByteView peer_public) {
  if (peer_public.size() != 32) return std::unexpected(DhError::BadPeerKey);
  Pkey mine = private_key(EVP_PKEY_X25519, secret.data());
  Pkey peer;
  peer.p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
  if (peer.p == nullptr) return std::unexpected(DhError::BadPeerKey);
  PkeyCtx ctx;
  ctx.p = EVP_PKEY_CTX_new_from_pkey(nullptr, mine.p, nullptr);
  if (ctx.p == nullptr) detail::crypto_abort("X25519 context");
  // The order is fixed by OpenSSL: initialize the derivation, set the peer, then derive.
  check(EVP_PKEY_derive_init(ctx.p), "X25519 derive init");
  check(EVP_PKEY_derive_set_peer(ctx.p, peer.p), "X25519 set peer");
  SecretArray<32> shared;
  size_t len = shared.size();
  // OpenSSL itself fails the derivation when the result is all zeros (a
  // low-order peer point); the check below holds either way.
  if (EVP_PKEY_derive(ctx.p, shared.data(), &len) <= 0 || len != 32)
    return std::unexpected(DhError::AllZeroSharedSecret);
  static const std::array<uint8_t, 32> kZero{};
  // An all-zero result would not depend on our secret, so it is reported as an error and not
  // returned as a key.
  if (ct_equal(shared.view(), kZero)) return std::unexpected(DhError::AllZeroSharedSecret);
  return shared;
}

// Keeps the 32-byte seed, not the expanded signing key; ed25519_sign rebuilds the OpenSSL key from
// that seed on each call.
Ed25519KeyPair ed25519_from_seed(const std::array<uint8_t, 32>& seed) {
  Ed25519KeyPair kp{SecretArray<32>(seed), {}};
  Pkey k = private_key(EVP_PKEY_ED25519, kp.seed.data());
  kp.public_key = public_of(k);
  return kp;
}

Ed25519KeyPair ed25519_generate() {
  SecretArray<32> s;
  random_bytes(s.mut());
  Ed25519KeyPair kp{s, {}};
  Pkey k = private_key(EVP_PKEY_ED25519, kp.seed.data());
  kp.public_key = public_of(k);
  return kp;
}

std::array<uint8_t, 64> ed25519_sign(const SecretArray<32>& seed, ByteView msg) {
  Pkey k = private_key(EVP_PKEY_ED25519, seed.data());
  SignMdCtx ctx;
  if (ctx.p == nullptr) detail::crypto_abort("EVP_MD_CTX_new");
  // The digest argument is null because Ed25519 fixes its own hash. It also needs the whole
  // message at once, so the one-shot EVP_DigestSign follows with no update calls.
  check(EVP_DigestSignInit_ex(ctx.p, nullptr, nullptr, nullptr, nullptr, k.p, nullptr), "Ed25519 sign init");
  std::array<uint8_t, 64> sig;
  size_t len = sig.size();
  // Gives an empty message a non-null address. The length passed is still 0, so this byte is not
  // part of what gets signed.
  static const uint8_t kNothing = 0;
  check(EVP_DigestSign(ctx.p, sig.data(), &len, msg.empty() ? &kNothing : msg.data(), msg.size()), "Ed25519 sign");
  if (len != sig.size()) detail::crypto_abort("Ed25519 signature length");
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView msg, ByteView signature) noexcept {
  // libsodium takes the key and signature as bare pointers without lengths, so wrong sizes must be
  // turned away before the call.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  sodium_ready();
  static const uint8_t kNothing = 0;
  // libsodium returns 0 for a valid signature and -1 otherwise.
  return crypto_sign_verify_detached(signature.data(), msg.empty() ? &kNothing : msg.data(), msg.size(),
                                     public_key.data()) == 0;
}

}  // namespace qv::crypto
