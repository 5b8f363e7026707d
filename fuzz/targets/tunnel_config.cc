// The page's start request end to end without I/O: the message body, the
// TunnelConfig reader and the other start arguments, the client options and
// engine configuration built from them, the node keys, the remote address and
// the routing plan over a recording route system.
// Round trips: a config read back from its object and array forms is the same
// config; a parsed remote address prints and parses to itself. The secrets
// never change the configuration's log form; a routing reset leaves nothing.
#include "app/invoke.h"
#include "app/tunnel_config.h"
#include "client/net/engine_config.h"
#include "client/net/socket_address.h"
#include "client/tun/fake_route_system.h"
#include "client/tun/routing.h"
#include "core/net/connection/runtime/peer_connect.h"
#include "fuzz/fuzz_input.h"
#include "platform/route/command.h"
#include "platform/route/linux_backend.h"
#include "platform/route/windows_dialect.h"

using namespace qv;
using Json = nlohmann::json;

namespace {

template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The config as the page writes it: every key, in the reader's order.
Json as_array(const app::TunnelConfig& c) {
  return Json::array({c.address, c.prefix, c.dns, c.mtu, c.killswitch_enabled, c.excluded_apps, c.excluded_domains,
                      c.allowed_apps, opt(c.auth_token), opt(c.node_secret), opt(c.node_public_key),
                      opt(c.tunnel_mode), c.routed_cidrs, c.strong_privacy, opt(c.cipher_preference),
                      opt(c.client_profile), opt(c.browser_profile_json), opt(c.mesh_route_preference),
                      opt(c.tunnel_legs), opt(c.tcp_flow_idle_timeout_secs)});
}

Json as_object(const app::TunnelConfig& c) {
  static const char* const kKeys[] = {"address",       "prefix",          "dns",
                                      "mtu",           "killswitchEnabled", "excludedApps",
                                      "excludedDomains", "allowedApps",   "authToken",
                                      "nodeSecret",    "nodePublicKey",   "tunnelMode",
                                      "routedCidrs",   "strongPrivacy",   "cipherPreference",
                                      "clientProfile", "browserProfileJson", "meshRoutePreference",
                                      "tunnelLegs",    "tcpFlowIdleTimeoutSecs"};
  const Json a = as_array(c);
  Json o = Json::object();
  for (size_t i = 0; i < a.size(); ++i) o[kKeys[i]] = a[i];
  return o;
}

void config_round_trip(const app::TunnelConfig& c) {
  const Json written = as_array(c);
  for (const Json& form : {written, as_object(c)}) {
    auto again = app::read_tunnel_config(form);
    QV_FUZZ_CHECK(again.has_value());
    QV_FUZZ_CHECK(as_array(*again) == written);
  }
}

// Records each step and checks what the backends would make of it.
class CheckingRouteSystem : public client::tun::testing::FakeRouteSystem {
 public:
  std::expected<void, std::string> run(const route::RouteStep& step, bool ignore_exit_status) override {
    // The Windows command line must split back into words, whatever the page sent.
    QV_FUZZ_CHECK(route::split_command_line(route::windows_command(step)).has_value());
    auto argv = route::linux_route_argv(step, [](uint32_t i) { return std::optional<std::string>("if" + std::to_string(i)); });
    if (argv && *argv) {
      for (const auto& w : **argv) QV_FUZZ_CHECK(!w.empty());
    }
    if (auto* ks = std::get_if<route::KillSwitchRulesInstall>(&step)) {
      // One rule line per prefix: a prefix can never carry a line of its own.
      for (const auto& p : ks->blocked) QV_FUZZ_CHECK(p.find_first_of("\r\n") == std::string::npos);
      (void)route::kill_switch_restore_input("", std::string("QVKS-1"), ks->blocked);
    }
    return FakeRouteSystem::run(step, ignore_exit_status);
  }
};

void check_routing(const client::EngineConfig& config, uint8_t flags) {
  static uint64_t generation = 0;
  ++generation;
  CheckingRouteSystem sys;
  if (flags & 1) sys.default_answer = route::DefaultRoute{"192.168.1.1", "eth0", 25};
  if (flags & 2) sys.toward_answer = "192.168.1.254";
  if (flags & 4) sys.ipv6_routes = {{"fe80::1", 3, 256}, {"fe80::2", 4, 512}};
  if (flags & 8) sys.tun_index = std::nullopt;
  (void)client::tun::apply_windows_routing(sys, config, generation);
  client::tun::reset_windows_routing(sys, config.remote_address, config.killswitch_enabled, generation);
  const auto view = client::tun::routing_state_view();
  QV_FUZZ_CHECK(!view.owner && view.ledger.empty() && !view.saved_ipv4_default);
  client::tun::clear_routing_state_for_test();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the route system's answers; the rest is the body.
  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  auto inv = app::parse_invocation(std::string(fuzz::as_text(in.rest())));
  if (!inv) return 0;
  auto config = app::arg(*inv, "config", app::read_tunnel_config);
  if (!config) return 0;
  config_round_trip(*config);
  auto ip = app::arg(*inv, "ip", app::read_string);
  auto port = app::arg(*inv, "port", [](const Json& v) { return app::read_integer(v, INT32_MIN, INT32_MAX, "i32"); });
  auto sni = app::arg(*inv, "sni", app::read_string);
  if (!ip || !port || !sni) return 0;
  if (!app::resolve_client_profile(config->client_profile)) return 0;

  client::ClientStartOptions o;
  o.remote_address = client::join_host_port(*ip, static_cast<int32_t>(*port));
  o.decoy_sni = *sni;
  o.excluded_apps = config->excluded_apps;
  o.excluded_domains = config->excluded_domains;
  o.routed_cidrs = config->routed_cidrs;
  o.auth_token = config->auth_token;
  o.node_secret = config->node_secret;
  o.node_public_key = config->node_public_key;
  o.tunnel_mode = config->tunnel_mode;
  o.cipher_preference = config->cipher_preference;
  o.mesh_route_preference = config->mesh_route_preference;
  o.tunnel_legs = config->tunnel_legs;
  o.tcp_flow_idle_timeout_secs = config->tcp_flow_idle_timeout_secs;
  o.killswitch_enabled = config->killswitch_enabled;

  if (o.node_secret || o.node_public_key) {
    (void)net::parse_node_keys(o.node_secret.value_or(""), o.node_public_key.value_or(""));
  }
  auto addr = client::parse_socket_address(o.remote_address);
  if (!addr) return 0;
  const std::string printed = client::to_string(*addr);
  auto again = client::parse_socket_address(printed);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->v6 == addr->v6 && again->bytes == addr->bytes && again->port == addr->port);
  QV_FUZZ_CHECK(client::to_string(*again) == printed);

  const auto cipher = client::read_cipher_preference(o.cipher_preference);
  const auto route = client::read_mesh_route_preference(o.mesh_route_preference);
  client::EngineConfig engine = client::build_engine_config(o, config->strong_privacy, cipher, route);
  QV_FUZZ_CHECK(engine.tunnel_legs >= 1 && engine.tunnel_legs <= client::kMaxTunnelLegs);
  client::EngineConfig other = engine;
  if (other.auth_token) other.auth_token = "other";
  if (other.node_secret) other.node_secret = "other";
  if (other.node_public_key) other.node_public_key = "other";
  QV_FUZZ_CHECK(client::debug_string(other) == client::debug_string(engine));

  check_routing(engine, flags);
  return 0;
}
