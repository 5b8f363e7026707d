#pragma once
// Cryptographic primitives on OpenSSL 3.0 EVP, plus the ones written here
// (SipHash, AEGIS). Key material lives in SecretArray / SecretBytes, which
// overwrite themselves with zeros when replaced or released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

namespace qv::crypto {

using ByteView = std::span<const uint8_t>;
using MutByteView = std::span<uint8_t>;

// Zeroes memory in a way the optimiser keeps.
void secure_zero(void* p, size_t n) noexcept;

template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(const std::array<uint8_t, N>& b) : bytes_(b) {}
  explicit SecretArray(ByteView b);  // b.size() must equal N (aborts otherwise)
  SecretArray(const SecretArray& o) : bytes_(o.bytes_) {}
  SecretArray& operator=(const SecretArray& o) {
    if (this != &o) { secure_zero(bytes_.data(), N); bytes_ = o.bytes_; }
    return *this;
  }
  ~SecretArray() { secure_zero(bytes_.data(), N); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  ByteView view() const { return {bytes_.data(), N}; }
  MutByteView mut() { return {bytes_.data(), N}; }
  const std::array<uint8_t, N>& array() const { return bytes_; }
  bool operator==(const SecretArray& o) const;  // constant time
 private:
  std::array<uint8_t, N> bytes_;
};

// Growable secret buffer (traffic secrets of varying length, PRKs).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : bytes_(b.begin(), b.end()) {}
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { clear(); }
  void clear() noexcept;
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  MutByteView mut() { return {bytes_.data(), bytes_.size()}; }
 private:
  std::vector<uint8_t> bytes_;
};

// Constant-time equality (different lengths compare unequal at once).
bool ct_equal(ByteView a, ByteView b) noexcept;

[[noreturn]] void secret_size_mismatch(size_t want, size_t got) noexcept;

template <size_t N>
SecretArray<N>::SecretArray(ByteView b) {
  if (b.size() != N) secret_size_mismatch(N, b.size());
  for (size_t i = 0; i < N; ++i) bytes_[i] = b[i];
}

template <size_t N>
bool SecretArray<N>::operator==(const SecretArray& o) const {
  return ct_equal(view(), o.view());
}

// --- random ---
void random_bytes(MutByteView out);  // CSPRNG (getrandom); aborts only if the OS refuses
template <size_t N>
std::array<uint8_t, N> random_array() { std::array<uint8_t, N> a; random_bytes(a); return a; }

// --- hashes and MACs ---
using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::initializer_list<ByteView> parts);
Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// --- HKDF-SHA256 (RFC 5869) ---
SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm);
// Expand from a PRK of at least 32 bytes; out.size() up to 255*32, info up to
// 1024 bytes. Fixed-size expansions cannot fail; a bad length is a programming
// error (aborts). An empty `out` is left alone.
void hkdf_expand(ByteView prk, ByteView info, MutByteView out);
void hkdf(ByteView salt, ByteView ikm, ByteView info, MutByteView out);  // extract then expand
template <size_t N>
SecretArray<N> hkdf_expand_array(ByteView prk, ByteView info) { SecretArray<N> o; hkdf_expand(prk, info, o.mut()); return o; }
// The same, handing a backend failure back instead of stopping.
[[nodiscard]] bool try_hkdf_expand(ByteView prk, ByteView info, MutByteView out) noexcept;

// --- X25519 ---
struct X25519KeyPair {
  SecretArray<32> secret;
  std::array<uint8_t, 32> public_key;
};
X25519KeyPair x25519_from_secret(const std::array<uint8_t, 32>& secret);  // clamping as RFC 7748
X25519KeyPair x25519_generate();
std::array<uint8_t, 32> x25519_public(const SecretArray<32>& secret);
enum class DhError { AllZeroSharedSecret, BadPeerKey };
// BadPeerKey: not 32 bytes. AllZeroSharedSecret: a low-order peer point.
std::expected<SecretArray<32>, DhError> x25519(const SecretArray<32>& secret, ByteView peer_public);

