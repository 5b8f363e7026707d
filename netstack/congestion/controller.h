#pragma once
// The interface a TCP socket uses to talk to its congestion controller. Times
// are points of the interface clock, sizes bytes, rates bytes per second.

#include <cstdint>
#include <optional>
#include <string>

#include "netstack/socket/time.h"

namespace vastrel {

// The socket's round-trip estimator. Controllers are handed it on every ACK but
// none of the current ones reads it, so the interface needs only its name.
struct RttEstimator;

// Delivery-rate sample built by the socket for an ACK of new data.
struct AckSample {
  std::optional<std::uint64_t> rtt;  // whole microseconds
  std::uint64_t delivery_rate = 0;   // bytes per second
  std::uint64_t interval = 0;        // microseconds, at least 20 when set
  std::uint64_t reserved0 = 0;       // always 0
  std::uint64_t reserved1 = 0;       // always 0
  bool app_limited = false;
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // Cap on new data in flight; all ones means unlimited.
  virtual std::uint64_t congestion_window() const = 0;
  virtual void note_remote_window(std::uint64_t window) = 0;
  // An acceptable ACK that acknowledges no new data (len 0).
  virtual void on_ack(Instant now, std::uint64_t len, const RttEstimator& rtt) = 0;
  // An ACK of new data, after its rate sample was built.
  virtual void on_ack_with_sample(Instant now, std::uint64_t len, const RttEstimator& rtt,
                                  const AckSample& sample) = 0;
  // 0 = no pacing.
  virtual std::uint64_t pacing_rate() const = 0;
  // Bandwidth-delay product; 0 = unknown.
  virtual std::uint64_t bdp_estimate() const = 0;
  virtual std::string diagnostic_text() const = 0;
  virtual void on_retransmit_timeout(Instant now) = 0;
  virtual void on_duplicate_ack(Instant now) = 0;
  virtual void before_transmit(Instant now) = 0;
  // `len` is the sequence space sent (payload plus SYN/FIN).
  virtual void after_transmit(Instant now, std::uint64_t len) = 0;
  virtual void set_mss(std::uint64_t mss) = 0;
};

}  // namespace vastrel
