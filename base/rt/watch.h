#pragma once
// Watch cell: one writer publishes the latest value, any number of readers
// read it and wait for changes.
//
//   auto [tx, rx] = rt::watch<uint8_t>(0);
//   tx.send(1);                           // replaces the value, wakes readers
//   uint8_t v = rx.get();                 // current value
//   bool alive = co_await rx.changed();   // true: a value newer than the one last seen;
//                                         // false: the writer is gone (and nothing unseen)
//   auto v2 = co_await rx.wait_for([](uint8_t x) { return x != 0; });  // nullopt: writer gone
//
// A reader remembers the version it has seen; changed() marks the newest one
// seen. A copy of a reader starts from the copied reader's seen version.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/wait.h"

namespace qv::rt {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  uint64_t version = 0;
  bool sender_gone = false;
  WaitList waiters;
};

template <class T>
struct ChangedCore {
  using output_type = bool;
  std::shared_ptr<WatchState<T>> st;
  std::shared_ptr<uint64_t> seen;  // the receiver's; an op may outlive it

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    detail::Guard lk(st->mu);
    if (st->version != *seen) {
      st->waiters.remove(node);
      *seen = st->version;
      return true;
    }
    if (st->sender_gone) {
      st->waiters.remove(node);
      return false;
    }
    st->waiters.push(node, ctx.waiter);
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode& node) noexcept {
    detail::Guard lk(st->mu);
    st->waiters.remove(node);
  }
};

// Ready once pred(value) holds (the value, marked seen) or the writer is
// gone (nullopt). Losing a select takes nothing.
template <class T, class Pred>
struct WaitForCore {
  using output_type = std::optional<T>;
  std::shared_ptr<WatchState<T>> st;
  std::shared_ptr<uint64_t> seen;
  Pred pred;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    detail::Guard lk(st->mu);
    if (pred(std::as_const(st->value))) {
      st->waiters.remove(node);
      *seen = st->version;
      return std::optional<output_type>(std::in_place, std::in_place, st->value);
    }
    if (st->sender_gone) {
      st->waiters.remove(node);
      return std::optional<output_type>(std::in_place);
    }
    st->waiters.push(node, ctx.waiter);
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode& node) noexcept {
    detail::Guard lk(st->mu);
    st->waiters.remove(node);
  }
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st)
      : st_(std::move(st)), seen_(std::make_shared<uint64_t>(0)) {
    detail::Guard lk(st_->mu);
    *seen_ = st_->version;
  }
  // A copy starts from the copied receiver's seen version and goes on alone.
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(std::make_shared<uint64_t>(0)) {
    detail::Guard lk(st_->mu);
    *seen_ = *o.seen_;
  }
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      WatchReceiver tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The current value (does not mark it seen).
  T get() const {
    detail::Guard lk(st_->mu);
    return st_->value;
  }
  // The current value, marked seen.
  T get_and_update() {
    detail::Guard lk(st_->mu);
    *seen_ = st_->version;
    return st_->value;
  }
  // A value newer than the one last seen is there.
  bool has_changed() const {
    detail::Guard lk(st_->mu);
    return st_->version != *seen_;
  }
  bool writer_gone() const {
    detail::Guard lk(st_->mu);
    return st_->sender_gone;
  }

  // true once a newer value is there (marked seen); false when the writer is
  // gone with nothing unseen.
  Op<detail::ChangedCore<T>> changed() { return Op<detail::ChangedCore<T>>(detail::ChangedCore<T>{st_, seen_}); }

  // Waits until pred(value) holds and returns that value (marked seen);
  // nullopt when the writer goes away first.
  template <class Pred>
  Op<detail::WaitForCore<T, Pred>> wait_for(Pred pred) {
    return Op<detail::WaitForCore<T, Pred>>(detail::WaitForCore<T, Pred>{st_, seen_, std::move(pred)});
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::shared_ptr<uint64_t> seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every waiting reader.
  void send(T v) const {
    detail::Guard lk(st_->mu);
    st_->value = std::move(v);
    ++st_->version;
    st_->waiters.wake_all();
  }
  // Changes the value in place; readers are woken when `f` returns true.
  void send_if_modified(const std::function<bool(T&)>& f) const {
    detail::Guard lk(st_->mu);
    if (f(st_->value)) {
      ++st_->version;
      st_->waiters.wake_all();
    }
  }
  T get() const {
    detail::Guard lk(st_->mu);
    return st_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

 private:
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    detail::Guard lk(st->mu);
    st->sender_gone = true;
    st->waiters.wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace qv::rt
