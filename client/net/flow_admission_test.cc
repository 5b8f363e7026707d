// Admission of SYNs and UDP flows under their limits (256 TCP sockets and 256
// UDP flows, counted apart), eviction, and the tracker's removal of
// everything a socket left behind.

#include "client/net/flow_admission.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/net/stack_test_util.h"
#include "client/net/test_log.h"

namespace qv::client {
namespace {

using namespace vastrel;
using namespace std::chrono_literals;

const IpAddress kApp = IpAddress::parse("10.0.0.1");

FlowKey key(uint16_t sport, const char* dst, uint16_t dport) {
  return FlowKey{sport, dport, kApp, IpAddress::parse(dst)};
}

class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest()
      : cm_(make_socket_factory(net::network_config_for_mtu(1380)), 10s, 16,
            AdmissionHooks{[](const IpAddress& a, uint16_t port) -> std::optional<std::string> {
                             // 100.64.0.5 is the one fake address with a name.
                             if (a == IpAddress::parse("100.64.0.5")) return "example.com:" + std::to_string(port);
                             if (a.is_v4() && (a.v4().to_u32() >> 22) == (0x64400000u >> 22)) return std::nullopt;
                             return IpEndpoint{a, port}.to_string();
                           },
                           [this](UdpFlowStart s) { started_.push_back(std::move(s)); }}),
        sockets_(cm_.socket_factory->build_socket_set(2)) {
    logs_.take();
  }
  // TCP sockets up to the limit that are neither closing nor tracked.
  void fill_tcp_to_limit() {
    uint16_t port = 1;
    while (tcp_count() < kTcpSocketLimit)
      sockets_.add(cm_.socket_factory->create_listening_tcp_socket({IpAddress::parse("198.18.9.9"), port++}));
  }
  size_t tcp_count() const {
    size_t n = 0;
    sockets_.for_each([&](SocketHandle, const Socket& s) { n += std::holds_alternative<TcpSocket>(s); });
    return n;
  }
  std::optional<SocketHandle> tcp_handle_on(uint16_t port) {
    std::optional<SocketHandle> h;
    sockets_.for_each([&](SocketHandle hh, const Socket& s) {
      if (auto* t = std::get_if<TcpSocket>(&s); t && t->listen_endpoint() && t->listen_endpoint()->port == port) h = hh;
    });
    return h;
  }

