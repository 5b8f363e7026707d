/*
 * Takes a CONNECT frame from the first check to either a running task or a refusal. The stream is
 * registered and opened first, then counted against the limit, then put to the policy gate, and
 * only after that does the route choice hand it to a connector, the mesh or a local open. Stream
 * id, target, receive queue and cancellation token travel together until one of those takes them.
 * Refusals run in detached tasks, after their outcome is recorded in the stream's trace. The
 * service methods at the end adapt dispatched frames to these functions and answer control and
 * directory requests from the node's state.
 */
#include "core/net/connection/handler/connect_open.h"

#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/handler/peer_control.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/directory/node_directory.h"
#include "core/net/mesh/node_state.h"
#include "core/net/observability/trace.h"
#include "tools/log/log.h"
#include "tools/log/redact.h"

namespace qv::net {

// A target that does not parse gets the same answer as a host name, so a caller cannot tell the
// two apart by this value.
uint8_t target_ip_family(std::string_view target) {
  auto hp = parse_socket_target(target);
  if (!hp) return kFamilyName;
  auto lit = parse_ip_literal(hp->host);
  if (!lit) return kFamilyName;
  return lit->is_v4() ? kFamilyV4 : kFamilyV6;
}

// A limit of 0 means no limit. With max_streams 100, the stream that brings the count to 100
// passes and the one that makes it 101 is refused.
bool over_stream_limit(const NodeContext& node, const Muxer& m) {
  // The stream just registered counts: it is refused when it is one too many.
  return node.max_streams != 0 && m.streams->size() > node.max_streams;
}

// Muxer and token come by value because callers run this detached, after their own frame may be
// gone.
asio::awaitable<void> reject_connect(Muxer m, uint32_t stream_id, rt::CancellationToken token) {
  set_stream_close_reason(*m.traces, stream_id, "rejected");
  auto refusing = refuse_and_close_stream(std::move(m), stream_id, std::move(token));
  co_await std::move(refusing);
}

namespace {

// Holds the node by reference, so it must not outlive the shared_ptr that open_connect keeps in
// its coroutine frame.
struct Opened {
  const NodeContext& node;
  Muxer m;
  uint32_t id;
  std::string target;
  rt::Receiver<Bytes> inbound;
  rt::CancellationToken token;
  bool udp;
  bool strong;
  EgressVerdict verdict;

