// The program's entry: logging first, the level forced to "error", then the
// application, which returns only when its window has closed. With --reset
// it only undoes what a killed run left behind, without a window.

#include <string>
#include <vector>

#include "app/client_session_control.h"
#include "app/app_shell.h"
#include "app/run_app.h"
#include "tools/log/log.h"

int main(int argc, char** argv) {
  // First of all: a SIGTERM during a slow start still stops the program cleanly.
  qv::app::install_termination_watch();
  qv::log::init_logging();
  qv::log::logger().set_log_level("error");
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& a : args) {
    if (a == "--reset") return qv::app::reset_network_leftovers();
  }
  auto sessions = qv::app::client_session_control();
  const int status = qv::app::run_app(std::move(args), sessions);
  // The window and its session are gone; the engine's runtime goes now, while
  // everything its tasks may touch still exists, not somewhere in static
  // destruction.
  sessions->shutdown();
  return status;
}
