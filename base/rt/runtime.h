#pragma once
// The process-wide asynchronous runtime: N worker threads (half the cores,
// at least 2), each running an io_context of its own, and a blocking pool,
// created on first use and stopped at process exit.
//
// Placement: a task starts on the worker that spawned it, and what it makes
// through executor(), io_context() and make_strand() (sockets, timers,
// strands) lives on that worker too, so a task's waits complete on its own
// thread and a hand-off between two tasks of one worker wakes no other
// thread. Spawns from outside the runtime take the workers in turn; a
// PlaceOn scope (placement.h) names the worker instead.
//
//   auto h = rt::spawn(leg_reader(muxer, token), token);   // JoinHandle<T>
//   rt::spawn_detached(cleanup(muxer));
//   auto r = co_await h.join();        // std::expected<T, JoinError>
//   h.abort();                         // cancels the task's own token: it ends
//   token.cancel();                    // ends every task spawned under token
//   auto v = rt::block_on(load());     // from a plain (non-runtime) thread
//   auto n = co_await rt::spawn_blocking([] { return read_file(); });
//   co_await rt::sleep_for(250ms);
//
// Every task runs on a strand of its own, so a task's coroutine and the
// cancellation emitted into it never run at the same time. Coroutines that
// use the kit should be started through spawn/block_on (or on a strand):
// asio cancellation signals are only safe on the coroutine's own strand. An exception that
// escapes a task is that task's crash: it is logged at error level (target
// "quillvane_core::rt") and reported to the joiner as JoinError::Panic; the
// process and the other tasks carry on.

#include <cassert>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <stdexcept>

#include "base/rt/cancel.h"
#include "base/rt/wait.h"

namespace qv::rt {

using Clock = std::chrono::steady_clock;

// The executor of the caller's worker (not a strand): see Placement above.
asio::any_io_executor executor();
// A fresh strand on the caller's worker: what every spawned task runs on.
asio::any_io_executor make_strand();
// The caller's worker's io_context.
asio::io_context& io_context();
// The io_context of worker `worker` (taken modulo worker_count()).
asio::io_context& io_context(unsigned worker);
asio::thread_pool& blocking_pool();
// Number of worker threads (at least 2).
unsigned worker_count();
// The workers in turn, for spreading independent work over them.
unsigned next_worker();
// True on one of the runtime's worker threads.
bool on_worker_thread();
// The calling worker's index, none off the runtime.
std::optional<unsigned> current_worker();

// Why a join did not yield the task's value.
struct JoinError {
  enum class Kind { Cancelled, Panic };
  Kind kind;
  std::string message;  // the escaped exception's text for Panic
  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind == Kind::Panic; }
  // "task was cancelled" / "task panicked: <text>"
  std::string to_string() const;
};

// Stops the runtime: no task runs afterwards, parked tasks are destroyed
// without being resumed, and later use of the runtime is a fatal error. A
// program's main calls it before returning, so that no task outlives the
// objects of static storage it may use; without it the same happens when the
// runtime itself is destroyed at exit. Idempotent; never on a worker.
// Kit objects kept past it (join handles, channels, timers, sockets made on
// io_context()) stay safe to use and to destroy: what needs no running
// runtime works (abort, try_send, cancel, ...), a task never runs again.
void shutdown();

namespace detail {

void log_task_panic(const std::string& what);
std::string describe_exception(std::exception_ptr e);
// True when `e` is the operation_aborted that a cancelled wait throws.
bool is_cancellation(std::exception_ptr e);
// True once shutdown has begun: cancellation is no longer posted anywhere.
bool runtime_stopping() noexcept;
[[noreturn]] void fail(const char* what);

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState : std::enable_shared_from_this<TaskState<T>> {
  TokenState own;  // the task's own token, a child of the one it was given
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::mutex mu;
  bool finished = false;
  bool taken = false;
  std::optional<std::expected<TaskValue<T>, JoinError>> result;
  WaitList joiners;

  CancellationToken token() { return TokenAccess::make(std::shared_ptr<TokenState>(this->shared_from_this(), &own)); }

  void finish(std::expected<TaskValue<T>, JoinError> r) {
    detail::Guard lk(mu);
    result.emplace(std::move(r));
    finished = true;
    joiners.wake_all();
  }

  // The task's token was cancelled: cut the wait the task is parked in. The
  // signal is emitted on the task's strand, as asio requires.
  static void on_cancel(const std::weak_ptr<TaskState>& weak) {
    if (runtime_stopping()) return;
    auto st = weak.lock();
    if (!st) return;
    {
      detail::Guard lk(st->mu);
      if (st->finished) return;
    }
    asio::post(st->strand, [st] {
      {
        detail::Guard lk(st->mu);
        if (st->finished) return;
      }
      st->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  std::exception_ptr err;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->finish(std::monostate{});
    } else {
      st->finish(co_await std::move(body));
    }
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    // Only the wait that the cancellation cut counts as Cancelled; any other
    // escaping exception is a crash, also after a cancel.
    if (st->own.cancelled.load(std::memory_order_acquire) && is_cancellation(err)) {
      st->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}}));
    } else {
      std::string what = describe_exception(err);
      log_task_panic(what);
      st->finish(std::unexpected(JoinError{JoinError::Kind::Panic, std::move(what)}));
    }
  }
}

