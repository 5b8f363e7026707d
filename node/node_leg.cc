/*
 * Takes an accepted connection from its authentication text to the end of its serving. The text is
 * split first; a rejected leg is told so and shut down, an admitted one is joined to its session's
 * Muxer and then served. Joining moves the codecs, socket halves and leftover bytes out of the
 * AcceptedLeg, so refusing has to be decided before that.
 */
#include "node/node_leg.h"

#include <charconv>
#include <string_view>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/quvo/codec.h"

namespace qv::node {

// Splits at the first two colons only: "s1:2:mesh:A:x" gives session "s1", leg 2 and token
// "mesh:A:x". An empty session id or token is passed on as it is.
std::optional<AuthSeen> parse_auth_text(const std::string& text) {
  const auto a = text.find(':');
  if (a == std::string::npos) return std::nullopt;
  const auto b = text.find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  AuthSeen s;
  s.session_id = text.substr(0, a);
  uint32_t leg = 0;
  const char* first = text.data() + a + 1;
  const char* last = text.data() + b;
  auto [end, err] = std::from_chars(first, last, leg);
  // Refuses an empty leg id, one above 4294967295, and one with trailing characters such as "2x",
  // where parsing stops before the colon.
  if (err != std::errc() || end != last) return std::nullopt;
  s.leg_id = leg;
  s.token = text.substr(b + 1);
  return s;
}


asio::awaitable<void> refuse_auth(AcceptedLeg& acc) {
  std::vector<quvo::OutboundFrame> batch;
  batch.push_back({0, quvo::FrameType::Close, Bytes::copy_from(std::string_view("auth_rejected"))});
  auto sealed = quvo::encode_frame_batch(acc.codecs.tx, std::move(batch));
  if (sealed) {
    auto span = sealed->span();
    // as_tuple returns a write error instead of throwing it, so the shutdown below still runs when
    // the peer has already gone.
    auto writing = asio::async_write(acc.socket, asio::buffer(span.data(), span.size()),
                                     asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(writing);
  }
  std::error_code ec;
  acc.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

JoinedLeg join_leg(net::Muxer m, AcceptedLeg& acc, net::LegSocketHalves halves, std::shared_ptr<net::NodeServices> services,
                   uint32_t leg_id, bool announce_acks) {
  auto [ctl_tx, ctl_rx] = net::leg_channel(16);
  auto [data_tx, data_rx] = net::leg_channel(16);
  auto registered = net::register_served_tcp_leg(m, leg_id, ctl_tx, data_tx);
  JoinedLeg leg;
  net::LegServeState& serve = leg.serve;
  serve.registered = std::move(registered);
  serve.rx.emplace(std::move(acc.codecs.rx));
  serve.tx.emplace(std::move(acc.codecs.tx));
  serve.read_half.emplace(std::move(halves.read_half));
  serve.write_half.emplace(std::move(halves.write_half));
  serve.leftover = std::move(acc.leftover);
  serve.ctx = net::share_dispatch_context(net::dispatch_context_new(m, std::move(services)));
  serve.muxer = m;
  serve.control_rx = std::move(ctl_rx);
  serve.data_rx = std::move(data_rx);
  serve.leg_id = leg_id;
  if (announce_acks) {
    quvo::OutboundFrame ann{0, quvo::FrameType::Heartbeat, Bytes::copy_from(net::kConnectAckAnnounce)};
    (void)ctl_tx.try_send(std::move(ann));
  }
  leg.control = std::move(ctl_tx);
  return leg;
}

asio::awaitable<void> serve_joined_leg(JoinedLeg leg, std::atomic<uint64_t>& live) {
  leg.control = net::LegSender();
  live.fetch_add(1);
  auto serving = net::serve_phase(leg.serve);
  co_await std::move(serving);
  live.fetch_sub(1);
}

}  // namespace qv::node
