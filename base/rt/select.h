#pragma once
// Waiting for the first of several operations.
//
//   auto r = co_await rt::select(rt::Biased, token.cancelled(), rx.recv(), rt::sleep_for(5s));
//   switch (r.index()) {
//     case 0: /* cancelled */ break;
//     case 1: if (auto& v = std::get<1>(r)) use(*v); else /* closed */; break;
//     case 2: /* timed out */ break;
//   }
//
// The rule: select never throws away a completed result. Every branch keeps
// its value when it loses, so only the winner's value is ever taken:
//
// - The kit's Ops (token.cancelled(), rx.recv(), tx.send(v), tx.reserve(),
//   notify.notified(), watch.changed(), handle.join(), sem.acquire(),
//   sleep_for/sleep_until, ready(socket, wait), ...) are polled by the
//   selecting coroutine itself and take their value only when they win: a
//   losing recv leaves its value in the queue, a losing send enqueues
//   nothing, a losing notified() keeps or passes on its wake-up, a losing
//   readiness wait leaves the datagram in the socket.
// - A plain asio::awaitable is refused (it does not compile): once it has
//   completed, its result (a received datagram, a connected socket) exists
//   only in the child coroutine, and a branch that wins the same wake-up
//   would leave it to be dropped. An I/O source that delivers data is raced
//   as a readiness Op (then read without waiting) or as a task that feeds a
//   bounded channel, whose recv() is an Op.
// - rt::drop_if_lost(why, awaitable) is the named exception: the awaitable
//   runs as a child coroutine on the caller's executor; when another branch
//   wins it is cancelled (asio terminal cancellation) and awaited before
//   select returns, and whatever it had completed is dropped. `why` is a
//   literal saying why that loss is right at this call site (typically: the
//   winner is a stop, and a late result is closed unused).
//
// The result is a std::variant with one alternative per branch, in branch
// order (void becomes std::monostate), holding the winner's value.
//
// Biased: at every wake-up the branches are checked in argument order, so of
// several ready branches the first wins. Random: each wake-up checks them in
// a fresh random order, so of k ready branches each wins about 1/k of the time.
//
// A select is cancellable like any asio wait (its children are cancelled and
// awaited first).
//
// `rt::when(cond, op)` disables a branch when cond is false; `rt::ready_if(cond)`
// is a branch that is ready at once when cond holds and never otherwise.
//
// timeout(d, op) races op against a timer (op checked first) and yields
// std::expected<value, Elapsed>. The op may be a plain awaitable: the timer
// takes nothing, so whatever value the op ends with is returned rather than
// Elapsed, also when it ends after its stop was posted (it completed first,
// or it ignores the stop). After a stop, an exception or a value that reports
// a failure (a set std::error_code, alone or leading a tuple as as_tuple
// gives it, or a std::expected holding an error) is Elapsed: the failure
// may be the stop itself. The deadline: a kit op, a timer and asio I/O end one hand-off on
// the caller's strand after their stop, so timeout returns then. A plain
// awaitable that ignores its stop is waited for to its end (its frame may
// use the caller's locals), with its value. Where the deadline must hold
// whatever the work does, spawn it and time out the join: the join takes
// nothing when it loses, and the value stays for a later join.

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/rt/runtime.h"
#include "base/rt/wait.h"

