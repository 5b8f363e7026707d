/*
 * Numbers the bytes of a stream so that what a dying leg loses can be sent again and still be
 * delivered once and in order. The sender cuts payloads into pieces headed by their 8-byte
 * position and keeps them until acknowledged, while one background coroutine per session repeats
 * what is overdue or was marked after a leg went. The receiver parks early pieces, delivers from
 * its next expected position and answers with cumulative acknowledgements. A close is a position
 * too, due when delivery gets there. Each half of a stream has its own mutex, and frames are sent
 * after it is released.
 */
#include "core/net/connection/muxer/positions.h"

#include <algorithm>
#include <cstring>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/session_caps.h"
#include "core/quvo/recv_buffer.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

using quvo::FrameType;
using quvo::OutboundFrame;

constexpr std::string_view kPositionsTarget = "quillvane_core::net::connection::muxer::positions";

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The length tells the forms apart: 8 bytes for a close's position, 9 with the flag byte of an
// acknowledgement. The receive functions for those two check for exactly these sizes.
Bytes u64_payload(uint64_t v, std::optional<uint8_t> flags = std::nullopt) {
  std::vector<uint8_t> b(flags ? 9 : 8);
  put_u64(b.data(), v);
  if (flags) b[8] = *flags;
  return Bytes(std::move(b));
}

