#pragma once
// CancellationToken: a cheap shared cancellation flag with child tokens.
//
//   rt::CancellationToken session;
//   auto leg = session.child();          // cancelled with the session
//   ...
//   co_await leg.cancelled();            // completes once cancelled
//   auto r = co_await rt::select(rt::Biased, leg.cancelled(), rx.recv());
//
// Every member may be used from any thread. Cancelling a token cancels all of
// its children (and theirs); cancelling a child leaves its parent alone. A
// child made from a cancelled token starts cancelled. Copies share one state.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/rt/wait.h"

namespace qv::rt {

namespace detail {

struct TokenState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  WaitList waiters;
  std::vector<std::weak_ptr<TokenState>> children;
  size_t prune_at = 8;
  // Run once, outside the lock, when the token is cancelled (the task that
  // owns this token uses it to cut its wait). Set before the token is shared.
  std::move_only_function<void()> on_cancel;

  void cancel() noexcept;
  // Links `kid` as a child (or cancels it at once when this is cancelled).
  void adopt(std::shared_ptr<TokenState> kid);
};

struct CancelledCore {
  using output_type = std::monostate;
  std::shared_ptr<TokenState> st;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    if (st->cancelled.load(std::memory_order_acquire)) return output_type{};
    detail::Guard lk(st->mu);
    if (st->cancelled.load(std::memory_order_relaxed)) return output_type{};
    st->waiters.push(node, ctx.waiter);
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode& node) noexcept {
    detail::Guard lk(st->mu);
    st->waiters.remove(node);
  }
};

struct TokenAccess;

}  // namespace detail

class CancellationToken {
 public:
  // A fresh, uncancelled token with no parent.
  CancellationToken() : st_(std::make_shared<detail::TokenState>()) {}

  // Cancels this token and all of its descendants; idempotent.
  void cancel() const noexcept { st_->cancel(); }

  bool is_cancelled() const noexcept { return st_->cancelled.load(std::memory_order_acquire); }

  // A new token cancelled together with this one (or already cancelled).
  CancellationToken child() const;

  // Completes (with std::monostate) once the token is cancelled.
  Op<detail::CancelledCore> cancelled() const { return Op<detail::CancelledCore>(detail::CancelledCore{st_}); }

  // True when both are copies of the same token.
  bool operator==(const CancellationToken& o) const noexcept { return st_ == o.st_; }

 private:
  friend struct detail::TokenAccess;
  explicit CancellationToken(std::shared_ptr<detail::TokenState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TokenState> st_;
};

namespace detail {

// For the runtime: tokens whose state lives inside a task's own state.
struct TokenAccess {
  static CancellationToken make(std::shared_ptr<TokenState> st) { return CancellationToken(std::move(st)); }
  static void adopt(const CancellationToken& parent, std::shared_ptr<TokenState> kid) { parent.st_->adopt(std::move(kid)); }
};

}  // namespace detail

// Cancels its token when destroyed (ties a token's life to a scope or owner).
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancellationToken t) : token_(std::move(t)) {}
  CancelOnDrop(CancelOnDrop&& o) noexcept : token_(o.token_), armed_(std::exchange(o.armed_, false)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    if (armed_) token_.cancel();
  }
  // Stops the guard from cancelling and hands the token back.
  CancellationToken disarm() noexcept {
    armed_ = false;
    return token_;
  }
  const CancellationToken& token() const noexcept { return token_; }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

}  // namespace qv::rt
