/*
 * Derives HPKE keys and runs the message contexts built from them. Both setup paths perform an
 * X25519 exchange, bind its result to enc and the recipient's public key, and hand the shared
 * secret to hpke_key_schedule, which yields the AEAD key, base nonce and exporter secret. The two
 * sides agree only if these inputs and info match byte for byte. Each context then counts its
 * messages, so they must be opened in the order they were sealed, while exporting leaves the
 * counter alone.
 */
#include "core/crypto/hpke.h"

#include <cstdlib>

namespace qv::crypto {

namespace {

// KEM steps and later steps mix in different suite bytes, which keeps their derivations apart.
// Changing a byte in either changes the keys derived with it.
constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersion = "HPKE-v1";

// Labelled inputs are short but may carry secrets (the DH output), so the
// scratch buffer is a SecretBytes.
SecretBytes labelled(ByteView prefix, ByteView suite, std::string_view label, ByteView rest) {
  // The size must be the exact sum, because put writes through a raw pointer with no bounds check.
  // Expanding "key" takes 2 + 7 + 10 + 3 + 65 = 87 bytes.
  SecretBytes b(prefix.size() + kVersion.size() + suite.size() + label.size() + rest.size());
  uint8_t* p = b.data();
  auto put = [&p](ByteView v) {
    if (!v.empty()) std::copy(v.begin(), v.end(), p);
    p += v.size();
  };
  put(prefix);
  put(as_bytes(kVersion));
  put(suite);
  put(as_bytes(label));
  put(rest);
  return b;
}

SecretArray<32> labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  SecretBytes in = labelled({}, suite, label, ikm);
  return hkdf_extract(salt, in.view());
}

void labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info, MutByteView out) {
  // The output length leads the input, high byte first, so a 12-byte output starts from 00 0c and
  // is no prefix of a 32-byte one. Two bytes suffice because HKDF stops at 255*32 = 8160.
  const uint8_t len[2] = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
  SecretBytes in = labelled(len, suite, label, info);
  hkdf_expand(prk, in.view(), out);
}

SecretArray<32> extract_and_expand(ByteView dh, ByteView kem_context) {
  SecretArray<32> prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  SecretArray<32> shared;
  labeled_expand(kKemSuite, prk.view(), "shared_secret", kem_context, shared.mut());
  return shared;
}

std::expected<HpkeSender, HpkeError> setup_sender(ByteView pk_r, ByteView info, const HpkeKeyPair& eph) {
  // This must precede the copy below, since kem_context has exactly 32 bytes left for this key.
  if (pk_r.size() != 32) return std::unexpected(HpkeError::BadKey);
  auto dh = x25519(eph.secret, pk_r);
  if (!dh) return std::unexpected(HpkeError::BadKey);
  uint8_t kem_context[64];
  // The order is enc, then recipient key. The recipient fills its buffer the same way, or the
  // shared secrets would differ.
  std::copy(eph.public_key.begin(), eph.public_key.end(), kem_context);
  std::copy(pk_r.begin(), pk_r.end(), kem_context + 32);
  SecretArray<32> shared = extract_and_expand(dh->view(), kem_context);
  auto ctx = hpke_key_schedule(shared.view(), info);
  if (!ctx) return std::unexpected(ctx.error());
  return HpkeSender{eph.public_key, std::move(*ctx)};
}

}  // namespace

HpkeKeyPair hpke_derive_key_pair(ByteView ikm) {
  SecretArray<32> prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  HpkeKeyPair kp;
  // The secret is kept exactly as expanded, with no clamping at this point.
  labeled_expand(kKemSuite, prk.view(), "sk", {}, kp.secret.mut());
  kp.public_key = x25519_public(kp.secret);
  return kp;
}

