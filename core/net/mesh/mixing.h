#pragma once
// The node's mixer for strong-privacy relaying: payloads of all such streams
// are gathered for a short window and released interleaved in a reshuffled
// order; each flow's payloads still leave in order. Sessions registered for
// mixing also receive cover frames of random bytes at random intervals.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/oneshot.h"
#include "base/rt/sync.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/mesh/node_state.h"

namespace qv::mesh {

inline constexpr size_t kMixInputCapacity = 4096;
inline constexpr size_t kMixPermits = 4096;
inline constexpr size_t kMixBatchMax = 512;
// Packets of one flow that may wait in the mixer and its senders at once:
// a flow whose target takes nothing holds these at most, never the node's
// whole pool of hand-over permits.
inline constexpr size_t kMixFlowInFlight = 256;
inline constexpr size_t kCoverMinLen = 128;
inline constexpr size_t kCoverMaxLen = 384;

struct MixStreamTarget {
  net::Muxer muxer;
  uint32_t stream_id = 0;
};
using MixTarget = std::variant<MixStreamTarget, rt::Sender<Bytes>>;

struct MixPacket {
  std::string flow_key;
  Bytes payload;
  MixTarget target;
  bool datagram = false;
  rt::CancellationToken token;
  // The flow's share, held until the packet was delivered or dropped.
  std::optional<rt::SemaphorePermit> flow_permit{};
};

// The part the mixer task and the flow senders share; the node's state
// keeps the input's sending side, so the mixer ends with the node.
struct MixerCore {
  rt::Semaphore permits{kMixPermits};
  rt::Mutex senders_lock;
  // flow key -> (generation, the latest sender's end: true when it gave the
  // flow up); under senders_lock
  std::map<std::string, std::pair<uint64_t, rt::OneshotReceiver<bool>>> senders;
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> drops{0};
  std::atomic<uint64_t> batches{0};
};

struct MixerHome {
  rt::Sender<MixPacket> input;
  std::shared_ptr<MixerCore> core;
};

struct MixRegistration {
  rt::CancellationToken token;
  std::atomic<uint64_t> users{0};
};

struct MixRegistry {
  rt::Mutex lock;
  std::map<std::string, std::shared_ptr<MixRegistration>> table;  // under lock
};

// Held by a relay for its life; letting go of the last one stops the
// session's cover traffic.
class MixRegistrationHandle {
 public:
  MixRegistrationHandle() = default;
  explicit MixRegistrationHandle(std::shared_ptr<MixRegistration> r) : reg_(std::move(r)) {}
  MixRegistrationHandle(MixRegistrationHandle&& o) noexcept = default;
  MixRegistrationHandle& operator=(MixRegistrationHandle&& o) noexcept {
    if (this != &o) {
      release();
      reg_ = std::move(o.reg_);
    }
    return *this;
  }
  ~MixRegistrationHandle() { release(); }
  void release();
  const std::shared_ptr<MixRegistration>& registration() const { return reg_; }

 private:
  std::shared_ptr<MixRegistration> reg_;
};

// Queues one packet, starting the mixer on first use. False once the
// mixer's input is closed. Waits while the input is full, and first, with a
// `flow_quota` (one per flow, kMixFlowInFlight permits), while the flow has
// that many packets in the mixer.
asio::awaitable<bool> submit_to_mixer(MeshNodeState& s, MixPacket p, const rt::Semaphore* flow_quota = nullptr);
asio::awaitable<MixRegistrationHandle> register_mix_flow(MeshNodeState& s, const net::Muxer& session);

// The release order of one batch: rounds of one packet per flow, the flows
// reshuffled every round; each flow keeps its order. Cancelled packets go.
std::vector<MixPacket> mix_release_order(std::vector<MixPacket> batch, MeshRandom& rng);

asio::awaitable<void> mixing_task(std::shared_ptr<MixerCore> core, rt::Receiver<MixPacket> input,
                                  std::shared_ptr<MeshRandom> rng, MeshTimings timings);
asio::awaitable<void> cover_traffic_task(std::shared_ptr<MixRegistry> registry, std::string session_id,
                                         std::shared_ptr<MixRegistration> reg, net::Muxer session,
                                         std::shared_ptr<MeshRandom> rng, MeshTimings timings);

// Packets the flow senders could not deliver; 0 before the mixer starts.
uint64_t mix_packet_drops(MeshNodeState& s);
// Sessions with a live registration entry.
asio::awaitable<size_t> mix_registration_count(MeshNodeState& s);

}  // namespace qv::mesh