  // Moves target and inbound out, as local_open does, so a stream may call just one of the two,
  // once. Muxer and token are copied and stay usable.
  RouteTask task() {
    return RouteTask{.muxer = m, .stream_id = id, .target = std::move(target), .inbound = std::move(inbound),
                     .token = token, .vetted = verdict.vetted};
  }
  void route(uint8_t code) { set_stream_route(*m.traces, id, code); }
  TargetOpen local_open(bool exit_local) {
    TargetOpen o;
    o.muxer = m;
    o.stream_id = id;
    o.target = std::move(target);
    o.inbound = std::move(inbound);
    o.token = token;
    o.routing_policy = node.routing_policy;
    o.route_request = node.mesh_route;
    if (node.mesh_state) o.mesh_handover = node.mesh_state->mesh_stream();
    if (!udp) o.dialer = node.egress_dialer;
    o.dial = node.dial;
    o.vetted = verdict.vetted;
    o.local_exit_allowed = exit_local;
    o.mesh_peer_stream = node.mesh_peer_stream;
    o.routing_policy_present = node.routing_policy.has_value();
    o.onion_relay_enabled = node.onion_relay_enabled;
    o.timings = node.timings.open;
    return o;
  }
};

// Empty when the stream was handed to a task; otherwise the outcome to
// refuse it with.
std::optional<std::string_view> choose_route(Opened& s) {
  // The order of the tests is the policy: the first match returns. Every refusal returns before
  // target and inbound are moved.
  const NodeContext& n = s.node;
  const bool onion_possible =
      !n.mesh_peer_stream && n.routing_policy && n.routing_policy->hops > 1 && n.mesh_state != nullptr;
  // With no own_node_can_exit callback the node counts as able to exit.
  const bool exit_local = !n.own_node_can_exit || n.own_node_can_exit();
  const bool plain_client = !n.mesh_peer_stream && !n.routing_policy;

  if (s.verdict.kind == EgressVerdict::Kind::Deny) return "rejected_by_access_policy";
  // This verdict is settled here whatever the hint, the hop count or the strong flag say: it ends
  // in the named connector or in a refusal.
  if (s.verdict.kind == EgressVerdict::Kind::AllowVia) {
    if (s.udp) return "rejected_by_access_policy";
    auto connector = n.connectors ? n.connectors->find_connector(s.verdict.connector) : nullptr;
    if (!connector) return "refused_connector_unavailable";
    s.route(kRouteReverse);
    n.connectors->spawn_reverse_egress(s.task(), std::move(connector));
    return std::nullopt;
  }
  ConnectorRoutes::Choice choice;
  if (n.connectors) {
    // The hint is copied in its own scope so that the mutex is released before select_connector
    // runs.
    std::optional<std::string> hint;
    {
      std::lock_guard lock(s.m.connector_hint->mu);
      hint = s.m.connector_hint->hint;
    }
    choice = n.connectors->select_connector(hint);
  }
  const uint8_t transport = s.udp ? kTransportUdp : kTransportTcp;
  // These refusals stand ahead of the onion test, so UDP with choice code 1 or 2 is refused even
  // where an onion route is possible. TCP with code 1 takes the onion route when there is one.
  if (s.udp) {
    if (n.egress_dialer) return "rejected_udp_on_egress_dialer";
    if (choice.code == 1 || choice.code == 2) return "rejected_udp_remote_exit";
  }
  if (onion_possible) {
    s.route(kRouteOnion);
    n.mesh_state->spawn_onion_open(s.task(), transport, s.strong, n.routing_policy->hops);
    return std::nullopt;
  }
  // Reached only when no onion route is possible. A strong stream is refused here instead of
  // falling through to the reverse, failover or local routes below.
  if (s.strong) return "rejected_strong_privacy_no_route";
  if (!s.udp && choice.code == 1) {
    s.route(kRouteReverse);
    n.connectors->spawn_reverse_egress(s.task(), std::move(choice.connector));
    return std::nullopt;
  }
  if (!s.udp && choice.code == 2) return "refused_remote_exit_unavailable";
  // Streams with a routing policy or from a mesh peer skip this block even when the node cannot
  // exit; they carry that fact on as local_exit_allowed.
  if (plain_client && !exit_local) {
    if (!n.mesh_state) return "rejected_non_exit_local_egress";
    s.route(kRouteFailover);
    s.udp ? n.mesh_state->spawn_udp_egress(s.task()) : n.mesh_state->spawn_tcp_egress(s.task());
    return std::nullopt;
  }
  s.route(kRouteLocal);
  // A plain client gets here only if exit_local is true. With max_onion_hops() at 1 the mesh state
  // spawns the egress, yet the trace still says local.
  if (plain_client && n.mesh_state && n.mesh_state->max_onion_hops() < 2) {
    s.udp ? n.mesh_state->spawn_udp_egress(s.task()) : n.mesh_state->spawn_tcp_egress(s.task());
    return std::nullopt;
  }
  auto open = s.local_open(exit_local);
  if (s.udp) {
    rt::spawn_detached(open_udp_target(std::move(open)));
  } else {
    rt::spawn_detached(open_tcp_target(std::move(open)));
  }
  return std::nullopt;
}

}  // namespace

// The node is taken as a shared_ptr by value, which keeps it alive while the policy gate suspends
// this coroutine.
asio::awaitable<void> open_connect(std::shared_ptr<const NodeContext> node, uint32_t stream_id, Bytes payload,
                                   uint8_t kind, bool is_udp, bool strong_privacy) {
  Muxer m = node->session_muxer;
  std::string target = log::utf8_lossy(payload.as_string_view());
  // Registration gets the raw payload, not the lossy text, where different invalid bytes can
  // become the same replacement character. It precedes open_stream so that a repeated CONNECT ends
  // here without opening a second stream.
  const ConnectRegistration registration =
      register_connect(*m.close_signals, stream_id, kind, payload.span(), node->timings.settled_expiry);
  if (!answer_repeated_connect(m, stream_id, registration, "Conflicting duplicate CONNECT ignored")) co_return;
  auto [tx, rx] = rt::channel<Bytes>(global_network_config().stream_queue_capacity);
  rt::CancellationToken token = open_stream(m, stream_id, std::move(tx), kNodeBacklogBudget);
  const uint8_t family = target_ip_family(target);
  start_stream_trace(m, stream_id, is_udp, family, strong_privacy);
  if (family == kFamilyName) set_stream_name_tag(*m.traces, stream_id, make_name_tag(target));
  // Checked after open_stream, since the count must include this stream, and before the gate, so
  // an excess stream costs no policy check.
  if (over_stream_limit(*node, m)) {
    set_stream_close_reason(*m.traces, stream_id, kStreamLimitOutcome);
    rt::spawn_detached(reject_connect(m, stream_id, token));
    co_return;
  }

  auto gate = policy_gate_check(target, is_udp ? kProtoUdp : kProtoTcp, m, node->dial.resolver, node->timings.gate);
  EgressVerdict verdict = co_await std::move(gate);
  Opened s{.node = *node,
           .m = m,
           .id = stream_id,
           .target = std::move(target),
           .inbound = std::move(rx),
           .token = token,
           .udp = is_udp,
           .strong = strong_privacy,
           .verdict = std::move(verdict)};
  if (auto refusal = choose_route(s)) {
    set_stream_close_reason(*m.traces, stream_id, *refusal);
    // From a task: a refusal waits for queue room, the leg's reader must not.
    rt::spawn_detached(reject_connect(m, stream_id, token));
  }
}

asio::awaitable<void> NodeContextServices::open_connect(std::shared_ptr<FrameDispatchContext>, quvo::Frame frame,
                                                        uint32_t stream_id, quvo::FrameType type, bool is_udp,
                                                        bool is_secure) {
  // The net:: qualifier is needed: the bare name would find this member function instead.
  auto opening = net::open_connect(node_, stream_id, std::move(frame.payload), static_cast<uint8_t>(type), is_udp,
                                   is_secure);
  co_await std::move(opening);
}

asio::awaitable<void> NodeContextServices::open_mesh_connect(std::shared_ptr<FrameDispatchContext> ctx,
                                                             quvo::Frame frame, uint32_t stream_id, bool is_udp) {
  // The callee gets *ctx, and awaiting it here keeps this frame's shared_ptr alive until it
  // finishes.
  auto opening = net::open_mesh_connect(*ctx, node_, stream_id, std::move(frame.payload),
                                        is_udp ? kTransportUdp : kTransportTcp);
  co_await std::move(opening);
}

std::optional<Bytes> NodeContextServices::peer_control(FrameDispatchContext& ctx, uint32_t stream_id,
                                                       std::span<const uint8_t> text) {
  PeerControlNode facts;
  facts.onion_relay_enabled = node_->onion_relay_enabled;
  // Without a mesh state, or when node_state() yields nothing, has_mesh_state and the exit fields
  // keep their defaults.
  if (node_->mesh_state) {
    if (auto state = node_->mesh_state->node_state()) {
      facts.has_mesh_state = true;
      facts.ipv4_exit = state->ipv4_exit;
      facts.ipv6_exit = state->ipv6_exit;
    }
  }
  return peer_control_rules(ctx, &facts, stream_id, text);
}

bool NodeContextServices::has_hint_directory() const { return directory_ && directory_->has_hint_directory(); }

bool NodeContextServices::gossip_directory_ready() const {
  return directory_ && node_->mesh_peer_stream && directory_->gossip_directory_ready();
}

DirectoryOutcome NodeContextServices::handle_directory_exchange(DirectoryKind kind, Bytes payload, uint64_t now_unix_s) {
  // Without a directory the caller gets a default-constructed outcome.
  if (!directory_) return {};
  return directory_->handle(kind, payload, now_unix_s);
}

}  // namespace qv::net
