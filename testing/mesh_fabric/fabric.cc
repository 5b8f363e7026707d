/*
 * Runs onion routes across in-process nodes. A mesh CONNECT arriving at a LinkSide goes to the
 * configured handler or to serve_onion, which registers the stream and spawns onion_endpoint. That
 * opens the capsule with the node's key and either relays to the next hop through FabricStreams or
 * follows the node's script. Readiness travels back as a text frame from the exit towards the
 * opener, and each hop starts pumping once it has passed that text on. Links, and the log of
 * opens, are shared under the fabric's mutex.
 */
#include "testing/mesh_fabric/fabric.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/mesh/pumps.h"

namespace qv::meshfab {

namespace {

using mesh::MeshNodeState;
using mesh::UpstreamStream;

// Opens a stream to the next hop over the fabric's own links and returns it once the far node has
// said it is ready. Failures come back as error codes, which onion_endpoint uses to choose between
// reporting exhaustion and refusing.
class FabricStreams : public mesh::MeshPeerStreams {
 public:
  explicit FabricStreams(MeshFabric* f) : f_(f) {}

  asio::awaitable<std::expected<mesh::DownstreamStream, net::TunnelError>> open_mesh_peer_stream(
      uint32_t, MeshNodeState& s, mesh::OnionPeer next, mesh::Capsule capsule, rt::CancellationToken token,
      uint8_t transport) override {
    // The caller is known only by its state object, so its index is found by address; size()
    // stands for "not one of ours" and leads to the no-link error below.
    size_t from = f_->size();
    for (size_t i = 0; i < f_->size(); ++i) {
      if (f_->node(i).state.get() == &s) from = i;
    }
    // Recorded before the link lookup, so attempts towards an unlinked peer show up in opens()
    // too.
    f_->record_open(OpenRecord{s.own_mesh_name, next.name, next.host, next.port});
    Link* link = from < f_->size() ? f_->find_link(from, next.name) : nullptr;
    if (!link) {
      co_return std::unexpected(net::tunnel_error(net::codes::kInfraTimeout, "Mesh peer unavailable",
                                                  "The pooled mesh peer session has no active transport"));
    }
    net::Muxer m = link->pair->client;
    const uint32_t id = net::allocate_stream_id(m);
    // The stream is registered before its CONNECT is sent, so the answer has a channel to land in
    // however fast it comes.
    auto [tx, rx] = rt::channel<Bytes>(64);
    (void)net::open_stream(m, id, std::move(tx), net::kNodeBacklogBudget, net::StreamKind::Open);
    Bytes payload(std::move(capsule));
    auto sending = net::send_frame(m, std::move(payload), id,
                                   transport == 1 ? quvo::FrameType::MeshOnionUdpConnect
                                                  : quvo::FrameType::MeshOnionConnect);
    auto sent = co_await std::move(sending);
    if (!sent) {
      net::close_stream(m, id);
      co_return std::unexpected(sent.error());
    }
    auto stop = token.cancelled();
    auto late = rt::sleep_for(f_->options().open_deadline);
    auto answer = rx.recv();
    // The result index follows the argument order: 0 is cancellation, 1 the deadline, 2 the peer's
    // answer. An answer can still be empty, when the channel has closed.
    auto r = co_await rt::select(rt::Biased, std::move(stop), std::move(late), std::move(answer));
    if (r.index() == 2) {
      auto& got = std::get<2>(r);
      // The ready text is consumed here, so the receiver handed on starts with the stream's data.
      if (got && got->as_string_view() == mesh::kMeshReadyText) {
        co_return mesh::DownstreamStream{nullptr, m, id, std::move(rx)};
      }
      if (got && got->as_string_view() == mesh::kMeshEgressExhausted) {
        auto closing = net::send_frame(m, Bytes(), id, quvo::FrameType::Close);
        (void)co_await std::move(closing);
        net::close_stream(m, id);
        co_return std::unexpected(net::tunnel_error(net::codes::kMeshEgressExhausted, "No egress route available",
                                                    "The bounded egress failover chain has no remaining healthy candidate"));
      }
    }
    // Cancellation, the deadline, a closed channel and an unexpected text all end here with the
    // same timeout code. The Close frame goes out before the local entry is dropped, so the peer
    // learns that the stream is over.
    auto closing = net::send_frame(m, Bytes(), id, quvo::FrameType::Close);
    (void)co_await std::move(closing);
    net::close_stream(m, id);
    co_return std::unexpected(net::tunnel_error(net::codes::kInfraTimeout, "Mesh destination unavailable",
                                                "Egress did not confirm the destination connection"));
  }

