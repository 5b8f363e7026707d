// The program's entry: logging first, the level forced to "error", then the
// application, which returns only when its window has closed.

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
  return qv::app::run_app(std::move(args), qv::app::client_session_control());
}
