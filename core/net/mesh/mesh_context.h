#pragma once
// What a node's outgoing mesh links need: the node's own mesh keys and id,
// its directory, the pool of peer sessions, the key that answers the peers'
// challenges (swappable while the node runs), and the waits of a link's
// set-up and of stream opens on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/rt/timings.h"
#include "core/crypto/primitives.h"
#include "core/net/connection/engine/run.h"
#include "core/net/directory/descriptor.h"
#include "core/net/mesh/directory_view.h"

namespace qv::mesh {

class MeshSessionPool;  // sessions.h

// Waits of a peer link's set-up and of the stream opens on it; tests pass
// short ones.
struct MeshPeerTimings {
  rt::Millis connect{5'000};            // resolve and TCP connect together
  rt::Millis probe{8'000};              // the answer to "PING"
  rt::Millis challenge{8'000};          // the verdict after "QUVO-D-INIT"
  rt::Millis onion_stream_open{65'000};  // MeshOnionConnect and MeshOnionUdpConnect
  rt::Millis stream_open{8'000};         // every other CONNECT type
  net::LegRunTimings leg{};              // the link's leg: handshake, back-off, reconnect
};

// The identity with which this node answers a peer's mesh challenge.
using MeshIdentity = crypto::Ed25519KeyPair;

class MeshContext {
 public:
  MeshContext();
  ~MeshContext();
  MeshContext(const MeshContext&) = delete;
  MeshContext& operator=(const MeshContext&) = delete;

  crypto::SecretArray<32> swarm_secret;
  directory::NodeId own_node_id{};
  crypto::SecretArray<32> static_secret;  // X25519 secret of this node's static key
  std::shared_ptr<const DirectoryView> directory;
  std::shared_ptr<MeshSessionPool> pool;  // made by the constructor
  MeshPeerTimings timings{};
  // Monotonic milliseconds and Unix seconds; the process's clocks when empty.
  std::function<uint64_t()> now_ms;
  std::function<uint64_t()> unix_now_s;
  // Name resolution of peer hosts; the system's when empty.
  std::shared_ptr<net::Resolver> resolver;

  std::shared_ptr<const MeshIdentity> identity() const;
  void set_identity(std::shared_ptr<const MeshIdentity> id);

  uint64_t monotonic_ms() const;
  uint64_t unix_seconds() const;

 private:
  mutable std::mutex identity_mu_;
  std::shared_ptr<const MeshIdentity> identity_;
};

// The node's mesh settings as an outgoing link reads them.
struct MeshSettings {
  std::string node_id;      // configured node id text
  std::string node_secret;  // configured node secret text
  bool derive_credential_off = false;
  std::shared_ptr<MeshContext> context;
};

// Milliseconds since the process's first reading of this clock.
uint64_t process_monotonic_ms();

}  // namespace qv::mesh
