/*
 * Runs one TCP leg of a multiplexed session: it resolves the address, dials, handshakes, registers
 * queues with the muxer and serves, then reconnects when the serve phase ends without an error.
 * run_leg makes the first connection and fills a LegRunState, which run then owns and loops over.
 * Each reconnect refreshes that state in a fixed order: handshake result first, then socket halves
 * and keys, then new queues. leg_lifecycle_task drives the same loop from a state that is already
 * built, and ends the whole session when the loop returns.
 */
#include "core/net/connection/engine/run.h"

#include <algorithm>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/metrics.h"
#include "base/random.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/dgram_engine/leg_hook.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/observability/diagnostics.h"
#include "core/tlseng/profile_pools.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kLifecycle = "quillvane_core::net::connection::engine::lifecycle";
constexpr std::string_view kReconnect = "quillvane_core::net::connection::engine::reconnect";
// 8 MiB (8 × 1024 × 1024).
constexpr uint64_t kLegReceiveBuffer = 8'388'608;

asio::awaitable<std::expected<std::vector<Tcp::endpoint>, std::string>> resolve_with(std::shared_ptr<Resolver> r,
                                                                                   std::string address) {
  co_return co_await resolve_leg_address(std::move(r), std::move(address));
}

asio::awaitable<std::error_code> connect_to(Tcp::socket& s, Tcp::endpoint ep) {
  auto [ec] = co_await s.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Kept apart so that callers can pick the error to report: reconnect maps each kind to its own
// TunnelError, while run_leg singles out only Timeout.
enum class ConnectFail : uint8_t { Socket, Timeout, Connect };
struct ConnectError {
  ConnectFail kind;
  std::string text;
};

// Gives one address one attempt, with the limit covering the connect alone. The socket lives in
// this coroutine's frame because connect_to holds only a reference to it.
asio::awaitable<std::expected<Tcp::socket, ConnectError>> open_and_connect(Tcp::endpoint ep, rt::Millis limit) {
  Tcp::socket s(rt::executor());
  std::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return std::unexpected(ConnectError{ConnectFail::Socket, ec.message()});
  // Set between open and connect because TCP fixes its window scale in the SYN; a larger buffer
  // set afterwards could not be fully advertised.
  set_receive_buffer(s, kLegReceiveBuffer);
  auto connecting = connect_to(s, ep);
  auto r = co_await rt::timeout(limit, std::move(connecting));
  // An empty result means the limit ran out. There is no system message then, so the text stays
  // empty and callers must go by the kind.
  if (!r) co_return std::unexpected(ConnectError{ConnectFail::Timeout, {}});
  if (*r) co_return std::unexpected(ConnectError{ConnectFail::Connect, r->message()});
  co_return std::move(s);
}

// Each address in the resolver's order, each within the connect limit: the
// first that connects, else the last one's failure.
struct Dialled {
  Tcp::socket socket;
  Tcp::endpoint peer;
};
asio::awaitable<std::expected<Dialled, ConnectError>> connect_first_answering(const std::vector<Tcp::endpoint>& eps,
                                                                                rt::Millis limit) {
  // Returned as it stands when the list is empty; both callers rule that case out beforehand. The
  // limit applies per address, so three dead addresses at 5 s each can take 15 s.
  ConnectError last{ConnectFail::Connect, "no address"};
  for (const Tcp::endpoint& ep : eps) {
    auto connecting = open_and_connect(ep, limit);
    auto sock = co_await std::move(connecting);
    if (sock) co_return Dialled{std::move(*sock), ep};
    QV_DEBUG(kReconnect, "Leg address did not answer, trying the next", {"error", sock.error().text});
    last = std::move(sock.error());
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<std::expected<HandshakeResult, TunnelError>> leg_handshake(Tcp::socket s, const LegRunState& st) {
  HandshakeInputs in;
  in.hello_template = tls::select_tls_profile(st.session_id);
  in.server_name = st.handshake.server_name;
  // Cloned rather than moved, since the state must keep its key for the handshake of every later
  // reconnect.
  if (st.handshake.static_key) in.static_key = crypto::clone_static_key(*st.handshake.static_key);
  in.preference = st.handshake.preference;
  in.routing = st.handshake.routing;
  in.session_id = st.session_id;
  in.leg_id = st.serve.leg_id;
  in.token = st.handshake.token;
  // Read at each handshake, so a reconnect offers the capabilities as they are at that moment, not
  // those of the first connect.
  in.offer_caps = st.serve.muxer.caps->offered.load(std::memory_order_relaxed);
  auto hs = perform_handshake(std::move(s), std::move(in), st.timings.handshake);
  co_return co_await std::move(hs);
}

// Gives the leg a new control and data channel for each connection. The receivers go into the
// serve state, and the muxer is handed the matching senders.
std::pair<LegSender, LegSender> register_fresh_queues(LegRunState& st) {
  // A configured capacity of 0 is raised to 1.
  const size_t cap = std::max<uint64_t>(global_network_config().leg_queue_capacity, 1);
  auto [ctl_tx, ctl_rx] = leg_channel(cap);
  auto [data_tx, data_rx] = leg_channel(cap);
  st.serve.control_rx = std::move(ctl_rx);
  st.serve.data_rx = std::move(data_rx);
  st.serve.registered = register_served_tcp_leg(st.serve.muxer, st.serve.leg_id, ctl_tx, data_tx);
  return {std::move(ctl_tx), std::move(data_tx)};
}

// Stores the connection's parts into the state.
std::expected<void, TunnelError> install_connection(LegRunState& st, HandshakeResult hs) {
  // The split is the only step here that can fail, and it comes before any write to the state, so
  // a failure leaves the state's old parts in place.
  auto halves = split_leg_socket(std::move(hs.socket));
  if (!halves) return std::unexpected(socket_failure(halves.error()));
  st.serve.read_half.emplace(std::move(halves->read_half));
  st.serve.write_half.emplace(std::move(halves->write_half));
  st.serve.rx.emplace(std::move(hs.rx));
  st.serve.tx.emplace(std::move(hs.tx));
  st.serve.leftover = std::move(hs.leftover);
  return {};
}

// Returns true when the caller must end the leg; by then the leg has already been taken out of the
// muxer.
bool stop_if_over(LegRunState& st) {
  if (!st.serve.muxer.is_session_over()) return false;
  QV_INFO(kLifecycle, fmt::format("Leg {} stopping: session is over", st.serve.leg_id), {"leg_id", st.serve.leg_id});
  force_remove_tcp_leg(st.serve.muxer, st.serve.leg_id);
  return true;
}

}  // namespace

// Turns a host and port into endpoints, applying the one port to every address found. A successful
// lookup may still give an empty list, so callers test for that separately.
asio::awaitable<std::expected<std::vector<Tcp::endpoint>, std::string>> resolve_leg_address(
    std::shared_ptr<Resolver> resolver, std::string address) {
  const auto target = parse_socket_target(address);
  if (!target) co_return std::unexpected(std::string("invalid socket address"));
  std::vector<Tcp::endpoint> out;
  // A literal needs no lookup.
  if (auto ip = parse_ip_literal(target->host)) {
    out.emplace_back(*ip, target->port);
    co_return out;
  }
  auto looking = resolver->lookup(target->host);
  auto ips = co_await std::move(looking);
  if (!ips) co_return std::unexpected(ips.error().message());
  for (const auto& ip : *ips) out.emplace_back(ip, target->port);
  co_return out;
}

// Doubles the wait for each quick death in a row, up to 16 units, then adds jitter of less than
// half a unit and applies the cap. With a unit of 1000 ms, n = 3 and r = 1234: 1000 << 2 = 4000,
// plus 1234 % 500 = 234, gives 4234 ms. The n > 0 test stops n - 1 from wrapping round at zero.
std::chrono::milliseconds quick_death_delay(uint32_t n, uint64_t r, const LegRunTimings& t) {
  const uint64_t unit = static_cast<uint64_t>(t.backoff_unit.count());
  // At least 1, because a unit of 0 or 1 would otherwise make the modulo divide by zero.
  const uint64_t jitter = std::max<uint64_t>(unit / 2, 1);
  const uint64_t d = (unit << std::min<uint32_t>(n > 0 ? n - 1 : 0, 4)) + r % jitter;
  return std::chrono::milliseconds(std::min<uint64_t>(d, static_cast<uint64_t>(t.backoff_cap.count())));
}

// Same doubling as quick_death_delay, but the jitter grows with the wait, up to half of it. With a
// unit of 1000 ms, c = 3 and r = 1234: b = 4000 and 1234 % 2000 = 1234, giving 5234 ms before the
// cap.
std::chrono::milliseconds reconnect_delay(uint32_t c, uint64_t r, const LegRunTimings& t) {
  const uint64_t b = static_cast<uint64_t>(t.backoff_unit.count()) << std::min<uint32_t>(c > 0 ? c - 1 : 0, 4);
  const uint64_t d = b + r % std::max<uint64_t>(b / 2, 1);
  return std::chrono::milliseconds(std::min<uint64_t>(d, static_cast<uint64_t>(t.backoff_cap.count())));
}

// Makes a single round and leaves the state untouched; run installs the result, counts failures
// and waits between rounds.
asio::awaitable<std::expected<Reconnected, TunnelError>> reconnect(LegRunState& st) {
  QV_INFO(kReconnect, fmt::format("🔄 Attempting reconnect to {}", st.reconnect_address),
          {"leg_id", st.serve.leg_id});
  // Bounded like the first connect's resolution: a resolver that never
  // answers must not hold the leg for ever.
  auto resolving = resolve_with(st.resolver, st.reconnect_address);
  auto resolved = co_await rt::timeout(st.timings.first_resolve, std::move(resolving));
  // The result has two layers: the outer one is empty when time ran out, the inner one carries the
  // resolver's own error text.
  if (!resolved) co_return std::unexpected(dns_lookup_timeout());
  if (!*resolved) co_return std::unexpected(reconnect_dns_error(resolved->error()));
  if ((*resolved)->empty()) co_return std::unexpected(no_ips_for_reconnect());
  // A dead address moves the round on to the next one; the back-off comes
  // only after every address failed.
  auto connecting = connect_first_answering(**resolved, st.timings.connect);
  auto sock = co_await std::move(connecting);
  if (!sock) {
    switch (sock.error().kind) {
      case ConnectFail::Socket: co_return std::unexpected(reconnect_socket_error(sock.error().text));
      case ConnectFail::Timeout: co_return std::unexpected(reconnect_timeout());
      case ConnectFail::Connect: co_return std::unexpected(network_failure(sock.error().text));
    }
  }
  auto hs = co_await leg_handshake(std::move(sock->socket), st);
  if (!hs) co_return std::unexpected(std::move(hs.error()));
  co_return Reconnected{std::move(*hs), sock->peer};
}

// Returns success only when the session is over. An error comes from too many failed reconnects, a
// failed install or a serve phase that ended in a TunnelError.
asio::awaitable<std::expected<void, TunnelError>> run(LegRunState st) {
  const uint32_t leg_id = st.serve.leg_id;
  const Muxer& m = st.serve.muxer;
  for (;;) {
    if (!st.connection_present) {
      if (stop_if_over(st)) co_return std::expected<void, TunnelError>{};
      // Measured from the last successful reconnect. run_leg does not set last_connected, so the
      // end of the very first connection goes straight to a reconnect without this wait.
      if (st.last_connected && Clock::now() - *st.last_connected < st.timings.quick_death) {
        ++st.quick_deaths;
        const auto delay = quick_death_delay(st.quick_deaths, random_u64(), st.timings);
        QV_WARN(kLifecycle,
                fmt::format("Leg {} died {} time(s) in a row right after reconnect — backing off {} ms", leg_id,
                            st.quick_deaths, delay.count()),
                {"leg_id", leg_id});
        co_await rt::sleep_for(delay);
        // Checked again because the session may have ended during the sleep.
        if (stop_if_over(st)) co_return std::expected<void, TunnelError>{};
      } else {
        st.quick_deaths = 0;
      }
      // Drops the dead connection's registration before dialling; register_fresh_queues puts the
      // leg back after the new handshake.
      force_remove_tcp_leg(m, leg_id);
      auto r = co_await reconnect(st);
      if (!r) {
        // Counts failures in a row, as a success sets it back to zero. The failure that reaches
        // the limit returns its own error at once, without a further wait.
        const uint32_t c = ++st.reconnect_failures;
        emit_diagnostics_event(diag::LegReconnecting{leg_id, c});
        if (c >= kMaxReconnectFailures) {
          QV_ERROR(kLifecycle,
                   fmt::format("Leg {} giving up after {} consecutive reconnect failures — handing off to outer loop",
                               leg_id, c),
                   {"leg_id", leg_id});
          co_return std::unexpected(std::move(r.error()));
        }
        QV_ERROR(kLifecycle,
                 fmt::format("Reconnect failed for leg {} (attempt {}/{}): {}", leg_id, c, kMaxReconnectFailures,
                             r.error().display()),
                 {"leg_id", leg_id});
        co_await rt::sleep_for(reconnect_delay(c, random_u64(), st.timings));
        continue;
      }
      st.reconnect_failures = 0;
      st.last_connected = Clock::now();
      // Copied out before the handshake result is moved into the state, as the hook below still
      // needs it.
      crypto::SessionPrk prk = r->hs.prk;
      if (auto ok = install_connection(st, std::move(r->hs)); !ok) co_return std::unexpected(std::move(ok.error()));
      register_fresh_queues(st);
      QV_INFO(kLifecycle, fmt::format("✅ Leg {} reconnected successfully", leg_id), {"leg_id", leg_id});
      if (st.post_handshake) {
        // After a reconnect the hook gets the leg's address resolved anew,
        // not the peer this connection reached; no address, no hook.
        auto again = [](Muxer m, std::shared_ptr<Resolver> resolver, std::string address, PostHandshakeHook hook,
                        crypto::SessionPrk prk) -> asio::awaitable<void> {
          // This lookup has no time limit, but it runs detached and so does not delay serving.
          auto resolving = resolve_with(std::move(resolver), std::move(address));
          auto resolved = co_await std::move(resolving);
          if (!resolved || resolved->empty()) co_return;
          hook(m, prk, (*resolved)[0], false);
        };
        // The coroutine outlives the lambda object, so the lambda captures nothing and takes all
        // it needs as parameters, which are kept in the coroutine's own frame.
        rt::spawn_detached(again(internal_copy(m), st.resolver, st.reconnect_address, st.post_handshake, prk),
                           m.session_stop);
      }
    }
    // Cleared before serving, so that the next pass reconnects. A state that arrives with the flag
    // set skips the reconnect on its first pass.
    st.connection_present = false;
    auto serving = serve_phase(st.serve);
    // The serve phase has logged and counted how it ended.
    ServeOutcome outcome = co_await std::move(serving);
    if (auto* err = std::get_if<TunnelError>(&outcome)) co_return std::unexpected(std::move(*err));
  }
}

// Every ending is reported as a TunnelError, even an orderly one, which becomes engine_stopped.
asio::awaitable<TunnelError> run_leg(ClientLegConfig cfg) {
  const std::string leg_name = fmt::format("TCP-Leg-{}", cfg.leg_id);
  // The session's datagram leg hangs on the handshakes of its TCP legs.
  if (!cfg.post_handshake) cfg.post_handshake = datagram_leg_hook(cfg.handshake.server_name);
  auto resolver = cfg.resolver ? cfg.resolver : system_resolver();
  auto resolving = resolve_with(resolver, cfg.remote_address);
  auto resolved = co_await rt::timeout(cfg.timings.first_resolve, std::move(resolving));
  if (!resolved) co_return dns_lookup_timeout();
  if (!*resolved) co_return dns_error(resolved->error());
  if ((*resolved)->empty()) co_return no_ips_found(cfg.remote_address);
  auto connecting = connect_first_answering(**resolved, cfg.timings.connect);
  auto sock = co_await std::move(connecting);
  if (!sock) {
    if (sock.error().kind == ConnectFail::Timeout) co_return connection_timeout();
    co_return socket_failure(sock.error().text);
  }
  // The address that really answered, which need not be the first one resolved; the hook is given
  // this one.
  const Tcp::endpoint ep = sock->peer;

  LegRunState st;
  st.serve.muxer = cfg.muxer;
  st.serve.leg_id = cfg.leg_id;
  st.serve.timings = cfg.timings.leg;
  st.reconnect_address = cfg.remote_address;
  st.session_id = cfg.session_id;
  st.handshake = std::move(cfg.handshake);
  st.resolver = resolver;
  st.post_handshake = cfg.post_handshake;
  st.timings = cfg.timings;
  // leg_handshake reads its inputs from the state, so the fields above must be filled in first.
  auto hs = co_await leg_handshake(std::move(sock->socket), st);
  if (!hs) co_return std::move(hs.error());
  crypto::SessionPrk prk = hs->prk;
  if (auto ok = install_connection(st, std::move(*hs)); !ok) co_return std::move(ok.error());
  // The final true marks a first connection; the hook call after a reconnect passes false.
  if (cfg.post_handshake && !cfg.node) cfg.post_handshake(cfg.muxer, prk, ep, true);
  register_fresh_queues(st);
  // Built once here; run does not replace it when it reconnects.
  st.serve.ctx = share_dispatch_context(dispatch_context_new(cfg.muxer, cfg.node));
  st.connection_present = true;

  auto running = run(std::move(st));
  auto result = co_await std::move(running);
  // Uses the muxer from cfg because st has been moved into run. This covers the endings where run
  // returns without removing the leg itself.
  force_remove_tcp_leg(cfg.muxer, cfg.leg_id);
  if (!result) co_return std::move(result.error());
  co_return engine_stopped(leg_name);
}

asio::awaitable<void> leg_lifecycle_task(LegRunState st) {
  // Taken before the state is moved away, since the muxer is still needed once run has returned.
  Muxer m = st.serve.muxer;
  auto running = run(std::move(st));
  (void)co_await std::move(running);
  // Done whatever the result of run was, so under this task the end of the leg closes the
  // session's streams as well.
  close_all_streams(m);
  mark_session_over(m);
}

}  // namespace qv::net
