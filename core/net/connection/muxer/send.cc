#include "core/net/connection/muxer/send.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/credit.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/positions.h"
#include "core/net/connection/muxer/scheduling.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/observability/diagnostics.h"
#include "tools/log/log.h"

namespace qv::net {
namespace {

// The cost-based choice over the snapshot entries that `usable` accepts:
// excluded and carrier legs are skipped while others remain. With
// `off_own_worker`, of the legs that cost about the same those whose writer
// runs on another worker than the caller's go first.
template <class Usable>
std::optional<LegEntry> choose_leg(const Muxer& m, std::optional<uint32_t> exclude, bool avoid_carrier,
                                   Usable&& usable, bool off_own_worker = false) {
  auto snap = load_leg_snapshot(*m.active_legs);
  std::vector<const LegEntry*> all;
  for (const auto& l : *snap) {
    if (usable(l)) all.push_back(&l);
  }
  if (all.empty()) return std::nullopt;
  // Ids widened to 64 bits with -1 for "none" (g++ 12 misreads optionals here).
  const auto widen = [](std::optional<uint32_t> id) { return id ? static_cast<int64_t>(*id) : int64_t{-1}; };
  const int64_t carrier = avoid_carrier ? widen(carrier_leg_id(*snap)) : -1;
  const int64_t excluded = widen(exclude);
  const auto is = [](int64_t id, uint32_t leg) { return id == static_cast<int64_t>(leg); };
  std::vector<const LegEntry*> cands;
  for (const LegEntry* l : all) {
    if (!is(excluded, l->leg_id) && !is(carrier, l->leg_id)) cands.push_back(l);
  }
  if (cands.empty()) {
    for (const LegEntry* l : all) {
      if (!is(carrier, l->leg_id)) cands.push_back(l);
    }
  }
  if (cands.empty()) cands = all;
  std::vector<double> costs;
  double min_cost = std::numeric_limits<double>::infinity();
  for (const LegEntry* l : cands) {
    costs.push_back(leg_cost(*l));
    if (!std::isnan(costs.back())) min_cost = std::min(min_cost, costs.back());
  }
  std::vector<const LegEntry*> eligible;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (costs[i] <= 2 * min_cost) eligible.push_back(cands[i]);
  }
  if (eligible.empty()) return std::nullopt;
  const auto self = rt::current_worker();
  if (off_own_worker && self && eligible.size() > 1) {
    std::vector<const LegEntry*> elsewhere;
    for (const LegEntry* l : eligible) {
      if (l->worker != static_cast<int>(*self)) elsewhere.push_back(l);
    }
    if (!elsewhere.empty()) eligible = std::move(elsewhere);
  }
  const uint32_t c = m.leg_cursor->fetch_add(1, std::memory_order_relaxed);
  return *eligible[c % eligible.size()];
}

// Data queues this call found closed: never chosen again by the same call.
struct FailedQueues {
  std::vector<LegSender> queues;
  bool contains(const LegEntry& l) const {
    return std::any_of(queues.begin(), queues.end(), [&](const LegSender& q) { return q.same_channel(l.data); });
  }
};

// pick_stream_leg, passing over the legs this call already found closed.
// A stream is pinned to its leg by its first frame, sent from the task that
// owns its socket (on a node the target's, whose replies are the stream's
// bulk): a leg on another worker seals and writes them while that task
// reads the next, where on one worker the two would share a core.
std::optional<LegEntry> pick_data_leg(const Muxer& m, uint32_t stream_id, const FailedQueues& failed) {
  if (auto assigned = m.stream_legs->get(stream_id)) {
    if (auto leg = m.legs->get(*assigned); leg && !failed.contains(*leg)) return leg;
  }
  auto leg = choose_leg(m, std::nullopt, true, [&](const LegEntry& l) { return !failed.contains(l); }, true);
  if (leg) m.stream_legs->insert_or_assign(stream_id, leg->leg_id);
  return leg;
}

// The UDP scheduler decides; a leg whose queue this call already found
// closed is passed over for the stream's usual choice.
std::optional<LegEntry> choose_udp_data_leg(const Muxer& m, uint32_t stream_id, uint64_t len,
                                            const FailedQueues& failed) {
  auto leg = schedule_udp_datagram(m, stream_id, len);
  if (leg && failed.contains(*leg)) return pick_data_leg(m, stream_id, failed);
  return leg;
}

using quvo::FrameType;
using quvo::OutboundFrame;
using SendResult = std::expected<void, TunnelError>;

constexpr std::string_view kSendTarget = "quillvane_core::net::connection::muxer::send";

enum class FrameClass { StreamData, Connect, Critical, NonCritical };

FrameClass classify(FrameType t) {
  if (opens_stream(t)) return FrameClass::Connect;
  switch (t) {
    case FrameType::Data:
    case FrameType::UdpData:
    case FrameType::PosData:
      return FrameClass::StreamData;
    case FrameType::Close:
    case FrameType::Heartbeat:
    case FrameType::Credit:
    case FrameType::PosClose:
    case FrameType::PosAck:
      return FrameClass::Critical;
    case FrameType::Diag:
    case FrameType::Cover:
    case FrameType::PeerGossip:
      return FrameClass::NonCritical;
    default:
      break;
  }
  return FrameClass::NonCritical;
}

bool is_udp_connect(FrameType t) {
  return t == FrameType::UdpConnect || t == FrameType::SecureUdpConnect || t == FrameType::MeshOnionUdpConnect;
}

void account_bytes(const Muxer& m, const LegEntry& leg, uint32_t stream_id, uint64_t len) {
  leg.stats->tx_bytes.fetch_add(len, std::memory_order_relaxed);
  m.streams->with_shared(stream_id,
                         [&](const StreamEntry& e) { e.counters->sent_bytes.fetch_add(len, std::memory_order_relaxed); });
}

// The queued bytes of a frame on its way into a data queue: counted before
// the frame can reach the writer (which takes them off once it is written)
// and given back on every way out that leaves the frame outside the queue: a
// closed queue, or a send abandoned while it waits for room.
class QueuedBytes {
 public:
  QueuedBytes(std::shared_ptr<LegStats> stats, uint64_t len) : stats_(std::move(stats)), len_(len) {
    add_queued_bytes(*stats_, len_);
  }
  ~QueuedBytes() {
    if (stats_) sub_queued_bytes(*stats_, len_);
  }
  QueuedBytes(const QueuedBytes&) = delete;
  QueuedBytes& operator=(const QueuedBytes&) = delete;
  // The frame is in the queue: the writer takes the bytes off.
  void keep() { stats_.reset(); }

