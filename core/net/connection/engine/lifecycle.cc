#include "core/net/connection/engine/lifecycle.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "base/metrics.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/stream_end.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

using quvo::FrameType;
using quvo::OutboundFrame;

constexpr std::string_view kLifecycleTarget = "quillvane_core::net::connection::engine::lifecycle";

[[noreturn]] void die(const char* what) {
  QV_ERROR(kLifecycleTarget, what);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

void cut_touched_streams(const Muxer& m, uint32_t leg_id, const std::vector<uint32_t>& streams) {
  if (streams.empty()) return;
  QV_WARN(kLifecycleTarget, "Leg connection ended before its end was read: its streams may have lost bytes and are reset",
          {"leg_id", leg_id}, {"streams", static_cast<uint64_t>(streams.size())});
  for (uint32_t id : streams) {
    // A stream cut before may have had its reset among what was lost: the
    // peer hears it again.
    if (is_stream_cut(m, id)) {
      reset_at_peer(m, id);
    } else {
      cut_unordered_stream(m, id);
    }
  }
}

void count_leg_engine_failure() { metrics::counter("quillvane_leg_engine_failure_total"); }

// The serve token reaches both tasks through their inputs: each ends on it by
// itself and hands back what it holds, which an aborted task could not.
ReaderHandle spawn_leg_reader(ReaderInputs in) { return rt::spawn(leg_reader_task(std::move(in))); }

WriterHandle spawn_leg_writer(WriterInputs in) { return rt::spawn(fair_queue_writer_task(std::move(in))); }

asio::awaitable<Select2> poll_select2(const ReaderHandle& reader, const WriterHandle& writer) {
  auto ev = co_await rt::select(rt::Random, reader.join(), writer.join());
  Select2 out{};
  if (ev.index() == 0) {
    out.first = FirstDone::Reader;
    out.reader.emplace(std::move(std::get<0>(ev)));
  } else {
    out.first = FirstDone::Writer;
    out.writer.emplace(std::move(std::get<1>(ev)));
  }
  co_return out;
}

std::vector<OutboundFrame> collect_in_flight_frames(LegReceiver* rx) {
  std::vector<OutboundFrame> out;
  if (!rx || !*rx) return out;
  for (;;) {
    auto f = rx->try_recv();
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

std::vector<OutboundFrame> order_in_flight(std::vector<OutboundFrame> writer_part, std::vector<OutboundFrame> control,
                                           std::vector<OutboundFrame> data) {
  std::unordered_map<uint32_t, size_t> last_data;
  for (size_t i = 0; i < data.size(); ++i) last_data[data[i].stream_id] = i;
  std::unordered_map<size_t, std::vector<OutboundFrame>> behind;  // data index -> Closes after it
  // A CONNECT still queued goes first: the writer may have taken its
  // stream's data ahead of it while a write waited.
  std::vector<OutboundFrame> out;
  for (auto& f : control) {
    if (f.stream_id != 0 && opens_stream(f.frame_type)) out.push_back(std::move(f));
  }
  std::erase_if(control, [](const OutboundFrame& f) { return f.stream_id != 0 && opens_stream(f.frame_type); });
  for (auto& f : writer_part) out.push_back(std::move(f));
  for (auto& f : control) {
    if (f.frame_type == FrameType::Close && f.stream_id != 0) {
      if (auto it = last_data.find(f.stream_id); it != last_data.end()) {
        behind[it->second].push_back(std::move(f));
        continue;
      }
    }
    out.push_back(std::move(f));
  }
  for (size_t i = 0; i < data.size(); ++i) {
    out.push_back(std::move(data[i]));
    if (auto it = behind.find(i); it != behind.end()) {
      for (auto& c : it->second) out.push_back(std::move(c));
    }
  }
  return out;
}

asio::awaitable<void> leg_death_requeue(std::vector<OutboundFrame> in_flight, Muxer m, uint32_t leg_id,
                                        std::shared_ptr<LegStats> own) {
  if (in_flight.empty()) {
    if (own) settle_leg(m, *own);
    co_return;
  }
  if (own) {
    force_remove_own_tcp_leg(m, leg_id, *own);
  } else {
    force_remove_tcp_leg(m, leg_id);
  }
  std::unordered_map<uint32_t, size_t> last;
  for (size_t i = 0; i < in_flight.size(); ++i) last[in_flight[i].stream_id] = i;
  uint64_t recovered = 0;
  uint64_t lost = 0;
  auto& counters = error_counters();
  for (size_t i = 0; i < in_flight.size(); ++i) {
    const uint32_t stream_id = in_flight[i].stream_id;
    const FrameType type = in_flight[i].frame_type;
    // A cut stream's bytes would land behind its hole at the peer; its reset
    // goes out again, or the peer's end would wait for ever.
    const bool reset = type == FrameType::Close && in_flight[i].payload.as_string_view() == kStreamResetText;
    const bool cut = (type == FrameType::Data || type == FrameType::Close) && !reset && is_stream_cut(m, stream_id);
    if (type != FrameType::Heartbeat && !cut) {
      auto sent = co_await send_to_network_requeue(m, std::move(in_flight[i]), own.get());
      if (sent) {
        ++recovered;
        counters.leg_death_requeued.fetch_add(1, std::memory_order_relaxed);
        metrics::counter("quillvane_leg_death_requeued_total");
      } else if (type == FrameType::Data && is_stream_cut(m, stream_id)) {
        // Cut while it waited for its turn: dropped as above, not lost.
      } else if (reset) {
        ++lost;
        reset_at_peer(m, stream_id);
      } else {
        ++lost;
        // A positioned stream's lost acknowledgement or credit comes again.
        if (!is_positioned(m, stream_id)) {
          // Cut, not only closed: Data its application still sends would
          // reach the peer behind the lost frame.
          if (stream_id == 0) {
            close_stream(m, stream_id);
          } else {
            cut_unordered_stream(m, stream_id);
          }
          // A stream whose peer had finished sending is out of the tables:
          // its watcher hears that the rest was cut.
          tell_far_abort(m, stream_id);
        }
        counters.leg_death_lost.fetch_add(1, std::memory_order_relaxed);
        metrics::counter("quillvane_leg_death_lost_total");
      }
    }
    if (own && last[stream_id] == i) release_moving_stream(m, stream_id, *own);
  }
  if (own) settle_leg(m, *own);
  if (lost > 0) {
    QV_WARN(kLifecycleTarget, "Leg death: some in-flight data could not be requeued — no live legs left in session",
            {"leg_id", leg_id}, {"recovered", recovered}, {"lost", lost});
  } else {
    QV_INFO(kLifecycleTarget, "Leg death: in-flight data requeued onto surviving legs", {"leg_id", leg_id},
            {"recovered", recovered});
  }
}

asio::awaitable<ServeOutcome> serve_phase(LegServeState& st) {
  Muxer m = st.muxer;
  const uint32_t leg_id = st.leg_id;
  if (!st.control_rx) die("control_rx is missing");
  if (!st.data_rx) die("data_rx is missing");
  rt::CancellationToken token = m.current_leg_generation().child();
  std::shared_ptr<LegStats> own = st.registered;
  if (!own) {
    if (auto e = lookup_leg(*m.legs, leg_id)) own = e->stats;
  }
  if (own) serve_departure(*own);

  // The reader has a token of its own: a leg that stops writing still reads
  // what the peer sent before it saw the end (drained below), unless the
  // session is over.
  rt::CancellationToken read_stop;
  // Held until the writer's end is known: a reset that a write met first
  // shows the reader a plain end of stream.
  auto turns = make_reader_turns(m, own);
  auto send_end = std::make_shared<std::atomic<SendEnd>>(SendEnd::Open);
  // One record each, so the reader and the writer never share a lock per frame.
  const TouchedStreams::IsOpen is_open = [mc = internal_copy(m)](uint32_t id) { return mc.streams->contains(id); };
  auto read_touched = std::make_shared<TouchedStreams>(is_open);
  auto write_touched = std::make_shared<TouchedStreams>(is_open);
  ReaderInputs ri{.rx = std::move(*st.rx),
                  .read_buf = std::move(st.leftover),
                  .read_half = std::move(*st.read_half),
                  .ctx = st.ctx,
                  .muxer = m,
                  .token = read_stop,
                  .leg_id = leg_id,
                  .timings = st.timings,
                  .registration = own,
                  .touched = read_touched,
                  .turns = turns};
  st.rx.reset();
  st.read_half.reset();
  st.leftover = quvo::RecvBuffer(0);
  WriterInputs wi{.tx = std::move(*st.tx),
                  .write_half = std::move(*st.write_half),
                  .control_rx = std::move(st.control_rx),
                  .data_rx = std::move(st.data_rx),
                  .muxer = m,
                  .leg_id = leg_id,
                  .token = token,
                  .timings = st.timings,
                  .touched = write_touched,
                  .registration = own,
                  .send_end = send_end};
  st.tx.reset();
  st.write_half.reset();
  ReaderHandle reader = spawn_leg_reader(std::move(ri));
  WriterHandle writer = spawn_leg_writer(std::move(wi));

  std::vector<OutboundFrame> writer_part;
  // Stores a finished writer's parts back; its result, or the panic.
  // Whether a write met a socket error (or the writer died): then the
  // connection lost what the kernels held, whatever the reader saw.
  bool write_broke = false;
  auto take_writer = [&](std::expected<WriterOutcome, rt::JoinError> w) -> std::expected<void, TunnelError> {
    if (!w) {
      write_broke = true;
      return std::unexpected(writer_panic(w.error().to_string()));
    }
    write_broke = w->socket_failed;
    st.tx.emplace(std::move(w->tx));
    st.control_rx = std::move(w->control_rx);
    st.data_rx = std::move(w->data_rx);
    writer_part = std::move(w->in_flight);
    return std::move(w->result);
  };
  // The leg leaves the Muxer on every end, through the one way out that
  // marks its streams first (moving.h); they wait until the frames it did
  // not write are placed elsewhere.
  auto leave = [&] {
    if (own) {
      force_remove_own_tcp_leg(m, leg_id, *own);
    } else {
      force_remove_tcp_leg(m, leg_id);
    }
  };

  Select2 first = co_await poll_select2(reader, writer);
  ServeOutcome outcome = ServeDone{};
  // Whether the reader read the connection to the peer's end: then nothing
  // the peer wrote on it is lost.
  bool read_to_end = false;
  // Stores a finished reader's parts back; its outcome.
  auto take_reader = [&](std::expected<std::expected<ReaderReturn, TunnelError>, rt::JoinError> rj) -> ServeOutcome {
    if (!rj) return reader_panic(rj.error().to_string());
    if (!*rj) return std::move(rj->error());
    ReaderReturn& back = **rj;
    st.rx.emplace(std::move(back.rx));
    st.leftover = std::move(back.leftover);
    if (back.peer_closed) {
      read_to_end = true;
      return ServePeerClosed{};
    }
    return ServeDone{};
  };

  if (first.first == FirstDone::Writer) {
    const bool writer_returned = first.writer->has_value();
    auto r = take_writer(std::move(*first.writer));
    if (!r) outcome = std::move(r.error());
    // Nothing more is written here: the leg is out before the drain, so no
    // sender waits on it and readers elsewhere know it is draining.
    leave();
    if (writer_returned && !m.is_session_over()) {
      // The writer shut the sending side down (the leg left the Muxer, was
      // reset, or a write failed or stalled). What the peer wrote before it
      // saw that is still read, so none of it is lost with the connection;
      // and a socket closed with unread bytes is reset, which would also
      // throw away what its send buffer still held for a peer that is only
      // slow.
      auto rj = co_await rt::timeout(st.timings.drain_grace, reader.join());
      if (rj) (void)take_reader(std::move(*rj));
    }
  } else {
    // A reader that broke before our end went out has the connection reset
    // rather than ended: the peer, unable to read it to our end, then cuts
    // the streams it wrote here, and ours need no mark for what was lost
    // (moving.h).
    const auto& rj = *first.reader;
    if (!(rj && *rj && (*rj)->peer_closed)) {
      SendEnd open = SendEnd::Open;
      if (send_end->compare_exchange_strong(open, SendEnd::Reset)) note_our_end_unsent(*turns);
    }
    token.cancel();
    auto w = co_await writer.join();
    const bool writer_returned = w.has_value();
    auto wr = take_writer(std::move(w));
    outcome = take_reader(std::move(*first.reader));
    // A socket reports a reset once: when the writer met it first, the
    // reader sees a plain end of stream, which is no clean close.
    if (writer_returned && !wr && std::holds_alternative<ServePeerClosed>(outcome)) outcome = std::move(wr.error());
  }
  token.cancel();
  read_stop.cancel();
  reader.abort();
  writer.abort();
  if (!reader.is_finished()) (void)co_await reader.join();
  // The reader's registration ends here (or with the deliveries it still
  // holds back): broken, it cuts the streams it was delivering before any
  // other reader takes them on.
  if (write_broke) note_write_broke(*turns);
  end_reading(*turns);
  turns.reset();

  leave();
  auto mark = [&](const std::vector<OutboundFrame>& frames) {
    if (!own) return;
    for (const auto& f : frames) mark_stream_moving(m, f.stream_id, *own);
  };
  mark(writer_part);
  // What the queues hold is marked before they close: a sender waiting for
  // room on a closed queue turns to another leg, and must find its stream
  // moving by then.
  auto control = collect_in_flight_frames(&st.control_rx);
  auto data = collect_in_flight_frames(&st.data_rx);
  mark(control);
  mark(data);
  if (st.control_rx) st.control_rx.close();
  if (st.data_rx) st.data_rx.close();
  auto control_rest = collect_in_flight_frames(&st.control_rx);
  auto data_rest = collect_in_flight_frames(&st.data_rx);
  mark(control_rest);
  mark(data_rest);
  for (auto& f : control_rest) control.push_back(std::move(f));
  for (auto& f : data_rest) data.push_back(std::move(f));
  auto in_flight = order_in_flight(std::move(writer_part), std::move(control), std::move(data));
  // Positioned streams are sent again from their acknowledged position
  // rather than requeued: whatever the connection took with it, in either
  // kernel, comes again, and the receiver drops what it has.
  std::vector<uint32_t> resend;
  if (positions_agreed(m)) {
    std::erase_if(in_flight, [&](const OutboundFrame& f) {
      if (f.frame_type != FrameType::PosData && f.frame_type != FrameType::PosClose) return false;
      resend.push_back(f.stream_id);
      return true;
    });
    for (uint32_t id : write_touched->ids()) {
      if (is_positioned(m, id)) resend.push_back(id);
    }
    std::sort(resend.begin(), resend.end());
    resend.erase(std::unique(resend.begin(), resend.end()), resend.end());
  }
  // A reset is reported once: when a write met it, the reader saw a plain
  // end, so only an end read with no broken write means nothing was lost.
  // The streams are cut before the requeue, which then leaves their frames
  // out: requeued, they would reach the peer behind the hole, before the
  // reset.
  if ((!read_to_end || write_broke) && !m.is_session_over()) {
    auto ids = read_touched->ids();
    for (uint32_t id : write_touched->ids()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::erase_if(ids, [&](uint32_t id) { return loss_is_covered(m, id); });
    cut_touched_streams(m, leg_id, ids);
  }
  co_await leg_death_requeue(std::move(in_flight), m, leg_id, own);
  if (!m.is_session_over()) resend_positioned(m, resend);

  if (auto* e = std::get_if<TunnelError>(&outcome)) {
    count_leg_engine_failure();
    QV_ERROR(kLifecycleTarget, fmt::format("TunnelEngine critical failure: {}", e->display()), {"leg_id", leg_id});
  } else if (std::holds_alternative<ServeDone>(outcome)) {
    QV_INFO(kLifecycleTarget, "Tunnel iteration finished, preparing to reconnect...", {"leg_id", leg_id});
  }
  co_return outcome;
}

}  // namespace qv::net
