// The keyed AEAD context. AES-GCM and ChaCha20-Poly1305 keep one OpenSSL
// cipher context whose key schedule is set up once; each record only sets
// the IV. The AEGIS suites keep the raw key (their key setup is the
// per-nonce initialisation anyway).

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/crypto/aegis.h"
#include "core/crypto/ossl_util.h"
#include "core/crypto/primitives.h"

namespace qv::crypto {

using detail::check;

namespace {

// new_state fills evp for the OpenSSL suites or key for the AEGIS ones, not both; the destructor
// copes with either, since EVP_CIPHER_CTX_free accepts null. Aead's const methods still change the
// context behind evp, so two calls on one OpenSSL-backed Aead must not overlap in time, or their
// IVs and running tags would mix.
struct AeadState {
  EVP_CIPHER_CTX* evp = nullptr;
  alignas(16) uint8_t key[32] = {};
  ~AeadState() {
    EVP_CIPHER_CTX_free(evp);  // OpenSSL wipes the key schedule on free
    secure_zero(key, sizeof key);
  }
};

AeadState* state_of(void* ctx) {
  if (ctx == nullptr) detail::crypto_abort("AEAD used after move");
  return static_cast<AeadState*>(ctx);
}

// Null stands for an AEGIS suite, and new_state then stores the raw key instead of building a
// context.
const EVP_CIPHER* evp_cipher_for(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::ChaCha20Poly1305: return detail::cipher_chacha20_poly1305();
    case AeadAlg::Aes128Gcm: return detail::cipher_aes128_gcm();
    case AeadAlg::Aes256Gcm: return detail::cipher_aes256_gcm();
    default: return nullptr;
  }
}

// Call this only for the two AEGIS suites, because every value other than Aegis128L maps to
// A256X4.
aegis::Variant aegis_variant(AeadAlg alg) {
  return alg == AeadAlg::Aegis128L ? aegis::Variant::A128L : aegis::Variant::A256X4;
}

constexpr size_t kChunk = size_t{1} << 30;  // EVP lengths are int

// A null out marks the input as associated data: it is authenticated and nothing is written. With
// n of 2.5 GiB the calls take 1 GiB, 1 GiB and 0.5 GiB; with n of 0 no call is made.
void evp_update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
  size_t off = 0;
  while (off < n) {
    int chunk = static_cast<int>(std::min(n - off, kChunk));
    int len = 0;
    check(EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + off, &len, in + off, chunk), "AEAD update");
    off += static_cast<size_t>(chunk);
  }
}

void evp_seal(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView ad, MutByteView inout, uint8_t* tag) {
  // The null cipher and key keep the key schedule from new_state, so only the IV changes. The 1
  // selects encryption again in case the last use of this context was an open. Associated data has
  // to go in before the text.
  check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr), "AEAD seal init");
  if (!ad.empty()) evp_update(ctx, nullptr, ad.data(), ad.size());
  if (!inout.empty()) evp_update(ctx, inout.data(), inout.data(), inout.size());
  uint8_t fin[16];
  int len = 0;
  check(EVP_CipherFinal_ex(ctx, fin, &len), "AEAD seal final");
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag), "AEAD get tag");
}

// The caller must make out exactly as long as the pieces together. The bytes from run_from to pos
// are plaintext already in place but not yet encrypted. Under AES-GCM, pieces of 5, 1000 and 100
// bytes take three updates: the copied 5, the 1000 straight from their source, then the copied
// 100. Under ChaCha20-Poly1305 they become one update of 1105 bytes.
void evp_seal_gather(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView ad, std::span<const ByteView> pieces,
                     MutByteView out, uint8_t* tag, bool large_pieces_direct) {
  check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr), "AEAD seal init");
  if (!ad.empty()) evp_update(ctx, nullptr, ad.data(), ad.size());
  // Each EVP update has a fixed cost that outweighs a copy of a small (cache
  // hot) piece, so small pieces are joined where their ciphertext goes and
  // encrypted in one update. Under AES-GCM large ones are encrypted straight
  // from where they lie, which saves copying them; OpenSSL's ChaCha20-Poly1305
  // slows down more after an update that ends inside a block than the copy
  // costs, so there everything is joined.
  const size_t kDirect = large_pieces_direct ? 512 : SIZE_MAX;
  size_t pos = 0;
  size_t run_from = 0;  // start of the joined run not yet encrypted
  for (ByteView p : pieces) {
    if (p.empty()) continue;
    // A piece already lying at its destination joins the run whatever its size, as there is no
    // copy to save.
    if (p.size() >= kDirect && p.data() != out.data() + pos) {
      // The waiting run comes earlier in the message, so it must be encrypted first: the keystream
      // and the tag follow the order of the updates.
      if (pos > run_from) evp_update(ctx, out.data() + run_from, out.data() + run_from, pos - run_from);
      evp_update(ctx, out.data() + pos, p.data(), p.size());
      pos += p.size();
      run_from = pos;
      continue;
    }
    if (p.data() != out.data() + pos) std::memmove(out.data() + pos, p.data(), p.size());
    pos += p.size();
  }
  if (pos > run_from) evp_update(ctx, out.data() + run_from, out.data() + run_from, pos - run_from);
  uint8_t fin[16];
  int len = 0;
  check(EVP_CipherFinal_ex(ctx, fin, &len), "AEAD seal final");
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag), "AEAD get tag");
}

