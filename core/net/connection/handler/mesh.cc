/*
 * Carries a proxied stream across a chain of mesh nodes by picking a next hop, opening a stream to
 * it and pumping data between the two sides. The callable from mesh_handover builds a
 * MeshStreamInput and runs mesh_stream_task, which selects a route, walks its candidates and, at
 * the first node of a route, may retry with another exit or one hop fewer. Success ends in
 * relay_mesh_stream, failure in refuse_stream. The route is a RouteRequest: every hop lowers hops
 * by one and appends the chosen peer to excluded_names, and both the credential format and the
 * fallback rule depend on that pairing.
 */
#include "core/net/connection/handler/mesh.h"

#include <chrono>

#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/observability/trace.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

using mesh::RouteRequest;

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

// Equality is left to mesh::names_equal, so use this rather than a plain == search for peer names.
bool contains_name(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (mesh::names_equal(n, name)) return true;
  }
  return false;
}

// Relays need timings even where the node has no mesh state of its own.
mesh::MeshNodeState& default_mesh_state() {
  // Never deleted, so a pump still holding the reference during process shutdown does not see a
  // destroyed object.
  static mesh::MeshNodeState* const s = new mesh::MeshNodeState(mesh::MeshNodeConfig{});
  return *s;
}

// Tries the ordered candidates one at a time and returns the first stream that opens, or nullopt
// when none does or the token is cancelled. Only 2 to 8 remaining hops and at most 7 names already
// on the path are accepted. Both arguments are references held across awaits, so the caller must
// keep them alive and unchanged until this finishes.
asio::awaitable<std::optional<mesh::DownstreamStream>> walk_candidates(MeshStreamInput& in, const RouteRequest& s) {
  mesh::MeshNodeState& st = *in.state;
  auto ordering = mesh::order_route_candidates(st, s);
  const std::vector<mesh::MeshPeer> candidates = co_await std::move(ordering);
  // A request that has run out of hops, or whose path is already full, is
  // never tried.
  if (s.hops < 2 || s.hops > 8 || s.excluded_names.size() > 7) co_return std::nullopt;
  for (const auto& p : candidates) {
    if (in.token.is_cancelled()) break;
    // Skipping nodes already on the path keeps a route from looping back through one of them.
    if (contains_name(s.excluded_names, p.name)) continue;
    RouteRequest next = s;
    // The peer receives the rest of the route, not this node's view of it: 3 hops excluding A
    // become 2 hops excluding A,B when B is tried. The change is made on a copy, so a failed
    // candidate leaves no trace in the next attempt.
    next.hops = static_cast<uint8_t>(s.hops - 1);
    next.excluded_names.push_back(p.name);
    MeshEgressOpen req{.peer = p,
                       .credential = mesh_credential(next, st.own_mesh_name, st.mesh_secret),
                       .transport = in.transport,
                       .target = in.target,
                       .upstream_stream_id = in.stream_id,
                       .token = in.token};
    auto opening = in.open(std::move(req));
    auto opened = co_await std::move(opening);
    if (opened) {
      metrics::counter("quillvane_mesh_egress_streams_total");
      co_return std::move(*opened);
    }
    // Checked again after the await, so an open cut short by cancellation is not counted as a peer
    // failure.
    if (in.token.is_cancelled()) break;
    metrics::counter("quillvane_mesh_egress_connect_failures_total");
    QV_DEBUG(kMeshLogTarget, "🕸️ [Mesh] next hop failed, trying the next candidate", {"stream_id", in.stream_id},
             {"code", opened.error().code});
  }
  co_return std::nullopt;
}

