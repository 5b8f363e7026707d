#pragma once
// An immutable value shared by many readers and replaced as a whole by
// writers: readers take a shared_ptr and keep using it while a writer swaps in
// a new one.
//
// The pointer sits behind a mutex held only for the copy or swap of the
// shared_ptr itself: libstdc++ 12's std::atomic<std::shared_ptr> is reported
// racy by ThreadSanitizer, and a two-word copy under an uncontended lock costs
// about the same.

#include <memory>
#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Snapshot {
 public:
  using Ptr = std::shared_ptr<const T>;

  Snapshot() : ptr_(std::make_shared<const T>()) {}
  explicit Snapshot(Ptr initial) : ptr_(std::move(initial)) {}
  explicit Snapshot(T initial) : ptr_(std::make_shared<const T>(std::move(initial))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  Ptr load() const noexcept {
    std::lock_guard lock(mu_);
    return ptr_;
  }
  // The old value is released after the lock, so a destructor never runs
  // under it.
  void store(Ptr next) noexcept { exchange(std::move(next)); }
  void store(T next) { store(std::make_shared<const T>(std::move(next))); }
  Ptr exchange(Ptr next) noexcept {
    std::lock_guard lock(mu_);
    ptr_.swap(next);
    return next;
  }

  // Replaces the value only when it still is `expected`; on failure `expected`
  // receives the current value.
  bool compare_exchange(Ptr& expected, Ptr desired) noexcept {
    Ptr old;
    std::lock_guard lock(mu_);
    if (ptr_ != expected) {
      expected = ptr_;
      return false;
    }
    old = std::move(ptr_);
    ptr_ = std::move(desired);
    return true;
  }

  // Serialised rebuild: build() makes the new value from some other source of
  // truth and is stored under a writer lock, so of two publishers the later
  // build is always the one that stays (an older read can never overwrite a
  // newer one). Readers are not held up by it.
  template <class F>
  Ptr publish(F&& build) {
    std::lock_guard writer(publish_mu_);
    Ptr next = std::make_shared<const T>(build());
    store(next);
    return next;
  }

  // Read-copy-update: f(const T&) returns the new T; retried when another
  // writer got in between, so f may run more than once and must not have side
  // effects. Returns the value installed.
  template <class F>
  Ptr update(F&& f) {
    Ptr cur = load();
    for (;;) {
      Ptr next = std::make_shared<const T>(f(*cur));
      if (compare_exchange(cur, next)) return next;
    }
  }

 private:
  mutable std::mutex mu_;
  std::mutex publish_mu_;
  Ptr ptr_;
};

}  // namespace qv
