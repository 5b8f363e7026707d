/*
 * Starts, stops and restarts VPN sessions. start_session takes a new generation, checks the
 * browser profile and the address, then spawns the installed engine detached and returns a handle
 * that shares its cancel token. Engine state is written with the session's generation, so a
 * superseded session cannot overwrite the state of a newer one. Stopping cancels first and resets
 * routing second, and the drop of the last handle does both again. The hooks sit behind one mutex
 * and are copied out before they are called.
 */
#include "client/net/session.h"

#include <mutex>

#include <fmt/format.h>

#include "base/rt/rt.h"
#include "client/net/socket_address.h"
#include "client/tun/routing.h"
#include "core/net/config/network_config.h"
#include "core/tlseng/profile_pools.h"
#include "tools/log/log.h"

namespace qv::client {

// The destructor cancels and resets routing, so this lives behind a shared_ptr; a plain copy would
// do both again when it dies.
struct ClientSessionData {
  std::string remote_address;
  rt::CancellationToken cancel_token;
  bool killswitch_enabled = false;
  uint64_t generation = 0;

  ClientSessionData(std::string remote, rt::CancellationToken token, bool killswitch, uint64_t gen)
      : remote_address(std::move(remote)), cancel_token(std::move(token)), killswitch_enabled(killswitch),
        generation(gen) {}
  ~ClientSessionData();  // drop_session
};

namespace {

// Guards the object behind hooks(). It is not held while a hook runs, so a hook may itself install
// hooks.
std::mutex g_hooks_mu;

// Leaves engine empty: until one is installed, start_session ends in Failed.
SessionHooks default_hooks() {
  SessionHooks h;
  h.prepare_logging = [] {
    log::init_logging();
    log::logger().set_log_level("error");
  };
  h.reset_routing = [](const std::string& remote, bool killswitch, uint64_t generation) {
    tun::reset_windows_routing(*tun::process_route_system(), remote, killswitch, generation);
  };
  return h;
}

SessionHooks& hooks() {
  static SessionHooks h = default_hooks();
  return h;
}

// The copy keeps a hook's captures alive while it runs, even if another thread installs a
// replacement.
SessionHooks hooks_copy() {
  std::lock_guard lk(g_hooks_mu);
  return hooks();
}

std::string profile_error_text(const tls::ProfileError& e) {
  if (e.kind == tls::ProfileError::Kind::InvalidJson) return e.message;
  std::string out;
  for (size_t i = 0; i < e.errors.size(); ++i) {
    if (i) out += "; ";
    out += e.errors[i];
  }
  return out;
}

// The handle is valid but has an empty address, so stopping or releasing a failed session still
// cancels and resets routing.
ClientSession failed_session(rt::CancellationToken token, bool killswitch, uint64_t generation) {
  set_engine_state_if_current(generation, EngineState::Failed);
  return ClientSession(std::make_shared<ClientSessionData>(std::string(), std::move(token), killswitch, generation));
}

// Keeps the entry (and whatever a lambda entry captured) alive for as long as
// the engine coroutine it returned runs.
asio::awaitable<void> run_engine_entry(
    std::function<asio::awaitable<void>(EngineConfig, rt::CancellationToken, uint64_t)> entry, EngineConfig config,
    rt::CancellationToken token, uint64_t generation) {
  co_await entry(std::move(config), std::move(token), generation);
}

void reset_routing_for(const ClientSessionData& d) {
  const SessionHooks h = hooks_copy();
  if (h.reset_routing) h.reset_routing(d.remote_address, d.killswitch_enabled, d.generation);
}

}  // namespace

ClientSessionData::~ClientSessionData() {
  QV_INFO(kClientTarget, "Session dropped, stopping all tasks...");
  // Cancelled before the reset, so the engine has been told to end when its routes go.
  cancel_token.cancel();
  // An exception leaving a destructor would end the process.
  try {
    reset_routing_for(*this);
  } catch (const std::exception& e) {
    QV_ERROR(kClientTarget, fmt::format("Routing reset failed: {}", e.what()));
  }
}

// These accessors dereference data_ unchecked, so call them on a valid handle, not on a
// default-built or moved-from one.
const std::string& ClientSession::remote_address() const { return data_->remote_address; }
const rt::CancellationToken& ClientSession::cancel_token() const { return data_->cancel_token; }
bool ClientSession::killswitch_enabled() const { return data_->killswitch_enabled; }
uint64_t ClientSession::generation() const { return data_->generation; }

// An empty function keeps the one installed now, but timings are overwritten each time: hooks with
// untouched timings bring back 1, 2 and 4 s. A running engine is not replaced, yet its next
// restart reads the new timings.
void install_session_hooks(SessionHooks h) {
  std::lock_guard lk(g_hooks_mu);
  SessionHooks& cur = hooks();
  if (h.engine) cur.engine = std::move(h.engine);
  if (h.prepare_logging) cur.prepare_logging = std::move(h.prepare_logging);
  if (h.reset_routing) cur.reset_routing = std::move(h.reset_routing);
  cur.timings = h.timings;
}

RestartTimings restart_timings() {
  std::lock_guard lk(g_hooks_mu);
  return hooks().timings;
}

void init_global_runtime() { (void)rt::io_context(); }

ClientSession start_session(const std::atomic<bool>& strong_privacy_flag, ClientStartOptions options) {
  const bool strong_privacy = strong_privacy_flag.load();
  const CipherPreference cipher = read_cipher_preference(options.cipher_preference);
  const MeshRoutePreference route = read_mesh_route_preference(options.mesh_route_preference);

  const SessionHooks h = hooks_copy();
  if (h.prepare_logging) h.prepare_logging();
  init_global_runtime();

  rt::CancellationToken token;
  // Taken before the checks, so that even a failed start supersedes the previous session and its
  // Failed state is accepted as current.
  const uint64_t generation = begin_session_generation();

  // A view into options, which lives until this function returns.
  std::optional<std::string_view> profile;
  if (options.browser_profile_json) profile = *options.browser_profile_json;
  if (auto loaded = tls::load_profile_pools(profile); !loaded) {
    QV_ERROR(kClientTarget, fmt::format("Invalid embedded browser profile: {}", profile_error_text(loaded.error())));
    return failed_session(token, options.killswitch_enabled, generation);
  }

  auto addr = parse_socket_address(options.remote_address);
  if (!addr) {
    QV_ERROR(kClientTarget, fmt::format("Invalid remote address '{}': {}", options.remote_address, addr.error()));
    return failed_session(token, options.killswitch_enabled, generation);
  }
  std::string printed = to_string(*addr);

  EngineConfig config = build_engine_config(options, strong_privacy, cipher, route);
  net::init_global_from_mtu(config.mtu);

  if (h.engine) {
    // The engine gets a copy of the token and the handle below the original; cancelling either
    // reaches both.
    rt::spawn_detached(run_engine_entry(h.engine, std::move(config), token, generation));
  } else {
    QV_ERROR(kClientTarget, "Failed to build VPN Engine: no engine task is installed");
    set_engine_state_if_current(generation, EngineState::Failed);
  }
  return ClientSession(
      std::make_shared<ClientSessionData>(std::move(printed), std::move(token), options.killswitch_enabled, generation));
}

void stop_session(const ClientSession& session) {
  if (!session.valid()) return;
  QV_INFO(kClientTarget, "Stopping session...");
  session.cancel_token().cancel();
  reset_routing_for(*session.data());
}

// The reference goes when the by-value parameter is destroyed; the cast itself moves nothing.
void release_session(ClientSession session) { (void)std::move(session); }

// attempts is a reference used inside a coroutine, so the caller must keep the counter alive until
// the co_await ends.
asio::awaitable<bool> schedule_session_restart(rt::CancellationToken token, uint32_t& attempts, std::string reason,
                                               uint64_t generation) {
  if (token.is_cancelled()) {
    set_engine_state_if_current(generation, EngineState::Idle);
    co_return false;
  }
  if (!generation_is_current(generation)) co_return false;
  // Attempts 0, 1 and 2 use delays[0] to delays[2]; the fourth call arrives with 3 and fails here,
  // which also keeps the index inside the table.
  if (attempts >= kRestartLimit) {
    QV_ERROR(kClientTarget,
             fmt::format("Session restart limit reached after {} attempts; last reason: {}", attempts, reason));
    set_engine_state_if_current(generation, EngineState::Failed);
    co_return false;
  }
  const auto delay = restart_timings().delays[attempts];
  ++attempts;
  // Whole seconds, as the table holds them; tests shorten the waits only.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  QV_ERROR(kClientTarget,
           fmt::format("Session restart {}/{} in {}s: {}", attempts, kRestartLimit, secs, reason));
  set_engine_state_if_current(generation, EngineState::Connecting);
  auto r = co_await rt::select(rt::Random, rt::sleep_for(delay), token.cancelled());
  // The sleep won, but a newer session may have started meanwhile; then the answer is false and no
  // state is written.
  if (r.index() == 0) co_return generation_is_current(generation);
  set_engine_state_if_current(generation, EngineState::Idle);
  co_return false;
}

}  // namespace qv::client
