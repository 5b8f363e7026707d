/*
 * An id's keyed hash picks one shard, whose lock guards the map of first-seen times, while a
 * separate atomic keeps the total. Calls hold one shard lock at a time, so a sweep never stops the
 * whole cache.
 */
#include "core/net/mesh/replay_cache.h"

#include "core/crypto/primitives.h"

namespace qv::mesh {

size_t CapsuleReplayCache::Hasher::operator()(const CapsuleId& id) const noexcept {
  return static_cast<size_t>(crypto::siphash13(key, id));
}

CapsuleReplayCache::CapsuleReplayCache() : CapsuleReplayCache(crypto::random_array<16>()) {}

CapsuleReplayCache::CapsuleReplayCache(const SipKey& key) : hasher_{key} {
  for (Shard& s : shards_) s.seen = std::unordered_map<CapsuleId, uint64_t, Hasher>(0, hasher_);
}

uint64_t CapsuleReplayCache::hash(const CapsuleId& id) const { return crypto::siphash13(hasher_.key, id); }

bool CapsuleReplayCache::insert(const CapsuleId& id, uint64_t now_ms) {
  Shard& s = shards_[shard_index(id)];
  std::lock_guard lk(s.mu);
  if (!s.seen.try_emplace(id, now_ms).second) return false;
  size_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void CapsuleReplayCache::sweep(uint64_t now_ms, uint64_t lifetime_ms) {
  for (Shard& s : shards_) {
    std::lock_guard lk(s.mu);
    const size_t removed = std::erase_if(s.seen, [&](const auto& e) {
      // Unsigned subtraction would wrap for an entry later than now_ms and make it look ancient,
      // hence the floor at 0. An age equal to lifetime_ms is kept.
      return (now_ms > e.second ? now_ms - e.second : 0) > lifetime_ms;
    });
    size_.fetch_sub(removed, std::memory_order_acq_rel);
  }
}

std::optional<uint64_t> CapsuleReplayCache::first_seen(const CapsuleId& id) const {
  const Shard& s = shards_[shard_index(id)];
  std::lock_guard lk(s.mu);
  auto it = s.seen.find(id);
  if (it == s.seen.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::mesh