template <class T>
struct JoinCore {
  using output_type = std::expected<TaskValue<T>, JoinError>;
  std::shared_ptr<TaskState<T>> st;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    detail::Guard lk(st->mu);
    if (st->finished) {
      st->joiners.remove(node);
      if (st->taken) throw std::logic_error("task result already taken");
      st->taken = true;
      output_type r = std::move(*st->result);
      st->result.reset();
      return r;
    }
    st->joiners.push(node, ctx.waiter);
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode& node) noexcept {
    detail::Guard lk(st->mu);
    st->joiners.remove(node);
  }
};

struct SleepCore {
  using output_type = std::monostate;
  Clock::time_point deadline;
  std::shared_ptr<asio::steady_timer> timer;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode&) {
    if (Clock::now() >= deadline) return output_type{};
    if (!timer) {
      timer = std::make_shared<asio::steady_timer>(ctx.executor, deadline);
      timer->async_wait([w = ctx.waiter](std::error_code) { w->wake(); });
    }
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode&) noexcept {
    if (timer && !runtime_stopping()) timer->cancel();
  }
  static asio::awaitable<output_type> run(SleepCore c) {
    asio::steady_timer t(co_await asio::this_coro::executor, c.deadline);
    co_await t.async_wait(asio::use_awaitable);
    co_return output_type{};
  }
};

}  // namespace detail

// Handle of a spawned task; move-only. Dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Completes with the task's value, or JoinError: Cancelled when the task's
  // token was cancelled and the task ended at the wait that cut, Panic when
  // another exception escaped. The value can be taken once; joining again
  // after that throws std::logic_error. A join that loses a select or times
  // out takes nothing.
  Op<detail::JoinCore<T>> join() const { return Op<detail::JoinCore<T>>(detail::JoinCore<T>{st_}); }

  // Cancels the task's own token (never the token it was spawned with) and
  // so the wait the task is parked in. A no-op for a finished task.
  void abort() const {
    if (st_) st_->own.cancel();
  }

  bool is_finished() const {
    if (!st_) return true;
    detail::Guard lk(st_->mu);
    return st_->finished;
  }
  // The task's own token: a child of the token it was spawned with.
  CancellationToken token() const { return st_->token(); }
  bool valid() const noexcept { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns `body` as a task on the runtime, on a strand of its own. The task
// gets a token of its own, a child of `token`: when either is cancelled the
// task ends (joined as Cancelled) at the wait it is parked in, whatever that
// wait is, unless it returns a value first. A task that awaits something
// outside the kit that ignores asio cancellation ends when that ends.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> body, const CancellationToken& token) {
  auto st = std::make_shared<detail::TaskState<T>>();
  st->strand = make_strand();
  st->own.on_cancel = [w = std::weak_ptr<detail::TaskState<T>>(st)] { detail::TaskState<T>::on_cancel(w); };
  asio::co_spawn(st->strand, detail::run_task<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
  // Linked after the start is queued, so a cancel that is already due is
  // delivered behind it.
  detail::TokenAccess::adopt(token, std::shared_ptr<detail::TokenState>(st, &st->own));
  return JoinHandle<T>(std::move(st));
}

// Spawns with a fresh token of its own (cancelled only through the handle).
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>();
  st->strand = make_strand();
  st->own.on_cancel = [w = std::weak_ptr<detail::TaskState<T>>(st)] { detail::TaskState<T>::on_cancel(w); };
  asio::co_spawn(st->strand, detail::run_task<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
  return JoinHandle<T>(std::move(st));
}

// Spawns and drops the handle at once.
template <class T>
void spawn_detached(asio::awaitable<T> body) {
  (void)spawn(std::move(body));
}
template <class T>
void spawn_detached(asio::awaitable<T> body, const CancellationToken& token) {
  (void)spawn(std::move(body), token);
}

// Runs an awaitable to completion from a synchronous caller and returns its
// value (an escaping exception is rethrown here). On a runtime worker thread
// it would block a thread the awaitable may need: there it throws
// std::logic_error instead, in every build.
template <class T>
T block_on(asio::awaitable<T> body) {
  if (on_worker_thread()) throw std::logic_error("block_on on a runtime worker thread");
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  auto wrapper = [](std::shared_ptr<std::promise<T>> p, asio::awaitable<T> b) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(b);
        p->set_value();
      } else {
        p->set_value(co_await std::move(b));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  asio::co_spawn(make_strand(), wrapper(promise, std::move(body)), asio::detached);
  return fut.get();
}

// Runs `f` on the blocking pool and resumes the calling coroutine on its own
// executor with f's result (an exception from f is rethrown in the caller).
// The wait is cancellable (operation_aborted, as any asio wait): the caller
// goes on at once and f runs to its end on the pool, its result dropped.
template <class F>
auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = detail::TaskValue<R>;
  struct Shared {
    std::mutex mu;
    std::optional<Stored> value;
    std::exception_ptr error;
  };
  auto sh = std::make_shared<Shared>();
  auto waiter = std::make_shared<detail::Waiter>();
  asio::post(blocking_pool(), [fn = std::move(f), sh, waiter]() mutable {
    std::exception_ptr e;
    std::optional<Stored> v;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        v.emplace();
      } else {
        v.emplace(fn());
      }
    } catch (...) {
      e = std::current_exception();
    }
    {
      std::lock_guard lk(sh->mu);
      sh->value = std::move(v);
      sh->error = e;
    }
    waiter->wake();
  });
  co_await waiter->wait();
  std::lock_guard lk(sh->mu);
  if (sh->error) std::rethrow_exception(sh->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*sh->value);
}

