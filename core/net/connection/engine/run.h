#pragma once
// The life of a carrier leg after its first handshake: serve, requeue,
// back off, reconnect, serve again, until the session is over, ten
// reconnects in a row fail, or the serve ends with an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/rt/timings.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/resolver.h"
#include "core/net/connection/runtime/handshake.h"

namespace qv::net {

// Addresses of "host:port" in the resolver's order; the error's text on
// failure. Tests hand in a scripted resolver.
asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_leg_address(
    std::shared_ptr<Resolver> resolver, std::string address);

// Called after every successful handshake of a client leg: the datagram
// leg's set-up and registration hang here. run_leg puts in the datagram
// leg's hook when none is given. The endpoint is the connected peer's on a
// first connect, and the reconnect address resolved again (from a task of
// its own) after a reconnect.
using PostHandshakeHook =
    std::function<void(const Muxer&, const crypto::SessionPrk&, const asio::ip::tcp::endpoint&, bool first_connect)>;

struct LegRunTimings {
  rt::Millis first_resolve{3'000};
  rt::Millis connect{5'000};
  rt::Millis quick_death{5'000};     // a reconnected connection dying sooner counts
  rt::Millis backoff_unit{2'000};    // first back-off step; jitter scales with it
  rt::Millis backoff_cap{10'000};
  HandshakeTimings handshake{};
  LegTimings leg{};
};

inline constexpr uint32_t kMaxReconnectFailures = 10;

// The handshake inputs a leg keeps across reconnects.
struct LegHandshakeConfig {
  std::string server_name;
  std::string token;
  std::optional<crypto::StaticKeyMaterial> static_key;
  crypto::RoutingPolicy routing;
  crypto::CipherPreference preference = crypto::CipherPreference::Auto;
};

struct LegRunState {
  LegServeState serve;
  bool connection_present = false;
  std::string reconnect_address;
  std::string session_id;
  LegHandshakeConfig handshake;
  std::optional<std::chrono::steady_clock::time_point> last_connected;
  uint32_t reconnect_failures = 0;
  uint32_t quick_deaths = 0;
  std::shared_ptr<Resolver> resolver;
  PostHandshakeHook post_handshake;
  LegRunTimings timings;
};

// What run_leg takes; one copy per leg.
struct ClientLegConfig {
  uint32_t leg_id = 0;
  std::string remote_address;  // "host:port"
  std::string session_id;
  Muxer muxer;
  LegHandshakeConfig handshake;
  std::shared_ptr<NodeServices> node;  // absent on the client
  std::shared_ptr<Resolver> resolver;  // null: the system's
  PostHandshakeHook post_handshake;
  LegRunTimings timings;
};

// Back-off after the n-th quick death (n from 1) and after the c-th failed
// reconnect; r is the random draw.
std::chrono::milliseconds quick_death_delay(uint32_t n, uint64_t r, const LegRunTimings& t = {});
std::chrono::milliseconds reconnect_delay(uint32_t c, uint64_t r, const LegRunTimings& t = {});

asio::awaitable<std::expected<void, TunnelError>> run(LegRunState st);

// Never returns success: a clean end is "{leg name} Engine stopped".
asio::awaitable<TunnelError> run_leg(ClientLegConfig cfg);

// The mesh peer's leg: runs, then closes every stream and ends the session.
asio::awaitable<void> leg_lifecycle_task(LegRunState st);

// Resolve, connect and handshake again; the connection's parts on success.
struct Reconnected {
  HandshakeResult hs;
  asio::ip::tcp::endpoint peer;
};
asio::awaitable<std::expected<Reconnected, TunnelError>> reconnect(LegRunState& st);

}  // namespace qv::net
