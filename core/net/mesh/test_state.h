/*
 * Puts a test clock and a seeded random source into a node configuration and moves it into a new
 * state; the test keeps the same clock object, so a store into it shows at the next reading.
 */
#pragma once
// A MeshNodeState with a settable clock and a seeded random source.

#include <atomic>
#include <memory>

#include "core/net/mesh/node_state.h"
#include "core/net/mesh/test_peers.h"

namespace qv::mesh::testing {

// The two readings are independent: advancing ms leaves unix_s where it was.
struct TestClock {
  std::atomic<uint64_t> ms{10'000'000};
  std::atomic<uint64_t> unix_s{1'700'000'000};
};

inline std::unique_ptr<MeshNodeState> make_state(std::vector<MeshPeer> peers, uint64_t seed,
                                                 std::shared_ptr<TestClock> clock,
                                                 std::shared_ptr<const DirectoryView> dir = nullptr,
                                                 std::string own = "self", uint8_t max_hops = 8) {
  MeshNodeConfig c;
  c.own_mesh_name = std::move(own);
  c.mesh_peers = std::move(peers);
  c.max_onion_hops = max_hops;
  c.directory = std::move(dir);
  c.rng = std::make_shared<SeededRandom>(seed);
  // Capturing the shared_ptr by value keeps the clock alive as long as the callback.
  c.now_ms = [clock] { return clock->ms.load(); };
  c.unix_now_s = [clock] { return clock->unix_s.load(); };
  return std::make_unique<MeshNodeState>(std::move(c));
}

}  // namespace qv::mesh::testing
