/*
 * Reads the systemd watchdog time once at construction, then sends state notifications on request.
 */
#include "node/service.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace qv::node {

Service::Service() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = true;
    // Microseconds become half as many milliseconds, at least 1: 30000000 gives 15000.
    interval_ = std::chrono::milliseconds(std::max<uint64_t>(usec / 2000, 1));
  }
}

void Service::ready() { sd_notify(0, "READY=1"); }
void Service::stopping() { sd_notify(0, "STOPPING=1"); }

void Service::watchdog() {
  if (watchdog_) sd_notify(0, "WATCHDOG=1");
}

}  // namespace qv::node
