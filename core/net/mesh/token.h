#pragma once
// Mesh admission tokens: "v1.<payload>.<signature>", a JSON Claims payload
// and an Ed25519 signature over its exact bytes, both in unpadded URL-safe
// base64. Nodes only verify tokens; issuing happens elsewhere.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace qv::mesh {

inline constexpr size_t kMaxTokenLen = 1024;

enum class MeshRole : uint8_t { Client = 0, Relay = 1, Bridge = 2, Exit = 3 };

struct Claims {
  std::optional<std::string> user_id;  // absent or null for blind tokens
  MeshRole role = MeshRole::Client;
  uint64_t issued_at_ms = 0;
  uint64_t expires_at_ms = 0;
  std::array<uint8_t, 16> nonce{};
  bool blind = false;
  friend bool operator==(const Claims&, const Claims&) = default;
};

// Object form (unknown keys ignored) or the six-element array form. Any key
// given twice, a wrong type or anything but white space after the value fails.
std::optional<Claims> parse_claims(std::string_view json);

// True only for a well-formed, correctly signed, currently valid bridge token.
bool verify_bridge_token(std::string_view token, std::span<const uint8_t, 32> trusted_key);
// As above at a given time; no time means the clock read before 1970.
bool verify_bridge_token_at(std::string_view token, std::span<const uint8_t, 32> trusted_key,
                            std::optional<WallMs> now);

// Builds "v1.<payload>.<signature>" over the payload bytes as given.
std::string sign_token(std::string_view payload, std::span<const uint8_t, 32> seed);

}  // namespace qv::mesh