// Timers. As select branches they are armed when first polled; awaited
// directly they are plain asio timer waits (cancellable as such).
inline Op<detail::SleepCore> sleep_until(Clock::time_point deadline) {
  return Op<detail::SleepCore>(detail::SleepCore{deadline, nullptr});
}
template <class Rep, class Period>
Op<detail::SleepCore> sleep_for(std::chrono::duration<Rep, Period> d) {
  return sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

namespace detail {

struct IntervalState {
  Clock::duration period;
  Clock::time_point next;
  std::mutex mu;

  // After a tick: the next deadline one period on, skipping missed ones.
  void advance(Clock::time_point now) {
    Guard lk(mu);
    next += period;
    if (next <= now) next += period * ((now - next) / period + 1);
  }
};

struct TickCore {
  using output_type = Clock::time_point;
  std::shared_ptr<IntervalState> st;
  SleepCore sleep;

  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node) {
    if (!sleep.poll(ctx, node)) return std::nullopt;
    st->advance(Clock::now());
    return sleep.deadline;
  }
  void cancel(PollCtx& ctx, WaitNode& node) noexcept { sleep.cancel(ctx, node); }
  static asio::awaitable<output_type> run(TickCore c) {
    co_await SleepCore::run(c.sleep);
    c.st->advance(Clock::now());
    co_return c.sleep.deadline;
  }
};

}  // namespace detail

// Periodic ticks: the first is due at `first` (now by default), then one
// every period; a late tick skips the ticks it missed rather than bursting.
class Interval {
 public:
  explicit Interval(Clock::duration period, Clock::time_point first = Clock::now())
      : st_(std::make_shared<detail::IntervalState>()) {
    st_->period = period;
    st_->next = first;
  }
  // Completes at the next due tick with its deadline. A tick op that is
  // dropped unfinished (a lost select) leaves the schedule untouched.
  Op<detail::TickCore> tick() const {
    Clock::time_point due;
    {
      detail::Guard lk(st_->mu);
      due = st_->next;
    }
    return Op<detail::TickCore>(detail::TickCore{st_, detail::SleepCore{due, nullptr}});
  }
  // The next tick one period from now.
  void reset() const {
    detail::Guard lk(st_->mu);
    st_->next = Clock::now() + st_->period;
  }
  Clock::duration period() const { return st_->period; }

 private:
  std::shared_ptr<detail::IntervalState> st_;
};

// Lets other work on this executor run before continuing.
asio::awaitable<void> yield_now();

}  // namespace qv::rt