void raise_peak(std::atomic<uint64_t>& peak, uint64_t v) {
  uint64_t cur = peak.load(std::memory_order_relaxed);
  while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void add_unacked(uint64_t n) {
  auto& c = position_counters();
  raise_peak(c.peak_session_unacked, c.session_unacked.fetch_add(n, std::memory_order_relaxed) + n);
}

void sub_unacked(uint64_t n) { position_counters().session_unacked.fetch_sub(n, std::memory_order_relaxed); }

// Hands back shared ownership: a half stays valid for its holder after it leaves the table.
// Whoever locks it later must look at cut to learn that it was dropped.
std::shared_ptr<PositionSend> send_half(const Muxer& m, uint32_t id) {
  auto r = m.positions->send.get(id);
  return r ? *r : nullptr;
}

std::shared_ptr<PositionRecv> recv_half(const Muxer& m, uint32_t id) {
  auto r = m.positions->recv.get(id);
  return r ? *r : nullptr;
}

// Takes the half out of the table first, then marks it under its lock, so a sender already holding
// it sees cut when it wakes. Its unacknowledged bytes leave the counter before they are zeroed.
// The caller must not hold the half's mutex.
void drop_send_half(const Muxer& m, uint32_t id) {
  auto gone = m.positions->send.remove(id);
  if (!gone) return;
  std::lock_guard lock((*gone)->mu);
  (*gone)->cut = true;
  sub_unacked((*gone)->unacked_bytes);
  (*gone)->unacked_bytes = 0;
  (*gone)->unacked.clear();
  (*gone)->room.notify_waiters();
}

// Lets a plain function send a frame. The lambda captures nothing and takes its values as
// parameters, which live in the coroutine's frame; captures would be gone once the temporary
// lambda is destroyed, while the send may still wait.
void send_detached(const Muxer& m, uint32_t id, FrameType type, Bytes payload) {
  rt::spawn_detached(
      [](Muxer m, uint32_t id, FrameType type, Bytes p) -> asio::awaitable<void> {
        auto sending = send_frame(std::move(m), std::move(p), id, type);
        (void)co_await std::move(sending);
      }(internal_copy(m), id, type, std::move(payload)),
      m.session_stop);
}

// A stream this end cannot carry on: reset here and at the peer.
void cut_positioned(const Muxer& m, uint32_t id, std::string_view why) {
  position_counters().cuts.fetch_add(1, std::memory_order_relaxed);
  QV_WARN(kPositionsTarget, "Positioned stream cut", {"stream_id", id}, {"reason", why});
  drop_send_half(m, id);
  m.positions->recv.remove(id);
  close_stream(m, id);
  send_detached(m, id, FrameType::Close, Bytes::copy_from(kStreamResetText));
}

// The peer's close reached its position: as a Close of the plain form.
void peer_closed(const Muxer& m, uint32_t id) {
  record_open_result(*m.open_results, id, 2);
  if (auto signal = lookup_stream_close_signal(*m.close_signals, id)) signal->close_now();
  auto backlog = m.streams->with_shared(id, [](const StreamEntry& e) { return e.backlog; });
  if (backlog && *backlog) {
    (*backlog)->peer_closed.store(1, std::memory_order_release);
    (*backlog)->notifier.notify_one();
  } else {
    unregister_stream(*m.streams, *m.closing_streams, id);
  }
}

// Delivers what is contiguous from `next` while the stream is registered.
// Under the half's lock: deliveries of one stream from several legs' readers
// go out in position order. Whether the close became due.
bool drain_locked(const Muxer& m, uint32_t id, PositionRecv& r) {
  // With next at 100 and pieces at 100 (50 bytes) and 170, the first goes out, next becomes 150,
  // and the loop stops at the gap.
  while (!r.early.empty() && r.early.begin()->first == r.next) {
    // The piece stays parked and next does not move, so it is not acknowledged; a later receive or
    // flush_positioned takes it up again.
    if (!m.streams->contains(id)) return false;
    auto node = r.early.extract(r.early.begin());
    Bytes chunk = std::move(node.mapped());
    r.early_bytes -= chunk.size();
    r.next += chunk.size();
    deliver_stream_data(m, id, std::move(chunk));
  }
  return r.fin && r.next == *r.fin && r.early.empty();
}

// pos acknowledges every byte below it; fin says that the close was reached as well.
struct AckOut {
  uint64_t pos = 0;
  bool fin = false;
};

void send_pos_ack(const Muxer& m, uint32_t id, uint64_t pos, bool fin) {
  send_control_soon(m, OutboundFrame{.stream_id = id, .frame_type = FrameType::PosAck,
                                     .payload = u64_payload(pos, fin ? 1 : 0)});
}

// Settles a receive after its lock is let go: the acknowledgement (kept in
// `acks` when given, one a stream), and the close when it became due.
void after_receive(const Muxer& m, uint32_t id, std::optional<AckOut> ack, bool closed,
                   PosAckBatch* acks = nullptr) {
  if (closed) {
    m.positions->recv.remove(id);
    peer_closed(m, id);
  }
  if (!ack) return;
  if (!acks) {
    send_pos_ack(m, id, ack->pos, ack->fin);
    return;
  }
  // Acknowledgements are cumulative, so one entry per stream is enough: 4000 followed by 9000
  // leaves 9000, and a fin once set stays.
  for (auto& d : acks->due) {
    if (d.stream_id == id) {
      d.pos = std::max(d.pos, ack->pos);
      d.fin = d.fin || ack->fin;
      return;
    }
  }
  acks->due.push_back({id, ack->pos, ack->fin});
}

asio::awaitable<void> resender(Muxer m);

void ensure_resender(const Muxer& m) {
  if (m.session_stop.is_cancelled()) return;
  if (m.positions->resender_running.exchange(true, std::memory_order_acq_rel)) return;
  rt::spawn_detached(resender(internal_copy(m)), m.session_stop);
}

// The frames to send again for one stream: everything unacknowledged (and
// the close) after a leg's death, the first of it as a probe when
// acknowledgements stopped.
std::vector<OutboundFrame> due_frames(uint32_t id, PositionSend& s, uint64_t now, const PositionTimings& t) {
  std::vector<OutboundFrame> out;
  std::lock_guard lock(s.mu);
  if (s.cut) return out;
  const bool unseen = s.connect && !s.peer_seen;
  if (s.unacked.empty() && !s.fin && !unseen) return out;
  auto piece_frame = [&](const PositionPiece& p) {
    return OutboundFrame{.stream_id = id, .frame_type = FrameType::PosData, .payload = p.bytes};
  };
  auto fin_frame = [&] {
    return OutboundFrame{.stream_id = id, .frame_type = FrameType::PosClose, .payload = u64_payload(*s.fin)};
  };
  // The mark is cleared here and set again by the resender when no leg takes a frame. Open, data
  // and close are queued in that order, as the peer needs the stream before its data.
  if (s.resend) {
    s.resend = false;
    if (unseen) out.push_back(OutboundFrame{.stream_id = id, .frame_type = FrameType::PosConnect, .payload = *s.connect});
    for (const auto& p : s.unacked) out.push_back(piece_frame(p));
    if (s.fin) out.push_back(fin_frame());
    position_counters().resent_pieces.fetch_add(out.size(), std::memory_order_relaxed);
    return out;
  }
  // The wait doubles with each unanswered probe: a probe time of 200 ms and a cap of 5000 would
  // give 200, 400, 800, 1600, 3200, then 5000. The shift count stops at 16 so that it stays below
  // the width of the type.
  const uint64_t wait = std::min<uint64_t>(static_cast<uint64_t>(t.probe.count()) << std::min<uint32_t>(s.probes, 16),
                                           static_cast<uint64_t>(t.probe_cap.count()));
  if (now < s.progress_ms + wait) return out;
  s.progress_ms = now;
  ++s.probes;
  if (unseen) out.push_back(OutboundFrame{.stream_id = id, .frame_type = FrameType::PosConnect, .payload = *s.connect});
  if (!s.unacked.empty()) {
    // The oldest piece is enough: the peer's answer is cumulative and tells how far it really got.
    // The close is probed when no data is left before it.
    out.push_back(piece_frame(s.unacked.front()));
  } else if (s.fin) {
    out.push_back(fin_frame());
  }
  position_counters().probes.fetch_add(1, std::memory_order_relaxed);
  return out;
}

// The caller holds s.mu. This must cover every case in which due_frames can return frames, or the
// resender would sleep without a timer while something is outstanding.
bool half_may_fall_due(const PositionSend& s) {
  return !s.cut && (s.resend || !s.unacked.empty() || s.fin || (s.connect && !s.peer_seen));
}

// One per session with positioned streams: sends again what dead legs took
// and probes streams whose acknowledgements stopped. A send that finds no
// leg leaves the stream marked and waits for one to register.
asio::awaitable<void> resender(Muxer m) {
  const PositionTimings& t = m.timings->positions;
  for (;;) {
    bool no_leg = false;
    const uint64_t now = monotonic_ms();
    for (auto& [id, half] : m.positions->send.entries()) {
      auto frames = due_frames(id, *half, now, t);
      for (auto& f : frames) {
        auto sending = send_to_network_requeue(m, std::move(f), nullptr);
        // The whole stream is marked again, including frames of this batch that did go out; the
        // receiver recognises repeated data by its position. The pass then stops and waits for a
        // leg.
        if (!co_await std::move(sending)) {
          std::lock_guard lock(half->mu);
          half->resend = true;
          no_leg = true;
          break;
        }
      }
      if (no_leg) break;
    }
    // Ticks only while something may fall due (unacknowledged bytes, a
    // close, an unseen open, a resend); else it waits for a kick, which every
    // one of those sends when it begins.
    bool waiting = no_leg;
    if (!waiting) {
      for (auto& [id, half] : m.positions->send.entries()) {
        std::lock_guard lock(half->mu);
        if (half_may_fall_due(*half)) {
          waiting = true;
          break;
        }
      }
    }
    auto kicked = no_leg ? m.positions->legs_changed.notified() : m.positions->kick.notified();
    if (!waiting) {
      co_await std::move(kicked);
      continue;
    }
    auto tick = rt::sleep_for(t.tick);
    co_await rt::select(rt::Biased, std::move(kicked), std::move(tick));
  }
}

}  // namespace

