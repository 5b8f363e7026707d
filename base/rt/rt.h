#pragma once
// The async runtime kit in one include (library qv_rt, namespace qv::rt).
//
// Runtime and tasks (runtime.h, scope.h)
//   spawn(awaitable<T>, token = {}) -> JoinHandle<T>   task on its own strand
//   spawn_detached(awaitable<T>, token = {})
//   JoinHandle<T> (move-only): join() -> expected<T|monostate, JoinError>,
//                  abort(), is_finished(), token()
//   block_on(awaitable<T>) -> T          synchronous callers; throws on a worker
//   spawn_blocking(f) -> awaitable<R>    f runs on the blocking pool
//   shutdown()                           main calls it before returning
//   TaskScope(parent): spawn, cancel_all, join_all, cancel_and_join
//
// Cancellation model. Every task has a token of its own, a child of the token
// it was spawned with. Cancelling either ends the task at the wait it is
// parked in, whatever that wait is (kit op, timer, spawn_blocking, select),
// and its join says Cancelled, unless the task returned a value first.
// abort() cancels the task's own token only, never its siblings' shared one.
// select/timeout cancel their losing children and wait for them to end:
// children of the kit end at once; a plain awaitable that shields itself
// from cancellation is waited for to its end.
//   sleep_for(d), sleep_until(t), Interval(period).tick(), yield_now()
//   executor(), make_strand(), io_context(), blocking_pool(), worker_count()
//   (the caller's worker); next_worker(), PlaceOn(worker) (placement.h)
//   An exception escaping a task is logged at error level ("Task panicked: …",
//   target "quillvane_core::rt") and joined as JoinError::Panic.
//
// Cancellation (cancel.h)
//   CancellationToken: cancel(), is_cancelled(), child(), cancelled() op
//   CancelOnDrop: cancels its token when destroyed
//
// Queues (channel.h, oneshot.h, watch.h)
//   channel<T>(cap) -> {Sender, Receiver}; unbounded_channel<T>()
//   Sender: try_send -> Full/Closed + value back; send op; reserve op -> Permit;
//           try_reserve; same_channel; len; capacity (free slots); max_capacity
//   Receiver: recv op -> optional<T> (nullopt: closed and drained);
//             try_recv -> Empty/Closed; close()
//   oneshot<T>() -> {OneshotSender (send), OneshotReceiver (recv op, try_recv)}
//   watch<T>(init) -> {WatchSender (send, subscribe), WatchReceiver (get,
//                       changed op, wait_for(pred))}
//
// Signals and locks (notify.h, sync.h)
//   Notify: notify_one (stores one wake-up), notify_waiters, notified op
//   Semaphore: acquire op, try_acquire, add_permits, close
//   Mutex: lock op -> MutexGuard, try_lock; RwLock: read/write ops, try_*
//
// Waiting on several things (select.h)
//   select(Biased | Random, branches...) -> variant, one alternative per branch
//   timeout(d, branch or awaitable) -> expected<value, Elapsed>
//   when(cond, branch), ready_if(cond), ready(socket, wait_read | wait_write)
//   Branches keep their value when they lose: any op above or ready(); a
//   plain asio::awaitable does not compile there, except as
//   drop_if_lost("why its result may be dropped", awaitable).
//
// Every op is an asio::awaitable as well: `co_await rx.recv()` works directly,
// and asio cancellation (awaitable operators, task abort) ends its wait.
//
// Long waits of components are passed in through timings structs (timings.h).

#include "base/rt/cancel.h"
#include "base/rt/channel.h"
#include "base/rt/notify.h"
#include "base/rt/oneshot.h"
#include "base/rt/placement.h"
#include "base/rt/runtime.h"
#include "base/rt/scope.h"
#include "base/rt/select.h"
#include "base/rt/sync.h"
#include "base/rt/timings.h"
#include "base/rt/watch.h"