 private:
  MeshFabric* f_;
};

std::optional<asio::ip::tcp::endpoint> endpoint_of(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::error_code ec;
  auto addr = asio::ip::make_address(target.substr(0, colon), ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
}

asio::awaitable<void> send_text(net::Muxer m, uint32_t id, std::string_view text) {
  auto sending = net::send_frame(std::move(m), Bytes::copy_from(text), id, quvo::FrameType::Heartbeat);
  (void)co_await std::move(sending);
}

asio::awaitable<void> refuse(UpstreamStream& up) {
  auto refusing = net::refuse_and_close_stream(up.muxer, up.stream_id, up.token);
  co_await std::move(refusing);
}

// The exit's own dial: TCP connect or a connected UDP socket.
asio::awaitable<void> exit_to_target(MeshFabric& f, FabricNode& n, UpstreamStream up, mesh::OnionInstruction ins) {
  auto& e = std::get<mesh::OnionExit>(ins.action);
  auto ep = endpoint_of(e.target);
  // Counted before the dial, so scripted failures and unusable targets are included.
  n.exits.fetch_add(1);
  bool dial_failed = !ep || n.script.load() == ExitScript::DialFail;
  // Transport 0 is TCP and anything else takes the UDP branch. DialFail skips both and goes
  // straight to failover, without touching the network.
  if (!dial_failed && ins.transport == 0) {
    asio::ip::tcp::socket sock(rt::executor());
    std::error_code ec;
    co_await sock.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // The CONNECT is acknowledged and the ready text sent before the pump starts, so the opener
      // sees the ready text ahead of any target data.
      auto ack = net::acknowledge_connect_open(up.muxer, up.stream_id);
      co_await std::move(ack);
      auto ready = send_text(up.muxer, up.stream_id, mesh::kMeshReadyText);
      co_await std::move(ready);
      auto pumping = mesh::exit_tcp_pump(*n.state, up, std::move(sock), ins.privacy_mode);
      co_await std::move(pumping);
      co_await refuse(up);
      co_return;
    }
    dial_failed = true;
  }
  if (!dial_failed) {
    asio::ip::udp::socket sock(rt::executor());
    std::error_code ec;
    sock.open(asio::ip::udp::v4(), ec);
    if (!ec) sock.connect(asio::ip::udp::endpoint(ep->address(), ep->port()), ec);
    if (!ec) {
      auto ready = send_text(up.muxer, up.stream_id, mesh::kMeshReadyText);
      co_await std::move(ready);
      auto pumping = mesh::exit_udp_pump(*n.state, up, std::move(sock), ins.privacy_mode);
      co_await std::move(pumping);
      co_await refuse(up);
      co_return;
    }
  }
  // The stream is moved away only here, because the branches above still need it to refuse and
  // close once their pump ends. The fallback and the remaining budget come from the capsule's exit
  // action.
  mesh::FailoverInput in{std::move(e.fallback), e.failover_budget, n.state.get(), f.streams(), std::move(up),
                         ins.transport, ins.privacy_mode, true};
  auto failing_over = mesh::onion_egress_failover(std::move(in));
  co_await std::move(failing_over);
}

asio::awaitable<void> onion_endpoint(MeshFabric& f, size_t at, UpstreamStream up, Bytes capsule) {
  FabricNode& n = f.node(at);
  // Counted before the capsule is opened, so one that this node's key cannot open is included as
  // well.
  n.connects.fetch_add(1);
  auto id = n.state->onion_identity();
  auto opened = mesh::open_onion_capsule(capsule.span(), id->onion_secret, n.state->own_mesh_name);
  if (!opened) {
    co_await refuse(up);
    co_return;
  }
  mesh::OnionInstruction ins = std::move(*opened);
  // A forward instruction is followed whatever the node's script says; scripts apply where the
  // route ends.
  if (auto* fwd = std::get_if<mesh::OnionForward>(&ins.action)) {
    auto opening = f.streams()->open_mesh_peer_stream(up.stream_id, *n.state, fwd->next, std::move(fwd->capsule),
                                                      up.token, ins.transport);
    auto down = co_await std::move(opening);
    if (!down) {
      // A next hop that is exhausted, unlinked or silent past the deadline is reported upstream as
      // exhaustion; other errors, such as a failed send, just refuse the stream.
      if (down.error().is(net::codes::kMeshEgressExhausted) || down.error().is(net::codes::kInfraTimeout)) {
        auto reporting = mesh::report_mesh_egress_exhausted(up.muxer, up.token, up.stream_id, true,
                                                            &n.state->counters);
        co_await std::move(reporting);
      } else {
        co_await refuse(up);
      }
      co_return;
    }
    // Sent only after the next hop reported ready. On a route 0, 1, 2, node 2 dials and tells node
    // 1, and then node 1 tells node 0.
    auto ready = send_text(up.muxer, up.stream_id, mesh::kMeshReadyText);
    co_await std::move(ready);
    auto pumping = mesh::relay_stream_pump(*n.state, std::move(up), std::move(*down), ins.transport, ins.privacy_mode);
    co_await std::move(pumping);
    co_return;
  }
  switch (n.script.load()) {
    case ExitScript::Exit:
    case ExitScript::DialFail: {
      auto exiting = exit_to_target(f, n, std::move(up), std::move(ins));
      co_await std::move(exiting);
      co_return;
    }
    case ExitScript::Refuse:
      co_await refuse(up);
      co_return;
    case ExitScript::Exhausted: {
      auto reporting = mesh::report_mesh_egress_exhausted(up.muxer, up.token, up.stream_id, true, &n.state->counters);
      co_await std::move(reporting);
      co_return;
    }
    // Sends no answer and holds the stream until its token is cancelled, so an opener using
    // FabricStreams runs into open_deadline.
    case ExitScript::Silent: {
      auto stop = up.token.cancelled();
      co_await std::move(stop);
      net::close_stream(up.muxer, up.stream_id);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> LinkSide::open_mesh_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame frame,
                                                  uint32_t stream_id, bool is_udp) {
  if (const auto& handler = fabric_->options().onion_handler) {
    auto serving = handler(node_, std::move(ctx), std::move(frame), stream_id, is_udp);
    co_await std::move(serving);
    co_return;
  }
  // Returns as soon as the serving task is spawned, so the dispatch is not held for the life of
  // the stream.
  fabric_->serve_onion(node_, ctx->muxer, stream_id, std::move(frame.payload), is_udp);
  co_return;
}

void LinkSide::observe_frame(const quvo::Frame& f) {
  std::lock_guard lk(mu_);
  frames_.push_back(SeenFrame{f.stream_id, f.frame_type, f.payload});
}

std::vector<SeenFrame> LinkSide::frames(std::optional<quvo::FrameType> type) const {
  std::lock_guard lk(mu_);
  std::vector<SeenFrame> out;
  for (const auto& f : frames_) {
    if (!type || f.type == *type) out.push_back(f);
  }
  return out;
}

MeshFabric::MeshFabric(FabricOptions o) : opts_(o), streams_(std::make_shared<FabricStreams>(this)) {
  for (size_t i = 0; i < o.nodes; ++i) {
    auto n = std::make_unique<FabricNode>();
    // Names, ports and random seeds derive from the index, so runs repeat: node 2 gets "node2",
    // "node2.mesh", 4002 and seed 102.
    n->keyed = mesh::testing::keyed_peer("node" + std::to_string(i), "node" + std::to_string(i) + ".mesh",
                                         static_cast<uint16_t>(4000 + i));
    mesh::MeshNodeConfig c;
    c.own_mesh_name = n->keyed.peer.name;
    c.mesh_secret = "fabric-secret";
    c.max_onion_hops = 8;
    c.rng = std::make_shared<mesh::SeededRandom>(100 + i);
    c.timings = o.mesh;
    c.onion_identity = mesh::OnionIdentity{0, {}, n->keyed.secret};
    // Runs after the defaults are filled in, so it can replace any of them, and before the config
    // is moved into the state.
    if (o.configure) o.configure(i, c);
    n->state = std::make_unique<MeshNodeState>(std::move(c));
    nodes_.push_back(std::move(n));
  }
}

// Links go first, while streams_, mu_ and opens_ still exist; by declaration order those would be
// destroyed before links_.
MeshFabric::~MeshFabric() { links_.clear(); }

// One direction only: after link(0, 1) node 0 can open streams to node 1, but the reverse needs
// link(1, 0). Blocks the caller while the peer list is read and written back with the new peer
// appended, which keeps earlier links' peers.
void MeshFabric::link(size_t i, size_t j) {
  auto l = std::make_unique<Link>();
  l->a = i;
  l->b = j;
  l->a_side = std::make_shared<LinkSide>(this, i);
  l->b_side = std::make_shared<LinkSide>(this, j);
  l->pair = std::make_unique<legpair::LegPair>(legpair::LegPairOptions{
      .legs = 1, .relayed = false, .credit_window = 0, .server_node = l->b_side, .client_node = l->a_side});
  auto peers = rt::block_on(nodes_[i]->state->copy_mesh_peers());
  peers.push_back(nodes_[j]->keyed.peer);
  rt::block_on(nodes_[i]->state->set_mesh_peers(std::move(peers)));
  std::lock_guard lk(mu_);
  links_.push_back(std::move(l));
}

// The pointer stays valid until the fabric is destroyed, as links are held by unique_ptr and none
// is removed earlier. With duplicate links the first one made is returned.
Link* MeshFabric::find_link(size_t from, std::string_view to_name) {
  std::lock_guard lk(mu_);
  for (auto& l : links_) {
    if (l->a == from && mesh::names_equal(nodes_[l->b]->keyed.peer.name, to_name)) return l.get();
  }
  return nullptr;
}

// Looks up a link the test has already made, in the direction it was made; a missing one aborts
// the process.
Link& MeshFabric::link_between(size_t a, size_t b) {
  std::lock_guard lk(mu_);
  for (auto& l : links_) {
    if (l->a == a && l->b == b) return *l;
  }
  std::abort();
}

std::vector<OpenRecord> MeshFabric::opens() const {
  std::lock_guard lk(mu_);
  return opens_;
}

void MeshFabric::record_open(OpenRecord r) {
  std::lock_guard lk(mu_);
  opens_.push_back(std::move(r));
}

void MeshFabric::serve_onion(size_t at, net::Muxer m, uint32_t stream_id, Bytes capsule, bool) {
  auto [tx, rx] = rt::channel<Bytes>(16);
  // Registered before the task is spawned, so frames that follow the CONNECT have a receiver even
  // if the task has not run yet. The UDP flag is unused because the transport comes from the
  // opened capsule.
  auto token = net::open_stream(m, stream_id, std::move(tx), net::kNodeBacklogBudget);
  UpstreamStream up{std::move(m), stream_id, std::move(token), std::move(rx)};
  // The task refers to this fabric, which must outlive it. Its own token is a fresh one;
  // cancellation reaches the work through the stream's token in `up`.
  rt::spawn_detached(onion_endpoint(*this, at, std::move(up), std::move(capsule)), rt::CancellationToken());
}

}  // namespace qv::meshfab
