/*
 * Checks address classification, text conversion, prefix matching and the broadcast rule. The
 * tables give their addresses as text, so a fault in IpAddress::parse can also fail tests about
 * something else. The last test expects the process to die on a prefix longer than the family
 * allows.
 */
#include "netstack/wire/ip.h"

#include <gtest/gtest.h>

namespace vastrel {
namespace {

TEST(IpAddress, UnicastClassification) {
  struct Case {
    const char* addr;
    bool unicast;
  } cases[] = {
      {"10.0.0.1", true},      {"0.0.0.0", false},      {"255.255.255.255", false}, {"224.0.0.1", false},
      {"239.255.255.255", false}, {"223.255.255.255", true}, {"240.0.0.1", true},     {"::", false},
      {"::1", true},           {"ff02::1", false},      {"fe80::1", true},           {"fd00::2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IpAddress::parse(c.addr).is_unicast(), c.unicast) << c.addr;
}

TEST(IpAddress, TextRoundTripAndFamilies) {
  for (const char* t : {"10.1.2.3", "fd00::2", "fe80::1:2"}) EXPECT_EQ(IpAddress::parse(t).to_string(), t);
  EXPECT_TRUE(IpAddress::parse("1.2.3.4").is_v4());
  EXPECT_TRUE(IpAddress::parse("::1").is_v6());
  // Default-constructed addresses of the two families must differ, so equality has to take the
  // family into account.
  EXPECT_NE(IpAddress(Ipv4Address{}), IpAddress(Ipv6Address{}));
  EXPECT_TRUE(IpAddress::parse("fe80::9").v6().is_link_local());
  // Still inside fe80::/10, but the fourth group is not zero, so the check must cover more than
  // the first ten bits.
  EXPECT_FALSE(IpAddress::parse("fe80:0:0:1::9").v6().is_link_local());
}

TEST(Cidr, Containment) {
  struct Case {
    const char* net;
    uint8_t prefix;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.0.0.2", 24, "10.0.0.255", true},  {"10.0.0.2", 24, "10.0.1.1", false},
      {"0.0.0.0", 0, "203.0.113.9", true},   {"10.0.0.2", 32, "10.0.0.2", true},
      {"10.0.0.2", 32, "10.0.0.3", false},   {"fd00::2", 64, "fd00::ffff", true},
      {"fd00::2", 64, "fd00:0:0:1::2", false}, {"::", 0, "2001:db8::1", true},
      {"fd00::8000:0:0:0", 65, "fd00::ffff:0:0:1", true}, {"fd00::", 65, "fd00::8000:0:0:1", false},
      {"fd00::2", 128, "fd00::2", true},     {"10.0.0.0", 8, "fd00::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IpCidr(IpAddress::parse(c.net), c.prefix).contains_addr(IpAddress::parse(c.addr)), c.in)
        << c.net << "/" << int(c.prefix) << " " << c.addr;
}

TEST(Cidr, DirectedBroadcast) {
  Ipv4Cidr c(IpAddress::parse("10.0.0.2").v4(), 24);
  EXPECT_TRUE(c.has_broadcast());
  EXPECT_EQ(c.broadcast().to_string(), "10.0.0.255");
  EXPECT_EQ(c.network().to_string(), "10.0.0.0");
  EXPECT_FALSE(Ipv4Cidr(c.address, 31).has_broadcast());
  EXPECT_FALSE(Ipv4Cidr(c.address, 32).has_broadcast());
}

// The patterns quote the asserted expressions, so rewording those assertions breaks this test.
TEST(CidrDeathTest, PrefixBeyondFamily) {
  EXPECT_DEATH(Ipv6Cidr(Ipv6Address{}, 129), "assertion failed: mask <= 128");
  EXPECT_DEATH(Ipv4Cidr(Ipv4Address{}, 33), "mask <= 32");
}

}  // namespace
}  // namespace vastrel