std::expected<HpkeContext, HpkeError> hpke_key_schedule(ByteView shared_secret, ByteView info) {
  // Layout: the mode at 0, psk_id_hash at 1 to 32 and info_hash at 33 to 64.
  uint8_t context[65];
  context[0] = 0x00;  // mode_base
  SecretArray<32> psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  SecretArray<32> info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  std::copy(psk_id_hash.array().begin(), psk_id_hash.array().end(), context + 1);
  std::copy(info_hash.array().begin(), info_hash.array().end(), context + 33);
  // The shared secret enters as the salt, and the key material is empty because base mode has no
  // pre-shared key.
  SecretArray<32> secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  SecretArray<32> key;
  SecretArray<12> base_nonce;
  SecretArray<32> exporter;
  // All three outputs come from one secret and one context, so the labels are what keep them
  // independent.
  labeled_expand(kHpkeSuite, secret.view(), "key", context, key.mut());
  labeled_expand(kHpkeSuite, secret.view(), "base_nonce", context, base_nonce.mut());
  labeled_expand(kHpkeSuite, secret.view(), "exp", context, exporter.mut());
  return HpkeContext(Aead(AeadAlg::ChaCha20Poly1305, key.view()), base_nonce, exporter);
}

std::array<uint8_t, 12> HpkeContext::nonce() const {
  std::array<uint8_t, 12> n = base_nonce_.array();
  // XORs the counter, high byte first, into the last 8 of 12 bytes. For seq_ 256, i = 0 changes
  // nothing and i = 1 XORs 0x01 into n[10].
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

std::expected<std::vector<uint8_t>, HpkeError> HpkeContext::seal(ByteView aad, ByteView pt) {
  // Stopping here keeps seq_ from wrapping to 0, which would repeat a nonce under the same key.
  if (seq_ == UINT64_MAX) return std::unexpected(HpkeError::MessageLimit);
  std::vector<uint8_t> out(pt.size() + kAeadTagLen);
  if (!pt.empty()) std::copy(pt.begin(), pt.end(), out.begin());
  auto n = nonce();
  // Encrypts in place and puts the tag right behind, so 29 bytes of plaintext become 45.
  aead_.seal(n, aad, MutByteView(out.data(), pt.size()), std::span<uint8_t, 16>(out.data() + pt.size(), 16));
  ++seq_;
  return out;
}

std::expected<std::vector<uint8_t>, HpkeError> HpkeContext::open(ByteView aad, ByteView ct) {
  // Must come before the subtraction, which would wrap for a shorter input. Exactly 16 bytes pass
  // and stand for an empty plaintext.
  if (ct.size() < kAeadTagLen) return std::unexpected(HpkeError::OpenFailed);
  if (seq_ == UINT64_MAX) return std::unexpected(HpkeError::MessageLimit);
  const size_t n_pt = ct.size() - kAeadTagLen;
  std::vector<uint8_t> out(ct.begin(), ct.begin() + static_cast<std::ptrdiff_t>(n_pt));
  auto n = nonce();
  if (!aead_.open(n, aad, out, std::span<const uint8_t, 16>(ct.data() + n_pt, 16)))
    return std::unexpected(HpkeError::OpenFailed);
  // Reached only once the tag has verified, so after a forgery the genuine message still meets the
  // nonce it was sealed with.
  ++seq_;
  return out;
}

void HpkeContext::export_secret(ByteView exporter_context, MutByteView out) const {
  labeled_expand(kHpkeSuite, exporter_secret_.view(), "sec", exporter_context, out);
}

std::expected<HpkeSender, HpkeError> hpke_setup_base_sender(ByteView recipient_public, ByteView info) {
  SecretArray<32> ikm;
  random_bytes(ikm.mut());
  return setup_sender(recipient_public, info, hpke_derive_key_pair(ikm.view()));
}

std::expected<HpkeSender, HpkeError> hpke_setup_base_sender_with(ByteView recipient_public, ByteView info,
                                                                 ByteView ikm_e) {
  return setup_sender(recipient_public, info, hpke_derive_key_pair(ikm_e));
}

std::expected<HpkeContext, HpkeError> hpke_setup_base_recipient(ByteView enc, const SecretArray<32>& recipient_secret,
                                                                ByteView info) {
  if (enc.size() != 32) return std::unexpected(HpkeError::BadKey);
  auto dh = x25519(recipient_secret, enc);
  if (!dh) return std::unexpected(HpkeError::BadKey);
  // Recomputed from the secret, so it cannot disagree with the key used in the exchange. It must
  // equal the public key the sender was given.
  auto pk_r = x25519_public(recipient_secret);
  uint8_t kem_context[64];
  std::copy(enc.begin(), enc.end(), kem_context);
  std::copy(pk_r.begin(), pk_r.end(), kem_context + 32);
  SecretArray<32> shared = extract_and_expand(dh->view(), kem_context);
  return hpke_key_schedule(shared.view(), info);
}

}  // namespace qv::crypto
