/*
 * Plays the remote side of a TCP handshake by handing built segments straight to the socket, with
 * no interface between them. establish() runs syn() first, and both expect a listening socket. The
 * clock and random generator live in the driver and reach the socket through the context built for
 * each call.
 */
#pragma once
// Drives a stack TCP socket through the states the engine's tests need
// (SynReceived, Established, FinWait1) with hand-made segments.

#include <gtest/gtest.h>

#include "netstack/socket/rand.h"
#include "netstack/socket/tcp.h"

namespace qv::client::testing {

struct TcpDriver {
  vastrel::Rand rand{1};
  vastrel::Instant now = vastrel::Instant::from_secs(1);

  vastrel::SocketContext cx() {
    vastrel::SocketContext c;
    c.now = now;
    c.mtu = 1500;
    c.any_ip = true;
    // The context points into this driver, which must therefore outlive it.
    c.rand = &rand;
    return c;
  }
  void deliver(vastrel::TcpSocket& s, const vastrel::IpEndpoint& from, const vastrel::IpEndpoint& to,
               vastrel::TcpControl c, uint32_t seq, std::optional<uint32_t> ack) {
    vastrel::TcpRepr r;
    r.src_port = from.port;
    r.dst_port = to.port;
    r.control = c;
    r.seq_number = vastrel::SeqNumber(seq);
    if (ack) r.ack_number = vastrel::SeqNumber(*ack);
    r.window_len = 65535;
    const auto ip = vastrel::IpRepr::make(from.addr, to.addr, vastrel::IpProtocol::Tcp, r.buffer_len(), 64);
    // Stops here if the socket would not take the segment, so a wrong endpoint shows up before any
    // processing.
    ASSERT_TRUE(s.accepts(ip, r));
    (void)s.process_tcp_segment(cx(), ip, r);
  }
  // Listen -> SynReceived.
  void syn(vastrel::TcpSocket& s, const vastrel::IpEndpoint& app, const vastrel::IpEndpoint& dst) {
    deliver(s, app, dst, vastrel::TcpControl::Syn, 1000, std::nullopt);
    ASSERT_EQ(s.state(), vastrel::TcpState::SynReceived);
  }
  // Listen -> Established (the SYN-ACK hold is released).
  void establish(vastrel::TcpSocket& s, const vastrel::IpEndpoint& app, const vastrel::IpEndpoint& dst) {
    syn(s, app, dst);
    // Lifted before the dispatch, which is expected to send the SYN-ACK.
    s.set_syn_ack_hold(false);
    std::optional<uint32_t> synack;
    auto emit = [&](const vastrel::IpRepr&, const vastrel::TcpRepr& t) -> std::expected<void, vastrel::DispatchError> {
      // Keeps the socket's own initial sequence number, which the final ACK has to answer.
      synack = t.seq_number.value;
      return {};
    };
    ASSERT_TRUE(s.tcp_dispatch(cx(), emit));
    ASSERT_TRUE(synack);
    // A SYN uses up one sequence number on each side: ours moves from 1000 to 1001, and the
    // socket's is acknowledged as its value plus 1.
    deliver(s, app, dst, vastrel::TcpControl::None, 1001, *synack + 1);
    ASSERT_EQ(s.state(), vastrel::TcpState::Established);
  }
};

}  // namespace qv::client::testing
