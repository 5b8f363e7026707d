// SHA-256, HMAC-SHA256 and HKDF-SHA256 on OpenSSL's EVP interfaces.

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "core/crypto/ossl_util.h"
#include "core/crypto/primitives.h"

namespace qv::crypto {

using detail::check;

namespace {

// OpenSSL treats a null pointer as "no data" in places where an empty span
// is meant; give it a valid address instead.
const uint8_t kNothing = 0;
// Used by the digest and HMAC code. The HKDF functions do without it, because they leave an empty
// salt or info out of the parameter list.
const uint8_t* ptr(ByteView v) { return v.empty() ? &kNothing : v.data(); }

// As with the two wrappers below, allocation happens on construction and may fail, so p is tested
// before use.
struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(p); }
};

struct MacCtx {
  EVP_MAC_CTX* p = EVP_MAC_CTX_new(detail::mac_hmac());
  ~MacCtx() { EVP_MAC_CTX_free(p); }
};

struct KdfCtx {
  EVP_KDF_CTX* p = EVP_KDF_CTX_new(detail::kdf_hkdf());
  ~KdfCtx() { EVP_KDF_CTX_free(p); }
};

// Hashes the parts as one continuous message, so boundaries leave no trace: "ab", "c" and "a",
// "bc" give the same digest. Callers for whom the split matters have to encode lengths themselves.
Sha256Digest sha256_parts(std::span<const ByteView> parts) {
  MdCtx ctx;
  if (ctx.p == nullptr) detail::crypto_abort("EVP_MD_CTX_new");
  check(EVP_DigestInit_ex2(ctx.p, detail::md_sha256(), nullptr), "SHA-256 init");
  for (ByteView part : parts) check(EVP_DigestUpdate(ctx.p, ptr(part), part.size()), "SHA-256 update");
  Sha256Digest out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx.p, out.data(), &len), "SHA-256 final");
  return out;
}

Sha256Digest hmac_parts(ByteView key, std::span<const ByteView> parts) {
  MacCtx ctx;
  if (ctx.p == nullptr) detail::crypto_abort("EVP_MAC_CTX_new");
  // A writable array because the OSSL_PARAM constructor takes a non-const char pointer. The length
  // 0 passed with it tells OpenSSL to measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  check(EVP_MAC_init(ctx.p, ptr(key), key.size(), params), "HMAC init");
  for (ByteView part : parts) check(EVP_MAC_update(ctx.p, ptr(part), part.size()), "HMAC update");
  Sha256Digest out;
  size_t len = 0;
  check(EVP_MAC_final(ctx.p, out.data(), &len, out.size()), "HMAC final");
  // An HMAC of any other length would mean a different digest was in effect.
  if (len != out.size()) detail::crypto_abort("HMAC length");
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return sha256_parts({&data, 1}); }
// Views the caller's list without copying; its elements live until the end of the calling
// expression, which covers the hashing.
Sha256Digest sha256(std::initializer_list<ByteView> parts) { return sha256_parts({parts.begin(), parts.size()}); }

Sha256Digest hmac_sha256(ByteView key, ByteView data) { return hmac_parts(key, {&data, 1}); }
Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  return hmac_parts(key, {parts.begin(), parts.size()});
}

SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm) {
  SecretArray<32> prk;
  if (ikm.empty()) {
    // OpenSSL's HKDF insists on a non-empty key; HKDF-Extract is defined as
    // HMAC(salt, IKM), and an empty salt is HashLen zero bytes, which HMAC
    // pads to the same key.
    Sha256Digest d = hmac_sha256(salt, ikm);
    std::copy(d.begin(), d.end(), prk.data());
    // d is a plain array holding a copy of the PRK, so it is wiped by hand before returning.
    secure_zero(d.data(), d.size());
    return prk;
  }
  KdfCtx ctx;
  if (ctx.p == nullptr) detail::crypto_abort("EVP_KDF_CTX_new");
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  // Room for digest, mode, key, optional salt and the end marker. With an empty salt the marker
  // lands at index 3 instead of 4, so n must follow the entries actually written.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // The const_cast only fits the constructor's signature; OpenSSL reads the key through it.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  params[n] = OSSL_PARAM_construct_end();
  check(EVP_KDF_derive(ctx.p, prk.data(), prk.size(), params), "HKDF extract");
  return prk;
}

// For callers with no way to handle failure: anything try_hkdf_expand reports as false ends in
// crypto_abort.
void hkdf_expand(ByteView prk, ByteView info, MutByteView out) {
  if (!try_hkdf_expand(prk, info, out)) detail::crypto_abort("HKDF expand");
}

// Sizes that break the contract go to crypto_abort even here; false is kept for failures at run
// time. After false, the contents of out must not be used as key material.
bool try_hkdf_expand(ByteView prk, ByteView info, MutByteView out) noexcept {
  if (prk.size() < 32) detail::crypto_abort("HKDF expand: PRK shorter than 32 bytes");
  // HKDF numbers its 32-byte blocks with a single byte starting at 1, which caps the output at 255
  // * 32 = 8160 bytes.
  if (out.size() > 255 * 32) detail::crypto_abort("HKDF expand: bad output length");
  // An empty request succeeds without reaching the fault hook or OpenSSL, but the PRK length has
  // been checked by then.
  if (out.empty()) return true;
  if (detail::take_injected_fault(InjectedFault::HkdfExpand)) return false;
  KdfCtx ctx;
  if (ctx.p == nullptr) return false;
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()), prk.size());
  if (!info.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // OpenSSL reports failure as zero or a negative number, so only a positive result counts.
  return EVP_KDF_derive(ctx.p, out.data(), out.size(), params) > 0;
}

void hkdf(ByteView salt, ByteView ikm, ByteView info, MutByteView out) {
  // The intermediate PRK is held in a SecretArray, so it is wiped when this function returns.
  SecretArray<32> prk = hkdf_extract(salt, ikm);
  hkdf_expand(prk.view(), info, out);
}

}  // namespace qv::crypto
