// The desktop program without its window, for lab tests: the program's own
// session control (its settings, and the undo of a routing a killed run left
// behind, on first use) and one session through it. Its legs are never
// started, so nothing leaves the test's namespaces; the engine, its DNS, the
// routing, the kill switch and the system resolver are the product's.
//   qv_lab_client REMOTE [--killswitch]
// Prints "ready" once the start-up is done; a line "connect" on standard
// input starts the session, and "connected" follows when the engine runs; a
// line "stop" (or the input's end) then stops and releases the session,
// prints "stopped" and exits 0.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "app/client_session_control.h"
#include "client/net/engine/engine_task.h"
#include "tools/log/log.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qv_lab_client REMOTE [--killswitch]\n");
    return 2;
  }
  qv::log::init_logging();
  auto control = qv::app::client_session_control();
  qv::client::EngineTaskHooks hooks;
  hooks.spawn_session_tasks = [](qv::client::SessionTaskArgs) {};
  qv::client::install_engine_task_hooks(std::move(hooks));
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line) || line != "connect") return 0;

  qv::app::StartRequest request;
  request.remote_address = argv[1];
  request.decoy_sni = "lab.test";
  request.killswitch_enabled = argc > 2 && std::string(argv[2]) == "--killswitch";
  auto session = control->start_session(false, std::move(request));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (control->engine_state() != static_cast<uint8_t>(qv::app::EngineStateByte::Connected)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the engine did not come up (state %u)\n", control->engine_state());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("connected\n");
  std::fflush(stdout);

  while (std::getline(std::cin, line) && line != "stop") {
  }
  control->stop_session(*session);
  control->release_session(std::move(session));
  std::printf("stopped\n");
  std::fflush(stdout);
  control->shutdown();
  return 0;
}
