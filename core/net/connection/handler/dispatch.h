#pragma once
// The per-leg frame dispatch: every frame a leg receives is routed here, one
// at a time, in arrival order.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/quvo/frame.h"

namespace qv::net {

struct PosAckBatch;

struct FrameDispatchContext;

enum class DirectoryKind : uint8_t { Hint, Gossip };

// What a node's directory made of one PeerGossip request.
struct DirectoryOutcome {
  enum class Kind : uint8_t { Reply, Merged, Bad };
  Kind kind = Kind::Bad;
  Bytes reply;              // Reply
  uint64_t learned_new = 0;  // Merged: records inserted
  uint64_t learned_replaced = 0;
  uint64_t rejected = 0;
};

// Node-side services a node plugs into its legs' contexts; a client has none.
class NodeServices {
 public:
  virtual ~NodeServices() = default;
  virtual asio::awaitable<void> open_connect(std::shared_ptr<FrameDispatchContext> ctx, quvo::Frame frame,
                                             uint32_t stream_id, quvo::FrameType type, bool is_udp,
                                             bool is_secure) = 0;
  virtual asio::awaitable<void> open_mesh_connect(std::shared_ptr<FrameDispatchContext> ctx, quvo::Frame frame,
                                                  uint32_t stream_id, bool is_udp) = 0;
  // The node's own answers to control texts (PING, CAPS?, the mesh challenge,
  // an empty reply for anything unknown).
  virtual std::optional<Bytes> peer_control(FrameDispatchContext& ctx, uint32_t stream_id,
                                            std::span<const uint8_t> text) = 0;
  virtual bool has_hint_directory() const = 0;
  // Gossip switched on and a directory installed right now.
  virtual bool gossip_directory_ready() const = 0;
  virtual DirectoryOutcome handle_directory_exchange(DirectoryKind kind, Bytes payload, uint64_t now_unix_s) = 0;
  // Sees every frame the leg's dispatch receives, before it is routed.
  virtual void observe_frame(const quvo::Frame&) {}
};

// Pending mesh challenges, keyed by stream id, hashed with keys of its own.
struct ChallengeTable {
  struct SeededHash {
    uint64_t seed;
    size_t operator()(uint32_t k) const noexcept;
  };
  ChallengeTable();
  // Moves the entries; each table keeps its own lock.
  ChallengeTable(ChallengeTable&& o) noexcept : pending(std::move(o.pending)), now_ms(std::move(o.now_ms)) {}
  std::mutex mu;
  std::unordered_map<uint32_t, Bytes, SeededHash> pending;  // the 41-byte challenge body
  // Unix milliseconds; empty result: the clock reads before 1970. Tests
  // replace it.
  std::function<std::optional<uint64_t>()> now_ms;
};

struct FrameDispatchContext {
  std::shared_ptr<const void> mesh_identity;   // filled by a mesh peer connect
  std::shared_ptr<void> second_control_slot;   // the peer control handler's own
  Muxer muxer;
  std::shared_ptr<NodeServices> node;          // absent on the client
  ChallengeTable challenges;
  // Set on a leg whose peer must prove its mesh key; such a leg is a
  // confirmed mesh peer leg only once its exchange ended "QUVO-D-OK".
  std::optional<std::array<uint8_t, 32>> challenge_verification_key;
  std::shared_ptr<std::atomic<bool>> challenge_confirmed = std::make_shared<std::atomic<bool>>(false);
};

FrameDispatchContext dispatch_context_new(Muxer m, std::shared_ptr<NodeServices> node);
std::shared_ptr<FrameDispatchContext> share_dispatch_context(FrameDispatchContext&& ctx);

// Routes one frame; never fails.
// With `acks`, the PosAcks that fall due are left there (positions.h).
asio::awaitable<void> dispatch_frames(std::shared_ptr<FrameDispatchContext> ctx, quvo::Frame frame,
                                      PosAckBatch* acks = nullptr);

}  // namespace qv::net
