// Admission of SYNs and UDP flows under the 256-slot limit, eviction, and the
// tracker's removal of everything a socket left behind.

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
  // Fills the set up to the limit with sockets that are neither closing nor tracked.
  void fill_to_limit() {
    while (sockets_.size() < kSocketLimit) sockets_.add(cm_.socket_factory->create_icmp_socket());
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
  admit_udp_flow(cm_, key(40001, "198.18.0.3", 5000), sockets_);  // an older tracked flow stays
  fill_to_limit();

  admit_tcp_syn(cm_, key(50000, "198.18.0.1", 443), sockets_);
  EXPECT_EQ(sockets_.size(), kSocketLimit);
  EXPECT_EQ(logs_.count("🔪 LRU Eviction: Force closing socket SocketHandle(" + std::to_string(closing.index) +
                        ") to free up a slot"),
            1u);
  EXPECT_TRUE(cm_.tracker.udp_flow(SocketHandle{closing.index + 1}));
  auto h = tcp_handle_on(443);
  ASSERT_TRUE(h);
  EXPECT_EQ(sockets_.get<TcpSocket>(*h).state(), TcpState::Listen);
}

TEST_F(AdmissionTest, AtTheLimitTheLeastRecentlyActiveFlowGoesElseThePacketIsDropped) {
  fill_to_limit();
  admit_tcp_syn(cm_, key(50000, "198.18.0.1", 443), sockets_);
  admit_udp_flow(cm_, key(50001, "198.18.0.1", 5000), sockets_);
  EXPECT_EQ(tcp_count(), 0u);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(logs_.count("🔥 TCP Socket limit reached and eviction failed! Dropping SYN."), 1u);
  EXPECT_EQ(logs_.count("🔥 UDP Socket limit reached and eviction failed! Dropping packet."), 1u);

  // Two tracked flows in the last slots: the one active longer ago goes.
  sockets_.remove(SocketHandle{kSocketLimit - 1});
  sockets_.remove(SocketHandle{kSocketLimit - 2});
  admit_udp_flow(cm_, key(40000, "198.18.0.1", 5000), sockets_);
  admit_udp_flow(cm_, key(40001, "198.18.0.1", 5001), sockets_);
  ASSERT_EQ(started_.size(), 2u);
  const SocketHandle first = *cm_.tracker.handle_of(started_[0].socket_id);
  const SocketHandle second = *cm_.tracker.handle_of(started_[1].socket_id);
  cm_.tracker.record_activity(first, Clock::now());
  cm_.tracker.record_activity(second, Clock::now() - 5s);
  admit_tcp_syn(cm_, key(50002, "198.18.0.1", 443), sockets_);
  EXPECT_TRUE(cm_.tracker.udp_flow(first));
  EXPECT_FALSE(cm_.tracker.udp_flow(second));
  EXPECT_FALSE(cm_.tracker.flow_registry()->contains(started_[1].socket_id));
  EXPECT_EQ(tcp_count(), 1u);
}

TEST_F(AdmissionTest, TheEnginesOwnSocketsLeave253SlotsForFlows) {
  ASSERT_EQ(sockets_.size(), 3u) << "the DNS socket and two ICMP sockets";
  for (uint16_t i = 0; i < 253; ++i) {
    if (i % 2) admit_tcp_syn(cm_, key(static_cast<uint16_t>(20000 + i), "198.18.0.1", 443), sockets_);
    else admit_udp_flow(cm_, key(static_cast<uint16_t>(20000 + i), "198.18.0.1", 5000), sockets_);
  }
  EXPECT_EQ(sockets_.size(), kSocketLimit);
  EXPECT_EQ(logs_.count("LRU Eviction"), 0u);
  // The first flow is made the least recently active one.
  const SocketHandle oldest{3};
  cm_.tracker.record_activity(oldest, Clock::now() - 1h);
  admit_tcp_syn(cm_, key(30000, "198.18.0.1", 443), sockets_);
  EXPECT_EQ(sockets_.size(), kSocketLimit);
  EXPECT_EQ(logs_.count("🔪 LRU Eviction: Force closing socket SocketHandle(3) to free up a slot"), 1u);
  auto h = tcp_handle_on(443);
  EXPECT_TRUE(h);
  EXPECT_FALSE(cm_.tracker.udp_flow(oldest));
  EXPECT_TRUE(cm_.tracker.is_pending_tcp(oldest)) << "the freed slot holds the new admission";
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
