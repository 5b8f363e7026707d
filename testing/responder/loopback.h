#pragma once
// A whole leg handshake in memory: the client steps as a leg runs them
// (hello, ChangeCipherSpec, ServerHello, cipher choice, key schedule,
// ChangeCipherSpec, codecs, authentication frame) against a
// HandshakeResponder. Gives both sides' codecs and key material, for tests
// that need a connected codec pair.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto/session/session_codecs.h"
#include "core/crypto/session/session_crypto.h"
#include "core/tlseng/hello_template.h"
#include "node/handshake/handshake_responder.h"

namespace qv::responder {

struct LoopbackClient {
  std::shared_ptr<const tls::HelloTemplate> hello_template;  // null: the default template
  std::string server_name = "cdn.example.net";
  std::optional<crypto::StaticKeyMaterial> static_key;
  crypto::CipherPreference preference = crypto::CipherPreference::Auto;
  crypto::RoutingPolicy routing;
  // Runs an older version's rules (set after the policy); none keeps the
  // version the state chose.
  std::optional<uint8_t> version;
  std::string auth_text = "0123456789abcdef0123456789abcdef:0:token";
};

struct LoopbackSide {
  crypto::SessionKeys keys;
  crypto::SessionPrk prk;
  crypto::SecretArray<32> auth_key;
  crypto::DataCipher data_cipher = crypto::DataCipher::ChaCha20Poly1305;
  uint8_t version = 0;
  bool legacy = false;
};

struct LoopbackHandshake {
  LoopbackSide client;
  LoopbackSide server;
  std::optional<SessionIdFields> announced;  // what the responder read from the session id
  std::string auth_text_seen;                // what the responder read from the first frame
  std::optional<crypto::SessionCodecs> client_codecs;
  std::optional<crypto::SessionCodecs> server_codecs;
};

// Client failures come back in the tunnel error's display form, responder
// failures with the prefix "responder: ".
std::expected<LoopbackHandshake, std::string> run_loopback_handshake(const LoopbackClient& client,
                                                                     ResponderConfig responder_config = {});

}  // namespace qv::responder
