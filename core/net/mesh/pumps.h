#pragma once
// Data of a set-up route: relay_stream_pump joins two tunnel streams (at a
// relay, after a failover, at the route's origin); the exit pumps join the
// upstream stream to the destination's socket. Strong-privacy payloads go
// through the node's mixer; TCP relays keep the next hop's credit moving.

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.h"
#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/sync.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/muxer/window_tuner.h"
#include "core/net/mesh/node_state.h"

namespace qv::mesh {

inline constexpr uint32_t kInitialDownstreamCredit = 1'048'576;
inline constexpr size_t kExitTcpReadSize = 16'384;
inline constexpr size_t kExitUdpBuffer = 65'535;
inline constexpr size_t kExitUploadQueue = 128;

// The stream being served, as its handler registered it.
struct UpstreamStream {
  net::Muxer muxer;
  uint32_t stream_id = 0;
  rt::CancellationToken token;
  rt::Receiver<Bytes> inbound;
};

// A stream this node opened towards a peer (what open_mesh_peer_stream gives).
struct DownstreamStream {
  std::shared_ptr<void> session;  // keeps the pooled peer session alive
  net::Muxer muxer;
  uint32_t stream_id = 0;
  rt::Receiver<Bytes> inbound;
};

// The next hop's receive credit while a TCP relay runs; it counts itself in
// the process-wide window budget while it lives.
struct StreamCreditTracker {
  net::WindowTuner tuner;
  net::Muxer muxer;
  uint32_t stream_id = 0;
};

StreamCreditTracker reserve_stream_window(const net::Muxer& m, uint32_t stream_id);
void account_relayed_bytes(StreamCreditTracker& t, uint64_t n);
// One Credit frame from a task of its own; its outcome is not looked at.
void grant_stream_credit(const net::Muxer& m, uint32_t stream_id, uint32_t credit);

// True to keep relaying. A mixed payload waits for one of the flow's
// `flow_quota` permits (one quota per relayed direction).
asio::awaitable<bool> relay_frame_to_stream(MeshNodeState& s, Bytes payload, const net::Muxer& target,
                                            uint32_t target_id, const rt::CancellationToken& upstream,
                                            bool datagram, bool mixing, const rt::Semaphore* flow_quota = nullptr);

asio::awaitable<void> relay_stream_pump(MeshNodeState& s, UpstreamStream up, DownstreamStream down,
                                        uint8_t transport, uint8_t privacy_mode);

// The exit's halves; the caller refuses and closes the upstream stream after.
asio::awaitable<void> exit_tcp_pump(MeshNodeState& s, UpstreamStream& up, asio::ip::tcp::socket sock,
                                    uint8_t privacy_mode);
asio::awaitable<void> exit_udp_pump(MeshNodeState& s, UpstreamStream& up, asio::ip::udp::socket sock,
                                    uint8_t privacy_mode);

}  // namespace qv::mesh
