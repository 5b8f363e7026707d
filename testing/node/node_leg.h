#pragma once
// Leg serving shared by the scripted test node and the real node side: the
// refusal of a rejected authentication and a leg joined to its session.

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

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

}  // namespace qv::node
