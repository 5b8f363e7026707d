#include "core/net/connection/bridge.h"

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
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

// Target to tunnel: one Data frame per read; a refused frame is retried
// until its pause budget runs out.
asio::awaitable<void> target_to_tunnel(tcp::socket& sock, Muxer m, uint32_t id, BridgeTimings t) {
  std::vector<uint8_t> buf(kBridgeReadRoom);
  for (;;) {
    std::error_code ec;
    const size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      set_stream_end(*m.traces, id, "dest_fin");
      co_return;
    }
    if (ec) {
      set_stream_end(*m.traces, id, dest_close_reason(ec));
      co_return;
    }
    Bytes chunk = Bytes::copy_from(std::span<const uint8_t>(buf.data(), n));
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
        co_return;
      }
      co_await rt::sleep_for(t.retry);
    }
  }
}

asio::awaitable<void> tunnel_to_target(tcp::socket& sock, Muxer m, rt::Receiver<Bytes>& inbound, uint32_t id,
                                       BridgeTimings t) {
  for (;;) {
    auto payload = co_await inbound.recv();
    if (!payload) {
      // The peer finished sending: the target gets its FIN, and its answer
      // keeps flowing until it ends that direction itself.
      set_stream_end(*m.traces, id, "tunnel_closed");
      std::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      rt::CancellationToken never;
      co_await never.cancelled();
      co_return;
    }
    if (payload->size() == 0) continue;
    const auto limit = stream_stall_budget(t.write_floor, t.write_cap, global_min_rtt());
    auto write = [&sock, &payload]() -> asio::awaitable<std::error_code> {
      std::error_code ec;
      co_await asio::async_write(sock, asio::buffer(payload->data(), payload->size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    };
    auto bounded = rt::timeout(limit, write());
    auto wrote = co_await std::move(bounded);
    if (!wrote) {
      set_stream_end(*m.traces, id, "write_timeout");
      co_return;
    }
    if (*wrote) {
      set_stream_end(*m.traces, id, dest_close_reason(*wrote));
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> tcp_bridge(tcp::socket target, Muxer m, rt::Receiver<Bytes> inbound, uint32_t stream_id,
                                 BridgeTimings timings) {
  StreamGuard guard(m, stream_id);
  // The first direction to end ends both; the loser is cancelled by select.
  auto up = target_to_tunnel(target, m, stream_id, timings);
  auto down = tunnel_to_target(target, m, inbound, stream_id, timings);
  auto both = rt::select(rt::Random, std::move(up), std::move(down));
  co_await std::move(both);
  std::error_code ignored;
  target.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> udp_bridge(udp::socket target, Muxer m, rt::Receiver<Bytes> inbound, uint32_t stream_id,
                                 BridgeTimings timings) {
  const size_t room = global_network_config().udp_bridge_buffer_size;
  std::vector<uint8_t> buf(std::max<size_t>(room, 1));
  StreamGuard guard(m, stream_id);
  log::event(log::Level::Info, kBridgeLogTarget, "🌉 UDP Bridge active", {{"stream_id", stream_id}});
  auto receive = [&target, &buf]() -> asio::awaitable<std::pair<std::error_code, size_t>> {
    std::error_code ec;
    const size_t n = co_await target.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    co_return std::make_pair(ec, n);
  };
  for (;;) {
    auto cycle = rt::select(rt::Random, inbound.recv(), receive(), rt::sleep_for(timings.udp_idle));
    auto ev = co_await std::move(cycle);
    if (ev.index() == 2) break;
    if (ev.index() == 0) {
      auto& payload = std::get<0>(ev);
      if (!payload) break;
      std::error_code ec;
      target.send(asio::buffer(payload->data(), payload->size()), 0, ec);
      if (ec) {
        log::event(log::Level::Error, kBridgeLogTarget, "UDP Internet write error: " + ec.message(),
                   {{"stream_id", stream_id}});
        break;
      }
      continue;
    }
    auto [ec, n] = std::get<1>(ev);
    if (ec) {
      log::event(log::Level::Error, kBridgeLogTarget, "UDP Socket read error: " + ec.message(),
                 {{"stream_id", stream_id}});
      break;
    }
    // An empty datagram is a datagram like any other: UDP has no close.
    Bytes dgram = Bytes::copy_from(std::span<const uint8_t>(buf.data(), n));
    quvo::OutboundFrame frame{stream_id, quvo::FrameType::UdpData, dgram};
    auto send = send_to_network(m, std::move(frame));
    auto sent = co_await std::move(send);
    if (!sent) {
      log::event(log::Level::Warn, kBridgeLogTarget, "UDP Tunnel legs dead. Dropping packet: " + sent.error().display(),
                 {{"stream_id", stream_id}});
    }
  }
  log::event(log::Level::Debug, kBridgeLogTarget, "🔌 UDP Bridge closed", {{"stream_id", stream_id}});
}

}  // namespace qv::net
