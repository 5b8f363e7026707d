#include "core/net/connection/muxer/muxer.h"

#include "base/rt/runtime.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "tools/log/log.h"

namespace qv::net {

MuxDispatchCounters& mux_dispatch_counters() {
  static MuxDispatchCounters counters;
  return counters;
}

Muxer create_muxer(std::string session_id, MuxerTimings timings) {
  Muxer m{
      .legs = std::make_shared<LegTable>(),
      .active_legs = std::make_shared<Snapshot<LegList>>(),
      .pending_pings = std::make_shared<ShardedMap<MonoMs>>(),
      .leg_generation = std::make_shared<Snapshot<TokenHolder>>(TokenHolder(rt::CancellationToken())),
      .streams = std::make_shared<StreamTable>(),
      .closing_streams = std::make_shared<ClosingTable>(),
      .held = std::make_shared<HeldTable>(),
      .close_signals = std::make_shared<CloseSignalTable>(),
      .open_results = std::make_shared<OpenResultTable>(),
      .next_stream_id = std::make_shared<std::atomic<uint32_t>>(1),
      .credits = std::make_shared<CreditTable>(),
      .stream_legs = std::make_shared<StreamLegTable>(),
      .udp_flow_legs = std::make_shared<UdpFlowLegTable>(),
      .leg_cursor = std::make_shared<std::atomic<uint32_t>>(0),
      .traces = std::make_shared<TraceTable>(),
      .session_id = std::make_shared<const std::string>(std::move(session_id)),
      .closed_legs_tx_bytes = std::make_shared<std::atomic<uint64_t>>(0),
      .closed_legs_rx_bytes = std::make_shared<std::atomic<uint64_t>>(0),
      .session_over = std::make_shared<std::atomic<bool>>(false),
      .acks_supported = std::make_shared<std::atomic<uint8_t>>(0),
      .udp_leg = std::make_shared<Snapshot<std::optional<LegEntry>>>(),
      .datagram_sender = std::make_shared<DatagramSenderSlot>(),
      .datagram_queue = std::make_shared<DatagramQueue>(),
      .datagram_wakeup = std::make_shared<rt::Notify>(),
      .datagram_state = std::make_shared<DatagramState>(),
      .datagram_starting = std::make_shared<std::atomic<bool>>(false),
      .network_reset_ms = std::make_shared<std::atomic<uint64_t>>(0),
      .moving_streams = std::make_shared<MovingStreams>(),
      .egress_policy = std::make_shared<EgressPolicySlot>(),
      .connector_hint = std::make_shared<ConnectorHintSlot>(),
      .timings = std::make_shared<const MuxerTimings>(timings),
      .session_stop = rt::CancellationToken(),
      .reaper_running = std::make_shared<std::atomic<bool>>(false),
      .life = nullptr,
  };
  m.life = std::make_shared<MuxerLife>(m.session_stop);
  ensure_reaper(m);
  return m;
}

Muxer internal_copy(const Muxer& m) {
  Muxer c = m;
  c.life.reset();
  return c;
}

void ensure_reaper(const Muxer& m) {
  if (m.session_stop.is_cancelled()) return;
  if (m.reaper_running->exchange(true, std::memory_order_acq_rel)) return;
  rt::spawn_detached(backlog_reaper(internal_copy(m)), m.session_stop);
}

uint32_t allocate_stream_id(const Muxer& m) { return m.next_stream_id->fetch_add(2, std::memory_order_relaxed); }

asio::awaitable<std::expected<void, TunnelError>> send_frame(Muxer m, Bytes payload, uint32_t stream_id,
                                                             quvo::FrameType type) {
  quvo::OutboundFrame frame{.stream_id = stream_id, .frame_type = type, .payload = std::move(payload)};
  co_return co_await send_to_network(std::move(m), std::move(frame));
}

void clear_datagram_sender(const Muxer& m) {
  std::lock_guard lock(m.datagram_sender->mu);
  m.datagram_sender->present = false;
}

void clear_udp_leg(const Muxer& m) {
  auto old = m.udp_leg->exchange(std::make_shared<const std::optional<LegEntry>>());
  if (old && old->has_value()) {
    QV_LOG(log::Level::Info, "quillvane_core::net::connection::muxer::datagram",
           "MUXER: Physical UDP leg cleared, falling back to TCP-carried UdpData");
  }
}

void reset_muxer(const Muxer& m) {
  // Counting the drained entries (rather than a separate pass) keeps the
  // totals exact for legs that register while the reset runs.
  auto removed = m.legs->drain();
  for (const auto& [id, entry] : removed) {
    m.closed_legs_tx_bytes->fetch_add(entry.stats->tx_bytes.load(std::memory_order_relaxed));
    m.closed_legs_rx_bytes->fetch_add(entry.stats->rx_bytes.load(std::memory_order_relaxed));
  }
  removed.clear();
  m.stream_legs->clear();
  m.udp_flow_legs->clear();
  publish_leg_snapshot(*m.legs, *m.active_legs);
  clear_udp_leg(m);
  clear_datagram_sender(m);
  auto old = m.leg_generation->exchange(std::make_shared<const TokenHolder>(rt::CancellationToken()));
  old->token.cancel();
}

void mark_session_over(const Muxer& m) {
  m.session_over->store(true, std::memory_order_release);
  reset_muxer(m);
  m.session_stop.cancel();
}

void close_all_streams(const Muxer& m) {
  for (uint32_t id : m.streams->keys()) close_stream(m, id);
}

}  // namespace qv::net
