#include "app/client_session_control.h"

#include "client/net/engine_config.h"
#include "client/net/engine_state.h"
#include "client/net/session.h"

namespace qv::app {
namespace {

class Handle : public Session {
 public:
  explicit Handle(client::ClientSession s) : session(std::move(s)) {}
  client::ClientSession session;
};

class ClientSessionControl : public SessionControl {
 public:
  std::shared_ptr<Session> start_session(bool strong_privacy, StartRequest r) override {
    client::ClientStartOptions o;
    o.remote_address = std::move(r.remote_address);
    o.decoy_sni = std::move(r.server_name);
    o.cache_path = std::move(r.cache_path);
    o.excluded_apps = std::move(r.excluded_apps);
    o.excluded_domains = std::move(r.excluded_domains);
    o.routed_cidrs = std::move(r.routed_cidrs);
    o.auth_token = std::move(r.auth_token);
    o.node_secret = std::move(r.node_secret);
    o.node_public_key = std::move(r.node_public_key);
    o.tunnel_mode = std::move(r.tunnel_mode);
    o.cipher_preference = std::move(r.cipher_preference);
    o.mesh_route_preference = std::move(r.mesh_route_preference);
    o.browser_profile_json = std::move(r.browser_profile_json);
    o.tunnel_legs = r.tunnel_legs;
    o.tcp_flow_idle_timeout_secs = r.tcp_flow_idle_timeout_secs;
    o.killswitch_enabled = r.killswitch_enabled;
    std::atomic<bool> flag(strong_privacy);
    return std::make_shared<Handle>(client::start_session(flag, std::move(o)));
  }

  void stop_session(Session& s) override { client::stop_session(static_cast<Handle&>(s).session); }

  void release_session(std::shared_ptr<Session> s) override {
    if (!s) return;
    client::release_session(std::move(static_cast<Handle&>(*s).session));
  }

  uint8_t engine_state() override { return static_cast<uint8_t>(client::engine_state()); }

  Traffic traffic() override {
    auto& c = client::traffic_counters();
    return Traffic{c.rx_bytes.load(std::memory_order_relaxed), c.tx_bytes.load(std::memory_order_relaxed),
                   c.rx_packets.load(std::memory_order_relaxed), c.tx_packets.load(std::memory_order_relaxed)};
  }
};

}  // namespace

std::shared_ptr<SessionControl> client_session_control() { return std::make_shared<ClientSessionControl>(); }

}  // namespace qv::app
