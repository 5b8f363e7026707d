#pragma once
// What a TCP leg's handshake starts for the session's datagram leg: after a
// client leg's first connect, the set-up when this leg installed the leg
// token; after any leg's reconnect, its context in the registry (waking the
// supervisor) and the set-up when it installed the token.

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/crypto/session/session_crypto.h"
#include "core/net/connection/muxer/muxer.h"

namespace qv::net {

// The UDP address of the server a leg reached over TCP.
asio::ip::udp::endpoint datagram_server_of(const asio::ip::tcp::endpoint& leg_peer);

// First connect: true when this leg installed the token and started a set-up.
bool start_datagram_leg_after_connect(const Muxer& m, const crypto::SessionPrk& prk, asio::ip::udp::endpoint server,
                                      std::shared_ptr<const std::string> server_name);

// Reconnect: installs the token if the slot is empty, then spawns
// datagram_leg_task.
void spawn_datagram_leg(const Muxer& m, const crypto::SessionPrk& prk, asio::ip::udp::endpoint server,
                        std::shared_ptr<const std::string> server_name);
asio::awaitable<void> datagram_leg_task(Muxer m, asio::ip::udp::endpoint server,
                                        std::shared_ptr<const std::string> server_name, std::string session_id,
                                        crypto::SessionPrk prk, bool installed);

// The leg engine's post-handshake hook for a client session with this
// server name (the leg's peer address is the server's).
using DatagramLegHook =
    std::function<void(const Muxer&, const crypto::SessionPrk&, const asio::ip::tcp::endpoint&, bool first_connect)>;
DatagramLegHook datagram_leg_hook(std::string server_name);

}  // namespace qv::net
