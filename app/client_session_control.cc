#include "app/client_session_control.h"

#include "app/config.h"

#include <atomic>

#include "base/rt/runtime.h"
#include "client/net/dns/blocklist.h"
#include "client/net/engine/engine_task.h"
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
    started_.store(true);
    std::atomic<bool> flag(strong_privacy);
    return std::make_shared<Handle>(client::start_session(flag, std::move(r)));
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
    if (auto s = settings_from_environment(); s && s->blocklist_url) url = *s->blocklist_url;
    if (!url.empty()) client::set_blocklist_source(client::BlocklistSource{.url = std::move(url)});
    return true;
  }();
  (void)installed;
  return std::make_shared<ClientSessionControl>();
}

}  // namespace qv::app