 private:
  std::shared_ptr<LegStats> stats_;
  uint64_t len_;
};

void set_first_send(CreditRecord& c) {
  uint64_t expected = 0;
  c.first_send_ms.compare_exchange_strong(expected, wall_ms_stored(), std::memory_order_relaxed);
}

// Picks a leg for the stream, waiting first while the stream is moving off a
// dead leg. A move that starts between the wait and the pick is seen after
// the pick (the mover marks before it removes the leg), and the pick is
// made again once the move is over. A requeue (`passing`) waits only behind
// the legs that left after its own (`from`) and hold the stream; one that
// takes it after the pick finds this frame in its queue, or its queue closed
// and the pick made again.
// Positioned streams keep no order on the sending side (positions.h).
bool keeps_leg_order(const Muxer& m, uint32_t stream_id) {
  return !positions_agreed(m) || !is_positioned(m, stream_id);
}

template <class Pick>
asio::awaitable<std::optional<LegEntry>> pick_in_order(const Muxer& m, uint32_t stream_id, bool passing,
                                                       const LegStats* from, Pick pick) {
  if (!keeps_leg_order(m, stream_id)) co_return pick();
  for (;;) {
    if (!passing) {
      co_await wait_stream_placed(m, stream_id);
    } else if (from) {
      co_await wait_later_holders(m, stream_id, *from);
    }
    auto leg = pick();
    if (passing || !leg || !is_stream_moving(m, stream_id)) co_return leg;
  }
}

asio::awaitable<SendResult> send_control(const Muxer& m, OutboundFrame frame, FrameClass cls, bool passing,
                                         const LegStats* from);
asio::awaitable<SendResult> admit_connect(const Muxer& m, OutboundFrame frame, LegEntry first);
asio::awaitable<SendResult> send_stream_data(const Muxer& m, OutboundFrame frame, bool passing, const LegStats* from);

// A stream's Close that found no leg goes out once one is there, unless the
// stream is cut meanwhile (its reset tells the peer); the session's end
// drops it.
asio::awaitable<void> close_once_a_leg_is_back(Muxer m, uint32_t stream_id, Bytes payload) {
  const bool reset = payload.as_string_view() == kStreamResetText;
  for (;;) {
    // The leg first: a cut that came while no leg was there is seen then.
    const bool leg_back = !load_leg_snapshot(*m.active_legs)->empty();
    if (!reset && is_stream_cut(m, stream_id)) co_return;
    if (leg_back) {
      OutboundFrame f{.stream_id = stream_id, .frame_type = FrameType::Close, .payload = payload};
      if (co_await send_control(m, std::move(f), FrameClass::Critical, false, nullptr)) co_return;
    }
    co_await rt::sleep_for(m.timings->reaper_tick / 10);
  }
}

asio::awaitable<SendResult> send_with(Muxer m, OutboundFrame frame, bool passing, const LegStats* from) {
  const uint32_t stream_id = frame.stream_id;
  const FrameType type = frame.frame_type;
  const uint64_t len = frame.payload.size();
  // A stream cut for lost order sends no more bytes: the peer would take
  // them in behind the hole before the reset reaches it.
  if (type == FrameType::Data && is_stream_cut(m, stream_id)) co_return std::unexpected(leg_closed());
  // Nor its finishing Close: the peer would end the stream there as whole,
  // short of the lost bytes, ahead of the reset that tells it the truth.
  if (type == FrameType::Close && frame.payload.as_string_view() != kStreamResetText && is_stream_cut(m, stream_id)) {
    co_return std::unexpected(leg_closed());
  }
  // A dead leg's UdpData was counted when first sent.
  if (type == FrameType::UdpData && !passing) {
    if (auto c = m.credits->get(stream_id)) {
      (*c)->udp_sent.fetch_add(len, std::memory_order_relaxed);
      set_first_send(**c);
    }
  }
  if (!passing && positions_agreed(m)) {
    if (type == FrameType::Connect || type == FrameType::SecureConnect) {
      // The stream carries positions from its CONNECT on.
      std::vector<uint8_t> wrapped(1 + len);
      wrapped[0] = static_cast<uint8_t>(type);
      if (len) std::memcpy(wrapped.data() + 1, frame.payload.data(), len);
      Bytes payload(std::move(wrapped));
      open_positions(m, stream_id, payload);
      frame = OutboundFrame{.stream_id = stream_id, .frame_type = FrameType::PosConnect, .payload = std::move(payload)};
      co_return co_await send_control(m, std::move(frame), FrameClass::Connect, false, nullptr);
    }
    if (type == FrameType::Data && is_positioned(m, stream_id)) {
      co_await credit_gate(m, stream_id);
      PlaceFrame place = [m](OutboundFrame f) -> asio::awaitable<bool> {
        auto r = co_await send_stream_data(m, std::move(f), false, nullptr);
        co_return r.has_value();
      };
      co_return co_await send_positioned_data(m, stream_id, std::move(frame.payload), std::move(place));
    }
    if (type == FrameType::Close && is_positioned(m, stream_id)) {
      if (frame.payload.as_string_view() == kStreamResetText) {
        forget_positions(m, stream_id, true);
      } else {
        auto sent = co_await send_control(m, positioned_close(m, stream_id), FrameClass::Critical, false, nullptr);
        // Kept: the resender sends it once a leg is there.
        if (!sent) resend_positioned(m, {stream_id});
        co_return SendResult{};
      }
    }
  }
  // Dropped for want of a leg, a stream's Close would leave the peer's end
  // waiting for ever: it is kept until a leg is back.
  if (type == FrameType::Close && stream_id != 0 && !passing) {
    Bytes payload = frame.payload;
    auto sent = co_await send_control(m, std::move(frame), FrameClass::Critical, false, nullptr);
    if (sent || m.session_stop.is_cancelled() || rt::detail::runtime_stopping()) co_return sent;
    rt::spawn_detached(close_once_a_leg_is_back(internal_copy(m), stream_id, std::move(payload)), m.session_stop);
    co_return SendResult{};
  }
  // A dead leg's Data passed the gate and was counted when first queued.
  if (type == FrameType::Data && !passing) co_await credit_gate(m, stream_id);
  const FrameClass cls = classify(type);
  if (cls == FrameClass::StreamData) co_return co_await send_stream_data(m, std::move(frame), passing, from);
  co_return co_await send_control(m, std::move(frame), cls, passing, from);
}

asio::awaitable<SendResult> send_control(const Muxer& m, OutboundFrame frame, FrameClass cls, bool passing,
                                         const LegStats* from) {
  const uint32_t stream_id = frame.stream_id;
  const FrameType type = frame.frame_type;
  const uint64_t len = frame.payload.size();
  // Named, not a temporary inside co_await (g++ 12 destroys those twice).
  auto choose = [&] {
    return is_udp_connect(type) ? pick_udp_connect_leg(m, stream_id) : pick_stream_leg(m, stream_id);
  };
  auto leg = co_await pick_in_order(m, stream_id, passing, from, choose);
  if (!leg) co_return std::unexpected(no_active_legs());
  if (cls == FrameClass::Connect) co_return co_await admit_connect(m, std::move(frame), std::move(*leg));
  if (cls == FrameClass::Critical) {
    // A leg that leaves while the frame waits for room hands the frame to
    // another leg, as stream data does: a lost Close or Credit would leave
    // the stream hanging at the far end.
    for (;;) {
      auto sent = co_await leg->control.send(std::move(frame));
      if (sent) break;
      frame = std::move(sent.error().value);
      remove_tcp_leg(m, leg->leg_id, leg->control, "removed");
      m.stream_legs->remove_if(stream_id, [&](uint32_t id) { return id == leg->leg_id; });
      co_await rt::yield_now();
      leg = co_await pick_in_order(m, stream_id, passing, from, choose);
      if (!leg) co_return std::unexpected(leg_closed());
    }
    note_placed(m, stream_id, *leg);
    account_bytes(m, *leg, stream_id, len);
    co_return SendResult{};
  }
  auto sent = leg->control.try_send(std::move(frame));
  if (sent) {
    note_placed(m, stream_id, *leg);
    account_bytes(m, *leg, stream_id, len);
    co_return SendResult{};
  }
  if (sent.error().kind == rt::TrySendError::Closed) {
    remove_tcp_leg(m, leg->leg_id, leg->control, "removed");
    co_return std::unexpected(leg_closed());
  }
  const uint64_t total = error_counters().control_channel_full_drops.fetch_add(1, std::memory_order_relaxed) + 1;
  if (full_report_due()) {
    QV_WARN(kSendTarget, "Control queue FULL! Dropping non-critical control frames (reported once per second).",
            {"stream_id", stream_id}, {"frame", fmt::format("{}", type)}, {"total_drops", total});
    emit_diagnostics_event(diag::ControlChannelFull{stream_id, std::string(quvo::frame_type_name(type))});
  }
  co_return SendResult{};
}

asio::awaitable<SendResult> admit_connect(const Muxer& m, OutboundFrame frame, LegEntry first) {
  const uint32_t stream_id = frame.stream_id;
  const FrameType type = frame.frame_type;
  const uint64_t len = frame.payload.size();
  const std::string frame_name = fmt::format("{}", type);
  auto snap = load_leg_snapshot(*m.active_legs);
  std::optional<uint32_t> carrier;
  if (!is_udp_connect(type)) carrier = carrier_leg_id(*snap);
  std::vector<LegEntry> others;
  for (const auto& l : *snap) {
    if (l.leg_id == first.leg_id || (carrier && l.leg_id == *carrier)) continue;
    others.push_back(l);
  }
  std::vector<double> costs;
  costs.reserve(others.size());
  for (const auto& l : others) costs.push_back(leg_cost(l));
  std::vector<size_t> order(others.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::strong_order(costs[a], costs[b]) < 0;
  });
  std::vector<LegEntry> candidates;
  candidates.push_back(std::move(first));
  for (size_t i : order) candidates.push_back(others[i]);
  if (carrier && *carrier != candidates.front().leg_id) {
    for (const auto& l : *snap) {
      if (l.leg_id == *carrier) {
        candidates.push_back(l);
        break;
      }
    }
  }

