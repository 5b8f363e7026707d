#pragma once
// Mesh peers with real X25519 keys for the mesh tests.

#include <string>

#include "base/testing/hex.h"
#include "core/crypto/primitives.h"
#include "core/net/mesh/onion.h"

namespace qv::mesh::testing {

struct KeyedPeer {
  MeshPeer peer;
  crypto::SecretArray<32> secret;
};

// Keys derived from the name, so every run sees the same peers.
inline KeyedPeer keyed_peer(const std::string& name, const std::string& host = "127.0.0.1", uint16_t port = 4000) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < name.size(); ++i) seed[i % 32] = static_cast<uint8_t>(seed[i % 32] * 31 + name[i] + 1);
  seed[31] ^= 0x5a;
  const auto kp = crypto::x25519_from_secret(seed);
  KeyedPeer k;
  k.peer = MeshPeer{name, host, name + ".example", std::string(64, 'a'), qv::testing::to_hex(kp.public_key), port};
  k.secret = kp.secret;
  return k;
}

}  // namespace qv::mesh::testing
