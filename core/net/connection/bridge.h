#pragma once
// Copying between a node's connection to a stream's target and the tunnel
// stream, TCP and UDP, and the guard that unregisters the stream after.

#include <cstdint>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.h"
#include "base/rt/channel.h"
#include "base/rt/timings.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/stream_end.h"

namespace qv::net {

inline constexpr std::string_view kBridgeLogTarget = "quillvane_core::net::connection::bridge";
inline constexpr size_t kBridgeReadRoom = 65440;

struct BridgeTimings {
  rt::Millis pause_budget{30'000};  // a chunk the muxer keeps refusing is given up after this
  rt::Millis retry{250};            // between hand-overs of a refused chunk
  rt::Millis write_floor{30'000};   // bounds of the per-payload write limit
  rt::Millis write_cap{60'000};
  rt::Millis udp_idle{30'000};
};

// Unregisters the stream when the bridge is done with it.
class StreamGuard {
 public:
  StreamGuard(Muxer m, uint32_t stream_id) : muxer_(std::move(m)), stream_id_(stream_id) {}
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
  ~StreamGuard();

 private:
  Muxer muxer_;
  uint32_t stream_id_;
};

// "dest_reset", "dest_broken_pipe", "dest_timeout" or "dest_error".
std::string_view dest_close_reason(std::error_code ec);

// Carries each direction's end on its own: the target's FIN goes to the
// tunnel as the stream's Close at once, the peer's finished Close to the
// target as a FIN, and the bridge ends when both have finished (Finished).
// An abort on either side ends it at once (Aborted): the target's connection
// is reset, never closed with a FIN, and a failure on the target's side is
// told to the peer as a reset Close. Records the first end reason.
asio::awaitable<StreamEnd> tcp_bridge(asio::ip::tcp::socket target, Muxer m, rt::Receiver<Bytes> inbound,
                                 uint32_t stream_id, BridgeTimings timings = {});

// Runs until the tunnel side closes, the socket fails or nothing moved for
// the idle time. Receive room: the process-wide UDP bridge buffer size.
asio::awaitable<void> udp_bridge(asio::ip::udp::socket target, Muxer m, rt::Receiver<Bytes> inbound,
                                 uint32_t stream_id, BridgeTimings timings = {});

}  // namespace qv::net