namespace qv::rt {

enum class SelectOrder { Biased, Random };
inline constexpr SelectOrder Biased = SelectOrder::Biased;
inline constexpr SelectOrder Random = SelectOrder::Random;

// The timeout of rt::timeout passed first.
struct Elapsed {};

namespace detail {

size_t random_below(size_t n);

template <class T>
concept PollCore = requires(T& c, PollCtx& ctx, WaitNode& n) {
  typename T::output_type;
  { c.poll(ctx, n) } -> std::same_as<std::optional<typename T::output_type>>;
  c.cancel(ctx, n);
};

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

// True for a value that reports a failure: a set error code, alone or
// leading a tuple (as_tuple), or a std::expected holding an error.
template <class V>
struct is_expected_value : std::false_type {};
template <class X, class E>
struct is_expected_value<std::expected<X, E>> : std::true_type {};
template <class V>
struct is_tuple_value : std::false_type {};
template <class... Xs>
struct is_tuple_value<std::tuple<Xs...>> : std::true_type {};

template <class V>
bool reads_failed(const V& v) {
  if constexpr (std::is_same_v<V, std::error_code>) {
    return static_cast<bool>(v);
  } else if constexpr (is_tuple_value<V>::value) {
    if constexpr (std::tuple_size_v<V> > 0) {
      if constexpr (std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, V>>, std::error_code>) {
        return static_cast<bool>(std::get<0>(v));
      }
    }
    return false;
  } else if constexpr (is_expected_value<V>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

// A plain awaitable run as a child coroutine.
template <class T>
struct SpawnCore {
  using output_type = TaskValue<T>;
  struct Shared {
    std::mutex mu;
    bool done = false;
    std::optional<output_type> value;
    std::exception_ptr error;
    bool stopped = false;  // its cancellation was emitted before it ended
    std::shared_ptr<Waiter> waiter;
    asio::any_io_executor strand;      // the child runs here
    asio::cancellation_signal signal;  // emitted only on `strand`
  };

  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  std::optional<asio::awaitable<T>> body;
  bool started = false;

  explicit SpawnCore(asio::awaitable<T> b) : body(std::move(b)) {}

  static asio::awaitable<void> runner(std::shared_ptr<Shared> sh, asio::awaitable<T> b) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(b);
      detail::Guard lk(sh->mu);
      sh->value.emplace();
    } else {
      auto v = co_await std::move(b);
      detail::Guard lk(sh->mu);
      sh->value.emplace(std::move(v));
    }
  }

  std::optional<output_type> poll(PollCtx& ctx, WaitNode&) {
    if (!started) {
      started = true;
      sh->waiter = ctx.waiter;
      auto on_done = [s = sh](std::exception_ptr e) {
        std::shared_ptr<Waiter> w;
        {
          detail::Guard lk(s->mu);
          s->done = true;
          s->error = e;
          w = s->waiter;
        }
        w->wake();
      };
      // The child's cancellation is emitted on its own strand: the caller's
      // when it is one (as for tasks), else a strand made for the child.
      if (ctx.executor.target<asio::strand<asio::io_context::executor_type>>() ||
          ctx.executor.target<asio::strand<asio::any_io_executor>>()) {
        sh->strand = ctx.executor;
      } else {
        sh->strand = asio::make_strand(ctx.executor);
      }
      asio::co_spawn(sh->strand, runner(sh, std::move(*body)),
                     asio::bind_cancellation_slot(sh->signal.slot(), std::move(on_done)));
      body.reset();
      return std::nullopt;
    }
    detail::Guard lk(sh->mu);
    if (!sh->done) return std::nullopt;
    if (sh->error) std::rethrow_exception(sh->error);
    if (!sh->value) return std::nullopt;  // already taken
    auto v = std::move(sh->value);
    sh->value.reset();
    return v;
  }

  void cancel(PollCtx&, WaitNode&) noexcept {
    if (!started || runtime_stopping()) return;
    bool done;
    {
      detail::Guard lk(sh->mu);
      done = sh->done;
    }
    if (done) return;
    asio::post(sh->strand, [s = sh] {
      {
        std::lock_guard lk(s->mu);
        if (s->done) return;
        s->stopped = true;
      }
      s->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool finished() {
    if (!started) return true;
    detail::Guard lk(sh->mu);
    return sh->done;
  }

  // After the child ended: the value it completed with although it lost.
  // Its stop may have been posted first and still not cut it (it had
  // completed, its handler queued behind the stop, or it ignores stops):
  // after a stop only a failure is no result, as the stop may have caused it.
  std::optional<output_type> take_late() {
    if (!started) return std::nullopt;
    detail::Guard lk(sh->mu);
    if (!sh->done || sh->error || !sh->value) return std::nullopt;
    if (sh->stopped && reads_failed(*sh->value)) return std::nullopt;
    auto v = std::move(sh->value);
    sh->value.reset();
    return v;
  }
};

// The poll core a branch is raced as; no `type` for anything that is not a
// branch (a plain awaitable among them).
template <class D>
struct branch_core {};
template <class D>
  requires requires { typename D::core_type; }
struct branch_core<D> {
  using type = typename D::core_type;
};
template <class D>
  requires(!requires { typename D::core_type; } && PollCore<D>)
struct branch_core<D> {
  using type = D;
};

}  // namespace detail

// What select accepts: a branch that keeps its value when it loses (see the
// header comment). A plain asio::awaitable is not one.
template <class B>
concept SelectBranch = requires { typename detail::branch_core<std::remove_cvref_t<B>>::type; };

namespace detail {

template <class B>
using core_t = typename branch_core<std::remove_cvref_t<B>>::type;

template <SelectBranch B>
core_t<B> make_core(B&& b) {
  using D = std::remove_cvref_t<B>;
  if constexpr (requires { typename D::core_type; }) {
    return typename D::core_type(static_cast<typename D::core_type&&>(b));
  } else {
    return D(std::forward<B>(b));
  }
}

// What timeout accepts: a branch, or a plain awaitable (see timeout).
template <class B>
struct timeout_core {
  using type = core_t<B>;
};
template <class B>
  requires is_awaitable<std::remove_cvref_t<B>>::value
struct timeout_core<B> {
  using type = SpawnCore<typename std::remove_cvref_t<B>::value_type>;
};
template <class B>
using timeout_core_t = typename timeout_core<B>::type;

template <class B>
timeout_core_t<B> make_timeout_core(B&& b) {
  if constexpr (is_awaitable<std::remove_cvref_t<B>>::value) {
    return timeout_core_t<B>(std::move(b));
  } else {
    return make_core(std::forward<B>(b));
  }
}

template <class C>
constexpr bool needs_drain = requires(C& c) { c.finished(); };

// Branch enabled only when `on`.
template <class C>
struct WhenCore {
  using output_type = typename C::output_type;
  C inner;
  bool on;
  std::optional<output_type> poll(PollCtx& ctx, WaitNode& n) {
    if (!on) return std::nullopt;
    return inner.poll(ctx, n);
  }
  void cancel(PollCtx& ctx, WaitNode& n) noexcept {
    if (on) inner.cancel(ctx, n);
  }
  bool finished() {
    if constexpr (needs_drain<C>) return !on || inner.finished();
    return true;
  }
};

struct ReadyIfCore {
  using output_type = std::monostate;
  bool ready;
  std::optional<output_type> poll(PollCtx&, WaitNode&) {
    if (ready) return output_type{};
    return std::nullopt;
  }
  void cancel(PollCtx&, WaitNode&) noexcept {}
};

template <class... Cores>
class Selector {
 public:
  using Result = std::variant<typename Cores::output_type...>;
  static constexpr size_t N = sizeof...(Cores);

  explicit Selector(Cores... cs) : cores_(std::move(cs)...) {}
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;
  // A select whose frame is destroyed without being resumed (runtime
  // shutdown) must still leave no node in any primitive's wait list.
  ~Selector() {
    if (subscribed_) cancel_all(ctx_, std::make_index_sequence<N>{});
  }

  asio::awaitable<Result> run(SelectOrder order) {
    ctx_.executor = co_await asio::this_coro::executor;
    ctx_.waiter = std::make_shared<Waiter>();
    PollCtx& ctx = ctx_;
    subscribed_ = true;
    std::optional<Result> result;
    std::exception_ptr failure;
    bool parked = false;
    try {
      for (;; parked = true) {
        ctx.waiter->reset();
        std::array<size_t, N> at;
        for (size_t k = 0; k < N; ++k) at[k] = k;
        if (order == SelectOrder::Random) {
          // A fresh random order at every wake-up: no ready branch is
          // favoured over another.
          for (size_t k = N; k > 1; --k) std::swap(at[k - 1], at[random_below(k)]);
        }
        for (size_t k = 0; k < N && !result; ++k) poll_at(at[k], ctx, result, std::make_index_sequence<N>{});
        if (result) break;
        co_await ctx.waiter->wait();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Drop every subscription (passing on unused wake-ups) and stop children.
    subscribed_ = false;
    cancel_all(ctx, std::make_index_sequence<N>{});
    if (!all_finished(std::make_index_sequence<N>{})) {
      // Children must end before their awaitables' captures go away; our own
      // cancellation must not cut this wait short.
      const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      for (;;) {
        ctx.waiter->reset();
        if (all_finished(std::make_index_sequence<N>{})) break;
        co_await ctx.waiter->wait(false);
      }
      co_await asio::this_coro::throw_if_cancelled(throw_before);
    }
    if (failure) std::rethrow_exception(failure);
    if (parked) {
      refill_ready_budget();
    } else if (spend_ready_budget()) {
      // The winner's value is taken: a cancellation must not throw it away.
      const bool throws = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await asio::post(ctx.executor, asio::use_awaitable);
      co_await asio::this_coro::throw_if_cancelled(throws);
    }
    co_return std::move(*result);
  }

  // A losing branch's value that its core can still hand over once select
  // has returned (a child that completed before it could be stopped).
  template <size_t I>
  auto take_late() {
    using C = std::tuple_element_t<I, std::tuple<Cores...>>;
    if constexpr (requires(C& c) { c.take_late(); }) {
      return std::get<I>(cores_).take_late();
    } else {
      return std::optional<typename C::output_type>();
    }
  }

 private:
  template <size_t... Is>
  void poll_at(size_t i, PollCtx& ctx, std::optional<Result>& result, std::index_sequence<Is...>) {
    (void)((i == Is ? (poll_one<Is>(ctx, result), true) : false) || ...);
  }

  template <size_t I>
  void poll_one(PollCtx& ctx, std::optional<Result>& result) {
    if (auto v = std::get<I>(cores_).poll(ctx, nodes_[I])) result.emplace(std::in_place_index<I>, std::move(*v));
  }

  template <size_t... Is>
  void cancel_all(PollCtx& ctx, std::index_sequence<Is...>) {
    (std::get<Is>(cores_).cancel(ctx, nodes_[Is]), ...);
  }

  template <size_t I>
  bool finished_at() {
    using C = std::tuple_element_t<I, std::tuple<Cores...>>;
    if constexpr (needs_drain<C>) {
      return std::get<I>(cores_).finished();
    } else {
      return true;
    }
  }

  template <size_t... Is>
  bool all_finished(std::index_sequence<Is...>) {
    return (finished_at<Is>() && ...);
  }

  std::tuple<Cores...> cores_;
  std::array<WaitNode, N> nodes_{};
  PollCtx ctx_;
  bool subscribed_ = false;
};

template <class... Cores>
asio::awaitable<std::variant<typename Cores::output_type...>> run_select(SelectOrder order, Cores... cores) {
  Selector<Cores...> s(std::move(cores)...);
  co_return co_await s.run(order);
}

}  // namespace detail

template <class B>
using select_output_t = typename detail::core_t<B>::output_type;

// Waits for the first of `branches` (see the header comment).
template <class... Bs>
  requires(sizeof...(Bs) >= 1 && (SelectBranch<Bs> && ...))
asio::awaitable<std::variant<select_output_t<Bs>...>> select(SelectOrder order, Bs&&... branches) {
  return detail::run_select(order, detail::make_core(std::forward<Bs>(branches))...);
}

// A branch that takes part only when `on` is true.
template <SelectBranch B>
auto when(bool on, B&& branch) {
  using C = detail::core_t<B>;
  return detail::WhenCore<C>{detail::make_core(std::forward<B>(branch)), on};
}

// A branch that is ready at once when `ready`, and never otherwise.
inline detail::ReadyIfCore ready_if(bool ready) { return detail::ReadyIfCore{ready}; }

// Why a drop_if_lost branch may lose a completed result: a string literal
// of some words (an empty, short or one-word placeholder does not compile).
struct LossReason {
  static constexpr size_t kMinLen = 12;
  static constexpr size_t kMinWords = 3;
  static constexpr size_t words(std::string_view s) {
    size_t n = 0;
    bool in_word = false;
    for (char c : s) {
      const bool blank = c == ' ';
      if (!blank && !in_word) ++n;
      in_word = !blank;
    }
    return n;
  }
  template <size_t N>
    requires(N > kMinLen)
  consteval LossReason(const char (&why)[N]) : text(why, N - 1) {
    // Not a constant expression, so a reason of fewer words does not compile.
    if (words(text) < kMinWords) throw "drop_if_lost: say in some words why the result may be dropped";
  }
  std::string_view text;
};

// A plain awaitable as a select branch, for call sites where losing its
// completed result is right (see the header comment): it is cancelled when
// another branch wins, and what it completed meanwhile is dropped.
template <class T>
detail::SpawnCore<T> drop_if_lost(LossReason why, asio::awaitable<T> work) {
  (void)why;
  return detail::SpawnCore<T>(std::move(work));
}

// Readiness of a socket or descriptor (`asio::socket_base::wait_read`,
// `wait_write`) as a select branch. Winning or losing takes nothing out of
// the socket; the caller reads or writes without waiting after it won, and
// a spurious wake-up reads "would block".
template <class Socket, class WaitType>
detail::SpawnCore<void> ready(Socket& socket, WaitType what) {
  return detail::SpawnCore<void>(socket.async_wait(what, asio::use_awaitable));
}

namespace detail {

template <class C>
asio::awaitable<std::expected<typename C::output_type, Elapsed>> run_timeout(C core, SleepCore deadline) {
  Selector<C, SleepCore> s(std::move(core), std::move(deadline));
  auto r = co_await s.run(Biased);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  // The timer takes nothing: an op that completed before it could be
  // stopped is the answer.
  if (auto late = s.template take_late<0>()) co_return std::move(*late);
  co_return std::unexpected(Elapsed{});
}

}  // namespace detail

// Races `op` against a timer of `d` (started now); the op is checked first.
// The op is a select branch or a plain awaitable; a completed result is never
// lost to the timer (see the header comment).
template <class Rep, class Period, class B>
  requires(SelectBranch<B> || detail::is_awaitable<std::remove_cvref_t<B>>::value)
asio::awaitable<std::expected<typename detail::timeout_core_t<B>::output_type, Elapsed>> timeout(
    std::chrono::duration<Rep, Period> d, B&& op) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  return detail::run_timeout(detail::make_timeout_core(std::forward<B>(op)), detail::SleepCore{deadline, nullptr});
}

}  // namespace qv::rt
