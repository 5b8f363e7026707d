/*
 * Carries one stream from its open request to its close. Both entry points first offer the stream
 * to the mesh, then refuse it if the node may not exit locally, then race the connect against the
 * stream's cancellation, and finally answer the CONNECT and run a bridge. TCP also takes a flow
 * slot and goes through connect_permitted when a dialler is set. A stream served here ends in
 * close_stream on each path, with a close reason traced first when it is refused, cancelled or
 * fails to connect; one handed to the mesh is not touched again.
 */
#include "core/net/connection/handler/open.h"

#include <chrono>

#include <asio/ip/udp.hpp>

#include "base/rt/select.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/target_address.h"
#include "core/net/observability/trace.h"
#include "tools/log/log.h"

namespace qv::net {

using asio::ip::tcp;

namespace {

// The text of the error a dialler's refusal carries.
class EgressPolicyCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "egress"; }
  std::string message(int) const override { return "target is not allowed by the egress policy"; }
  // Makes the error compare equal to std::errc::permission_denied, so callers need not know this
  // category.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::permission_denied;
  }
};
// The category is static because an error_code keeps a pointer to it. The value is 1 because 0
// would read as no error.
std::error_code not_allowed_error() {
  static const EgressPolicyCategory cat;
  return {1, cat};
}

// Holds one of the dialler's flow slots; released however the task ends.
class FlowSlot {
 public:
  // Takes over a slot already counted: the caller has done the fetch_add, and the destructor does
  // the matching fetch_sub. The dialler must not be null. Copying is deleted because a copy would
  // give the same slot back twice.
  explicit FlowSlot(std::shared_ptr<EgressDialer> d) : d_(std::move(d)) {}
  FlowSlot(const FlowSlot&) = delete;
  FlowSlot& operator=(const FlowSlot&) = delete;
  ~FlowSlot() { d_->active_flows.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<EgressDialer> d_;
};

uint64_t ms_since(rt::Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - t).count());
}

// True when the mesh took the stream.
asio::awaitable<bool> hand_over_to_mesh(TargetOpen& o, uint8_t transport) {
  // Either source may ask for the mesh: a policy of 1 hop with a route request of 3 still counts
  // as asked.
  const bool asked = (o.routing_policy && o.routing_policy->hops >= 2) || (o.route_request && o.route_request->hops >= 2);
  // Nothing has been moved out of o yet, so after false the caller can serve the stream itself.
  if (!o.mesh_handover || !asked) co_return false;
  MeshHandoverRequest req{.muxer = o.muxer,
                          .stream_id = o.stream_id,
                          .target = std::move(o.target),
                          .inbound = std::move(o.inbound),
                          .token = o.token,
                          .transport = transport,
                          .mesh_peer_stream = o.mesh_peer_stream,
                          .policy = o.routing_policy.value_or(RoutingPolicy{}),
                          .route_request = std::move(o.route_request)};
  auto run = o.mesh_handover(std::move(req));
  // The handover runs to its end inside this await. After it o has lost its target and inbound, so
  // the caller has to return.
  co_await std::move(run);
  co_return true;
}

asio::awaitable<void> refuse(const TargetOpen& o, std::string_view outcome) {
  set_stream_close_reason(*o.muxer.traces, o.stream_id, outcome);
  auto refusing = refuse_connect(o.muxer, o.stream_id);
  co_await std::move(refusing);
  close_stream(o.muxer, o.stream_id);
}

// Only a mesh peer stream gets this text. A failed send is ignored, and the bridge starts either
// way.
asio::awaitable<void> send_ready_heartbeat(const TargetOpen& o) {
  if (!o.mesh_peer_stream) co_return;
  Bytes text = Bytes::copy_from(ready_heartbeat_text(o.routing_policy_present, o.onion_relay_enabled));
  auto sending = send_frame(o.muxer, std::move(text), o.stream_id, quvo::FrameType::Heartbeat);
  (void)co_await std::move(sending);
}

}  // namespace

std::string_view ready_heartbeat_text(bool routing_policy_present, bool onion_relay_enabled) {
  return routing_policy_present || onion_relay_enabled ? kMeshReady : kPong;
}

