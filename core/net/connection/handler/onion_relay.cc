/*
 * Takes one onion CONNECT from its sealed capsule to a running pump. onion_relay_task admits the
 * capsule, then hands the stream and the opened instruction to forward, which opens a stream to
 * the next hop, or to exit_to_target, which dials under the egress policy and turns to failover
 * when the dial fails. The CONNECT is acknowledged here only once an onward connection exists, so
 * an earlier failure can still be refused. The node state carries the replay cache and the
 * counters, and onion_relay_task keeps it alive for the whole run.
 */
#include "core/net/connection/handler/onion_relay.h"

#include <limits>

#include "base/metrics.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/mesh/onion_route.h"
#include "core/net/mesh/pumps.h"
#include "core/net/observability/trace.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

using mesh::MeshNodeState;
using mesh::OnionInstruction;
using quvo::FrameType;

// Compares by subtraction because max - b cannot wrap, while a + b could. With b = 1 and a at the
// maximum, the result stays at the maximum instead of becoming 0.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Returns the count after this call's own increment, so concurrent callers get different numbers
// until the counter sticks at its maximum. A failed exchange reloads cur, and the next pass
// computes from the fresh value.
uint64_t next_capsule_count(std::atomic<uint64_t>& c) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = saturating_add(cur, 1);
    if (c.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return next;
  }
}

// A successful call stores the id and so spends the capsule: the same id is refused for as long as
// the cache holds it.
std::expected<void, mesh::OnionError> admit_capsule_id(MeshNodeState& s, const mesh::CapsuleId& id) {
  const uint64_t n = next_capsule_count(s.capsule_counter);
  const uint64_t now = s.now_ms();
  auto& cache = s.capsule_replay_cache;
  // Sweeps on counts 1024, 2048 and so on, and also when the cache is full, so that outdated ids
  // do not cause the refusal below. The lifetime of 121 s is one second longer than the 120 s
  // window in which a capsule can be accepted.
  if (n % kReplaySweepEvery == 0 || cache.size() >= mesh::kReplayCacheCapacity) cache.sweep(now, kReplayLifetimeMs);
  // Still full after the sweep means refusing the newcomer. Pushing out a live id instead would
  // let its capsule in a second time.
  if (cache.size() > mesh::kReplayCacheCapacity - 1) return std::unexpected(kErrReplayFull);
  if (!cache.insert(id, now)) return std::unexpected(kErrReplay);
  return {};
}

// Holds only a reference to in, which has to outlive the await. It reads just the muxer, id and
// token, so it still works after inbound has been moved out.
asio::awaitable<void> refuse(const OnionRelayInput& in) {
  auto refusing = refuse_and_close_stream(in.muxer, in.stream_id, in.token);
  co_await std::move(refusing);
}

