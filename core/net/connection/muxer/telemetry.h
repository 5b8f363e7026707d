#pragma once
// Leg health check, the topology report, and a weak handle on a Muxer for
// the session's long-lived watchers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/rt/timings.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

// A weak reference to a Muxer's state; upgrading fails once the state, or
// the session's life, is gone. Holding one keeps nothing alive.
class WeakMuxer {
 public:
  WeakMuxer() = default;
  explicit WeakMuxer(const Muxer& m);
  std::optional<Muxer> upgrade() const;

 private:
  std::weak_ptr<MuxerState> state_;
};

struct HealthCheckTimings {
  rt::Millis round{10'000};
  rt::Millis fresh_heartbeat{45'000};
  rt::Millis probe_timeout{20'000};
};

// "512 B", "1.50 KB", "1.00 MB", "1.00 GB".
std::string format_bytes_human(uint64_t n);

// The multi-line picture of the session (without the leading newline).
std::string topology_report(const Muxer& m);

// Probes every TCP leg each round and evicts the ones that do not answer.
asio::awaitable<void> leg_health_check_task(WeakMuxer m, HealthCheckTimings timings = {});

}  // namespace qv::net