PositionCounters& position_counters() {
  static PositionCounters c;
  return c;
}

bool positions_agreed(const Muxer& m) { return (agreed_caps(m) & kCapStreamPositions) != 0; }

bool is_positioned(const Muxer& m, uint32_t stream_id) { return m.positions->send.contains(stream_id); }

bool loss_is_covered(const Muxer& m, uint32_t stream_id) {
  return positions_agreed(m) && (m.positions->send.contains(stream_id) || m.positions->recv.contains(stream_id) ||
                                 !m.streams->contains(stream_id));
}

// May be called again for the same stream: halves that exist keep their positions, and just the
// open payload is replaced. The opener passes connect, which is repeated until the peer answers;
// the accepting side passes nothing and so has no open to repeat.
void open_positions(const Muxer& m, uint32_t stream_id, std::optional<Bytes> connect) {
  const bool opening = connect.has_value();
  if (auto s = send_half(m, stream_id)) {
    std::lock_guard lock(s->mu);
    if (connect) s->connect = std::move(connect);
  } else {
    auto fresh = std::make_shared<PositionSend>();
    fresh->progress_ms = monotonic_ms();
    fresh->connect = std::move(connect);
    m.positions->send.insert(stream_id, std::move(fresh));
  }
  if (!m.positions->recv.contains(stream_id)) {
    auto fresh = std::make_shared<PositionRecv>();
    fresh->acked_ms = monotonic_ms();
    m.positions->recv.insert(stream_id, std::move(fresh));
  }
  ensure_resender(m);
  if (opening) m.positions->kick.notify_one();  // sent again until the peer shows it has the stream
}

