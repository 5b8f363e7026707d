/*
 * Runs the client's flow code against a real TCP/IP stack in a single thread, without a network or
 * running flow tasks. A test opens sockets on the application side, calls pass() to carry packets
 * both ways, and feeds in tunnel events with event(). Flows that the manager admits are recorded
 * in tcp_starts and udp_starts instead of being started, so the test plays the task's part itself.
 * Both clocks are derived from elapsed, so timeouts pass only through advance(). The hooks capture
 * the bench's address, so a bench has to stay where it was built.
 */
#pragma once
// An application's stack and the engine's flow side back to back: packets
// the application sends are queued for the engine's stack and classified,
// the connection manager and the stack are polled, and what the engine sends
// (the stack's packets and ICMP replies) goes back to the application. The
// clocks are the test's: stack microseconds and a steady instant that only
// moves when the test says so.

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "client/net/flows/connection_manager.h"
#include "client/net/flows/download_pipe.h"
#include "core/net/config/network_config.h"
#include "netstack/iface/iface_test_util.h"

namespace qv::client::testing {

// The constructor gives the application's stack these same two addresses, and connect() picks one
// by the family of the remote address.
inline const vastrel::IpAddress kAppV4 = vastrel::IpAddress::parse("10.0.0.1");
inline const vastrel::IpAddress kAppV6 = vastrel::IpAddress::parse("fd00::1");

struct FlowBench {
  // The same 1380 goes to the application's stack, the engine's device and the socket factory, so
  // that both sides agree on the packet size. The idle timeout goes to the manager and is reached
  // by calling advance().
  explicit FlowBench(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10))
      : app(1380, 1),
        device(vastrel::DeviceCapabilities{1380, std::nullopt, vastrel::ChecksumCapabilities{}}),
        iface(vastrel::InterfaceConfig{2}, device, vastrel::Instant::zero()),
        factory(make_socket_factory(net::network_config_for_mtu(1380))),
        sockets(factory->build_socket_set(2)),
        cm(factory, idle_timeout, 16,
           AdmissionHooks{nullptr, [this](UdpFlowStart s) { udp_starts.push_back(std::move(s)); }}) {
    app.add_addr("10.0.0.1", 24);
    app.add_addr("fd00::1", 64);
    (void)app.iface.routes().add_default_ipv4_route(vastrel::IpAddress::parse("10.0.0.2").v4());
    (void)app.iface.routes().add_default_ipv6_route(vastrel::IpAddress::parse("fd00::2").v6());
    // Flows go to remote addresses that the engine does not own, and its stack has to take those
    // packets too.
    iface.set_any_ip(true);
    iface.update_ip_addrs([](vastrel::IpAddrList& l) {
      (void)l.push(vastrel::IpCidr(vastrel::IpAddress::parse("10.0.0.2"), 24));
      (void)l.push(vastrel::IpCidr(vastrel::IpAddress::parse("fd00::2"), 64));
    });
    (void)iface.routes().add_default_ipv4_route(vastrel::IpAddress::parse("10.0.0.1").v4());
    // pass() never reads this queue. It holds 16 commands, so a test that causes more has to take
    // some out in between.
    auto [tx, rx] = rt::channel<net::EngineCommand>(16);
    cm.engine_commands = tx;
    commands = std::move(rx);
    // The recorded start owns the flow's upload receiver, so the upload queue stays open for as
    // long as the record is kept.
    cm.spawn_tcp_flow = [this](TcpFlowStart s) { tcp_starts.push_back(std::move(s)); };
  }