  std::optional<size_t> first_full;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const LegEntry& c = candidates[i];
    QV_DEBUG(kSendTarget, "CONNECT selected tunnel leg", {"stream_id", stream_id}, {"leg_id", c.leg_id},
             {"frame", frame_name});
    auto sent = c.control.try_send(std::move(frame));
    if (sent) {
      m.stream_legs->insert_or_assign(stream_id, c.leg_id);
      note_placed(m, stream_id, c);
      account_bytes(m, c, stream_id, len);
      QV_DEBUG(kSendTarget, "CONNECT frame accepted by leg queue", {"stream_id", stream_id}, {"leg_id", c.leg_id},
               {"frame", frame_name});
      co_return SendResult{};
    }
    frame = std::move(sent.error().value);
    if (sent.error().kind == rt::TrySendError::Closed) {
      QV_WARN(kSendTarget, "CONNECT queue closed before accepting frame", {"stream_id", stream_id},
              {"leg_id", c.leg_id}, {"frame", frame_name});
      remove_tcp_leg(m, c.leg_id, c.control, "removed");
      continue;
    }
    if (!first_full) first_full = i;
    QV_TRACE(kSendTarget, "CONNECT queue full; checking another leg", {"stream_id", stream_id}, {"leg_id", c.leg_id},
             {"frame", frame_name});
  }

  const LegEntry* target = nullptr;
  if (first_full && !candidates[*first_full].control.is_closed()) target = &candidates[*first_full];
  if (!target) {
    for (const auto& c : candidates) {
      if (!c.control.is_closed()) {
        target = &c;
        break;
      }
    }
  }
  if (!target) co_return std::unexpected(no_active_legs());
  const auto admission = m.timings->send.connect_admission;
  auto waited = co_await rt::timeout(admission, target->control.send(std::move(frame)));
  if (!waited) {
    QV_WARN(kSendTarget, "CONNECT queues remained full until admission deadline", {"stream_id", stream_id},
            {"leg_id", target->leg_id}, {"frame", frame_name}, {"timeout_ms", static_cast<uint64_t>(admission.count())});
    co_return std::unexpected(connect_queue_timeout());
  }
  if (!*waited) {
    remove_tcp_leg(m, target->leg_id, target->control, "removed");
    co_return std::unexpected(leg_closed());
  }
  m.stream_legs->insert_or_assign(stream_id, target->leg_id);
  note_placed(m, stream_id, *target);
  account_bytes(m, *target, stream_id, len);
  QV_DEBUG(kSendTarget, "CONNECT frame admitted after waiting for queue space", {"stream_id", stream_id},
           {"leg_id", target->leg_id}, {"frame", frame_name});
  co_return SendResult{};
}


