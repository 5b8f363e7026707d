#pragma once
// The datagram-leg supervisor's decisions, apart from its task: when to PING
// a quiet leg, when a silent or missing leg is rebuilt, which registered
// context a rebuild uses and how long failed rebuilds wait. Times are
// monotonic milliseconds handed in by the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "core/crypto/datagram_keys.h"
#include "core/net/connection/dgram_engine/client.h"

namespace qv::net {

struct SupervisorDecision {
  enum class Kind : uint8_t { Wait, Ping, Rebuild };
  Kind kind = Kind::Wait;
  int64_t silent_ms = -1;  // -1: no leg
  bool had_leg = false;
  uint32_t previous_failures = 0;
};

class SupervisorPolicy {
 public:
  SupervisorPolicy(DatagramSupervisorConfig config, uint64_t now_ms);

  // A wake-up from the registry, with the tokens it now holds. Only a token
  // that was not there at the last look clears the failure count and the
  // wait: the supervisor's own rebuild registers its context again, and that
  // refresh must not defeat the back-off.
  void on_wakeup(std::span<const crypto::LegToken> registry_tokens, uint64_t now_ms);

  // One health check. `leg_heartbeat`: none when the slot is empty, else the
  // leg's last heartbeat time (0 = never).
  SupervisorDecision check(uint64_t now_ms, std::optional<uint64_t> leg_heartbeat);

  // Index of the context to rebuild from, registry order (newest first).
  size_t pick_context(size_t count) const { return count == 0 ? 0 : failures_ % count; }
  // After a rebuild; returns the wait before the next one (0 when restored).
  rt::Millis on_rebuild_result(bool restored, uint64_t now_ms);

  uint32_t failures() const { return failures_; }
  uint64_t next_rebuild_at() const { return next_rebuild_at_; }

 private:
  DatagramSupervisorConfig config_;
  uint32_t failures_ = 0;
  uint64_t next_rebuild_at_;
  std::optional<uint64_t> no_leg_since_;
  std::set<crypto::LegToken> seen_tokens_;
};

}  // namespace qv::net
