#pragma once
// Session control: the three operations the VPN plugin calls, and the
// restart policy the engine task applies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/rt/cancel.h"
#include "client/net/engine_config.h"
#include "client/net/engine_state.h"

namespace qv::client {

inline constexpr std::string_view kClientTarget = "quillvane_client";

struct ClientSessionData;
// Shared handle to one session. The last release runs the session's drop
// (cancel, then routing reset) exactly once.
class ClientSession {
 public:
  ClientSession() = default;
  // Empty for a session that failed at start.
  const std::string& remote_address() const;
  const rt::CancellationToken& cancel_token() const;
  bool killswitch_enabled() const;
  uint64_t generation() const;
  bool valid() const { return data_ != nullptr; }

  explicit ClientSession(std::shared_ptr<ClientSessionData> d) : data_(std::move(d)) {}
  const std::shared_ptr<ClientSessionData>& data() const { return data_; }

 private:
  std::shared_ptr<ClientSessionData> data_;
};

// Never fails: problems show in EngineState and the log.
ClientSession start_session(const std::atomic<bool>& strong_privacy, ClientStartOptions options);
// Cancels and resets routing on the caller's thread; the handle stays valid.
void stop_session(const ClientSession& session);
// Gives up one reference; the last one drops the session.
void release_session(ClientSession session);

// The restart waits (1 s, 2 s, 4 s) and their limit, in a struct so that
// tests run them in milliseconds.
struct RestartTimings {
  std::array<std::chrono::milliseconds, 3> delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4)};
};
inline constexpr uint32_t kRestartLimit = 3;

// True: build the engine again now. False: the engine task must end (the
// state was written here when the generation is current).
asio::awaitable<bool> schedule_session_restart(rt::CancellationToken token, uint32_t& attempts, std::string reason,
                                               uint64_t generation);

// What session start needs from outside this folder. The engine task is the
// one real dependency; the rest defaults to the program's own set-up.
struct SessionHooks {
  // Runs the session's engine until it ends (the engine task).
  std::function<asio::awaitable<void>(EngineConfig, rt::CancellationToken, uint64_t generation)> engine;
  // Makes sure logging is set up and sets the level filter to "error".
  std::function<void()> prepare_logging;
  // Resets routing for a stopped or dropped session.
  std::function<void(const std::string& remote_address, bool killswitch, uint64_t generation)> reset_routing;
  RestartTimings timings;
};

// Replaces the hooks; empty members keep their defaults.
void install_session_hooks(SessionHooks hooks);
RestartTimings restart_timings();

// The process-wide runtime, created on first use.
void init_global_runtime();

}  // namespace qv::client