asio::awaitable<SendResult> send_stream_data(const Muxer& m, OutboundFrame frame, bool passing, const LegStats* from) {
  const uint32_t stream_id = frame.stream_id;
  const FrameType type = frame.frame_type;
  const uint64_t len = frame.payload.size();
  FailedQueues failed;
  for (;;) {
    auto choose = [&] {
      return type == FrameType::UdpData ? choose_udp_data_leg(m, stream_id, len, failed)
                                        : pick_data_leg(m, stream_id, failed);
    };
    auto leg = co_await pick_in_order(m, stream_id, passing, from, choose);
    // Asked again after the waits: a leaving leg cuts the streams it may have
    // lost bytes of before it lets them move on, and a frame that waited for
    // that would reach the peer past the hole, before the reset.
    if (type == FrameType::Data && is_stream_cut(m, stream_id)) co_return std::unexpected(leg_closed());
    if (!leg) co_return std::unexpected(no_active_legs());
    if (type == FrameType::UdpData && leg->leg_id == kDatagramLegId) {
      auto sent = leg->data.try_send(std::move(frame));
      if (sent) {
        account_bytes(m, *leg, stream_id, len);
        co_return SendResult{};
      }
      if (sent.error().kind == rt::TrySendError::Full) {
        metrics::counter("quillvane_udp_native_queue_drops_total");
        co_return SendResult{};
      }
      frame = std::move(sent.error().value);
      error_counters().upload_fails.fetch_add(1, std::memory_order_relaxed);
      emit_diagnostics_event(diag::UploadFailed{stream_id, "datagram data channel closed — failing over"});
      clear_udp_leg(m);
      continue;
    }
    QueuedBytes queued(leg->stats, len);
    auto sent = co_await leg->data.send(std::move(frame));
    if (!sent) {
      frame = std::move(sent.error().value);
      error_counters().upload_fails.fetch_add(1, std::memory_order_relaxed);
      emit_diagnostics_event(diag::UploadFailed{stream_id, "data channel closed (leg dropped) — failing over"});
      failed.queues.push_back(leg->data);
      if (leg->leg_id == kDatagramLegId) {
        clear_udp_leg(m);
      } else if (!remove_tcp_leg(m, leg->leg_id, leg->control, "removed")) {
        // Listed by a snapshot but no longer registered with this queue:
        // publish again so that the list drops it.
        publish_leg_snapshot(*m.legs, *m.active_legs);
      }
      m.stream_legs->remove_if(stream_id, [&](uint32_t id) { return id == leg->leg_id; });
      co_await rt::yield_now();
      continue;
    }
    queued.keep();
    note_placed(m, stream_id, *leg);
    account_bytes(m, *leg, stream_id, len);
    if ((type == FrameType::Data || type == FrameType::PosData) && !passing) {
      if (auto c = m.credits->get(stream_id)) {
        (*c)->sent.fetch_add(type == FrameType::PosData ? len - 8 : len, std::memory_order_relaxed);
        set_first_send(**c);
      }
    }
    co_return SendResult{};
  }
}

