#include "node/real_node.h"

#include <malloc.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/engine/leg_socket.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/handler/mesh_pool.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/runtime/peer_session.h"
#include "core/net/directory/view.h"
#include "core/net/mesh/sessions.h"
#include "core/net/mesh/pumps.h"
#include "core/net/directory/node_directory.h"
#include "core/net/connection/session_caps.h"
#include "core/quvo/codec.h"
#include "node/handshake_server.h"
#include "node/host_table.h"
#include "node/node_leg.h"
#include "node/pre_auth.h"
#include "tools/log/log.h"

namespace qv::node {

using Tcp = asio::ip::tcp;
using quvo::FrameType;

inline constexpr std::string_view kNodeLogTarget = "quillvane_node";
// How long a stop waits to queue one stream's Close.
inline constexpr rt::Millis kStopCloseWait{1'000};
// Unauthenticated connections shed each time an accept finds no descriptor.
inline constexpr size_t kShedWhenOutOfDescriptors = 8;

namespace {

struct SessionEntry {
  net::Muxer muxer;
  std::shared_ptr<net::NodeContext> context;
  std::shared_ptr<net::NodeServices> services;
  // The node id of the "mesh4:" credential the session began with, and
  // whether one of its legs has proved that node's key: a leg the peer
  // connects again carries on under the proof.
  std::optional<std::array<uint8_t, 16>> mesh4_id;
  std::shared_ptr<std::atomic<bool>> key_proved = std::make_shared<std::atomic<bool>>(false);
  // Legs of the session that joined and have not ended (or are joining).
  std::shared_ptr<std::atomic<uint32_t>> legs = std::make_shared<std::atomic<uint32_t>>(0);
};

// Memory the allocator holds free goes back to the system: a burst of
// streams (each with its buffers and tasks) would otherwise leave the node at
// its peak for the rest of its life.
void release_free_memory() { ::malloc_trim(0); }

// Freed memory the allocator may keep before the node hands it back.
inline constexpr size_t kKeptFreeMemory = 32u << 20;

asio::awaitable<void> return_free_memory(rt::Millis every) {
  for (;;) {
    co_await rt::sleep_for(every);
    if (::mallinfo2().fordblks > kKeptFreeMemory) release_free_memory();
  }
}

std::string lower_hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) out += kDigits[v >> 4], out += kDigits[v & 15];
  return out;
}

// The secret half of this node's "mesh4:" credential, as every node of the
// swarm re-derives it from the node id.
std::string derived_node_secret(const crypto::SecretArray<32>& swarm, const std::array<uint8_t, 16>& id) {
  std::string info = "node-secret:";
  info.append(reinterpret_cast<const char*>(id.data()), id.size());
  const std::string_view salt = "quvo-swarm-v1";
  crypto::SecretArray<32> out;
  crypto::hkdf({reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, swarm.view(),
               {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, out.mut());
  return lower_hex(out.view());
}

}  // namespace

struct RealNode::State {
  explicit State(const PreAuthLimits& limits) : pre_auth(limits) {}
  mutable std::mutex mu;
  PreAuthConnections pre_auth;
  std::optional<Tcp::acceptor> acceptor;
  std::vector<int> fds;
  std::map<std::string, SessionEntry> sessions;
  // Sessions told that the node is going: their clients leave at once.
  std::set<std::string> told_going;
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
  std::atomic<uint64_t> joined{0};
  // Bytes of sessions that ended.
  std::atomic<uint64_t> ended_rx{0};
  std::atomic<uint64_t> ended_tx{0};
  // Fixed at the start; what a reload changes lives under `mu` beside it.
  NodeConfig config;
  size_t session_stream_limit = 0;
  std::shared_ptr<mesh::MeshNodeState> mesh;
  std::shared_ptr<net::NodeMeshRoutes> routes;
  std::shared_ptr<net::ConnectorRegistry> connectors;
  std::shared_ptr<mesh::MeshContext> mesh_context;
  mesh::MeshSettings mesh_settings;
  bool mesh4_credentials = false;  // swarm secret and node id: "mesh4:" to peers

  // The credential the node presents to a peer outside a route: its
  // admission credential where it has one, else the two-node form.
  std::string probe_credential(const mesh::MeshPeer& p) const {
    if (mesh4_credentials) return net::mesh_admission_credential(mesh_settings, p);
    return "mesh:" + mesh->own_mesh_name + ":" + mesh->mesh_secret;
  }

  // The key a "mesh4:" leg's peer must prove it holds: the signing key of
  // the live descriptor of the node id its credential names.
  std::optional<std::array<uint8_t, 32>> verification_key(const SessionRole& role) {
    if (!role.onion_relay) return std::nullopt;
    std::shared_ptr<directory::DirectoryExchange> ex;
    {
      std::lock_guard lk(mu);
      ex = directory;
    }
    if (!ex) return std::nullopt;
    auto d = directory::find_descriptor_by_node_id(*ex, role.peer_node_id, directory::unix_now_secs());
    if (!d) return std::nullopt;
    return d->signing_key;
  }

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

  // The session of a leg that just authenticated, counted as one of its
  // legs until the leg lets go (leave_session).
  SessionEntry session_for(const std::string& id, const crypto::RoutingPolicy& routing, const SessionRole& role) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) {
      it->second.legs->fetch_add(1);
      return it->second;
    }
    metrics::counter("quillvane_node_sessions_started_total");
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
      // The upstream of a two-node route waits for "PONG", which only a
      // session without a routing policy answers.
      if (role.route && !role.two_node_egress) ctx->routing_policy = policy_of(*role.route);
      ctx->mesh_route = role.route;
    }
    if (role.kind == SessionRole::Kind::Connector && connectors) connectors->add(role.connector_name, e.muxer);
    // A client's session (a connector's too) has a bounded number of
    // streams; a mesh peer's carries the streams of many clients.
    if (role.kind != SessionRole::Kind::MeshPeer) ctx->max_streams = session_stream_limit;
    if (role.onion_relay) e.mesh4_id = role.peer_node_id;
    e.context = ctx;
    e.services = std::make_shared<net::NodeContextServices>(ctx, node_directory);
    if (policy) net::publish_egress_policy(e.muxer, policy);
    if (acks) e.muxer.acks_supported->store(1);
    e.legs->store(1);
    // Its first answer tells the client the session is new: a client that
    // had streams in it (this node lost them, or never had them) resets them.
    e.muxer.caps->fresh.store(true, std::memory_order_release);
    sessions.emplace(id, e);
    return e;
  }
};

