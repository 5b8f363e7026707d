#pragma once
// Multi-producer, single-consumer queues.
//
//   auto [tx, rx] = rt::channel<Frame>(16);      // bounded, capacity >= 1
//   auto r = tx.try_send(f);                     // r.error().kind: Full / Closed, .value handed back
//   auto s = co_await tx.send(f);                // waits for room; error holds the value when closed
//   auto p = co_await tx.reserve();              // Permit holding one slot; p->send(f) later
//   std::optional<Frame> f = co_await rx.recv(); // nullopt once closed and drained
//   auto t = rx.try_recv();                      // error: TryRecvError::Empty / Closed
//
//   auto [utx, urx] = rt::unbounded_channel<Event>();  // send never waits
//
// Closing. Senders are copied freely; the queue ends for the receiver when
// the last sender (and the last outstanding Permit) is released and the
// buffered values are drained. For senders the queue is closed once the
// receiver is released (its buffered values are dropped then) or closed with
// Receiver::close(). A waiting send or reserve that is cancelled (asio
// cancellation, or a lost select) enqueues nothing and holds no slot.
//
// Order. Senders blocked on a full queue (send, reserve) are served in the
// order they blocked: a freed slot is handed to the first of them, and a
// sender that did not block (try_send included) finds the queue full until
// every blocked one has had its slot.
//
// All members are safe from any thread; waiting operations are Ops that can
// be awaited directly or raced in rt::select.

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/wait.h"

namespace qv::rt {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

// A failed try_send: why, and the value handed back.
template <class T>
struct TrySendFailed {
  TrySendError kind;
  T value;
};

// A failed send: the queue is closed; the value is handed back.
template <class T>
struct SendFailed {
  T value;
};

// The queue is closed for senders.
struct ChannelClosed {};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Permit;

namespace detail {

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

template <class T>
struct ChanState {
  explicit ChanState(size_t c) : cap(c) {}

  std::mutex mu;
  std::deque<T> queue;
  const size_t cap;
  size_t reserved = 0;    // slots held by permits
  size_t handed = 0;      // freed slots handed to woken senders, not yet used
  size_t senders = 1;     // live senders and permits
  bool rx_alive = true;
  bool rx_closed = false;  // Receiver::close()
  WaitList recv_waiters;
  WaitList send_waiters;

  bool closed_for_send() const { return !rx_alive || rx_closed; }
  // Room for a sender that holds no handed slot.
  bool has_room() const { return queue.size() + reserved + handed < cap; }

  // With mu held: a slot was freed. Blocked senders are served in the order
  // they blocked: each free slot is handed to the first of them, so a
  // running sender finds no room while one waits and queues behind it.
  void slot_freed() {
    while (!send_waiters.empty() && has_room()) {
      WaitNode& n = *send_waiters.front();
      ++handed;
      n.want = 1;
      send_waiters.notify_one();
    }
  }

  // With mu held: the node no longer waits. True when it held a handed slot,
  // which is now its own to use.
  static bool take_handed(WaitNode& node) {
    node.notified = false;
    return std::exchange(node.want, 0) != 0;
  }

  void push_locked(T v) {
    queue.push_back(std::move(v));
    recv_waiters.notify_one();
  }

  void add_sender() {
    detail::Guard lk(mu);
    ++senders;
  }
  void drop_sender() {
    detail::Guard lk(mu);
    if (--senders == 0) recv_waiters.notify_all();
  }
  void release_slot() {
    detail::Guard lk(mu);
    --reserved;
    slot_freed();
  }

