#pragma once
// A hash map split into shards with one reader-writer lock each, for the few
// engine maps that other tasks read (flow registry, recent SYNs). Callers get
// copies or run a short callback under one shard's lock; no lock leaves here.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace qv::client {

template <class K, class V, class Hash = std::hash<K>, size_t kShards = 16>
class ConcurrentMap {
 public:
  void insert_or_assign(const K& k, V v) {
    Shard& s = shard(k);
    std::unique_lock lk(s.mu);
    s.map.insert_or_assign(k, std::move(v));
  }
  bool contains(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lk(s.mu);
    return s.map.count(k) != 0;
  }
  std::optional<V> get(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> remove(const K& k) {
    Shard& s = shard(k);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    V v = std::move(it->second);
    s.map.erase(it);
    return v;
  }
  // Drops every entry for which `drop(key, value)` holds, one shard at a time.
  template <class Pred>
  void remove_if(Pred drop) {
    for (Shard& s : shards_) {
      std::unique_lock lk(s.mu);
      std::erase_if(s.map, [&](const auto& kv) { return drop(kv.first, kv.second); });
    }
  }
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& k) { return shards_[Hash{}(k) % kShards]; }
  const Shard& shard(const K& k) const { return shards_[Hash{}(k) % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace qv::client