namespace {

// A session whose legs are all gone is kept for `session_linger`, so legs
// that reconnect find their streams; then it leaves the node's map and is
// shut down (its streams closed, its tasks ended).
asio::awaitable<void> end_session_after_linger(std::shared_ptr<RealNode::State> st, std::string id,
                                               std::shared_ptr<std::atomic<uint32_t>> legs) {
  co_await rt::sleep_for(st->config.session_linger);
  std::optional<SessionEntry> gone;
  {
    std::lock_guard lk(st->mu);
    auto it = st->sessions.find(id);
    if (it == st->sessions.end() || it->second.legs != legs || legs->load() != 0) co_return;
    gone = std::move(it->second);
    st->sessions.erase(it);
  }
  if (st->connectors) st->connectors->remove(gone->muxer);
  st->ended_rx.fetch_add(gone->muxer.closed_legs_rx_bytes->load());
  st->ended_tx.fetch_add(gone->muxer.closed_legs_tx_bytes->load());
  net::close_all_streams(gone->muxer);
  net::mark_session_over(gone->muxer);
  log::event(log::Level::Info, kNodeLogTarget, "Session ended", {{"session_id", id}});
  gone.reset();
  release_free_memory();
}

// A leg's hold on its session; the last leg to let go starts the linger.
struct SessionLegHold {
  SessionLegHold(std::shared_ptr<RealNode::State> s, std::string i, std::shared_ptr<std::atomic<uint32_t>> l)
      : st(std::move(s)), id(std::move(i)), legs(std::move(l)) {}
  std::shared_ptr<RealNode::State> st;
  std::string id;
  std::shared_ptr<std::atomic<uint32_t>> legs;
  SessionLegHold(const SessionLegHold&) = delete;
  SessionLegHold& operator=(const SessionLegHold&) = delete;
  ~SessionLegHold() {
    if (legs->fetch_sub(1) != 1) return;
    // A node that is stopping (or a runtime that is) ends its sessions itself.
    if (st->stop.is_cancelled() || rt::detail::runtime_stopping()) return;
    rt::spawn_detached(end_session_after_linger(st, id, legs), st->stop);
  }
};

}  // namespace

