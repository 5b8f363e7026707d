#pragma once
// Internals shared by every waiting primitive of the runtime kit: a parking
// spot for one waiting coroutine (Waiter), the intrusive list that primitives
// keep of their parked waiters (WaitList), and the poll/subscribe protocol
// that lets one coroutine wait on several primitives at once (select).
//
// Protocol. A waiting operation ("op") exposes
//   std::optional<output_type> poll(PollCtx&, WaitNode&);
//   void cancel(PollCtx&, WaitNode&) noexcept;
// poll() either takes its result (and leaves no subscription behind) or
// links the node into the primitive's wait list under the primitive's lock,
// so no wake-up can fall between the check and the subscription. cancel()
// unlinks the node and passes on a wake-up that was handed to this node but
// not used, so a lost select or a cancelled wait never swallows a permit.
// Values are only ever taken inside poll(), by the waiting coroutine itself:
// a branch that loses a select never consumed anything.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::rt::detail {

// A completion posted from a thread outside the runtime (a device's wait
// thread, the main thread) races the runtime's end: shutdown waits for such
// posts in flight, and once it has begun they are refused and the completion
// stays parked for shutdown to drop. Defined with the runtime.
bool on_runtime_worker() noexcept;
bool enter_foreign_post() noexcept;
void leave_foreign_post() noexcept;

class Waiter;
inline void flush_deferred_wakes() noexcept;
inline void defer_wake(const std::shared_ptr<Waiter>& w);

// Every parked completion is also listed here, so that a runtime shutting
// down can release coroutines that are parked for ever (their completion
// lives in the Waiter, where the io_context cannot reach it). Sharded to keep
// parking cheap under contention.
class ParkedWaiters {
 public:
  static constexpr size_t kShards = 16;
  struct Link {
    Waiter* owner = nullptr;
    Link* prev = nullptr;
    Link* next = nullptr;
    size_t shard = 0;
    bool linked = false;
  };

  static ParkedWaiters& get() {
    static ParkedWaiters* r = new ParkedWaiters;  // outlives every static that may park
    return *r;
  }

  void link(Link& l, size_t shard) noexcept {
    auto& s = shards_[shard];
    std::lock_guard lk(s.mu);
    l.shard = shard;
    l.linked = true;
    l.prev = nullptr;
    l.next = s.head;
    if (s.head) s.head->prev = &l;
    s.head = &l;
  }
  void unlink(Link& l) noexcept {
    auto& s = shards_[l.shard];
    std::lock_guard lk(s.mu);
    if (!l.linked) return;
    if (l.prev) l.prev->next = l.next; else s.head = l.next;
    if (l.next) l.next->prev = l.prev;
    l.prev = l.next = nullptr;
    l.linked = false;
  }
  // Drops every parked completion without running it (runtime shutdown,
  // after the worker threads have stopped).
  void release_all() noexcept;

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    Link* head = nullptr;
  };
  std::array<Shard, kShards> shards_;
};