// A new request after every candidate failed, or nothing to give up.
asio::awaitable<std::optional<RouteRequest>> fallback_request(mesh::MeshNodeState& st, const RouteRequest& s,
                                                              const std::vector<std::string>& tried_exits) {
  // Only the node that started the route may change its exit. A path holding a single name marks
  // that node, since each later hop receives at least one more. Nearest-order routes qualify only
  // at exactly 2 hops.
  const bool at_first_node = (s.weighted_random || s.hops == 2) && s.excluded_names.size() == 1 &&
                             s.required_name.has_value() && s.hops >= 2;
  if (!at_first_node) co_return std::nullopt;
  RouteRequest open = s;
  open.required_name.reset();
  auto ordering = mesh::order_route_candidates(st, open);
  const std::vector<mesh::MeshPeer> all = co_await std::move(ordering);
  // Exits with a fresh round-trip time are offered first; the full list is consulted only if they
  // yield nothing.
  std::vector<mesh::MeshPeer> measured;
  for (const auto& p : all) {
    if (mesh::lookup_fresh_rtt(st, p.name)) measured.push_back(p);
  }
  auto first = mesh::next_exit_from_rotation(st, measured, tried_exits, false);
  std::optional<mesh::MeshPeer> e = co_await std::move(first);
  if (!e) {
    auto second = mesh::next_exit_from_rotation(st, all, tried_exits, true);
    e = co_await std::move(second);
  }
  if (e) {
    RouteRequest r = s;
    r.required_name = e->name;
    co_return r;
  }
  // With no exit left at this length, the route gives up one hop. Starting from at least 3 keeps
  // the result at 2 or more, the minimum walk_candidates accepts. The empty list lets exits that
  // failed on the longer route be chosen again.
  if (s.hops >= 3) {
    const std::vector<std::string> none;  // held by reference until awaited
    auto shorter = mesh::next_exit_from_rotation(st, all, none, true);
    e = co_await std::move(shorter);
    if (e) {
      RouteRequest r = s;
      r.required_name = e->name;
      r.hops = static_cast<uint8_t>(s.hops - 1);
      co_return r;
    }
  }
  co_return std::nullopt;
}

// A cancelled stream gets no refusal, but it is closed either way, after any refusal has been
// sent.
asio::awaitable<void> refuse_stream(const Muxer& m, uint32_t id, const rt::CancellationToken& token) {
  if (!token.is_cancelled()) {
    auto refusing = refuse_connect(m, id);
    co_await std::move(refusing);
  }
  close_stream(m, id);
}

asio::awaitable<void> run_mesh_handover(std::shared_ptr<mesh::MeshNodeState> state, MeshEgressOpener open,
                                        MeshHandoverRequest req) {
  if (!state || !open) {
    auto refusing = refuse_stream(req.muxer, req.stream_id, req.token);
    co_await std::move(refusing);
    co_return;
  }
  // state is copied, not moved, so the task shares ownership and its references into the node
  // state stay valid while it runs.
  MeshStreamInput in{.request = session_route_request(req.route_request, req.policy, state->own_mesh_name),
                     .muxer = req.muxer,
                     .stream_id = req.stream_id,
                     .inbound = std::move(req.inbound),
                     .token = req.token,
                     .state = state,
                     .open = std::move(open),
                     .target = std::move(req.target),
                     .transport = req.transport,
                     .mesh_peer_stream = req.mesh_peer_stream};
  auto running = mesh_stream_task(std::move(in));
  co_await std::move(running);
}

}  // namespace

std::string mesh_credential(const RouteRequest& next, std::string_view own_name, std::string_view mesh_secret) {
  // The last name is the peer being dialled, so it is not counted as passed. Passed plus remaining
  // hops stays constant along a route: a 2-hop start at A dialling B gives 1 + 1 = 2 and the short
  // form, while 3 hops give 1 + 2 at the first node and 2 + 1 at the second, both needing the long
  // form.
  const size_t passed = next.excluded_names.empty() ? 0 : next.excluded_names.size() - 1;
  std::string head = std::string(own_name) + ":" + std::string(mesh_secret);
  if (passed + next.hops == 2) return "mesh:" + head;
  const std::string order(next.weighted_random ? mesh::kOrderWeightedRandom : mesh::kOrderNearest);
  const std::string middle = head + ":" + std::to_string(next.hops) + ":" + order + ":";
  if (!next.required_name) return "mesh2:" + middle + join_names(next.excluded_names);
  return "mesh3:" + middle + *next.required_name + ":" + join_names(next.excluded_names);
}

RouteRequest session_route_request(const std::optional<RouteRequest>& from_credential, const RoutingPolicy& policy,
                                   std::string_view own_name) {
  if (from_credential) return *from_credential;
  // This node's own name must be the first entry: fallback_request recognises the first node by
  // it, and mesh_credential counts on it.
  return RouteRequest{.excluded_names = {std::string(own_name)},
                      .required_name = std::nullopt,
                      .weighted_random = true,
                      .hops = policy.hops};
}

