/*
 * Implements the congestion controller interface with fixed answers and empty handlers: acks,
 * timeouts, duplicate acks and segment size changes leave nothing behind, and the class adds no
 * state of its own.
 */
#pragma once
// No congestion control: unlimited window, no pacing.

#include "netstack/congestion/arith.h"
#include "netstack/congestion/controller.h"

namespace vastrel {

class NoControl final : public CongestionController {
 public:
  // The limit is the largest value, so taking the minimum with some other limit yields that other
  // one.
  std::uint64_t congestion_window() const override { return congestion_arith::kU64Max; }
  void note_remote_window(std::uint64_t) override {}
  void on_ack(Instant, std::uint64_t, const RttEstimator&) override {}
  void on_ack_with_sample(Instant, std::uint64_t, const RttEstimator&,
                          const AckSample&) override {}
  std::uint64_t pacing_rate() const override { return 0; }
  std::uint64_t bdp_estimate() const override { return 0; }
  std::string diagnostic_text() const override { return {}; }
  void on_retransmit_timeout(Instant) override {}
  void on_duplicate_ack(Instant) override {}
  void before_transmit(Instant) override {}
  void after_transmit(Instant, std::uint64_t) override {}
  void set_mss(std::uint64_t) override {}
};

}  // namespace vastrel
