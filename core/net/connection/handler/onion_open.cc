/*
 * Sets up one onion-routed stream and hands it to the relay pump, or refuses and closes it. The
 * task loops over attempts: each builds a route that avoids the first hops already tried, then
 * spawns the open of its first hop and races that against cancellation and one deadline shared by
 * the whole loop. A timeout or a lost attempt task moves on to another first hop, while other
 * errors end the loop. Whatever stream the loop leaves in `opened` decides between acknowledging
 * and relaying, or refusing.
 */
#include "core/net/connection/handler/onion_open.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/mesh/onion_route.h"
#include "core/net/observability/trace.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

using Opened = std::expected<mesh::DownstreamStream, TunnelError>;

std::string_view family_of(const OnionOpenInput& in) {
  return family_display(stream_trace_family(*in.muxer.traces, in.stream_id));
}

// Ends a stream that opened after its attempt was given up. The send result is ignored because the
// local entry is closed either way.
asio::awaitable<void> drop_late_stream(mesh::DownstreamStream d) {
  auto closing = send_frame(d.muxer, Bytes(), d.stream_id, quvo::FrameType::Close);
  (void)co_await std::move(closing);
  close_stream(d.muxer, d.stream_id);
}

void count_route_failure(mesh::MeshNodeState& s) {
  s.counters.onion_route_failures.fetch_add(1, std::memory_order_relaxed);
  metrics::counter("quillvane_mesh_onion_route_failures_total");
}

}  // namespace

// Runs as a spawned task, so it holds its own shared pointers: `*state` is passed on by reference
// and must outlive the await.
asio::awaitable<Opened> open_first_hop(std::shared_ptr<mesh::MeshPeerStreams> peers,
                                       std::shared_ptr<mesh::MeshNodeState> state, uint32_t stream_id,
                                       mesh::MeshPeer first_hop, mesh::Capsule capsule, rt::CancellationToken token,
                                       uint8_t transport) {
  auto opening = peers->open_mesh_peer_stream(stream_id, *state, std::move(first_hop), std::move(capsule),
                                              std::move(token), transport);
  Opened r = co_await std::move(opening);
  co_return r;
}

asio::awaitable<void> onion_open_task(OnionOpenInput in) {
  mesh::MeshNodeState& s = *in.state;
  const uint32_t id = in.stream_id;
  const auto start = rt::Clock::now();
  const auto deadline = start + in.timings.route_setup_deadline;
  size_t limit = 1;
  {
    auto copying = s.copy_mesh_peers();
    const std::vector<mesh::MeshPeer> peers = co_await std::move(copying);
    // No peers gives 1, 5 give 5 and 20 give 8. The minimum of 1 lets an empty mesh reach the
    // route build and get its close reason.
    limit = std::max<size_t>(1, std::min(peers.size(), kMaxFirstHopAttempts));
  }
  std::vector<std::string> tried_first_hops;
  std::optional<mesh::DownstreamStream> opened;
  size_t attempts = 0;
  while (attempts < limit) {
    ++attempts;
    if (in.token.is_cancelled() || rt::Clock::now() >= deadline) break;
    auto building = mesh::build_onion_route(s, in.target, in.transport, in.privacy_mode, in.hops, tried_first_hops);
    std::optional<mesh::OnionRoute> route = co_await std::move(building);
    if (!route) {
      s.counters.failover_exhausted.fetch_add(1, std::memory_order_relaxed);
      metrics::counter("quillvane_mesh_egress_failover_exhausted_total");
      set_stream_close_reason(*in.muxer.traces, id, "no_egress_candidate");
      QV_WARN(kOnionOpenLogTarget, "mesh route setup has no unused egress candidate", {"stream_id", id},
              {"family", family_of(in)});
      break;
    }
    // Counted only once a route exists, so a node without peers reports 0 attempts.
    count_stream_attempt(*in.muxer.traces, id);
    // A child token can stop this attempt without cancelling the stream itself.
    rt::CancellationToken attempt_token = in.token.child();
    // Copied now because `first_hop` is moved into the attempt below.
    const std::string first_name = route->first_hop.name;
    auto handle = rt::spawn(open_first_hop(in.peers, in.state, id, std::move(route->first_hop),
                                           std::move(route->capsule), attempt_token, in.transport),
                            attempt_token);
    auto racing = rt::select(rt::Biased, in.token.cancelled(), rt::sleep_until(deadline), handle.join());
    auto raced = co_await std::move(racing);
    // Index 2 is the finished attempt; 0 is cancellation and 1 the deadline.
    if (raced.index() != 2) {
      attempt_token.cancel();
      // The attempt may have opened its stream just before the cancel, so wait for its result;
      // otherwise that stream would stay open with nothing relaying it.
      auto joining = handle.join();
      auto late = co_await std::move(joining);
      if (late && *late) {
        auto dropping = drop_late_stream(std::move(**late));
        co_await std::move(dropping);
      }
      // A cancelled stream also lands here, but only the deadline sets a reason and counts as a
      // failure.
      if (!in.token.is_cancelled()) {
        set_stream_close_reason(*in.muxer.traces, id, "route_setup_deadline");
        count_route_failure(s);
        QV_WARN(kOnionOpenLogTarget, "mesh route setup deadline expired", {"stream_id", id});
      }
      break;
    }
    auto& joined = std::get<2>(raced);
    if (!joined) {  // the attempt task itself was lost
      tried_first_hops.push_back(first_name);
      count_route_failure(s);
      continue;
    }
    Opened& result = *joined;
    if (result) {
      opened = std::move(*result);
      break;
    }
    // Final: no other first hop is tried, and the route failure counter stays unchanged.
    if (result.error().is(codes::kMeshEgressExhausted)) {
      set_stream_close_reason(*in.muxer.traces, id, "egress_exhausted");
      QV_WARN(kOnionOpenLogTarget, "mesh egress failover chain exhausted before destination CONNECT",
              {"stream_id", id}, {"family", family_of(in)});
      break;
    }
    // The only error that is retried. With 20 peers all timing out, 8 different names are tried
    // and 8 failures counted.
    if (result.error().is(codes::kInfraTimeout)) {
      tried_first_hops.push_back(first_name);
      count_route_failure(s);
      continue;
    }
    set_stream_close_reason(*in.muxer.traces, id, "route_rejected");
    break;
  }

  if (opened) {
    s.counters.onion_streams.fetch_add(1, std::memory_order_relaxed);
    metrics::counter("quillvane_mesh_onion_streams_total");
    // Measured from the task's start, so failed attempts are included.
    metrics::histogram("quillvane_mesh_onion_setup_seconds",
                       std::chrono::duration<double>(rt::Clock::now() - start).count());
    {
      // The acknowledgement is awaited before the pump starts relaying.
      auto acking = acknowledge_connect_open(in.muxer, id);
      co_await std::move(acking);
    }
    mesh::UpstreamStream up{in.muxer, id, in.token, std::move(in.inbound)};
    auto pumping = mesh::relay_stream_pump(s, std::move(up), std::move(*opened), in.transport, in.privacy_mode);
    co_await std::move(pumping);
    co_return;
  }
  // After a cancel the client gets no answer, only the local close below.
  if (!in.token.is_cancelled()) {
    auto refusing = refuse_connect(in.muxer, id);
    co_await std::move(refusing);
  }
  close_stream(in.muxer, id);
}

}  // namespace qv::net
