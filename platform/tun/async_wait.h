#pragma once
// A wait for any of some events that parks no thread: the loop of the
// io_context it was made on watches them (on Windows an object-handle wait).
//
//   auto w = api->make_async_wait(rt::io_context(), {read_event, shutdown});
//   if (w) auto index = co_await w->wait();   // else: a thread's blocking wait

#include <cstddef>
#include <expected>

#include <asio/awaitable.hpp>

#include "platform/tun/wintun.h"

namespace qv::platform::tun {

// One waiter at a time.
class AsyncEventWait {
 public:
  virtual ~AsyncEventWait() = default;
  // The index of a signalled event, as wait_for_multiple_objects gives it.
  // Resumes on the caller's executor; a cancelled caller leaves nothing parked.
  virtual asio::awaitable<std::expected<size_t, WinError>> wait() = 0;
};

}  // namespace qv::platform::tun
