/*
 * Runs a client session from its first attempt to its end: it builds an engine on a fresh TUN
 * device, drives the engine loop, and builds again after a failure unless the session was stopped,
 * replaced or fatally rejected. run_engine_thread wraps engine_attempts, which calls build_engine
 * once per attempt; the build applies routing, spawns the network tasks and joins them to the
 * engine through a shared muxer and two queues. Replaceable steps go through a process-wide hook
 * table that a session copies once, under a mutex. State updates carry the session's generation,
 * so a replaced session does not overwrite the state of its successor.
 */
#include "client/net/engine/engine_task.h"

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/rt/rt.h"
#include "client/net/dns/blocklist.h"
#include "client/net/engine_state.h"
#include "client/net/flows/client_flows.h"
#include "client/net/session.h"
#include "client/tun/adapter.h"
#include "client/tun/routing.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/telemetry.h"
#include "core/net/connection/runtime/network_watch.h"
#include "core/net/connection/runtime/reconnect.h"
#include "core/net/connection/session_caps.h"
#include "core/net/directory/client.h"
#include "tools/log/log.h"

namespace qv::client {

// The configs of one session differ only in leg_id; session id, muxer and credentials are the same
// for its legs. server_name and auth_token are dereferenced unchecked and must not be null:
// build_engine creates both, with an empty token when none is configured. node_keys may be null,
// and static_key then keeps its default.
net::ClientLegConfig session_leg_config(const SessionTaskArgs& a, uint32_t leg_id) {
  net::ClientLegConfig cfg;
  cfg.leg_id = leg_id;
  cfg.remote_address = a.remote_address;
  cfg.session_id = a.session_id;
  cfg.muxer = a.muxer;
  cfg.handshake.server_name = *a.server_name;
  cfg.handshake.token = *a.auth_token;
  if (a.node_keys) cfg.handshake.static_key = a.node_keys->static_key();
  cfg.handshake.routing = a.route;
  cfg.handshake.preference = a.cipher;
  return cfg;
}

namespace {

// The watcher and the health check receive weak muxer handles, while each leg's config carries a
// full copy.
void spawn_product_session_tasks(SessionTaskArgs a) {
  auto watcher = net::network_change_watcher(net::WeakMuxer(a.muxer));
  rt::spawn_detached(std::move(watcher));
  // Each leg on a worker of its own (in turn): its socket, reader and writer
  // stay there, so the legs' crypto and I/O run in parallel.
  for (uint32_t i = 0; i < a.legs; ++i) {
    auto leg = net::leg_connect_loop(i, session_leg_config(a, i));
    // The placement object has to exist before the spawn and ends with the iteration, so the
    // health task below is not placed by it. With three legs, next_worker is asked three times,
    // once per leg.
    rt::PlaceOn on(rt::next_worker());
    rt::spawn_detached(std::move(leg));
  }
  auto health = net::leg_health_check_task(net::WeakMuxer(a.muxer));
  rt::spawn_detached(std::move(health));
}

// The event sender is moved along with the other arguments. Keeping a copy here would hold the
// event queue open after the loop has ended.
void spawn_product_runtime_loop(RuntimeLoopArgs a) {
  auto loop = net::client_runtime_loop(std::move(a.registry), std::move(a.commands), std::move(a.muxer),
                                       std::move(a.events), a.strong_privacy);
  rt::spawn_detached(std::move(loop));
}

EngineTaskHooks default_hooks() {
  EngineTaskHooks h;
  h.spawn_session_tasks = spawn_product_session_tasks;
  h.spawn_runtime_loop = spawn_product_runtime_loop;
  h.make_flows = make_client_flows;
  h.load_blocklist = [](const EngineConfig& c) { return load_blocklist_with_refresh(c.cache_path); };
  h.spawn_dns_bypass = [](DnsBypassArgs a) {
    auto task = dns_bypass_routes_task(std::move(a));
    rt::spawn_detached(std::move(task));
  };
  h.route_system = [] { return tun::process_route_system(); };
  return h;
}

std::mutex g_hooks_mu;
// Built on first use, so no other static initializer has to run before it. The function takes no
// lock itself: callers must hold g_hooks_mu for as long as they use the reference.
EngineTaskHooks& hooks() {
  static EngineTaskHooks h = default_hooks();
  return h;
}
// A session works on its own copy, so hooks installed midway do not mix with the ones it started
// with, and the mutex is not held while a hook runs.
EngineTaskHooks hooks_copy() {
  std::lock_guard lk(g_hooks_mu);
  return hooks();
}

// One hint task per session, and only with hint settings: the bridge variant
// when a bridge token is configured.
void spawn_hint_task(const EngineConfig& config, const net::Muxer& muxer) {
  if (!config.directory_hints) return;
  // Changes go to a copy because the config is reused by the next attempt. A store set in the
  // config is therefore shared between attempts, while without one each call starts with a new
  // store.
  directory::HintTaskConfig hints = *config.directory_hints;
  hints.muxer = net::WeakMuxer(muxer);
  if (!hints.store) hints.store = std::make_shared<directory::SharedDescriptorStore>();
  if (hints.bridge_token) {
    auto task = directory::bridge_hint_task(std::move(hints));
    rt::spawn_detached(std::move(task));
  } else {
    auto task = directory::peer_hint_task(std::move(hints));
    rt::spawn_detached(std::move(task));
  }
}

// The flag separates a deliberate stop from a failure: engine_attempts ends the session as Idle
// when it is true, and otherwise asks for a restart with the text as the reason.
struct BuildError {
  std::string text;
  bool session_stopped = false;  // the routing was reset for this session already
};

// Steps up to the running engine; the first error ends the build and drops
// what was built (the device included).
asio::awaitable<std::expected<std::unique_ptr<Engine>, BuildError>> build_engine(const EngineConfig& config,
                                                                                 tun::TunDevicePtr device,
                                                                                 uint64_t generation,
                                                                                 const EngineTaskHooks& h) {
  QV_INFO(kEngineBuilderTarget, fmt::format("Initializing Engine with config: {}", debug_string(config)));
  std::shared_ptr<const Blocklist> blocklist = h.load_blocklist(config);

  std::optional<std::string> physical_gateway;
  if (config.setup_routing) {
    // The routing set-up logs "Applying platform routing rules ..." itself.
    std::shared_ptr<route::RouteSystem> sys = h.route_system();
    // The routing runs child processes; the runtime's workers do not wait for them.
    auto apply = [&config, sys, generation] { return tun::apply_windows_routing(*sys, config, generation); };
    // The lambda refers to config instead of copying it, which relies on this coroutine waiting
    // for the result before it goes on. The route system is held by its own shared pointer.
    auto applying = rt::spawn_blocking(std::move(apply));
    auto applied = co_await std::move(applying);
    if (!applied) {
      // Only this one error value marks a stopped session; any other routing error takes the
      // restart path.
      const bool stopped = applied.error() == tun::kRoutingSessionStopped;
      co_return std::unexpected(BuildError{fmt::format("Routing setup failed: {}", applied.error()), stopped});
    }
    physical_gateway = applied->physical_gateway;
  }

  // One process-wide diagnostics sender: later attempts keep a closed receiver.
  auto [diag_tx, diag_rx] = rt::unbounded_channel<net::DiagnosticsEvent>();
  (void)net::install_diagnostics_sender(std::move(diag_tx));

  const size_t queue = net::global_network_config().stream_queue_capacity;
  // Commands flow from the engine to the runtime loop and events flow back, each through a bounded
  // queue of the same capacity. The engine ends up with cmd_tx and ev_rx, the loop with cmd_rx and
  // ev_tx.
  auto [cmd_tx, cmd_rx] = rt::channel<net::EngineCommand>(queue);
  auto [ev_tx, ev_rx] = rt::channel<net::EngineCommand>(queue);

  std::shared_ptr<const net::NodeKeys> keys;
  // Both values are needed for keys. If either is missing, the build goes on with null keys; if
  // both are present but do not parse, the build ends.
  if (config.node_secret && config.node_public_key) {
    auto parsed = net::parse_node_keys(*config.node_secret, *config.node_public_key);
    if (!parsed) co_return std::unexpected(BuildError{fmt::format("Bad node credentials: {}", parsed.error().display())});
    keys = std::make_shared<const net::NodeKeys>(std::move(*parsed));
  } else {
    QV_WARN(kEngineBuilderTarget, "Node credentials absent: анонимный хендшейк, сервер не аутентифицируется");
  }
  QV_INFO(kEngineBuilderTarget, "Establishing secure tunnel to proxy server...");

  // Zero selects the default count, and a larger request is cut to kMaxTunnelLegs. The default
  // itself does not pass through the limit.
  const uint32_t legs = config.tunnel_legs == 0 ? kDefaultTunnelLegs : std::min(config.tunnel_legs, kMaxTunnelLegs);
  auto server_name = std::make_shared<const std::string>(config.decoy_sni);
  auto auth_token = std::make_shared<const std::string>(config.auth_token.value_or(""));

  // The id and the muxer are made anew in each build, so a restart does not continue with those of
  // the previous attempt.
  const std::string session_id = net::new_session_id();
  net::Muxer muxer = net::create_muxer(session_id);
  // Must come before the legs are spawned, or a leg could start before the offered capabilities
  // are set.
  muxer.caps->offered.store(net::kClientSessionCaps, std::memory_order_relaxed);
  if (!keys) muxer.acks_supported->store(2, std::memory_order_release);
  net::StreamRegistry registry;

  h.spawn_session_tasks(SessionTaskArgs{muxer, legs, config.remote_address, session_id, server_name, auth_token, keys,
                                        config.mesh_route_preference, config.cipher_preference});
  h.spawn_runtime_loop(RuntimeLoopArgs{muxer, std::move(cmd_rx), ev_tx, registry, config.strong_privacy});
  ev_tx = {};  // the runtime loop holds the only sender: its end closes the queue
  spawn_hint_task(config, muxer);

  auto factory = make_socket_factory(net::global_network_config());
  // The bypass task and the engine share this one map. It is created even without excluded
  // domains, so the engine always receives a valid pointer.
  auto excluded_addresses = std::make_shared<ExcludedAddressMap>();
  if (!config.excluded_domains.empty()) {
    DnsBypassArgs bypass;
    bypass.domains = config.excluded_domains;
    bypass.addresses = excluded_addresses;
    bypass.physical_gateway = config.setup_routing ? physical_gateway : std::nullopt;
    bypass.generation = generation;
    bypass.routes = h.route_system();
    h.spawn_dns_bypass(std::move(bypass));
  }

  EngineParts parts;
  parts.config = config;
  parts.blocklist = std::move(blocklist);
  parts.excluded_addresses = std::move(excluded_addresses);
  parts.tun = std::move(device);
  parts.socket_factory = std::move(factory);
  parts.multiplexer = muxer;
  parts.diagnostics = std::move(diag_rx);
  parts.commands = std::move(cmd_tx);
  parts.events = std::move(ev_rx);
  auto engine = std::make_unique<Engine>(std::move(parts));
  // The flows need a finished engine to refer to, so they are made after it. Returning the
  // unique_ptr later does not move the Engine object, and references to it stay valid.
  engine->flows = h.make_flows(*engine);

  // The stack's interface.
  Engine& e = *engine;
  e.iface.set_any_ip(config.any_ip);
  if (config.transparent_mode) {
    // The same address serves as the interface's own address and as the next hop of its default
    // route. A full route table ends the build here, whereas the IPv6 part below only logs a
    // warning and carries on.
    const auto gw = vastrel::Ipv4Address::from_u32(config.default_gateway);
    e.iface.update_ip_addrs([&](vastrel::IpAddrList& l) { (void)l.push(vastrel::IpCidr(vastrel::IpAddress(gw), kStackIpv4Prefix)); });
    QV_INFO(kEngineInterfaceTarget, fmt::format("Setting default IPv4 gateway to: {}", ipv4_text(config.default_gateway)));
    if (auto r = e.iface.routes().add_default_ipv4_route(gw); !r)
      co_return std::unexpected(BuildError{"Failed to set default gateway: RouteTableFull"});
  }
  if (config.ipv6) {
    const auto v6 = vastrel::IpAddress::parse("fd00::2");
    // The list is reachable only inside the callback, so the result is carried out through this
    // flag. The IPv6 route is added only if the address found room.
    bool added = false;
    e.iface.update_ip_addrs([&](vastrel::IpAddrList& l) { added = l.push(vastrel::IpCidr(v6, kStackIpv6Prefix)); });
    if (!added) {
      QV_WARN(kEngineInterfaceTarget, "IPv6: no room for the stack's IPv6 address; IPv6 stays outside the tunnel stack");
    } else if (auto r = e.iface.routes().add_default_ipv6_route(v6.v6()); !r) {
      QV_WARN(kEngineInterfaceTarget, "IPv6: failed to add the default IPv6 route: RouteTableFull");
    }
  }

  (void)vastrel::poll_interface(e.iface, stack_now_us(), e.device, e.sockets);
  // Only sockets not yet in use are opened: a UDP socket with port 0 is bound to kDnsPort, one
  // already bound to port 5000 would be left alone. A TCP socket must be closed and have no
  // connection tuple before it is set to listen on 443. No address is given, only the port.
  e.sockets.for_each([](vastrel::SocketHandle, vastrel::Socket& s) {
    if (auto* u = std::get_if<vastrel::UdpSocket>(&s); u && u->endpoint().port == 0) {
      (void)u->bind(vastrel::IpListenEndpoint{std::nullopt, kDnsPort});
    } else if (auto* t = std::get_if<vastrel::TcpSocket>(&s);
               t && t->state() == vastrel::TcpState::Closed && !t->tuple()) {
      (void)t->tcp_listen(vastrel::IpListenEndpoint{std::nullopt, 443});
    }
  });
  QV_INFO(kEngineBuilderTarget, fmt::format("Engine successfully built. Stack IP: {} | Killswitch: {}",
                                            ipv4_text(config.default_gateway), config.killswitch_enabled));
  co_return engine;
}

// Each pass of the loop is one attempt with a new device and engine. The config and the hook copy
// live in this coroutine's frame, which keeps them valid for build_engine, where both are taken by
// reference.
asio::awaitable<void> engine_attempts(EngineConfig config, rt::CancellationToken token, uint64_t generation) {
  QV_INFO(kClientTarget, "Starting VPN Engine thread...");
  const EngineTaskHooks h = hooks_copy();
  tun::remove_stale_adapter();
  uint32_t attempts = 0;
  for (;;) {
    // Checked on each pass, so also after a restart wait. Cancellation reports Idle, while a
    // session whose generation is outdated leaves without touching the state.
    if (token.is_cancelled()) {
      set_engine_state_if_current(generation, EngineState::Idle);
      co_return;
    }
    if (!generation_is_current(generation)) co_return;

    auto device = tun::create_tun_device(config);
    if (!device) {
      QV_ERROR(kClientTarget, fmt::format("Failed to create TUN device: {}", device.error()));
      auto restart = schedule_session_restart(token, attempts, device.error(), generation);
      if (co_await std::move(restart)) continue;
      co_return;
    }

    // The device moves into the build and is gone if that fails, which is why each retry creates
    // another.
    auto building = build_engine(config, std::move(*device), generation, h);
    auto built = co_await std::move(building);
    if (!built) {
      if (built.error().session_stopped) {
        // stop_session reset this session's routing: it ends, it is not restarted.
        set_engine_state_if_current(generation, EngineState::Idle);
        co_return;
      }
      QV_ERROR(kClientTarget, fmt::format("Failed to build VPN Engine: {}", built.error().text));
      auto restart = schedule_session_restart(token, attempts, built.error().text, generation);
      if (co_await std::move(restart)) continue;
      co_return;
    }
    std::unique_ptr<Engine> engine = std::move(*built);

    QV_INFO(kClientTarget, "Engine built successfully, starting loop...");
    // Connected means that the engine is built. Nothing here waits for a leg to finish its
    // handshake.
    set_engine_state_if_current(generation, EngineState::Connected);

    auto cancelled = token.cancelled();
    auto loop = run_engine_loop(*engine, h.loop_timings);
    // Cancellation stands first in a biased select, so if the token fires just as the loop ends,
    // index 0 wins and the session ends as Idle instead of restarting.
    auto race = rt::select(rt::Biased, std::move(cancelled),
                           rt::drop_if_lost("the session is stopping: its engine loop stops with it", std::move(loop)));
    auto winner = co_await std::move(race);
    if (winner.index() == 0) {
      QV_INFO(kClientTarget, "Engine task shutting down via token");
      set_engine_state_if_current(generation, EngineState::Idle);
      co_return;
    }
    // Dropping the engine sets the fatal flag itself: read it first.
    const bool fatal = engine->multiplexer && engine->multiplexer->is_session_over();
    // Released before the restart wait, so the old engine and the device it owns do not overlap
    // with those of the next pass.
    engine.reset();
    if (fatal) {
      QV_ERROR(kClientTarget, "Session ended after a fatal server rejection; retries disabled");
      set_engine_state_if_current(generation, EngineState::Failed);
      co_return;
    }
    QV_ERROR(kClientTarget, "Engine loop ended unexpectedly; scheduling session restart");
    auto restart = schedule_session_restart(token, attempts, "engine stopped", generation);
    if (!co_await std::move(restart)) co_return;
  }
}

}  // namespace

// Empty hooks leave the current ones in place, but loop_timings is always overwritten. Passing
// only make_flows, for example, keeps the other five functions and still replaces the timings with
// those in h. A session already running keeps its earlier copy.
void install_engine_task_hooks(EngineTaskHooks h) {
  std::lock_guard lk(g_hooks_mu);
  EngineTaskHooks& cur = hooks();
  if (h.spawn_session_tasks) cur.spawn_session_tasks = std::move(h.spawn_session_tasks);
  if (h.spawn_runtime_loop) cur.spawn_runtime_loop = std::move(h.spawn_runtime_loop);
  if (h.make_flows) cur.make_flows = std::move(h.make_flows);
  if (h.load_blocklist) cur.load_blocklist = std::move(h.load_blocklist);
  if (h.spawn_dns_bypass) cur.spawn_dns_bypass = std::move(h.spawn_dns_bypass);
  if (h.route_system) cur.route_system = std::move(h.route_system);
  cur.loop_timings = h.loop_timings;
}

// An escaping exception is kept until the state is updated, then thrown on to the awaiting caller.
// Cancellation is passed on as well, but does not count as Failed.
asio::awaitable<void> run_engine_thread(EngineConfig config, rt::CancellationToken token, uint64_t generation) {
  std::exception_ptr escaped;
  try {
    auto attempts = engine_attempts(std::move(config), std::move(token), generation);
    co_await std::move(attempts);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (!escaped) co_return;
  // A dead engine must not leave the page at connecting or connected.
  if (!rt::detail::is_cancellation(escaped)) set_engine_state_if_current(generation, EngineState::Failed);
  std::rethrow_exception(escaped);
}

}  // namespace qv::client
