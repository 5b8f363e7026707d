/*
 * Passes log lines from many threads to one sink through a queue guarded by a mutex. try_write
 * appends, the writer loop takes one entry at a time and calls the sink with the lock released,
 * and the guard's destructor queues an empty entry that ends the loop. The queue is first in,
 * first out, so lines ahead of that entry are written before the thread stops.
 */
#include "tools/log/background_writer.h"

namespace qv::log {
namespace {

void run(std::shared_ptr<detail::WriterState> state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return !state->queue.empty(); });
    std::optional<std::string> item = std::move(state->queue.front());
    state->queue.pop_front();
    if (!item) {
      state->stopped = true;
      state->cv.notify_all();
      return;
    }
    // Set under the same lock as the pop. Otherwise flush could see an empty queue and report
    // success while the last line is still in the sink.
    state->writing = true;
    state->cv.notify_all();  // room in the queue
    lock.unlock();
    state->sink(*item);
    lock.lock();
    state->writing = false;
    state->cv.notify_all();
  }
}

}  // namespace

std::pair<BackgroundWriter, std::unique_ptr<WorkerGuard>> BackgroundWriter::start(size_t capacity, Sink sink) {
  auto state = std::make_shared<detail::WriterState>(capacity, std::move(sink));
  std::thread thread(run, state);
  return {BackgroundWriter(state), std::make_unique<WorkerGuard>(state, std::move(thread))};
}

WorkerGuard::~WorkerGuard() {
  std::unique_lock lock(state_->mu);
  if (state_->cv.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return state_->queue.size() < state_->capacity; })) {
    state_->queue.emplace_back(std::nullopt);
    state_->cv.notify_all();
  }
  const bool confirmed = state_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state_->stopped; });
  lock.unlock();
  // A writer stuck in its sink keeps only the shared state alive.
  if (confirmed) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool BackgroundWriter::try_write(std::string line) const {
  std::lock_guard lock(state_->mu);
  // The line in the sink no longer counts: with capacity 2, one line being written and two queued
  // are accepted, and the next is dropped.
  if (state_->queue.size() >= state_->capacity) {
    ++state_->dropped;
    return false;
  }
  state_->queue.emplace_back(std::move(line));
  state_->cv.notify_all();
  return true;
}

uint64_t BackgroundWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

bool BackgroundWriter::flush(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&] { return state_->stopped || (state_->queue.empty() && !state_->writing); });
}

}  // namespace qv::log