  // Unlinks a sender-side node; a slot handed to it but not used goes on.
  void drop_send_node(WaitNode& node) {
    detail::Guard lk(mu);
    send_waiters.remove(node);
    if (take_handed(node)) {
      --handed;
      slot_freed();
    }
  }
};

template <class T>
struct RecvCore {
  using output_type = std::optional<T>;
  std::shared_ptr<ChanState<T>> st;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    detail::Guard lk(st->mu);
    if (!st->queue.empty()) {
      st->recv_waiters.remove(node);
      node.notified = false;
      T v = std::move(st->queue.front());
      st->queue.pop_front();
      st->slot_freed();
      return std::optional<output_type>(std::in_place, std::move(v));
    }
    if (st->senders == 0 || st->rx_closed) {
      st->recv_waiters.remove(node);
      node.notified = false;
      return std::optional<output_type>(std::in_place);
    }
    st->recv_waiters.push(node, ctx.waiter);
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode& node) noexcept {
    detail::Guard lk(st->mu);
    st->recv_waiters.remove(node);
    // A wake-up meant for this op and not used goes to the next one.
    if (std::exchange(node.notified, false) && !st->queue.empty()) st->recv_waiters.notify_one();
  }
};

template <class T>
struct SendCore {
  using output_type = std::expected<void, SendFailed<T>>;
  std::shared_ptr<ChanState<T>> st;
  // Shared between the op's two faces (awaited directly or polled by select);
  // only one of them ever runs.
  std::shared_ptr<std::optional<T>> box;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    detail::Guard lk(st->mu);
    const bool handed = ChanState<T>::take_handed(node);
    if (handed) --st->handed;
    if (st->closed_for_send()) {
      st->send_waiters.remove(node);
      return std::optional<output_type>(std::in_place, std::unexpect, SendFailed<T>{std::move(**box)});
    }
    // A sender still linked keeps its place; a new one queues behind.
    if (handed || (!node.linked && st->has_room())) {
      st->push_locked(std::move(**box));
      box->reset();
      return std::optional<output_type>(std::in_place);
    }
    st->send_waiters.push(node, ctx.waiter);
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode& node) noexcept { st->drop_send_node(node); }
};

template <class T>
struct ReserveCore {
  using output_type = std::expected<Permit<T>, ChannelClosed>;
  std::shared_ptr<ChanState<T>> st;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node);
  void cancel(PollCtx&, WaitNode& node) noexcept { st->drop_send_node(node); }
};

}  // namespace detail

// A slot reserved in a bounded queue: send() puts a value into it without
// waiting. Dropping an unused permit frees the slot. A permit keeps the queue
// open for the receiver like a sender does.
template <class T>
class Permit {
 public:
  Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Puts the value into the reserved slot. When the receiver is gone by then
  // the value is dropped.
  void send(T v) && {
    auto st = std::move(st_);
    detail::Guard lk(st->mu);
    --st->reserved;
    if (!st->closed_for_send()) {
      st->push_locked(std::move(v));
    } else {
      st->slot_freed();
    }
    if (--st->senders == 0) st->recv_waiters.notify_all();
  }

 private:
  friend struct detail::ReserveCore<T>;
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    detail::Guard lk(st->mu);
    --st->reserved;
    st->slot_freed();
    if (--st->senders == 0) st->recv_waiters.notify_all();
  }
  std::shared_ptr<detail::ChanState<T>> st_;
};

namespace detail {

template <class T>
std::optional<typename ReserveCore<T>::output_type> ReserveCore<T>::poll(PollCtx& ctx, WaitNode& node) {
  detail::Guard lk(st->mu);
  const bool handed = ChanState<T>::take_handed(node);
  if (handed) --st->handed;
  if (st->closed_for_send()) {
    st->send_waiters.remove(node);
    return std::optional<output_type>(std::in_place, std::unexpect);
  }
  if (handed || (!node.linked && st->has_room())) {
    ++st->reserved;
    ++st->senders;
    return std::optional<output_type>(std::in_place, Permit<T>(st));
  }
  st->send_waiters.push(node, ctx.waiter);
  return std::nullopt;
}

}  // namespace detail

