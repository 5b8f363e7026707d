/*
 * Turns the two configured hexadecimal node keys into handshake key material and makes random
 * session ids.
 */
#include "core/net/connection/runtime/peer_connect.h"

#include <fmt/format.h>

#include "base/random.h"
#include "core/crypto/session/hex_key.h"

namespace qv::net {

crypto::StaticKeyMaterial NodeKeys::static_key() const {
  return crypto::static_key_from_node_keys(node_secret, std::span<const uint8_t, 32>(static_public.data(), 32));
}

std::expected<NodeKeys, TunnelError> parse_node_keys(std::string_view node_secret_text,
                                                     std::string_view static_public_text) {
  auto secret = crypto::parse_hex_key32(kNodeSecretSetting, node_secret_text);
  // Returning here means the public key text is not looked at when the secret is bad.
  if (!secret) return std::unexpected(secret.error());
  auto pub = crypto::parse_hex_key32(kStaticPublicSetting, static_public_text);
  if (!pub) return std::unexpected(pub.error());
  return NodeKeys{std::move(*secret), std::move(*pub)};
}

std::string new_session_id() {
  const uint64_t a = random_u64();
  const uint64_t b = random_u64();
  // Padding each half to 16 digits keeps the length fixed: a half of 1 prints as fifteen zeros and
  // a 1.
  return fmt::format("{:016x}{:016x}", a, b);
}

}  // namespace qv::net
