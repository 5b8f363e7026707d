#pragma once
// The node's answering side of the directory exchange: one request in, one
// outcome out (reply bytes, merge counts or an error). Also owns the node's
// own descriptor (re-signed before it runs out), its topology reports and the
// two node-wide rate windows.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/rt/timings.h"
#include "core/crypto/primitives.h"
#include "core/net/directory/descriptor.h"
#include "core/net/directory/gossip.h"
#include "core/net/directory/merkle.h"
#include "core/net/directory/store.h"

namespace qv::directory {

inline constexpr uint64_t kMaxHintReplyBytes = 15000;
inline constexpr size_t kMaxTopologyReplyReports = 8;
inline constexpr size_t kMaxTopologyReplyBytes = 14498;
// Nonce, tag and the Encrypted head: what sealing adds to a reply.
inline constexpr size_t kSealedReplyOverhead = 32;

// The node's directory. One instance per node; every field is read and
// written under `mu`, held for the whole handling of one request.
struct DirectoryState {
  std::mutex mu;
  std::optional<MerkleCatalog> merkle_cache;
  DescriptorStore store;
  NodeDescriptor own_descriptor;  // expires_at 0 until the first re-signing
  std::string own_decoy_sni;
  uint8_t own_flags = kFlagListed;
  std::map<NodeId, TopologyReport> topology_reports;  // by reporter
  uint64_t topology_capacity = 256;
  uint64_t topology_cursor = 0;
  uint64_t generation = 0;
  uint64_t last_request_at = 0;
  bool merkle_enabled = false;
  uint64_t request_window_start = 0;
  uint32_t request_count = 0;
  uint64_t hint_window_start = 0;
  uint32_t hint_count = 0;
};

// What a background catalogue build works from: copies taken under the lock.
struct CatalogSnapshot {
  DescriptorStore store;
  NodeDescriptor own;
  uint64_t generation = 0;
  uint64_t now = 0;  // the state's last_request_at, not the clock
};
using CatalogBuild = std::function<MerkleCatalog(const CatalogSnapshot&)>;

struct CacheRefreshTimings {
  rt::Millis tick{1000};
};

// The node's exchange context, filled by whoever sets up the node's
// directory service. Read-only once shared, except the state and the flag.
struct DirectoryExchange {
  std::vector<PublicKey> trusted_endorsers;
  std::vector<PublicKey> bridge_token_issuers;
  std::vector<Endorsement> own_endorsements;
  std::vector<DescriptorEndpoint> own_endpoints;
  bool allow_private = false;
  uint64_t descriptor_lifetime = kMaxDescriptorLifetime;
  uint64_t rate_window = 60;
  uint32_t max_requests = 120;
  uint32_t max_hint_requests = 120;
  uint8_t proto_min = 1;
  uint8_t proto_max = 1;
  bool accept_topology = false;
  std::shared_ptr<DirectoryState> state = std::make_shared<DirectoryState>();
  PublicKey static_key{};
  crypto::SecretArray<32> signing_seed;
  PublicKey signing_public{};
  NodeId own_node_id{};
  crypto::SecretArray<32> swarm_secret;
  std::atomic<bool> refresh_task_started{false};

  // The refresh task's tick and build step; tests shorten and hold them.
  CacheRefreshTimings refresh_timings{};
  CatalogBuild refresh_build{};  // empty: build_merkle_catalog
  // Uniform in [0, bound); empty: the process CSPRNG.
  std::function<uint64_t(uint64_t)> random_below{};
};

// Sets the keys, the node id, and the store's own id from the signing seed.
void set_identity(DirectoryExchange& ex, const std::array<uint8_t, 32>& signing_seed, const PublicKey& static_key,
                  const std::array<uint8_t, 32>& swarm_secret);

enum class ExchangeErrorKind : uint8_t { Gossip, RateLimited, Unauthorized, Unexpected };

struct ExchangeError {
  ExchangeErrorKind kind = ExchangeErrorKind::Unexpected;
  GossipError gossip = GossipError::of(GossipErrorKind::Empty);  // Gossip only
  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

struct ExchangeOutcome {
  enum class Kind : uint8_t { Reply, Merged, Failed };
  Kind kind = Kind::Failed;
  qv::Bytes reply;      // Reply
  MergeCounts counts;   // Merged
  ExchangeError error;  // Failed
};

ExchangeOutcome handle_directory_exchange(DirectoryExchange& ex, std::span<const uint8_t> message, uint64_t now);

// The own descriptor, re-signed first when less than a third of its lifetime
// is left. Takes the state lock itself.
NodeDescriptor refresh_own_descriptor(DirectoryExchange& ex, uint64_t now);

// Restarts the window when it has passed, then counts; false over the limit.
bool check_rate_limit(uint64_t& window_start, uint32_t& count, uint64_t window, uint32_t limit, uint64_t now);

std::array<uint8_t, 16> network_id(std::span<const uint8_t, 32> swarm_secret);

// Whole seconds since 1970; 0 before it.
uint64_t unix_now_secs();

// The read side that mesh code uses: a held descriptor live at `now` (the
// own one for the own id), or nothing.
std::optional<NodeDescriptor> find_descriptor_by_node_id(DirectoryExchange& ex, const NodeId& id, uint64_t now);

}  // namespace qv::directory
