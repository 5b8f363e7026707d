#include "testing/node/real_node.h"

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/rt/runtime.h"
#include "core/net/connection/engine/leg_socket.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/mesh/pumps.h"
#include "core/net/directory/node_directory.h"
#include "core/quvo/codec.h"
#include "testing/node/handshake_server.h"
#include "testing/node/node.h"
#include "testing/node/node_leg.h"
#include "testing/resolver/fake_resolver.h"
#include "tools/log/log.h"

namespace qv::node {

using Tcp = asio::ip::tcp;
using quvo::FrameType;

inline constexpr std::string_view kNodeLogTarget = "quillvane_test_node";

namespace {

struct SessionEntry {
  net::Muxer muxer;
  std::shared_ptr<net::NodeContext> context;
  std::shared_ptr<net::NodeServices> services;
};

// Streams through a connector: acknowledged, then pumped both ways.
net::StreamRelay connector_relay(std::shared_ptr<mesh::MeshNodeState> state) {
  return [state](mesh::UpstreamStream up, mesh::DownstreamStream down, uint8_t transport,
                 bool) -> asio::awaitable<void> {
    auto acking = net::acknowledge_connect_open(up.muxer, up.stream_id);
    co_await std::move(acking);
    auto pumping = mesh::relay_stream_pump(*state, std::move(up), std::move(down), transport, 0);
    co_await std::move(pumping);
  };
}

}  // namespace

struct RealNode::State {
  mutable std::mutex mu;
  std::optional<Tcp::acceptor> acceptor;
  std::vector<int> fds;
  std::map<std::string, SessionEntry> sessions;
  rt::CancellationToken stop;
  std::string host;
  uint16_t port = 0;
  std::optional<crypto::StaticKeyMaterial> static_key;
  std::optional<std::string> token;
  bool acks = true;
  bool exit = true;
  std::shared_ptr<net::EgressDialer> dialer;
  net::DialSettings dial;
  std::shared_ptr<const net::EgressPolicy> policy;
  std::shared_ptr<directory::DirectoryExchange> directory;
  std::shared_ptr<const directory::NodeDirectory> node_directory;
  std::atomic<uint64_t> live{0};
  NodeConfig config;
  std::shared_ptr<mesh::MeshNodeState> mesh;
  std::shared_ptr<net::NodeMeshRoutes> routes;
  std::shared_ptr<net::ConnectorRegistry> connectors;

  Mesh4Facts mesh4_facts() {
    Mesh4Facts f;
    std::shared_ptr<directory::DirectoryExchange> ex;
    {
      std::lock_guard lk(mu);
      ex = directory;
    }
    if (!ex) return f;
    auto dstate = ex->state;
    {
      std::lock_guard lk(dstate->mu);
      f.own_exit_role = (dstate->own_flags & directory::kFlagExit) != 0;
    }
    f.static_key_of = [dstate](const std::array<uint8_t, 16>& id) -> std::optional<std::array<uint8_t, 32>> {
      std::lock_guard lk(dstate->mu);
      auto it = dstate->store.descriptors.find(id);
      if (it == dstate->store.descriptors.end()) return std::nullopt;
      return it->second.static_key;
    };
    return f;
  }

  // A mesh credential's route request as the session's routing policy: its
  // hops decide whether the stream leaves here or goes on through the mesh.
  static crypto::RoutingPolicy policy_of(const mesh::RouteRequest& r) {
    const uint8_t kind = r.hops >= 3 ? crypto::kRouteXHop : r.hops == 2 ? crypto::kRouteTwoHop : crypto::kRouteDirect;
    return crypto::RoutingPolicy{kind, r.hops};
  }

  SessionEntry session_for(const std::string& id, const crypto::RoutingPolicy& routing, const SessionRole& role) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) return it->second;
    SessionEntry e;
    e.muxer = net::create_muxer(id);
    auto ctx = std::make_shared<net::NodeContext>();
    if (routing.kind != crypto::kRouteNone) ctx->routing_policy = routing;
    ctx->session_muxer = e.muxer;
    ctx->egress_dialer = dialer;
    if (!exit) ctx->own_node_can_exit = [] { return false; };
    ctx->dial = dial;
    ctx->mesh_state = routes;
    if (role.kind == SessionRole::Kind::Client) {
      ctx->connectors = connectors;
    } else {
      ctx->mesh_peer_stream = true;
      ctx->onion_relay_enabled = role.onion_relay;
      if (role.route) ctx->routing_policy = policy_of(*role.route);
      ctx->mesh_route = role.route;
    }
    if (role.kind == SessionRole::Kind::Connector && connectors) connectors->add(role.connector_name, e.muxer);
    e.context = ctx;
    e.services = std::make_shared<net::NodeContextServices>(ctx, node_directory);
    if (policy) net::publish_egress_policy(e.muxer, policy);
    if (acks) e.muxer.acks_supported->store(1);
    sessions.emplace(id, e);
    return e;
  }
};

