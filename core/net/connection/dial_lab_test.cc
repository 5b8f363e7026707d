// Dialling against kernel sockets in a namespace of the test's own: the
// runtime starts after the namespace is entered, so its workers live there.

#include "core/net/connection/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/net/connection/egress_lab.h"
#include "testing/resolver/fake_resolver.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using K = DialErrorKind;
using egress_lab::Listener;

// The namespace is made once and shared by the suite, while gtest builds a new fixture object,
// with its own empty FakeResolver, for each test. Names scripted in one test are unknown in the
// next.
class DialLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::lab_unavailable_reason().empty()) return;
    // make_namespace enters the namespace on the calling thread, so this has to run before the
    // first block_on. release() leaves the raw pointer as owner until TearDownTestSuite; after a
    // failed step it is null and SetUp skips the tests.
    ns_ = egress_lab::make_namespace("qvdial").release();
  }
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!ns_) GTEST_SKIP() << lab::lab_unavailable_reason();
  }

  // The lab's targets sit on this namespace's own interfaces: the dials here
  // leave the own-address rule out (the node lab tests it).
  DialSettings settings(bool allow_local = false, std::chrono::milliseconds stagger = 250ms) {
    // The 300 ms resolve limit lies below the 400 ms dial timeout and the 2 s answer in
    // FailureKinds, so a slow lookup meets this limit first.
    return DialSettings{fake_, allow_local, DialTimings{.resolve_limit = 300ms, .stagger = stagger}, nullptr};
  }
  std::expected<DialedStream, DialErrorKind> dial(const DialSettings& s, const std::string& target,
                                                 std::chrono::milliseconds timeout = 7s, DialReport* rep = nullptr) {
    return rt::block_on(dial_tcp(s, target, timeout, std::nullopt, rep));
  }

  static inline lab::NetNamespace* ns_ = nullptr;
  std::shared_ptr<testing::FakeResolver> fake_ = std::make_shared<testing::FakeResolver>();
};

TEST_F(DialLab, HappyBothFamiliesAndRefusedFirstHandsOverAtOnce) {
  Listener v4("203.0.113.10"), v6("2001:db8:77::10");
  auto a = dial(settings(), "203.0.113.10:" + std::to_string(v4.port()));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->family, kFamilyV4);
  auto b = dial(settings(), "[2001:db8:77::10]:" + std::to_string(v6.port()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->family, kFamilyV6);

  // .11 has nothing on the port: refused, and the next address starts long
  // before the 10 s stagger.
  fake_->answer("rf.test", {"203.0.113.11", "2001:db8:77::11", "203.0.113.10"});
  DialReport rep;
  const auto t0 = std::chrono::steady_clock::now();
  auto c = dial(settings(false, 10s), "rf.test:" + std::to_string(v4.port()), 7s, &rep);
  ASSERT_TRUE(c) << dial_kind_label(c.error());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(rep.attempts, 3u);
  EXPECT_EQ(c->family, kFamilyV4);
}

TEST_F(DialLab, SilentFirstThenHappyWinsOnTheStagger) {
  Listener v6("2001:db8:77::10");
  fake_->answer("sh.test", {"198.51.100.5", "2001:db8:77::10"});
  DialReport rep;
  auto r = dial(settings(false, 100ms), "sh.test:" + std::to_string(v6.port()), 7s, &rep);
  ASSERT_TRUE(r) << dial_kind_label(r.error());
  EXPECT_EQ(rep.attempts, 2u);
  EXPECT_EQ(r->family, kFamilyV6);
  // The winner starts only after the 100 ms stagger; the bound leaves 10 ms for timer rounding.
  EXPECT_GE(rep.connect, 90ms);
}