  testing::LogCapture& logs_ = testing::LogCapture::get();
  std::vector<UdpFlowStart> started_;
  ConnectionManager cm_;
  SocketSet sockets_;
};

TEST_F(AdmissionTest, SynMakesAHeldListenerOnItsDestinationAndRetransmissionsAreIgnored) {
  const FlowKey k = key(50000, "100.64.0.5", 443);
  admit_tcp_syn(cm_, k, sockets_);
  auto h = tcp_handle_on(443);
  ASSERT_TRUE(h);
  auto& s = sockets_.get<TcpSocket>(*h);
  EXPECT_EQ(s.state(), TcpState::Listen);
  EXPECT_TRUE(s.syn_ack_hold());
  EXPECT_EQ(s.listen_endpoint()->addr, k.dst_addr);
  EXPECT_TRUE(cm_.tracker.is_pending_tcp(*h));
  EXPECT_TRUE(cm_.tracker.activity().count(*h));
  EXPECT_EQ(cm_.tcp_permits->available_permits(), kTcpPermits - 1);

  admit_tcp_syn(cm_, k, sockets_);
  EXPECT_EQ(tcp_count(), 1u) << "a SYN seen within 20 s is not admitted again";

  // Once the stack took the SYN the socket knows the application's endpoint;
  // with the recent entry gone that alone keeps a second socket away.
  testing::TcpDriver d;
  d.syn(s, IpEndpoint{kApp, 50000}, IpEndpoint{k.dst_addr, 443});
  cm_.recent_syns->remove(k);
  admit_tcp_syn(cm_, key(50000, "198.18.0.1", 80), sockets_);
  EXPECT_EQ(tcp_count(), 1u) << "the same application endpoint to another destination";
  admit_tcp_syn(cm_, key(50001, "100.64.0.5", 443), sockets_);
  EXPECT_EQ(tcp_count(), 2u);
}

TEST_F(AdmissionTest, PermitsNeverRunOut) {
  std::vector<rt::SemaphorePermit> held;
  while (auto p = cm_.tcp_permits->try_acquire()) held.push_back(std::move(*p));
  admit_tcp_syn(cm_, key(50000, "198.18.0.1", 443), sockets_);
  EXPECT_EQ(tcp_count(), 1u);
  auto h = tcp_handle_on(443);
  ASSERT_TRUE(h);
  cm_.tracker.mark_for_removal(*h);
  cm_.tracker.remove_marked(sockets_);
  EXPECT_EQ(cm_.tcp_permits->available_permits(), 1u) << "the added permit comes back with the removal";
}

TEST_F(AdmissionTest, AtTheLimitAClosingSocketIsEvictedFirst) {
  testing::TcpDriver d;
  SocketHandle closing = sockets_.add(cm_.socket_factory->create_listening_tcp_socket({IpAddress::parse("198.18.0.2"), 443}));
  auto& s = sockets_.get<TcpSocket>(closing);
  d.establish(s, IpEndpoint{kApp, 40000}, IpEndpoint{IpAddress::parse("198.18.0.2"), 443});
  s.tcp_close();
  ASSERT_EQ(s.state(), TcpState::FinWait1);
  admit_udp_flow(cm_, key(40001, "198.18.0.3", 5000), sockets_);  // a UDP flow is no TCP place
  fill_tcp_to_limit();

  admit_tcp_syn(cm_, key(50000, "198.18.0.1", 8443), sockets_);
  EXPECT_EQ(tcp_count(), kTcpSocketLimit);
  EXPECT_EQ(logs_.count("🔪 LRU Eviction: Force closing socket SocketHandle(" + std::to_string(closing.index) +
                        ") to free up a slot"),
            1u);
  EXPECT_TRUE(cm_.tracker.udp_flow(SocketHandle{closing.index + 1}));
  auto h = tcp_handle_on(8443);
  ASSERT_TRUE(h);
  EXPECT_EQ(sockets_.get<TcpSocket>(*h).state(), TcpState::Listen);
}

TEST_F(AdmissionTest, AtTheTcpLimitWithNothingToEvictTheSynIsDropped) {
  fill_tcp_to_limit();
  admit_udp_flow(cm_, key(40000, "198.18.0.1", 5000), sockets_);
  admit_tcp_syn(cm_, key(50000, "198.18.0.1", 8443), sockets_);
  EXPECT_FALSE(tcp_handle_on(8443));
  EXPECT_EQ(logs_.count("🔥 TCP Socket limit reached and eviction failed! Dropping SYN."), 1u);
  EXPECT_EQ(started_.size(), 1u) << "the UDP flow is counted apart";
}

// The engine's DNS and ICMP sockets count for neither limit, and TCP and UDP
// flows do not take each other's places.
TEST_F(AdmissionTest, TcpAndUdpFlowsAreCountedApart) {
  ASSERT_EQ(sockets_.size(), 3u) << "the DNS socket and two ICMP sockets";
  for (uint16_t i = 0; i < kUdpFlowLimit; ++i) admit_udp_flow(cm_, key(uint16_t(20000 + i), "198.18.0.1", 5000), sockets_);
  for (uint16_t i = 0; i < kTcpSocketLimit; ++i) admit_tcp_syn(cm_, key(uint16_t(30000 + i), "198.18.0.1", 443), sockets_);
  EXPECT_EQ(started_.size(), kUdpFlowLimit);
  EXPECT_EQ(tcp_count(), kTcpSocketLimit);
  EXPECT_EQ(logs_.count("LRU Eviction"), 0u);
  // One more of each evicts one of its own kind.
  admit_tcp_syn(cm_, key(40000, "198.18.0.1", 443), sockets_);
  EXPECT_EQ(tcp_count(), kTcpSocketLimit);
  EXPECT_EQ(cm_.tracker.udp_flow_count(), kUdpFlowLimit);
  admit_udp_flow(cm_, key(40001, "198.18.0.1", 5000), sockets_);
  EXPECT_EQ(cm_.tracker.udp_flow_count(), kUdpFlowLimit);
  EXPECT_EQ(tcp_count(), kTcpSocketLimit);
  EXPECT_EQ(logs_.count("LRU Eviction"), 2u);
}

// At the limit the least recently active quiet flow goes; a flow with bytes
// in flight stays while a quiet one is left, however long ago it was active.
TEST_F(AdmissionTest, AQuietFlowIsEvictedBeforeABusyOne) {
  for (uint16_t i = 0; i < kUdpFlowLimit; ++i) admit_udp_flow(cm_, key(uint16_t(20000 + i), "198.18.0.1", 5000), sockets_);
  ASSERT_EQ(started_.size(), kUdpFlowLimit);
  ASSERT_TRUE(cm_.tracker.handle_of(started_[0].socket_id) && cm_.tracker.handle_of(started_[1].socket_id))
      << "the limit's own flows all stay";
  const SocketHandle busy = *cm_.tracker.handle_of(started_[0].socket_id);
  const SocketHandle quiet = *cm_.tracker.handle_of(started_[1].socket_id);
  cm_.tracker.udp_flow(busy)->last_reply = Clock::now() - 1h;
  cm_.tracker.udp_flow(quiet)->last_reply = Clock::now() - 1min;
  // A datagram of the oldest flow waits for its task.
  ASSERT_TRUE(cm_.tracker.udp_flow(busy)->uplink.try_send(UdpDatagram{Bytes::copy_from(std::string_view("q")), 0, 20000}));
  // Slots are reused, so flows are told apart by their ids.
  const uint64_t busy_id = started_[0].socket_id, quiet_id = started_[1].socket_id;
  admit_udp_flow(cm_, key(40000, "198.18.0.1", 5000), sockets_);
  EXPECT_TRUE(cm_.tracker.handle_of(busy_id)) << "bytes in flight";
  EXPECT_FALSE(cm_.tracker.handle_of(quiet_id)) << "the oldest quiet flow";
  EXPECT_FALSE(cm_.tracker.flow_registry()->contains(quiet_id));
  EXPECT_EQ(started_.size(), kUdpFlowLimit + 1);

  // With every flow busy the least recently active one goes after all.
  for (const auto& st : started_)
    if (auto h = cm_.tracker.handle_of(st.socket_id); h && *h != busy)
      (void)cm_.tracker.udp_flow(*h)->uplink.try_send(UdpDatagram{Bytes::copy_from(std::string_view("q")), 0, 1});
  admit_udp_flow(cm_, key(40001, "198.18.0.1", 5000), sockets_);
  EXPECT_FALSE(cm_.tracker.handle_of(busy_id));
  EXPECT_EQ(cm_.tracker.udp_flow_count(), kUdpFlowLimit);
}

TEST_F(AdmissionTest, UdpFlowsByPortAndDestination) {
  for (uint16_t port : {0, 53, 137, 138}) admit_udp_flow(cm_, key(40000, "198.18.0.1", port), sockets_);
  EXPECT_EQ(sockets_.size(), 3u) << "DNS, NetBIOS and port 0 never make a flow";

  admit_udp_flow(cm_, key(40000, "100.64.9.9", 443), sockets_);
  EXPECT_EQ(logs_.count("UDP to a fake IP that lost its domain: not tunneled, the app will re-resolve"), 1u);
  EXPECT_EQ(sockets_.size(), 3u);

  admit_udp_flow(cm_, key(40000, "100.64.0.5", 443), sockets_);
  admit_udp_flow(cm_, key(40000, "198.18.0.1", 443), sockets_);
  admit_udp_flow(cm_, key(40001, "198.18.0.1", 443), sockets_);
  ASSERT_EQ(started_.size(), 2u) << "one flow per client port, whatever the destination";
  EXPECT_EQ(started_[0].socket_id, 1u);
  EXPECT_EQ(started_[0].target, "example.com:443");
  EXPECT_EQ(started_[1].socket_id, 2u);
  EXPECT_EQ(started_[1].target, "198.18.0.1:443");

  // The flow's download queue is the registry's and its uplink the task's;
  // removal closes both.
  const SocketHandle h = *cm_.tracker.handle_of(1);
  auto entry = cm_.tracker.flow_registry()->get(1);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->download.try_send(Bytes::copy_from(std::string_view("x"))));
  EXPECT_TRUE(cm_.tracker.udp_flow(h)->downlink.try_recv());
  EXPECT_EQ(sockets_.get<UdpSocket>(h).remote_port(), 40000) << "the socket takes only its client's port";
  cm_.tracker.touch(h);
  cm_.tracker.mark_for_removal(h);
  cm_.tracker.mark_for_removal(h);
  cm_.tracker.remove_marked(sockets_);
  EXPECT_EQ(started_[0].uplink.try_recv().error(), rt::TryRecvError::Closed);
  EXPECT_EQ(entry->download.try_send(Bytes::copy_from(std::string_view("y"))).error().kind, rt::TrySendError::Closed);
  EXPECT_FALSE(cm_.tracker.handle_of(1));
  EXPECT_FALSE(cm_.tracker.activity().count(h));
  EXPECT_TRUE(cm_.tracker.removals().empty());
  EXPECT_EQ(sockets_.size(), 4u);
}

}  // namespace
}  // namespace qv::client
