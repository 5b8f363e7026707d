#include "core/net/connection/engine/reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <cerrno>

#include <fmt/format.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/notify.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/engine/socket_tuner.h"
#include "core/net/connection/handler/control.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/session_caps.h"
#include "tools/log/log.h"

namespace qv::net {

struct ReaderTurns {
  ReaderTurns(const Muxer& mux, std::shared_ptr<const LegStats> leg)
      : m(internal_copy(mux)), id(register_reader(mux, std::move(leg))) {}
  ~ReaderTurns() {
    const bool whole = read_to_end.load() && !write_broke.load();
    unregister_reader(m, id,
                      whole               ? ReaderEnd::AtPeerEnd
                      : end_unsent.load() ? ReaderEnd::BrokenBeforeOurEnd
                                          : ReaderEnd::Broken);
  }
  ReaderTurns(const ReaderTurns&) = delete;
  ReaderTurns& operator=(const ReaderTurns&) = delete;

  const Muxer m;
  const uint32_t id;
  std::atomic<bool> read_to_end{false};
  std::atomic<bool> write_broke{false};
  std::atomic<bool> end_unsent{false};
  std::mutex mu;
  std::unordered_map<uint32_t, std::deque<quvo::Frame>> waiting;  // guarded by mu
  uint64_t held_bytes = 0;                                         // guarded by mu
  rt::Notify progress;  // a held frame was delivered
};

std::shared_ptr<ReaderTurns> make_reader_turns(const Muxer& m, std::shared_ptr<const LegStats> leg) {
  return std::make_shared<ReaderTurns>(m, std::move(leg));
}

void note_write_broke(ReaderTurns& t) { t.write_broke.store(true); }

void note_our_end_unsent(ReaderTurns& t) { t.end_unsent.store(true); }

void end_reading(ReaderTurns& t) { note_read_out(t.m, t.id, t.read_to_end.load() && !t.write_broke.load()); }

namespace {

using quvo::FrameType;

constexpr std::string_view kReaderTarget = "quillvane_core::net::connection::engine::reader";
// At least 16 KiB of room per read; more lets one read carry several
// records when the sender is ahead.
constexpr size_t kReadRoom = 65536;
// Bytes taken without a wait before the reader lets others run: the tasks
// its frames woke resume on its thread only once it waits (base/rt/wait.h).
constexpr size_t kRunBytes = 256 << 10;

TunnelError decode_failure(const quvo::TlsError& e) {
  if (e.action == quvo::TlsAction::Drop) return crypto_drop();
  return codec_failure(e.text);
}

bool is_probe_answer(const Bytes& p) { return is_text(p, "PONG") || is_text(p, "QUVO-MESH-ONION1-READY"); }

// Frames whose order within their stream matters across legs.
bool is_ordered(const quvo::Frame& f) {
  return f.stream_id != 0 && (f.frame_type == FrameType::Data || f.frame_type == FrameType::Close);
}

// The reader's serial (moving.h) and the frames of streams whose turn it
// does not have yet, each stream's in arrival order. Shared with the tasks
// that deliver those frames once their turn comes: the reader stays live,
// holding its streams for this connection's later frames, until they are
// all delivered, however the reader ends.
// Frames held for their turn above this many payload bytes stop the reader
// until some are delivered.
constexpr uint64_t kTurnHoldLimit = 8 << 20;

// Delivers the stream's held frames, in order, once the stream's turn has
// come to this reader.
asio::awaitable<void> deliver_in_turn(std::shared_ptr<ReaderTurns> t, std::shared_ptr<FrameDispatchContext> ctx,
                                      uint32_t stream_id, rt::Millis limit) {
  const bool cut = !co_await take_stream_turn(t->m, stream_id, t->id, limit);
  // Its order is lost: it is cut, and nothing held for it is delivered.
  if (cut) cut_unordered_stream(t->m, stream_id);
  for (;;) {
    std::optional<quvo::Frame> next;
    {
      std::lock_guard lock(t->mu);
      auto it = t->waiting.find(stream_id);
      // Emptied only here, after the last delivery: from now on the reader
      // delivers the stream's frames itself.
      if (it->second.empty()) {
        t->waiting.erase(it);
        note_turn_held(t->m, t->id, stream_id, false);
        break;
      }
      next.emplace(std::move(it->second.front()));
      it->second.pop_front();
      t->held_bytes -= next->payload.size();
    }
    // A cut stream's frames are dropped, not held for a registration.
    if (!cut) co_await dispatch_frames(ctx, std::move(*next));
    t->progress.notify_one();
  }
  t->progress.notify_one();
}

// Holds the frame when its stream's turn is not this reader's yet (or frames
// of the stream are held already); false when the reader delivers it now.
bool hold_for_turn(const std::shared_ptr<ReaderTurns>& t, const std::shared_ptr<FrameDispatchContext>& ctx,
                   quvo::Frame& frame, rt::Millis limit) {
  const uint32_t s = frame.stream_id;
  const uint64_t len = frame.payload.size();
  {
    std::lock_guard lock(t->mu);
    if (auto it = t->waiting.find(s); it != t->waiting.end()) {
      it->second.push_back(std::move(frame));
      t->held_bytes += len;
      return true;
    }
  }
  // Only this reader adds held streams, so none appears for `s` meanwhile.
  if (try_take_stream_turn(t->m, s, t->id)) return false;
  {
    std::lock_guard lock(t->mu);
    t->waiting[s].push_back(std::move(frame));
    t->held_bytes += len;
    note_turn_held(t->m, t->id, s, true);
  }
  rt::spawn_detached(deliver_in_turn(t, ctx, s, limit), t->m.session_stop);
  return true;
}

// Reads what the socket holds without waiting: bytes read (0 = end of
// stream), nullopt when nothing is there yet, or the read's error.
std::optional<std::tuple<std::error_code, size_t>> read_now(TcpSocket& sock, std::span<uint8_t> room) {
  for (;;) {
    const ssize_t n = ::recv(sock.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n >= 0) return std::tuple<std::error_code, size_t>{std::error_code{}, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::tuple<std::error_code, size_t>{std::error_code(errno, std::system_category()), 0};
  }
}

asio::awaitable<std::tuple<std::error_code, size_t>> read_some(TcpSocket& sock, std::span<uint8_t> room) {
  co_return co_await sock.async_read_some(asio::buffer(room.data(), room.size()),
                                          asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

uint32_t smoothed_rtt(uint32_t rtt, uint32_t sample) {
  if (rtt == 0) return sample;
  const uint64_t triple = uint64_t{3} * rtt;
  if (triple > UINT32_MAX) return 0x3FFFFFFF;
  const uint64_t sum = std::min<uint64_t>(triple + sample, UINT32_MAX);
  return static_cast<uint32_t>(sum >> 2);
}

uint32_t recompute_global_min_rtt(const Muxer& m) {
  uint32_t best = 0;
  m.legs->for_each([&](uint32_t, const LegEntry& e) {
    const uint32_t r = e.stats->rtt_ms.load(std::memory_order_relaxed);
    if (r != 0 && (best == 0 || r < best)) best = r;
  });
  const uint32_t v = best == 0 ? kUnknownMinRttMs : best;
  set_global_min_rtt(v);
  return v;
}

std::expected<void, TunnelError> decode_into(quvo::RxCodec& rx, quvo::RecvBuffer& read_buf,
                                             std::vector<quvo::Frame>& out) {
  for (;;) {
    for (;;) {
      auto f = rx.decode_next_frame();
      if (!f) return std::unexpected(decode_failure(f.error()));
      if (!*f) break;
      out.push_back(std::move(**f));
    }
    // The record cipher logs each open, with its counter, nonce and length.
    auto opened = rx.open_record(read_buf);
    if (!opened) return std::unexpected(decode_failure(opened.error()));
    if (!*opened) return {};
  }
}

bool handle_heartbeat_in_reader(FrameDispatchContext& ctx, uint32_t leg_id, const quvo::Frame& frame) {
  const Muxer& m = ctx.muxer;
  auto leg = lookup_leg(*m.legs, leg_id);
  if (leg) leg->stats->last_heartbeat.store(monotonic_ms_stored(), std::memory_order_relaxed);
  const Bytes& payload = frame.payload;
  const bool probe = is_probe_answer(payload);
  if (probe) {
    if (auto sent = m.pending_pings->remove(leg_id)) {
      const auto sample = static_cast<uint32_t>(monotonic_now().ms_since(*sent));
      if (auto cur = lookup_leg(*m.legs, leg_id)) {
        auto& rtt = cur->stats->rtt_ms;
        rtt.store(smoothed_rtt(rtt.load(std::memory_order_relaxed), sample), std::memory_order_relaxed);
      }
      recompute_global_min_rtt(m);
    }
  }
  // The capability exchange comes before the control handler, which would
  // answer an offer as an unknown text.
  if (auto taken = take_caps_text(m, frame.stream_id, payload.span())) {
    if (!taken->empty()) send_control_reply(m, leg_id, frame.stream_id, std::move(*taken));
    return true;
  }
  // The acknowledgement texts belong to the dispatch: a node's control
  // handler would answer them with an empty reply and swallow them.
  if (is_text(payload, kConnectAckAnnounce) || is_text(payload, kConnectOpenAck) ||
      is_text(payload, kConnectErrAck)) {
    return false;
  }
  if (auto reply = handle_peer_control(ctx, frame.stream_id, payload)) {
    send_control_reply(m, leg_id, frame.stream_id, std::move(*reply));
    return true;
  }
  if (probe && frame.stream_id == 0) return !has_control_stream(*m.streams);
  return false;
}

asio::awaitable<std::expected<ReaderReturn, TunnelError>> leg_reader_task(ReaderInputs in) {
  const Muxer& m = in.muxer;
  // A reader with turns of its own tells when it has read all it will;
  // the serve phase tells for the turns it made, once its writer's end is known.
  struct EndsReading {
    std::shared_ptr<ReaderTurns> turns;
    ~EndsReading() {
      if (turns) end_reading(*turns);
    }
  };
  EndsReading ends{in.turns ? nullptr : make_reader_turns(m, in.registration)};
  auto turns = in.turns ? std::move(in.turns) : ends.turns;
  SocketBufferTuner tuner(TunerKind::ReceiveBuffer);
  set_receive_buffer(in.read_half, kTunerStart);
  std::vector<quvo::Frame> batch;
  PosAckBatch acks;
  auto finish = [&](bool peer_closed) {
    return ReaderReturn{.rx = std::move(in.rx), .leftover = std::move(in.read_buf), .peer_closed = peer_closed};
  };
  // Bytes that arrived with the handshake may hold whole frames already:
  // they are served before the first read, or a peer that has sent all it
  // had would wait for ever for their answers.
  bool buffered = in.read_buf.size() > 0;
  size_t run = 0;
  for (;;) {
    if (in.read_buf.size() > kReadBufferLimit) {
      QV_ERROR(kReaderTarget, "CRITICAL: Read buffer exceeded 1MB (OOM Protection). Dropping connection!");
      co_return std::unexpected(oom_protection());
    }
    if (!std::exchange(buffered, false)) {
      auto room = in.read_buf.prepare(kReadRoom);
      if (in.token.is_cancelled()) {
        QV_INFO(kReaderTarget, "Reader Task: Shutdown signal received.");
        co_return finish(false);
      }
      // Bytes already waiting are taken at once; the select (and the read
      // task it starts) is only for waiting.
      if (run >= kRunBytes) {
        run = 0;
        co_await rt::yield_now();
      }
      auto got = read_now(in.read_half, room);
      if (!got) {
        run = 0;
        auto reading = read_some(in.read_half, room);
        auto ev = co_await rt::select(
            rt::Random, in.token.cancelled(),
            rt::drop_if_lost("the serve phase is ending: its connection and what it holds are dropped",
                             std::move(reading)));
        if (ev.index() == 0) {
          QV_INFO(kReaderTarget, "Reader Task: Shutdown signal received.");
          co_return finish(false);
        }
        got = std::get<1>(ev);
      }
      const auto [ec, n] = *got;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        QV_INFO(kReaderTarget, "Connection closed by peer (Clean EOF)");
        turns->read_to_end.store(true);
        co_return finish(true);
      }
      if (ec) co_return std::unexpected(network_failure(ec.message()));
      in.read_buf.commit(n);
      run += n;
      if (auto leg = lookup_leg(*m.legs, in.leg_id)) leg->stats->rx_bytes.fetch_add(n, std::memory_order_relaxed);
      tuner.add(n);
      if (tuner.due(rt::Clock::now())) {
        if (auto size = tuner.run(global_min_rtt())) set_receive_buffer(in.read_half, *size);
      }
    }
    batch.clear();
    if (auto d = decode_into(in.rx, in.read_buf, batch); !d) co_return std::unexpected(std::move(d.error()));
    for (auto& frame : batch) {
      if (in.touched) in.touched->note(frame.stream_id, frame.frame_type);
      if (is_ordered(frame) && !(positions_agreed(m) && is_positioned(m, frame.stream_id)) &&
          hold_for_turn(turns, in.ctx, frame, in.timings.reorder_wait)) {
        continue;
      }
      if (frame.frame_type == FrameType::Heartbeat && handle_heartbeat_in_reader(*in.ctx, in.leg_id, frame)) {
        continue;
      }
      co_await dispatch_frames(in.ctx, std::move(frame), &acks);
    }
    // One acknowledgement a stream for the whole read.
    flush_pos_acks(m, acks);
    for (;;) {
      auto delivered = turns->progress.notified();
      {
        std::lock_guard lock(turns->mu);
        // A connection that has left is read on regardless: readers whose
        // legs left before it wait for it to give all its frames (moving.h),
        // and what the peer wrote before it read our end is bounded.
        if (turns->held_bytes <= kTurnHoldLimit) break;
        if (in.registration && in.registration->departure.left.load(std::memory_order_seq_cst)) break;
      }
      // Looked at again now and then: the leg may leave meanwhile.
      (void)co_await rt::timeout(rt::Millis(50), std::move(delivered));
    }
  }
}

}  // namespace qv::net
