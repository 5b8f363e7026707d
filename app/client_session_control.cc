/*
 * Connects the application's session interface to the client engine and clears routing that an
 * earlier run left behind. The first call of client_session_control does the process-wide set-up,
 * then each call returns a new control object. reset_network_leftovers does the clean-up alone, as
 * a command with an exit code. Both paths call configure_host_state before touching leftover
 * routing, so that the state location from the settings is in force.
 */
#include "app/client_session_control.h"

#include <unistd.h>

#include <cstdio>

#include "app/config.h"

#include <atomic>

#include "base/rt/runtime.h"
#include "client/net/dns/blocklist.h"
#include "client/net/engine/engine_task.h"
#include "client/net/engine_config.h"
#include "client/net/engine_state.h"
#include "client/net/session.h"
#include "client/tun/routing.h"
#include "client/tun/routing_state_file.h"
#include "platform/route/system_dns.h"

namespace qv::app {
namespace {

// The routing's undo state kept in the state folder, and the system resolver
// pointed into the tunnel while connected.
void configure_host_state(const AppSettings& settings) {
  const std::string dir = settings.state_dir.value_or(client::tun::default_routing_state_dir());
  client::tun::configure_routing_persistence(
      {dir + "/" + std::string(client::tun::kRoutingStateFileName), std::make_shared<route::LinuxSystemDns>()});
}

// Carries the engine's session behind the interface's Session type. The control casts back without
// a check, so it must be given only sessions made by its own start_session.
class Handle : public Session {
 public:
  explicit Handle(client::ClientSession s) : session(std::move(s)) {}
  client::ClientSession session;
};

class ClientSessionControl : public SessionControl {
 public:
  std::shared_ptr<Session> start_session(bool strong_privacy, StartRequest r) override {
    // Set before the start is attempted, so shutdown() also ends the runtime when the start throws
    // partway.
    started_.store(true);
    std::atomic<bool> flag(strong_privacy);
    return std::make_shared<Handle>(client::start_session(flag, std::move(r)));
  }

  void stop_session(Session& s) override { client::stop_session(static_cast<Handle&>(s).session); }

  void release_session(std::shared_ptr<Session> s) override {
    if (!s) return;
    // The engine session is moved out, so other holders of this Handle must not use it any more.
    client::release_session(std::move(static_cast<Handle&>(*s).session));
  }

  uint8_t engine_state() override { return static_cast<uint8_t>(client::engine_state()); }

  Traffic traffic() override {
    // Each counter is loaded separately with relaxed order, so the four numbers need not belong to
    // the same instant.
    auto& c = client::traffic_counters();
    return Traffic{c.rx_bytes.load(std::memory_order_relaxed), c.tx_bytes.load(std::memory_order_relaxed),
                   c.rx_packets.load(std::memory_order_relaxed), c.tx_packets.load(std::memory_order_relaxed)};
  }

  // Session start creates the runtime; without a session there is none to end.
  void shutdown() override {
    if (started_.load()) rt::shutdown();
  }

 private:
  std::atomic<bool> started_{false};
};

}  // namespace

std::shared_ptr<SessionControl> client_session_control() {
  // Session start runs the client engine's own task.
  static const bool installed = [] {
    client::SessionHooks h;
    h.engine = client::run_engine_thread;
    client::install_session_hooks(std::move(h));
    // The settings file may name another list or none; run_app reports a
    // broken file, and the public list stays the default.
    std::string url(client::kPublicBlocklistUrl);
    const auto settings = settings_from_environment();
    // An absent value keeps the public list, while an empty string in the settings leaves the
    // blocklist source unset.
    if (settings && settings->blocklist_url) url = *settings->blocklist_url;
    if (!url.empty()) client::set_blocklist_source(client::BlocklistSource{.url = std::move(url)});
    // Unreadable settings do not stop the set-up here; default ones take their place.
    configure_host_state(settings.value_or(AppSettings{}));
    // A run that was killed before its reset left its routing behind.
    (void)client::tun::undo_leftover_routing(*client::tun::process_route_system());
    return true;
  }();
  (void)installed;
  return std::make_shared<ClientSessionControl>();
}

int reset_network_leftovers() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "--reset changes the routing and needs root: sudo quillvane-vpn --reset\n");
    return 1;
  }
  auto settings = settings_from_environment();
  // Here a broken settings file ends the command, since falling back to the defaults could look in
  // the wrong state folder.
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 1;
  }
  configure_host_state(*settings);
  const auto out = client::tun::reset_leftover_routing(*client::tun::process_route_system());
  using client::tun::LeftoverKind;
  // Only the two outcomes that leave nothing to do return 0; the others return 1, so a calling
  // script can tell that work remains.
  switch (out.kind) {
    case LeftoverKind::None:
      std::printf("Nothing was left behind; any IPv6 kill-switch rules are gone.\n");
      return 0;
    case LeftoverKind::Undone:
      std::printf("The routing and DNS left by %s are undone.\n", out.detail.c_str());
      return 0;
    case LeftoverKind::OwnerRunning:
      std::printf("The routing belongs to %s; stop it first.\n", out.detail.c_str());
      return 1;
    case LeftoverKind::OtherNamespace:
      std::printf("The routing state belongs to %s; run --reset there.\n", out.detail.c_str());
      return 1;
    case LeftoverKind::Unreadable:
      std::printf("The routing state cannot be used (%s); the IPv6 kill-switch rules are gone, the default route "
                  "must be restored by hand.\n",
                  out.detail.c_str());
      return 1;
  }
  return 1;
}

}  // namespace qv::app