// Tries the addresses in order and returns the first socket that connects. Vetted addresses win
// over the host in the target, and a literal host needs no lookup. No time limit is set in here;
// open_tcp_target puts connect_bound around the whole call.
asio::awaitable<std::expected<tcp::socket, std::error_code>> connect_permitted(const DialSettings& s,
                                                                              std::string_view target,
                                                                              const EgressDialer& dialer,
                                                                              const std::optional<IpList>& vetted) {
  auto hp = parse_socket_target(target);
  if (!hp) co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  IpList addresses;
  // An empty vetted list still counts as given: nothing is looked up and the call ends in the
  // policy error.
  if (vetted) {
    addresses = *vetted;
  } else if (auto lit = parse_ip_literal(hp->host)) {
    addresses = {*lit};
  } else {
    auto lookup = s.resolver->lookup(hp->host);
    auto found = co_await std::move(lookup);
    if (!found) co_return std::unexpected(found.error());
    addresses = std::move(*found);
  }
  // Remains the policy error if no address may be dialled; otherwise the last failed connect
  // decides. If one address is skipped and the next is unreachable, the caller sees the
  // unreachable error.
  std::error_code pending = not_allowed_error();
  for (const auto& a : addresses) {
    if (!may_dial_address(a, dialer.allow_local, s.own_addresses.get())) continue;
    auto attempt = tcp_connect(tcp::endpoint(a, hp->port));
    auto r = co_await std::move(attempt);
    if (r) co_return std::move(*r);
    pending = r.error();
  }
  co_return std::unexpected(pending);
}

asio::awaitable<void> open_tcp_target(TargetOpen o) {
  Muxer& m = o.muxer;
  const uint32_t id = o.stream_id;
  auto handing = hand_over_to_mesh(o, kTransportTcp);
  if (co_await std::move(handing)) co_return;
  // Asked after the mesh, so a node that may not exit locally can still hand streams on.
  if (!o.local_exit_allowed) {
    auto refusing = refuse(o, "rejected_non_exit_local_egress");
    co_await std::move(refusing);
    co_return;
  }
  std::optional<FlowSlot> slot;
  if (o.dialer) {
    // Counts first and compares afterwards, so two streams cannot both take the last slot. With a
    // cap of 2 and one flow open, simultaneous adds yield 2 and 3; the 3 is taken back by hand, as
    // no FlowSlot exists yet, and refused.
    const size_t now_open = o.dialer->active_flows.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (o.dialer->max_flows && now_open > *o.dialer->max_flows) {
      o.dialer->active_flows.fetch_sub(1, std::memory_order_acq_rel);
      log::event(log::Level::Warn, kOpenLogTarget, "⚠️ [Egress] flow limit reached, refusing", {{"stream_id", id}});
      auto refusing = refuse(o, "refused_flow_limit");
      co_await std::move(refusing);
      co_return;
    }
    // From here the slot is held until the coroutine's frame ends, so it covers the bridge as well
    // as the connect.
    slot.emplace(o.dialer);
  }
  log::event(log::Level::Debug, kOpenLogTarget, "🌐 [Remote] Connecting", {{"stream_id", id}});
  const auto start = rt::Clock::now();
  count_stream_attempt(*m.traces, id);

  // The coroutine reaches o through the lambda object, so the lambda has to be a named local that
  // outlives the dial, not a temporary.
  auto connect = [&o]() -> asio::awaitable<std::expected<tcp::socket, DialErrorKind>> {
    // Without a dialler, dial_tcp applies its own dial_timeout, by default 7 s and so ahead of the
    // 8 s connect_bound. With one, connect_bound is the only limit set here, shared by the lookup
    // and all addresses.
    if (!o.dialer) {
      auto dialling = dial_tcp(o.dial, o.target, o.timings.dial_timeout, o.vetted);
      auto r = co_await std::move(dialling);
      if (!r) co_return std::unexpected(r.error());
      co_return std::move(r->stream);
    }
    auto permitted = connect_permitted(o.dial, o.target, *o.dialer, o.vetted);
    auto r = co_await std::move(permitted);
    if (!r) co_return std::unexpected(classify_dial_error(r.error()));
    co_return std::move(*r);
  };
  auto bounded = rt::timeout(o.timings.connect_bound, connect());
  auto racing = rt::select(
      rt::Random, o.token.cancelled(),
      rt::drop_if_lost("the stream was cancelled: a late target connection is closed unused", std::move(bounded)));
  auto raced = co_await std::move(racing);
  if (raced.index() == 0) {
    log::event(log::Level::Debug, kOpenLogTarget, "🔪 Target connection cancelled by Eviction", {{"stream_id", id}});
    set_stream_close_reason(*m.traces, id, "cancelled");
    close_stream(m, id);
    co_return;
  }
  // Two layers: an empty outer result means connect_bound ran out and becomes Timeout; otherwise
  // the inner result holds the socket or the dial's own error.
  auto& outcome = std::get<1>(raced);
  std::expected<tcp::socket, DialErrorKind> connected =
      outcome ? std::move(*outcome) : std::unexpected(DialErrorKind::Timeout);
  if (!connected) {
    const DialErrorKind kind = connected.error();
    record_egress_dial_failure(*m.traces, id, kind);
    set_stream_close_reason(*m.traces, id, "dial_failed");
    log::event(log::Level::Warn, kOpenLogTarget, "❌ [Remote] Target connection failed",
               {{"stream_id", id}, {"dial", dial_kind_label(kind)}, {"elapsed_ms", ms_since(start)}});
    auto refusing = refuse_connect(m, id);
    co_await std::move(refusing);
    close_stream(m, id);
    co_return;
  }
  // The acknowledgement and the ready text are sent before the bridge starts, so they come ahead
  // of the target's data.
  auto acking = acknowledge_connect_open(m, id);
  co_await std::move(acking);
  auto ready = send_ready_heartbeat(o);
  co_await std::move(ready);
  log::event(log::Level::Debug, kOpenLogTarget, "✅ [Remote] Connected",
             {{"stream_id", id}, {"elapsed_ms", ms_since(start)}});
  // The bridge watches the stream's end itself: a stream cut here must reach
  // the target as a reset, and it has told the peer each direction's end.
  auto bridge = tcp_bridge(std::move(*connected), m, std::move(o.inbound), id, o.timings.bridge);
  const StreamEnd ended = co_await std::move(bridge);
  if (ended == StreamEnd::Aborted && o.token.is_cancelled()) {
    log::event(log::Level::Debug, kOpenLogTarget, "🔪 TCP bridge closed by Eviction", {{"stream_id", id}});
  }
  close_stream(m, id);
}

