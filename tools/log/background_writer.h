#pragma once
// The background file writer: logging threads hand complete lines to a
// bounded queue and never wait; one thread of its own writes them out. When
// the queue is full the line is dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace qv::log {

inline constexpr size_t kFileQueueCapacity = 128'000;

namespace detail {
struct WriterState {
  using Sink = std::function<void(std::string_view)>;
  WriterState(size_t cap, Sink s) : capacity(cap), sink(std::move(s)) {}
  const size_t capacity;
  const Sink sink;
  std::mutex mu;
  std::condition_variable cv;                    // every change of the fields below
  std::deque<std::optional<std::string>> queue;  // nullopt: stop request
  bool writing = false;
  bool stopped = false;
  uint64_t dropped = 0;
};
}  // namespace detail

// Owns the writer thread. Releasing it puts a stop request behind the queued
// lines (given up after 100 ms while the queue stays full) and gives the
// writer up to 1 s to confirm that it wrote them and stopped.
class WorkerGuard {
 public:
  WorkerGuard(std::shared_ptr<detail::WriterState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  ~WorkerGuard();
  WorkerGuard(const WorkerGuard&) = delete;
  WorkerGuard& operator=(const WorkerGuard&) = delete;

 private:
  std::shared_ptr<detail::WriterState> state_;
  std::thread thread_;
};

// The logging threads' side: cheap to copy, never blocks on the sink.
class BackgroundWriter {
 public:
  using Sink = detail::WriterState::Sink;

  // Starts the writer thread; throws std::system_error when it cannot start.
  static std::pair<BackgroundWriter, std::unique_ptr<WorkerGuard>> start(size_t capacity, Sink sink);

  // Queues a line; false when it was dropped because the queue was full.
  bool try_write(std::string line) const;
  uint64_t dropped() const;
  // Waits up to `timeout` until every queued line is written.
  bool flush(std::chrono::milliseconds timeout) const;

 private:
  explicit BackgroundWriter(std::shared_ptr<detail::WriterState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WriterState> state_;
};

}  // namespace qv::log