namespace {

asio::awaitable<void> serve_leg(std::shared_ptr<RealNode::State> st, Tcp::socket s) {
  responder::ResponderConfig rc;
  if (st->static_key) rc.static_key = crypto::clone_static_key(*st->static_key);
  auto answering = answer_handshake(std::move(s), std::move(rc), {});
  auto acc = co_await std::move(answering);
  if (!acc) {
    log::event(log::Level::Info, kNodeLogTarget, "Leg handshake failed", {{"error", acc.error()}});
    co_return;
  }
  auto auth = parse_auth_text(acc->auth_text);
  std::optional<SessionRole> role;
  if (auth) role = session_role(st->config, auth->token, st->mesh4_facts());
  if (!role) {
    log::event(log::Level::Warn, kNodeLogTarget, "Leg authentication rejected",
               {{"session_id", auth ? auth->session_id : std::string()}});
    auto refusing = refuse_auth(*acc);
    co_await std::move(refusing);
    co_return;
  }
  SessionEntry session = st->session_for(auth->session_id, acc->routing, *role);
  net::Muxer m = session.muxer;
  auto halves = net::split_leg_socket(std::move(acc->socket));
  if (!halves) co_return;
  const int fd = halves->read_half.native_handle();
  {
    std::lock_guard lk(st->mu);
    if (!st->acceptor) co_return;  // stopped during the handshake
    st->fds.push_back(fd);
  }
  log::event(log::Level::Info, kNodeLogTarget, "Leg joined",
             {{"session_id", auth->session_id}, {"leg_id", auth->leg_id},
              {"routing_kind", static_cast<uint32_t>(acc->routing.kind)},
              {"hops", static_cast<uint32_t>(acc->routing.hops)}});
  JoinedLeg leg = join_leg(m, *acc, std::move(*halves), session.services, auth->leg_id, st->acks);
  auto serving = serve_joined_leg(std::move(leg), st->live);
  co_await std::move(serving);
  {
    // The number may be reused once the leg is gone.
    std::lock_guard lk(st->mu);
    std::erase(st->fds, fd);
  }
  net::remove_tcp_leg(m, auth->leg_id, net::LegSender(), "removed");
  log::event(log::Level::Info, kNodeLogTarget, "Leg ended",
             {{"session_id", auth->session_id}, {"leg_id", auth->leg_id}});
}

}  // namespace

