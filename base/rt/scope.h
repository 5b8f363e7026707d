#pragma once
// TaskScope: a group of tasks cancelled and joined as one.
//
//   rt::TaskScope legs(session_token);          // its token is a child of session_token
//   legs.spawn(leg_reader(m, conn));
//   legs.spawn(leg_writer(m, conn));
//   ...
//   co_await legs.cancel_and_join();            // no task of the scope is left running
//
// Every task spawned into the scope runs under the scope's token (a child of
// the token given at construction): cancelling it, or the parent, ends them
// all at the wait each is parked in. join_all() completes once every task
// spawned so far has ended, whatever way. Destroying the scope cancels its
// tasks without waiting for them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/rt/cancel.h"
#include "base/rt/runtime.h"
#include "base/rt/wait.h"

namespace qv::rt {

namespace detail {

struct ScopeState {
  std::mutex mu;
  size_t live = 0;
  WaitList waiters;

  void enter() {
    Guard lk(mu);
    ++live;
  }
  void leave() {
    Guard lk(mu);
    if (--live == 0) waiters.wake_all();
  }
};

struct ScopeJoinCore {
  using output_type = std::monostate;
  std::shared_ptr<ScopeState> st;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    Guard lk(st->mu);
    if (st->live == 0) {
      st->waiters.remove(node);
      return output_type{};
    }
    st->waiters.push(node, ctx.waiter);
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode& node) noexcept {
    Guard lk(st->mu);
    st->waiters.remove(node);
  }
};

// Counts the task out of its scope however its frame ends (also when it is
// destroyed unresumed at shutdown).
template <class T>
asio::awaitable<T> scoped(std::shared_ptr<ScopeState> st, asio::awaitable<T> body) {
  struct Leave {
    std::shared_ptr<ScopeState> st;
    ~Leave() { st->leave(); }
  } leave{std::move(st)};
  co_return co_await std::move(body);
}

}  // namespace detail

class TaskScope {
 public:
  explicit TaskScope(const CancellationToken& parent = CancellationToken())
      : token_(parent.child()), st_(std::make_shared<detail::ScopeState>()) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() { token_.cancel(); }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> body) {
    st_->enter();
    return rt::spawn(detail::scoped(st_, std::move(body)), token_);
  }
  template <class T>
  void spawn_detached(asio::awaitable<T> body) {
    (void)spawn(std::move(body));
  }

  void cancel_all() const { token_.cancel(); }
  // Completes once every task spawned so far has ended.
  Op<detail::ScopeJoinCore> join_all() const { return Op<detail::ScopeJoinCore>(detail::ScopeJoinCore{st_}); }
  // cancel_all, then join_all.
  asio::awaitable<void> cancel_and_join() const {
    cancel_all();
    co_await join_all();
  }

  const CancellationToken& token() const noexcept { return token_; }
  // Tasks of the scope that have not ended yet.
  size_t live() const {
    detail::Guard lk(st_->mu);
    return st_->live;
  }

 private:
  CancellationToken token_;
  std::shared_ptr<detail::ScopeState> st_;
};

}  // namespace qv::rt