// Sending half. Copyable; every copy keeps the queue open for the receiver.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Puts the value in without waiting; on failure hands it back with the
  // reason (Full: no free slot; Closed: the receiver is gone or closed).
  std::expected<void, TrySendFailed<T>> try_send(T v) const {
    detail::Guard lk(st_->mu);
    if (st_->closed_for_send()) return std::unexpected(TrySendFailed<T>{TrySendError::Closed, std::move(v)});
    if (!st_->has_room()) return std::unexpected(TrySendFailed<T>{TrySendError::Full, std::move(v)});
    st_->push_locked(std::move(v));
    return {};
  }

  // Waits for a free slot and puts the value in; fails (handing the value
  // back) when the queue is closed. Cancelled while waiting: nothing sent.
  Op<detail::SendCore<T>> send(T v) const {
    return Op<detail::SendCore<T>>(detail::SendCore<T>{st_, std::make_shared<std::optional<T>>(std::move(v))});
  }

  // Waits for a free slot and holds it as a Permit.
  Op<detail::ReserveCore<T>> reserve() const { return Op<detail::ReserveCore<T>>(detail::ReserveCore<T>{st_}); }

  // Takes a free slot without waiting.
  std::expected<Permit<T>, TrySendError> try_reserve() const {
    detail::Guard lk(st_->mu);
    if (st_->closed_for_send()) return std::unexpected(TrySendError::Closed);
    if (!st_->has_room()) return std::unexpected(TrySendError::Full);
    ++st_->reserved;
    ++st_->senders;
    return Permit<T>(st_);
  }

  // True when both senders feed the same queue.
  bool same_channel(const Sender& o) const noexcept { return st_ == o.st_; }
  bool is_closed() const {
    detail::Guard lk(st_->mu);
    return st_->closed_for_send();
  }
  // Values buffered now.
  size_t len() const {
    detail::Guard lk(st_->mu);
    return st_->queue.size();
  }
  // Free slots now (bound minus buffered values minus held permits).
  size_t capacity() const {
    detail::Guard lk(st_->mu);
    return st_->cap - st_->queue.size() - st_->reserved - st_->handed;
  }
  size_t max_capacity() const noexcept { return st_->cap; }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}
  void swap(Sender& o) noexcept { st_.swap(o.st_); }
  void reset() {
    if (st_) {
      st_->drop_sender();
      st_.reset();
    }
  }
  std::shared_ptr<detail::ChanState<T>> st_;
};

// Receiving half. Move-only; releasing it closes the queue for senders and
// drops what is still buffered.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Next value, or nullopt once every sender is gone (or close() was
  // called) and the queue is drained. Receiving is exclusive to the owner of
  // the Receiver: it is not const.
  Op<detail::RecvCore<T>> recv() { return Op<detail::RecvCore<T>>(detail::RecvCore<T>{st_}); }

  // Next value without waiting; Empty while senders remain, Closed after
  // (or after close()) once drained.
  std::expected<T, TryRecvError> try_recv() {
    detail::Guard lk(st_->mu);
    if (!st_->queue.empty()) {
      T v = std::move(st_->queue.front());
      st_->queue.pop_front();
      st_->slot_freed();
      return v;
    }
    return std::unexpected(st_->senders == 0 || st_->rx_closed ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Closes the queue for senders; buffered values can still be received,
  // after which recv ends (nullopt) and try_recv says Closed.
  void close() {
    detail::Guard lk(st_->mu);
    st_->rx_closed = true;
    st_->send_waiters.notify_all();
    st_->recv_waiters.notify_all();
  }

  size_t len() const {
    detail::Guard lk(st_->mu);
    return st_->queue.size();
  }
  size_t max_capacity() const noexcept { return st_->cap; }
  // True once no sender is left (buffered values may remain).
  bool senders_gone() const {
    detail::Guard lk(st_->mu);
    return st_->senders == 0;
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}
  void reset() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      detail::Guard lk(st_->mu);
      st_->rx_alive = false;
      dropped.swap(st_->queue);
      st_->send_waiters.notify_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChanState<T>> st_;
};

// A bounded queue. Capacity 0 is a programming error.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  assert(capacity >= 1 && "channel capacity must be at least 1");
  if (capacity == 0) capacity = 1;
  auto st = std::make_shared<detail::ChanState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// Unbounded queue: sending never waits and fails only when closed.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(Sender<T> s) : s_(std::move(s)) {}

  // Puts the value in; hands it back when the receiver is gone or closed.
  std::expected<void, SendFailed<T>> send(T v) const {
    auto r = s_.try_send(std::move(v));
    if (r) return {};
    return std::unexpected(SendFailed<T>{std::move(r.error().value)});
  }
  bool same_channel(const UnboundedSender& o) const noexcept { return s_.same_channel(o.s_); }
  bool is_closed() const { return s_.is_closed(); }
  size_t len() const { return s_.len(); }
  explicit operator bool() const noexcept { return static_cast<bool>(s_); }

 private:
  Sender<T> s_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto [tx, rx] = channel<T>(detail::kUnbounded);
  return {UnboundedSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace qv::rt