  Clock::time_point now() const { return t0 + elapsed; }
  // Starts at one second and moves in step with now(): with 250 ms elapsed it gives 1,250,000
  // microseconds.
  vastrel::Instant now_us() const {
    return vastrel::Instant::from_micros(1'000'000 +
                                         std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }
  void advance(std::chrono::milliseconds d) { elapsed += d; }

  // One engine pass and one application poll.
  void pass() {
    app.now = now_us();
    app.poll();
    for (auto& p : app.drain()) {
      // The device takes ownership of the packet it is given, and the classifier still needs the
      // bytes afterwards.
      std::vector<uint8_t> copy = p;
      // A packet that the bounded queue refuses is not classified either, so the manager never
      // hears of one that the stack will not see.
      if (!vastrel::push_packet_bounded(device, std::move(copy))) continue;
      classify_ingress_packet(cm, p, sockets, now());
    }
    // Comes before the polling below, so that bytes moved into sockets here can still leave in
    // this pass.
    retry_pending_downloads(pipe, cm, now());
    // Manager and stack can give each other work, so they take turns until the stack reports no
    // progress. The limit of 16 rounds keeps a pass finite.
    for (int i = 0; i < 16; ++i) {
      poll_connection_manager(cm, sockets, now_us(), now());
      // Replies beyond kIcmpOutboundCap are dropped, since the manager's list is cleared either
      // way.
      for (auto& r : cm.icmp_replies)
        if (icmp_outbound.size() < kIcmpOutboundCap) icmp_outbound.push_back(std::move(r));
      cm.icmp_replies.clear();
      const bool progress = vastrel::poll_interface(iface, now_us(), device, sockets);
      // Follows the interface poll, so a socket marked earlier in the round is polled once more
      // before it goes. It stands before the break so that the last round removes its sockets too.
      cm.tracker.remove_marked(sockets);
      if (!progress) break;
    }
    while (auto p = vastrel::pop_packet(device.tx_queue())) app.inject(std::move(*p));
    while (!icmp_outbound.empty()) {
      // The copy for the test has to be made before the packet is moved into the application's
      // stack.
      icmp_seen.push_back(icmp_outbound.front());
      app.inject(std::move(icmp_outbound.front()));
      icmp_outbound.pop_front();
    }
    // The application handles what it was just given, but its answers are only drained by the next
    // pass. A TCP handshake therefore needs at least two passes, as the final ACK travels in the
    // second.
    app.poll();
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) pass();
  }
  // ICMP packets that the event adds to icmp_outbound reach the application in the next pass().
  void event(uint64_t socket_id, EventKind kind, Bytes payload = {}) {
    handle_runtime_event(pipe, cm, sockets, icmp_outbound, socket_id, uint8_t(kind), std::move(payload));
  }

  // The application's TCP socket, connected to `remote` from `port`.
  vastrel::SocketHandle connect(const vastrel::IpEndpoint& remote, uint16_t port, size_t rx = 65536) {
    // rx is the application's receive buffer; with a small one a download backs up after fewer
    // bytes.
    vastrel::TcpSocket s(vastrel::new_ring_buffer(rx), vastrel::new_ring_buffer(65536));
    vastrel::SocketContext cx = app.iface.context();
    const vastrel::IpAddress local = remote.addr.is_v4() ? kAppV4 : kAppV6;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The SYN itself leaves with the next pass.
    EXPECT_TRUE(s.tcp_connect(cx, remote, vastrel::IpEndpoint{local, port}));
    return app.sockets.add(std::move(s));
  }
  vastrel::TcpSocket& app_tcp(vastrel::SocketHandle h) { return app.sockets.get<vastrel::TcpSocket>(h); }
  // The engine's TCP socket serving the application's port.
  std::optional<vastrel::SocketHandle> engine_tcp(uint16_t app_port) {
    // The application's local port is the remote port of the engine's socket. Sockets without a
    // connection tuple are skipped, and if several match, the last one visited is returned.
    std::optional<vastrel::SocketHandle> found;
    sockets.for_each([&](vastrel::SocketHandle h, const vastrel::Socket& s) {
      if (auto* t = std::get_if<vastrel::TcpSocket>(&s); t && t->tuple() && t->tuple()->remote.port == app_port)
        found = h;
    });
    return found;
  }
  std::vector<uint8_t> read_all(vastrel::SocketHandle h) {
    std::vector<uint8_t> out;
    auto& s = app_tcp(h);
    uint8_t buf[16384];
    // Reads in pieces of up to 16 KiB until nothing is left. The space this frees is only
    // announced to the engine by later passes.
    while (s.can_recv()) {
      auto n = s.recv_slice(buf);
      if (!n) break;
      out.insert(out.end(), buf, buf + *n);
    }
    return out;
  }

  // Members are initialised in this order, so device has to stand before iface, and factory before
  // sockets and cm, which are built from it.
  vastrel::test::Stack app;
  vastrel::QueueDevice device;
  vastrel::Interface iface;
  std::shared_ptr<SocketFactory> factory;
  vastrel::SocketSet sockets;
  ConnectionManager cm;
  DownloadPipe pipe;
  std::deque<vastrel::Packet> icmp_outbound;
  std::vector<vastrel::Packet> icmp_seen;
  rt::Receiver<net::EngineCommand> commands;
  std::vector<TcpFlowStart> tcp_starts;
  std::vector<UdpFlowStart> udp_starts;
  // The real clock is read once, here; from then on now() depends only on elapsed.
  Clock::time_point t0 = Clock::now();
  std::chrono::milliseconds elapsed{0};
};

}  // namespace qv::client::testing