namespace {

// Which credential a session signed in with, and nothing of its secret.
std::string_view credential_form(const SessionRole& r) {
  switch (r.kind) {
    case SessionRole::Kind::Client:
      return "client";
    case SessionRole::Kind::Connector:
      return "connector";
    case SessionRole::Kind::MeshPeer:
      break;
  }
  if (r.onion_relay) return "mesh4";
  if (r.two_node_egress) return "mesh";
  return r.route && r.route->required_name ? "mesh3" : "mesh2";
}

asio::awaitable<void> serve_leg(std::shared_ptr<RealNode::State> st, Tcp::socket s) {
  std::error_code peer_ec;
  const auto peer = s.remote_endpoint(peer_ec);
  if (peer_ec) co_return;  // gone already
  // Until its authentication text is in, the connection holds a place among
  // the pre-auth connections and races their deadline.
  PreAuthConnections::Ticket ticket = st->pre_auth.admit(peer.address());
  responder::ResponderConfig rc;
  if (st->static_key) rc.static_key = crypto::clone_static_key(*st->static_key);
  auto answering = answer_handshake(std::move(s), std::move(rc), {});
  auto shed = ticket.shed().cancelled();
  auto deadline = rt::sleep_for(st->pre_auth.limits().deadline);
  auto racing = rt::select(
      rt::Biased, std::move(shed), std::move(deadline),
      rt::drop_if_lost("a connection shed or past its deadline is closed, handshake done or not", std::move(answering)));
  auto raced = co_await std::move(racing);
  if (raced.index() != 2) {
    metrics::counter("quillvane_node_handshake_failures_total", 1,
                     {{"reason", raced.index() == 0 ? "shed" : "deadline"}});
    log::event(log::Level::Info, kNodeLogTarget, "Leg dropped before authentication",
               {{"reason", std::string(raced.index() == 0 ? "shed" : "deadline")}});
    co_return;
  }
  auto& acc = std::get<2>(raced);
  if (!acc) {
    metrics::counter("quillvane_node_handshake_failures_total", 1, {{"reason", "handshake"}});
    log::event(log::Level::Info, kNodeLogTarget, "Leg handshake failed", {{"error", acc.error()}});
    co_return;
  }
  auto auth = parse_auth_text(acc->auth_text);
  std::optional<SessionRole> role;
  if (auth) role = session_role(st->config, auth->token, st->mesh4_facts());
  if (!role) {
    metrics::counter("quillvane_node_handshake_failures_total", 1, {{"reason", "auth_rejected"}});
    log::event(log::Level::Warn, kNodeLogTarget, "Leg authentication rejected",
               {{"session_id", auth ? auth->session_id : std::string()}});
    auto refusing = refuse_auth(*acc);
    co_await std::move(refusing);
    co_return;
  }
  ticket.release();
  SessionEntry session = st->session_for(auth->session_id, acc->routing, *role);
  SessionLegHold hold{st, auth->session_id, session.legs};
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
              {"hops", static_cast<uint32_t>(acc->routing.hops)}, {"credential", credential_form(*role)},
              {"route_hops", static_cast<uint32_t>(role->route ? role->route->hops : 0)},
              {"required", role->route && role->route->required_name ? *role->route->required_name : "-"}});
  net::answer_session_caps(m, net::kNodeSessionCaps);
  JoinedLeg leg = join_leg(m, *acc, std::move(*halves), session.services, auth->leg_id, st->acks);
  st->joined.fetch_add(1);
  // Onion CONNECTs on this leg then wait for the exchange's "QUVO-D-OK",
  // on this leg or an earlier one of the session with the same node id.
  leg.serve.ctx->challenge_verification_key = st->verification_key(*role);
  if (leg.serve.ctx->challenge_verification_key && session.mesh4_id == role->peer_node_id) {
    leg.serve.ctx->challenge_confirmed = session.key_proved;
  }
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

