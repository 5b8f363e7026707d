/*
 * Moves an onion stream on to the fallback exit, or ends it upstream when that cannot be done.
 * onion_egress_failover checks cancellation, the chain and its budget, a loop to itself and the
 * peer's standing, in that order, before it opens the downstream stream. It then acknowledges
 * upstream and awaits relay_stream_pump, which takes both streams. Every early return refuses and
 * closes the upstream stream, directly or through report_mesh_egress_exhausted.
 */
#include "core/net/mesh/failover.h"

#include "base/metrics.h"
#include "base/text.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/observability/trace.h"
#include "core/net/mesh/routing.h"
#include "tools/log/log.h"

namespace qv::mesh {

namespace {

constexpr std::string_view kLogTarget = "quillvane_tunnel";

bool same_host(std::string_view a, std::string_view b) { return names_equal(trim_whitespace(a), trim_whitespace(b)); }

}  // namespace

// Tries the configured peers first and asks the directory only when none matches. A key that does
// not decode is turned away before either lookup.
asio::awaitable<bool> is_known_mesh_peer(const MeshNodeState& s, const OnionPeer& p) {
  const auto key = decode_peer_public_key(p.node_public_key);
  if (!key) co_return false;
  std::vector<MeshPeer> peers = co_await s.copy_mesh_peers();
  for (const auto& m : peers) {
    // key holds a value here, so a configured peer whose own key does not decode can never compare
    // equal to it.
    if (names_equal(m.name, p.name) && same_host(m.host, p.host) && m.port == p.port &&
        decode_peer_public_key(m.node_public_key) == key)
      co_return true;
  }
  if (!s.directory) co_return false;
  const auto id = node_id_from_name(p.name);
  if (!id) co_return false;
  const auto d = s.directory->find_descriptor_by_node_id(*id, s.unix_now_s());
  // Name and address are not enough: the live descriptor must carry the same static key before its
  // endpoints are looked at.
  if (!d || d->static_key != *key) co_return false;
  for (const auto& e : d->endpoints) {
    if (e.port == p.port && same_host(e.host, p.host)) co_return true;
  }
  co_return false;
}

asio::awaitable<void> report_mesh_egress_exhausted(net::Muxer m, rt::CancellationToken token, uint32_t stream_id,
                                                   bool mesh_replies, MeshCounters* counters) {
  // Recorded ahead of the branch, so a cancelled stream gets this close reason too, although it
  // skips the text, the counters and the warning.
  net::set_stream_close_reason(*m.traces, stream_id, "egress_exhausted");
  if (token.is_cancelled()) {
    auto closing = net::refuse_and_close_stream(m, stream_id, token);
    co_await std::move(closing);
    co_return;
  }
  if (mesh_replies) {
    // Must go out before the refusal below closes the stream. Its result is ignored because the
    // stream ends either way.
    auto sending = net::send_frame(m, Bytes::copy_from(kMeshEgressExhausted), stream_id, quvo::FrameType::Heartbeat);
    (void)co_await std::move(sending);
  }
  if (counters) counters->failover_exhausted.fetch_add(1);
  metrics::counter("quillvane_mesh_egress_failover_exhausted_total");
  QV_WARN(kLogTarget, "mesh egress exhausted: no exit could dial the destination",
          {"session", m.session_id ? *m.session_id : std::string()}, {"stream_id", stream_id},
          {"family", net::family_display(net::stream_trace_family(*m.traces, stream_id))});
  auto refusing = net::refuse_and_close_stream(m, stream_id, token);
  co_await std::move(refusing);
}

asio::awaitable<void> onion_egress_failover(FailoverInput in) {
  MeshNodeState& s = *in.state;
  // Refers into the coroutine's own parameter, which stays intact until the hand-over to the pump
  // at the end.
  UpstreamStream& up = in.up;
  if (up.token.is_cancelled()) {
    auto closing = net::refuse_and_close_stream(up.muxer, up.stream_id, up.token);
    co_await std::move(closing);
    co_return;
  }
  // Either condition ends the chain: a fallback with a budget of 0 is treated like no fallback at
  // all.
  if (!in.fallback || in.failover_budget == 0) {
    QV_WARN(kLogTarget, "mesh egress failover chain is exhausted; no unused next egress is available",
            {"stream_id", up.stream_id},
            {"family", net::family_display(net::stream_trace_family(*up.muxer.traces, up.stream_id))},
            {"failovers_left", in.failover_budget});
    auto reporting = report_mesh_egress_exhausted(up.muxer, up.token, up.stream_id, in.mesh_replies, &s.counters);
    co_await std::move(reporting);
    co_return;
  }
  // A fallback that names this node would bring the stream straight back, so it is refused before
  // an attempt is counted.
  if (names_equal(in.fallback->peer.name, s.own_mesh_name)) {
    s.counters.loop_rejections.fetch_add(1);
    metrics::counter("quillvane_mesh_onion_loop_rejections_total");
    auto refusing = net::refuse_and_close_stream(up.muxer, up.stream_id, up.token);
    co_await std::move(refusing);
    co_return;
  }
  // The fallback comes from a capsule: only a peer this node knows gets the
  // node's mesh credential. A node without pooled peer streams reaches none.
  auto checking = is_known_mesh_peer(s, in.fallback->peer);
  if (!co_await std::move(checking) || !in.peers) {
    auto refusing = net::refuse_and_close_stream(up.muxer, up.stream_id, up.token);
    co_await std::move(refusing);
    co_return;
  }
  s.counters.failover_attempts.fetch_add(1);
  metrics::counter("quillvane_mesh_egress_failover_attempts_total");
  net::count_stream_attempt(*up.muxer.traces, up.stream_id);
  // The capsule is moved out here, so in.fallback cannot serve for a second attempt after a failed
  // open.
  auto opening = in.peers->open_mesh_peer_stream(up.stream_id, s, in.fallback->peer, std::move(in.fallback->capsule),
                                                 up.token, in.transport);
  auto opened = co_await std::move(opening);
  if (!opened) {
    // Exhaustion further down the chain and a timeout both travel upstream as exhaustion. Other
    // errors give a plain refusal without the mesh text.
    if (opened.error().is(net::codes::kMeshEgressExhausted) || opened.error().is(net::codes::kInfraTimeout)) {
      auto reporting = report_mesh_egress_exhausted(up.muxer, up.token, up.stream_id, in.mesh_replies, &s.counters);
      co_await std::move(reporting);
    } else {
      auto refusing = net::refuse_and_close_stream(up.muxer, up.stream_id, up.token);
      co_await std::move(refusing);
    }
    co_return;
  }
  DownstreamStream down = std::move(*opened);
  {
    // Upstream is acknowledged only once a downstream stream exists, and the ready text follows
    // the acknowledgement.
    auto ack = net::acknowledge_connect_open(up.muxer, up.stream_id);
    co_await std::move(ack);
  }
  if (in.mesh_replies) {
    auto sending = net::send_frame(up.muxer, Bytes::copy_from(kMeshReadyText), up.stream_id, quvo::FrameType::Heartbeat);
    auto sent = co_await std::move(sending);
    if (!sent) {
      // The downstream stream is already open but no pump will take it over, so it has to be
      // closed and unregistered here, along with the upstream one.
      auto closing = net::send_frame(down.muxer, Bytes(), down.stream_id, quvo::FrameType::Close);
      (void)co_await std::move(closing);
      net::close_stream(down.muxer, down.stream_id);
      auto refusing = net::refuse_and_close_stream(up.muxer, up.stream_id, up.token);
      co_await std::move(refusing);
      co_return;
    }
  }
  // Both streams now belong to the pump. up refers to a moved-from object from here on and must
  // not be used.
  auto pumping = relay_stream_pump(s, std::move(in.up), std::move(down), in.transport, in.privacy_mode);
  co_await std::move(pumping);
}

}  // namespace qv::mesh