// One parked coroutine. wake() may be called from any thread; the parked
// completion is always posted to the coroutine's own executor. Cancellation
// through the coroutine's cancellation slot (asio `||`, a task abort) ends the
// wait with operation_aborted. The slot handler is installed and cleared only
// on the coroutine's executor, as asio requires for cancellation signals.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { ParkedWaiters::get().unlink(link_); }

  // Sets the wake flag and resumes a parked wait. Any thread.
  void wake() noexcept { complete(std::nullopt, std::error_code{}, true); }

  // Clears the wake flag; call before polling again.
  void reset() noexcept {
    std::lock_guard lk(mu_);
    flag_ = false;
  }

  // Completes once woken (at once when the flag is already set). When
  // `cancellable`, the coroutine's cancellation ends it with operation_aborted
  // (thrown, as for any asio operation awaited with use_awaitable).
  asio::awaitable<void> wait(bool cancellable = true) {
    auto self = shared_from_this();
    auto init = [self, cancellable](auto handler) { self->arm(std::move(handler), cancellable); };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(init, asio::use_awaitable);
  }

  // Drops a parked completion without running it (runtime shutdown).
  void release() noexcept {
    std::move_only_function<void(std::error_code)> dropped;
    {
      std::lock_guard lk(mu_);
      dropped = std::move(pending_);
      pending_ = nullptr;
      ParkedWaiters::get().unlink(link_);
    }
  }

 private:
  friend class ParkedWaiters;
  friend void flush_deferred_wakes() noexcept;
  friend void defer_wake(const std::shared_ptr<Waiter>& w);

  template <class Handler>
  void arm(Handler handler, bool cancellable) {
    auto ex = asio::get_associated_executor(handler);
    asio::cancellation_slot slot;
    if (cancellable) slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(mu_);
    if (flag_) {
      lk.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
      return;
    }
    const uint64_t gen = ++gen_;
    pending_ = [h = std::move(handler), ex, slot](std::error_code ec) mutable {
      auto resume = [h = std::move(h), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      };
      // Woken on a worker: the waker's thread runs it once its own handler
      // is done, instead of waking a sleeping worker for every hand-off. A
      // worker that has more queued still wakes another to share it.
      if (on_runtime_worker()) {
        asio::defer(ex, std::move(resume));
      } else {
        asio::post(ex, std::move(resume));
      }
    };
    link_.owner = this;
    ParkedWaiters::get().link(link_, (reinterpret_cast<uintptr_t>(this) >> 6) % ParkedWaiters::kShards);
    if (slot.is_connected()) {
      slot.assign([self = shared_from_this(), gen](asio::cancellation_type) { self->abort(gen); });
    }
  }

  void abort(uint64_t gen) noexcept { complete(gen, asio::error::operation_aborted, false); }

  void complete(std::optional<uint64_t> only_gen, std::error_code ec, bool set_flag) noexcept {
    const bool foreign = !on_runtime_worker();
    if (foreign && !enter_foreign_post()) {
      std::lock_guard lk(mu_);
      if (set_flag) flag_ = true;
      return;
    }
    struct Leave {
      bool foreign;
      ~Leave() {
        if (foreign) leave_foreign_post();
      }
    } leave{foreign};
    std::move_only_function<void(std::error_code)> done;
    {
      std::lock_guard lk(mu_);
      if (set_flag) flag_ = true;
      if (only_gen && *only_gen != gen_) return;
      if (!pending_) return;
      done = std::move(pending_);
      pending_ = nullptr;
      ParkedWaiters::get().unlink(link_);
    }
    done(ec);
  }

  std::mutex mu_;
  bool flag_ = false;
  uint64_t gen_ = 0;
  std::move_only_function<void(std::error_code)> pending_;
  ParkedWaiters::Link link_;
  // Deferred wake-up bookkeeping (see defer_wake).
  std::atomic<bool> deferred_{false};
  Waiter* deferred_next_ = nullptr;
  std::shared_ptr<Waiter> deferred_self_;
};

inline void ParkedWaiters::release_all() noexcept {
  // Releasing one completion may destroy coroutines that own other waiters,
  // so take counted references first and release outside the shard locks.
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> batch;
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      for (Link* l = s.head; l; l = l->next) {
        if (auto sp = l->owner->weak_from_this().lock()) batch.push_back(std::move(sp));
      }
    }
    if (batch.empty()) return;
    for (auto& w : batch) w->release();
  }
}

// Wake-ups found under a primitive's lock are run after the lock is
// released: resuming a waiter posts to its executor, and at shutdown that may
// destroy the waiting coroutine at once, which re-enters the primitive.
// The pending list is threaded through the waiters themselves and the
// thread-local state is two plain words: nothing to allocate per wake-up and
// nothing that a thread's exit destroys while later destructors still wake.
inline thread_local Waiter* t_deferred_head = nullptr;
inline thread_local int t_guard_depth = 0;

inline void flush_deferred_wakes() noexcept {
  while (Waiter* w = t_deferred_head) {
    t_deferred_head = w->deferred_next_;
    w->deferred_next_ = nullptr;
    std::shared_ptr<Waiter> keep = std::move(w->deferred_self_);
    w->deferred_.store(false, std::memory_order_release);
    keep->wake();
  }
}

inline void defer_wake(const std::shared_ptr<Waiter>& w) {
  if (t_guard_depth == 0) {
    w->wake();
    return;
  }
  // Already pending on some thread: that thread's flush wakes it.
  if (w->deferred_.exchange(true, std::memory_order_acq_rel)) return;
  w->deferred_self_ = w;
  w->deferred_next_ = t_deferred_head;
  t_deferred_head = w.get();
}

// The lock every primitive takes: wake-ups requested while it is held run
// once the outermost Guard of this thread has unlocked.
class Guard {
 public:
  explicit Guard(std::mutex& m) : lk_(m) { ++t_guard_depth; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    lk_.unlock();
    if (--t_guard_depth == 0) flush_deferred_wakes();
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

// A subscription of one op to one primitive's wait list.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  std::shared_ptr<Waiter> waiter;
  bool linked = false;
  // Picked by a wake-one and not yet used: must be passed on if abandoned.
  bool notified = false;
  // What the waiter asks for, where it varies (semaphore permits).
  size_t want = 0;
};

// Intrusive FIFO of parked nodes. Guarded by the owning primitive's Guard.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }

  void push(WaitNode& n, const std::shared_ptr<Waiter>& w) noexcept {
    if (n.waiter != w) n.waiter = w;
    if (n.linked) return;
    n.linked = true;
    n.prev = tail_;
    n.next = nullptr;
    if (tail_) tail_->next = &n; else head_ = &n;
    tail_ = &n;
  }