RealNode::RealNode(const NodeConfig& c) : st_(std::make_shared<State>(c.pre_auth)) {
  st_->config = c;
  st_->session_stream_limit = c.session_stream_limit;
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
    st_->dial.resolver = std::make_shared<HostTable>(c.hosts);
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
  // Without a node id of its own the node is known by its directory's.
  if (st_->directory && !st_->config.node_id) st_->config.node_id = st_->directory->own_node_id;
  set_up_mesh(st_->config);
  if (c.memory_return_interval.count() > 0) {
    rt::spawn_detached(return_free_memory(c.memory_return_interval), st_->stop);
  }
  auto accepting = accept_connections(
      st_, [](const std::shared_ptr<State>& st, Tcp::socket s) { rt::spawn_detached(serve_leg(st, std::move(s)), st->stop); },
      [st = st_.get()] {
        // Out of descriptors: the oldest connections still in their
        // handshake make room, a few at a time.
        size_t shed = 0;
        while (shed < kShedWhenOutOfDescriptors && st->pre_auth.shed_oldest()) ++shed;
        if (shed > 0) {
          log::event(log::Level::Warn, kNodeLogTarget, "Out of descriptors: oldest unauthenticated legs shed",
                     {{"shed", static_cast<uint64_t>(shed)}});
        }
        return shed > 0;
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
    // A node that may not exit tells its peers so in its "CAPS:" answer.
    mc.ipv4_exit = c.ipv4_exit && c.exit;
    mc.ipv6_exit = c.ipv6_exit && c.exit;
    // Peers seal capsules to the key they hold for this node, which is its
    // static key unless an onion key of its own is set.
    const auto& onion = c.onion_secret ? c.onion_secret : c.static_secret;
    if (onion) mc.onion_identity = mesh::OnionIdentity{0, {}, *onion};
    state = std::make_shared<mesh::MeshNodeState>(std::move(mc));

    auto ctx = std::make_shared<mesh::MeshContext>();
    ctx->timings = c.peer_timings;
    ctx->resolver = st_->dial.resolver;
    if (c.static_secret) ctx->static_secret = *c.static_secret;
    std::shared_ptr<directory::DirectoryExchange> ex = directory();
    std::optional<std::array<uint8_t, 16>> node_id = c.node_id;
    if (ex) {
      if (!node_id) node_id = ex->own_node_id;
      ctx->directory = std::make_shared<directory::ExchangeDirectoryView>(ex);
      // The directory's signing key answers the peers' challenges.
      auto identity = std::make_shared<const mesh::MeshIdentity>(crypto::ed25519_from_seed(c.directory_seed->array()));
      ctx->set_identity(std::move(identity));
    }
    mesh::MeshSettings settings;
    settings.context = ctx;
    if (node_id && c.swarm_secret) {
      ctx->own_node_id = *node_id;
      ctx->swarm_secret = *c.swarm_secret;
      settings.node_id = lower_hex(*node_id);
      settings.node_secret = derived_node_secret(*c.swarm_secret, *node_id);
      st_->mesh4_credentials = true;
    }
    net::NodeMeshParts parts;
    parts.state = state;
    parts.peers = std::make_shared<net::PooledMeshPeerStreams>(settings);
    parts.open_egress = net::pooled_mesh_egress_opener(ctx);
    parts.dial = st_->dial;
    const bool may_exit = c.exit;
    parts.can_exit = [may_exit] { return may_exit; };
    st_->routes = std::make_shared<net::NodeMeshRoutes>(std::move(parts));
    st_->mesh_context = std::move(ctx);
    st_->mesh_settings = std::move(settings);
  }
  if (c.connector_mode) {
    st_->connectors = std::make_shared<net::ConnectorRegistry>(
        [state](mesh::UpstreamStream up, mesh::DownstreamStream down, uint8_t transport, bool mesh_peer_stream) {
          return net::relay_mesh_stream(state, std::move(up), std::move(down), transport, mesh_peer_stream);
        });
    st_->connectors->set_mode(*c.connector_mode);
  }
  st_->mesh = std::move(state);
  if (st_->mesh && !c.mesh_peers.empty() && c.peer_probe_interval.count() > 0) {
    rt::spawn_detached(probe_peers(st_, st_->mesh_context, c.peer_probe_interval), st_->stop);
  }
}

asio::awaitable<void> RealNode::probe_peers(std::shared_ptr<State> st, std::shared_ptr<mesh::MeshContext> ctx,
                                            rt::Millis every) {
  for (;;) {
    auto copying = st->mesh->copy_mesh_peers();
    const std::vector<mesh::MeshPeer> peers = co_await std::move(copying);
    for (const auto& p : peers) {
      auto probing = net::probe_mesh_peer(ctx, st->mesh, p, st->probe_credential(p),
                                          st->config.peer_timings.probe);
      const net::PeerProbeResult r = co_await std::move(probing);
      log::event(log::Level::Debug, kNodeLogTarget, "Mesh peer probed",
                 {{"peer", p.name}, {"rtt_ms", r.rtt_ms.value_or(0)},
                  {"families", std::string(r.families ? "answered" : "unknown")}});
    }
    auto pausing = rt::sleep_for(every);
    co_await std::move(pausing);
  }
}

std::shared_ptr<mesh::MeshNodeState> RealNode::mesh_state() const { return st_->mesh; }
std::shared_ptr<net::NodeMeshRoutes> RealNode::mesh_routes() const { return st_->routes; }
std::shared_ptr<net::ConnectorRegistry> RealNode::connectors() const { return st_->connectors; }
std::shared_ptr<mesh::MeshContext> RealNode::mesh_context() const { return st_->mesh_context; }

RealNode::~RealNode() {
  stop();
  std::lock_guard lk(st_->mu);
  for (auto& [id, e] : st_->sessions) net::mark_session_over(e.muxer);
  st_->sessions.clear();
  // The pool's sessions to the peers end with the last task that holds one.
  st_->routes.reset();
  st_->mesh_context.reset();
}

void RealNode::stop() { close_listener(*st_); }

void RealNode::stop_accepting() { close_acceptor(*st_); }

size_t RealNode::open_streams() const {
  std::lock_guard lk(st_->mu);
  size_t n = 0;
  for (const auto& [id, e] : st_->sessions) n += e.muxer.streams->size();
  return n;
}

size_t RealNode::end_all_streams() {
  std::vector<net::Muxer> muxers;
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [id, e] : st_->sessions) muxers.push_back(e.muxer);
  }
  return rt::block_on([](std::vector<net::Muxer> muxers) -> asio::awaitable<size_t> {
    size_t ended = 0;
    for (const net::Muxer& m : muxers) {
      for (uint32_t id : m.streams->keys()) {
        auto sending = net::send_frame(m, Bytes(), id, quvo::FrameType::Close);
        auto closing = rt::timeout(kStopCloseWait, std::move(sending));
        (void)co_await std::move(closing);
        net::close_stream(m, id);
        ++ended;
      }
    }
    co_return ended;
  }(std::move(muxers)));
}

