// Socket profiles and sizes, the client's TCP settings, the engine's socket
// set and the statistics log.

#include "client/net/socket_factory.h"

#include <gtest/gtest.h>

#include "client/net/stack_test_util.h"
#include "client/net/test_log.h"
#include "netstack/congestion/bbr.h"

namespace qv::client {
namespace {

using namespace vastrel;

// The byte counts asserted below belong to this MTU's configuration, so changing it can move them.
const net::NetworkConfig kConfig = net::network_config_for_mtu(1380);

TEST(SocketFactoryTest, ProfileByPortAndTransport) {
  struct Case {
    uint16_t port;
    SocketProfile tcp, udp;
  };
  // Each row holds both transports, since one port may give different profiles. 8443 and 0 are in
  // no case label and exercise the default branch.
  const Case cases[] = {
      {22, SocketProfile::Interactive, SocketProfile::Default},   {3389, SocketProfile::Interactive, SocketProfile::Default},
      {5900, SocketProfile::Interactive, SocketProfile::Default}, {80, SocketProfile::Bulk, SocketProfile::Default},
      {443, SocketProfile::Bulk, SocketProfile::Default},         {1935, SocketProfile::Bulk, SocketProfile::Default},
      {8080, SocketProfile::Bulk, SocketProfile::Default},        {53, SocketProfile::Default, SocketProfile::Dns},
      {123, SocketProfile::Default, SocketProfile::Dns},          {8443, SocketProfile::Default, SocketProfile::Default},
      {0, SocketProfile::Default, SocketProfile::Default},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profile_for_port(c.port, Transport::Tcp), c.tcp) << c.port;
    EXPECT_EQ(profile_for_port(c.port, Transport::Udp), c.udp) << c.port;
  }
}

TEST(SocketFactoryTest, BufferSizesAtTheDefaultMtu) {
  auto f = make_socket_factory(kConfig);
  struct Case {
    uint16_t port;
    size_t bytes;
  };
  // Going through a listening socket covers the whole chain from port to profile to buffer. TCP
  // port 53 gets the same 90,112 bytes as the unlisted 9000, twice the 45,056 of port 22.
  for (const Case& c : {Case{443, 172'032}, Case{22, 45'056}, Case{53, 90'112}, Case{9000, 90'112}}) {
    TcpSocket s = f->create_listening_tcp_socket(IpEndpoint{IpAddress::parse("198.18.0.1"), c.port});
    EXPECT_EQ(s.recv_capacity(), c.bytes) << c.port;
    EXPECT_EQ(s.send_capacity(), c.bytes) << c.port;
  }
  EXPECT_EQ(udp_buffer_sizes(kConfig, SocketProfile::Dns).packets, 32u);
  EXPECT_EQ(udp_buffer_sizes(kConfig, SocketProfile::Dns).payload_bytes, 16'384u);
  // Default has half the bulk payload, 172,032 / 2 = 86,016, with a slot count that does not come
  // from the configuration.
  EXPECT_EQ(udp_buffer_sizes(kConfig, SocketProfile::Default).packets, 256u);
  EXPECT_EQ(udp_buffer_sizes(kConfig, SocketProfile::Default).payload_bytes, 86'016u);
  EXPECT_EQ(udp_buffer_sizes(kConfig, SocketProfile::Bulk).packets, 512u);
  EXPECT_EQ(udp_buffer_sizes(kConfig, SocketProfile::Bulk).payload_bytes, 172'032u);
  // NTP shares the Dns profile, hence its 32 slots.
  UdpSocket ntp = f->create_bound_udp_socket(IpListenEndpoint{IpAddress::parse("198.18.0.1"), 123});
  EXPECT_EQ(ntp.packet_recv_capacity(), 32u);
  // UDP 443 is Default and not Bulk, so 256 slots are expected here rather than 512.
  UdpSocket quic = f->create_bound_udp_socket(IpListenEndpoint{IpAddress::parse("198.18.0.1"), 443});
  EXPECT_EQ(quic.packet_recv_capacity(), 256u);
  EXPECT_EQ(quic.endpoint().port, 443);
}

TEST(SocketFactoryTest, ClientTcpSettingsAndListeningSockets) {
  auto f = make_socket_factory(kConfig);
  TcpSocket s = f->create_listening_tcp_socket(IpEndpoint{IpAddress::parse("100.64.0.7"), 443});
  EXPECT_EQ(s.state(), TcpState::Listen);
  EXPECT_TRUE(s.syn_ack_hold());
  EXPECT_FALSE(s.nagle_enabled());
  EXPECT_FALSE(s.ack_delay());
  // Written in microseconds so that the constants, given in seconds, are checked against an
  // independent figure: 15 s is 15,000,000.
  EXPECT_EQ(s.keep_alive(), std::optional<Duration>(Duration::from_micros(15'000'000)));
  EXPECT_EQ(s.timeout(), std::optional<Duration>(Duration::from_micros(60'000'000)));
  const Bbr* bbr = s.congestion_control().get_if<Bbr>();
  ASSERT_NE(bbr, nullptr);
  // No segment has reached the socket, so this is the window a new controller starts with.
  EXPECT_EQ(bbr->cwnd(), 5840u);

  TcpSocket zero = f->create_listening_tcp_socket(IpEndpoint{IpAddress::parse("100.64.0.7"), 0});
  EXPECT_EQ(zero.state(), TcpState::Closed) << "port 0 cannot listen and is returned as it is";
  UdpSocket unbound = f->create_bound_udp_socket(IpListenEndpoint{IpAddress::parse("100.64.0.7"), 0});
  EXPECT_FALSE(unbound.is_open());
}

TEST(SocketFactoryTest, SocketSetStartsWithDnsThenIcmp) {
  auto f = make_socket_factory(kConfig);
  SocketSet set = f->build_socket_set(2);
  // One DNS socket plus the two ICMP sockets asked for.
  ASSERT_EQ(set.size(), 3u);
  const auto* dns = std::get_if<UdpSocket>(set.slot(0));
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->endpoint().port, 53);
  EXPECT_FALSE(dns->endpoint().addr) << "the DNS socket takes port 53 to any address";
  // The Dns slot count shows that the set's first socket also got its profile from its port.
  EXPECT_EQ(dns->packet_recv_capacity(), 32u);
  EXPECT_TRUE(std::holds_alternative<IcmpSocket>(*set.slot(1)));
  EXPECT_TRUE(std::holds_alternative<IcmpSocket>(*set.slot(2)));
}

TEST(SocketFactoryTest, StatsLogSkipsIdleStatesAndWarnsAboveOneMebibyte) {
  // The capture is shared by the whole process, so lines from other tests may already be in it.
  auto& logs = testing::LogCapture::get();
  auto f = make_socket_factory(kConfig);
  // Without ICMP sockets the DNS socket alone comes first, as #0, which makes the TCP sockets
  // below #1 to #3. The expected log texts rely on that numbering.
  SocketSet set = f->build_socket_set(0);
  const IpEndpoint app{IpAddress::parse("10.0.0.1"), 50000}, dst{IpAddress::parse("198.18.0.9"), 443};
  set.add(f->create_listening_tcp_socket(IpEndpoint{IpAddress::parse("198.18.0.9"), 80}));  // #1 Listen
  set.add(f->create_tcp_socket(SocketProfile::Default));                                     // #2 Closed
  SocketHandle live = set.add(f->create_listening_tcp_socket(dst));                           // #3
  testing::TcpDriver d;
  // The handshake lifts the third socket out of Listen, leaving it the only TCP socket in a state
  // that is logged.
  d.establish(set.get<TcpSocket>(live), app, dst);

  // The two sizes sit on either side of the strict limit. Both divide down to 1024 KB, so one
  // expected statistics line serves both rounds.
  for (size_t app_bytes : {size_t{1'048'576}, size_t{1'048'577}}) {
    // Empties the capture so that the counts below cover a single call.
    logs.take();
    f->log_socket_stats(set, d.now, nullptr, [&](const void*, SocketHandle h) { return h == live ? app_bytes : 0; });
    const auto lines = logs.take();
    size_t stats = 0, bloat = 0;
    for (const auto& l : lines) {
      if (l.find("📊 [TCP") != std::string::npos) {
        ++stats;
        // 168 KB is the 172,032-byte bulk buffer of port 443 divided by 1024.
        EXPECT_NE(l.find("📊 [TCP #3] Established  ✅ | RX_BR:    0/168 KB | TX_BR:    0/168 KB | APP_WAIT: 1024 KB"),
                  std::string::npos)
            << l;
      }
      if (l.find("↳ [TCP #3] Established txq=0KB") != std::string::npos) {
        EXPECT_NE(l.find("timer="), std::string::npos);
      }
      // The comparison adds 1 for a matching line and 0 otherwise.
      bloat += l.find("⚠️ [TCP #3] Bufferbloat detected! Application queue is > 1024 KB") != std::string::npos;
    }
    EXPECT_EQ(stats, 1u) << "Listen and Closed sockets are not logged";
    EXPECT_EQ(bloat, app_bytes > 1'048'576 ? 1u : 0u) << app_bytes;
  }
}

}  // namespace
}  // namespace qv::client
