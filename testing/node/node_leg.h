#pragma once
// Leg serving shared by the scripted test node and the real node side: the
// listener, the refusal of a rejected authentication and a leg joined to its
// session. A node state has `mu`, `acceptor`, `fds` and `stop`.

#include <atomic>
#include <cstdint>
#include <memory>

#include <sys/socket.h>

#include <mutex>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "core/net/connection/engine/leg_socket.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/muxer.h"
#include "testing/node/handshake_server.h"

namespace qv::node {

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

// Accepts until the state's acceptor is closed; each connection goes to
// `serve(st, socket)`.
template <typename State, typename Serve>
asio::awaitable<void> accept_connections(std::shared_ptr<State> st, Serve serve) {
  for (;;) {
    asio::ip::tcp::acceptor* acc = nullptr;
    {
      std::lock_guard lk(st->mu);
      if (!st->acceptor) co_return;
      acc = &*st->acceptor;
    }
    auto [ec, s] = co_await acc->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    serve(st, std::move(s));
  }
}

// Closes the listener, shuts every accepted connection down and cancels the
// node's tasks.
template <typename State>
void close_listener(State& st) {
  std::lock_guard lk(st.mu);
  if (st.acceptor) {
    std::error_code ec;
    st.acceptor->close(ec);
    st.acceptor.reset();
  }
  for (int fd : st.fds) ::shutdown(fd, SHUT_RDWR);
  st.fds.clear();
  st.stop.cancel();
}

}  // namespace qv::node
