#include "core/net/connection/bridge.h"

#include <algorithm>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/random.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/window_tuner.h"
#include "core/quvo/recv_buffer.h"
#include "tools/log/log.h"

namespace qv::net {

using asio::ip::tcp;
using asio::ip::udp;

StreamGuard::~StreamGuard() {
  log::event(log::Level::Debug, kBridgeLogTarget, "StreamGuard: Cleaning up resources",
             {{"stream_id", stream_id_}});
  unregister_stream(*muxer_.streams, *muxer_.closing_streams, stream_id_);
}

std::string_view dest_close_reason(std::error_code ec) {
  if (ec == std::errc::connection_reset || ec == std::errc::connection_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::connection_aborted)
    return "dest_reset";
  if (ec == std::errc::broken_pipe || ec == asio::error::broken_pipe) return "dest_broken_pipe";
  if (ec == std::errc::timed_out || ec == asio::error::timed_out) return "dest_timeout";
  return "dest_error";
}

namespace {

// At most this much of a stream's queued upload goes to its target in one
// write.
constexpr size_t kBridgeGather = 64;
constexpr size_t kBridgeGatherBytes = 512 * 1024;
constexpr size_t kPositionedReadRoom = kBridgeReadRoom / kPositionPiece * kPositionPiece;

// How one direction of a TCP bridge ended: both directions finished (this
// one waited for the other), the target's side failed or was cut, or the
// tunnel side aborted the stream.
enum class DirEnd { Finished, TargetAborted, TunnelAborted };

// Where the two directions of one bridge meet: each direction's end is its
// own, and the bridge ends once both have finished.
struct BridgeEnds {
  std::atomic<int> finished{0};
  rt::CancellationToken both;
  void finish_one() {
    if (finished.fetch_add(1, std::memory_order_acq_rel) == 1) both.cancel();
  }
};

asio::awaitable<void> send_close(Muxer m, uint32_t id, bool reset) {
  auto closing = send_frame_with_timeout(std::move(m), reset ? Bytes::copy_from(kStreamResetText) : Bytes(), id,
                                         quvo::FrameType::Close);
  (void)co_await std::move(closing);
}

// Target to tunnel: one Data frame per read; a refused frame is retried
// until its pause budget runs out. The target's FIN is carried on as the
// stream's finished Close at once, while the other direction goes on.
asio::awaitable<DirEnd> target_to_tunnel(tcp::socket& sock, Muxer m, uint32_t id, BridgeTimings t,
                                         BridgeEnds& ends) {
  // Each read's bytes are split off the buffer as the frame payload, without
  // a copy; the buffer moves to a fresh block while they are still in flight.
  quvo::RecvBuffer buf(kBridgeReadRoom);
  for (;;) {
    std::error_code ec;
    // A positioned stream's pieces carry 8 bytes of position in a fair
    // piece: reads of whole pieces leave no short piece behind each.
    const size_t want = is_positioned(m, id) ? kPositionedReadRoom : kBridgeReadRoom;
    const std::span<uint8_t> room = buf.prepare(want);
    const size_t n = co_await sock.async_read_some(asio::buffer(room.data(), std::min(room.size(), want)),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      set_stream_end(*m.traces, id, "dest_fin");
      auto closing = send_close(m, id, false);
      co_await std::move(closing);
      ends.finish_one();
      co_await ends.both.cancelled();
      co_return DirEnd::Finished;
    }
    if (ec) {
      set_stream_end(*m.traces, id, dest_close_reason(ec));
      co_return DirEnd::TargetAborted;
    }
    buf.commit(n);
    Bytes chunk = buf.split_to(n);
    const auto pause_deadline = rt::Clock::now() + t.pause_budget;
    for (;;) {
      quvo::OutboundFrame frame{id, quvo::FrameType::Data, chunk};
      auto send = send_to_network(m, std::move(frame));
      auto r = co_await std::move(send);
      if (r) break;
      if (rt::Clock::now() >= pause_deadline) {
        log::event(log::Level::Warn, kBridgeLogTarget, "Stream pause budget exceeded — no leg recovered, closing",
                   {{"stream_id", id}});
        set_stream_end(*m.traces, id, "legs_down");
        co_return DirEnd::TargetAborted;
      }
      co_await rt::sleep_for(t.retry);
    }
  }
}

// One Credit frame on the stream (a 4-byte big-endian absolute limit),
// queued at once when the leg has room, else from a task of its own: writing
// to the target never waits for it.
void grant_upload_credit(const Muxer& m, uint32_t id, uint32_t v) {
  std::vector<uint8_t> b{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v)};
  send_control_soon(m, quvo::OutboundFrame{id, quvo::FrameType::Credit, Bytes(std::move(b))});
}

// Tunnel to target: what the leg reader has already queued is written at
// once, in one gathering write, and a write the socket takes whole needs no
// timer: only a write that must wait for the target is bounded.
asio::awaitable<DirEnd> tunnel_to_target(tcp::socket& sock, Muxer m, rt::Receiver<Bytes>& inbound, uint32_t id,
                                         BridgeTimings t, const InboundEnd& inbound_end,
                                         const FarAbortWatch& far, BridgeEnds& ends) {
  // The peer may send as far as the target has taken plus the window: its
  // upload follows the target's pace, and what waits here for the target
  // stays within the window instead of growing to the backlog's hard limit.
  WindowTuner tuner;
  grant_upload_credit(m, id, static_cast<uint32_t>(tuner.granted_limit));
  std::error_code nb;
  sock.non_blocking(true, nb);
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    auto payload = co_await inbound.recv();
    if (!payload) {
      if (!inbound_end.finished()) {
        set_stream_end(*m.traces, id, "tunnel_reset");
        co_return DirEnd::TunnelAborted;
      }
      // The peer finished sending: the target gets its FIN, and its answer
      // keeps flowing until it ends that direction itself, or the peer drops
      // the stream.
      set_stream_end(*m.traces, id, "tunnel_closed");
      std::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      ends.finish_one();
      auto w = co_await rt::select(rt::Biased, ends.both.cancelled(), far.aborted().cancelled());
      co_return w.index() == 0 ? DirEnd::Finished : DirEnd::TunnelAborted;
    }
    batch.clear();
    size_t total = payload->size();
    batch.push_back(std::move(*payload));
    while (batch.size() < kBridgeGather && total < kBridgeGatherBytes) {
      auto more = inbound.try_recv();
      if (!more) break;  // an end is seen by the next recv, after these bytes
      total += more->size();
      batch.push_back(std::move(*more));
    }
    if (total == 0) continue;
    bufs.clear();
    for (const Bytes& b : batch) {
      if (b.size() != 0) bufs.emplace_back(b.data(), b.size());
    }
    std::error_code ec;
    size_t wrote_now = sock.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      wrote_now = 0;
    }
    if (ec) {
      set_stream_end(*m.traces, id, dest_close_reason(ec));
      co_return DirEnd::TargetAborted;
    }
    if (wrote_now < total) {
      // The target's socket is full: wait for it, within the stall budget.
      size_t skip = wrote_now;
      size_t first = 0;
      while (skip >= bufs[first].size()) skip -= bufs[first++].size();
      bufs[first] += skip;
      std::vector<asio::const_buffer> rest(bufs.begin() + static_cast<std::ptrdiff_t>(first), bufs.end());
      const auto limit = stream_stall_budget(t.write_floor, t.write_cap, global_min_rtt());
      auto write = [&sock, &rest]() -> asio::awaitable<std::error_code> {
        std::error_code wec;
        co_await asio::async_write(sock, rest, asio::redirect_error(asio::use_awaitable, wec));
        co_return wec;
      };
      auto bounded = rt::timeout(limit, write());
      auto wrote = co_await std::move(bounded);
      if (!wrote) {
        set_stream_end(*m.traces, id, "write_timeout");
        co_return DirEnd::TargetAborted;
      }
      if (*wrote) {
        set_stream_end(*m.traces, id, dest_close_reason(*wrote));
        co_return DirEnd::TargetAborted;
      }
    }
    const CreditAnnounce grant =
        autotune_credit_window(tuner, total, WindowTuner::Clock::now(), tuner_rtt(global_min_rtt()));
    if (grant.announce) grant_upload_credit(m, id, grant.limit);
  }
}

