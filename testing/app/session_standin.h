#pragma once
// A stand-in for the client's session control: the test sets the engine
// state and the traffic counters and sees every start, stop and release.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/session_control.h"

namespace qv::testing {

class StandinSession : public app::Session {
 public:
  explicit StandinSession(app::StartRequest r, int n) : request(std::move(r)), number(n) {}
  app::StartRequest request;
  int number;
};

class SessionStandin : public app::SessionControl {
 public:
  std::shared_ptr<app::Session> start_session(bool strong_privacy, app::StartRequest request) override {
    std::lock_guard lock(mu);
    strong_privacy_flags.push_back(strong_privacy);
    requests.push_back(request);
    // The state a real start reaches at once: Connecting, or Failed when the
    // test says so.
    state.store(fail_next_start ? 3 : 1);
    fail_next_start = false;
    auto s = std::make_shared<StandinSession>(std::move(request), ++starts);
    log.push_back("start " + std::to_string(s->number));
    return s;
  }
  void stop_session(app::Session& s) override {
    std::lock_guard lock(mu);
    log.push_back("stop " + std::to_string(static_cast<StandinSession&>(s).number));
    state.store(0);
  }
  void release_session(std::shared_ptr<app::Session> s) override {
    // A slow routing reset, to widen the window between releasing and what follows.
    if (release_delay.count() > 0) std::this_thread::sleep_for(release_delay);
    std::lock_guard lock(mu);
    if (s) log.push_back("release " + std::to_string(static_cast<StandinSession&>(*s).number));
  }
  uint8_t engine_state() override { return state.load(); }
  app::Traffic traffic() override {
    return app::Traffic{rx_bytes.load(), tx_bytes.load(), rx_packets.load(), tx_packets.load()};
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu);
    return log;
  }

  std::mutex mu;
  std::vector<std::string> log;
  std::vector<bool> strong_privacy_flags;
  std::vector<app::StartRequest> requests;
  int starts = 0;
  bool fail_next_start = false;
  std::atomic<uint8_t> state{0};
  std::chrono::milliseconds release_delay{0};
  std::atomic<uint64_t> rx_bytes{0}, tx_bytes{0}, rx_packets{0}, tx_packets{0};
};

}  // namespace qv::testing
