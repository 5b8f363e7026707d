#pragma once
// A map with a fixed capacity that evicts the least recently used entry.
// get() and put() count as uses; peek() and contains() do not. Not
// thread-safe: the owner serialises access.

#include <cassert>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qv {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruMap {
 public:
  explicit LruMap(size_t capacity) : capacity_(capacity) {
    assert(capacity > 0);
    index_.reserve(capacity);
  }

  size_t size() const { return index_.size(); }
  size_t capacity() const { return capacity_; }
  bool empty() const { return index_.empty(); }
  bool contains(const K& key) const { return index_.contains(key); }

  // The value, marked most recently used.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The value, without changing its recency.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Inserts or replaces as most recently used. Returns the entry evicted to
  // make room, if any (a replaced value is not returned).
  std::optional<std::pair<K, V>> put(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    std::optional<std::pair<K, V>> evicted;
    if (index_.size() >= capacity_) evicted = pop_lru();
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    return evicted;
  }

  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second->second));
    order_.erase(it->second);
    index_.erase(it);
    return out;
  }

  // The least recently used entry, without touching it.
  const std::pair<K, V>* peek_lru() const { return order_.empty() ? nullptr : &order_.back(); }

  std::optional<std::pair<K, V>> pop_lru() {
    if (order_.empty()) return std::nullopt;
    index_.erase(order_.back().first);
    std::optional<std::pair<K, V>> out(std::move(order_.back()));
    order_.pop_back();
    return out;
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

  // f(const K&, const V&) from most to least recently used.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : order_) f(k, v);
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  size_t capacity_;
  Order order_;  // front: most recent
  std::unordered_map<K, typename Order::iterator, Hash, Eq> index_;
};

}  // namespace qv
