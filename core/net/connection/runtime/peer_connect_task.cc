/*
 * Sets up a session to a mesh peer and returns it only once the peer has answered.
 * connect_mesh_peer parses the keys, resolves and connects, runs the handshake, and then hands
 * socket, codecs and leftover bytes to a spawned leg task. From then on it talks to the peer
 * through the control stream, id 0: a PING probe first, then a challenge exchange if an identity
 * was given. SetupCleanup undoes the leg and session on each early exit after the spawn, until it
 * is disarmed just before the result is built.
 */
#include "core/net/connection/runtime/peer_connect_task.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/metrics.h"
#include "base/rt/channel.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/dgram_engine/leg_hook.h"
#include "core/net/connection/engine/leg_socket.h"
#include "core/net/connection/engine/run.h"
#include "core/net/connection/handler/control.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/runtime/handshake.h"
#include "core/net/connection/runtime/peer_connect.h"
#include "core/tlseng/profile_pools.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

using Tcp = asio::ip::tcp;
constexpr std::string_view kPeerConnectTarget = "quillvane_core::net::connection::runtime::peer_connect";

// After the leg task is spawned: unless disarmed, the leg is aborted and the
// session shut down, whether the set-up failed or its caller dropped it.
class SetupCleanup {
 public:
  SetupCleanup(Muxer m, const rt::JoinHandle<void>* leg) : m_(std::move(m)), leg_(leg) {}
  SetupCleanup(const SetupCleanup&) = delete;
  SetupCleanup& operator=(const SetupCleanup&) = delete;
  ~SetupCleanup() {
    if (!armed_) return;
    leg_->abort();
    mark_session_over(m_);
  }
  // Must be called before the join handle is moved elsewhere, since the destructor would otherwise
  // abort through a moved-from handle.
  void disarm() { armed_ = false; }

 private:
  Muxer m_;
  // Not owned: the handle has to outlive this object.
  const rt::JoinHandle<void>* leg_;
  bool armed_ = true;
};

struct Connected {
  Tcp::socket socket;
  // Empty when the remote endpoint cannot be read; the session then goes on without a datagram
  // leg.
  std::optional<Tcp::endpoint> peer;
};

// Opens the socket for the endpoint's own protocol, so IPv4 and IPv6 addresses both work. as_tuple
// delivers a connect failure as a value instead of an exception, which lets the caller move on to
// the next address.
asio::awaitable<std::error_code> connect_one(Tcp::socket& s, Tcp::endpoint ep) {
  std::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return ec;
  auto [e] = co_await s.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  co_return e;
}

// Tries the addresses in order; the last error when none connects.
asio::awaitable<std::expected<Connected, std::string>> resolve_and_connect(std::shared_ptr<Resolver> resolver,
                                                                           std::string address) {
  auto resolving = resolve_leg_address(std::move(resolver), std::move(address));
  auto eps = co_await std::move(resolving);
  if (!eps) co_return std::unexpected(eps.error());
  // Survives as the error only when resolution succeeds with an empty list; otherwise each failed
  // attempt overwrites it.
  std::string last = "could not resolve to any address";
  for (const auto& ep : *eps) {
    // A new socket for each attempt, so a failed one leaves no state behind for the next address.
    Tcp::socket s(rt::executor());
    auto connecting = connect_one(s, ep);
    const std::error_code ec = co_await std::move(connecting);
    if (ec) {
      last = ec.message();
      continue;
    }
    std::error_code pec;
    auto peer = s.remote_endpoint(pec);
    Connected c{std::move(s), std::nullopt};
    if (!pec) c.peer = peer;
    co_return c;
  }
  co_return std::unexpected(last);
}

// An empty optional, as a closed channel yields, matches nothing.
bool text_is(const std::optional<Bytes>& p, std::string_view t) { return p && p->as_string_view() == t; }

}  // namespace

