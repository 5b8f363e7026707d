#pragma once
// RecordCipher: one direction of a TCP leg's record protection. Record n
// since the last ratchet uses iv XOR n (8 big-endian bytes) in the suite's
// last 8 nonce bytes. Except under ChaCha20-Poly1305, keys are ratcheted
// every 2^20 records, identically on both ends. A failed open consumes no
// nonce.

#include <cstdint>
#include <expected>
#include <span>

#include "core/crypto/aead/suite.h"

namespace qv::crypto {

inline constexpr uint64_t kRatchetInterval = uint64_t{1} << 20;

class RecordCipher {
 public:
  // new_record_cipher: traffic secret starts as the key slot itself; legacy
  // mode (nonce as associated data) only under ChaCha20-Poly1305.
  RecordCipher(DataCipher cipher, const KeySlot& key, const KeySlot& iv, bool legacy_request);
  RecordCipher(RecordCipher&&) noexcept = default;
  RecordCipher& operator=(RecordCipher&&) noexcept = default;

  // iv with the counter XORed in; then counter += 1. NonceExhausted at 2^64 - 1.
  std::expected<NonceSlot, AeadError> next_record_nonce();
  // Renews key, iv and traffic secret; counter and records_since_ratchet -> 0.
  void ratchet_stream_keys();
  bool ratchet_due() const {
    return cipher_ != DataCipher::ChaCha20Poly1305 && records_since_ratchet_ >= kRatchetInterval;
  }

  // One record: ratchet when due, take the nonce, seal in place, count it.
  std::expected<void, AeadError> seal_next(MutByteView plaintext, std::span<uint8_t, kTagLen> tag);
  // The same, encrypting `in` into `out` (same size; the same bytes or disjoint).
  std::expected<void, AeadError> seal_next_to(ByteView in, MutByteView out, std::span<uint8_t, kTagLen> tag) {
    return seal_next_gather(std::span<const ByteView>(&in, 1), out, tag);
  }
  // The same over the concatenation of `pieces`, written to `out` (sized to
  // their total); each piece lies outside `out` or exactly where its own
  // ciphertext goes.
  std::expected<void, AeadError> seal_next_gather(std::span<const ByteView> pieces, MutByteView out,
                                                  std::span<uint8_t, kTagLen> tag);
  // One record ([ciphertext | tag]): ratchet when due, take the nonce, open in
  // place, count it; returns the plaintext length. On failure the counter is
  // put back, so the same record could still open later.
  std::expected<size_t, AeadError> open_next(MutByteView sealed);

  DataCipher data_cipher() const { return cipher_; }
  bool legacy() const { return legacy_; }
  uint64_t counter() const { return counter_; }
  uint64_t records_since_ratchet() const { return records_since_ratchet_; }
  size_t nonce_len() const { return nonce_len_; }
  const KeySlot& iv() const { return iv_; }
  const AeadState& aead() const { return aead_; }

  // Test hook: start the sequence elsewhere (e.g. near the ratchet edge).
  void set_counters_for_test(uint64_t counter, uint64_t records_since_ratchet) {
    counter_ = counter;
    records_since_ratchet_ = records_since_ratchet;
  }

 private:
  ByteView associated_data(const NonceSlot& nonce) const {
    return legacy_ ? ByteView(nonce.data(), 12) : ByteView();
  }

  DataCipher cipher_;
  AeadState aead_;
  KeySlot iv_;
  uint64_t counter_ = 0;
  size_t nonce_len_;
  KeySlot traffic_secret_;
  uint64_t records_since_ratchet_ = 0;
  bool legacy_;
};

}  // namespace qv::crypto