// --- Ed25519 (sign via OpenSSL, strict verify via libsodium) ---
struct Ed25519KeyPair {
  SecretArray<32> seed;
  std::array<uint8_t, 32> public_key;
};
Ed25519KeyPair ed25519_from_seed(const std::array<uint8_t, 32>& seed);
Ed25519KeyPair ed25519_generate();
std::array<uint8_t, 64> ed25519_sign(const SecretArray<32>& seed, ByteView msg);
// Refuses small-order and non-canonical points and non-canonical S; wrong
// key or signature lengths simply fail.
bool ed25519_verify(ByteView public_key, ByteView msg, ByteView signature) noexcept;

// --- raw ChaCha20 keystream (32-bit little-endian counter, 12-byte nonce) ---
void chacha20_xor(ByteView key32, uint32_t counter, ByteView nonce12, MutByteView inout);

// --- AES single block (ECB of one block): for header protection masks ---
std::array<uint8_t, 16> aes128_encrypt_block(ByteView key16, ByteView block16);
std::array<uint8_t, 16> aes256_encrypt_block(ByteView key32, ByteView block16);

// --- AEADs with detached 16-byte tags, in place ---
// seal: encrypts `inout` in place and writes the tag. open: verifies and
// decrypts in place; on failure returns false and the plaintext area is
// overwritten with zeros.
enum class AeadAlg : uint8_t { ChaCha20Poly1305, Aes128Gcm, Aes256Gcm, Aegis128L, Aegis256X4 };
size_t aead_key_len(AeadAlg) noexcept;    // 32, 16, 32, 16, 32
size_t aead_nonce_len(AeadAlg) noexcept;  // 12, 12, 12, 16, 32
constexpr size_t kAeadTagLen = 16;

// A keyed AEAD context, reusable across records (avoids per-record key setup).
// One context serves one task at a time: seal and open share its cipher state.
// A nonce or key of the wrong length is a programming error (aborts).
class Aead {
 public:
  Aead(AeadAlg alg, ByteView key);
  // The same, handing a key set-up failure of the backend back as nullopt
  // (a key of the wrong length still aborts).
  static std::optional<Aead> try_new(AeadAlg alg, ByteView key);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  AeadAlg alg() const { return alg_; }
  void seal(ByteView nonce, ByteView ad, MutByteView inout, std::span<uint8_t, 16> tag) const;
  // The same, returning false on a backend failure instead of stopping.
  [[nodiscard]] bool try_seal(ByteView nonce, ByteView ad, MutByteView inout, std::span<uint8_t, 16> tag) const;
  // Out-of-place seal: `in` and `out` have the same size and are either the
  // same bytes or disjoint.
  void seal_to(ByteView nonce, ByteView ad, ByteView in, MutByteView out, std::span<uint8_t, 16> tag) const {
    seal_gather(nonce, ad, std::span<const ByteView>(&in, 1), out, tag);
  }
  // Seals the concatenation of `pieces` into `out` (whose size must be their
  // total) without joining them first. Each piece lies outside `out` or
  // exactly where its own ciphertext goes.
  void seal_gather(ByteView nonce, ByteView ad, std::span<const ByteView> pieces, MutByteView out,
                   std::span<uint8_t, 16> tag) const;
  [[nodiscard]] bool open(ByteView nonce, ByteView ad, MutByteView inout, std::span<const uint8_t, 16> tag) const;
 private:
  Aead(AeadAlg alg, void* ctx) : alg_(alg), ctx_(ctx) {}
  AeadAlg alg_;
  void* ctx_ = nullptr;  // OpenSSL EVP_CIPHER_CTX or AEGIS key state
};

// --- SipHash-c-d (written here) ---
uint64_t siphash(int c_rounds, int d_rounds, const std::array<uint8_t, 16>& key, ByteView data) noexcept;
inline uint64_t siphash13(const std::array<uint8_t, 16>& key, ByteView data) noexcept { return siphash(1, 3, key, data); }
inline uint64_t siphash24(const std::array<uint8_t, 16>& key, ByteView data) noexcept { return siphash(2, 4, key, data); }

// Failures of the backend that a test can provoke on its own thread, to reach
// the paths that handle them (the library itself never fails there).
enum class InjectedFault : uint8_t { AeadKeySetup, AeadSeal, HkdfExpand };
void inject_fault_for_test(InjectedFault f, int count = 1) noexcept;
namespace detail {
bool take_injected_fault(InjectedFault f) noexcept;
}

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace qv::crypto