// True when the frame was sent. exit_to_target gives up on false, while forward starts its pump
// regardless.
asio::awaitable<bool> send_ready(const Muxer& m, uint32_t id) {
  Bytes text = Bytes::copy_from(mesh::kMeshReadyText);
  auto sending = send_frame(m, std::move(text), id, FrameType::Heartbeat);
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// Only records the refusal and sends nothing, so each caller follows it with refuse.
void count_rejection(std::atomic<uint64_t>& counter, std::string_view metric, uint32_t stream_id) {
  counter.fetch_add(1, std::memory_order_relaxed);
  metrics::counter(metric);
  QV_DEBUG(kOnionRelayLogTarget, "🧅 [Mesh] onion CONNECT refused", {"stream_id", stream_id}, {"counter", metric});
}

// The parameters are taken by value so that they live in the coroutine's frame across suspensions;
// fwd points into ins. The caller must have checked that the action is an OnionForward, or
// std::get throws.
asio::awaitable<void> forward(OnionRelayInput in, MeshNodeState& s, OnionInstruction ins) {
  auto& fwd = std::get<mesh::OnionForward>(ins.action);
  // A next hop with this node's own name would bring the stream straight back, so it is refused
  // before any peer lookup.
  if (mesh::names_equal(fwd.next.name, s.own_mesh_name)) {
    count_rejection(s.counters.loop_rejections, "quillvane_mesh_onion_loop_rejections_total", in.stream_id);
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;
  }
  // The capsule names the next hop: only a peer this node knows gets the
  // node's mesh credential, so a capsule cannot aim the relay anywhere else.
  auto checking = mesh::is_known_mesh_peer(s, fwd.next);
  const bool known = co_await std::move(checking);
  // peers may be null and is dereferenced just below, so its absence is handled like an unknown
  // peer.
  if (!known || !in.peers) {
    count_rejection(s.counters.forward_failures, "quillvane_mesh_onion_forward_failures_total", in.stream_id);
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;
  }
  auto opening = in.peers->open_mesh_peer_stream(in.stream_id, s, fwd.next, std::move(fwd.capsule), in.token,
                                                 in.transport);
  auto opened = co_await std::move(opening);
  if (!opened) {
    // This error has its own report, which is given the counters directly, so count_rejection and
    // refuse are skipped.
    if (opened.error().is(codes::kMeshEgressExhausted)) {
      auto reporting = mesh::report_mesh_egress_exhausted(in.muxer, in.token, in.stream_id, true, &s.counters);
      co_await std::move(reporting);
      co_return;
    }
    count_rejection(s.counters.forward_failures, "quillvane_mesh_onion_forward_failures_total", in.stream_id);
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;
  }
  {
    auto acking = acknowledge_connect_open(in.muxer, in.stream_id);
    co_await std::move(acking);
  }
  {
    auto ready = send_ready(in.muxer, in.stream_id);
    (void)co_await std::move(ready);
  }
  mesh::UpstreamStream up{in.muxer, in.stream_id, in.token, std::move(in.inbound)};
  auto pumping = mesh::relay_stream_pump(s, std::move(up), std::move(*opened), in.transport, ins.privacy_mode);
  co_await std::move(pumping);
}

using TcpDial = std::expected<asio::ip::tcp::socket, DialErrorKind>;
using UdpDial = std::expected<asio::ip::udp::socket, DialErrorKind>;
using ExitDial = std::variant<TcpDial, UdpDial>;

// Empty when the dial succeeded, whichever transport it used.
std::optional<DialErrorKind> dial_error(const ExitDial& d) {
  if (auto* t = std::get_if<TcpDial>(&d)) return *t ? std::nullopt : std::optional(t->error());
  const auto& u = std::get<UdpDial>(d);
  return u ? std::nullopt : std::optional(u.error());
}

// Asks the egress policy, then dials what it vetted. A denial, or a target
// the policy sends through a connector, is a blocked dial.
asio::awaitable<ExitDial> gate_and_dial(const OnionRelayInput& in, const std::string& target) {
  const bool udp = in.transport == 1;
  auto gating = policy_gate_check(target, udp ? kProtoUdp : kProtoTcp, in.muxer, in.dial.resolver, in.timings.gate);
  EgressVerdict verdict = co_await std::move(gating);
  if (verdict.kind != EgressVerdict::Kind::AllowDirect) {
    // Even a failure keeps the variant alternative of its transport, so an ExitDial still tells
    // UDP from TCP.
    if (udp) co_return ExitDial{UdpDial{std::unexpected(DialErrorKind::Blocked)}};
    co_return ExitDial{TcpDial{std::unexpected(DialErrorKind::Blocked)}};
  }
  if (udp) {
    auto connecting = udp_connect(in.dial, target, verdict.vetted);
    UdpDial r = co_await std::move(connecting);
    co_return ExitDial{std::move(r)};
  }
  auto dialling = dial_tcp(in.dial, target, in.timings.exit_dial, verdict.vetted);
  auto r = co_await std::move(dialling);
  if (!r) co_return ExitDial{TcpDial{std::unexpected(r.error())}};
  co_return ExitDial{TcpDial{std::move(r->stream)}};
}

// The dial, its failure recorded as soon as it is known: a dial that ended
// in an error stays in the trace even when the stream is cancelled at that
// very moment and the relay never looks at the result.
asio::awaitable<ExitDial> dial_and_record(const OnionRelayInput& in, const std::string& target) {
  auto dialling = gate_and_dial(in, target);
  ExitDial d = co_await std::move(dialling);
  // A blocked verdict is recorded too, since gate_and_dial returns it like any other dial error.
  if (auto kind = dial_error(d)) record_egress_dial_failure(*in.muxer.traces, in.stream_id, *kind);
  co_return d;
}

asio::awaitable<void> exit_to_target(OnionRelayInput in, MeshNodeState& s, OnionInstruction ins) {
  auto& exit = std::get<mesh::OnionExit>(ins.action);
  // A fallback naming this node would make a failover come back here, so the capsule is refused up
  // front, even if the direct dial might have worked.
  if (exit.fallback && mesh::names_equal(exit.fallback->peer.name, s.own_mesh_name)) {
    count_rejection(s.counters.loop_rejections, "quillvane_mesh_onion_loop_rejections_total", in.stream_id);
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;
  }
  if (s.directory) {
    auto own = s.directory->own_descriptor();
    // A missing own descriptor counts as not being exit capable.
    if (!own || !own->is_exit_capable()) {
      count_rejection(s.counters.exit_role_rejections, "quillvane_mesh_exit_role_rejections_total", in.stream_id);
      {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
      co_return;
    }
  }
  TraceTable& traces = *in.muxer.traces;
  const uint8_t family = static_cast<uint8_t>(mesh::target_ip_family(exit.target));
  traces.with(in.stream_id, [family](TraceRecord& r) { r.family = family; });
  if (family == kFamilyName) set_stream_name_tag(traces, in.stream_id, make_name_tag(exit.target));
  // Counted before the dial, so attempts that fail or are cancelled are included.
  count_stream_attempt(traces, in.stream_id);

  auto dialling = dial_and_record(in, exit.target);
  auto racing = rt::select(
      rt::Random, in.token.cancelled(),
      rt::drop_if_lost("the stream was cancelled: a late exit connection is closed unused", std::move(dialling)));
  auto raced = co_await std::move(racing);
  // When both sides are ready together the random choice may pick the dial, so the token is asked
  // again. A socket left in raced closes when the coroutine's frame goes.
  if (raced.index() == 0 || in.token.is_cancelled()) {
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;
  }
  ExitDial dialled = std::move(std::get<1>(raced));
  mesh::UpstreamStream up{in.muxer, in.stream_id, in.token, std::move(in.inbound)};
  if (auto kind = dial_error(dialled)) {
    QV_DEBUG(kOnionRelayLogTarget, "🧅 [Mesh] onion exit dial failed, failing over", {"stream_id", in.stream_id},
             {"dial", dial_kind_label(*kind)});
    // The CONNECT is still unacknowledged when the failover takes over the upstream side. state is
    // a plain pointer, valid because onion_relay_task holds the node state while it awaits this
    // coroutine.
    mesh::FailoverInput f{.fallback = std::move(exit.fallback),
                          .failover_budget = exit.failover_budget,
                          .state = &s,
                          .peers = in.peers,
                          .up = std::move(up),
                          .transport = in.transport,
                          .privacy_mode = ins.privacy_mode,
                          .mesh_replies = true};
    auto failing_over = mesh::onion_egress_failover(std::move(f));
    co_await std::move(failing_over);
    co_return;
  }
  {
    auto acking = acknowledge_connect_open(in.muxer, in.stream_id);
    co_await std::move(acking);
  }
  auto ready = send_ready(in.muxer, in.stream_id);
  if (!co_await std::move(ready)) {
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;  // the socket closes with the dial's result
  }
  // dial_error came back empty above, so the alternative held here contains a socket and can be
  // dereferenced.
  if (auto* t = std::get_if<TcpDial>(&dialled)) {
    auto pumping = mesh::exit_tcp_pump(s, up, std::move(**t), ins.privacy_mode);
    co_await std::move(pumping);
  } else {
    auto pumping = mesh::exit_udp_pump(s, up, std::move(*std::get<UdpDial>(dialled)), ins.privacy_mode);
    co_await std::move(pumping);
  }
  auto closing = refuse_and_close_stream(in.muxer, in.stream_id, in.token);
  co_await std::move(closing);
}

}  // namespace

// The replay check comes last because it stores the id: a capsule that cannot be opened or is
// outside its lifetime takes no room in the cache.
std::expected<OnionInstruction, mesh::OnionError> admit_onion_capsule(MeshNodeState& s,
                                                                      std::span<const uint8_t> capsule) {
  std::optional<mesh::OnionIdentity> id = s.onion_identity();
  if (!id) return std::unexpected(kErrNoIdentity);
  auto opened = mesh::open_onion_capsule(capsule, id->onion_secret, s.own_mesh_name);
  id.reset();  // the secrets wipe themselves
  if (!opened) return std::unexpected(opened.error());
  const auto clock = s.unix_clock_s();
  if (!clock) return std::unexpected(kErrClockBeforeEpoch);
  const uint64_t now = *clock;
  // Accepts an expiry from now + 1 to now + 120 seconds. With now = 1000, 1001 and 1120 pass,
  // while 1000 and 1121 are refused. Without the upper bound a capsule could outlive its id in the
  // replay cache.
  if (!(now < opened->expiry && opened->expiry <= saturating_add(now, kCapsuleWindowSecs))) {
    return std::unexpected(kErrExpired);
  }
  if (auto admitted = admit_capsule_id(s, opened->capsule_id); !admitted) return std::unexpected(admitted.error());
  return std::move(*opened);
}

asio::awaitable<void> onion_relay_task(OnionRelayInput in) {
  // Without node state there are no counters to raise, so this refusal is not counted.
  if (!in.state || !in.onion_relay_enabled) {
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;
  }
  // This copy keeps the node state alive for s, since in and its own pointer are moved away below.
  std::shared_ptr<MeshNodeState> state = in.state;
  MeshNodeState& s = *state;
  auto admitted = admit_onion_capsule(s, in.capsule.span());
  in.capsule = Bytes();
  if (!admitted) {
    count_rejection(s.counters.capsule_rejections, "quillvane_mesh_onion_capsule_rejections_total", in.stream_id);
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;
  }
  // The capsule id is already stored by now, so a capsule sent over the wrong transport is spent,
  // and a prompt retry with it is a replay.
  if (admitted->transport != in.transport) {
    count_rejection(s.counters.protocol_rejections, "quillvane_mesh_onion_protocol_rejections_total", in.stream_id);
    {
      auto refusing = refuse(in);
      co_await std::move(refusing);
    }
    co_return;
  }
  if (std::holds_alternative<mesh::OnionForward>(admitted->action)) {
    auto forwarding = forward(std::move(in), s, std::move(*admitted));
    co_await std::move(forwarding);
  } else {
    auto exiting = exit_to_target(std::move(in), s, std::move(*admitted));
    co_await std::move(exiting);
  }
}

}  // namespace qv::net
