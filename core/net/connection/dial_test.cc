/*
 * Checks the dialler's decisions that need no connection: which kind an error code maps to, how a
 * target splits into host and port, which addresses remain to be dialled and in what order. The
 * classifier, the parser and the address rule are called directly, mostly over tables of cases.
 * resolve_target runs through block_on against a FakeResolver, which also counts lookups, so a
 * test can tell a vetted list from a resolved one. The tests share no state and can run in any
 * order.
 */
#include "core/net/connection/dial.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/net/connection/resolver.h"
#include "core/net/connection/target_address.h"
#include "testing/resolver/fake_resolver.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using K = DialErrorKind;

TEST(DialClassify, Table) {
  struct Case {
    std::error_code ec;
    K kind;
  };
  // Equality of std::error_code also compares the category, so a code made from std::errc differs
  // from the same errno in the system category. Both forms must give the same kind. A cancelled
  // attempt is Other, not Timeout.
  const Case cases[] = {
      {std::make_error_code(std::errc::connection_refused), K::Refused},
      {asio::error::connection_refused, K::Refused},
      {asio::error::host_unreachable, K::HostUnreachable},
      {asio::error::network_unreachable, K::NetUnreachable},
      {asio::error::timed_out, K::Timeout},
      {std::error_code(ECONNREFUSED, std::system_category()), K::Refused},
      {std::error_code(EHOSTUNREACH, std::system_category()), K::HostUnreachable},
      {std::make_error_code(std::errc::permission_denied), K::Other},
      {asio::error::operation_aborted, K::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(classify_dial_error(c.ec), c.kind);
  }
  EXPECT_EQ(dial_kind_label(K::HostUnreachable), "host_unreachable");
  EXPECT_EQ(dial_kind_label(K::Bind), "bind");
}

// The dialler reads a target as the policy gate does: trailing dots never
// turn an address into a name to look up, while a name keeps its dots.
TEST(DialTarget, TrailingDotsOnAnAddressAreDropped) {
  struct Case {
    const char* target;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"192.0.2.7.:443", "192.0.2.7"},
      {"192.0.2.7...:443", "192.0.2.7"},
      {"192.0.2.7:443", "192.0.2.7"},
      {"example.test.:443", "example.test."},
      {"1.2.3.:443", "1.2.3"},  // 1.2.0.3, an address
      {"...:443", "..."},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"192.0.2.7.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto hp = parse_socket_target(c.target);
    // Stops on a mismatch, so c.host is known to hold a value wherever hp does.
    ASSERT_EQ(hp.has_value(), c.host.has_value());
    if (hp) {
      EXPECT_EQ(hp->host, *c.host);
      EXPECT_EQ(hp->port, 443);
    }
  }
}

TEST(DialResolve, OrderFiltersAndVettedList) {
  auto fake = std::make_shared<testing::FakeResolver>();
  // own_addresses keeps its default, so the addresses expected below must not sit on this
  // machine's interfaces.
  DialSettings s{fake, false, {}};
  auto addrs = [](std::vector<std::string> v) {
    IpList out;
    for (auto& a : v) out.push_back(asio::ip::make_address(a));
    return out;
  };
  fake->answer("mix.test", {"2001:db8::a", "2001:db8::b", "203.0.113.1"});
  auto r = rt::block_on(resolve_target(s, "mix.test:80"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, addrs({"203.0.113.1", "2001:db8::a", "2001:db8::b"}));

  fake->answer("f.test", {"198.18.0.1", "203.0.113.5", "198.20.0.1", "100.63.255.255", "100.128.0.1",
                          "100.64.0.1", "100.127.255.255", "10.0.0.1"});
  r = rt::block_on(resolve_target(s, "f.test:80"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, addrs({"203.0.113.5", "198.20.0.1", "100.63.255.255", "100.128.0.1"}));

  // A vetted list is dialled as it stands, filters still applied, no lookup.
  r = rt::block_on(resolve_target(s, "mix.test:80", addrs({"10.9.9.9", "203.0.113.10"})));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, addrs({"203.0.113.10"}));
  EXPECT_EQ(fake->lookups("mix.test"), 1);
  // An empty vetted list is not the same as none: it fails with Resolve instead of falling back to
  // a lookup, which would have found mix.test.
  auto empty = rt::block_on(resolve_target(s, "mix.test:80", IpList{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), K::Resolve);
}

TEST(DialAddress, PermittedTargetTable) {
  struct Case {
    const char* addr;
    bool strict, allow_local;
  };
  const Case cases[] = {
      {"127.0.0.1", false, true},      {"10.1.2.3", false, true},       {"172.16.0.1", false, true},
      {"172.32.0.1", true, true},      {"192.168.1.1", false, true},    {"255.255.255.255", false, true},
      {"169.254.169.254", false, true}, {"100.64.0.1", false, true},    {"0.1.2.3", false, true},
      {"0.0.0.0", false, false},       {"224.0.0.1", false, false},     {"239.255.255.255", false, false},
      {"::", false, false},            {"ff02::1", false, false},       {"::1", false, true},
      {"fd00::1", false, true},        {"fe80::1", false, true},        {"::ffff:192.168.1.1", false, true},
      {"::ffff:224.0.0.1", false, false}, {"203.0.113.5", true, true},   {"2001:db8::1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto a = asio::ip::make_address(c.addr);
    EXPECT_EQ(is_permitted_target_address(a, false), c.strict);
    EXPECT_EQ(is_permitted_target_address(a, true), c.allow_local);
  }
}

}  // namespace
}  // namespace qv::net
