#include "testing/node/node.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/rt/select.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/quvo/codec.h"

namespace qv::node {

using Tcp = asio::ip::tcp;

struct TestNode::State {
  std::mutex mu;
  std::optional<Tcp::acceptor> acceptor;
  std::vector<int> fds;  // every accepted connection, for stop()
  std::map<std::string, net::Muxer> sessions;
  std::vector<AuthSeen> auths;
  rt::CancellationToken stop;
  NodeScript script;
  std::shared_ptr<legpair::ScriptedNode> services;
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> live{0};
};

namespace {

std::optional<AuthSeen> parse_auth(const std::string& text) {
  const auto a = text.find(':');
  if (a == std::string::npos) return std::nullopt;
  const auto b = text.find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  AuthSeen s;
  s.session_id = text.substr(0, a);
  s.leg_id = static_cast<uint32_t>(std::stoul(text.substr(a + 1, b - a - 1)));
  s.token = text.substr(b + 1);
  return s;
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<TestNode::State> st, Tcp::socket s) {
  auto answering = answer_handshake(std::move(s), {}, st->script.handshake);
  auto acc = co_await std::move(answering);
  if (!acc) co_return;
  auto auth = parse_auth(acc->auth_text);
  if (!auth) co_return;
  net::Muxer m;
  {
    std::lock_guard lk(st->mu);
    st->auths.push_back(*auth);
    auto it = st->sessions.find(auth->session_id);
    if (it == st->sessions.end()) it = st->sessions.emplace(auth->session_id, net::create_muxer(auth->session_id)).first;
    m = it->second;
  }
  if (st->script.reject_auth) {
    std::vector<quvo::OutboundFrame> batch;
    batch.push_back({0, quvo::FrameType::Close, Bytes::copy_from(std::string_view("auth_rejected"))});
    auto sealed = quvo::encode_frame_batch(acc->codecs.tx, std::move(batch));
    if (sealed) {
      auto span = sealed->span();
      auto writing = asio::async_write(acc->socket, asio::buffer(span.data(), span.size()),
                                       asio::experimental::as_tuple(asio::use_awaitable));
      co_await std::move(writing);
    }
    std::error_code ec;
    acc->socket.shutdown(Tcp::socket::shutdown_both, ec);
    co_return;
  }
  if (st->script.announce_acks) m.acks_supported->store(1);
  auto halves = net::split_leg_socket(std::move(acc->socket));
  if (!halves) co_return;
  {
    // A stop that came during the handshake must end this connection too.
    std::lock_guard lk(st->mu);
    if (!st->acceptor) co_return;
    st->fds.push_back(halves->read_half.native_handle());
  }
  auto [ctl_tx, ctl_rx] = net::leg_channel(16);
  auto [data_tx, data_rx] = net::leg_channel(16);
  net::register_tcp_leg(m, auth->leg_id, ctl_tx, data_tx);
  net::LegServeState serve;
  serve.rx.emplace(std::move(acc->codecs.rx));
  serve.tx.emplace(std::move(acc->codecs.tx));
  serve.read_half.emplace(std::move(halves->read_half));
  serve.write_half.emplace(std::move(halves->write_half));
  serve.leftover = std::move(acc->leftover);
  serve.ctx = net::share_dispatch_context(net::dispatch_context_new(m, st->services));
  serve.muxer = m;
  serve.control_rx = std::move(ctl_rx);
  serve.data_rx = std::move(data_rx);
  serve.leg_id = auth->leg_id;
  if (st->script.announce_acks) {
    quvo::OutboundFrame ann{0, quvo::FrameType::Heartbeat, Bytes::copy_from(net::kConnectAckAnnounce)};
    (void)ctl_tx.try_send(std::move(ann));
  }
  if (st->script.drop_after) {
    // Leaving the Muxer ends the leg's writer, which hangs up.
    auto drop = [](net::Muxer m, uint32_t leg, net::LegSender ctl, std::chrono::milliseconds d,
                   rt::CancellationToken stop) -> asio::awaitable<void> {
      auto c = stop.cancelled();
      auto sleep = rt::sleep_for(d);
      co_await rt::select(rt::Biased, std::move(c), std::move(sleep));
      net::remove_tcp_leg(m, leg, ctl, "removed");
    };
    auto task = drop(m, auth->leg_id, ctl_tx, *st->script.drop_after, st->stop);
    rt::spawn_detached(std::move(task));
  }
  ctl_tx = net::LegSender();
  data_tx = net::LegSender();
  st->live.fetch_add(1);
  auto serving = net::serve_phase(serve);
  co_await std::move(serving);
  st->live.fetch_sub(1);
  net::remove_tcp_leg(m, auth->leg_id, net::LegSender(), "removed");
}

asio::awaitable<void> accept_loop(std::shared_ptr<TestNode::State> st) {
  for (;;) {
    Tcp::acceptor* acc = nullptr;
    {
      std::lock_guard lk(st->mu);
      if (!st->acceptor) co_return;
      acc = &*st->acceptor;
    }
    auto [ec, s] = co_await acc->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    st->connections.fetch_add(1);
    rt::spawn_detached(serve_connection(st, std::move(s)), st->stop);
  }
}

TestNode::TestNode(NodeScript script, uint16_t port)
    : script_(std::move(script)),
      port_(port),
      services_(std::make_shared<legpair::ScriptedNode>(script_.credit_window)),
      state_(std::make_shared<State>()) {
  state_->script = script_;
  state_->services = services_;
  listen();
}

TestNode::~TestNode() {
  stop();
  std::lock_guard lk(state_->mu);
  for (auto& [id, m] : state_->sessions) net::mark_session_over(m);
  state_->sessions.clear();
}

void TestNode::listen() {
  rt::block_on([](TestNode* self) -> asio::awaitable<void> {
    std::lock_guard lk(self->state_->mu);
    Tcp::acceptor acc(rt::executor());
    Tcp::endpoint ep(asio::ip::address_v4::loopback(), self->port_);
    acc.open(ep.protocol());
    acc.set_option(Tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    self->port_ = acc.local_endpoint().port();
    self->state_->acceptor.emplace(std::move(acc));
    self->state_->stop = rt::CancellationToken();
    co_return;
  }(this));
  rt::spawn_detached(accept_loop(state_), state_->stop);
}

void TestNode::stop() {
  std::lock_guard lk(state_->mu);
  if (state_->acceptor) {
    std::error_code ec;
    state_->acceptor->close(ec);
    state_->acceptor.reset();
  }
  for (int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
  state_->fds.clear();
  state_->stop.cancel();
}

void TestNode::restart() { listen(); }

uint64_t TestNode::connections() const { return state_->connections.load(); }
uint64_t TestNode::live_legs() const { return state_->live.load(); }

std::vector<AuthSeen> TestNode::auths() const {
  std::lock_guard lk(state_->mu);
  return state_->auths;
}

std::optional<net::Muxer> TestNode::session(const std::string& id) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->sessions.find(id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::node
