/*
 * Collects packets of many flows for a short window, shuffles how the flows interleave, and keeps
 * cover traffic running per session. submit_to_mixer starts the node's mixing_task on first use
 * and feeds its queue; that task spawns a flow_sender_task for each flow of a batch. Senders of
 * one flow are chained through oneshots held in core->senders, so a later batch waits for the one
 * before it. Apart from that, register_mix_flow lets a session's users share one
 * cover_traffic_task, which ends when the last handle is released.
 */
#include "core/net/mesh/mixing.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/metrics.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "tools/log/log.h"

namespace qv::mesh {

namespace {

struct FlowGroup {
  std::string key;
  std::vector<MixPacket> packets;
};

// Flows in order of first appearance, each in its packets' order; packets
// whose token is cancelled are dropped.
std::vector<FlowGroup> group_by_flow(std::vector<MixPacket> packets) {
  std::vector<FlowGroup> flows;
  std::unordered_map<std::string, size_t> index;
  for (auto& p : packets) {
    if (p.token.is_cancelled()) continue;
    // The stored index is flows.size() before the push_back below, which is the place the new
    // group is about to take.
    auto [it, fresh] = index.try_emplace(p.flow_key, flows.size());
    if (fresh) flows.push_back(FlowGroup{p.flow_key, {}});
    flows[it->second].packets.push_back(std::move(p));
  }
  return flows;
}

// A packet with the pool permit it holds until it is delivered, skipped or dropped, so the permits
// bound the packets in flight.
struct Delivery {
  MixPacket packet;
  rt::SemaphorePermit permit;
};

constexpr std::string_view kTarget = "quillvane_core::net::mesh::mixing";

void count_drop(MixerCore& core) {
  core.drops.fetch_add(1);
  metrics::counter("quillvane_mix_packet_drops_total");
}

// A target that took nothing for the whole delivery limit: its stream is
// closed (a Close to its peer, then unregistered), so the relays on both
// sides end and nothing after the lost payload is ever delivered; an exit's
// upload queue ends its pump through the flow's token.
asio::awaitable<void> end_stuck_target(const MixPacket& p) {
  if (const auto* t = std::get_if<MixStreamTarget>(&p.target)) {
    // Uses the send with a timeout, because this target has just shown that it may take nothing.
    auto closing = net::send_frame_with_timeout(t->muxer, Bytes(), t->stream_id, quvo::FrameType::Close);
    (void)co_await std::move(closing);
    net::close_stream(t->muxer, t->stream_id);
  } else {
    p.token.cancel();
  }
}

// One packet to its target within `limit`: delivered, failed (a drop), or
// still waiting when the limit passed.
enum class Delivered { Yes, Dropped, TimedOut };

asio::awaitable<Delivered> deliver(MixPacket& p, rt::Millis limit) {
  if (auto* q = std::get_if<rt::Sender<Bytes>>(&p.target)) {
    // The payload moves into the send, so a packet that timed out cannot be tried again.
    auto sending = rt::timeout(limit, q->send(std::move(p.payload)));
    auto r = co_await std::move(sending);
    // The outer result is empty when the limit passed; the inner one tells whether the queue took
    // the payload.
    if (!r) co_return Delivered::TimedOut;
    co_return r->has_value() ? Delivered::Yes : Delivered::Dropped;
  }
  auto& t = std::get<MixStreamTarget>(p.target);
  // A session that is already over makes the packet a drop at once, without spending the limit on
  // it.
  if (t.muxer.is_session_over()) co_return Delivered::Dropped;
  quvo::OutboundFrame f{t.stream_id, p.datagram ? quvo::FrameType::UdpData : quvo::FrameType::Data,
                        std::move(p.payload)};
  auto sending = rt::timeout(limit, net::send_to_network(t.muxer, std::move(f)));
  auto r = co_await std::move(sending);
  if (!r) co_return Delivered::TimedOut;
  co_return r->has_value() ? Delivered::Yes : Delivered::Dropped;
}

// Delivers one batch's packets of one flow once the flow's previous sender has finished, then
// tells its successor through done whether the flow was given up.
asio::awaitable<void> flow_sender_task(std::shared_ptr<MixerCore> core, std::string flow_key,
                                       std::vector<Delivery> deliveries,
                                       std::optional<rt::OneshotReceiver<bool>> previous, rt::CancellationToken token,
                                       uint64_t generation, rt::OneshotSender<bool> done, rt::Millis limit) {
  // A flow that an earlier sender gave up stays given up: nothing of it is
  // delivered after the payload that was lost.
  bool given_up = false;
  if (previous) {
    auto waiting = previous->recv();
    auto cancelled = token.cancelled();
    // Cancellation is looked at first, so a cancelled flow does not wait for its predecessor. A
    // predecessor that ended without an answer leaves given_up false.
    auto r = co_await rt::select(rt::Biased, std::move(cancelled), std::move(waiting));
    if (r.index() == 1 && std::get<1>(r).has_value() && *std::get<1>(r)) given_up = true;
  }
  for (auto& d : deliveries) {
    MixPacket& p = d.packet;
    if (p.token.is_cancelled()) {
      // skipped, not a drop
    } else if (given_up) {
      count_drop(*core);
    } else {
      auto delivering = deliver(p, limit);
      const Delivered r = co_await std::move(delivering);
      // With five packets and a timeout on the second, the first is delivered and the other four
      // count as drops, except those whose token is cancelled by then.
      if (r != Delivered::Yes) count_drop(*core);
      if (r == Delivered::TimedOut) {
        given_up = true;
        QV_WARN(kTarget, "mixed flow gave its target up: nothing delivered within the limit",
                {"flow", flow_key}, {"limit_ms", static_cast<uint64_t>(limit.count())});
        auto ending = end_stuck_target(p);
        co_await std::move(ending);
      }
    }
    {
      // Back to the pool now, and the flow's share with it.
      rt::SemaphorePermit handled = std::move(d.permit);
      p.flow_permit.reset();
    }
  }
  // Sent before the lock is taken, so a waiting successor can start without this sender's
  // clean-up.
  std::move(done).send(given_up);
  auto guard = co_await core->senders_lock.lock();
  auto it = core->senders.find(flow_key);
  // A later batch may have replaced the entry: if this sender is generation 7 and the entry says
  // 9, it belongs to the newer sender and stays.
  if (it != core->senders.end() && it->second.first == generation) core->senders.erase(it);
}

}  // namespace

// Works in rounds: each live flow gives its next packet, in a newly shuffled flow order, so order
// within a flow survives. With A holding three packets and B one, the first round gives A1 and B1
// in either order, then come A2 and A3.
std::vector<MixPacket> mix_release_order(std::vector<MixPacket> batch, MeshRandom& rng) {
  std::vector<FlowGroup> flows = group_by_flow(std::move(batch));
  std::vector<size_t> next(flows.size(), 0);
  std::vector<size_t> live(flows.size());
  for (size_t i = 0; i < live.size(); ++i) live[i] = i;
  std::vector<MixPacket> out;
  while (!live.empty()) {
    // A Fisher-Yates shuffle. live is not empty here, so size() - 1 cannot wrap, and a single flow
    // skips the loop.
    for (size_t i = live.size() - 1; i >= 1; --i) std::swap(live[i], live[rng.below(i + 1)]);
    for (size_t f : live) out.push_back(std::move(flows[f].packets[next[f]++]));
    // A flow leaves after its last packet, before another round could index past its end.
    std::erase_if(live, [&](size_t f) { return next[f] == flows[f].packets.size(); });
  }
  return out;
}

asio::awaitable<void> mixing_task(std::shared_ptr<MixerCore> core, rt::Receiver<MixPacket> input,
                                  std::shared_ptr<MeshRandom> rng, MeshTimings timings) {
  for (;;) {
    std::optional<MixPacket> first = co_await input.recv();
    if (!first) co_return;
    // The window opens with the first packet rather than on a fixed beat, so an idle mixer simply
    // waits in recv.
    const auto deadline = rt::Clock::now() + timings.mix_window;
    std::vector<MixPacket> batch;
    batch.push_back(std::move(*first));
    bool closed = false;
    while (batch.size() < kMixBatchMax) {
      // The deadline is checked first: under a steady stream the queue is
      // ready at every wake-up and would otherwise hold the batch open until
      // its size cap. A packet left in the queue starts the next batch.
      auto timer = rt::sleep_until(deadline);
      auto rx = input.recv();
      auto r = co_await rt::select(rt::Biased, std::move(timer), std::move(rx));
      if (r.index() == 0) break;
      auto& got = std::get<1>(r);
      if (!got) {
        // Packets already collected are not lost when the input closes: this batch is still sent
        // out, and the task ends after it.
        closed = true;
        break;
      }
      batch.push_back(std::move(*got));
    }
    std::vector<MixPacket> order = mix_release_order(std::move(batch), *rng);
    // Splits the mixed order into one list per flow again. Senders start in the order in which
    // flows first appear in it, and packets cancelled since the first grouping fall out.
    std::vector<FlowGroup> flows = group_by_flow(std::move(order));
    size_t total = 0;
    for (const auto& f : flows) total += f.packets.size();
    core->batches.fetch_add(1);
    metrics::histogram("quillvane_mix_batch_packets", static_cast<double>(total));
    metrics::histogram("quillvane_mix_batch_flows", static_cast<double>(flows.size()));
    for (auto& f : flows) {
      std::vector<Delivery> deliveries;
      deliveries.reserve(f.packets.size());
      for (auto& p : f.packets) {
        // With no permit free the task stops here and reads no more input, so the bounded queue
        // fills and holds submitters back.
        auto permit = co_await core->permits.acquire();
        if (!permit) co_return;
        deliveries.push_back(Delivery{std::move(p), std::move(*permit)});
      }
      const uint64_t gen = core->generation.fetch_add(1) + 1;
      // A group has at least one packet, so front() exists. That packet's token covers the
      // sender's wait for its predecessor.
      rt::CancellationToken token = deliveries.front().packet.token;
      auto [done_tx, done_rx] = rt::oneshot<bool>();
      std::optional<rt::OneshotReceiver<bool>> previous;
      {
        // Takes the predecessor's receiver and leaves this sender's own in one locked step. For
        // three batches of a flow, the third waits for the second and the second for the first.
        auto guard = co_await core->senders_lock.lock();
        auto it = core->senders.find(f.key);
        if (it != core->senders.end()) {
          previous.emplace(std::move(it->second.second));
          it->second = {gen, std::move(done_rx)};
        } else {
          core->senders.emplace(f.key, std::pair{gen, std::move(done_rx)});
        }
      }
      // The task runs under a fresh token, so cancelling the flow does not stop it from returning
      // permits and removing its entry.
      rt::spawn_detached(flow_sender_task(core, f.key, std::move(deliveries), std::move(previous), token, gen,
                                          std::move(done_tx), timings.flow_delivery_limit),
                         rt::CancellationToken());
    }
    if (closed) co_return;
  }
}

// Takes the flow's share before touching the shared queue, so a flow over its quota waits without
// filling the input for others. The permit travels with the packet until its sender has handled
// it. False means that the quota or the queue did not accept it.
asio::awaitable<bool> submit_to_mixer(MeshNodeState& s, MixPacket p, const rt::Semaphore* flow_quota) {
  if (flow_quota) {
    auto taking = flow_quota->acquire();
    auto permit = co_await std::move(taking);
    if (!permit) co_return false;
    p.flow_permit.emplace(std::move(*permit));
  }
  std::shared_ptr<MixerHome> home;
  {
    // Held only to create or copy the home and released before the co_await below, since a
    // std::mutex must not be held across a suspension.
    std::lock_guard lk(s.mix_mu);
    if (!s.mixer) {
      auto [tx, rx] = rt::channel<MixPacket>(kMixInputCapacity);
      auto core = std::make_shared<MixerCore>();
      s.mixer = std::make_shared<MixerHome>(MixerHome{std::move(tx), core});
      rt::spawn_detached(mixing_task(core, std::move(rx), s.rng, s.timings), rt::CancellationToken());
    }
    home = s.mixer;
  }
  auto r = co_await home->input.send(std::move(p));
  co_return r.has_value();
}

void MixRegistrationHandle::release() {
  // Moving reg_ out empties the handle, so a second release does nothing.
  if (auto r = std::move(reg_)) {
    // fetch_sub returns the count before the decrement, so 1 means that this was the last user.
    if (r->users.fetch_sub(1) == 1) r->token.cancel();
  }
}

asio::awaitable<MixRegistrationHandle> register_mix_flow(MeshNodeState& s, const net::Muxer& session) {
  std::shared_ptr<MixRegistry> registry;
  {
    std::lock_guard lk(s.mix_mu);
    if (!s.mix_registrations) s.mix_registrations = std::make_shared<MixRegistry>();
    registry = s.mix_registrations;
  }
  const std::string id = session.session_id ? *session.session_id : std::string();
  auto guard = co_await registry->lock.lock();
  std::shared_ptr<MixRegistration> reg;
  if (auto it = registry->table.find(id); it != registry->table.end() && !it->second->token.is_cancelled()) {
    // A registration whose last user is just letting go is not reused.
    if (it->second->users.fetch_add(1) > 0) reg = it->second;
    else it->second->users.fetch_sub(1);
  }
  if (!reg) {
    reg = std::make_shared<MixRegistration>();
    reg->users.store(1);
    // May replace an entry whose cover task is still ending; that task compares pointers before it
    // erases, so it leaves this one in place.
    registry->table[id] = reg;
    rt::spawn_detached(cover_traffic_task(registry, id, reg, net::internal_copy(session), s.rng, s.timings),
                       rt::CancellationToken());
  }
  co_return MixRegistrationHandle(std::move(reg));
}

// Sends random bytes of random length on stream 0 after a newly drawn delay each time, until the
// registration is cancelled or the session is over.
asio::awaitable<void> cover_traffic_task(std::shared_ptr<MixRegistry> registry, std::string session_id,
                                         std::shared_ptr<MixRegistration> reg, net::Muxer session,
                                         std::shared_ptr<MeshRandom> rng, MeshTimings timings) {
  for (;;) {
    const auto delay = std::chrono::milliseconds(
        rng->between(static_cast<uint64_t>(timings.cover_min.count()), static_cast<uint64_t>(timings.cover_max.count())));
    auto sleeping = rt::sleep_for(delay);
    auto cancelled = reg->token.cancelled();
    auto r = co_await rt::select(rt::Biased, std::move(cancelled), std::move(sleeping));
    if (r.index() == 0) break;
    std::vector<uint8_t> bytes(rng->between(kCoverMinLen, kCoverMaxLen));
    rng->fill(bytes);
    Bytes payload(std::move(bytes));
    auto sending = net::send_frame(session, std::move(payload), 0, quvo::FrameType::Cover);
    auto stop = reg->token.cancelled();
    // Cancellation also wins over a send that is still waiting, so a slow session does not keep
    // the task alive.
    auto sent_or_cancelled = co_await rt::select(
        rt::Biased, std::move(stop),
        rt::drop_if_lost("the registration ended: a cover frame's send result no longer matters", std::move(sending)));
    if (sent_or_cancelled.index() == 0) break;
    // A failed send alone is not final: while the session lives, the next round tries again.
    if (!std::get<1>(sent_or_cancelled).has_value() && session.is_session_over()) break;
  }
  auto guard = co_await registry->lock.lock();
  if (auto it = registry->table.find(session_id); it != registry->table.end() && it->second == reg)
    registry->table.erase(it);
}

// Gives 0 before the first submit, and asking does not start a mixer.
uint64_t mix_packet_drops(MeshNodeState& s) {
  std::lock_guard lk(s.mix_mu);
  return s.mixer ? s.mixer->core->drops.load() : 0;
}

// An entry counts until its cover task has removed it, so the number can lag behind the release of
// the last handle.
asio::awaitable<size_t> mix_registration_count(MeshNodeState& s) {
  std::shared_ptr<MixRegistry> registry;
  {
    std::lock_guard lk(s.mix_mu);
    registry = s.mix_registrations;
  }
  if (!registry) co_return 0;
  auto guard = co_await registry->lock.lock();
  co_return registry->table.size();
}

}  // namespace qv::mesh
