/*
 * Pins the datagram key schedule: label layout, which outputs depend on the shape word, how many
 * bytes each cipher fills, and how a chain moves to its next epoch. The tests start from fixed
 * secrets and mostly compare derived values with each other, expecting equality where inputs are
 * shared and difference where labels or secrets differ. The leg token is also recomputed directly
 * with hkdf_expand.
 */
#include "core/crypto/datagram_keys.h"

#include <gtest/gtest.h>

#include "base/testing/hex.h"

namespace qv::crypto {
namespace {

// Fills the PRK with consecutive bytes from fill, 0x5a to 0x79 by default. A different fill stands
// for a different session.
SessionPrk prk_of(DataCipher c, uint8_t fill = 0x5a) {
  SessionPrk p;
  p.data_cipher = c;
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(fill + i);
  p.prk = SecretArray<32>(b);
  return p;
}

TEST(DatagramKeys, LabelCarriesNameWordAndThreeZeroes) {
  const auto label = dgram_label("dgram-chain-c2s", DatagramShape::Quic);
  // 15 bytes of name, 1 separator, 4 of "quic" and 3 zeros.
  ASSERT_EQ(label.size(), 23u);
  EXPECT_EQ(qv::testing::to_hex(label), qv::testing::to_hex(std::string_view("dgram-chain-c2s")) + "00" +
                                  qv::testing::to_hex(std::string_view("quic")) + "000000");
  EXPECT_EQ(dgram_label("x", DatagramShape::Base).size(), 1u + 1 + 4 + 3);
}

TEST(DatagramKeys, TokenIsSharedAcrossWordsWhileChainAndHpKeysAreNot) {
  const SessionPrk p = prk_of(DataCipher::Aes256Gcm);
  const DatagramKeys base = derive_client_datagram_keys(p);
  // The token is the bare HKDF-Expand of its label over the session PRK.
  std::array<uint8_t, 16> token{};
  hkdf_expand(p.prk.view(), as_bytes("dgram-leg-token"), token);
  EXPECT_EQ(base.leg_token, token);
  // Base is left out because it is what the others are compared with.
  for (DatagramShape s : {DatagramShape::Quic, DatagramShape::WebRtc, DatagramShape::Raw}) {
    SCOPED_TRACE(datagram_shape_word(s));
    const DatagramKeys k = derive_datagram_keys(p, s);
    EXPECT_EQ(k.leg_token, base.leg_token);
    EXPECT_FALSE(k.c2s.chain_key == base.c2s.chain_key);
    EXPECT_FALSE(k.s2c.chain_key == base.s2c.chain_key);
    EXPECT_FALSE(k.hp_c2s == base.hp_c2s);
    EXPECT_FALSE(k.hp_s2c == base.hp_s2c);
    // The two directions must not share a chain key, or both peers would seal under the same epoch
    // keys.
    EXPECT_FALSE(k.c2s.chain_key == k.s2c.chain_key);
    EXPECT_EQ(k.c2s.cipher, DataCipher::Aes256Gcm);
    EXPECT_EQ(k.s2c.epoch, 0);
  }
  // Another PRK must give another token; otherwise a constant would pass the equality checks
  // above.
  EXPECT_NE(derive_client_datagram_keys(prk_of(DataCipher::Aes256Gcm, 0x11)).leg_token, base.leg_token);
}

TEST(DatagramKeys, EpochKeysFillOnlyTheSuitesLengths) {
  struct Case {
    DataCipher cipher;
    size_t key_len, iv_len;
  };
  const SecretArray<32> chain(qv::testing::from_hex_array<32>("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));
  for (const Case& c : {Case{DataCipher::ChaCha20Poly1305, 32, 12}, Case{DataCipher::Aes128Gcm, 32, 12},
                        Case{DataCipher::Aes256Gcm, 32, 12}, Case{DataCipher::Aegis128L, 16, 16},
                        Case{DataCipher::Aegis256X4, 32, 32}}) {
    SCOPED_TRACE(data_cipher_name(c.cipher));
    const EpochKeys e = derive_epoch_keys(chain, 3, c.cipher);
    EXPECT_EQ(e.epoch, 3);
    // Starts at the suite's own length, so it checks the unused tail and does nothing for 32-byte
    // keys. AEGIS-128L, for instance, has bytes 16 to 31 checked.
    for (size_t i = c.key_len; i < 32; ++i) EXPECT_EQ(e.key.data()[i], 0) << i;
    for (size_t i = c.iv_len; i < 32; ++i) EXPECT_EQ(e.iv.data()[i], 0) << i;
    // Shows that the key really reaches its full length. Two bytes are combined because a single
    // derived byte can be zero by chance, about once in 256.
    EXPECT_NE(e.key.data()[c.key_len - 1] | e.key.data()[c.key_len - 2], 0);
    // The epoch byte is recorded, not mixed in.
    EXPECT_TRUE(derive_epoch_keys(chain, 200, c.cipher).key == e.key);
  }
  // AES-128-GCM and AES-256-GCM expand the same labels.
  EXPECT_TRUE(derive_epoch_keys(chain, 0, DataCipher::Aes128Gcm).key ==
              derive_epoch_keys(chain, 0, DataCipher::ChaCha20Poly1305).key);
  // The AEGIS suites use labels of their own.
  EXPECT_FALSE(derive_epoch_keys(chain, 0, DataCipher::Aegis256X4).key ==
               derive_epoch_keys(chain, 0, DataCipher::Aes256Gcm).key);
}

TEST(DatagramKeys, AdvanceEpochRatchetsTheChainAndWrapsTheEpochByte) {
  ChainState chain;
  chain.cipher = DataCipher::Aegis128L;
  chain.chain_key = derive_client_datagram_keys(prk_of(DataCipher::Aegis128L)).s2c.chain_key;
  // The highest value of the byte, so one advance exercises the wrap to 0.
  chain.epoch = 255;
  // Copied before advancing, since advance_epoch overwrites the chain key in place and the old one
  // is needed for the comparisons below.
  const SecretArray<32> old_key = chain.chain_key;
  const EpochKeys before = epoch_keys_for_chain(chain);
  const EpochKeys after = advance_epoch(chain);
  EXPECT_EQ(chain.epoch, 0);
  EXPECT_EQ(after.epoch, 0);
  EXPECT_TRUE(chain.chain_key == ratchet_chain_key(old_key));
  EXPECT_FALSE(chain.chain_key == old_key);
  // The returned keys must come from the new chain key; deriving before the ratchet would return
  // the old epoch's key and fail here.
  EXPECT_TRUE(after.key == derive_epoch_keys(chain.chain_key, 0, DataCipher::Aegis128L).key);
  EXPECT_FALSE(after.key == before.key);
  EXPECT_FALSE(after.iv == before.iv);
}

}  // namespace
}  // namespace qv::crypto
