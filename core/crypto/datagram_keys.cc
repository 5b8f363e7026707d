/*
 * Turns one session secret into datagram keys by HKDF-Expand, using a different label for each
 * output so that none reveals another. derive_datagram_keys runs first and seeds both chains;
 * epoch_keys_for_chain reads a chain without changing it, and advance_epoch replaces the chain key
 * before deriving again. Both peers must use identical labels, so editing one changes the keys and
 * breaks agreement.
 */
#include "core/crypto/datagram_keys.h"

#include "core/crypto/aead/kdf.h"

namespace qv::crypto {

std::string_view datagram_shape_word(DatagramShape shape) {
  switch (shape) {
    case DatagramShape::Base: return "base";
    case DatagramShape::Quic: return "quic";
    case DatagramShape::WebRtc: return "webrtc";
    case DatagramShape::Raw: return "raw";
  }
  // Reached only for a value outside the enumerators, which is then treated as Base.
  return "base";
}

std::vector<uint8_t> dgram_label(std::string_view name, DatagramShape shape) {
  const std::string_view word = datagram_shape_word(shape);
  std::vector<uint8_t> label;
  // The 4 is one separator plus three trailing zeros: "dgram-hp-c2s" with "webrtc" takes 12 + 6 +
  // 4 = 22 bytes.
  label.reserve(name.size() + word.size() + 4);
  label.insert(label.end(), name.begin(), name.end());
  label.push_back(0);
  label.insert(label.end(), word.begin(), word.end());
  label.insert(label.end(), {0, 0, 0});
  return label;
}

DatagramKeys derive_datagram_keys(const SessionPrk& prk, DatagramShape shape) {
  const HkdfPrk h(prk.prk);
  DatagramKeys k;
  // This label carries no shape word, so the token is the same for all shapes and can be had from
  // the base keys alone.
  const SecretArray<16> token = h.expand<16>("dgram-leg-token");
  std::copy(token.view().begin(), token.view().end(), k.leg_token.begin());
  k.c2s.chain_key = h.expand<32>(ByteView(dgram_label("dgram-chain-c2s", shape)));
  k.s2c.chain_key = h.expand<32>(ByteView(dgram_label("dgram-chain-s2c", shape)));
  k.hp_c2s = h.expand<32>(ByteView(dgram_label("dgram-hp-c2s", shape)));
  k.hp_s2c = h.expand<32>(ByteView(dgram_label("dgram-hp-s2c", shape)));
  // Both directions share the negotiated cipher; their epochs keep the initial 0.
  k.c2s.cipher = k.s2c.cipher = prk.data_cipher;
  return k;
}

DatagramKeys derive_client_datagram_keys(const SessionPrk& prk) { return derive_datagram_keys(prk, DatagramShape::Base); }

// Expansion is one-way, so a later chain key does not give back an earlier one.
SecretArray<32> ratchet_chain_key(const SecretArray<32>& chain_key) {
  return HkdfPrk(chain_key).expand<32>("dgram-epoch-next");
}

EpochKeys derive_epoch_keys(const SecretArray<32>& chain_key, uint8_t epoch, DataCipher cipher) {
  const HkdfPrk h(chain_key);
  EpochKeys e;
  e.cipher = cipher;
  e.epoch = epoch;
  switch (cipher) {
    case DataCipher::Aegis256X4:
      e.key = h.expand_into_slot("dgram-aegis256x4-epoch-key", 32);
      e.iv = h.expand_into_slot("dgram-aegis256x4-epoch-nonce", 32);
      break;
    case DataCipher::Aegis128L:
      e.key = h.expand_into_slot("dgram-aegis128l-epoch-key", 16);
      e.iv = h.expand_into_slot("dgram-aegis128l-epoch-nonce", 16);
      break;
    // These three share labels and lengths, so one chain key gives them identical key and salt
    // bytes; AES-128-GCM gets 32 key bytes as well.
    case DataCipher::ChaCha20Poly1305:
    case DataCipher::Aes128Gcm:
    case DataCipher::Aes256Gcm:
      e.key = h.expand_into_slot("dgram-epoch-key", 32);
      e.iv = h.expand_into_slot("dgram-epoch-salt", 12);
      break;
  }
  return e;
}

EpochKeys epoch_keys_for_chain(const ChainState& chain) {
  return derive_epoch_keys(chain.chain_key, chain.epoch, chain.cipher);
}

EpochKeys advance_epoch(ChainState& chain) {
  chain.chain_key = ratchet_chain_key(chain.chain_key);  // assignment wipes the old key
  // The sum is computed as int, so 255 becomes 256 and the cast brings it to 0. Key and epoch must
  // both be updated before the derivation below reads them.
  chain.epoch = static_cast<uint8_t>(chain.epoch + 1);
  return epoch_keys_for_chain(chain);
}

}  // namespace qv::crypto
