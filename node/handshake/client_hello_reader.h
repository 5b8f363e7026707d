#pragma once
// The answering side's view of a ClientHello: the record, the handshake
// message's fields, the extensions, and the one real X25519 share among the
// GREASE and look-alike shares of the key_share extension.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/session/hello_reader.h"
#include "core/crypto/session/session_crypto.h"
#include "core/quvo/recv_buffer.h"

namespace qv::responder {

struct ClientHelloInfo {
  uint16_t record_version = 0;
  uint16_t legacy_version = 0;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  std::vector<uint16_t> cipher_suites;
  std::vector<crypto::HelloExtension> extensions;
  std::optional<std::array<uint8_t, 32>> x25519_share;
  std::optional<std::string> server_name;
};

// Ok(nullopt): the record is incomplete and nothing was consumed. Errors are
// plain texts: the answering side only needs to know why it gave up.
std::expected<std::optional<ClientHelloInfo>, std::string> read_client_hello(quvo::RecvBuffer& buf);

// The first group 0x001d entry with a 32-byte key in a key_share body (u16
// list length, then group, key length, key); none when absent or malformed.
std::optional<std::array<uint8_t, 32>> find_x25519_share(std::span<const uint8_t> key_share_body);

// What the 32-byte session id field says. Preference and route bytes are
// read only where the version carries them.
struct SessionIdFields {
  uint8_t version = 0;
  crypto::CipherPreference preference = crypto::CipherPreference::Auto;
  crypto::RoutingPolicy routing;
  std::array<uint8_t, 16> tag{};
};

std::expected<SessionIdFields, std::string> read_session_id(std::span<const uint8_t> session_id);

}  // namespace qv::responder
