/*
 * Runs one tunnel session as a loop around a user-space TCP/IP stack: packets read from the TUN
 * device go into the stack, the stack is polled, and what it emits goes back to the TUN writer.
 * run_engine_loop splits the device, spawns the reader and writer tasks and awaits
 * EngineLoop::run, which alternates a synchronous run_pass with either a yield or a wait on timers
 * and channels. Engine holds the state the passes share, such as sockets, flows, traffic totals
 * and the diagnostics outbox. The passes dereference flows without a check, so it must be set
 * before the loop runs.
 */
#include "client/net/engine/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/text.h"
#include "base/rt/rt.h"
#include "core/net/connection/muxer/legs.h"
#include "client/net/engine_state.h"
#include "core/net/config/network_config.h"
#include "tools/log/log.h"

namespace qv::client {

using SteadyClock = std::chrono::steady_clock;

// Stack time counts from the first call, so values are small and mean something only next to other
// readings of this function. The steady clock keeps them from going backwards when the wall clock
// is set.
vastrel::Instant stack_now_us() {
  static const SteadyClock::time_point start = SteadyClock::now();
  return vastrel::Instant::from_micros(
      std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count());
}

// ------------------------------------------------------------------ traffic

TrafficSample EngineTraffic::sample(SteadyClock::time_point now) {
  // Speeds are recomputed once at least a second has passed; an earlier call returns the previous
  // speeds beside fresh totals. The periodic log line and the diagnostics snapshots both come
  // through here and share one window, so whichever calls first after a second moves it for both.
  // Example: 3 * kMiB bytes received over 1.5 s give 2.0 MB/s.
  const double e = std::chrono::duration<double>(now - sampled_at).count();
  if (e >= 1.0) {
    // The totals are unsigned, so a total below its sample would wrap to a huge speed; it counts
    // as no traffic instead.
    const uint64_t drx = rx_bytes > sample_rx_bytes ? rx_bytes - sample_rx_bytes : 0;
    const uint64_t dtx = tx_bytes > sample_tx_bytes ? tx_bytes - sample_tx_bytes : 0;
    rx_speed_mb_s = static_cast<double>(drx) / kMiB / e;
    tx_speed_mb_s = static_cast<double>(dtx) / kMiB / e;
    sample_rx_bytes = rx_bytes;
    sample_tx_bytes = tx_bytes;
    sampled_at = now;
  }
  return TrafficSample{rx_bytes, rx_packets, tx_bytes, tx_packets, rx_speed_mb_s, tx_speed_mb_s};
}

// "tx" is traffic from the local applications into the stack, counted by ingest. Each packet goes
// into the engine's own totals and into the counters behind traffic_counters(), where relaxed
// order is enough because no other data is published through them.
void EngineTraffic::count_tx(size_t len) {
  tx_bytes += len;
  tx_packets += 1;
  auto& c = traffic_counters();
  c.tx_bytes.fetch_add(len, std::memory_order_relaxed);
  c.tx_packets.fetch_add(1, std::memory_order_relaxed);
}

// "rx" is what run_pass hands to the TUN writer: the stack's packets and the ICMP errors alike.
void EngineTraffic::count_rx(size_t len) {
  rx_bytes += len;
  rx_packets += 1;
  auto& c = traffic_counters();
  c.rx_bytes.fetch_add(len, std::memory_order_relaxed);
  c.rx_packets.fetch_add(1, std::memory_order_relaxed);
}

// ------------------------------------------------------------------- engine

namespace {

// A device whose writes complete TCP checksums spares the stack summing every
// segment it sends; received ones are still checked.
vastrel::ChecksumCapabilities device_checksums(const platform::tun::TunDevice* tun) {
  // With no device, or one that leaves checksums to the sender, the stack keeps its default mode.
  vastrel::ChecksumCapabilities c;
  if (tun && tun->completes_tcp_checksums()) c.tcp = vastrel::ChecksumMode::Rx;
  return c;
}

}  // namespace

// Several initialisers read members set before them: device needs config.mtu and tun, iface needs
// device, and sockets and conn_mgr need socket_factory. Members are initialised in the order the
// class declares them, so that declaration order has to match. An absent blocklist or address map
// is replaced by an empty one, which leaves both pointers non-null.
Engine::Engine(EngineParts p)
    : config(std::move(p.config)),
      blocklist(p.blocklist ? std::move(p.blocklist) : std::make_shared<const Blocklist>()),
      excluded_addresses(p.excluded_addresses ? std::move(p.excluded_addresses)
                                              : std::make_shared<ExcludedAddressMap>()),
      tun(std::move(p.tun)),
      device(vastrel::DeviceCapabilities{static_cast<size_t>(config.mtu), vastrel::kQueueDeviceRxLimit,
                                         device_checksums(tun.get())}),
      iface(vastrel::InterfaceConfig{random_u64()}, device, stack_now_us()),
      socket_factory(std::move(p.socket_factory)),
      sockets(socket_factory->build_socket_set(kEngineSocketIcmpCount)),
      conn_mgr(socket_factory, config.tcp_flow_idle_timeout, net::global_network_config().stream_queue_capacity, {}),
      multiplexer(std::move(p.multiplexer)),
      diagnostics(std::move(p.diagnostics)),
      commands(std::move(p.commands)),
      events(std::move(p.events)) {}

Engine::~Engine() {
  // The flow side goes first: its records hold queues into the sockets' flows.
  flows.reset();
  if (multiplexer) {
    // This sets the session-over state before the reset, so whoever looks at the multiplexer
    // during the reset already finds the session ended.
    net::mark_session_over(*multiplexer);
    net::reset_muxer(*multiplexer);
  }
}

// -------------------------------------------------------------------- rules

bool leg_watchdog_trips(const LegWatch& w, SteadyClock::time_point now, uint64_t now_mono_ms,
                        SteadyClock::time_point& deadline, const EngineLoopTimings& t) {
  // A network_reset_ms of 0 means no reset was recorded, so no grace period applies.
  bool reset_recent = false;
  if (w.network_reset_ms != 0) {
    // The stamp can be newer than the caller's clock reading; the unsigned difference would then
    // wrap and look ancient, so it is taken as 0, a reset that has just happened.
    const uint64_t since = now_mono_ms > w.network_reset_ms ? now_mono_ms - w.network_reset_ms : 0;
    reset_recent = since < static_cast<uint64_t>(t.network_grace.count());
  }
  const bool armed = w.has_multiplexer && w.legs == 0 && !reset_recent;
  // Each unarmed call pushes the deadline a full period ahead, so only an unbroken stretch without
  // legs trips the watchdog. Example with a 30 s period: if the last unarmed call was at 100 s,
  // the first call at or after 130 s returns true; a leg seen at 120 s would move the deadline to
  // 150 s.
  if (!armed) {
    deadline = now + t.watchdog;
    return false;
  }
  return now >= deadline;
}

// An entry whose age equals ttl exactly is already dropped.
void expire_recent_syns(RecentSyns& syns, SteadyClock::time_point now, rt::Millis ttl) {
  syns.remove_if([&](const FlowKey&, const SteadyClock::time_point& at) { return now - at >= ttl; });
}

void sweep_idle_sockets(SessionTracker& tracker, vastrel::SocketSet& sockets, SteadyClock::time_point now,
                        rt::Millis idle) {
  // The handles are collected first and handled afterwards, because record_activity below writes
  // to the same activity records this loop walks.
  std::vector<vastrel::SocketHandle> idle_handles;
  for (const auto& [h, at] : tracker.activity()) {
    if (now - at <= idle) continue;
    // A quiet connection whose application and stream are both there is
    // kept: the stack's keep-alive finds an application that went away.
    if (tracker.is_live_tcp_flow(h)) {
      // Being a live flow is not enough: the handshake must be complete and at least one direction
      // still open. A socket stuck in SynSent or LastAck, for example, is swept once idle.
      const auto* tcp = std::get_if<vastrel::TcpSocket>(&sockets.get(h));
      using vastrel::TcpState;
      if (tcp && (tcp->state() == TcpState::Established || tcp->state() == TcpState::CloseWait ||
                  tcp->state() == TcpState::FinWait1 || tcp->state() == TcpState::FinWait2))
        continue;
    }
    idle_handles.push_back(h);
  }
  for (const auto& h : idle_handles) {
    QV_DEBUG(kSessionTrackerTarget, fmt::format("🧹 Sweeping idle ghost socket: {}", h.debug_string()));
    // A connection dropped without a word would leave a receive-only
    // application waiting for its own keep-alive: it gets a reset, and the
    // connection manager removes the socket once that is out.
    auto* tcp = std::get_if<vastrel::TcpSocket>(&sockets.get(h));
    // A reset needs a peer to go to, so a socket without a tuple, one already closed, or one that
    // is not TCP goes straight to removal.
    if (tcp && tcp->tuple() && tcp->state() != vastrel::TcpState::Closed) {
      tcp->force_tcp_closed();
      // The fresh timestamp keeps the socket out of the next sweeps, leaving time for the reset to
      // go out.
      tracker.record_activity(h, now);
      continue;
    }
    // This only marks the socket; run_pass frees it with remove_marked right after the sweep.
    tracker.mark_for_removal(h);
  }
}

// Chooses how long the loop may sleep. With nothing scheduled it is the ceiling. Work that was
// already due at the last poll did not go away by polling, so it waits max_wait rather than
// spinning. Anything else waits for the time left, between 0 and the ceiling. Example with
// polled_at 1000 µs and now 1200 µs: next.time 900 gives max_wait, 1100 gives 0 and so an
// immediate pass, and 5200 gives 4000 µs if the ceiling allows it.
std::chrono::microseconds idle_wait(vastrel::PollAt next, vastrel::Instant now, vastrel::Instant polled_at,
                                    std::chrono::microseconds max_wait, std::chrono::microseconds ceiling) {
  using Kind = vastrel::PollAt::Kind;
  if (next.kind == Kind::Ingress) return ceiling;
  if (next.kind == Kind::Now || next.time <= polled_at) return max_wait;
  return std::min(std::chrono::microseconds(std::max<int64_t>((next.time - now).total_micros(), 0)), ceiling);
}

namespace {

// A duration as its debug form prints it: "30s", "250ms".
std::string duration_text(rt::Millis d) {
  // Only whole seconds use the short form: 30000 ms gives "30s", while 1500 ms stays "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

constexpr std::string_view kRxQueueFull = "vastrel RX queue filled during TUN ingress; packet retained for retry";

}  // namespace

// -------------------------------------------------------------- diagnostics

namespace {

// Every state but the idle ones (closed, listening, time-wait) is shown.
std::optional<std::string_view> shown_tcp_state(vastrel::TcpState s) {
  using vastrel::TcpState;
  if (s == TcpState::Closed || s == TcpState::Listen || s == TcpState::TimeWait) return std::nullopt;
  return vastrel::debug_name(s);
}

}  // namespace

// The message is quoted as JSON, so quotation marks in an exception text cannot break the object.
std::string diagnostics_error_json(std::string_view message) {
  return "{\"error\":" + quoted(message, QuoteStyle::Json) + "}";
}

net::DiagnosticsSnapshot build_diagnostics_snapshot(Engine& e, net::DiagnosticsEvent event, size_t tun_tx_free,
                                                    SteadyClock::time_point now,
                                                    std::chrono::system_clock::time_point wall) {
  net::DiagnosticsSnapshot s;
  s.trigger = std::move(event);
  // Sampling may move the speed window shared with the periodic log line. It runs on the steady
  // time; the wall time is used for the timestamp alone.
  const TrafficSample t = e.traffic.sample(now);
  s.engine.rx_total_mb = static_cast<double>(t.rx_bytes) / kMiB;
  s.engine.tx_total_mb = static_cast<double>(t.tx_bytes) / kMiB;
  s.engine.rx_speed_mb_s = t.rx_speed_mb_s;
  s.engine.tx_speed_mb_s = t.tx_speed_mb_s;
  s.engine.rx_packets = t.rx_packets;
  s.engine.tx_packets = t.tx_packets;
  s.engine.device_rx_queue_depth = e.device.rx_queue().size();
  // This is an occupancy flag, 0 or 1, not a packet count.
  s.engine.device_tx_queue_depth = e.device.tx_queue().empty() ? 0 : 1;
  s.engine.tun_tx_channel_free = tun_tx_free;
  s.engine.tun_rx_channel_free = 0;
  e.sockets.for_each([&](vastrel::SocketHandle h, vastrel::Socket& sock) {
    const auto* tcp = std::get_if<vastrel::TcpSocket>(&sock);
    if (!tcp) return;
    const auto state = shown_tcp_state(tcp->state());
    if (!state) return;
    net::SocketMetrics m;
    // The id is the socket's index in the socket set, not a stream id of the multiplexer.
    m.stream_id = static_cast<uint32_t>(h.index);
    m.state = std::string(*state);
    m.send_queue_bytes = tcp->send_queue();
    m.send_capacity_bytes = tcp->send_capacity();
    m.recv_queue_bytes = tcp->recv_queue();
    m.recv_capacity_bytes = tcp->recv_capacity();
    s.sockets.push_back(std::move(m));
  });
  if (e.multiplexer) {
    const net::Muxer& m = *e.multiplexer;
    s.tunnel.global_min_rtt_ms = net::global_min_rtt();
    const auto legs = m.active_legs->load();  // one consistent list
    for (const net::LegEntry& leg : *legs) {
      net::LegMetrics l;
      l.leg_id = leg.leg_id;
      // A leg without stats keeps the default round-trip time and totals but is still listed. The
      // three loads are separate, so the values may come from slightly different moments.
      if (leg.stats) {
        l.rtt_ms = leg.stats->rtt_ms.load(std::memory_order_relaxed);
        l.tx_mb = static_cast<double>(leg.stats->tx_bytes.load(std::memory_order_relaxed)) / kMiB;
        l.rx_mb = static_cast<double>(leg.stats->rx_bytes.load(std::memory_order_relaxed)) / kMiB;
      }
      l.congestion_factor = net::leg_congestion_factor(leg);
      l.data_channel_free = leg.data.capacity();
      l.data_channel_capacity = leg.data.max_capacity();
      l.session_id = *m.session_id;
      s.tunnel.active_legs.push_back(std::move(l));
    }
    s.tunnel.total_streams = m.streams->size();
    s.tunnel.session_count = 1;
  }
  s.timestamp_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());
  s.error_totals = net::load_error_totals();
  return s;
}

void take_diagnostics_snapshots(Engine& e, net::SnapshotLimiter& limiter, size_t tun_tx_free) {
  if (!e.diagnostics) return;
  for (size_t i = 0; i < kDiagEventsPerPass; ++i) {
    auto ev = e.diagnostics->try_recv();
    if (!ev) break;
    const auto now = SteadyClock::now();
    // An event the limiter turns down is discarded, not put back, and still uses one of this
    // pass's turns.
    if (!limiter.allow(*ev, static_cast<uint64_t>(monotonic_ms()))) continue;
    net::DiagnosticsSnapshot snap =
        build_diagnostics_snapshot(e, std::move(*ev), tun_tx_free, now, std::chrono::system_clock::now());
    // A full outbox loses its oldest snapshot, so after a long spell without legs the most recent
    // ones are left to send.
    if (e.diag_outbox.size() >= kDiagOutboxLimit) e.diag_outbox.pop_front();
    std::string text;
    // A snapshot that cannot be serialised is replaced by a small error object; the exception must
    // not escape, as it would end the engine loop.
    try {
      text = net::to_json(snap);
    } catch (const std::exception& ex) {
      text = diagnostics_error_json(ex.what());
    }
    e.diag_outbox.push_back(Bytes::copy_from(std::string_view(text)));
  }
}

// --------------------------------------------------------------------- loop

EngineLoop::EngineLoop(Engine& e, rt::Receiver<tun::TunInPacket> tun_in, rt::Sender<tun::TunPacket> tun_out,
                       rt::OneshotReceiver<std::string> writer_result, EngineLoopTimings timings,
                       tun::BufferPoolPtr pool)
    : e_(e),
      tun_in_(std::move(tun_in)),
      tun_out_(std::move(tun_out)),
      writer_result_(std::move(writer_result)),
      t_(timings),
      pool_(std::move(pool)) {
  // The loop takes the event queue out of the engine, so an engine can feed one loop only.
  if (!e_.events) throw std::logic_error("engine loop started without its event queue");
  events_ = std::move(*e_.events);
  // Moving from an optional leaves it engaged; the reset makes a second loop on the same engine
  // hit the throw above.
  e_.events.reset();
  const auto now = SteadyClock::now();
  stats_timer_ = now;
  // The countdown starts here, so a session that never gets a leg is ended too.
  watchdog_deadline_ = now + t_.watchdog;
}

// Returns false when the stack's queue is full. The packet then waits in held_, which has room for
// one, so callers must not pass another while it is occupied.
bool EngineLoop::ingest(tun::TunInPacket packet) {
  if (e_.device.rx_queue().size() >= e_.device.rx_limit()) {
    held_ = std::move(packet);
    QV_WARN(kEngineRuntimeTarget, std::string(kRxQueueFull));
    return false;
  }
  // The packet itself is queued for the stack before classification, so an
  // admitted socket sees it at the next poll; the classifier reads it where
  // it now lies (a moved vector keeps its bytes in place until the stack
  // takes them at that poll). The device's mark goes with it.
  const std::span<const uint8_t> view(packet.bytes.data(), packet.bytes.size());
  (void)vastrel::push_packet_bounded(e_.device, std::move(packet.bytes), packet.checksum_verified);
  e_.traffic.count_tx(view.size());
  e_.flows->classify_ingress_packet(e_, view);
  did_work_ = true;
  return true;
}

void EngineLoop::handle_event(net::EngineCommand ev) {
  // Inside a pass this makes the loop go round again without sleeping. From wait() it has no
  // effect, since run_pass clears the flag first.
  did_work_ = true;
  e_.flows->handle_event(e_, std::move(ev));
}

// One pass never suspends. Events and ingress come before the poll and egress after it, so a
// packet can travel from the TUN channel to a reply within a single pass. The result tells run()
// whether to stop and, if not, whether to sleep.
EngineLoop::PassResult EngineLoop::run_pass() {
  // 1. Fatal flag.
  if (e_.multiplexer && e_.multiplexer->is_session_over()) {
    QV_ERROR(kEngineRuntimeTarget, "Session marked fatal (server rejected auth token) — shutting down engine");
    return {true, false};
  }
  // 2. Leg watchdog.
  {
    LegWatch w;
    if (e_.multiplexer) {
      w.has_multiplexer = true;
      w.legs = e_.multiplexer->legs->size();
      w.network_reset_ms = e_.multiplexer->network_reset_ms->load(std::memory_order_acquire);
    }
    // The deadline lives in the loop between passes, and wait() limits its sleep by the same
    // value, so an idle loop wakes in time to notice the trip.
    if (leg_watchdog_trips(w, SteadyClock::now(), monotonic_ms(), watchdog_deadline_, t_)) {
      // The logged text says, in Russian, that the tunnel has had no live legs for longer than the
      // given time and the session is considered dead.
      QV_ERROR(kEngineRuntimeTarget,
               fmt::format("Туннель без живых ног дольше {} — сессия признана мёртвой", duration_text(t_.watchdog)));
      return {true, false};
    }
  }
  // The writer's end is looked at in every pass: under load the loop may not
  // reach its wait for a long time, and every download would be dropped.
  if (auto w = writer_result_.try_recv()) {
    // A received value is the writer's error text. Closed, below, means its sender went away
    // without one; any other error just means nothing has been reported yet, and the pass goes on.
    QV_ERROR(kEngineRuntimeTarget, "TUN writer failed; stopping engine session", {"error", *w});
    return {true, false};
  } else if (w.error() == rt::OneshotTryError::Closed) {
    QV_ERROR(kEngineRuntimeTarget, "TUN writer task stopped unexpectedly; stopping engine session",
             {"error", "channel closed"});
    return {true, false};
  }
  // 3.
  const vastrel::Instant now_us = stack_now_us();
  did_work_ = false;
  passes_.fetch_add(1, std::memory_order_relaxed);
  // 4. Pending downloads.
  if (e_.flows->retry_pending_downloads(e_)) did_work_ = true;
  // 5. Runtime events (a closed queue is noticed by the wait).
  for (size_t i = 0; i < kEventsPerPass; ++i) {
    // The limit per pass keeps a busy event queue from starving TUN traffic. What is left over is
    // taken by the next pass, which follows without a sleep because did_work_ is set.
    auto ev = events_.try_recv();
    if (!ev) break;
    handle_event(std::move(*ev));
  }
  // 6. TUN ingress.
  for (size_t i = 0; i < kIngressPerPass && e_.device.rx_queue().size() < e_.device.rx_limit(); ++i) {
    std::optional<tun::TunInPacket> p;
    // The held packet is older than anything in the channel, so it goes first to keep the order.
    // The explicit reset is needed because a moved-from optional still counts as full.
    if (held_) {
      p = std::move(held_);
      held_.reset();
    } else if (auto got = tun_in_.try_recv()) {
      p = std::move(*got);
    } else {
      break;
    }
    if (!ingest(std::move(*p))) break;
  }
  // 7. Poll cycle, while the stack reports progress.
  for (;;) {
    e_.flows->poll_connection_manager(e_, now_us);
    for (auto& reply : e_.conn_mgr.icmp_replies)
      if (e_.icmp_outbound.size() < kIcmpOutboundLimit) e_.icmp_outbound.push_back(std::move(reply));
    // Replies beyond kIcmpOutboundLimit are dropped here. Without the clear, the next round would
    // queue moved-from entries.
    e_.conn_mgr.icmp_replies.clear();
    // A fresh reading: a paced sender must see the time it is polled at.
    polled_at_ = stack_now_us();
    const bool progress = vastrel::poll_interface(e_.iface, polled_at_, e_.device, e_.sockets);
    const auto now = SteadyClock::now();
    // Expiry and sweeping run before the progress check, so they happen at least once in every
    // pass, even when the stack had nothing to do.
    expire_recent_syns(*e_.conn_mgr.recent_syns, now, t_.recent_syn_ttl);
    sweep_idle_sockets(e_.conn_mgr.tracker, e_.sockets, now, t_.idle_sweep);
    e_.conn_mgr.tracker.remove_marked(e_.sockets);
    if (!progress) break;
    did_work_ = true;
  }
  // Buffers the stack is done with go back to the reader.
  if (pool_)
    while (e_.device.spare_count() > 0) pool_->put(e_.device.take_spare());
  // 8. TUN egress: the stack's packets before the ICMP errors.
  while (tun_out_.capacity() > 0) {
    // Room is checked before popping because a popped packet has no way back into the queue. The
    // send can then fail only if the writer has gone, which the next pass detects.
    auto p = vastrel::pop_packet(e_.device.tx_queue());
    if (!p) break;
    e_.traffic.count_rx(p->size());
    (void)tun_out_.try_send(std::move(*p));
    did_work_ = true;
  }
  while (tun_out_.capacity() > 0 && !e_.icmp_outbound.empty()) {
    vastrel::Packet p = std::move(e_.icmp_outbound.front());
    e_.icmp_outbound.pop_front();
    e_.traffic.count_rx(p.size());
    (void)tun_out_.try_send(std::move(p));
    did_work_ = true;
  }
  // 9. Periodic lines.
  if (log::enabled(log::Level::Info, kEngineRuntimeTarget)) {
    const auto now = SteadyClock::now();
    if (now - stats_timer_ >= t_.stats_interval) log_periodic_stats(now);
  }
  // 10. Diagnostics snapshots.
  take_diagnostics_snapshots(e_, snapshot_times_, tun_out_.capacity());
  return {false, did_work_};
}

void EngineLoop::log_periodic_stats(SteadyClock::time_point now) {
  const TrafficSample s = e_.traffic.sample(now);
  QV_INFO(kEngineRuntimeTarget,
          fmt::format("TunDevice Traffic: ↓ {:.2f} MB ({} pkts) | ↑ {:.2f} MB ({} pkts) | Speed: ↓{:.2f} MB/s, "
                      "↑{:.2f} MB/s",
                      static_cast<double>(s.rx_bytes) / kMiB, s.rx_packets, static_cast<double>(s.tx_bytes) / kMiB,
                      s.tx_packets, s.rx_speed_mb_s, s.tx_speed_mb_s));
  EngineFlows* flows = e_.flows.get();
  // The flows travel as an untyped context pointer and the callback casts them back, so the
  // pointer passed and the cast must keep naming the same type.
  e_.socket_factory->log_socket_stats(e_.sockets, stack_now_us(), flows,
                                      [](const void* ctx, vastrel::SocketHandle h) {
                                        return static_cast<const EngineFlows*>(ctx)->held_download_bytes(h);
                                      });
  const DownloadPipeStats d = flows->download_pipe_stats();
  QV_INFO(kEngineRuntimeTarget,
          fmt::format("📥 Download pipe: pending_sockets={} pending_frames={} worst_backlog={} | dispatched={} "
                      "recv_closed={} stuck_dropped={} | tun_tx_free={}",
                      d.pending_sockets, d.pending_frames, d.worst_backlog, d.dispatched, d.recv_closed,
                      d.stuck_dropped, tun_out_.capacity()));
  // The timer restarts from now rather than advancing by one interval, so a delayed line is not
  // followed by a burst of catch-up lines.
  stats_timer_ = now;
}

asio::awaitable<void> EngineLoop::send_diag_frames() {
  // Without a leg the snapshots wait in the outbox.
  if (!e_.multiplexer || e_.diag_outbox.empty() || e_.multiplexer->legs->size() == 0) co_return;
  for (size_t i = 0; i < kDiagFramesPerPass && !e_.diag_outbox.empty(); ++i) {
    Bytes payload = std::move(e_.diag_outbox.front());
    e_.diag_outbox.pop_front();
    net::Muxer m = *e_.multiplexer;
    // A copy is sent and the original kept: if sending fails, it returns to the front of the
    // outbox and the snapshots stay in order.
    Bytes sent = payload;
    auto sending = net::send_frame(std::move(m), std::move(sent), 0, quvo::FrameType::Diag);
    // No pass runs while this is awaited, so a slow send holds up TUN traffic as well.
    auto r = co_await std::move(sending);
    if (!r) {
      e_.diag_outbox.push_front(std::move(payload));
      co_return;
    }
  }
}

// Sleeps until something needs a pass. True means run another one; false ends the loop.
asio::awaitable<bool> EngineLoop::wait() {
  const vastrel::Instant now = stack_now_us();
  auto delay = idle_wait(e_.iface.next_poll(now, e_.sockets), now, polled_at_, t_.max_wait, t_.idle_ceiling);
  // While flows wait for room, the sleep is capped so that retry_pending_downloads soon gets
  // another try.
  if (e_.flows->awaiting_room()) delay = std::min(delay, t_.max_wait);
  // The loop's own deadlines: an armed watchdog, the periodic lines.
  const auto steady = SteadyClock::now();
  // Shortens the sleep to end at the given time; a time already past gives zero, not a negative
  // delay.
  const auto until = [&](SteadyClock::time_point at) {
    delay = std::min(delay, std::chrono::duration_cast<std::chrono::microseconds>(std::max(at - steady, SteadyClock::duration::zero())));
  };
  if (e_.multiplexer && e_.multiplexer->legs->size() == 0) until(watchdog_deadline_);
  // The condition matches the one in run_pass. With the level off, stats_timer_ does not advance,
  // and counting its old deadline would turn every sleep into zero.
  if (log::enabled(log::Level::Info, kEngineRuntimeTarget)) until(stats_timer_ + t_.stats_interval);
  // A packet is taken only if the stack has room and held_ is free, since ingest would otherwise
  // overwrite the held one.
  const bool tun_open = !held_ && e_.device.rx_queue().size() < e_.device.rx_limit();
  // Packets the writer has no room for yet: its next free slot is news. A
  // slot freed since the pass looked is not news any more, so go round again.
  const bool egress_held = !e_.device.tx_queue().empty() || !e_.icmp_outbound.empty();
  if (egress_held && tun_out_.capacity() > 0) co_return true;
  auto sleep = rt::sleep_for(delay);
  auto packet = rt::when(tun_open, tun_in_.recv());
  auto writer = writer_result_.recv();
  auto event = events_.recv();
  auto room = rt::when(egress_held, tun_out_.reserve());
  auto racing = rt::select(rt::Random, std::move(sleep), std::move(packet), std::move(writer), std::move(event),
                           std::move(room));
  auto r = co_await std::move(racing);
  // The index follows the argument order of select: 0 sleep, 1 packet, 2 writer, 3 event, 4 room.
  // The default branch relies on 3 being the only one left.
  switch (r.index()) {
    case 0:
    case 4:  // the slot is given back at once: the next pass fills it
      co_return true;
    case 1: {
      auto& p = std::get<1>(r);
      if (!p) co_return false;  // the reader ended and logged why
      (void)ingest(std::move(*p));
      co_return true;
    }
    case 2: {
      auto& w = std::get<2>(r);
      if (w) {
        QV_ERROR(kEngineRuntimeTarget, "TUN writer failed; stopping engine session", {"error", *w});
      } else {
        QV_ERROR(kEngineRuntimeTarget, "TUN writer task stopped unexpectedly; stopping engine session",
                 {"error", "channel closed"});
      }
      co_return false;
    }
    default: {
      auto& ev = std::get<3>(r);
      if (!ev) co_return false;  // the client runtime loop ended
      handle_event(std::move(*ev));
      co_return true;
    }
  }
}

asio::awaitable<void> EngineLoop::run() {
  for (;;) {
    const PassResult pass = run_pass();
    if (pass.exit) co_return;
    co_await send_diag_frames();
    // After a busy pass the loop only yields, giving the reader and writer tasks a turn, and then
    // looks for more work. It waits only after a pass that found nothing.
    if (pass.did_work) {
      co_await rt::yield_now();
    } else if (!co_await wait()) {
      co_return;
    }
  }
}

asio::awaitable<void> run_engine_loop(Engine& e, EngineLoopTimings timings) {
  // The engine is held by reference across every suspension, so the caller must keep it alive
  // until this coroutine has finished.
  QV_INFO(kEngineRuntimeTarget, fmt::format("Current routes: {}", e.iface.routes().debug_string()));
  if (!e.tun) {
    QV_ERROR(kEngineRuntimeTarget, "Failed to split TUN device, aborting engine loop: no device");
    co_return;
  }
  auto halves = e.tun->split();
  if (!halves) {
    QV_ERROR(kEngineRuntimeTarget, fmt::format("Failed to split TUN device, aborting engine loop: {}", halves.error()));
    co_return;
  }
  auto [in_tx, in_rx] = rt::channel<tun::TunInPacket>(tun::kTunInCapacity);
  auto [out_tx, out_rx] = rt::channel<tun::TunPacket>(tun::kTunOutCapacity);
  auto [fail_tx, fail_rx] = rt::oneshot<std::string>();
  // The pool is shared by the reader and the loop: run_pass returns the buffers the stack has
  // finished with, for the reader to use again.
  auto pool = std::make_shared<tun::BufferPool>();
  auto reader_body = tun::tun_reader_task(std::move(halves->first), std::move(in_tx), pool);
  auto reader = rt::spawn(std::move(reader_body));
  auto writer_body = tun::tun_writer_task(std::move(halves->second), std::move(out_rx), std::move(fail_tx));
  auto writer = rt::spawn(std::move(writer_body));

  EngineLoop loop(e, std::move(in_rx), std::move(out_tx), std::move(fail_rx), timings, std::move(pool));
  co_await loop.run();
  // An exit of the loop's own: both TUN tasks end before its state goes.
  reader.abort();
  // Both tasks are told to stop before either is joined, so they wind down side by side. The join
  // results are ignored, as cancellation is expected here.
  writer.abort();
  auto reader_join = reader.join();
  (void)co_await std::move(reader_join);
  auto writer_join = writer.join();
  (void)co_await std::move(writer_join);
}

}  // namespace qv::client
