#include "core/net/connection/muxer/send.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/rt/runtime.h"

#include "base/clock.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/observability/diagnostics.h"

namespace qv::net {
namespace {

bool is_stream_data(quvo::FrameType t) { return t == quvo::FrameType::Data || t == quvo::FrameType::UdpData; }

void account_bytes(const Muxer& m, const LegEntry& leg, uint32_t stream_id, uint64_t len) {
  leg.stats->tx_bytes.fetch_add(len, std::memory_order_relaxed);
  m.streams->with_shared(stream_id,
                         [&](const StreamEntry& e) { e.counters->sent_bytes.fetch_add(len, std::memory_order_relaxed); });
}

void set_first_send(CreditRecord& c) {
  uint64_t expected = 0;
  c.first_send_ms.compare_exchange_strong(expected, wall_ms_stored(), std::memory_order_relaxed);
}

}  // namespace

std::optional<uint32_t> carrier_leg_id(const LegList& legs) {
  if (legs.size() < 3) return std::nullopt;
  std::optional<uint32_t> best;
  for (const auto& l : legs) {
    if (l.leg_id != kDatagramLegId && (!best || l.leg_id > *best)) best = l.leg_id;
  }
  return best;
}

namespace {

// The cost-based choice over the snapshot entries that `usable` accepts:
// excluded and carrier legs are skipped while others remain.
template <class Usable>
std::optional<LegEntry> choose_leg(const Muxer& m, std::optional<uint32_t> exclude, bool avoid_carrier,
                                   Usable&& usable) {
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
std::optional<LegEntry> pick_data_leg(const Muxer& m, uint32_t stream_id, const FailedQueues& failed) {
  if (auto assigned = m.stream_legs->get(stream_id)) {
    if (auto leg = m.legs->get(*assigned); leg && !failed.contains(*leg)) return leg;
  }
  auto leg = choose_leg(m, std::nullopt, true, [&](const LegEntry& l) { return !failed.contains(l); });
  if (leg) m.stream_legs->insert_or_assign(stream_id, leg->leg_id);
  return leg;
}

}  // namespace

std::optional<LegEntry> pick_least_loaded_leg(const Muxer& m, std::optional<uint32_t> exclude, bool avoid_carrier) {
  return choose_leg(m, exclude, avoid_carrier, [](const LegEntry&) { return true; });
}

std::optional<LegEntry> pick_stream_leg(const Muxer& m, uint32_t stream_id) {
  return pick_data_leg(m, stream_id, FailedQueues{});
}

asio::awaitable<std::expected<void, TunnelError>> send_to_network(Muxer m, quvo::OutboundFrame frame) {
  const uint32_t stream_id = frame.stream_id;
  const quvo::FrameType type = frame.frame_type;
  const uint64_t len = frame.payload.size();
  if (type == quvo::FrameType::UdpData) {
    if (auto c = m.credits->get(stream_id)) {
      (*c)->udp_sent.fetch_add(len, std::memory_order_relaxed);
      set_first_send(**c);
    }
  }
  const bool data = is_stream_data(type);
  FailedQueues failed;
  for (;;) {
    auto leg = pick_data_leg(m, stream_id, failed);
    if (!leg) co_return std::unexpected(no_active_legs());
    const LegSender& queue = data ? leg->data : leg->control;
    auto sent = co_await queue.send(std::move(frame));
    if (!sent) {
      frame = std::move(sent.error().value);
      if (!data) {
        remove_tcp_leg(m, leg->leg_id, leg->control, "removed");
        co_return std::unexpected(leg_closed());
      }
      error_counters().upload_fails.fetch_add(1, std::memory_order_relaxed);
      emit_diagnostics_event(diag::UploadFailed{stream_id, "data channel closed (leg dropped) — failing over"});
      failed.queues.push_back(leg->data);
      // A leg listed by a snapshot but no longer registered with this queue
      // is not removed here: publish again so that the list drops it.
      if (!remove_tcp_leg(m, leg->leg_id, leg->control, "removed")) publish_leg_snapshot(*m.legs, *m.active_legs);
      m.stream_legs->remove_if(stream_id, [&](uint32_t id) { return id == leg->leg_id; });
      co_await rt::yield_now();
      continue;
    }
    account_bytes(m, *leg, stream_id, len);
    if (type == quvo::FrameType::Data) {
      if (auto c = m.credits->get(stream_id)) {
        (*c)->sent.fetch_add(len, std::memory_order_relaxed);
        set_first_send(**c);
      }
    }
    co_return std::expected<void, TunnelError>{};
  }
}

}  // namespace qv::net