asio::awaitable<void> relay_mesh_stream(std::shared_ptr<mesh::MeshNodeState> state, mesh::UpstreamStream up,
                                        mesh::DownstreamStream down, uint8_t transport, bool mesh_peer_stream) {
  // The stream may be cancelled while the next hop is opening. The downstream side is then told to
  // close and both streams are released, without acknowledging the upstream.
  if (up.token.is_cancelled()) {
    auto closing = send_frame(down.muxer, Bytes(), down.stream_id, quvo::FrameType::Close);
    (void)co_await std::move(closing);
    close_stream(down.muxer, down.stream_id);
    close_stream(up.muxer, up.stream_id);
    co_return;
  }
  {
    auto acking = acknowledge_connect_open(up.muxer, up.stream_id);
    co_await std::move(acking);
  }
  if (down.muxer.legs) {
    if (auto leg = lookup_leg(*down.muxer.legs, 0); leg && leg->stats) {
      const uint32_t rtt = leg->stats->rtt_ms.load(std::memory_order_relaxed);
      // A zero reading is left out of the histogram.
      if (rtt != 0) metrics::histogram("quillvane_mesh_peer_rtt_ms", rtt);
    }
  }
  if (mesh_peer_stream) {
    // Sent after the acknowledgement and before the pump starts, so a mesh peer sees the ready
    // text ahead of any relayed data.
    Bytes ready = Bytes::copy_from(mesh::kMeshReadyText);
    auto sending = send_frame(up.muxer, std::move(ready), up.stream_id, quvo::FrameType::Heartbeat);
    (void)co_await std::move(sending);
  }
  // Never mixed: the pump with privacy off is exactly the relay asked for,
  // the next hop's credit window for TCP included.
  mesh::MeshNodeState& s = state ? *state : default_mesh_state();
  auto pumping = mesh::relay_stream_pump(s, std::move(up), std::move(down), transport, 0);
  co_await std::move(pumping);
}

asio::awaitable<void> mesh_stream_task(MeshStreamInput in) {
  const auto start = rt::Clock::now();
  mesh::MeshNodeState& st = *in.state;
  auto selecting = mesh::select_mesh_route(st, in.request);
  std::optional<RouteRequest> selected = co_await std::move(selecting);
  if (!selected) {
    metrics::counter("quillvane_mesh_route_selection_failures_total");
    QV_WARN(kMeshLogTarget, "🕸️ [Mesh] no mesh route for the stream", {"stream_id", in.stream_id});
    auto refusing = refuse_stream(in.muxer, in.stream_id, in.token);
    co_await std::move(refusing);
    co_return;
  }
  RouteRequest s = std::move(*selected);
  std::vector<std::string> tried_exits;
  std::optional<mesh::DownstreamStream> down;
  for (;;) {
    // Records the exit before walking, so the fallback is told about it. If X fails on 3 hops the
    // list holds X, then X,Y after the next exit Y.
    if (s.required_name && !contains_name(tried_exits, *s.required_name)) tried_exits.push_back(*s.required_name);
    auto walking = walk_candidates(in, s);
    down = co_await std::move(walking);
    // An opened stream wins over cancellation here, because relay_mesh_stream has to close it.
    if (down || in.token.is_cancelled()) break;
    auto falling_back = fallback_request(st, s, tried_exits);
    std::optional<RouteRequest> next = co_await std::move(falling_back);
    if (!next) break;
    // Exits are tracked per route length, so a shorter route starts with an empty list.
    if (next->hops != s.hops) tried_exits.clear();
    s = std::move(*next);
  }
  if (!down) {
    auto refusing = refuse_stream(in.muxer, in.stream_id, in.token);
    co_await std::move(refusing);
    co_return;
  }
  // Covers route selection and every failed candidate, and is recorded only for streams that found
  // a next hop.
  metrics::histogram("quillvane_mesh_route_setup_seconds",
                     std::chrono::duration<double>(rt::Clock::now() - start).count());
  mesh::UpstreamStream up{in.muxer, in.stream_id, in.token, std::move(in.inbound)};
  auto relaying = relay_mesh_stream(in.state, std::move(up), std::move(*down), in.transport, in.mesh_peer_stream);
  co_await std::move(relaying);
}

MeshHandover mesh_handover(std::shared_ptr<mesh::MeshNodeState> state, MeshEgressOpener open) {
  // Not a coroutine itself: the task must not live in the function's captures.
  return [state = std::move(state), open = std::move(open)](MeshHandoverRequest req) {
    // state and open are copied into each coroutine's own parameters, so the handover can be
    // called repeatedly and destroyed while streams are still running.
    return run_mesh_handover(state, open, std::move(req));
  };
}

}  // namespace qv::net