asio::awaitable<void> control_reply_task(Muxer m, uint32_t leg_id, uint32_t stream_id, Bytes reply) {
  const uint64_t len = reply.size();
  if (auto leg = lookup_leg(*m.legs, leg_id)) {
    OutboundFrame frame{.stream_id = stream_id, .frame_type = FrameType::Heartbeat, .payload = reply};
    auto sent = co_await leg->control.send(std::move(frame));
    if (sent) {
      leg->stats->tx_bytes.fetch_add(len, std::memory_order_relaxed);
      co_return;
    }
  }
  (void)co_await send_frame(m, std::move(reply), stream_id, FrameType::Heartbeat);
}

}  // namespace

void add_queued_bytes(LegStats& stats, uint64_t len) {
  if (stats.queued_bytes.fetch_add(len, std::memory_order_acq_rel) == 0) {
    stats.queued_since.store(monotonic_ms_stored(), std::memory_order_release);
  }
}

void sub_queued_bytes(LegStats& stats, uint64_t len) {
  uint64_t cur = stats.queued_bytes.load(std::memory_order_acquire);
  while (!stats.queued_bytes.compare_exchange_weak(cur, cur > len ? cur - len : 0, std::memory_order_acq_rel)) {
  }
  if (cur <= len) stats.queued_since.store(0, std::memory_order_release);
}

