#pragma once
// The client side of node tests: the product's client legs (connect loop,
// handshake, serve phase) on one session Muxer, and streams opened on it by
// CONNECT frames as the client runtime sends them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/rt/rt.h"
#include "core/crypto/primitives.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/connection/engine/run.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/runtime/peer_connect.h"
#include "core/net/connection/runtime/reconnect.h"
#include "testing/legpair/legpair.h"

namespace qv::node::rig {

using namespace std::chrono_literals;

struct ClientOptions {
  uint32_t legs = 3;
  std::string token = "lab-token";
  std::optional<crypto::StaticKeyMaterial> static_key;
  crypto::RoutingPolicy routing;
  // The node side of the client's legs, made from the session's Muxer: set
  // for a client that also serves CONNECTs (a reverse-egress connector).
  std::function<std::shared_ptr<net::NodeServices>(const net::Muxer&)> node_side;
  uint32_t offer_caps = 0;  // session capabilities offered on every leg
  std::shared_ptr<net::Resolver> resolver;  // null: the system's
};

inline net::LegRunTimings fast_legs() {
  net::LegRunTimings t;
  t.first_resolve = 1000ms;
  t.connect = 1000ms;
  t.quick_death = 500ms;
  t.backoff_unit = 100ms;
  t.backoff_cap = 500ms;
  t.handshake = net::HandshakeTimings{1000ms, 2000ms};
  return t;
}

class Client {
 public:
  Client(std::string address, ClientOptions o) : sid_(net::new_session_id()) {
    m_ = rt::block_on([](std::string s) -> asio::awaitable<net::Muxer> { co_return net::create_muxer(s); }(sid_));
    m_.caps->offered.store(o.offer_caps);
    std::shared_ptr<net::NodeServices> node;
    if (o.node_side) node = o.node_side(m_);
    for (uint32_t leg = 0; leg < o.legs; ++leg) {
      net::ClientLegConfig c;
      c.leg_id = leg;
      c.remote_address = address;
      c.session_id = sid_;
      c.muxer = m_;
      c.handshake.server_name = "cdn.example.net";
      c.handshake.token = o.token;
      if (o.static_key) c.handshake.static_key = crypto::clone_static_key(*o.static_key);
      c.handshake.routing = o.routing;
      c.node = node;
      c.resolver = o.resolver;
      c.timings = fast_legs();
      loops_.push_back(rt::spawn(net::leg_connect_loop(leg, std::move(c), net::LegConnectTimings{50ms, 100ms})));
    }
  }
  ~Client() {
    net::mark_session_over(m_);
    rt::block_on([](Client* self) -> asio::awaitable<void> {
      for (auto& l : self->loops_) {
        auto j = l.join();
        (void)co_await rt::timeout(3s, std::move(j));
      }
    }(this));
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& session_id() const { return sid_; }
  net::Muxer& muxer() { return m_; }
  size_t legs() const { return net::load_leg_snapshot(*m_.active_legs)->size(); }

 private:
  std::string sid_;
  net::Muxer m_;
  std::vector<rt::JoinHandle<void>> loops_;
};

// A stream opened by a CONNECT of the given type; `result` turns 1 (opened),
// 2 (closed) or 3 (refused) as the node answers.
struct Stream {
  uint32_t id = 0;
  rt::Receiver<Bytes> rx;
  rt::WatchReceiver<uint8_t> result;
};

inline Stream open_stream(net::Muxer m, const std::string& target, quvo::FrameType type) {
  const uint32_t id = net::allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  auto [wtx, wrx] = rt::watch<uint8_t>(0);
  m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
  net::register_stream(m, id, std::move(tx));
  rt::block_on([](net::Muxer m, Bytes p, uint32_t id, quvo::FrameType t) -> asio::awaitable<void> {
    auto sending = net::send_frame(m, std::move(p), id, t);
    (void)co_await std::move(sending);
  }(m, Bytes::copy_from(target), id, type));
  return {id, std::move(rx), std::move(wrx)};
}

// Ends the stream on both sides: a Close to the node, then locally.
inline void close(net::Muxer m, uint32_t id) {
  rt::block_on([](net::Muxer m, uint32_t id) -> asio::awaitable<void> {
    auto closing = net::send_frame(m, Bytes(), id, quvo::FrameType::Close);
    (void)co_await std::move(closing);
  }(m, id));
  net::close_stream(m, id);
}

// The stream's end: true when the node closed it (a Close, or a refusal's
// Close) within `wait`.
inline bool ends_within(Stream& s, std::chrono::milliseconds wait) {
  return rt::block_on([](Stream& s, std::chrono::milliseconds wait) -> asio::awaitable<bool> {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return false;
      auto next = s.rx.recv();
      auto r = co_await rt::timeout(left, std::move(next));
      if (!r) co_return false;
      if (!*r) co_return true;
    }
  }(s, wait));
}

// Sends `bytes` of the stream's pattern to an echo target and reads the echo:
// the digests of what was sent and of what came back.
// `type` is the CONNECT's frame type (SecureConnect: strong privacy).
inline asio::awaitable<std::pair<legpair::Digest, legpair::Digest>> echo_through(
    net::Muxer m, std::string target, uint64_t bytes, quvo::FrameType type = quvo::FrameType::Connect) {
  const uint32_t id = net::allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  net::register_stream(m, id, std::move(tx));
  auto connecting = net::send_frame(m, Bytes::copy_from(target), id, type);
  auto sent = co_await std::move(connecting);
  if (!sent) co_return std::pair<legpair::Digest, legpair::Digest>{};
  // Credit as the client's flows grant it: without it the node sends as
  // fast as it can, and a reader that falls far enough behind has its
  // stream closed at the backlog's hard limit.
  constexpr uint32_t kCreditWindow = 1 << 20;
  auto granting = net::send_frame(m, legpair::credit_payload(kCreditWindow), id, quvo::FrameType::Credit);
  (void)co_await std::move(granting);
  auto reading = rt::spawn(legpair::read_to_end(m, id, std::move(rx), kCreditWindow, bytes));
  legpair::Sha256 h;
  for (uint64_t off = 0; off < bytes; off += 60000) {
    Bytes chunk = legpair::pattern_bytes(id, off, static_cast<size_t>(std::min<uint64_t>(60000, bytes - off)));
    h.update(chunk.span());
    auto sending = net::send_frame(m, std::move(chunk), id, quvo::FrameType::Data);
    auto s = co_await std::move(sending);
    if (!s) break;
  }
  auto joined = reading.join();
  auto got = co_await rt::timeout(60s, std::move(joined));
  auto closing = net::send_frame(m, Bytes(), id, quvo::FrameType::Close);
  (void)co_await std::move(closing);
  net::close_stream(m, id);
  legpair::Digest back{};
  if (got && *got) back = (*got)->second;
  co_return std::pair{h.finish(), back};
}

// One datagram out and its answer back, on a UdpConnect stream.
inline std::optional<std::string> udp_round_trip(net::Muxer m, const std::string& target, const std::string& text) {
  Stream s = open_stream(m, target, quvo::FrameType::UdpConnect);
  rt::block_on([](net::Muxer m, Bytes p, uint32_t id) -> asio::awaitable<void> {
    auto sending = net::send_frame(m, std::move(p), id, quvo::FrameType::UdpData);
    (void)co_await std::move(sending);
  }(m, Bytes::copy_from(text), s.id));
  auto got = rt::block_on([](Stream& s) -> asio::awaitable<std::optional<std::optional<Bytes>>> {
    auto next = s.rx.recv();
    auto r = co_await rt::timeout(5s, std::move(next));
    if (!r) co_return std::nullopt;
    co_return *r;
  }(s));
  close(m, s.id);
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->as_string_view());
}

}  // namespace qv::node::rig