// Decrypts in place before the tag is checked, so inout must not be used until this returns true.
// A mismatch wipes it, which also destroys the ciphertext, so the same buffer cannot be tried
// again.
bool evp_open(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView ad, MutByteView inout, const uint8_t* tag) {
  check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr), "AEAD open init");
  if (!ad.empty()) evp_update(ctx, nullptr, ad.data(), ad.size());
  if (!inout.empty()) evp_update(ctx, inout.data(), inout.data(), inout.size());
  // The expected tag must be in the context before the final call, which does the comparison.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)), "AEAD set tag");
  uint8_t fin[16];
  int len = 0;
  if (EVP_CipherFinal_ex(ctx, fin, &len) > 0) return true;
  secure_zero(inout.data(), inout.size());
  return false;
}

}  // namespace

size_t aead_key_len(AeadAlg alg) noexcept {
  switch (alg) {
    case AeadAlg::ChaCha20Poly1305: return 32;
    case AeadAlg::Aes128Gcm: return 16;
    case AeadAlg::Aes256Gcm: return 32;
    case AeadAlg::Aegis128L: return 16;
    case AeadAlg::Aegis256X4: return 32;
  }
  return 0;
}

size_t aead_nonce_len(AeadAlg alg) noexcept {
  switch (alg) {
    case AeadAlg::ChaCha20Poly1305:
    case AeadAlg::Aes128Gcm:
    case AeadAlg::Aes256Gcm: return 12;
    case AeadAlg::Aegis128L: return 16;
    case AeadAlg::Aegis256X4: return 32;
  }
  return 0;
}

namespace {
// The keyed state, or null when the backend refuses the key.
AeadState* new_state(AeadAlg alg, ByteView key) {
  // A wrong length stops the process even when called from try_new; only backend failures come
  // back as null.
  if (key.size() != aead_key_len(alg)) detail::crypto_abort("AEAD key of the wrong length");
  auto st = std::make_unique<AeadState>();
  if (detail::take_injected_fault(InjectedFault::AeadKeySetup)) return nullptr;
  if (const EVP_CIPHER* cipher = evp_cipher_for(alg)) {
    st->evp = EVP_CIPHER_CTX_new();
    if (st->evp == nullptr) return nullptr;
    // Sets cipher and key but no IV; the direction is provisional, since each record sets it again
    // with its nonce. On an early return unique_ptr frees the context and wipes the state.
    if (EVP_CipherInit_ex2(st->evp, cipher, key.data(), nullptr, 1, nullptr) <= 0) return nullptr;
  } else {
    std::copy(key.begin(), key.end(), st->key);
  }
  return st.release();
}
}  // namespace

Aead::Aead(AeadAlg alg, ByteView key) : alg_(alg), ctx_(new_state(alg, key)) {
  if (ctx_ == nullptr) detail::crypto_abort("AEAD key setup");
}

std::optional<Aead> Aead::try_new(AeadAlg alg, ByteView key) {
  void* st = new_state(alg, key);
  if (st == nullptr) return std::nullopt;
  return Aead(alg, st);
}