std::optional<uint32_t> carrier_leg_id(const LegList& legs) {
  if (legs.size() < 3) return std::nullopt;
  std::optional<uint32_t> best;
  for (const auto& l : legs) {
    if (l.leg_id != kDatagramLegId && (!best || l.leg_id > *best)) best = l.leg_id;
  }
  return best;
}


std::optional<LegEntry> pick_least_loaded_leg(const Muxer& m, std::optional<uint32_t> exclude, bool avoid_carrier) {
  return choose_leg(m, exclude, avoid_carrier, [](const LegEntry&) { return true; });
}

std::optional<LegEntry> pick_stream_leg(const Muxer& m, uint32_t stream_id) {
  return pick_data_leg(m, stream_id, FailedQueues{});
}

std::optional<LegEntry> pick_udp_connect_leg(const Muxer& m, uint32_t stream_id) {
  if (auto assigned = m.stream_legs->get(stream_id)) {
    if (auto leg = m.legs->get(*assigned)) return leg;
  }
  auto snap = load_leg_snapshot(*m.active_legs);
  if (auto carrier = carrier_leg_id(*snap)) {
    for (const auto& l : *snap) {
      if (l.leg_id == *carrier) {
        m.stream_legs->insert_or_assign(stream_id, l.leg_id);
        return l;
      }
    }
  }
  return pick_stream_leg(m, stream_id);
}