size_t RealNode::say_going_away() {
  std::vector<std::pair<std::string, net::Muxer>> muxers;
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [id, e] : st_->sessions) muxers.emplace_back(id, e.muxer);
  }
  size_t told = 0;
  for (auto& [id, m] : muxers) {
    auto saying = rt::timeout(kStopCloseWait, net::say_going_away(m));
    if (!rt::block_on(std::move(saying)).value_or(false)) continue;
    ++told;
    std::lock_guard lk(st_->mu);
    st_->told_going.insert(id);
  }
  return told;
}

size_t RealNode::end_sessions_gone() {
  std::vector<SessionEntry> gone;
  {
    std::lock_guard lk(st_->mu);
    for (auto it = st_->sessions.begin(); it != st_->sessions.end();) {
      if (st_->told_going.count(it->first) && it->second.legs->load() == 0) {
        gone.push_back(std::move(it->second));
        it = st_->sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their clients cut these streams when they left: the targets hear a reset.
  for (auto& e : gone) {
    net::close_all_streams(e.muxer);
    net::mark_session_over(e.muxer);
  }
  return gone.size();
}

RealNode::Figures RealNode::figures() const {
  Figures f;
  {
    std::lock_guard lk(st_->mu);
    f.sessions = st_->sessions.size();
    for (const auto& [id, e] : st_->sessions) {
      const net::Muxer& m = e.muxer;
      f.streams += m.streams->size();
      f.bytes_received += m.closed_legs_rx_bytes->load();
      f.bytes_sent += m.closed_legs_tx_bytes->load();
      const auto legs = net::load_leg_snapshot(*m.active_legs);
      for (const auto& l : *legs) {
        f.bytes_received += l.stats->rx_bytes.load();
        f.bytes_sent += l.stats->tx_bytes.load();
      }
    }
  }
  f.bytes_received += st_->ended_rx.load();
  f.bytes_sent += st_->ended_tx.load();
  f.legs = st_->live.load();
  f.legs_joined = st_->joined.load();
  f.pre_auth = st_->pre_auth.size();
  f.pre_auth_shed = st_->pre_auth.shed_count();
  return f;
}

size_t RealNode::session_count() const {
  std::lock_guard lk(st_->mu);
  return st_->sessions.size();
}

void RealNode::reload(const NodeConfig& c) {
  std::shared_ptr<const net::EgressPolicy> policy;
  if (!c.deny.empty()) {
    auto p = std::make_shared<net::EgressPolicy>();
    p->deny_rules = c.deny;
    policy = std::move(p);
  }
  st_->pre_auth.set_limits(c.pre_auth);
  std::lock_guard lk(st_->mu);
  st_->policy = policy;
  st_->session_stream_limit = c.session_stream_limit;
  // Every session's next CONNECT is judged by the new policy.
  for (auto& [id, e] : st_->sessions) net::publish_egress_policy(e.muxer, policy);
}

void RealNode::drop_legs() {
  std::lock_guard lk(st_->mu);
  for (int fd : st_->fds) ::shutdown(fd, SHUT_RDWR);
}

uint16_t RealNode::port() const {
  std::lock_guard lk(st_->mu);
  return st_->port;
}

std::string RealNode::address() const {
  const std::string h = st_->host.find(':') != std::string::npos ? "[" + st_->host + "]" : st_->host;
  return h + ":" + std::to_string(port());
}

uint64_t RealNode::live_legs() const { return st_->live.load(); }
uint64_t RealNode::legs_joined() const { return st_->joined.load(); }
size_t RealNode::pre_auth_connections() const { return st_->pre_auth.size(); }
uint64_t RealNode::pre_auth_shed() const { return st_->pre_auth.shed_count(); }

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