// After an orderly close the send half stays: its last pieces and the close may still need
// resending, and receive_positions_ack drops it once the close is acknowledged. A reset, or a
// stream without a recorded close, loses it now.
void forget_positions(const Muxer& m, uint32_t stream_id, bool reset) {
  m.positions->recv.remove(stream_id);
  if (reset) {
    drop_send_half(m, stream_id);
    return;
  }
  auto s = send_half(m, stream_id);
  if (!s) return;
  bool closing;
  {
    // Scoped so that the mutex is free again before drop_send_half locks it.
    std::lock_guard lock(s->mu);
    closing = s->fin.has_value();
  }
  if (!closing) drop_send_half(m, stream_id);
}

// Success means that the bytes are recorded for resending, not that a leg took them. Pieces are
// recorded and placed one by one; the call fails with leg_closed() when the half is missing or
// cut, possibly after part of the payload went out.
asio::awaitable<std::expected<void, TunnelError>> send_positioned_data(Muxer m, uint32_t stream_id, Bytes payload,
                                                                       PlaceFrame place) {
  auto s = send_half(m, stream_id);
  if (!s) co_return std::unexpected(leg_closed());
  const PositionTimings& t = m.timings->positions;
  size_t off = 0;
  while (off < payload.size()) {
    const size_t n = std::min(kPositionPiece, payload.size() - off);
    Bytes frame_payload;
    bool first_unacked = false;
    for (;;) {
      std::optional<decltype(s->room.notified())> wake;
      {
        std::lock_guard lock(s->mu);
        if (s->cut) co_return std::unexpected(leg_closed());
        // With nothing outstanding a piece is let in whatever its size, so the bound cannot block
        // a piece that is alone. Otherwise, with a bound of 100 and pieces of 40, the third (80 +
        // 40) has to wait.
        if (s->unacked_bytes == 0 || s->unacked_bytes + n <= kResendBound) {
          // Every byte of the piece is written here, so it is not zeroed
          // first. Large pieces share one block size from the pool of receive
          // blocks: a stream at line rate takes and frees thousands a second.
          // A small one gets its own size, so the resend buffer's bound still
          // bounds its memory.
          std::shared_ptr<uint8_t[]> block = n >= kPositionPiece / 2
                                                 ? quvo::take_block(8 + kPositionPiece)
                                                 : std::make_shared_for_overwrite<uint8_t[]>(8 + n);
          // The header holds the position of the piece's first byte: 500 bytes at next = 1000 are
          // headed 1000, and the following piece starts at 1500. unacked_bytes counts the 500, not
          // the 8 header bytes.
          put_u64(block.get(), s->next);
          std::memcpy(block.get() + 8, payload.data() + off, n);
          const uint8_t* at = block.get();
          frame_payload = Bytes(std::move(block), at, 8 + n);
          // Acknowledgements are due from now on, not since the stream was last busy.
          if (s->unacked.empty()) {
            s->progress_ms = monotonic_ms();
            first_unacked = true;
          }
          s->unacked.push_back(PositionPiece{s->next, frame_payload});
          s->next += n;
          s->unacked_bytes += n;
          raise_peak(position_counters().peak_stream_unacked, s->unacked_bytes);
          add_unacked(n);
          break;
        }
        if (monotonic_ms() >= s->progress_ms + static_cast<uint64_t>(t.full_cut.count())) {
          s->cut = true;
        } else {
          wake.emplace(s->room.notified());
        }
      }
      // No wake means that the half was just marked cut. The cleanup waits until here because
      // cut_positioned ends up locking the same mutex.
      if (!wake) {
        cut_positioned(m, stream_id, "resend buffer full without progress");
        co_return std::unexpected(leg_closed());
      }
      auto tick = rt::sleep_for(t.tick);
      co_await rt::select(rt::Biased, std::move(*wake), std::move(tick));
    }
    off += n;
    if (first_unacked) m.positions->kick.notify_one();  // the resender watches for its acknowledgement
    OutboundFrame f{.stream_id = stream_id, .frame_type = FrameType::PosData, .payload = std::move(frame_payload)};
    if (!co_await place(std::move(f))) {
      // Kept: the resender sends it once a leg is there.
      {
        std::lock_guard lock(s->mu);
        s->resend = true;
      }
      m.positions->kick.notify_one();
    }
  }
  co_return std::expected<void, TunnelError>{};
}

