/*
 * Keeps unauthenticated connections in a list by arrival, with an index by id and a count per
 * source, all three changed together under one mutex. Admission first sheds entries to make room,
 * then adds the new one and hands back a ticket that takes it out again. Tokens of shed entries
 * are cancelled once the lock is dropped.
 */
#include "node/pre_auth.h"

#include <optional>
#include <vector>

namespace qv::node {

// Clearing set_ first makes a second call, or the destructor after an explicit release, do
// nothing.
void PreAuthConnections::Ticket::release() {
  if (auto* s = std::exchange(set_, nullptr)) s->remove(id_);
}

rt::CancellationToken PreAuthConnections::take_locked(List::iterator it) {
  // Copied out first, because erasing from order_ destroys the entry.
  rt::CancellationToken token = it->token;
  auto n = per_source_.find(it->source);
  if (n != per_source_.end() && --n->second == 0) per_source_.erase(n);
  by_id_.erase(it->id);
  order_.erase(it);
  return token;
}

// An id already shed is not found and nothing happens. Ids count upwards, so a late ticket doesn't
// hit a newer entry.
void PreAuthConnections::remove(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  if (it != by_id_.end()) (void)take_locked(it->second);
}

PreAuthConnections::Ticket PreAuthConnections::admit(const asio::ip::address& source) {
  std::vector<rt::CancellationToken> shed;
  rt::CancellationToken token;
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (auto n = per_source_.find(source); n != per_source_.end() && n->second >= limits_.per_source) {
      for (auto it = order_.begin(); it != order_.end(); ++it) {
        if (it->source == source) {
          shed.push_back(take_locked(it));
          break;
        }
      }
    }
    while (!order_.empty() && order_.size() >= limits_.total) shed.push_back(take_locked(order_.begin()));
    // With a total of 0 the loop above empties the list and the new connection still gets in.
    shed_ += shed.size();
    id = ++next_id_;
    order_.push_back(Entry{id, source, token});
    by_id_.emplace(id, std::prev(order_.end()));
    ++per_source_[source];
  }
  // Outside the lock: a cancellation may wake its waiters at once.
  for (auto& t : shed) t.cancel();
  return Ticket(this, id, std::move(token));
}

bool PreAuthConnections::shed_oldest() {
  std::optional<rt::CancellationToken> shed;
  {
    std::lock_guard lk(mu_);
    if (order_.empty()) return false;
    shed = take_locked(order_.begin());
    ++shed_;
  }
  shed->cancel();
  return true;
}

PreAuthLimits PreAuthConnections::limits() const {
  std::lock_guard lk(mu_);
  return limits_;
}

void PreAuthConnections::set_limits(const PreAuthLimits& limits) {
  std::lock_guard lk(mu_);
  limits_ = limits;
}

size_t PreAuthConnections::size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

uint64_t PreAuthConnections::shed_count() const {
  std::lock_guard lk(mu_);
  return shed_;
}

}  // namespace qv::node