  void remove(WaitNode& n) noexcept {
    if (!n.linked) return;
    if (n.prev) n.prev->next = n.next; else head_ = n.next;
    if (n.next) n.next->prev = n.prev; else tail_ = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }

  // Unlinks the first node, marks it notified and wakes it. False when empty.
  bool notify_one() noexcept {
    WaitNode* n = head_;
    if (!n) return false;
    remove(*n);
    n->notified = true;
    defer_wake(n->waiter);
    return true;
  }

  // Wakes every node (marked notified) and empties the list.
  void notify_all() noexcept {
    while (notify_one()) {
    }
  }

  // Wakes every node without marking it; they stay linked.
  void wake_all() noexcept {
    for (WaitNode* n = head_; n; n = n->next) defer_wake(n->waiter);
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// What a polling coroutine hands to the ops it polls.
struct PollCtx {
  std::shared_ptr<Waiter> waiter;
  asio::any_io_executor executor;
};

// Spare waiters of this thread. A finished wait whose waiter nobody else
// references hands it back, so a wait that never parks allocates nothing.
// The holder has a destructor; once a thread's holder is gone (exit) nothing
// more is cached on that thread.
inline thread_local bool t_spares_gone = false;
struct SpareWaiters {
  static constexpr int kMax = 8;
  std::array<std::shared_ptr<Waiter>, kMax> spare;
  int count = 0;
  ~SpareWaiters() { t_spares_gone = true; }
};
inline thread_local SpareWaiters t_spares;

inline std::shared_ptr<Waiter> take_waiter() {
  if (!t_spares_gone && t_spares.count > 0) return std::move(t_spares.spare[--t_spares.count]);
  return std::make_shared<Waiter>();
}

inline void give_back_waiter(std::shared_ptr<Waiter> w) noexcept {
  if (!w || t_spares_gone || w.use_count() != 1 || t_spares.count == SpareWaiters::kMax) return;
  w->reset();
  t_spares.spare[t_spares.count++] = std::move(w);
}

// Cooperative budget: a coroutine whose waits are all ready at once never
// returns to its executor, so after this many ready ops in a row on one
// thread the next one yields first (timers and other tasks get a turn).
inline constexpr int kReadyBudget = 128;
inline thread_local int t_ready_left = kReadyBudget;

// True when the op that just completed without parking must yield.
inline bool spend_ready_budget() noexcept {
  if (--t_ready_left > 0) return false;
  t_ready_left = kReadyBudget;
  return true;
}
inline void refill_ready_budget() noexcept { t_ready_left = kReadyBudget; }

// Runs one pollable op to completion: the body of every op awaited directly.
template <class Core>
asio::awaitable<typename Core::output_type> drive(Core core) {
  // g++ 12 mishandles co_await inside a braced initialiser: fetch the executor first.
  auto ex = co_await asio::this_coro::executor;
  PollCtx ctx{take_waiter(), ex};
  WaitNode node;
  struct Unsubscribe {
    Core& core;
    PollCtx& ctx;
    WaitNode& node;
    ~Unsubscribe() {
      core.cancel(ctx, node);
      node.waiter.reset();
      give_back_waiter(std::move(ctx.waiter));
    }
  } guard{core, ctx, node};
  for (bool parked = false;; parked = true) {
    ctx.waiter->reset();
    if (auto v = core.poll(ctx, node)) {
      if (parked) {
        refill_ready_budget();
      } else if (spend_ready_budget()) {
        // The value is taken: a cancellation must not throw it away here.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::post(ex, asio::use_awaitable);
        co_await asio::this_coro::throw_if_cancelled(throws);
      }
      co_return std::move(*v);
    }
    co_await ctx.waiter->wait();
  }
}

template <class Core>
concept HasCustomRun = requires(Core c) { Core::run(std::move(c)); };

template <class Core>
asio::awaitable<typename Core::output_type> start(Core core) {
  if constexpr (HasCustomRun<Core>) {
    return Core::run(std::move(core));
  } else {
    return drive(std::move(core));
  }
}

}  // namespace qv::rt::detail

namespace qv::rt {

// A waiting operation: co_await it directly, or hand it to select/timeout,
// which poll it without starting its coroutine. Cheap to create; it holds only
// shared references to its primitive.
template <class Core>
class Op : public asio::awaitable<typename Core::output_type>, public Core {
 public:
  using output_type = typename Core::output_type;
  using core_type = Core;
  explicit Op(Core core) : asio::awaitable<output_type>(detail::start(core)), Core(std::move(core)) {}
  Op(Op&&) noexcept = default;
  Op& operator=(Op&&) noexcept = default;
};

}  // namespace qv::rt
