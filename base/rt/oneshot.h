#pragma once
// One-shot: a single value from one sender to one receiver.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   tx.send(7);                         // error: the receiver is gone (value handed back)
//   auto v = co_await rx.recv();        // std::expected<int, OneshotClosed>
//
// Releasing the sender without sending ends the receiver's wait with
// OneshotClosed. The value can be received once.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/wait.h"

namespace qv::rt {

// The sender was released without sending (or the value was already taken).
struct OneshotClosed {};
enum class OneshotTryError { Empty, Closed };

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};

template <class T>
struct OneshotRecvCore {
  using output_type = std::expected<T, OneshotClosed>;
  std::shared_ptr<OneshotState<T>> st;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    detail::Guard lk(st->mu);
    if (st->value) {
      st->waiters.remove(node);
      output_type r(std::move(*st->value));
      st->value.reset();
      st->sender_gone = true;
      return r;
    }
    if (st->sender_gone) {
      st->waiters.remove(node);
      return std::optional<output_type>(std::in_place, std::unexpect);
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
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; hands it back when the receiver is gone.
  std::expected<void, T> send(T v) && {
    auto st = std::move(st_);
    detail::Guard lk(st->mu);
    if (st->receiver_gone) {
      st->sender_gone = true;
      return std::unexpected(std::move(v));
    }
    st->value.emplace(std::move(v));
    st->sender_gone = true;
    st->waiters.wake_all();
    return {};
  }
  bool is_closed() const {
    detail::Guard lk(st_->mu);
    return st_->receiver_gone;
  }

 private:
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    detail::Guard lk(st->mu);
    st->sender_gone = true;
    st->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  Op<detail::OneshotRecvCore<T>> recv() const { return Op<detail::OneshotRecvCore<T>>(detail::OneshotRecvCore<T>{st_}); }

  std::expected<T, OneshotTryError> try_recv() const {
    detail::Guard lk(st_->mu);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->sender_gone ? OneshotTryError::Closed : OneshotTryError::Empty);
  }

 private:
  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      detail::Guard lk(st_->mu);
      st_->receiver_gone = true;
      dropped.swap(st_->value);
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace qv::rt
