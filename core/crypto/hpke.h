#pragma once
// HPKE (RFC 9180) base mode for one suite: DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, ChaCha20-Poly1305. Built on the primitives of primitives.h.

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "core/crypto/primitives.h"

namespace qv::crypto {

enum class HpkeError {
  BadKey,        // a public key or enc that is not 32 bytes, or a low-order point
  OpenFailed,    // authentication failed or the ciphertext is shorter than the tag
  MessageLimit,  // the context's sequence number is used up
};

struct HpkeKeyPair {
  SecretArray<32> secret;
  std::array<uint8_t, 32> public_key;
};

// DeriveKeyPair of the KEM: the same ikm always gives the same pair.
HpkeKeyPair hpke_derive_key_pair(ByteView ikm);

// One direction of an HPKE context: a sender only seals, a recipient only opens.
class HpkeContext {
 public:
  // ciphertext || 16-byte tag
  std::expected<std::vector<uint8_t>, HpkeError> seal(ByteView aad, ByteView pt);
  // The sequence number advances only when the message opens.
  std::expected<std::vector<uint8_t>, HpkeError> open(ByteView aad, ByteView ct);
  // Exporter secret of `out.size()` bytes (at most 255*32; context at most 990 bytes).
  void export_secret(ByteView exporter_context, MutByteView out) const;

 private:
  friend std::expected<HpkeContext, HpkeError> hpke_key_schedule(ByteView shared_secret, ByteView info);
  HpkeContext(Aead aead, const SecretArray<12>& base_nonce, const SecretArray<32>& exporter_secret)
      : aead_(std::move(aead)), base_nonce_(base_nonce), exporter_secret_(exporter_secret) {}
  std::array<uint8_t, 12> nonce() const;

  Aead aead_;
  SecretArray<12> base_nonce_;
  SecretArray<32> exporter_secret_;
  uint64_t seq_ = 0;
};

// The base-mode key schedule from a KEM shared secret.
std::expected<HpkeContext, HpkeError> hpke_key_schedule(ByteView shared_secret, ByteView info);

struct HpkeSender {
  std::array<uint8_t, 32> enc;  // the encapsulated key to send along
  HpkeContext context;
};

// SetupBaseS with a fresh ephemeral key from 32 random bytes.
std::expected<HpkeSender, HpkeError> hpke_setup_base_sender(ByteView recipient_public, ByteView info);
// The same with the ephemeral key derived from `ikm_e` (deterministic; tests).
std::expected<HpkeSender, HpkeError> hpke_setup_base_sender_with(ByteView recipient_public, ByteView info,
                                                                 ByteView ikm_e);
// SetupBaseR.
std::expected<HpkeContext, HpkeError> hpke_setup_base_recipient(ByteView enc, const SecretArray<32>& recipient_secret,
                                                                ByteView info);

}  // namespace qv::crypto
