/*
 * Seals and opens a run of records, taking each nonce from an IV and a 64-bit counter. Both
 * seal_next_gather and open_next ratchet the keys if due, take the next nonce, run the AEAD and
 * count the record on success. They share one counter, so sealing and opening on the same object
 * would use up each other's positions. Nothing here signals a counter or a ratchet, so both ends
 * must handle the records in the same order.
 */
#include "core/crypto/aead/record_cipher.h"

#include <algorithm>
#include <limits>

#include "core/crypto/aead/kdf.h"
#include "tools/log/log.h"

namespace qv::crypto {

namespace {
constexpr std::string_view kTarget = "quillvane_core::crypto::chacha";

AeadState keyed_or_stop(DataCipher cipher, const KeySlot& key, std::string_view stop_text) {
  auto st = new_aead_cipher(cipher, key);
  if (!st) stop_on_impossible(stop_text, st.error().debug());
  return std::move(*st);
}

std::string hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}
}  // namespace

// The first key also serves as the traffic secret from which the first ratchet derives. A legacy
// request has no effect with ciphers other than ChaCha20-Poly1305.
RecordCipher::RecordCipher(DataCipher cipher, const KeySlot& key, const KeySlot& iv, bool legacy_request)
    : cipher_(cipher),
      aead_(keyed_or_stop(cipher, key, kStopAeadKey)),
      iv_(iv),
      nonce_len_(suite_nonce_len(cipher)),
      traffic_secret_(key),
      legacy_(legacy_request && cipher == DataCipher::ChaCha20Poly1305) {}

std::expected<NonceSlot, AeadError> RecordCipher::next_record_nonce() {
  // The largest counter value is refused, not used, so the increment below cannot wrap to 0 and
  // repeat a nonce.
  if (counter_ == std::numeric_limits<uint64_t>::max()) return std::unexpected(AeadError{AeadError::Kind::NonceExhausted});
  NonceSlot n = xor_packet_number_nonce(iv_, counter_, cipher_);
  ++counter_;
  return n;
}

// Derives the next secret from the current one, then the key and IV from that next secret. The
// labels are inputs to the derivation, so changing one yields keys the other end does not have.
void RecordCipher::ratchet_stream_keys() {
  const HkdfPrk secret(traffic_secret_);
  KeySlot next = secret.expand<32>("quvo-stream-ratchet-next");
  const HkdfPrk from_next(next);
  KeySlot key, iv;
  switch (cipher_) {
    case DataCipher::Aegis256X4:
      key = from_next.expand_into_slot("quvo-stream-aegis256x4-key", 32);
      iv = from_next.expand_into_slot("quvo-stream-aegis256x4-nonce", 32);
      break;
    case DataCipher::Aegis128L:
      key = from_next.expand_into_slot("quvo-stream-aegis128l-key", 16);
      iv = from_next.expand_into_slot("quvo-stream-aegis128l-nonce", 16);
      break;
    default:
      key = from_next.expand_into_slot("quvo-stream-aead-key", 32);
      iv = from_next.expand_into_slot("quvo-stream-aead-iv", 12);
      break;
  }
  aead_ = keyed_or_stop(cipher_, key, kStopAeadRekey);
  iv_ = iv;  // the assignment wipes the old value first
  // Restarting at 0 is allowed only because the key has just been replaced; under the old key it
  // would repeat nonces.
  counter_ = 0;
  nonce_len_ = suite_nonce_len(cipher_);
  traffic_secret_ = next;
  records_since_ratchet_ = 0;
}

std::expected<void, AeadError> RecordCipher::seal_next(MutByteView plaintext, std::span<uint8_t, kTagLen> tag) {
  return seal_next_to(plaintext, plaintext, tag);
}

std::expected<void, AeadError> RecordCipher::seal_next_gather(std::span<const ByteView> pieces, MutByteView out,
                                                              std::span<uint8_t, kTagLen> tag) {
  // Must come before the nonce is taken, because a ratchet replaces the IV and resets the counter.
  if (ratchet_due()) ratchet_stream_keys();
  const uint64_t counter = counter_;
  auto nonce = next_record_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  // The counter has already moved on, so a failed seal uses up its nonce and a further attempt
  // gets a new one.
  auto r = seal_gather(aead_, *nonce, associated_data(*nonce), pieces, out, tag);
  if (!r) {
    QV_ERROR(kTarget, "AEAD encryption failure", {"counter", counter}, {"nonce", hex({nonce->data(), nonce_len_})},
             {"len", out.size()}, {"error", r.error().debug()});
    return r;
  }
  QV_TRACE(kTarget, "Encryption successful", {"counter", counter}, {"nonce", hex({nonce->data(), nonce_len_})},
           {"len", out.size()});
  ++records_since_ratchet_;
  return {};
}

std::expected<size_t, AeadError> RecordCipher::open_next(MutByteView sealed) {
  if (ratchet_due()) ratchet_stream_keys();
  const uint64_t counter = counter_;
  auto nonce = next_record_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  // Kept for the failure log; the open zeroes the plaintext area.
  const size_t prefix_len = sealed.size() < 8 ? sealed.size() : 8;
  uint8_t prefix[8];
  std::copy_n(sealed.data(), prefix_len, prefix);
  auto r = open_in_place(aead_, *nonce, associated_data(*nonce), sealed);
  if (!r) {
    // Puts the position back so that a bad record does not shift the ones after it: failing at
    // counter 7 had moved it to 8, and the next open uses 7 again. A ratchet done at the top of
    // this call stays in force.
    counter_ = counter;
    QV_ERROR(kTarget, "AEAD decryption failure! Verification failed or data malformed", {"counter", counter},
             {"nonce", hex({nonce->data(), nonce_len_})}, {"len", sealed.size()},
             {"prefix", hex({prefix, prefix_len})}, {"error", r.error().debug()});
    return r;
  }
  QV_TRACE(kTarget, "Decryption successful", {"counter", counter}, {"nonce", hex({nonce->data(), nonce_len_})},
           {"len", sealed.size()});
  ++records_since_ratchet_;
  return r;
}

}  // namespace qv::crypto
