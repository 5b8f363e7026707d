#pragma once
// The one task of a session's engine: removes a stale adapter, then builds
// and runs the engine attempt after attempt (adapter, routes, multiplexer,
// the session's tasks, the stack's interface, the loop) until the session is
// stopped, superseded, fatally rejected or out of restarts.
//
//   install_session_hooks({.engine = run_engine_thread});  // what start_session spawns
//
// Every state write goes through the generation check of engine_state.h, and
// a task that ends by an escaped exception writes Failed on its way out, so
// that the page never stays at connecting or connected for a dead engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/rt/cancel.h"
#include "client/net/engine/dns_bypass.h"
#include "client/net/engine/engine.h"
#include "client/net/engine_config.h"
#include "core/net/connection/engine/run.h"
#include "core/net/connection/runtime/peer_connect.h"
#include "platform/route/route_step.h"

namespace qv::client {

inline constexpr std::string_view kEngineBuilderTarget = "quillvane_client::net::engine::builder";
inline constexpr std::string_view kEngineInterfaceTarget = "quillvane_client::net::engine::interface";
inline constexpr uint32_t kStackIpv6Prefix = 64;
inline constexpr uint8_t kStackIpv4Prefix = 24;

// What the legs of one attempt are started with.
struct SessionTaskArgs {
  net::Muxer muxer;
  uint32_t legs = 0;
  std::string remote_address;
  std::string session_id;
  std::shared_ptr<const std::string> server_name;
  std::shared_ptr<const std::string> auth_token;  // empty when absent
  std::shared_ptr<const net::NodeKeys> node_keys;  // null: anonymous handshake
  MeshRoutePreference route{};
  CipherPreference cipher = CipherPreference::Auto;
};

// The connect loop's configuration of one leg of the session.
net::ClientLegConfig session_leg_config(const SessionTaskArgs& a, uint32_t leg_id);

struct RuntimeLoopArgs {
  net::Muxer muxer;
  rt::Receiver<net::EngineCommand> commands;
  rt::Sender<net::EngineCommand> events;
  net::StreamRegistry registry;
  bool strong_privacy = false;
};

// What the build step needs from outside this folder; empty members keep
// their defaults (the product's own parts).
struct EngineTaskHooks {
  // The network-change watcher, one connect loop per leg, the leg health check.
  std::function<void(SessionTaskArgs)> spawn_session_tasks;
  // The client runtime loop.
  std::function<void(RuntimeLoopArgs)> spawn_runtime_loop;
  // The flow side of the engine (DNS state, fake-address store, connection
  // manager hooks, download pipe). Default: nothing is admitted.
  std::function<std::unique_ptr<EngineFlows>(Engine&)> make_flows;
  // The blocklist from the cache file, with its background refresh when the
  // cache is missing or stale.
  std::function<std::shared_ptr<const Blocklist>(const EngineConfig&)> load_blocklist;
  // The excluded domains' addresses and host routes (spawned only when the
  // list is not empty). Default: dns_bypass_routes_task, detached.
  std::function<void(DnsBypassArgs)> spawn_dns_bypass;
  std::function<std::shared_ptr<route::RouteSystem>()> route_system;
  EngineLoopTimings loop_timings;
};

void install_engine_task_hooks(EngineTaskHooks hooks);

asio::awaitable<void> run_engine_thread(EngineConfig config, rt::CancellationToken token, uint64_t generation);

}  // namespace qv::client
