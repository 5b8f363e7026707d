#pragma once
// Notify: a wake-up signal between tasks.
//
//   notify.notify_one();          // wakes one waiter, or stores ONE pending wake-up
//   notify.notify_waiters();      // wakes the current waiters only; stores nothing
//   co_await notify.notified();   // takes a stored wake-up or waits for one
//
// At most one wake-up is stored: two notify_one with nobody waiting let one
// later notified() through at once, not two. notify_waiters also wakes
// notified() ops that were created before the call but not yet awaited.
// A waiter that is cancelled or loses a select after notify_one picked it
// passes the wake-up on (to the next waiter, or stores it).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/rt/wait.h"

namespace qv::rt {

namespace detail {

struct NotifyState {
  std::mutex mu;
  bool permit = false;
  uint64_t broadcasts = 0;  // notify_waiters calls so far
  WaitList waiters;

  // With mu held.
  void notify_one_locked() {
    if (!waiters.notify_one()) permit = true;
  }
};

struct NotifiedCore {
  using output_type = std::monostate;
  std::shared_ptr<NotifyState> st;
  uint64_t seen_broadcasts;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    detail::Guard lk(st->mu);
    if (node.notified || st->broadcasts != seen_broadcasts) {
      st->waiters.remove(node);
      node.notified = false;
      seen_broadcasts = st->broadcasts;
      return output_type{};
    }
    if (st->permit) {
      st->waiters.remove(node);
      st->permit = false;
      return output_type{};
    }
    st->waiters.push(node, ctx.waiter);
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode& node) noexcept {
    detail::Guard lk(st->mu);
    st->waiters.remove(node);
    if (node.notified) {
      node.notified = false;
      st->notify_one_locked();
    }
  }
};

}  // namespace detail

class Notify {
 public:
  Notify() : st_(std::make_shared<detail::NotifyState>()) {}

  // Wakes one waiter (FIFO); with none waiting, stores one wake-up.
  void notify_one() const {
    detail::Guard lk(st_->mu);
    st_->notify_one_locked();
  }

  // Wakes every current waiter (and notified() ops created before this
  // call); stores nothing.
  void notify_waiters() const {
    detail::Guard lk(st_->mu);
    ++st_->broadcasts;
    st_->waiters.wake_all();
  }

  // Completes on a stored or new wake-up.
  Op<detail::NotifiedCore> notified() const {
    uint64_t b;
    {
      detail::Guard lk(st_->mu);
      b = st_->broadcasts;
    }
    return Op<detail::NotifiedCore>(detail::NotifiedCore{st_, b});
  }

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace qv::rt
