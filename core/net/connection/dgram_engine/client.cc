#include "core/net/connection/dgram_engine/client.h"

#include <algorithm>

#include "base/clock.h"
#include "base/random.h"
#include "core/net/connection/muxer/legs.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {
constexpr uint64_t kFreshWithinMs = 45'000;
}

DatagramSupervisorConfig default_supervisor_config() { return DatagramSupervisorConfig{}; }

DatagramLegContext new_datagram_leg_context(std::string session_id, asio::ip::udp::endpoint server,
                                            std::shared_ptr<const std::string> server_name,
                                            const crypto::SessionPrk& prk) {
  DatagramLegContext ctx;
  ctx.session_id = std::move(session_id);
  ctx.server = server;
  ctx.server_name = std::move(server_name);
  ctx.leg_token = crypto::derive_client_datagram_keys(prk).leg_token;
  ctx.prk = prk;
  return ctx;
}

bool register_datagram_leg_context(DatagramQueue& queue, rt::Notify& wakeup, DatagramLegContext ctx) {
  bool added = false;
  {
    std::lock_guard lock(queue.mu);
    auto known = std::find_if(queue.contexts.begin(), queue.contexts.end(),
                              [&](const auto& c) { return c->leg_token == ctx.leg_token; });
    if (known != queue.contexts.end()) {
      auto refreshed = std::make_shared<DatagramLegContext>(**known);
      refreshed->server = ctx.server;
      *known = std::move(refreshed);  // readers keep the copy they took
    } else {
      queue.contexts.push_front(std::make_shared<DatagramLegContext>(std::move(ctx)));
      while (queue.contexts.size() > kMaxDatagramContexts) queue.contexts.pop_back();
      added = true;
    }
  }
  wakeup.notify_one();
  return added;
}

std::vector<std::shared_ptr<DatagramLegContext>> datagram_leg_contexts(DatagramQueue& queue) {
  std::lock_guard lock(queue.mu);
  return {queue.contexts.begin(), queue.contexts.end()};
}

bool set_datagram_sender(DatagramSenderSlot& slot, const crypto::LegToken& token) {
  std::lock_guard lock(slot.mu);
  if (slot.present) return false;
  slot.present = true;
  slot.token = token;
  return true;
}

void register_udp_leg(Snapshot<std::optional<LegEntry>>& slot, LegSender control, LegSender data) {
  LegEntry entry{.control = std::move(control), .data = std::move(data), .stats = new_leg_stats(wall_now()),
                 .tag = kDatagramMaxPayload, .leg_id = kDatagramLegId};
  auto old = slot.exchange(std::make_shared<const std::optional<LegEntry>>(std::move(entry)));
  old.reset();
  QV_LOG(log::Level::Info, "quillvane_core::net::connection::muxer::datagram", "MUXER: Physical UDP leg registered");
}

std::shared_ptr<LegStats> udp_leg_stats(const Snapshot<std::optional<LegEntry>>& slot) {
  auto entry = slot.load();
  if (!entry || !entry->has_value()) return nullptr;
  return (*entry)->stats;
}

void touch_udp_leg(const Snapshot<std::optional<LegEntry>>& slot) {
  if (auto stats = udp_leg_stats(slot)) stats->last_heartbeat.store(monotonic_ms_stored(), std::memory_order_release);
}

bool udp_leg_is_fresh(const LegEntry& leg, uint64_t now_ms) {
  const uint64_t hb = leg.stats ? leg.stats->last_heartbeat.load(std::memory_order_acquire) : 0;
  if (hb == 0) return false;
  return (now_ms > hb ? now_ms - hb : 0) < kFreshWithinMs;
}

bool udp_leg_is_fresh(const LegEntry& leg) { return udp_leg_is_fresh(leg, monotonic_ms()); }

rt::CancellationToken replace_datagram_leg_token(const Snapshot<TokenHolder>& leg_generation, DatagramState& state) {
  rt::CancellationToken fresh = leg_generation.load()->token.child();
  std::optional<rt::CancellationToken> old;
  {
    std::lock_guard lock(state.mu);
    old = std::exchange(state.token, fresh);
  }
  if (old) old->cancel();
  return fresh;
}

uint8_t random_engine_order() { return static_cast<uint8_t>(random_below(2)); }

}  // namespace qv::net