// Closes the target's connection with a reset (RST), so the target never
// takes a cut stream for a complete one.
void reset_target(tcp::socket& sock) {
  std::error_code ignored;
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

}  // namespace

asio::awaitable<StreamEnd> tcp_bridge(tcp::socket target, Muxer m, rt::Receiver<Bytes> inbound, uint32_t stream_id,
                                      BridgeTimings timings) {
  StreamGuard guard(m, stream_id);
  FarAbortWatch far(m, stream_id);
  const InboundEnd inbound_end(m, stream_id);
  BridgeEnds ends;
  // Each direction carries its own end; the bridge ends when both have
  // finished, or at the first abort of either side.
  constexpr rt::LossReason kAbort = "the other direction aborted: the stream is reset at both ends";
  auto up = rt::drop_if_lost(kAbort, target_to_tunnel(target, m, stream_id, timings, ends));
  auto down =
      rt::drop_if_lost(kAbort, tunnel_to_target(target, m, inbound, stream_id, timings, inbound_end, far, ends));
  auto both = rt::select(rt::Random, std::move(up), std::move(down));
  auto r = co_await std::move(both);
  const DirEnd end = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
  if (end == DirEnd::Finished) co_return StreamEnd::Finished;
  reset_target(target);
  if (end == DirEnd::TargetAborted) {
    auto closing = send_close(m, stream_id, true);
    co_await std::move(closing);
  }
  co_return StreamEnd::Aborted;
}

