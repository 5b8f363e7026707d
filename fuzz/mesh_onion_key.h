#pragma once
// The fixed node that the onion fuzz target opens capsules as.
#include "core/crypto/primitives.h"
#include "core/net/mesh/onion.h"

namespace qv::fuzz {

struct OnionNode {
  mesh::MeshPeer peer;
  crypto::SecretArray<32> secret;
};

inline OnionNode onion_node() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x4d);
  const auto kp = crypto::x25519_from_secret(seed);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : kp.public_key) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return {mesh::MeshPeer{"fuzz-node", "127.0.0.1", "fuzz.example", "00", hex, 4000}, kp.secret};
}

}  // namespace qv::fuzz
