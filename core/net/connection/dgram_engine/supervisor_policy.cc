/*
 * Turns a heartbeat time, or its absence, into Wait, Ping or Rebuild. check() only proposes a
 * rebuild; the caller performs it and reports through on_rebuild_result(), which sets the
 * back-off, while on_wakeup() can lift it. The state has no lock, so calls must not overlap.
 */
#include "core/net/connection/dgram_engine/supervisor_policy.h"

namespace qv::net {

namespace {
constexpr rt::Millis kEmptyBackoffWait{300'000};
uint64_t ms(rt::Millis d) { return static_cast<uint64_t>(d.count()); }
}  // namespace

SupervisorPolicy::SupervisorPolicy(DatagramSupervisorConfig config, uint64_t now_ms)
    : config_(std::move(config)), next_rebuild_at_(now_ms) {}

void SupervisorPolicy::on_wakeup(std::span<const crypto::LegToken> registry_tokens, uint64_t now_ms) {
  bool fresh = false;
  std::set<crypto::LegToken> now_seen(registry_tokens.begin(), registry_tokens.end());
  for (const auto& t : now_seen) fresh = fresh || !seen_tokens_.contains(t);
  // Replaced, not merged: a token that leaves and later returns counts as fresh.
  seen_tokens_ = std::move(now_seen);
  if (fresh) {
    failures_ = 0;
    next_rebuild_at_ = now_ms;
  }
}

SupervisorDecision SupervisorPolicy::check(uint64_t now_ms, std::optional<uint64_t> leg_heartbeat) {
  SupervisorDecision d;
  d.previous_failures = failures_;
  if (leg_heartbeat) {
    no_leg_since_.reset();
    d.had_leg = true;
    // A heartbeat later than now_ms gives 0, as the unsigned subtraction would otherwise wrap to a
    // huge silence.
    d.silent_ms = *leg_heartbeat == 0 || now_ms < *leg_heartbeat ? 0 : static_cast<int64_t>(now_ms - *leg_heartbeat);
    const auto silence = static_cast<uint64_t>(d.silent_ms);
    if (silence < ms(config_.ping_after)) {
      failures_ = 0;
      d.previous_failures = 0;
      return d;
    }
    if (silence < ms(config_.dead_after)) {
      d.kind = SupervisorDecision::Kind::Ping;
      return d;
    }
  } else {
    // The grace runs from the first check that finds no leg.
    if (!no_leg_since_) no_leg_since_ = now_ms;
    if (now_ms - *no_leg_since_ < ms(config_.no_leg_grace)) return d;
  }
  if (now_ms >= next_rebuild_at_) d.kind = SupervisorDecision::Kind::Rebuild;
  return d;
}

rt::Millis SupervisorPolicy::on_rebuild_result(bool restored, uint64_t now_ms) {
  if (restored) {
    failures_ = 0;
    no_leg_since_.reset();
    next_rebuild_at_ = now_ms;
    return rt::Millis{0};
  }
  // Indexed before the increment, so the first failure takes entry 0; past the end, the last entry
  // repeats.
  const rt::Millis wait = config_.backoff.empty()
                              ? kEmptyBackoffWait
                              : config_.backoff[std::min<size_t>(failures_, config_.backoff.size() - 1)];
  ++failures_;
  next_rebuild_at_ = now_ms + ms(wait);
  return wait;
}

}  // namespace qv::net
