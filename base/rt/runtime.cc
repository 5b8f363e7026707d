#include "base/rt/runtime.h"

#include "base/rt/placement.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "tools/log/log.h"

namespace qv::rt {

namespace {

constexpr const char* kTarget = "quillvane_core::rt";

// The calling thread's worker index, or -1 off the runtime.
thread_local int t_worker = -1;
// A PlaceOn scope's worker, or -1.
thread_local int t_placed = -1;
std::atomic<bool> g_stopping{false};
// Posts from threads outside the runtime hold it shared; shutdown closes it.
// Never destroyed: wake-ups may come from static destructors.
std::shared_mutex& foreign_mu() {
  static auto* m = new std::shared_mutex;
  return *m;
}
bool g_foreign_closed = false;

// Half the cores. Handing work from one task to another wakes an idle
// worker; with a worker for every core most of them sleep, and each hand-off
// costs a wake-up and a sleep in the kernel. Fewer, busier workers pick the
// next handler up themselves (one upload or download flow through the
// tunnel moves about twice as fast with 4 workers as with 8).
unsigned worker_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

// A worker's io_context. Shutdown shuts its services down (every queued
// handler and so every parked frame is destroyed) but never frees it: kit
// objects that outlive the runtime (a JoinHandle's strand, a timer, a socket)
// unlink themselves from those services when destroyed, which asio allows
// after a service's shutdown and not after its destruction. One thread runs
// each, so asio never wakes another thread to run what one posts to itself.
class Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  void shut_down_services() { shutdown(); }
};
// Still reachable after shutdown, so leak checkers see them as held on purpose.
// Volatile: nothing reads it, and the compiler would drop a plain store to it
// and with it the only reference leak checkers can find.
std::vector<Context*>* volatile g_retired_contexts = nullptr;

class Runtime {
 public:
  Runtime() : workers_(worker_threads()), blocking_(std::in_place, std::max(4u, std::thread::hardware_concurrency())) {
    ctxs_.reserve(workers_);
    guards_.reserve(workers_);
    for (unsigned i = 0; i < workers_; ++i) {
      ctxs_.push_back(new Context);
      guards_.push_back(asio::make_work_guard(*ctxs_.back()));
    }
    threads_.reserve(workers_);
    for (unsigned i = 0; i < workers_; ++i) {
      threads_.emplace_back([i, ctx = ctxs_[i]] {
        t_worker = static_cast<int>(i);
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            // A handler outside any task threw; keep the worker alive.
            QV_ERROR(kTarget, fmt::format("Runtime handler failed: {}", e.what()));
          } catch (...) {
            QV_ERROR(kTarget, "Runtime handler failed: unknown exception");
          }
        }
      });
    }
  }

  ~Runtime() { shutdown(); }

  void shutdown() {
    std::lock_guard lk(shutdown_mu_);
    if (stopped_.load(std::memory_order_relaxed)) return;
    if (t_worker >= 0) detail::fail("rt::shutdown on a runtime worker thread");
    g_stopping.store(true, std::memory_order_release);
    for (auto& g : guards_) g.reset();
    for (auto* c : ctxs_) c->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    blocking_->stop();
    blocking_->join();
    {
      std::unique_lock foreign(foreign_mu());
      g_foreign_closed = true;
    }
    // Tasks parked in the kit's primitives hold their own completion; drop
    // them, then every handler queued in the contexts, so the frames of all
    // tasks are destroyed now, while what they use still exists.
    detail::ParkedWaiters::get().release_all();
    stopped_.store(true, std::memory_order_release);
    g_retired_contexts = new std::vector<Context*>(ctxs_);
    for (auto* c : ctxs_) c->shut_down_services();
    detail::ParkedWaiters::get().release_all();
    blocking_.reset();
  }

  asio::io_context& ctx(unsigned i) {
    if (stopped_.load(std::memory_order_acquire)) detail::fail("async runtime used after shutdown");
    return *ctxs_[i % workers_];
  }
  asio::thread_pool& blocking() {
    if (!blocking_) detail::fail("async runtime used after shutdown");
    return *blocking_;
  }
  unsigned workers() const { return workers_; }
  unsigned next() { return next_.fetch_add(1, std::memory_order_relaxed) % workers_; }

 private:
  unsigned workers_;
  std::mutex shutdown_mu_;
  std::atomic<bool> stopped_{false};
  std::atomic<unsigned> next_{0};
  std::vector<Context*> ctxs_;  // never deleted (see Context)
  std::optional<asio::thread_pool> blocking_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

Runtime& instance() {
  static Runtime rt;
  return rt;
}

// Where the caller's work goes: a PlaceOn scope's worker, else the calling
// worker itself, else (off the runtime) the workers in turn.
unsigned placement() {
  if (t_placed >= 0) return static_cast<unsigned>(t_placed);
  if (t_worker >= 0) return static_cast<unsigned>(t_worker);
  return instance().next();
}

}  // namespace

asio::any_io_executor executor() { return io_context().get_executor(); }
asio::any_io_executor make_strand() { return asio::make_strand(io_context()); }
asio::io_context& io_context() { return instance().ctx(placement()); }
asio::io_context& io_context(unsigned worker) { return instance().ctx(worker); }
asio::thread_pool& blocking_pool() { return instance().blocking(); }
unsigned worker_count() { return instance().workers(); }
unsigned next_worker() { return instance().next(); }
bool on_worker_thread() { return t_worker >= 0; }
std::optional<unsigned> current_worker() {
  if (t_worker < 0) return std::nullopt;
  return static_cast<unsigned>(t_worker);
}
void shutdown() { instance().shutdown(); }

PlaceOn::PlaceOn(unsigned worker) : previous_(t_placed) { t_placed = static_cast<int>(worker % worker_count()); }
PlaceOn::~PlaceOn() { t_placed = previous_; }

std::string JoinError::to_string() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return "task panicked: " + message;
}

namespace detail {

void log_task_panic(const std::string& what) {
  QV_ERROR(kTarget, fmt::format("Task panicked: {}", what), {"error", what});
}

bool runtime_stopping() noexcept { return g_stopping.load(std::memory_order_acquire); }
bool on_runtime_worker() noexcept { return t_worker >= 0; }
bool enter_foreign_post() noexcept {
  foreign_mu().lock_shared();
  if (!g_foreign_closed) return true;
  foreign_mu().unlock_shared();
  return false;
}
void leave_foreign_post() noexcept { foreign_mu().unlock_shared(); }

void fail(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace qv::rt
