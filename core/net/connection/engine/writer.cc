#include "core/net/connection/engine/writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/clock.h"
#include "base/random.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/engine/fair_queue.h"
#include "core/net/connection/engine/socket_tuner.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/observability/diagnostics.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

using quvo::FrameType;
using quvo::OutboundFrame;

constexpr std::string_view kTarget = "quillvane_core::net::connection::engine::writer";
constexpr uint64_t kPingStaleMs = 20'000;
// A quarter megabyte per socket write: 64 KiB writes cost a download 5-20 %
// more CPU per byte at both ends (more sends, more wake-ups of the peer's
// reader, more turns through the event loop); larger batches gain nothing.
constexpr size_t kWriteBatch = 256 << 10;

asio::awaitable<std::tuple<std::error_code, size_t>> write_all(TcpSocket& sock, std::span<const uint8_t> buf) {
  co_return co_await asio::async_write(sock, asio::buffer(buf.data(), buf.size()),
                                       asio::experimental::as_tuple(asio::use_awaitable));
}

// Writes what the socket takes without waiting. Most writes fit the send
// buffer whole, and need neither a deadline timer nor a trip through the
// reactor.
struct WrittenNow {
  size_t written = 0;
  std::error_code error;  // the error that ended the write
};

WrittenNow write_now(TcpSocket& sock, std::span<const uint8_t> buf) {
  WrittenNow out;
  while (out.written < buf.size()) {
    const ssize_t n = ::send(sock.native_handle(), buf.data() + out.written, buf.size() - out.written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    out.error = std::error_code(n < 0 ? errno : EPIPE, std::system_category());
    break;
  }
  return out;
}

uint32_t leg_rtt(const Muxer& m, uint32_t leg_id, bool& registered) {
  registered = false;
  if (auto leg = lookup_leg(*m.legs, leg_id)) {
    registered = true;
    return leg->stats->rtt_ms.load(std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace

std::chrono::milliseconds heartbeat_delay(uint32_t idle_count, const LegTimings& timings) {
  const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(idle_count) + 1, 8);
  const uint64_t unit = static_cast<uint64_t>(timings.heartbeat_unit.count());
  const uint64_t lo = unit * k * 7 / 10;
  const uint64_t hi = unit * k * 13 / 10;
  return std::chrono::milliseconds(lo + random_below(hi - lo + 1));
}

std::chrono::milliseconds write_deadline(uint32_t rtt_ms, const LegTimings& timings) {
  return std::clamp(std::chrono::milliseconds(uint64_t{8} * rtt_ms), timings.write_deadline_min,
                    timings.write_deadline_max);
}

void record_ping_sent(const Muxer& m, uint32_t leg_id) {
  const MonoMs now = monotonic_now().stored();
  m.pending_pings->upsert(leg_id, [&] { return now; }, [&](MonoMs& sent) {
    if (now.ms_since(sent) > kPingStaleMs) sent = now;
  });
}

namespace {

// Seals the frame (Data cut into 16,360-byte pieces) into records appended
// to `wire`.
std::expected<void, TunnelError> seal_frame_into(quvo::TxCodec& tx, const OutboundFrame& frame,
                                                 quvo::WireBuffer& wire) {
  std::vector<OutboundFrame> batch;
  if (frame.frame_type == FrameType::Data) {
    Bytes rest = frame.payload;
    while (!rest.empty()) {
      const size_t n = std::min<size_t>(rest.size(), kFairPiece);
      batch.push_back(OutboundFrame{.stream_id = frame.stream_id, .frame_type = FrameType::Data,
                                    .payload = rest.split_to(n)});
    }
  } else {
    batch.push_back(frame);
  }
  if (auto sealed = quvo::encode_frame_batch_into(tx, batch, wire); !sealed) {
    QV_ERROR(kTarget, "Encryption failed for outbound batch", {"stream_id", frame.stream_id},
             {"error", std::string(sealed.error().text)});
    return std::unexpected(record_encrypt_failure(sealed.error().text));
  }
  return {};
}

// A write that failed, and the first frame it did not write whole.
struct FramesWriteError {
  TunnelError error;
  size_t first_unwritten = 0;
  bool socket_failed = false;  // the socket reported an error (a reset, an abort), not a stall
};

// Writes the records of the frames sealed into `all` (frame i ends at
// ends[i]); each frame gets the leg's write deadline once the socket makes
// it wait. Frames written whole count as written, whatever comes after.
asio::awaitable<std::expected<size_t, FramesWriteError>> write_frames(TcpSocket& sock, const Muxer& m,
                                                                      std::span<const uint8_t> all,
                                                                      std::span<const size_t> ends,
                                                                      std::span<const uint32_t> stream_ids,
                                                                      uint32_t leg_id, const LegTimings& timings) {
  bool registered = false;
  const uint32_t own_rtt = leg_rtt(m, leg_id, registered);
  const auto deadline = write_deadline(own_rtt != 0 ? own_rtt : global_min_rtt(), timings);
  auto frame_at = [&](size_t offset) {
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
  };
  size_t done = 0;
  for (;;) {
    const WrittenNow now = write_now(sock, all.subspan(done));
    done += now.written;
    // A failed write ends the leg: its frames must be sent again, not
    // counted as written while the leg looks alive.
    if (now.error) {
      co_return std::unexpected(FramesWriteError{network_failure(now.error.message()), frame_at(done), true});
    }
    if (done == all.size()) co_return done;
    // The socket is full: the frame it stopped in must be written whole
    // within the deadline.
    const size_t i = frame_at(done);
    auto writing = write_all(sock, all.subspan(done, ends[i] - done));
    auto r = co_await rt::timeout(deadline, std::move(writing));
    if (!r) {
      QV_ERROR(kTarget, "🔥 Physical leg STUCK on write. Killing leg.", {"stream_id", stream_ids[i]},
               {"leg_id", leg_id}, {"write_timeout_ms", static_cast<uint64_t>(deadline.count())},
               {"leg_rtt_ms", own_rtt});
      error_counters().tunnel_write_stalls.fetch_add(1, std::memory_order_relaxed);
      co_return std::unexpected(FramesWriteError{write_stuck(), i});
    }
    const auto& [ec, n] = *r;
    if (ec) co_return std::unexpected(FramesWriteError{network_failure(ec.message()), i, true});
    done = ends[i];
  }
}

// One frame, sealed and written as write_leg_batch does; the failure says
// whether the socket reported it.
asio::awaitable<std::expected<size_t, FramesWriteError>> write_frame_alone(quvo::TxCodec& tx, TcpSocket& sock,
                                                                           const Muxer& m, const OutboundFrame& frame,
                                                                           uint32_t leg_id, const LegTimings& timings) {
  quvo::WireBuffer wire;
  if (auto sealed = seal_frame_into(tx, frame, wire); !sealed) {
    co_return std::unexpected(FramesWriteError{std::move(sealed.error())});
  }
  if (wire.empty()) co_return size_t{0};
  const std::span<const uint8_t> all(wire.data(), wire.size());
  const size_t ends[1] = {wire.size()};
  const uint32_t ids[1] = {frame.stream_id};
  co_return co_await write_frames(sock, m, all, ends, ids, leg_id, timings);
}

}  // namespace

asio::awaitable<std::expected<size_t, TunnelError>> write_leg_batch(quvo::TxCodec& tx, TcpSocket& sock,
                                                                    const Muxer& m, const OutboundFrame& frame,
                                                                    uint32_t leg_id, const LegTimings& timings) {
  auto w = co_await write_frame_alone(tx, sock, m, frame, leg_id, timings);
  if (!w) co_return std::unexpected(std::move(w.error().error));
  co_return *w;
}

asio::awaitable<WriterOutcome> fair_queue_writer_task(WriterInputs in) {
  const Muxer& m = in.muxer;
  const uint64_t bound = std::max<uint64_t>(in.data_rx.max_capacity(), 1);
  FairQueue fq(bound);
  auto heartbeat_at = rt::Clock::now() + heartbeat_delay(0, in.timings);
  uint32_t idle = 0;
  bool active = false;
  bool data_closed = false;
  SocketBufferTuner tuner(TunerKind::SendBuffer);
  set_send_buffer(in.write_half, kTunerStart);
  rt::Interval tick(in.timings.tuner_tick, rt::Clock::now() + in.timings.tuner_tick);
  // No tick is due before this instant (the interval's own schedule is never
  // earlier).
  auto tick_not_before = rt::Clock::now() + in.timings.tuner_tick;
  // The tuner ticks while bytes move: a tick that finds nothing written and
  // the tuner at rest stops them, and writes that could matter to it start
  // them again.
  bool ticking = true;
  auto wrote = [&](size_t n) {
    tuner.add(n);
    if (ticking || tuner.bytes < kTunerWakeBytes) return;
    const auto now = rt::Clock::now();
    tuner.wake(now, in.timings.tuner_tick);
    tick.reset();
    tick_not_before = now + in.timings.tuner_tick;
    ticking = true;
  };
  std::expected<void, TunnelError> result{};
  bool socket_failed = false;
  std::vector<OutboundFrame> failed;  // their write failed, in order

  // Stream data pieces are sealed into one buffer and written together once
  // it holds kWriteBatch, or before the writer waits or writes anything
  // else: the bytes and their order on the wire stay those of one write per
  // piece, with a fraction of the socket writes.
  quvo::WireBuffer pending;
  std::vector<OutboundFrame> pending_frames;  // sealed into `pending`, in order
  std::vector<size_t> pending_ends;           // where each one's records end
  std::vector<uint32_t> pending_ids;
  uint64_t pending_data = 0;                  // their payload bytes, still counted as queued
  auto clear_pending = [&] {
    pending.clear();
    pending_frames.clear();
    pending_ends.clear();
    pending_ids.clear();
    pending_data = 0;
  };

  // Writes what is sealed; on failure records why, and hands back the
  // frames not written whole.
  auto flush = [&]() -> asio::awaitable<bool> {
    if (pending_frames.empty()) {
      clear_pending();
      co_return true;
    }
    const std::span<const uint8_t> all(pending.data(), pending.size());
    auto w = co_await write_frames(in.write_half, m, all, pending_ends, pending_ids, in.leg_id, in.timings);
    if (!w) {
      const size_t first = std::min(w.error().first_unwritten, pending_frames.size() - 1);
      emit_diagnostics_event(diag::TunnelWriteStuck{in.leg_id, pending_frames[first].stream_id});
      socket_failed = socket_failed || w.error().socket_failed;
      result = std::unexpected(std::move(w.error().error));
      for (size_t i = first; i < pending_frames.size(); ++i) failed.push_back(std::move(pending_frames[i]));
      clear_pending();
      co_return false;
    }
    wrote(*w);
    if (pending_data > 0) {
      if (auto leg = lookup_leg(*m.legs, in.leg_id)) sub_queued_bytes(*leg->stats, pending_data);
    }
    clear_pending();
    co_return true;
  };

  // Seals one frame behind what is pending; a frame that cannot be sealed
  // ends the writer, behind the pending ones.
  auto seal_one = [&](OutboundFrame& frame) -> bool {
    if (auto sealed = seal_frame_into(in.tx, frame, pending); !sealed) {
      emit_diagnostics_event(diag::TunnelWriteStuck{in.leg_id, frame.stream_id});
      result = std::unexpected(std::move(sealed.error()));
      for (auto& f : pending_frames) failed.push_back(std::move(f));
      failed.push_back(std::move(frame));
      clear_pending();
      return false;
    }
    pending_ends.push_back(pending.size());
    pending_ids.push_back(frame.stream_id);
    if (in.touched) in.touched->note(frame.stream_id, frame.frame_type);
    pending_frames.push_back(std::move(frame));
    return true;
  };
  // Stream data is tracked piece by piece (each piece its own records): a
  // write that stops inside a frame hands back only the pieces it did not
  // write whole, so the peer, which reads every whole piece, never gets one
  // twice.
  auto seal = [&](OutboundFrame& frame) -> bool {
    if (frame.frame_type != FrameType::Data || frame.payload.size() <= kFairPiece) return seal_one(frame);
    Bytes rest = std::move(frame.payload);
    while (!rest.empty()) {
      OutboundFrame piece{.stream_id = frame.stream_id, .frame_type = FrameType::Data,
                          .payload = rest.split_to(std::min<size_t>(rest.size(), kFairPiece))};
      if (!seal_one(piece)) {
        if (!rest.empty()) {
          failed.push_back(OutboundFrame{.stream_id = frame.stream_id, .frame_type = FrameType::Data,
                                         .payload = std::move(rest)});
        }
        return false;
      }
    }
    return true;
  };

  // Writes one frame now, behind anything pending.
  auto write_one = [&](OutboundFrame& frame) -> asio::awaitable<bool> {
    if (!seal(frame)) co_return false;
    co_return co_await flush();
  };

  // A control frame: a Close goes behind its stream's data, anything else
  // is written at once.
  auto take_control = [&](OutboundFrame& f) -> asio::awaitable<bool> {
    if (f.frame_type == FrameType::Close && f.stream_id != 0) {
      while (!data_closed) {
        auto d = in.data_rx.try_recv();
        if (d) {
          fair_queue_push(fq, std::move(*d));
          continue;
        }
        if (d.error() == rt::TryRecvError::Closed) data_closed = true;
        break;
      }
      if (fq.has_stream(f.stream_id)) {
        fair_queue_push(fq, std::move(f));
        co_return true;
      }
    }
    active = true;
    co_return co_await write_one(f);
  };

  // The next piece of stream data.
  auto write_data = [&]() -> asio::awaitable<bool> {
    OutboundFrame d = fair_queue_dequeue(fq, global_min_rtt());
    const uint64_t len = d.payload.size();
    active = true;
    if (!seal(d)) co_return false;
    pending_data += len;
    // The worker's other tasks get their turn once a batch is written, not
    // after every piece: each turn is a pass through the event loop, and a
    // download's pieces of 16 KiB made four of them for each write.
    if (pending.size() >= kWriteBatch) {
      if (!co_await flush()) co_return false;
      co_await rt::yield_now();
    }
    co_return true;
  };

  for (;;) {
    while (!data_closed && fq.count() < fq.bound()) {
      auto f = in.data_rx.try_recv();
      if (f) {
        fair_queue_push(fq, std::move(*f));
        continue;
      }
      if (f.error() == rt::TryRecvError::Closed) data_closed = true;
      break;
    }
    // With stream data waiting, the branches ahead of it are checked here
    // in their fixed order without arming a wait for each of them: only a
    // due heartbeat or tick goes through the select.
    if (fq.count() > 0 && !in.token.is_cancelled()) {
      const auto now = rt::Clock::now();
      if (now < heartbeat_at && now < tick_not_before) {
        auto c = in.control_rx.try_recv();
        if (!c && c.error() == rt::TryRecvError::Closed) break;  // the leg left the Muxer
        if (c) {
          OutboundFrame f = std::move(*c);
          if (!co_await take_control(f)) break;
          continue;
        }
        if (!co_await write_data()) break;
        continue;
      }
    }
    if (!co_await flush()) break;
    const bool can_take_data = !data_closed && fq.count() < fq.bound();
    auto ev = co_await rt::select(rt::Biased, in.token.cancelled(), rt::sleep_until(heartbeat_at),
                                  rt::when(ticking, tick.tick()),
                                  in.control_rx.recv(), rt::ready_if(fq.count() > 0),
                                  rt::when(can_take_data, in.data_rx.recv()));
    if (ev.index() == 0) break;
    if (ev.index() == 1) {
      idle = active ? 0 : (idle == UINT32_MAX ? idle : idle + 1);
      // A leg quiet for a heartbeat gives its batch buffer back: a node
      // holds many idle legs.
      if (!active) quvo::WireBuffer().swap(pending);
      active = false;
      heartbeat_at = rt::Clock::now() + heartbeat_delay(idle, in.timings);
      record_ping_sent(m, in.leg_id);
      OutboundFrame ping{.stream_id = 0, .frame_type = FrameType::Heartbeat,
                         .payload = Bytes::copy_from(std::string_view("PING"))};
      auto w = co_await write_frame_alone(in.tx, in.write_half, m, ping, in.leg_id, in.timings);
      if (!w) {
        emit_diagnostics_event(diag::TunnelWriteStuck{in.leg_id, 0});
        socket_failed = socket_failed || w.error().socket_failed;
        result = std::unexpected(std::move(w.error().error));
        break;  // a PING is not sent again
      }
      wrote(*w);
      continue;
    }
    if (ev.index() == 2) {
      tick_not_before = std::get<2>(ev) + in.timings.tuner_tick;
      const bool quiet = tuner.bytes == 0;
      if (auto size = tuner.run(global_min_rtt())) set_send_buffer(in.write_half, *size);
      if (quiet && tuner.at_rest()) {
        ticking = false;
        tick_not_before = rt::Clock::time_point::max();
      }
      continue;
    }
    if (ev.index() == 3) {
      auto& got = std::get<3>(ev);
      if (!got) break;  // the leg left the Muxer
      OutboundFrame f = std::move(*got);
      if (!co_await take_control(f)) break;
      continue;
    }
    if (ev.index() == 4) {
      if (!co_await write_data()) break;
      continue;
    }
    auto& got = std::get<5>(ev);
    if (got) {
      fair_queue_push(fq, std::move(*got));
    } else {
      data_closed = true;
    }
  }

  // Taken and not written: what a failed write held, what was sealed but
  // not yet written (the leg left with data pending), then the fair queue.
  std::vector<OutboundFrame> in_flight = std::move(failed);
  for (auto& f : pending_frames) in_flight.push_back(std::move(f));
  for (auto& f : fair_queue_drain(fq)) in_flight.push_back(std::move(f));
  // The peer moves the leg's streams elsewhere once it reads this end, and
  // our readers order what then comes on other legs only behind legs that
  // have left (moving.h): the leg leaves before the end goes out.
  if (in.registration) force_remove_own_tcp_leg(m, in.leg_id, *in.registration);
  SendEnd open = SendEnd::Open;
  if (in.send_end && !in.send_end->compare_exchange_strong(open, SendEnd::Shut)) {
    abort_write_half(in.write_half);
  } else {
    release_write_half(in.write_half);
  }
  co_return WriterOutcome{.tx = std::move(in.tx),
                          .result = std::move(result),
                          .socket_failed = socket_failed,
                          .in_flight = std::move(in_flight),
                          .control_rx = std::move(in.control_rx),
                          .data_rx = std::move(in.data_rx)};
}

}  // namespace qv::net
