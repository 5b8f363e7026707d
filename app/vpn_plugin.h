#pragma once
// The "vpn" plugin: the page's start, stop and status commands over the
// client's session control, and the per-session stats loop that reports
// "status-change" and "traffic-stats".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_shell.h"
#include "app/session_control.h"
#include "app/tunnel_config.h"

namespace qv::app {

struct SessionSlot {
  std::mutex mu;
  std::shared_ptr<Session> session;
  uint64_t id = 0;  // which start stored it; 0 when empty
};

struct VpnTimings {
  std::chrono::milliseconds tick{1000};
};

// "idle", "connecting" or "connected" for an engine state byte.
std::string status_name(uint8_t engine_state);

class DesktopVpn {
 public:
  DesktopVpn(App& app, std::shared_ptr<SessionControl> control, VpnTimings timings);
  ~DesktopVpn();

  // The started flag: set from false to true by an accepted start.
  std::atomic<bool> started{false};

  // Fails only when the session's stats loop cannot be started; the session
  // is stopped and released again then.
  std::expected<void, std::string> start_vpn(TunnelConfig config, std::string ip, int32_t port, std::string sni);
  void stop_vpn();
  std::string check_actual_vpn_status();
  // Stops and releases a live session (window closed, exit, restart, signal).
  void shutdown_session();

  const std::shared_ptr<SessionSlot>& slot() const { return slot_; }

  // Serialises status events with the state changes behind them, so that
  // "idle" from a stats loop never follows a newer start's "connecting".
  std::mutex events_mu;

 private:
  struct Loop {
    std::thread thread;
    bool done = false;  // set under threads_mu_ as the loop returns
  };

  void stats_loop(uint64_t id, Loop* self);
  void run_stats_loop(uint64_t id);
  void emit_status(const std::string& status);
  // Sleeps one tick; false when the plugin closes or the loop's session has
  // left the slot meanwhile.
  bool sleep_tick(uint64_t id);
  // Marks the slot's session as `id` (0: none) and wakes the loops, so a
  // loop whose session left ends now rather than at its next tick.
  void set_current(uint64_t id);
  // Joins the loops that have returned. Called without threads_mu_ held.
  void reap_loops();

  App& app_;
  std::shared_ptr<SessionControl> control_;
  VpnTimings timings_;
  std::shared_ptr<SessionSlot> slot_;
  uint64_t next_id_ = 1;

  std::mutex threads_mu_;
  std::condition_variable wake_;
  bool closing_ = false;
  uint64_t current_ = 0;  // the slot's session id, as the loops see it
  // One per accepted start; a returned loop is joined at the next start or
  // stop, so neither threads nor their stacks pile up over many sessions.
  std::list<Loop> loops_;
};

// The plugin registered as "vpn"; its set-up makes the DesktopVpn managed state.
PluginSpec vpn_plugin(std::shared_ptr<SessionControl> control, VpnTimings timings = {});

}  // namespace qv::app