// Follows the TCP course without a flow slot or connect_bound: in this function only the stream's
// cancellation cuts the connect short.
asio::awaitable<void> open_udp_target(TargetOpen o) {
  Muxer& m = o.muxer;
  const uint32_t id = o.stream_id;
  auto handing = hand_over_to_mesh(o, kTransportUdp);
  if (co_await std::move(handing)) co_return;
  if (!o.local_exit_allowed) {
    auto refusing = refuse(o, "rejected_non_exit_local_egress");
    co_await std::move(refusing);
    co_return;
  }
  log::event(log::Level::Debug, kOpenLogTarget, "🚀 [Remote] Binding UDP", {{"stream_id", id}});
  count_stream_attempt(*m.traces, id);
  auto connecting = udp_connect(o.dial, o.target, o.vetted);
  auto racing = rt::select(
      rt::Random, o.token.cancelled(),
      rt::drop_if_lost("the stream was cancelled: a late target socket is closed unused", std::move(connecting)));
  auto raced = co_await std::move(racing);
  if (raced.index() == 0) {
    set_stream_close_reason(*m.traces, id, "cancelled");
    close_stream(m, id);
    co_return;
  }
  auto& connected = std::get<1>(raced);
  if (!connected) {
    record_egress_dial_failure(*m.traces, id, connected.error());
    auto refusing = refuse(o, "dial_failed");
    co_await std::move(refusing);
    co_return;
  }
  auto acking = acknowledge_connect_open(m, id);
  co_await std::move(acking);
  auto ready = send_ready_heartbeat(o);
  co_await std::move(ready);
  auto bridge = udp_bridge(std::move(*connected), m, std::move(o.inbound), id, o.timings.bridge);
  // Unlike the TCP bridge, this one is raced against the token from outside. Which side won does
  // not matter, as close_stream follows both.
  auto bridging = rt::select(rt::Random, o.token.cancelled(),
                             rt::drop_if_lost("the stream was cancelled: the bridge ends with it", std::move(bridge)));
  co_await std::move(bridging);
  close_stream(m, id);
}

}  // namespace qv::net
