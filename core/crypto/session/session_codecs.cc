/*
 * Turns derived session keys into the receiving and sending codecs of one side, and seals the
 * first frame sent through them. The SessionCrypto overloads gather role, keys, cipher and auth
 * key and end in session_codecs_from_keys, which keys one cipher per direction and orders the two
 * by role. The state's keys must already be derived, because session_keys() aborts otherwise.
 */
#include "core/crypto/session/session_codecs.h"

#include <utility>
#include <vector>

#include "core/quvo/size_ladder.h"
#include "tools/log/log.h"

namespace qv::crypto {

RecordCipherPair new_record_cipher_pair(DataCipher cipher, bool legacy_request) {
  // Until install_session_keys replaces both members, the pair serves to carry the cipher and the
  // legacy choice.
  const KeySlot zero;
  return RecordCipherPair{RecordCipher(cipher, zero, zero, legacy_request),
                          RecordCipher(cipher, zero, zero, legacy_request)};
}

void install_session_keys(RecordCipherPair& pair, KeySlot client_key, KeySlot client_iv, KeySlot server_key,
                          KeySlot server_iv) {
  // Both settings are read before pair.first is overwritten and then used for both directions, so
  // the two members must have been made with the same settings.
  const DataCipher cipher = pair.first.data_cipher();
  const bool legacy = pair.first.legacy();
  pair.first = RecordCipher(cipher, client_key, client_iv, legacy);
  pair.second = RecordCipher(cipher, server_key, server_iv, legacy);
  QV_DEBUG("quillvane_core::crypto::session", "Cipher keys and IVs updated for both directions");
}

SessionCodecs session_codecs_from_keys(uint8_t role, const SessionKeys& keys, DataCipher cipher, bool legacy,
                                       const SecretArray<32>& auth_key, quvo::SizeLadder ladder) {
  RecordCipherPair pair = new_record_cipher_pair(cipher, legacy);
  install_session_keys(pair, keys.client_key, keys.client_iv, keys.server_key, keys.server_iv);
  // The cipher this side sends under goes first: the server keys for kRoleServer, the client keys
  // for any other role. Just one branch runs, so each cipher and the ladder are moved once.
  quvo::CodecPair codecs =
      role == kRoleServer
          ? quvo::new_codec_pair_with_ladder(std::move(pair.second), std::move(pair.first), auth_key, std::move(ladder))
          : quvo::new_codec_pair_with_ladder(std::move(pair.first), std::move(pair.second), auth_key, std::move(ladder));
  auto [rx, tx] = quvo::split_codecs(codecs);
  return SessionCodecs{std::move(rx), std::move(tx)};
}

SessionCodecs new_session_codecs_with_ladder(const SessionCrypto& state, quvo::SizeLadder ladder) {
  // Version 3 asks for the legacy form, version 4 does not.
  return session_codecs_from_keys(state.role(), state.session_keys(), state.data_cipher(), state.version() < 4,
                                  state.auth_key(), std::move(ladder));
}

SessionCodecs new_session_codecs(const SessionCrypto& state) {
  return new_session_codecs_with_ladder(state, quvo::new_size_ladder());
}

std::expected<Bytes, quvo::TlsError> send_auth_frame(quvo::TxCodec& codec, std::string_view text) {
  std::vector<quvo::OutboundFrame> batch;
  // The text is copied into the frame, so the caller's buffer need not outlive the call.
  batch.push_back({0, quvo::FrameType::Heartbeat, Bytes::copy_from(text)});
  return quvo::encode_frame_batch(codec, std::move(batch));
}

}  // namespace qv::crypto
