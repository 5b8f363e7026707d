/*
 * Builds the handle on one session's shared state, starts its background reaper and tears its legs
 * down. create_muxer allocates the state and ties its stop token to the handles users keep; the
 * reaper gets a copy without that tie. Teardown has two depths: a reset drops the legs and
 * replaces their generation token while streams live on, and ending the session sets a flag, does
 * that same reset and then cancels the stop token.
 */
#include "core/net/connection/muxer/muxer.h"

#include "base/rt/runtime.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "tools/log/log.h"

namespace qv::net {

// One set of counters for the whole process, shared by every Muxer and built on the first call.
MuxDispatchCounters& mux_dispatch_counters() {
  static MuxDispatchCounters counters;
  return counters;
}

Muxer muxer_handle(std::shared_ptr<MuxerState> state, std::shared_ptr<MuxerLife> life) {
  // Taken before `state` is moved into the handle's first member; the reference stays good because
  // the handle then owns that state.
  MuxerState& s = *state;
  return Muxer{
      .state = std::move(state),
      .legs = &s.legs.table,
      .active_legs = &s.legs.active,
      .pending_pings = &s.legs.pending_pings,
      .leg_generation = &s.legs.generation,
      .stream_legs = &s.legs.stream_legs,
      .udp_flow_legs = &s.legs.udp_flow_legs,
      .leg_cursor = &s.legs.cursor,
      .moving_streams = &s.legs.moving,
      .network_reset_ms = &s.legs.network_reset_ms,
      .streams = &s.streams.table,
      .closing_streams = &s.streams.closing,
      .held = &s.streams.held,
      .resets_before_open = &s.streams.resets_before_open,
      .close_signals = &s.streams.close_signals,
      .open_results = &s.streams.open_results,
      .credits = &s.streams.credits,
      .traces = &s.streams.traces,
      .positions = &s.streams.positions,
      .next_stream_id = &s.streams.next_id,
      .udp_leg = &s.datagram.udp_leg,
      .datagram_sender = &s.datagram.sender,
      .datagram_queue = &s.datagram.queue,
      .datagram_wakeup = &s.datagram.wakeup,
      .datagram_state = &s.datagram.state,
      .datagram_starting = &s.datagram.starting,
      .closed_legs_tx_bytes = &s.totals.closed_legs_tx_bytes,
      .closed_legs_rx_bytes = &s.totals.closed_legs_rx_bytes,
      .session_id = &s.settings.session_id,
      .timings = &s.settings.timings,
      .acks_supported = &s.settings.acks_supported,
      .caps = &s.settings.caps,
      .egress_policy = &s.settings.egress_policy,
      .connector_hint = &s.settings.connector_hint,
      .session_stop = s.life.session_stop,
      .session_over = &s.life.session_over,
      .reaper_running = &s.life.reaper_running,
      .reaper_kick = &s.life.reaper_kick,
      .life = std::move(life),
  };
}

Muxer create_muxer(std::string session_id, MuxerTimings timings) {
  auto state = std::make_shared<MuxerState>(std::move(session_id), timings);
  // Built on the state's own stop token, so letting go of the last user handle cancels the token
  // the reaper is spawned with.
  auto life = std::make_shared<MuxerLife>(state->life.session_stop);
  state->life.users = life;  // before any handle exists, so never written concurrently
  Muxer m = muxer_handle(std::move(state), std::move(life));
  ensure_reaper(m);
  return m;
}

Muxer internal_copy(const Muxer& m) {
  Muxer c = m;
  // With `life` kept, the reaper would count as a user and the session would not end when its real
  // users let go. `state` stays, so the copy's raw pointers remain valid.
  c.life.reset();
  return c;
}

void ensure_reaper(const Muxer& m) {
  if (m.session_stop.is_cancelled()) return;
  // The exchange lets one of several racing callers spawn; the others see true and leave.
  if (m.reaper_running->exchange(true, std::memory_order_acq_rel)) return;
  rt::spawn_detached(backlog_reaper(internal_copy(m)), m.session_stop);
}

// Steps of 2 keep ids odd even across the wrap: 4294967295 + 2 gives 1. Relaxed order is enough,
// as only the id itself must be distinct.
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
  // Publishes an empty optional, not a null pointer. The old value decides the log line, so
  // clearing an empty slot is silent.
  auto old = m.udp_leg->exchange(std::make_shared<const std::optional<LegEntry>>());
  if (old && old->has_value()) {
    QV_LOG(log::Level::Info, "quillvane_core::net::connection::muxer::datagram",
           "MUXER: Physical UDP leg cleared, falling back to TCP-carried UdpData");
  }
}

void reset_muxer(const Muxer& m) {
  // Each leg leaves through the one way out (legs.cc): its streams are
  // marked before their assignments go, and each leg's serve end places its
  // frames. A leg that registers while the reset runs is not one it stops:
  // it stays, and the streams placed on it stay there.
  take_out_registered_legs(m, "reset");
  clear_udp_leg(m);
  remove_leg_assignments(*m.stream_legs, *m.udp_flow_legs, kDatagramLegId);
  clear_datagram_sender(m);
  // The new token is in place before the old one is cancelled, so a task woken by the cancel that
  // asks for the current generation gets a live token.
  auto old = m.leg_generation->exchange(std::make_shared<const TokenHolder>(rt::CancellationToken()));
  old->token.cancel();
}

void mark_session_over(const Muxer& m) {
  // Set before the reset, so whatever the reset wakes can already see that the session is over.
  m.session_over->store(true, std::memory_order_release);
  reset_muxer(m);
  m.session_stop.cancel();
}

void close_all_streams(const Muxer& m) {
  for (uint32_t id : m.streams->keys()) close_stream(m, id);
}

}  // namespace qv::net
