#pragma once
// Asynchronous semaphore, mutex and reader-writer lock. Waiting for them
// parks the task instead of blocking its thread, so holding one across a
// co_await is allowed (unlike std::mutex).
//
//   rt::Semaphore sem(4);
//   auto p = co_await sem.acquire();      // std::expected<SemaphorePermit, SemaphoreClosed>
//   rt::Mutex m;
//   auto g = co_await m.lock();           // MutexGuard, unlocks when released
//   rt::RwLock l;
//   auto r = co_await l.read();  auto w = co_await l.write();
//
// The semaphore and the mutex are fair: permits and the lock are handed to
// waiters in arrival order (a releasing task cannot take them straight back).
// The rw-lock prefers writers: once a writer waits, new readers wait behind
// it. Guards and permits release on destruction and may be moved.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/wait.h"

namespace qv::rt {

struct SemaphoreClosed {};

namespace detail {

struct SemAcquireCoreAccess;
struct LockAccess;

struct SemState {
  explicit SemState(size_t p) : permits(p) {}
  std::mutex mu;
  size_t permits;
  bool closed = false;
  WaitList waiters;  // FIFO; node.want = permits asked for
  void release(size_t n);
  // With mu held: hands free permits to waiters in arrival order; a head that
  // asks for more than is free holds back those behind it.
  void grant_locked();
};

struct MutexState {
  std::mutex mu;
  bool locked = false;
  WaitList waiters;
  void unlock();
};

struct RwState {
  std::mutex mu;
  size_t readers = 0;
  bool writer = false;
  size_t waiting_writers = 0;
  WaitList waiters;
  void unlock_read();
  void unlock_write();
};

}  // namespace detail

// Permits taken from a Semaphore; given back on destruction unless forgotten.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();
  // Keeps the permits taken for good (the semaphore shrinks).
  void forget() noexcept {
    st_.reset();
    n_ = 0;
  }
  size_t count() const noexcept { return n_; }

 private:
  friend struct detail::SemAcquireCoreAccess;
  SemaphorePermit(std::shared_ptr<detail::SemState> st, size_t n) : st_(std::move(st)), n_(n) {}
  std::shared_ptr<detail::SemState> st_;
  size_t n_;
};

namespace detail {

struct SemAcquireCoreAccess {
  static SemaphorePermit make(std::shared_ptr<SemState> st, size_t n) { return SemaphorePermit(std::move(st), n); }
};

struct SemAcquireCore {
  using output_type = std::expected<SemaphorePermit, SemaphoreClosed>;
  std::shared_ptr<SemState> st;
  size_t n;
  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node);
  void cancel(PollCtx& ctx, WaitNode& node) noexcept;
};

}  // namespace detail

class Semaphore {
 public:
  explicit Semaphore(size_t permits) : st_(std::make_shared<detail::SemState>(permits)) {}

  // Waits for `n` permits; fails once the semaphore is closed.
  Op<detail::SemAcquireCore> acquire(size_t n = 1) const {
    return Op<detail::SemAcquireCore>(detail::SemAcquireCore{st_, n});
  }
  // Takes `n` permits without waiting: nullopt when there are too few or the
  // semaphore is closed.
  std::optional<SemaphorePermit> try_acquire(size_t n = 1) const;
  void add_permits(size_t n) const { st_->release(n); }
  // Fails every waiting and later acquire; permits already taken stay valid.
  void close() const;
  bool is_closed() const;
  size_t available_permits() const;
  // How many acquires wait in the queue.
  size_t queued() const;

 private:
  std::shared_ptr<detail::SemState> st_;
};

class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : st_(std::move(o.st_)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }
  void unlock() {
    if (auto st = std::move(st_)) st->unlock();
  }

 private:
  friend struct detail::LockAccess;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::MutexState> st_;
};

class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : st_(std::move(o.st_)) {}
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() {
    if (auto st = std::move(st_)) st->unlock_read();
  }

 private:
  friend struct detail::LockAccess;
  explicit ReadGuard(std::shared_ptr<detail::RwState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::RwState> st_;
};

class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : st_(std::move(o.st_)) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() {
    if (auto st = std::move(st_)) st->unlock_write();
  }

 private:
  friend struct detail::LockAccess;
  explicit WriteGuard(std::shared_ptr<detail::RwState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::RwState> st_;
};

namespace detail {

struct LockAccess {
  static MutexGuard mutex(std::shared_ptr<MutexState> st) { return MutexGuard(std::move(st)); }
  static ReadGuard read(std::shared_ptr<RwState> st) { return ReadGuard(std::move(st)); }
  static WriteGuard write(std::shared_ptr<RwState> st) { return WriteGuard(std::move(st)); }
};

struct LockCore {
  using output_type = MutexGuard;
  std::shared_ptr<MutexState> st;
  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node);
  void cancel(PollCtx& ctx, WaitNode& node) noexcept;
};

struct ReadCore {
  using output_type = ReadGuard;
  std::shared_ptr<RwState> st;
  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node);
  void cancel(PollCtx& ctx, WaitNode& node) noexcept;
};

struct WriteCore {
  using output_type = WriteGuard;
  std::shared_ptr<RwState> st;
  bool counted = false;  // this op is counted in waiting_writers
  std::optional<output_type> poll(PollCtx& ctx, WaitNode& node);
  void cancel(PollCtx& ctx, WaitNode& node) noexcept;
};

}  // namespace detail

class Mutex {
 public:
  Mutex() : st_(std::make_shared<detail::MutexState>()) {}
  Op<detail::LockCore> lock() const { return Op<detail::LockCore>(detail::LockCore{st_}); }
  std::optional<MutexGuard> try_lock() const;

 private:
  std::shared_ptr<detail::MutexState> st_;
};

class RwLock {
 public:
  RwLock() : st_(std::make_shared<detail::RwState>()) {}
  Op<detail::ReadCore> read() const { return Op<detail::ReadCore>(detail::ReadCore{st_}); }
  Op<detail::WriteCore> write() const { return Op<detail::WriteCore>(detail::WriteCore{st_}); }
  std::optional<ReadGuard> try_read() const;
  std::optional<WriteGuard> try_write() const;

 private:
  std::shared_ptr<detail::RwState> st_;
};

}  // namespace qv::rt