namespace {

enum class Cycle { Done, Again, End };

// One inbound payload to the target as one datagram (an empty one too).
asio::awaitable<Cycle> to_target(udp::socket& target, std::optional<Bytes> payload, uint32_t stream_id) {
  if (!payload) co_return Cycle::End;
  std::error_code ec;
  co_await target.async_send(asio::buffer(payload->data(), payload->size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log::event(log::Level::Error, kBridgeLogTarget, "UDP Internet write error: " + ec.message(),
               {{"stream_id", stream_id}});
    co_return Cycle::End;
  }
  co_return Cycle::Done;
}

// Takes the datagram waiting in the socket, if any, and hands it to the
// tunnel. Again: nothing was waiting.
asio::awaitable<Cycle> from_target(udp::socket& target, std::vector<uint8_t>& buf, const Muxer& m,
                                   uint32_t stream_id) {
  std::error_code ec;
  const size_t n = target.receive(asio::buffer(buf), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return Cycle::Again;
  if (ec) {
    log::event(log::Level::Error, kBridgeLogTarget, "UDP Socket read error: " + ec.message(),
               {{"stream_id", stream_id}});
    co_return Cycle::End;
  }
  // An empty datagram is a datagram like any other: UDP has no close.
  Bytes dgram = Bytes::copy_from(std::span<const uint8_t>(buf.data(), n));
  quvo::OutboundFrame frame{stream_id, quvo::FrameType::UdpData, std::move(dgram)};
  auto send = send_to_network(m, std::move(frame));
  auto sent = co_await std::move(send);
  if (!sent) {
    log::event(log::Level::Warn, kBridgeLogTarget, "UDP Tunnel legs dead. Dropping packet: " + sent.error().display(),
               {{"stream_id", stream_id}});
  }
  co_return Cycle::Done;
}

}  // namespace

asio::awaitable<void> udp_bridge(udp::socket target, Muxer m, rt::Receiver<Bytes> inbound, uint32_t stream_id,
                                 BridgeTimings timings) {
  const size_t room = global_network_config().udp_bridge_buffer_size;
  std::vector<uint8_t> buf(std::max<size_t>(room, 1));
  StreamGuard guard(m, stream_id);
  log::event(log::Level::Info, kBridgeLogTarget, "🌉 UDP Bridge active", {{"stream_id", stream_id}});
  // A datagram leaves the socket only once this task has chosen to take it:
  // the select below waits for readiness, never for a receive, so a payload
  // or the timer winning a wake-up loses nothing.
  std::error_code nb;
  target.non_blocking(true, nb);
  Cycle last = Cycle::Done;
  while (last != Cycle::End) {
    const auto idle_at = rt::Clock::now() + timings.udp_idle;
    // What is already waiting is taken without arming a wait, in random
    // order so that neither direction starves the other.
    const bool inbound_first = random_below(2) == 0;
    last = Cycle::Again;
    for (int k = 0; k < 2 && last == Cycle::Again; ++k) {
      if ((k == 0) == inbound_first) {
        auto got = inbound.try_recv();
        if (got) {
          auto sending = to_target(target, std::move(*got), stream_id);
          last = co_await std::move(sending);
        } else if (got.error() == rt::TryRecvError::Closed) {
          last = Cycle::End;
        }
      } else {
        auto taking = from_target(target, buf, m, stream_id);
        last = co_await std::move(taking);
      }
    }
    // Nothing waiting: wait for either side, or the idle limit. A readiness
    // that reads "would block" waits again within the same cycle.
    while (last == Cycle::Again) {
      auto waiting = rt::select(rt::Random, inbound.recv(), rt::ready(target, udp::socket::wait_read),
                                rt::sleep_until(idle_at));
      auto ev = co_await std::move(waiting);
      if (ev.index() == 0) {
        auto sending = to_target(target, std::move(std::get<0>(ev)), stream_id);
        last = co_await std::move(sending);
      } else if (ev.index() == 1) {
        auto taking = from_target(target, buf, m, stream_id);
        last = co_await std::move(taking);
      } else {
        last = Cycle::End;
      }
    }
  }
  log::event(log::Level::Debug, kBridgeLogTarget, "🔌 UDP Bridge closed", {{"stream_id", stream_id}});
}

}  // namespace qv::net
