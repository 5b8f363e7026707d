#pragma once
// What a session start needs of the peer connect: the node key settings and
// a fresh session id.

#include <expected>
#include <string>
#include <string_view>

#include "core/crypto/primitives.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/error/tunnel_error.h"

namespace qv::net {

inline constexpr std::string_view kNodeSecretSetting = "quvo_secret";
inline constexpr std::string_view kStaticPublicSetting = "quvo_static_public";

// Both keys are wiped when dropped.
struct NodeKeys {
  crypto::SecretArray<32> node_secret;
  crypto::SecretArray<32> static_public;

  // The client's static key material for the handshake.
  crypto::StaticKeyMaterial static_key() const;
};

// The secret is checked first; the first failure is an "AUTH_FAILED" record.
std::expected<NodeKeys, TunnelError> parse_node_keys(std::string_view node_secret_text,
                                                     std::string_view static_public_text);

// 32 lower-case hexadecimal digits from 128 random bits.
std::string new_session_id();

}  // namespace qv::net
