#include "base/rt/runtime.h"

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

thread_local bool t_on_worker = false;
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

// The runtime's io_context. Shutdown shuts its services down (every queued
// handler and so every parked frame is destroyed) but never frees it: kit
// objects that outlive the runtime (a JoinHandle's strand, a timer, a socket)
// unlink themselves from those services when destroyed, which asio allows
// after a service's shutdown and not after its destruction.
class Context : public asio::io_context {
 public:
  void shut_down_services() { shutdown(); }
};
// Still reachable after shutdown, so leak checkers see it as held on purpose.
Context* g_retired_context = nullptr;

class Runtime {
 public:
  Runtime()
      : workers_(worker_threads()),
        ctx_(new Context),
        blocking_(std::in_place, std::max(4u, std::thread::hardware_concurrency())),
        guard_(asio::make_work_guard(*ctx_)) {
    threads_.reserve(workers_);
    for (unsigned i = 0; i < workers_; ++i) {
      threads_.emplace_back([this, ctx = ctx_] {
        t_on_worker = true;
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
    if (t_on_worker) detail::fail("rt::shutdown on a runtime worker thread");
    g_stopping.store(true, std::memory_order_release);
    guard_.reset();
    ctx_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    blocking_->stop();
    blocking_->join();
    {
      std::unique_lock foreign(foreign_mu());
      g_foreign_closed = true;
    }
    // Tasks parked in the kit's primitives hold their own completion; drop
    // them, then every handler queued in the io_context, so the frames of
    // all tasks are destroyed now, while what they use still exists.
    detail::ParkedWaiters::get().release_all();
    stopped_.store(true, std::memory_order_release);
    g_retired_context = ctx_;
    ctx_->shut_down_services();
    detail::ParkedWaiters::get().release_all();
    blocking_.reset();
  }

  asio::io_context& ctx() {
    if (stopped_.load(std::memory_order_acquire)) detail::fail("async runtime used after shutdown");
    return *ctx_;
  }
  asio::thread_pool& blocking() {
    if (!blocking_) detail::fail("async runtime used after shutdown");
    return *blocking_;
  }
  unsigned workers() const { return workers_; }

 private:
  unsigned workers_;
  std::mutex shutdown_mu_;
  std::atomic<bool> stopped_{false};
  Context* ctx_;  // never deleted (see Context)
  std::optional<asio::thread_pool> blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

Runtime& instance() {
  static Runtime rt;
  return rt;
}

}  // namespace

asio::any_io_executor executor() { return instance().ctx().get_executor(); }
asio::any_io_executor make_strand() { return asio::make_strand(instance().ctx()); }
asio::io_context& io_context() { return instance().ctx(); }
asio::thread_pool& blocking_pool() { return instance().blocking(); }
unsigned worker_count() { return instance().workers(); }
bool on_worker_thread() { return t_on_worker; }
void shutdown() { instance().shutdown(); }

std::string JoinError::to_string() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return "task panicked: " + message;
}

namespace detail {

void log_task_panic(const std::string& what) {
  QV_ERROR(kTarget, fmt::format("Task panicked: {}", what), {"error", what});
}

bool runtime_stopping() noexcept { return g_stopping.load(std::memory_order_acquire); }
bool on_runtime_worker() noexcept { return t_on_worker; }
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
