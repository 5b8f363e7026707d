#pragma once
// The node-wide mesh state: who the node is in the mesh, the peers it knows
// and how well they answer, what it dials itself, its onion key, the capsule
// replay cache, the exit rotation and the mixer. One per node process.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/rt/sync.h"
#include "base/rt/timings.h"
#include "core/crypto/primitives.h"
#include "core/net/mesh/directory_view.h"
#include "core/net/mesh/onion.h"
#include "core/net/mesh/random.h"
#include "core/net/mesh/replay_cache.h"

namespace qv::mesh {

inline constexpr uint64_t kRttFreshMs = 90'000;
inline constexpr uint64_t kFamilyStaleMs = 900'000;
inline constexpr size_t kReplayCacheCapacity = 262'144;

// The key that opens capsules sealed to this node. Readers copy it out and
// wipe the copy when done (the secrets wipe themselves).
struct OnionIdentity {
  uint8_t flag = 0;
  crypto::SecretArray<32> first_key;
  crypto::SecretArray<32> onion_secret;  // X25519 private key of node_public_key
};

struct PeerRtt {
  uint64_t measured_ms = 0;  // the state's clock
  uint32_t rtt_ms = 0;
};

struct PeerFamilies {
  std::optional<uint64_t> stored_ms;  // the state's clock
  bool v4 = true;
  bool v6 = true;
};

// A small concurrent map from lower-cased peer name.
template <class V>
class NameMap {
 public:
  void put(std::string_view name, V v);
  std::optional<V> get(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, V> map_;
};

struct RotationEntry {
  MeshPeer peer;
  std::string host_key;
};

struct RouteRotation {
  std::vector<std::string> keys;  // sorted rotation keys the queue was drawn from
  std::deque<RotationEntry> queue;
  std::optional<std::string> last_host;
};

// Observable counts of what the mesh did (also reported as metrics).
struct MeshCounters {
  std::atomic<uint64_t> no_exit_v4{0}, no_exit_v6{0}, no_exit_name{0};
  std::atomic<uint64_t> exit_reselected{0};
  std::atomic<uint64_t> loop_rejections{0};
  std::atomic<uint64_t> failover_attempts{0};
  std::atomic<uint64_t> failover_exhausted{0};
  std::atomic<uint64_t> capsule_rejections{0};
  std::atomic<uint64_t> protocol_rejections{0};
  std::atomic<uint64_t> forward_failures{0};
  std::atomic<uint64_t> exit_role_rejections{0};
  std::atomic<uint64_t> onion_streams{0};
  std::atomic<uint64_t> onion_route_failures{0};
  std::atomic<uint32_t> last_selected_route_hops{0};
};

// Waits of the mesh's own tasks; tests pass short ones.
struct MeshTimings {
  rt::Millis mix_window{20};
  rt::Millis cover_min{900};
  rt::Millis cover_max{2'400};
  rt::Millis send_retry_pause{250};
  rt::Millis send_give_up{30'000};
  // The longest a mixed payload waits to be handed to its target (credit,
  // leg queues, a full delivery queue); past it the flow is given up.
  rt::Millis flow_delivery_limit{30'000};
};

struct MixerHome;  // mixing.h
struct MixRegistry;

struct MeshNodeConfig {
  std::string own_mesh_name;
  std::string mesh_secret;
  std::vector<MeshPeer> mesh_peers;
  uint8_t max_onion_hops = 3;
  bool ipv4_exit = true;
  bool ipv6_exit = true;
  std::shared_ptr<const DirectoryView> directory;
  std::optional<OnionIdentity> onion_identity;
  std::shared_ptr<MeshRandom> rng;  // the process CSPRNG when absent
  MeshTimings timings{};
  // Clocks: monotonic milliseconds and Unix seconds (negative before 1970);
  // the system's when absent.
  std::function<uint64_t()> now_ms;
  std::function<int64_t()> unix_now_s;
};

class MeshNodeState {
 public:
  explicit MeshNodeState(MeshNodeConfig c);
  ~MeshNodeState();
  MeshNodeState(const MeshNodeState&) = delete;
  MeshNodeState& operator=(const MeshNodeState&) = delete;

  const std::string own_mesh_name;
  const std::string mesh_secret;
  const uint8_t max_onion_hops;
  const bool ipv4_exit;
  const bool ipv6_exit;
  const std::shared_ptr<const DirectoryView> directory;
  const std::shared_ptr<MeshRandom> rng;
  const MeshTimings timings;

  // Readers copy and let go at once.
  asio::awaitable<std::vector<MeshPeer>> copy_mesh_peers() const;
  asio::awaitable<void> set_mesh_peers(std::vector<MeshPeer> peers);

  NameMap<PeerRtt> peer_rtts;
  NameMap<PeerFamilies> peer_families;
  void record_rtt(std::string_view name, uint32_t rtt_ms) { peer_rtts.put(name, PeerRtt{now_ms(), rtt_ms}); }
  void record_families(std::string_view name, bool v4, bool v6) {
    peer_families.put(name, PeerFamilies{now_ms(), v4, v6});
  }

  rt::Mutex route_rotation_lock;
  RouteRotation route_rotation;  // only under route_rotation_lock

  std::optional<OnionIdentity> onion_identity() const;
  void install_onion_identity(OnionIdentity id);

  CapsuleReplayCache capsule_replay_cache;
  std::atomic<uint64_t> capsule_counter{0};

  MeshCounters counters;
  // The mixer (started on first use) and the mix registrations (mixing.h).
  std::mutex mix_mu;
  std::shared_ptr<MixerHome> mixer;
  std::shared_ptr<MixRegistry> mix_registrations;

  uint64_t now_ms() const { return now_ms_(); }
  // Unix seconds, or nothing while the wall clock reads before 1970.
  std::optional<uint64_t> unix_clock_s() const {
    const int64_t s = unix_now_s_();
    if (s < 0) return std::nullopt;
    return static_cast<uint64_t>(s);
  }
  // Unix seconds, 0 while the wall clock reads before 1970.
  uint64_t unix_now_s() const { return unix_clock_s().value_or(0); }

 private:
  mutable rt::RwLock peers_lock_;
  std::vector<MeshPeer> peers_;
  mutable std::shared_mutex identity_mu_;
  std::optional<OnionIdentity> identity_;
  std::function<uint64_t()> now_ms_;
  std::function<int64_t()> unix_now_s_;
};

std::string ascii_lower(std::string_view s);
bool names_equal(std::string_view a, std::string_view b);

template <class V>
void NameMap<V>::put(std::string_view name, V v) {
  std::unique_lock lk(mu_);
  map_.insert_or_assign(ascii_lower(name), std::move(v));
}

template <class V>
std::optional<V> NameMap<V>::get(std::string_view name) const {
  const std::string key = ascii_lower(name);
  std::shared_lock lk(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::mesh
