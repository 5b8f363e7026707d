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
// Branches are the kit's Ops (token.cancelled(), rx.recv(), tx.send(v),
// tx.reserve(), notify.notified(), watch.changed(), handle.join(),
// sleep_for/sleep_until, ...) or any asio::awaitable<T>. The result is a
// std::variant with one alternative per branch, in branch order (void
// becomes std::monostate), holding the winner's value.
//
// Biased: at every wake-up the branches are checked in argument order, so of
// several ready branches the first wins. Random: each wake-up checks them in
// a fresh random order, so of k ready branches each wins about 1/k of the time.
//
// The kit's Ops are polled by the selecting coroutine itself and take their
// value only when they win: a losing recv leaves its value in the queue, a
// losing send enqueues nothing, a losing notified() keeps or passes on its
// wake-up. A plain asio::awaitable branch runs as a child coroutine on the
// caller's executor; when another branch wins it is cancelled (asio terminal
// cancellation) and awaited before select returns, and its result is dropped.
// A select is cancellable like any asio wait (its children are cancelled and
// awaited first).
//
// `rt::when(cond, op)` disables a branch when cond is false; `rt::ready_if(cond)`
// is a branch that is ready at once when cond holds and never otherwise.
//
// timeout(d, op) races op against a timer (op checked first) and yields
// std::expected<value, Elapsed>.

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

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

// A plain awaitable run as a child coroutine.
template <class T>
struct SpawnCore {
  using output_type = TaskValue<T>;
  struct Shared {
    std::mutex mu;
    bool done = false;
    std::optional<output_type> value;
    std::exception_ptr error;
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
      }
      s->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool finished() {
    if (!started) return true;
    detail::Guard lk(sh->mu);
    return sh->done;
  }
};

template <class B>
auto make_core(B&& b) {
  using D = std::remove_cvref_t<B>;
  if constexpr (requires { typename D::core_type; }) {
    return typename D::core_type(static_cast<typename D::core_type&&>(b));
  } else if constexpr (is_awaitable<D>::value) {
    return SpawnCore<typename D::value_type>(std::move(b));
  } else {
    static_assert(PollCore<D>, "select branch must be an rt Op, a poll core or an asio::awaitable");
    return D(std::forward<B>(b));
  }
}

template <class B>
using core_t = decltype(make_core(std::declval<B>()));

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
  requires(sizeof...(Bs) >= 1)
asio::awaitable<std::variant<select_output_t<Bs>...>> select(SelectOrder order, Bs&&... branches) {
  return detail::run_select(order, detail::make_core(std::forward<Bs>(branches))...);
}

// A branch that takes part only when `on` is true.
template <class B>
auto when(bool on, B&& branch) {
  using C = detail::core_t<B>;
  return detail::WhenCore<C>{detail::make_core(std::forward<B>(branch)), on};
}

// A branch that is ready at once when `ready`, and never otherwise.
inline detail::ReadyIfCore ready_if(bool ready) { return detail::ReadyIfCore{ready}; }

namespace detail {

template <class C>
asio::awaitable<std::expected<typename C::output_type, Elapsed>> run_timeout(C core, SleepCore deadline) {
  auto r = co_await run_select(Biased, std::move(core), std::move(deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(Elapsed{});
}

}  // namespace detail

// Races `op` against a timer of `d` (started now); the op is checked first.
template <class Rep, class Period, class B>
asio::awaitable<std::expected<select_output_t<B>, Elapsed>> timeout(std::chrono::duration<Rep, Period> d, B&& op) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  return detail::run_timeout(detail::make_core(std::forward<B>(op)), detail::SleepCore{deadline, nullptr});
}

}  // namespace qv::rt
