#include "core/net/connection/handler/egress.h"

#include <asio/ip/udp.hpp>

#include "base/rt/select.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/mesh/onion_route.h"
#include "core/net/observability/trace.h"

namespace qv::net {
namespace {

bool local_dial_allowed(const EgressTask& t) {
  const mesh::MeshNodeState& s = *t.state;
  if (!(t.can_exit ? t.can_exit() : own_node_can_exit(s))) return false;
  const std::string_view target = t.stream.target;
  switch (target_ip_family(target)) {
    case kFamilyV4: return s.ipv4_exit;
    case kFamilyV6: return s.ipv6_exit;
    default: return true;
  }
}

// Cancelled: "cancelled" and closed. Otherwise the onion exits take the
// stream; the failover answers it from here on.
asio::awaitable<void> fall_back(EgressTask& t, uint8_t transport) {
  RouteTask& st = t.stream;
  const Muxer& m = st.muxer;
  if (st.token.is_cancelled()) {
    set_stream_close_reason(*m.traces, st.stream_id, "cancelled");
    close_stream(m, st.stream_id);
    co_return;
  }
  set_stream_route(*m.traces, st.stream_id, kRouteFailover);
  auto selecting = mesh::select_onion_exits(*t.state, st.target, transport, 0);
  auto chain = co_await std::move(selecting);
  mesh::FailoverInput in;
  if (chain && chain->length > 0 && t.peers) {
    in.fallback = mesh::OnionFallback{chain->head, std::move(chain->head_capsule)};
    in.failover_budget = chain->length;
  }
  in.state = t.state.get();
  in.peers = t.peers;
  in.up = mesh::UpstreamStream{.muxer = m, .stream_id = st.stream_id, .token = st.token,
                               .inbound = std::move(st.inbound)};
  in.transport = transport;
  in.privacy_mode = 0;
  in.mesh_replies = false;
  auto failing_over = mesh::onion_egress_failover(std::move(in));
  co_await std::move(failing_over);
}

// The target's socket of transport `Transport`, dialled from this node and
// raced with the stream's cancellation; the open is acknowledged once it is
// there. Empty when this node may not dial it, the dial failed or the stream
// was cancelled: the fallback has then answered the stream.
template <uint8_t Transport>
auto dial_target(EgressTask& t)
    -> asio::awaitable<std::optional<std::conditional_t<Transport == kTransportTcp, asio::ip::tcp::socket,
                                                        asio::ip::udp::socket>>> {
  RouteTask& st = t.stream;
  const Muxer m = st.muxer;
  const uint32_t id = st.stream_id;
  count_stream_attempt(*m.traces, id);
  if (!local_dial_allowed(t)) {
    record_egress_dial_failure(*m.traces, id, DialErrorKind::NetUnreachable);
    auto falling = fall_back(t, Transport);
    co_await std::move(falling);
    co_return std::nullopt;
  }
  // The policy's addresses, not a second lookup that could answer others.
  // The dial holds them by reference until it is awaited.
  const std::optional<IpList>& vetted = st.vetted;
  auto dialling = [&] {
    if constexpr (Transport == kTransportTcp) {
      return dial_tcp(t.dial, st.target, t.timings.dial_timeout, vetted);
    } else {
      return udp_connect(t.dial, st.target, vetted);
    }
  }();
  auto racing = rt::select(
      rt::Random, st.token.cancelled(),
      rt::drop_if_lost("the stream was cancelled: a late target socket is closed unused", std::move(dialling)));
  auto raced = co_await std::move(racing);
  if (raced.index() == 0 || !std::get<1>(raced)) {
    if (raced.index() == 1) record_egress_dial_failure(*m.traces, id, std::get<1>(raced).error());
    auto falling = fall_back(t, Transport);
    co_await std::move(falling);
    co_return std::nullopt;
  }
  auto sock = [&] {
    if constexpr (Transport == kTransportTcp) {
      return std::move(std::get<1>(raced)->stream);
    } else {
      return std::move(*std::get<1>(raced));
    }
  }();
  auto acking = acknowledge_connect_open(m, id);
  co_await std::move(acking);
  co_return std::move(sock);
}

}  // namespace

bool own_node_can_exit(const mesh::MeshNodeState& s) {
  if (!s.directory) return true;
  auto own = s.directory->own_descriptor();
  if (!own || own->expires_at <= s.unix_now_s()) return false;
  return own->is_exit_capable();
}

asio::awaitable<void> tcp_egress_task(EgressTask t) {
  auto dialling = dial_target<kTransportTcp>(t);
  auto sock = co_await std::move(dialling);
  if (!sock) co_return;
  RouteTask& st = t.stream;
  const Muxer m = st.muxer;
  const uint32_t id = st.stream_id;
  // The bridge tells the peer each direction's end and resets the target on
  // a cut stream.
  auto bridge = tcp_bridge(std::move(*sock), m, std::move(st.inbound), id, t.timings.bridge);
  (void)co_await std::move(bridge);
  close_stream(m, id);
}

asio::awaitable<void> udp_egress_task(EgressTask t) {
  auto dialling = dial_target<kTransportUdp>(t);
  auto sock = co_await std::move(dialling);
  if (!sock) co_return;
  RouteTask& st = t.stream;
  const Muxer m = st.muxer;
  const uint32_t id = st.stream_id;
  auto bridge = udp_bridge(std::move(*sock), m, std::move(st.inbound), id, t.timings.bridge);
  auto bridging = rt::select(rt::Random, st.token.cancelled(),
                             rt::drop_if_lost("the stream was cancelled: the bridge ends with it", std::move(bridge)));
  (void)co_await std::move(bridging);
  close_stream(m, id);
}

}  // namespace qv::net