// Like seal, but an OpenSSL failure returns false instead of going through check. A moved-from
// object or a wrong nonce length still stops the process. After false, inout may already be
// encrypted and tag must not be used.
bool Aead::try_seal(ByteView nonce, ByteView ad, MutByteView inout, std::span<uint8_t, 16> tag) const {
  AeadState* st = state_of(ctx_);
  if (nonce.size() != aead_nonce_len(alg_)) detail::crypto_abort("AEAD nonce of the wrong length");
  if (detail::take_injected_fault(InjectedFault::AeadSeal)) return false;
  switch (alg_) {
    case AeadAlg::Aegis128L:
    case AeadAlg::Aegis256X4:
      aegis::best_backend().seal(aegis_variant(alg_), st->key, nonce.data(), ad.data(), ad.size(), inout.data(),
                                 inout.size(), tag.data());
      return true;
    default: {
      EVP_CIPHER_CTX* ctx = st->evp;
      if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) <= 0) return false;
      int len = 0;
      if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) <= 0) return false;
      // The text goes in as a single update here, so a length over INT_MAX is refused, where seal
      // splits it into chunks.
      if (inout.size() > static_cast<size_t>(INT_MAX)) return false;
      if (!inout.empty() &&
          EVP_CipherUpdate(ctx, inout.data(), &len, inout.data(), static_cast<int>(inout.size())) <= 0) {
        return false;
      }
      uint8_t fin[16];
      if (EVP_CipherFinal_ex(ctx, fin, &len) <= 0) return false;
      return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) > 0;
    }
  }
}

Aead::~Aead() { delete static_cast<AeadState*>(ctx_); }

// Nulling the source leaves one owner to delete the state, and makes state_of stop any later use
// of the moved-from object.
Aead::Aead(Aead&& o) noexcept : alg_(o.alg_), ctx_(std::exchange(o.ctx_, nullptr)) {}

Aead& Aead::operator=(Aead&& o) noexcept {
  // Without this test a self-assignment would delete the state and then keep the dangling pointer.
  if (this != &o) {
    delete static_cast<AeadState*>(ctx_);
    alg_ = o.alg_;
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

// Nonces are not tracked here: the caller must not use one twice under the same key, because
// repetition breaks the secrecy and the authentication these suites give.
void Aead::seal(ByteView nonce, ByteView ad, MutByteView inout, std::span<uint8_t, 16> tag) const {
  AeadState* st = state_of(ctx_);
  if (nonce.size() != aead_nonce_len(alg_)) detail::crypto_abort("AEAD nonce of the wrong length");
  switch (alg_) {
    case AeadAlg::Aegis128L:
    case AeadAlg::Aegis256X4:
      aegis::best_backend().seal(aegis_variant(alg_), st->key, nonce.data(), ad.data(), ad.size(), inout.data(),
                                 inout.size(), tag.data());
      return;
    default: evp_seal(st->evp, nonce, ad, inout, tag.data()); return;
  }
}

void Aead::seal_gather(ByteView nonce, ByteView ad, std::span<const ByteView> pieces, MutByteView out,
                       std::span<uint8_t, 16> tag) const {
  AeadState* st = state_of(ctx_);
  if (nonce.size() != aead_nonce_len(alg_)) detail::crypto_abort("AEAD nonce of the wrong length");
  size_t total = 0;
  for (ByteView p : pieces) total += p.size();
  // evp_seal_gather relies on this equality; longer pieces would make it write past the end of
  // out.
  if (total != out.size()) detail::crypto_abort("AEAD output of the wrong length");
  switch (alg_) {
    case AeadAlg::Aegis128L:
    case AeadAlg::Aegis256X4: {
      // The backends take plain pointer/length pairs; most records have few pieces.
      constexpr size_t kInline = 32;
      aegis::Piece inline_pieces[kInline];
      std::vector<aegis::Piece> many;
      aegis::Piece* ps = inline_pieces;
      // The array holds up to 32 pieces; from 33 on the vector does, declared outside this block
      // so that ps stays valid during the call.
      if (pieces.size() > kInline) {
        many.resize(pieces.size());
        ps = many.data();
      }
      for (size_t i = 0; i < pieces.size(); ++i) ps[i] = {pieces[i].data(), pieces[i].size()};
      aegis::best_backend().seal_gather(aegis_variant(alg_), st->key, nonce.data(), ad.data(), ad.size(), ps,
                                        pieces.size(), out.data(), out.size(), tag.data());
      return;
    }
    default:
      evp_seal_gather(st->evp, nonce, ad, pieces, out, tag.data(), alg_ != AeadAlg::ChaCha20Poly1305);
      return;
  }
}

bool Aead::open(ByteView nonce, ByteView ad, MutByteView inout, std::span<const uint8_t, 16> tag) const {
  AeadState* st = state_of(ctx_);
  if (nonce.size() != aead_nonce_len(alg_)) detail::crypto_abort("AEAD nonce of the wrong length");
  switch (alg_) {
    case AeadAlg::Aegis128L:
    case AeadAlg::Aegis256X4:
      return aegis::best_backend().open(aegis_variant(alg_), st->key, nonce.data(), ad.data(), ad.size(),
                                        inout.data(), inout.size(), tag.data());
    default: return evp_open(st->evp, nonce, ad, inout, tag.data());
  }
}

}  // namespace qv::crypto
