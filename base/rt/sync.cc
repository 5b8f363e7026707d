/*
 * Implements the waiting, granting and releasing behind the semaphore, mutex and reader-writer
 * lock. An op's poll runs under the state's mutex and either finishes or queues its WaitNode and
 * returns nullopt; cancel takes the node out again. The semaphore and mutex transfer ownership at
 * release time by marking the node notified, so the next poll collects it and a cancel has to pass
 * it on. The reader-writer lock transfers nothing: it wakes its waiters and each tests the state
 * again.
 */
#include "base/rt/sync.h"

#include <utility>

namespace qv::rt {

namespace detail {

void SemState::release(size_t n) {
  detail::Guard lk(mu);
  permits += n;
  grant_locked();
}

// Stops at the first waiter it cannot serve: with 4 permits free and requests for 1, 2 and 2
// queued, the first two are granted and 1 permit stays free.
void SemState::grant_locked() {
  if (closed) return;
  while (WaitNode* head = waiters.front()) {
    if (head->want > permits) return;
    permits -= head->want;
    waiters.notify_one();  // unlinks the head, marks it granted and wakes it
  }
}

std::optional<SemAcquireCore::output_type> SemAcquireCore::poll(PollCtx& ctx, WaitNode& node) {
  detail::Guard lk(st->mu);
  if (node.notified) {
    // Granted by a release: the permits are already ours.
    node.notified = false;
    return std::optional<output_type>(std::in_place, SemAcquireCoreAccess::make(st, n));
  }
  // Tested after notified, so an op granted its permits before the close still gets them.
  if (st->closed) {
    st->waiters.remove(node);
    return std::optional<output_type>(std::in_place, std::unexpect);
  }
  // The empty-queue test keeps a newcomer from passing earlier waiters even when enough permits
  // are free.
  if (!node.linked && st->waiters.empty() && st->permits >= n) {
    st->permits -= n;
    return std::optional<output_type>(std::in_place, SemAcquireCoreAccess::make(st, n));
  }
  node.want = n;
  st->waiters.push(node, ctx.waiter);
  return std::nullopt;
}

void SemAcquireCore::cancel(PollCtx&, WaitNode& node) noexcept {
  detail::Guard lk(st->mu);
  st->waiters.remove(node);
  // Permits granted to this op and not used go back; a head that left may
  // let those behind it through.
  if (std::exchange(node.notified, false)) st->permits += n;
  // Needed even if nothing was given back: a large request leaving the head may uncover smaller
  // ones that fit.
  st->grant_locked();
}

void MutexState::unlock() {
  detail::Guard lk(mu);
  // Handed straight to the first waiter: it stays locked on its behalf.
  if (!waiters.notify_one()) locked = false;
}

std::optional<LockCore::output_type> LockCore::poll(PollCtx& ctx, WaitNode& node) {
  detail::Guard lk(st->mu);
  // The releasing side left locked set for this op, so there is nothing to take here.
  if (node.notified) {
    node.notified = false;
    return LockAccess::mutex(st);
  }
  if (!st->locked) {
    st->waiters.remove(node);
    st->locked = true;
    return LockAccess::mutex(st);
  }
  st->waiters.push(node, ctx.waiter);
  return std::nullopt;
}

void LockCore::cancel(PollCtx&, WaitNode& node) noexcept {
  detail::Guard lk(st->mu);
  st->waiters.remove(node);
  if (std::exchange(node.notified, false)) {
    // Handed the lock but gone: the next waiter gets it.
    if (!st->waiters.notify_one()) st->locked = false;
  }
}

// Only the last reader out wakes the queue, since a writer needs readers to be 0.
void RwState::unlock_read() {
  detail::Guard lk(mu);
  if (--readers == 0) waiters.wake_all();
}

void RwState::unlock_write() {
  detail::Guard lk(mu);
  writer = false;
  waiters.wake_all();
}

// A wake-up is only a hint here: the state is tested again, and a reader that finds a writer
// active or waiting queues once more.
std::optional<ReadCore::output_type> ReadCore::poll(PollCtx& ctx, WaitNode& node) {
  detail::Guard lk(st->mu);
  if (!st->writer && st->waiting_writers == 0) {
    st->waiters.remove(node);
    ++st->readers;
    return LockAccess::read(st);
  }
  st->waiters.push(node, ctx.waiter);
  return std::nullopt;
}

void ReadCore::cancel(PollCtx&, WaitNode& node) noexcept {
  detail::Guard lk(st->mu);
  st->waiters.remove(node);
}

std::optional<WriteCore::output_type> WriteCore::poll(PollCtx& ctx, WaitNode& node) {
  detail::Guard lk(st->mu);
  if (!st->writer && st->readers == 0) {
    st->waiters.remove(node);
    if (counted) {
      counted = false;
      --st->waiting_writers;
    }
    st->writer = true;
    return LockAccess::write(st);
  }
  // An op may be polled many times but must raise waiting_writers once, or readers would stay held
  // back after it is done.
  if (!counted) {
    counted = true;
    ++st->waiting_writers;
  }
  st->waiters.push(node, ctx.waiter);
  return std::nullopt;
}

void WriteCore::cancel(PollCtx&, WaitNode& node) noexcept {
  detail::Guard lk(st->mu);
  st->waiters.remove(node);
  if (counted) {
    counted = false;
    // Readers held back by this writer may go now.
    if (--st->waiting_writers == 0) st->waiters.wake_all();
  }
}

}  // namespace detail

// Gives back its own permits before taking over the other's: holding 2 and assigned 3, it releases
// 2 and then counts 3.
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    if (st_ && n_) st_->release(n_);
    st_ = std::move(o.st_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (st_ && n_) st_->release(n_);
}

// Refuses while anyone is queued, even with enough permits free, so it cannot jump the queue.
std::optional<SemaphorePermit> Semaphore::try_acquire(size_t n) const {
  detail::Guard lk(st_->mu);
  if (st_->closed || st_->permits < n || !st_->waiters.empty()) return std::nullopt;
  st_->permits -= n;
  return detail::SemAcquireCoreAccess::make(st_, n);
}

void Semaphore::close() const {
  detail::Guard lk(st_->mu);
  st_->closed = true;
  st_->waiters.wake_all();
}

bool Semaphore::is_closed() const {
  detail::Guard lk(st_->mu);
  return st_->closed;
}

size_t Semaphore::available_permits() const {
  detail::Guard lk(st_->mu);
  return st_->permits;
}

size_t Semaphore::queued() const {
  detail::Guard lk(st_->mu);
  size_t n = 0;
  for (const detail::WaitNode* w = st_->waiters.front(); w; w = w->next) ++n;
  return n;
}

// Also fails between an unlock that hands over to a waiter and that waiter's next poll, because
// locked stays true throughout.
std::optional<MutexGuard> Mutex::try_lock() const {
  detail::Guard lk(st_->mu);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return detail::LockAccess::mutex(st_);
}

std::optional<ReadGuard> RwLock::try_read() const {
  detail::Guard lk(st_->mu);
  if (st_->writer || st_->waiting_writers != 0) return std::nullopt;
  ++st_->readers;
  return detail::LockAccess::read(st_);
}

// Looks only at current holders, so unlike try_read it can succeed while writers wait.
std::optional<WriteGuard> RwLock::try_write() const {
  detail::Guard lk(st_->mu);
  if (st_->writer || st_->readers != 0) return std::nullopt;
  st_->writer = true;
  return detail::LockAccess::write(st_);
}

}  // namespace qv::rt