TEST_F(DialLab, FailureKinds) {
  fake_->answer("refuse.test", {"203.0.113.10", "203.0.113.11"});
  fake_->answer("silent.test", {"198.51.100.5", "2001:db8:99::5"});
  fake_->script("slow.test", {{IpList{asio::ip::make_address("203.0.113.10")}, 2s}});
  fake_->script("empty.test", {{IpList{}, 0ms}});
  fake_->answer("filtered.test", {"198.18.0.1", "100.64.0.1"});
  struct Case {
    std::string target;
    K kind;
  };
  const Case cases[] = {
      {"refuse.test:9", K::Refused},
      {"silent.test:9", K::Timeout},
      {"192.0.2.5:9", K::HostUnreachable},
      {"192.88.99.1:9", K::NetUnreachable},
      {"slow.test:9", K::Timeout},
      {"empty.test:9", K::Resolve},
      {"broken.test:9", K::Resolve},  // resolver error
      {"filtered.test:9", K::Blocked},
      {"noport.test", K::Resolve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = dial(settings(false, 50ms), c.target, 400ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind) << dial_kind_label(r.error());
    if (c.target.starts_with("silent")) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 390ms);
    }
  }
}

TEST_F(DialLab, LoserConnectionsAreClosed) {
  Listener a("203.0.113.10"), b("203.0.113.11", a.port());
  fake_->answer("two.test", {"203.0.113.10", "203.0.113.11"});
  // With no stagger both attempts start together and both can connect before one is picked. r must
  // outlive the peer_state checks: it owns the winning socket, and closing that would show EOF on
  // both connections.
  auto r = dial(settings(false, 0ms), "two.test:" + std::to_string(a.port()));
  ASSERT_TRUE(r);
  const size_t na = a.accept_pending(300ms), nb = b.accept_pending(300ms);
  ASSERT_EQ(na + nb, 2u) << "both attempts should have connected";
  // Exactly one accepted connection is the winner (still open); the other
  // sees the loser's close.
  const int sa = a.peer_state(0), sb = b.peer_state(0);
  EXPECT_EQ(std::min(sa, sb), 0);
  EXPECT_EQ(std::max(sa, sb), 1);
}

TEST_F(DialLab, LocalTargetsBlockedByDefaultAndDialledWhenAllowed) {
  Listener lo("127.0.0.1"), priv("10.9.9.9", lo.port());
  const auto p = ":" + std::to_string(lo.port());
  auto sys = DialSettings{system_resolver(), false, DialTimings{.resolve_limit = 2s}, nullptr};
  for (std::string host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:192.168.1.1]", "[fe80::1]",
                           "169.254.169.254", "[fd00::1]", "10.9.9.9"}) {
    SCOPED_TRACE(host);
    auto r = dial(sys, host + p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), K::Blocked);
  }
  EXPECT_EQ(lo.accept_pending() + priv.accept_pending(), 0u);

  sys.allow_local_targets = true;
  EXPECT_TRUE(dial(sys, "127.0.0.1" + p));
  EXPECT_TRUE(dial(sys, "10.9.9.9" + p));
  EXPECT_EQ(lo.accept_pending(), 1u);
  EXPECT_EQ(priv.accept_pending(), 1u);
  // Unspecified and multicast addresses stay blocked even with allow_local_targets set.
  for (std::string host : {"0.0.0.0", "224.0.0.1", "[::]", "[ff02::1]"}) {
    SCOPED_TRACE(host);
    auto r = dial(sys, host + p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), K::Blocked);
  }
}

TEST_F(DialLab, UdpConnectBindsTheAddressFamily) {
  // Connecting a UDP socket sends nothing, so port 53 needs no listener. The settings() temporary
  // may be passed because block_on finishes the coroutine within this statement, while the
  // references it keeps are still valid.
  auto v6 = rt::block_on(udp_connect(settings(), "[2001:db8:77::10]:53"));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->local_endpoint().address().is_v6());
  auto v4 = rt::block_on(udp_connect(settings(), "203.0.113.10:53"));
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->local_endpoint().address().is_v4());
  EXPECT_EQ(v4->remote_endpoint().port(), 53);
  auto blocked = rt::block_on(udp_connect(settings(), "127.0.0.1:53"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), K::Blocked);
}

}  // namespace
}  // namespace qv::net
