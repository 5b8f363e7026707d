/*
 * Holds the OpenSSL algorithm handles for the process, and the helpers that wipe, compare and
 * replace secret bytes or stop the process when crypto cannot go on. Each accessor fetches its
 * algorithm on the first call and keeps it in a function-local static, so later calls hand back
 * the same pointer, and a failed fetch aborts instead of returning null. Assigning to a
 * SecretBytes goes through clear(), which wipes the old contents with secure_zero before new ones
 * arrive.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "core/crypto/ossl_util.h"
#include "core/crypto/primitives.h"

namespace qv::crypto {

namespace {
// Indexed by the InjectedFault value, so those values must stay within 0 to 2. Being thread_local,
// a fault armed on one thread is not seen by code running on another.
thread_local int injected_faults[3] = {};
}

void inject_fault_for_test(InjectedFault f, int count) noexcept { injected_faults[static_cast<int>(f)] = count; }

namespace detail {

// Uses up one armed fault: after a count of 2, two calls return true and the third returns false.
bool take_injected_fault(InjectedFault f) noexcept {
  int& n = injected_faults[static_cast<int>(f)];
  if (n <= 0) return false;
  --n;
  return true;
}

void crypto_abort(const char* what) noexcept {
  // Peeking leaves the error in OpenSSL's queue. With no error queued, buf stays an empty string
  // and the message holds just `what`.
  unsigned long e = ERR_peek_last_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  std::fprintf(stderr, "fatal crypto failure: %s %s\n", what, buf);
  std::abort();
}

namespace {
// OpenSSL's first start-up leaves an error-state block with the thread that runs it, and
// one never freed when that is a worker thread; start it on the loading thread instead.
[[maybe_unused]] const bool openssl_started =
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

// Callers borrow the returned pointer and must not free it, since the static that holds it serves
// later calls too.
template <typename T>
T* fetched(T* p, const char* name) noexcept {
  if (p == nullptr) crypto_abort(name);
  return p;
}
}  // namespace

const EVP_MD* md_sha256() noexcept {
  static EVP_MD* md = fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr), "fetch SHA256");
  return md;
}
EVP_MAC* mac_hmac() noexcept {
  static EVP_MAC* mac = fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "fetch HMAC");
  return mac;
}
EVP_KDF* kdf_hkdf() noexcept {
  static EVP_KDF* kdf = fetched(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "fetch HKDF");
  return kdf;
}
const EVP_CIPHER* cipher_aes128_gcm() noexcept {
  static EVP_CIPHER* c = fetched(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr), "fetch AES-128-GCM");
  return c;
}
const EVP_CIPHER* cipher_aes256_gcm() noexcept {
  static EVP_CIPHER* c = fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "fetch AES-256-GCM");
  return c;
}
const EVP_CIPHER* cipher_chacha20_poly1305() noexcept {
  static EVP_CIPHER* c =
      fetched(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), "fetch ChaCha20-Poly1305");
  return c;
}
const EVP_CIPHER* cipher_chacha20() noexcept {
  static EVP_CIPHER* c = fetched(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr), "fetch ChaCha20");
  return c;
}
const EVP_CIPHER* cipher_aes128_ecb() noexcept {
  static EVP_CIPHER* c = fetched(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr), "fetch AES-128-ECB");
  return c;
}
const EVP_CIPHER* cipher_aes256_ecb() noexcept {
  static EVP_CIPHER* c = fetched(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr), "fetch AES-256-ECB");
  return c;
}

}  // namespace detail

void secure_zero(void* p, size_t n) noexcept {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void secret_size_mismatch(size_t want, size_t got) noexcept {
  std::fprintf(stderr, "fatal: secret of %zu bytes built from %zu bytes\n", want, got);
  std::abort();
}

bool ct_equal(ByteView a, ByteView b) noexcept {
  // Lengths are compared openly; for equal lengths the time taken does not show where the contents
  // differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(MutByteView out) { qv::fill_random(out); }

// The vector's old buffer is wiped before it can be freed or reused.
SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  // Without this test, self-assignment would wipe the very bytes it is about to copy.
  if (this != &o) {
    clear();
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    bytes_ = std::move(o.bytes_);
    // A moved-from vector is valid but its contents are unspecified, so the source is emptied
    // explicitly.
    o.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() noexcept {
  // The wipe has to come first: it covers size() bytes, and that is zero after bytes_.clear().
  secure_zero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace qv::crypto
