/*
 * Drives the policy with hand-made times, so no clock, task or network is involved. Most expected
 * numbers rest on default_supervisor_config(), so changing those defaults means changing these
 * cases too.
 */
#include "core/net/connection/dgram_engine/supervisor_policy.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

using Decision = SupervisorDecision::Kind;
using namespace std::chrono_literals;

crypto::LegToken token(uint8_t b) {
  crypto::LegToken t{};
  t.fill(b);
  return t;
}

TEST(SupervisorPolicy, SilenceDecidesBetweenNothingPingAndRebuild) {
  const uint64_t t0 = 1'000'000;
  SupervisorPolicy p(default_supervisor_config(), t0);
  struct Case {
    uint64_t silence;
    Decision kind;
  };
  // Values on both sides of each limit: 7,999 waits and 8,000 pings, 19,999 pings and 20,000
  // rebuilds. No rebuild result is reported between cases, so back-off never interferes.
  for (const Case& c : {Case{0, Decision::Wait}, Case{7'999, Decision::Wait}, Case{8'000, Decision::Ping},
                        Case{10'000, Decision::Ping}, Case{19'999, Decision::Ping}, Case{20'000, Decision::Rebuild},
                        Case{60'000, Decision::Rebuild}}) {
    const auto d = p.check(t0 + c.silence, t0);
    EXPECT_EQ(d.kind, c.kind) << c.silence;
    EXPECT_TRUE(d.had_leg);
    EXPECT_EQ(d.silent_ms, static_cast<int64_t>(c.silence));
  }
  // A heartbeat never set counts as no silence.
  EXPECT_EQ(p.check(t0 + 50'000, 0).kind, Decision::Wait);
}

TEST(SupervisorPolicy, MissingLegIsBuiltAfterTheGrace) {
  const uint64_t t0 = 500;
  SupervisorPolicy p(default_supervisor_config(), t0);
  EXPECT_EQ(p.check(t0 + 3'000, std::nullopt).kind, Decision::Wait);  // first sight of the empty slot
  // The grace began at t0 + 3,000, so 9,999 ms have passed here and the full 10,000 at the next
  // check.
  EXPECT_EQ(p.check(t0 + 12'999, std::nullopt).kind, Decision::Wait);
  const auto d = p.check(t0 + 13'000, std::nullopt);
  EXPECT_EQ(d.kind, Decision::Rebuild);
  EXPECT_EQ(d.silent_ms, -1);
  EXPECT_FALSE(d.had_leg);
  // A leg showing up forgets the empty time.
  EXPECT_EQ(p.check(t0 + 14'000, t0 + 14'000).kind, Decision::Wait);
  // Had the old start been kept, 12,000 ms would have passed and this would be a Rebuild.
  EXPECT_EQ(p.check(t0 + 15'000, std::nullopt).kind, Decision::Wait);
}

TEST(SupervisorPolicy, FailedRebuildsBackOffAndRotateContexts) {
  uint64_t now = 10'000;
  SupervisorPolicy p(default_supervisor_config(), now);
  const crypto::LegToken tokens[] = {token(1), token(2)};
  p.on_wakeup(tokens, now);
  std::vector<rt::Millis> waits;
  std::vector<size_t> picked;
  for (int i = 0; i < 6; ++i) {
    // Round 0 only starts the grace. Later rounds begin exactly at next_rebuild_at_, which already
    // allows a rebuild.
    ASSERT_EQ(p.check(now, std::nullopt).kind, i == 0 ? Decision::Wait : Decision::Rebuild);
    if (i == 0) {
      now += 10'000;
      ASSERT_EQ(p.check(now, std::nullopt).kind, Decision::Rebuild);
    }
    // Picked before the result is reported, since the failure count selects the context: 0 % 2,
    // then 1 % 2, and so on.
    picked.push_back(p.pick_context(2));
    const rt::Millis wait = p.on_rebuild_result(false, now);
    waits.push_back(wait);
    // The supervisor's own rebuild refreshes a known token: no reset.
    p.on_wakeup(tokens, now);
    // One millisecond before the wait ends, still held back.
    EXPECT_EQ(p.check(now + static_cast<uint64_t>(wait.count()) - 1, std::nullopt).kind, Decision::Wait);
    now += static_cast<uint64_t>(wait.count());
  }
  EXPECT_EQ(waits, (std::vector<rt::Millis>{5s, 15s, 45s, 135s, 300s, 300s}));
  EXPECT_EQ(picked, (std::vector<size_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(p.failures(), 6u);

  // A new token (a TCP leg's reconnect) clears the count and the wait.
  const crypto::LegToken with_new[] = {token(3), token(1)};
  // Token 3 is the fresh one; token 2 dropping out has no effect on the count.
  p.on_wakeup(with_new, now + 1);
  EXPECT_EQ(p.failures(), 0u);
  EXPECT_EQ(p.next_rebuild_at(), now + 1);
  // No new grace is needed, because the slot has been empty since the first round.
  EXPECT_EQ(p.check(now + 1, std::nullopt).kind, Decision::Rebuild);

  // Restored: count back to 0, a healthy leg keeps it there.
  p.on_rebuild_result(false, now + 1);
  EXPECT_EQ(p.on_rebuild_result(true, now + 2), 0ms);
  EXPECT_EQ(p.failures(), 0u);
}

TEST(SupervisorPolicy, QuietLegResetsFailuresAndEmptyBackoffWaitsFiveMinutes) {
  DatagramSupervisorConfig config = default_supervisor_config();
  config.backoff.clear();
  SupervisorPolicy p(config, 0);
  EXPECT_EQ(p.on_rebuild_result(false, 100), 300s);
  EXPECT_EQ(p.failures(), 1u);
  // Silence is 0 here, so the check itself clears the failure before the count is copied out.
  EXPECT_EQ(p.check(200, 200).previous_failures, 0u);
  EXPECT_EQ(p.failures(), 0u);
}

}  // namespace
}  // namespace qv::net