// The first call fixes the close at the position after the last byte recorded. Later calls return
// that same position and do not kick again, so a repeated close cannot move.
quvo::OutboundFrame positioned_close(const Muxer& m, uint32_t stream_id) {
  uint64_t fin = 0;
  bool closing = false;
  if (auto s = send_half(m, stream_id)) {
    std::lock_guard lock(s->mu);
    closing = !s->fin;
    if (!s->fin) s->fin = s->next;
    fin = *s->fin;
  }
  if (closing) m.positions->kick.notify_one();  // the close waits for its acknowledgement
  return OutboundFrame{.stream_id = stream_id, .frame_type = FrameType::PosClose, .payload = u64_payload(fin)};
}

void resend_positioned(const Muxer& m, const std::vector<uint32_t>& streams) {
  bool any = false;
  for (uint32_t id : streams) {
    auto s = send_half(m, id);
    if (!s) continue;
    std::lock_guard lock(s->mu);
    if (s->unacked.empty() && !s->fin) continue;
    s->resend = true;
    any = true;
  }
  if (any) m.positions->kick.notify_one();
}

// Unwraps an open: the first payload byte is the inner frame type, and the rest becomes the
// payload of a plain Connect or SecureConnect. An empty result means there is nothing to open, be
// it a repeat or a malformed frame.
std::optional<quvo::Frame> take_positioned_connect(const Muxer& m, quvo::Frame frame) {
  if (!positions_agreed(m) || frame.payload.size() < 1) return std::nullopt;
  // Sent again until the opener learns we have the stream: opened once.
  if (m.positions->recv.contains(frame.stream_id)) return std::nullopt;
  const auto inner = static_cast<FrameType>(frame.payload[0]);
  if (inner != FrameType::Connect && inner != FrameType::SecureConnect) return std::nullopt;
  open_positions(m, frame.stream_id);
  frame.frame_type = inner;
  frame.payload = frame.payload.slice_from(1);
  frame.payload_len = static_cast<uint16_t>(frame.payload.size());
  return frame;
}

// Anything of the stream from the peer shows that it has the stream.
static void peer_has_stream(const Muxer& m, uint32_t stream_id) {
  auto s = send_half(m, stream_id);
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->peer_seen = true;
}

void flush_pos_acks(const Muxer& m, PosAckBatch& acks) {
  for (const auto& d : acks.due) send_pos_ack(m, d.stream_id, d.pos, d.fin);
  acks.due.clear();
}

