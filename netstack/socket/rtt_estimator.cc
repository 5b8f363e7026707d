/*
 * Derives the retransmission timeout of a TCP connection from measured round trips. One segment is
 * timed at once: on_send starts the clock on new data, on_ack turns it into a sample, and either
 * kind of retransmission throws it away. Timeouts double the value until a fresh sample recomputes
 * it.
 */
#include "netstack/socket/rtt_estimator.h"

#include <algorithm>

#include "tools/log/log.h"

namespace vastrel {

namespace {
constexpr std::string_view kRttTarget = "vastrel::socket::tcp";

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
}  // namespace

void RttEstimator::on_send(Instant now, SeqNumber end) {
  // Data at or below the highest end sent is a repeat and must not be timed.
  if (max_seq_sent && end <= *max_seq_sent) return;
  max_seq_sent = end;
  if (!timed_segment) {
    timed_segment = std::pair{now, end};
    QV_TRACE(kRttTarget, fmt::format("rtte: sampling at seq={}", end.value));
  }
}

void RttEstimator::on_ack(Instant now, SeqNumber ack) {
  if (!timed_segment || ack < timed_segment->second) return;
  const std::uint64_t sample = std::uint64_t(distance(now, timed_segment->first).total_millis());
  const std::uint64_t s = std::min<std::uint64_t>(sample, UINT32_MAX);
  latest_sample = std::uint32_t(s);
  if (have_measurements) {
    const std::uint64_t diff = srtt > s ? srtt - s : s - srtt;
    // The variance comes first because diff needs the old srtt. With srtt 100, rttvar 20 and a
    // sample of 140, diff is 40, rttvar becomes 25 and srtt 105.
    rttvar = std::uint32_t(std::min<std::uint64_t>(ceil_div(diff + 3ull * rttvar, 4), UINT32_MAX));
    srtt = std::uint32_t(std::min<std::uint64_t>(ceil_div(7ull * srtt + s, 8), UINT32_MAX));
  } else {
    have_measurements = true;
    srtt = std::uint32_t(s);
    rttvar = std::uint32_t(s / 2);
  }
  const std::uint64_t margin = std::max<std::uint64_t>(5, 4ull * rttvar);
  rto = std::uint32_t(std::clamp<std::uint64_t>(srtt + margin, kRtoMin, kRtoMax));
  rto_count = 0;
  QV_TRACE(kRttTarget, fmt::format("rtte: sample={} srtt={} rttvar={} rto={}", s, srtt, rttvar, rto));
  timed_segment.reset();
}

void RttEstimator::on_fast_retransmit() {
  if (timed_segment) {
    QV_TRACE(kRttTarget, "rtte: abort sampling due to retransmit");
    // After a resend, an acknowledgement could belong to either copy, so the sample would be
    // ambiguous.
    timed_segment.reset();
  }
}

void RttEstimator::on_retransmit() {
  if (timed_segment) {
    QV_TRACE(kRttTarget, "rtte: abort sampling due to retransmit");
    timed_segment.reset();
  }
  rto = std::min(2 * rto, kRtoMax);
  QV_TRACE(kRttTarget, fmt::format("rtte: doubling rto to {}", rto));
  ++rto_count;
  if (rto_count >= kMaxRetransmitsBeforeReset) {
    rto_count = 0;
    // The next sample then starts the averages afresh; until then the doubled rto stays in force.
    have_measurements = false;
    QV_TRACE(kRttTarget, "rtte: too many retransmissions, clearing srtt, rttvar.");
  }
}

}  // namespace vastrel
