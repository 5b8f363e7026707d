#pragma once
// Pooled sessions to mesh peers: one tunnel session per peer and credential,
// set up once and shared by every stream that goes to that peer.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "base/rt/cancel.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/error/tunnel_error.h"
#include "core/net/mesh/mesh_context.h"
#include "core/net/mesh/onion.h"

namespace qv::mesh {

inline constexpr size_t kMaxPooledPeers = 256;
inline constexpr uint64_t kPeerSessionIdleMs = 300'000;

// The pool's key: equal when the lowered hosts and both digests are equal.
struct MeshPeerKey {
  std::string host;                          // A to Z lowered, nothing else changed
  std::array<uint8_t, 32> peer_digest{};     // the peer's identity
  std::array<uint8_t, 32> credential_digest{};
  friend bool operator==(const MeshPeerKey&, const MeshPeerKey&) = default;
};

// A to Z lowered, every other byte kept.
std::string ascii_lowercase(std::string_view s);
MeshPeerKey make_mesh_peer_key(const OnionPeer& peer, std::string_view credential);
// SipHash-1-3 over the three fields under the given key.
uint64_t hash_peer_key(const MeshPeerKey& k, const std::array<uint8_t, 16>& sip_key);

// One set-up session to a peer. The owning handle (the one made from the
// connect task's result) closes the session's streams, shuts its Muxer down
// and aborts its leg task when released.
class MeshPeerSession {
 public:
  MeshPeerSession(net::Muxer muxer, rt::JoinHandle<void> leg_task, std::string ready_text, uint64_t last_used_ms,
                  bool owner, MeshPeerTimings timings, std::function<uint64_t()> now_ms);
  ~MeshPeerSession();
  MeshPeerSession(const MeshPeerSession&) = delete;
  MeshPeerSession& operator=(const MeshPeerSession&) = delete;

  const net::Muxer& muxer() const { return muxer_; }
  // The Heartbeat text with which the far end confirms a stream.
  const std::string& ready_text() const { return ready_text_; }
  uint64_t last_used_ms() const { return last_used_ms_.load(std::memory_order_acquire); }
  void touch() { last_used_ms_.store(now_ms_(), std::memory_order_release); }
  void set_last_used_ms(uint64_t ms) { last_used_ms_.store(ms, std::memory_order_release); }
  uint64_t now_ms() const { return now_ms_(); }
  const MeshPeerTimings& timings() const { return timings_; }
  // Not shut down and at least one leg.
  bool usable() const;
  bool leg_task_finished() const { return leg_task_.is_finished(); }

 private:
  net::Muxer muxer_;
  rt::JoinHandle<void> leg_task_;
  std::string ready_text_;
  std::atomic<uint64_t> last_used_ms_;
  bool owner_;
  MeshPeerTimings timings_;
  std::function<uint64_t()> now_ms_;
};

struct MeshPoolEntry {
  rt::Mutex setup;                          // one set-up at a time for this key
  std::shared_ptr<MeshPeerSession> slot;    // only under `setup`
};

class MeshSessionPool {
 public:
  MeshSessionPool();
  struct KeyHash {
    std::array<uint8_t, 16> key;
    size_t operator()(const MeshPeerKey& k) const noexcept { return static_cast<size_t>(hash_peer_key(k, key)); }
  };
  rt::Mutex mu;
  std::unordered_map<MeshPeerKey, std::shared_ptr<MeshPoolEntry>, KeyHash> entries;  // only under `mu`

  // Entries right now (takes the lock; for reports and tests).
  asio::awaitable<size_t> size();
};

using MeshSessionResult = std::expected<std::shared_ptr<MeshPeerSession>, net::TunnelError>;

// The pooled session for the peer and credential, or a new one set up with
// the peer connect. A set-up races `cancel` when given: the flow going away
// first gives "Mesh session cancelled" and leaves nothing of the set-up
// behind.
asio::awaitable<MeshSessionResult> get_or_create_mesh_session(std::shared_ptr<MeshContext> ctx, OnionPeer peer,
                                                              std::string credential,
                                                              std::optional<rt::CancellationToken> cancel = {});

}  // namespace qv::mesh
