#pragma once
// Leg serving shared by the scripted test node and the real node side: the
// listener, the refusal of a rejected authentication and a leg joined to its
// session. A node state has `mu`, `acceptor`, `fds` and `stop`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <mutex>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/rt/placement.h"
#include "base/rt/runtime.h"
#include "core/net/connection/engine/leg_socket.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/muxer.h"
#include "node/handshake_server.h"

namespace qv::node {

struct AuthSeen {
  std::string session_id;
  uint32_t leg_id = 0;
  std::string token;
};

// "{session id}:{leg id}:{token}", as the client's first frame carries it.
std::optional<AuthSeen> parse_auth_text(const std::string& text);

// Sends the "auth_rejected" Close and shuts the connection down.
asio::awaitable<void> refuse_auth(AcceptedLeg& acc);

// A leg registered with its session's Muxer, ready to serve. `control` is the
// leg's control sender; serve_joined_leg drops it, so the Muxer then holds the only
// senders and leaving it ends the leg's writer.
struct JoinedLeg {
  net::LegServeState serve;
  net::LegSender control;
};

// With `announce_acks` the leg's first control frame announces CONNECT acks.
JoinedLeg join_leg(net::Muxer m, AcceptedLeg& acc, net::LegSocketHalves halves, std::shared_ptr<net::NodeServices> services,
                   uint32_t leg_id, bool announce_acks);

// Serves the leg until it ends, counted in `live` meanwhile.
asio::awaitable<void> serve_joined_leg(JoinedLeg leg, std::atomic<uint64_t>& live);

// An accept that failed for want of descriptors or memory: the listener is
// fine and accepts again once something was freed.
inline bool accept_out_of_resources(const std::error_code& ec) {
  // Asio's own system category does not map to std::errc here: raw codes.
  if (ec.category() != asio::system_category() && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Pauses of an accept loop after a failed accept, doubling up to the last;
// a shorter one when connections were shed to make room (their descriptors
// are freed as their tasks end).
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1'000};
inline constexpr std::chrono::milliseconds kAcceptShedPause{5};

// Descriptors numbered from this one up are kept for what sessions open
// (their target dials): an accepted connection that lands there is closed at
// once, as when accepting finds none left. Without it, a flood of
// connections takes every descriptor the shedding frees before a dial can.
inline int first_reserved_descriptor() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > (1u << 30)) {
    return std::numeric_limits<int>::max();
  }
  const auto limit = static_cast<int>(r.rlim_cur);
  const int reserve = std::clamp(limit / 8, 8, 256);
  return std::max(limit - reserve, 1);
}

// The next connection of the state's listener, as (error, socket), its
// socket made on `onto`. The accept starts under the state's lock, the same
// lock under which `close_acceptor` closes and drops the listener from
// another thread, so the two never meet on the socket; a listener already
// gone completes with operation_aborted.
template <typename State>
auto accept_next(std::shared_ptr<State> st, asio::io_context& onto) {
  using Tcp = asio::ip::tcp;
  return asio::async_initiate<const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>,
                              void(std::error_code, Tcp::socket)>(
      [](auto handler, std::shared_ptr<State> st, asio::io_context* onto) {
        std::lock_guard lk(st->mu);
        if (st->acceptor) {
          // Ended by the listener's close, never by the task's cancellation:
          // an accept's cancellation handler points at the acceptor itself,
          // which the close destroys, and a listener opened again takes its
          // place before a cancellation still on its way arrives.
          st->acceptor->async_accept(*onto,
                                     asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
          return;
        }
        auto ex = asio::get_associated_executor(handler, rt::executor());
        asio::post(ex, [h = std::move(handler), onto]() mutable {
          std::move(h)(std::error_code(asio::error::operation_aborted), Tcp::socket(*onto));
        });
      },
      asio::experimental::as_tuple(asio::use_awaitable), std::move(st), &onto);
}

// Accepts until the state's acceptor is closed; each connection goes to
// `serve(st, socket)`. Connections take the workers in turn: the socket is
// made on the next worker and `serve` runs in a PlaceOn for it, so what it
// spawns for the connection runs there, beside the socket, and the legs of
// a node spread over its cores. A failed accept never ends the loop: out of
// descriptors (or into the dials' reserve) it asks `make_room()` to shed
// connections (true when it did) and tries again shortly; otherwise it
// pauses, longer each time.
template <typename State, typename Serve, typename MakeRoom>
asio::awaitable<void> accept_connections(std::shared_ptr<State> st, Serve serve, MakeRoom make_room) {
  std::chrono::milliseconds backoff = kAcceptBackoffFirst;
  const int reserved_from = first_reserved_descriptor();
  for (;;) {
    const unsigned worker = rt::next_worker();
    auto [ec, s] = co_await accept_next(st, rt::io_context(worker));
    if (!ec && s.native_handle() >= reserved_from) {
      std::error_code ignored;
      s.close(ignored);
      ec = std::error_code(EMFILE, std::system_category());
    }
    if (!ec) {
      backoff = kAcceptBackoffFirst;
      rt::PlaceOn on(worker);
      serve(st, std::move(s));
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;  // the listener was closed
    if (accept_out_of_resources(ec) && make_room()) {
      co_await rt::sleep_for(kAcceptShedPause);
      continue;
    }
    co_await rt::sleep_for(backoff);
    backoff = std::min(backoff * 2, kAcceptBackoffMax);
  }
}

template <typename State, typename Serve>
asio::awaitable<void> accept_connections(std::shared_ptr<State> st, Serve serve) {
  return accept_connections(std::move(st), std::move(serve), [] { return false; });
}

// Closes the listener and lets it go, with the state's lock held.
template <typename State>
void close_acceptor_locked(State& st) {
  if (!st.acceptor) return;
  std::error_code ec;
  st.acceptor->close(ec);
  st.acceptor.reset();
}

// The same from any thread: the port is free again when this returns, and
// an accept loop waiting on it ends.
template <typename State>
void close_acceptor(State& st) {
  std::lock_guard lk(st.mu);
  close_acceptor_locked(st);
}

// Closes the listener, shuts every accepted connection down and cancels the
// node's tasks.
template <typename State>
void close_listener(State& st) {
  std::lock_guard lk(st.mu);
  close_acceptor_locked(st);
  for (int fd : st.fds) ::shutdown(fd, SHUT_RDWR);
  st.fds.clear();
  st.stop.cancel();
}

}  // namespace qv::node