// Given acks, the acknowledgement is collected there and waits for flush_pos_acks; with a null
// pointer it is sent at once.
void receive_positioned_data(const Muxer& m, uint32_t stream_id, const Bytes& payload, PosAckBatch* acks) {
  peer_has_stream(m, stream_id);
  auto r = recv_half(m, stream_id);
  if (!r || payload.size() < 8) {
    mux_dispatch_counters().no_stream.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint64_t pos = get_u64(payload.data());
  Bytes bytes = payload.slice_from(8);
  std::optional<AckOut> ack;
  bool closed = false;
  const uint64_t now = monotonic_ms();
  {
    std::lock_guard lock(r->mu);
    const uint64_t end = pos + bytes.size();
    if (end <= r->next) {
      // Had it already: the acknowledgement that would have saved the
      // resend may be what got lost.
      position_counters().duplicates.fetch_add(1, std::memory_order_relaxed);
      ack = AckOut{r->next, false};
    } else {
      // Partly known: with next at 1000, 300 bytes at 800 lose their first 200, and the other 100
      // are filed under 1000.
      if (pos < r->next) {
        bytes = bytes.slice_from(r->next - pos);
        pos = r->next;
      }
      // Beyond what a sender may have out: dropped, it comes again.
      if (end > r->next + kResendBound + kPositionPiece) return;
      auto [it, fresh] = r->early.try_emplace(pos, bytes);
      if (fresh) {
        r->early_bytes += bytes.size();
      } else if (it->second.size() < bytes.size()) {
        r->early_bytes += bytes.size() - it->second.size();
        it->second = bytes;
      }
      // Pieces that overlap (a resend cut differently) are trimmed as they come due.
      while (!r->early.empty() && r->early.begin()->first < r->next) {
        auto node = r->early.extract(r->early.begin());
        r->early_bytes -= node.mapped().size();
        const uint64_t e = node.key() + node.mapped().size();
        if (e > r->next) {
          Bytes rest = node.mapped().slice_from(r->next - node.key());
          r->early_bytes += rest.size();
          r->early.insert_or_assign(r->next, std::move(rest));
        }
      }
      closed = drain_locked(m, stream_id, *r);
      // An acknowledgement is due when the close was reached, when kAckStep bytes were delivered
      // since the last one, after a short piece with no gap behind it, or when the last one is too
      // old. A fast run of full pieces is thus answered by the step, not by the piece.
      if (closed || r->next - r->acked_out >= kAckStep || (bytes.size() < kPositionPiece && r->early.empty()) ||
          now >= r->acked_ms + static_cast<uint64_t>(m.timings->positions.ack_age.count())) {
        if (r->next > r->acked_out || closed) ack = AckOut{r->next, closed};
      }
    }
    if (ack) {
      r->acked_out = std::max(r->acked_out, ack->pos);
      r->acked_ms = now;
    }
  }
  after_receive(m, stream_id, ack, closed, acks);
}

void receive_positioned_close(const Muxer& m, uint32_t stream_id, const Bytes& payload) {
  peer_has_stream(m, stream_id);
  auto r = recv_half(m, stream_id);
  if (!r || payload.size() != 8) return;
  bool closed = false;
  std::optional<AckOut> ack;
  {
    std::lock_guard lock(r->mu);
    // A close can overtake data sent on another leg, so it is recorded first. If next is already
    // there, drain_locked reports it due now; else the data that fills the gap does.
    r->fin = get_u64(payload.data());
    closed = drain_locked(m, stream_id, *r);
    if (closed) ack = AckOut{r->next, true};
  }
  after_receive(m, stream_id, ack, closed);
}

void receive_positions_ack(const Muxer& m, uint32_t stream_id, const Bytes& payload) {
  auto s = send_half(m, stream_id);
  if (!s || payload.size() != 9) return;
  const uint64_t pos = get_u64(payload.data());
  const bool fin = (payload[8] & 1) != 0;
  bool done = false;
  {
    std::lock_guard lock(s->mu);
    s->peer_seen = true;
    // An acknowledgement beyond what was sent is cut down to next, so it cannot move acked past
    // the data.
    const uint64_t upto = std::min(pos, s->next);
    if (upto > s->acked) {
      s->acked = upto;
      uint64_t freed = 0;
      // Whole pieces are freed, counted without their 8 header bytes. With pieces 0-99 and
      // 100-199, an acknowledgement of 150 frees the first, and the second stays until 200.
      while (!s->unacked.empty() && s->unacked.front().pos + (s->unacked.front().bytes.size() - 8) <= upto) {
        freed += s->unacked.front().bytes.size() - 8;
        s->unacked.pop_front();
      }
      s->unacked_bytes -= freed;
      sub_unacked(freed);
      s->progress_ms = monotonic_ms();
      s->probes = 0;
      s->room.notify_waiters();
    }
    // Needs the flag as well as the position: the peer may have all the data without having seen
    // the close.
    done = fin && s->fin && upto == *s->fin;
  }
  if (done) drop_send_half(m, stream_id);
}

// Delivers what was parked while the stream was not registered and acknowledges it at once,
// without a batch; with nothing new to acknowledge and no close due it sends nothing.
void flush_positioned(const Muxer& m, uint32_t stream_id) {
  auto r = recv_half(m, stream_id);
  if (!r) return;
  bool closed;
  std::optional<AckOut> ack;
  {
    std::lock_guard lock(r->mu);
    closed = drain_locked(m, stream_id, *r);
    if (closed || r->next > r->acked_out) ack = AckOut{r->next, closed};
    if (ack) r->acked_out = r->next;
  }
  if (ack || closed) after_receive(m, stream_id, ack, closed);
}

}  // namespace qv::net
