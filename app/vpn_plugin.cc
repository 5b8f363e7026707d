/*
 * Carries a page command from its parsed arguments to a running session, and reports that session
 * from a thread of its own. A start takes the `started` flag, puts the session in the slot under a
 * fresh id and spawns a loop that polls the engine once a tick. The id ties the two together:
 * whoever empties the slot sets it to 0, and the loop leaves when it no longer finds its own.
 * Where locks nest, the order is events_mu, then the slot's mu, then threads_mu_; taking them the
 * other way round could deadlock.
 */
#include "app/vpn_plugin.h"

#include <cstdio>

#include <fmt/format.h>

#include "client/net/socket_address.h"

namespace qv::app {

// States 0 and 3 both read as "idle", which makes the stats loop end the session. An unknown byte
// reads as "connecting", so it keeps the session alive.
std::string status_name(uint8_t s) {
  switch (s) {
    case 0: return "idle";
    case 1: return "connecting";
    case 2: return "connected";
    case 3: return "idle";
    default: return "connecting";
  }
}

DesktopVpn::DesktopVpn(App& app, std::shared_ptr<SessionControl> control, VpnTimings timings)
    : app_(app), control_(std::move(control)), timings_(timings), slot_(std::make_shared<SessionSlot>()) {}

// Joins the loops before the members they use are destroyed. The lock is dropped before the joins
// because stats_loop takes it once more to mark itself done.
DesktopVpn::~DesktopVpn() {
  {
    std::lock_guard lock(threads_mu_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& l : loops_) l.thread.join();
}

void DesktopVpn::set_current(uint64_t id) {
  {
    // The change is made under the mutex sleep_tick waits with, so it cannot fall between that
    // wait's test and its sleep and be missed.
    std::lock_guard lock(threads_mu_);
    current_ = id;
  }
  wake_.notify_all();
}

void DesktopVpn::reap_loops() {
  std::list<Loop> finished;
  {
    std::lock_guard lock(threads_mu_);
    for (auto it = loops_.begin(); it != loops_.end();) {
      // Taken before the splice, which moves the node into the other list; stepping on from `it`
      // afterwards would walk `finished`.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), loops_, it);
      it = next;
    }
  }
  // A done loop has nothing left to run but its return.
  for (auto& l : finished) l.thread.join();
}

// Callers hold events_mu, so a status goes out in step with the state change it tells of.
void DesktopVpn::emit_status(const std::string& status) { app_.emit("status-change", Json{{"status", status}}); }

// Expects the caller to have set `started`. The old session is cleared out first, then the new one
// is started and registered, and its loop comes last.
std::expected<void, std::string> DesktopVpn::start_vpn(TunnelConfig config, std::string ip, int32_t port,
                                                       std::string sni) {
  reap_loops();
  {
    std::lock_guard ev(events_mu);
    emit_status("connecting");
  }
  {
    std::lock_guard lock(slot_->mu);
    std::shared_ptr<Session> old = std::move(slot_->session);
    // Id 0 tells the old session's loop that the slot is no longer its own, so it ends without
    // reporting.
    slot_->id = 0;
    set_current(0);
    if (old) {
      std::fputs("--- [VPN] start_vpn при живой сессии — останавливаю предыдущую ---\n", stderr);
      control_->stop_session(*old);
      control_->release_session(std::move(old));
    }
  }
  StartRequest req;
  // An IPv6 node address is bracketed, or its port would read as part of it.
  req.remote_address = qv::client::join_host_port(ip, port);
  req.decoy_sni = std::move(sni);
  req.cache_path = ".";
  req.excluded_apps = std::move(config.excluded_apps);
  req.excluded_domains = std::move(config.excluded_domains);
  req.routed_cidrs = std::move(config.routed_cidrs);
  req.auth_token = std::move(config.auth_token);
  req.node_secret = std::move(config.node_secret);
  req.node_public_key = std::move(config.node_public_key);
  req.tunnel_mode = std::move(config.tunnel_mode);
  req.cipher_preference = std::move(config.cipher_preference);
  req.mesh_route_preference = std::move(config.mesh_route_preference);
  req.browser_profile_json = std::move(config.browser_profile_json);
  req.tunnel_legs = config.tunnel_legs;
  req.tcp_flow_idle_timeout_secs = config.tcp_flow_idle_timeout_secs;
  req.killswitch_enabled = config.killswitch_enabled;

  // Called with no lock held, so a status query is not blocked while the session starts; it finds
  // the slot empty and answers "idle".
  std::shared_ptr<Session> session = control_->start_session(config.strong_privacy, std::move(req));

  uint64_t id;
  std::string error;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->session) control_->release_session(std::move(slot_->session));
    slot_->session = std::move(session);
    // Ids count up from 1, so 0 stays free for "empty" and an old loop cannot take a later session
    // for its own.
    id = slot_->id = next_id_++;
  }
  {
    std::lock_guard lock(threads_mu_);
    // Set before the thread exists. Otherwise the loop's first waits would return at once and it
    // would poll without pause.
    current_ = id;
    // The destructor is walking loops_ by now, so nothing may be added to it.
    if (closing_) return {};
    try {
      // A list keeps its elements in place, so the pointer handed to the thread stays valid while
      // other loops come and go.
      Loop* loop = &loops_.emplace_back();
      try {
        // The loop marks itself done under threads_mu_, held here until the
        // thread object is in place.
        loop->thread = std::thread([this, id, loop] { stats_loop(id, loop); });
      } catch (...) {
        // The entry holds no running thread, and joining such an entry later would throw.
        loops_.pop_back();
        throw;
      }
      return {};
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Without its loop nobody would report or end this session: undo it; the
  // command fails, and the next start is accepted.
  std::shared_ptr<Session> lost;
  {
    std::lock_guard lock(slot_->mu);
    // A stop or shutdown may have taken the session meanwhile; then there is nothing left to undo
    // here.
    if (slot_->id == id) {
      lost = std::move(slot_->session);
      slot_->id = 0;
    }
  }
  set_current(0);
  if (lost) {
    control_->stop_session(*lost);
    control_->release_session(std::move(lost));
  }
  return std::unexpected("cannot start the session's status loop: " + error);
}

// Holds events_mu from emptying the slot to the "idle" event, so a newer start's "connecting"
// cannot come in between.
void DesktopVpn::stop_vpn() {
  {
    std::lock_guard ev(events_mu);
    std::lock_guard lock(slot_->mu);
    std::shared_ptr<Session> old = std::move(slot_->session);
    slot_->id = 0;
    set_current(0);
    // Nothing registered: nothing changed, so nothing to report.
    if (old) {
      control_->stop_session(*old);
      emit_status("idle");
      control_->release_session(std::move(old));
    }
  }
  // Joins just the loops already done. The one woken above may still be on its way out and then
  // waits for the next start or stop.
  reap_loops();
}

std::string DesktopVpn::check_actual_vpn_status() {
  std::lock_guard lock(slot_->mu);
  // The engine state belongs to no particular session, so it counts only while one is registered.
  if (!slot_->session) return "idle";
  return status_name(control_->engine_state());
}

// Sends no status event, unlike stop_vpn. A second call finds the slot empty and stops nothing.
void DesktopVpn::shutdown_session() {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(slot_->mu);
    old = std::move(slot_->session);
    slot_->id = 0;
  }
  set_current(0);
  if (old) {
    control_->stop_session(*old);
    control_->release_session(std::move(old));
  }
  started.store(false);
}

bool DesktopVpn::sleep_tick(uint64_t id) {
  std::unique_lock lock(threads_mu_);
  wake_.wait_for(lock, timings_.tick, [&] { return closing_ || current_ != id; });
  // Also true when the wait ended because `id` is no longer current; the loop then learns that
  // from the slot.
  return !closing_;
}

// Wraps the loop proper so that each of its return paths ends in the done mark, which lets
// reap_loops join it.
void DesktopVpn::stats_loop(uint64_t id, Loop* self) {
  run_stats_loop(id);
  std::lock_guard lock(threads_mu_);
  self->done = true;
}

void DesktopVpn::run_stats_loop(uint64_t id) {
  // start_vpn has already sent "connecting", so the loop starts from there and does not send it
  // twice.
  std::string last = "connecting";
  for (;;) {
    if (!sleep_tick(id)) return;
    {
      std::lock_guard lock(slot_->mu);
      // Checked before the engine is asked, since after a quick restart the state would be that of
      // the newer session.
      if (slot_->id != id) {
        std::fputs("--- [DEBUG] VPN Session ended. Stopping desktop stats loop. ---\n", stderr);
        return;
      }
    }
    std::string name = status_name(control_->engine_state());
    if (name == "idle") {
      // The session is over: empty the slot and clear the flag before the
      // page hears "idle", so a start it sends then is accepted.
      std::lock_guard ev(events_mu);
      {
        std::lock_guard lock(slot_->mu);
        // The slot was unlocked since the last check. Without a second look, a stop in between
        // would bring a second "idle", or a newer session would be released.
        if (slot_->id != id) return;
        control_->release_session(std::move(slot_->session));
        slot_->id = 0;
      }
      set_current(0);
      started.store(false);
      emit_status("idle");
      return;
    }
    // Reports changes only: ticks reading connecting, connected, connected give one event,
    // "connected".
    if (name != last) {
      std::lock_guard ev(events_mu);
      emit_status(name);
      last = name;
    }
    if (name == "connected") {
      Traffic t = control_->traffic();
      app_.emit("traffic-stats",
                Json{{"rxBytes", t.rx_bytes}, {"txBytes", t.tx_bytes}, {"rxPackets", t.rx_packets},
                     {"txPackets", t.tx_packets}});
    }
  }
}

namespace {

// Returns true once the command is answered, by resolve or reject, and false for a name it does
// not know.
bool handle(App& app, const Invocation& inv) {
  auto vpn = app.state<DesktopVpn>();
  const std::string& c = inv.name;
  if (c == "start_vpn") {
    auto config = arg(inv, "config", read_tunnel_config);
    if (!config) return inv.reject(config.error()), true;
    auto ip = arg(inv, "ip", read_string);
    if (!ip) return inv.reject(ip.error()), true;
    auto port = arg(inv, "port", [](const Json& v) { return read_integer(v, INT32_MIN, INT32_MAX, "i32"); });
    if (!port) return inv.reject(port.error()), true;
    auto sni = arg(inv, "sni", read_string);
    if (!sni) return inv.reject(sni.error()), true;
    auto profile = resolve_client_profile(config->client_profile);
    if (!profile) return inv.reject(profile.error()), true;
    // Replaces any profile text the page sent with the one resolved from the profile's name.
    config->browser_profile_json = std::move(*profile);
    bool expected = false;
    // Of two starts at once, one turns the flag from false to true. The other is answered with
    // null and leaves the session alone. Argument errors return above, before the flag is touched.
    if (!vpn->started.compare_exchange_strong(expected, true)) return inv.resolve(nullptr), true;
    auto started = vpn->start_vpn(std::move(*config), std::move(*ip), static_cast<int32_t>(*port), std::move(*sni));
    if (!started) {
      vpn->started.store(false);
      return inv.reject(started.error()), true;
    }
    inv.resolve(nullptr);
    return true;
  }
  if (c == "stop_vpn") {
    vpn->stop_vpn();
    // Cleared after the stop, so a start cannot be accepted while the old session is still being
    // taken down.
    vpn->started.store(false);
    inv.resolve(nullptr);
    return true;
  }
  if (c == "check_actual_vpn_status") {
    inv.resolve(Json{{"status", vpn->check_actual_vpn_status()}});
    return true;
  }
  if (c == "get_installed_apps") {
    inv.resolve(Json::array());
    return true;
  }
  if (c == "launch_app") {
    auto name = arg(inv, "packageName", read_string);
    // This and the commands below still check their arguments first, so a missing one gives an
    // argument error and not the fixed answer.
    if (!name) return inv.reject(name.error()), true;
    inv.resolve(nullptr);
    return true;
  }
  if (c == "open_telegram_deep_link") {
    auto url = arg(inv, "url", read_string);
    if (!url) return inv.reject(url.error()), true;
    inv.reject("open_telegram_deep_link доступна только на Android");
    return true;
  }
  if (c == "download_and_install_apk") {
    auto url = arg(inv, "url", read_string);
    if (!url) return inv.reject(url.error()), true;
    auto version = arg(inv, "version", read_string);
    if (!version) return inv.reject(version.error()), true;
    inv.reject("download_and_install_apk доступна только на Android");
    return true;
  }
  if (c == "fetch_latest_mobile_release") {
    inv.reject("fetch_latest_mobile_release доступна только на Android");
    return true;
  }
  return false;
}

}  // namespace

PluginSpec vpn_plugin(std::shared_ptr<SessionControl> control, VpnTimings timings) {
  PluginSpec p;
  p.name = "vpn";
  p.dispatcher = handle;
  p.setup = [control, timings](App& app, const Json&) {
    auto vpn = std::make_shared<DesktopVpn>(app, control, timings);
    app.manage<DesktopVpn>(vpn);
    // The hook holds a weak reference, so it does not keep the DesktopVpn alive once the app has
    // let go of it.
    std::weak_ptr<DesktopVpn> weak = vpn;
    app.add_exit_hook([weak] {
      if (auto v = weak.lock()) v->shutdown_session();
    });
  };
  return p;
}

}  // namespace qv::app