asio::awaitable<std::expected<void, TunnelError>> send_to_network(Muxer m, quvo::OutboundFrame frame) {
  co_return co_await send_with(std::move(m), std::move(frame), false, nullptr);
}

asio::awaitable<std::expected<void, TunnelError>> send_to_network_requeue(Muxer m, quvo::OutboundFrame frame,
                                                                          const LegStats* from) {
  co_return co_await send_with(std::move(m), std::move(frame), true, from);
}

bool try_send_control_now(const Muxer& m, OutboundFrame& frame) {
  const uint32_t stream_id = frame.stream_id;
  const bool ordered = keeps_leg_order(m, stream_id);
  if (ordered && is_stream_moving(m, stream_id)) return false;
  auto leg = pick_stream_leg(m, stream_id);
  if (!leg || (ordered && is_stream_moving(m, stream_id))) return false;
  const uint64_t len = frame.payload.size();
  auto sent = leg->control.try_send(std::move(frame));
  if (!sent) {
    frame = std::move(sent.error().value);
    return false;
  }
  note_placed(m, stream_id, *leg);
  account_bytes(m, *leg, stream_id, len);
  return true;
}

void send_control_soon(const Muxer& m, OutboundFrame frame) {
  if (m.session_stop.is_cancelled()) return;
  if (try_send_control_now(m, frame)) return;
  rt::spawn_detached(
      [](Muxer mx, OutboundFrame f) -> asio::awaitable<void> {
        auto sending = send_to_network(std::move(mx), std::move(f));
        (void)co_await std::move(sending);
      }(internal_copy(m), std::move(frame)),
      m.session_stop);
}

void send_control_reply(Muxer m, uint32_t leg_id, uint32_t stream_id, Bytes reply) {
  rt::spawn_detached(control_reply_task(std::move(m), leg_id, stream_id, std::move(reply)));
}

}  // namespace qv::net
