#pragma once
// The onion capsule replay cache: capsule id to the monotonic time of its
// first sight. Whoever seals a capsule picks its id, so ids are hashed with
// SipHash-1-3 under a random key of this map (chosen ids cannot pile up in
// one chain), and the map is split into shards with a lock each, so that
// admissions on many streams do not queue behind one node-wide lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/net/mesh/onion.h"

namespace qv::mesh {

class CapsuleReplayCache {
 public:
  static constexpr size_t kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  using SipKey = std::array<uint8_t, 16>;

  CapsuleReplayCache();  // a random key
  explicit CapsuleReplayCache(const SipKey& key);
  CapsuleReplayCache(const CapsuleReplayCache&) = delete;
  CapsuleReplayCache& operator=(const CapsuleReplayCache&) = delete;

  // Inserts the id as first seen at `now_ms`; false when it is there already
  // (its first sight stays).
  bool insert(const CapsuleId& id, uint64_t now_ms);
  // Removes every entry older than `lifetime_ms` at `now_ms` (an entry from
  // the future counts as age 0), one shard at a time.
  void sweep(uint64_t now_ms, uint64_t lifetime_ms);
  // Entries over all shards; under concurrent inserts it may lag briefly.
  size_t size() const { return size_.load(std::memory_order_acquire); }
  std::optional<uint64_t> first_seen(const CapsuleId& id) const;

  uint64_t hash(const CapsuleId& id) const;
  // (hash << 7) >> shift, the scheme of the Muxer's tables.
  size_t shard_index(const CapsuleId& id) const { return static_cast<size_t>((hash(id) << 7) >> (64 - kShardBits)); }

 private:
  struct Hasher {
    SipKey key;
    size_t operator()(const CapsuleId& id) const noexcept;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<CapsuleId, uint64_t, Hasher> seen;
  };

  Hasher hasher_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> size_{0};
};

}  // namespace qv::mesh
