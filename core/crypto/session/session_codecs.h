#pragma once
// From a finished key schedule to a leg's record codecs, and the first
// encrypted record the client sends (the authentication frame).

#include <expected>
#include <string_view>

#include "base/bytes.h"
#include "core/crypto/aead/record_cipher.h"
#include "core/crypto/session/session_crypto.h"
#include "core/quvo/codec.h"

namespace qv::crypto {

// One record cipher per direction: first client to server, second server to
// client.
struct RecordCipherPair {
  RecordCipher first;
  RecordCipher second;
};

// Both ciphers with zero placeholder keys. legacy_request: version below 4.
RecordCipherPair new_record_cipher_pair(DataCipher cipher, bool legacy_request);

// Replaces the first cipher with one for the client key and IV and the
// second with one for the server key and IV; the key copies are wiped when
// the arguments go.
void install_session_keys(RecordCipherPair& pair, KeySlot client_key, KeySlot client_iv, KeySlot server_key,
                          KeySlot server_iv);

struct SessionCodecs {
  quvo::RxCodec rx;
  quvo::TxCodec tx;
};

// The codecs of the state's side once its keys are derived: the client sends
// under the client keys and reads under the server keys, the answering side
// the other way round. Both carry the state's auth key.
SessionCodecs new_session_codecs(const SessionCrypto& state);
SessionCodecs new_session_codecs_with_ladder(const SessionCrypto& state, quvo::SizeLadder ladder);

// The same from the parts, for a side holding only keys and cipher.
SessionCodecs session_codecs_from_keys(uint8_t role, const SessionKeys& keys, DataCipher cipher, bool legacy,
                                       const SecretArray<32>& auth_key, quvo::SizeLadder ladder);

// One Heartbeat frame on stream 0 with `text` as payload, sealed.
std::expected<Bytes, quvo::TlsError> send_auth_frame(quvo::TxCodec& codec, std::string_view text);

}  // namespace qv::crypto