// Brackets a bare IPv6 host so that its colons cannot be confused with the port's: "fe80::1" and
// 443 give "[fe80::1]:443". A host that already starts with a bracket is left as it is.
std::string mesh_peer_address(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The text handed back in the setup result, not the one the probe waits for: a "mesh2:" credential
// gives kMeshReadyText here, while mesh_probe_answer still expects "PONG".
std::string_view mesh_ready_text(std::string_view credential) {
  if (credential.starts_with("mesh2:") || credential.starts_with("mesh3:") || credential.starts_with("mesh4:")) {
    return kMeshReadyText;
  }
  return "PONG";
}

// What the peer must reply to the PING. Only "mesh4:" credentials expect something other than
// "PONG".
std::string_view mesh_probe_answer(std::string_view credential) {
  return credential.starts_with("mesh4:") ? kMeshOnionReadyText : std::string_view("PONG");
}

asio::awaitable<std::expected<MeshPeerSetup, TunnelError>> connect_mesh_peer(MeshConnectInputs in) {
  auto now_ms = in.now_ms ? in.now_ms : [] { return mesh::process_monotonic_ms(); };
  const auto started = std::chrono::steady_clock::now();
  const std::string address = mesh_peer_address(in.peer.host, in.peer.port);
  auto keys = parse_node_keys(in.peer.node_secret, in.peer.node_public_key);
  // Bad keys end the attempt before any network traffic.
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  const std::string session_id = new_session_id();
  auto profile = tls::select_tls_profile(session_id);
  auto resolver = in.resolver ? in.resolver : system_resolver();

  auto connecting = resolve_and_connect(resolver, address);
  // One time limit covers the name lookup and all connection attempts together. The outer result
  // tells a timeout, the inner one a failed lookup or connect.
  auto connected = co_await rt::timeout(in.timings.connect, std::move(connecting));
  if (!connected) co_return std::unexpected(egress_timeout());
  if (!*connected) co_return std::unexpected(egress_unavailable(connected->error()));
  Connected conn = std::move(**connected);

  HandshakeInputs hin;
  hin.hello_template = profile;
  hin.server_name = in.peer.server_name;
  hin.static_key = keys->static_key();
  hin.preference = crypto::CipherPreference::Auto;
  hin.session_id = session_id;
  hin.leg_id = 0;
  hin.token = in.credential;
  auto handshaking = perform_handshake(std::move(conn.socket), std::move(hin), in.timings.leg.handshake);
  auto hs = co_await std::move(handshaking);
  if (!hs) co_return std::unexpected(std::move(hs.error()));
  // Kept apart for the datagram leg, which starts only after the peer is confirmed.
  const crypto::SessionPrk prk = hs->prk;

  Muxer m = create_muxer(session_id);
  auto [ctl_tx, ctl_rx] = rt::channel<Bytes>(1);
  rt::Receiver<Bytes> control = std::move(ctl_rx);
  // The control stream is registered before the leg task exists, so the answer to the PING has
  // somewhere to go.
  register_stream(m, 0, std::move(ctl_tx), StreamKind::Control);
  // A configured capacity of 0 is raised to 1.
  const size_t cap = std::max<uint64_t>(global_network_config().leg_queue_capacity, 1);
  LegRunState st;
  {
    auto [lc_tx, lc_rx] = leg_channel(cap);
    auto [ld_tx, ld_rx] = leg_channel(cap);
    // The session gets the sending ends of both queues and the leg keeps the receiving ends, so
    // frames sent through the muxer reach this leg.
    st.serve.registered = register_served_tcp_leg(m, 0, lc_tx, ld_tx);
    st.serve.control_rx = std::move(lc_rx);
    st.serve.data_rx = std::move(ld_rx);
  }
  auto halves = split_leg_socket(std::move(hs->socket));
  if (!halves) {
    // No cleanup guard exists yet at this point, so the session is ended by hand.
    mark_session_over(m);
    co_return std::unexpected(socket_failure(halves.error()));
  }
  st.serve.read_half.emplace(std::move(halves->read_half));
  st.serve.write_half.emplace(std::move(halves->write_half));
  st.serve.rx.emplace(std::move(hs->rx));
  st.serve.tx.emplace(std::move(hs->tx));
  // Bytes already read past the handshake will not come from the socket again; without them the
  // leg would miss the start of the stream.
  st.serve.leftover = std::move(hs->leftover);
  FrameDispatchContext dctx = dispatch_context_new(m, nullptr);
  std::shared_ptr<const MeshChallengeSigner> signer;
  // Installed before the context is moved into its shared form. Without an identity the signer
  // stays null and the challenge exchange below is skipped.
  if (in.identity) signer = install_mesh_challenge_signer(dctx, *in.identity);
  st.serve.ctx = share_dispatch_context(std::move(dctx));
  st.serve.muxer = m;
  st.serve.leg_id = 0;
  st.serve.timings = in.timings.leg.leg;
  st.connection_present = true;
  st.reconnect_address = address;
  st.session_id = session_id;
  // The same name, token and keys as the first handshake, given to the leg along with the address
  // and resolver.
  st.handshake.server_name = in.peer.server_name;
  st.handshake.token = in.credential;
  st.handshake.static_key = keys->static_key();
  st.handshake.preference = crypto::CipherPreference::Auto;
  st.resolver = resolver;
  st.post_handshake = datagram_leg_hook(in.peer.server_name);
  st.timings = in.timings.leg;
  auto leg_body = leg_lifecycle_task(std::move(st));
  rt::JoinHandle<void> leg = rt::spawn(std::move(leg_body));
  // Declared after the handle it points to, so on an early return it is destroyed first and can
  // still abort the leg.
  SetupCleanup cleanup(m, &leg);

  const std::string ready(mesh_ready_text(in.credential));
  {
    Bytes ping = Bytes::copy_from(std::string_view("PING"));
    auto sending = send_frame(m, std::move(ping), 0, quvo::FrameType::Heartbeat);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  {
    auto next = control.recv();
    auto answer = co_await rt::timeout(in.timings.probe, std::move(next));
    // A timeout, a closed control stream and an unexpected text all end in the same error.
    if (!answer || !text_is(*answer, mesh_probe_answer(in.credential))) {
      QV_DEBUG(kPeerConnectTarget, "Mesh peer did not confirm the probe", {"peer", in.peer.name});
      co_return std::unexpected(mesh_peer_not_confirmed());
    }
  }

  if (signer) {
    // Marked before the INIT leaves, so the peer's challenge finds it.
    signer->awaiting_challenge.store(true, std::memory_order_release);
    Bytes init = Bytes::copy_from(kMeshChallengeInit);
    auto sending = send_frame(m, std::move(init), 0, quvo::FrameType::Heartbeat);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // One deadline for the whole exchange, not per message: if the limit were 3 s and a stray
    // reply used up 1 s, the next wait would get only 2 s.
    const auto deadline = std::chrono::steady_clock::now() + in.timings.challenge;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto next = control.recv();
      auto got = co_await rt::timeout(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::move(next));
      if (!got) break;  // no verdict in time: the link goes on
      // The control stream closed, unlike the timeout above, which is tolerated.
      if (!*got) co_return std::unexpected(mesh_peer_closed_negotiation());
      const std::string_view t = (*got)->as_string_view();
      // An empty message ends the wait just like the explicit OK.
      if (t.empty() || t == kMeshChallengeOk) break;
      // Replies belonging to the probe may still turn up here and are not a verdict.
      if (t == "PONG" || t == kMeshReadyText || t == kMeshOnionReadyText) continue;
      if (t == kMeshChallengeFail) co_return std::unexpected(mesh_peer_rejected_negotiation());
      co_return std::unexpected(mesh_peer_invalid_response());
    }
    signer->awaiting_challenge.store(false, std::memory_order_release);
  }

  // The control stream served only this set-up; the session itself stays open.
  close_stream(m, 0);
  if (conn.peer) {
    start_datagram_leg_after_connect(m, prk, datagram_server_of(*conn.peer),
                                     std::make_shared<const std::string>(in.peer.server_name));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  metrics::histogram("quillvane_mesh_peer_session_setup_seconds", secs);
  metrics::counter("quillvane_mesh_peer_sessions_created_total");
  // From here the caller is responsible for the leg. Disarming comes before the handle is moved
  // into the result.
  cleanup.disarm();
  MeshPeerSetup out;
  out.muxer = m;
  out.leg_task = std::move(leg);
  out.ready_text = ready;
  out.last_used_ms = now_ms();
  out.owner = true;
  co_return out;
}

}  // namespace qv::net
