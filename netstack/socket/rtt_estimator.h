#pragma once
// Round-trip estimation for one TCP connection (RFC 6298 shape, millisecond
// units), timing one segment at a time. RTO stays within 1..60 s.

#include <cstdint>
#include <optional>
#include <utility>

#include "netstack/socket/context.h"
#include "netstack/wire/tcp.h"

namespace vastrel {

struct RttEstimator {
  static constexpr std::uint32_t kRtoMin = 1000;   // ms
  static constexpr std::uint32_t kRtoMax = 60000;  // ms
  static constexpr std::uint8_t kMaxRetransmitsBeforeReset = 3;

  std::optional<std::pair<Instant, SeqNumber>> timed_segment;  // (time sent, end seq)
  std::optional<std::uint32_t> latest_sample;                   // ms
  std::optional<SeqNumber> max_seq_sent;
  std::uint32_t srtt = 0;
  std::uint32_t rttvar = 0;
  std::uint32_t rto = kRtoMin;
  bool have_measurements = false;
  std::uint8_t rto_count = 0;

  // A segment ending at `end` was sent.
  void on_send(Instant now, SeqNumber end);
  // An acknowledgement arrived.
  void on_ack(Instant now, SeqNumber ack);
  // The retransmission timer (or fast retransmit) fired.
  void on_retransmit();
  // Fast retransmit: stops timing (the sample would be ambiguous) but keeps the RTO.
  void on_fast_retransmit();
  Duration rto_duration() const { return Duration::from_millis(rto); }
};

}  // namespace vastrel
