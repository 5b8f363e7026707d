#pragma once
// A concurrent map keyed by u32 (stream ids, leg ids), split into shards with
// one reader-writer lock each. No lock guard ever leaves this class: callers
// either get copies or run a short callback under the shard's lock, so nothing
// can hold a lock across a co_await. Whole-table operations visit the shards
// one by one and never hold two locks at once; they are therefore not atomic
// snapshots of the whole table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

template <class V, size_t kShards = 16>
class ShardedMap {
  static_assert(kShards > 0 && (kShards & (kShards - 1)) == 0, "shard count must be a power of two");

 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Inserts when absent; returns false (and leaves the old value) when present.
  bool insert(uint32_t key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  // Inserts or replaces; returns the replaced value.
  std::optional<V> insert_or_assign(uint32_t key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // A copy of the value.
  std::optional<V> get(uint32_t key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(uint32_t key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.map.contains(key);
  }

  std::optional<V> remove(uint32_t key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Removes the entry when pred(value) is true; returns the removed value.
  template <class Pred>
  std::optional<V> remove_if(uint32_t key, Pred&& pred) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(static_cast<const V&>(it->second))) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Runs f(V&) under the shard's write lock when the key is present. Returns
  // whether it ran (void f) or f's result (non-void f). f must not block or
  // touch this map.
  template <class F>
  auto with(uint32_t key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return call_on(s, key, std::forward<F>(f));
  }

  // Runs f(const V&) under the shard's read lock when the key is present.
  template <class F>
  auto with_shared(uint32_t key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return call_on(s, key, std::forward<F>(f));
  }

  // Runs f(V&) on the value, first inserting make() when absent; returns f's
  // result.
  template <class Make, class F>
  auto upsert(uint32_t key, Make&& make, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return f(it->second);
  }

  // f(key, const V&) for every entry, shard by shard under each read lock.
  // Like every callback here, f must not block or call into this map.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // f(key, V&) for every entry, shard by shard under each write lock.
  template <class F>
  void for_each_mut(F&& f) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto& [k, v] : s.map) f(k, v);
    }
  }

  // Keeps the entries for which keep(key, V&) is true; returns the removed
  // entries (destroyed by the caller, outside every lock).
  template <class Keep>
  std::vector<std::pair<uint32_t, V>> retain(Keep&& keep) {
    std::vector<std::pair<uint32_t, V>> removed;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (keep(it->first, it->second)) {
          ++it;
        } else {
          removed.emplace_back(it->first, std::move(it->second));
          it = s.map.erase(it);
        }
      }
    }
    return removed;
  }

  // Copies of every entry.
  std::vector<std::pair<uint32_t, V>> entries() const {
    std::vector<std::pair<uint32_t, V>> out;
    for_each([&](uint32_t k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

  std::vector<uint32_t> keys() const {
    std::vector<uint32_t> out;
    for_each([&](uint32_t k, const V&) { out.push_back(k); });
    return out;
  }

  // Removes everything; returns the removed entries.
  std::vector<std::pair<uint32_t, V>> drain() {
    return retain([](uint32_t, V&) { return false; });
  }

  void clear() { drain(); }

  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint32_t, V> map;
  };

  // Client stream ids step by 2; a multiplicative hash spreads them evenly.
  static size_t index(uint32_t key) noexcept {
    return static_cast<size_t>((key * 0x9E3779B1u) >> 16) & (kShards - 1);
  }
  Shard& shard(uint32_t key) noexcept { return shards_[index(key)]; }
  const Shard& shard(uint32_t key) const noexcept { return shards_[index(key)]; }

  template <class S, class F>
  static auto call_on(S& s, uint32_t key, F&& f) {
    auto it = s.map.find(key);
    using R = decltype(f(it->second));
    if constexpr (std::is_void_v<R>) {
      if (it == s.map.end()) return false;
      f(it->second);
      return true;
    } else {
      if (it == s.map.end()) return std::optional<R>();
      return std::optional<R>(f(it->second));
    }
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace qv
