#pragma once
// The connection manager's work step, once per engine pass: every socket of
// the set is served by kind. A TCP socket that took a SYN becomes a flow whose
// SYN-ACK waits for the tunnel's CONNECT acknowledgement; then bytes move
// between the socket and the flow's queues with back-pressure both ways,
// receive-credit grants and the tunnel RTT handed to BBR. A UDP socket moves
// datagrams both ways and ends silent flows with ICMP port unreachable; the
// port-53 socket answers DNS; ICMP sockets answer echo requests.

#include <chrono>
#include <cstdint>

#include "client/net/flow_admission.h"
#include "netstack/iface/socket_set.h"

namespace qv::client {

// Stack clock in microseconds; `now` for the flows' own time-outs.
void poll_connection_manager(ConnectionManager& cm, vastrel::SocketSet& sockets, vastrel::Instant now_us,
                             Clock::time_point now = Clock::now());

// Download bytes taken from the flow's queue but not yet in its socket.
size_t held_download_bytes(const ConnectionManager& cm, vastrel::SocketHandle h);

}  // namespace qv::client
