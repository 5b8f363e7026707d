#pragma once
// Key schedule of a datagram leg. The session PRK of a leg handshake feeds a
// leg token, one chain key and one header-protection key per direction; each
// chain key yields the AEAD key and IV of one epoch and ratchets into the
// next epoch's chain key. Everything here is a pure function of its input;
// key material wipes itself when replaced or released.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/crypto/aead/suite.h"
#include "core/crypto/primitives.h"
#include "core/crypto/session/session_crypto.h"

namespace qv::crypto {

// The word mixed into chain and header-protection labels.
enum class DatagramShape : uint8_t { Base = 0, Quic = 1, WebRtc = 2, Raw = 3 };
std::string_view datagram_shape_word(DatagramShape shape);  // "base", "quic", "webrtc", "raw"

// Which way a datagram travels. The client seals ClientToServer and opens
// ServerToClient; an accepting peer does the opposite.
enum class DatagramDirection : uint8_t { ClientToServer, ServerToClient };

inline constexpr size_t kLegTokenLen = 16;
using LegToken = std::array<uint8_t, kLegTokenLen>;

// One direction's chain: advances one epoch at a time.
struct ChainState {
  DataCipher cipher = DataCipher::ChaCha20Poly1305;
  SecretArray<32> chain_key;
  uint8_t epoch = 0;
};

struct DatagramKeys {
  ChainState c2s;
  ChainState s2c;
  LegToken leg_token{};
  SecretArray<32> hp_c2s;
  SecretArray<32> hp_s2c;

  ChainState& chain(DatagramDirection d) { return d == DatagramDirection::ClientToServer ? c2s : s2c; }
  const ChainState& chain(DatagramDirection d) const { return d == DatagramDirection::ClientToServer ? c2s : s2c; }
  const SecretArray<32>& hp(DatagramDirection d) const { return d == DatagramDirection::ClientToServer ? hp_c2s : hp_s2c; }
};

// Key and IV (or nonce) of one epoch in 32-byte slots; unused bytes are zero.
struct EpochKeys {
  DataCipher cipher = DataCipher::ChaCha20Poly1305;
  uint8_t epoch = 0;
  KeySlot key;
  KeySlot iv;
};

DatagramKeys derive_datagram_keys(const SessionPrk& prk, DatagramShape shape);
// The "base" keys; callers want the leg token.
DatagramKeys derive_client_datagram_keys(const SessionPrk& prk);

// name, 0x00, shape word, 0x00 0x00 0x00.
std::vector<uint8_t> dgram_label(std::string_view name, DatagramShape shape);

SecretArray<32> ratchet_chain_key(const SecretArray<32>& chain_key);
// The epoch byte is recorded, not mixed in.
EpochKeys derive_epoch_keys(const SecretArray<32>& chain_key, uint8_t epoch, DataCipher cipher);
EpochKeys epoch_keys_for_chain(const ChainState& chain);
// Ratchets the chain (old key wiped), bumps its epoch (wrapping) and returns
// the new epoch's keys.
EpochKeys advance_epoch(ChainState& chain);

}  // namespace qv::crypto