RealNode::RealNode(const NodeConfig& c) : st_(std::make_shared<State>()) {
  st_->config = c;
  st_->host = c.listen_host;
  st_->token = c.token;
  st_->acks = c.acks;
  st_->exit = c.exit;
  if (c.static_secret && c.node_secret) {
    st_->static_key = crypto::answering_static_key(*c.node_secret, *c.static_secret);
  }
  if (c.egress_dialer) {
    st_->dialer = std::make_shared<net::EgressDialer>();
    st_->dialer->max_flows = c.flow_limit;
    st_->dialer->allow_local = c.allow_local_targets;
  }
  if (c.system_resolver) {
    st_->dial.resolver = net::system_resolver();
  } else {
    auto table = std::make_shared<testing::FakeResolver>();
    for (const auto& [name, addrs] : c.hosts) table->answer(name, addrs);
    st_->dial.resolver = table;
  }
  st_->dial.allow_local_targets = c.allow_local_targets;
  if (!c.deny.empty()) {
    auto p = std::make_shared<net::EgressPolicy>();
    p->deny_rules = c.deny;
    st_->policy = p;
  }
  rt::block_on([](State* st, uint16_t port) -> asio::awaitable<void> {
    Tcp::acceptor acc(rt::executor());
    Tcp::endpoint ep(asio::ip::make_address(st->host), port);
    acc.open(ep.protocol());
    acc.set_option(Tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    std::lock_guard lk(st->mu);
    st->port = acc.local_endpoint().port();
    st->acceptor.emplace(std::move(acc));
    co_return;
  }(st_.get(), c.listen_port));
  if (c.directory_seed && c.swarm_secret) set_up_directory(c);
  set_up_mesh(c);
  auto accepting = accept_connections(st_, [](const std::shared_ptr<State>& st, Tcp::socket s) {
    rt::spawn_detached(serve_leg(st, std::move(s)), st->stop);
  });
  rt::spawn_detached(std::move(accepting), st_->stop);
}

void RealNode::set_up_directory(const NodeConfig& c) {
  auto ex = std::make_shared<directory::DirectoryExchange>();
  directory::PublicKey static_pub{};
  if (c.static_secret) static_pub = crypto::x25519_public(*c.static_secret);
  directory::set_identity(*ex, c.directory_seed->array(), static_pub, c.swarm_secret->array());
  // A lab's nodes sit on private addresses.
  ex->allow_private = c.allow_local_targets;
  ex->state->store.allow_private = c.allow_local_targets;
  for (const auto& [host, port] : c.directory_endpoints) ex->own_endpoints.push_back({host, port, 0});
  if (ex->own_endpoints.empty()) ex->own_endpoints.push_back({st_->host, port(), 0});
  auto nd = std::make_shared<directory::NodeDirectory>();
  nd->hint = ex;
  nd->gossip = ex;
  std::lock_guard lk(st_->mu);
  st_->directory = ex;
  st_->node_directory = nd;
}

void RealNode::set_up_mesh(const NodeConfig& c) {
  std::shared_ptr<mesh::MeshNodeState> state;
  if (c.mesh_name) {
    mesh::MeshNodeConfig mc;
    mc.own_mesh_name = *c.mesh_name;
    mc.mesh_secret = c.mesh_secret.value_or("");
    mc.mesh_peers = c.mesh_peers;
    mc.max_onion_hops = c.max_onion_hops;
    mc.ipv4_exit = c.ipv4_exit;
    mc.ipv6_exit = c.ipv6_exit;
    if (c.onion_secret) mc.onion_identity = mesh::OnionIdentity{0, {}, *c.onion_secret};
    state = std::make_shared<mesh::MeshNodeState>(std::move(mc));
    net::NodeMeshParts parts;
    parts.state = state;
    parts.dial = st_->dial;
    const bool may_exit = c.exit;
    parts.can_exit = [may_exit] { return may_exit; };
    st_->routes = std::make_shared<net::NodeMeshRoutes>(std::move(parts));
  }
  if (c.connector_mode) {
    // The relay's pump needs mesh state; a node without a mesh keeps one of
    // its own for its connectors.
    auto relay_state = state ? state : std::make_shared<mesh::MeshNodeState>(mesh::MeshNodeConfig{});
    st_->connectors = std::make_shared<net::ConnectorRegistry>(connector_relay(relay_state));
    st_->connectors->set_mode(*c.connector_mode);
  }
  st_->mesh = std::move(state);
}

std::shared_ptr<mesh::MeshNodeState> RealNode::mesh_state() const { return st_->mesh; }
std::shared_ptr<net::NodeMeshRoutes> RealNode::mesh_routes() const { return st_->routes; }
std::shared_ptr<net::ConnectorRegistry> RealNode::connectors() const { return st_->connectors; }

RealNode::~RealNode() {
  stop();
  std::lock_guard lk(st_->mu);
  for (auto& [id, e] : st_->sessions) net::mark_session_over(e.muxer);
  st_->sessions.clear();
}

void RealNode::stop() { close_listener(*st_); }

uint16_t RealNode::port() const {
  std::lock_guard lk(st_->mu);
  return st_->port;
}

std::string RealNode::address() const {
  const std::string h = st_->host.find(':') != std::string::npos ? "[" + st_->host + "]" : st_->host;
  return h + ":" + std::to_string(port());
}

uint64_t RealNode::live_legs() const { return st_->live.load(); }

std::optional<net::Muxer> RealNode::session(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->sessions.find(id);
  if (it == st_->sessions.end()) return std::nullopt;
  return it->second.muxer;
}

std::shared_ptr<const net::NodeContext> RealNode::context(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->sessions.find(id);
  if (it == st_->sessions.end()) return nullptr;
  return it->second.context;
}

std::shared_ptr<directory::DirectoryExchange> RealNode::directory() const {
  std::lock_guard lk(st_->mu);
  return st_->directory;
}

}  // namespace qv::node
