/*
 * Checks the parser, the printer and the joiner against literal texts, and feeds joined addresses
 * back into the parser to show that the two agree on brackets and port limits.
 */
#include "client/net/socket_address.h"

#include <gtest/gtest.h>

namespace qv::client {
namespace {

TEST(SocketAddress, ParsesAndPrintsNumericForms) {
  // Input and expected print differ in the third row, which shows that printing goes through the
  // binary form: upper case and written-out zeros come back lower case and compressed.
  const std::vector<std::pair<std::string, std::string>> ok{
      {"198.51.100.7:443", "198.51.100.7:443"},
      {"[2001:db8::7]:8443", "[2001:db8::7]:8443"},
      {"[2001:DB8:0:0::7]:1", "[2001:db8::7]:1"},
      {"[::ffff:192.0.2.1]:65535", "[::ffff:192.0.2.1]:65535"},
      {"[fe80::1%3]:53", "[fe80::1%3]:53"},
  };
  for (const auto& [in, printed] : ok) {
    auto a = parse_socket_address(in);
    ASSERT_TRUE(a) << in << ": " << a.error();
    EXPECT_EQ(to_string(*a), printed);
  }
}

TEST(SocketAddress, RefusesNamesBadSyntaxAndPortsOutOfRange) {
  for (const char* bad : {"example.com:443", "2001:db8::7:443", "198.51.100.7", "198.51.100.7:", "198.51.100.7:0",
                          "198.51.100.7:65536", "198.51.100.7:-1", "198.51.100.7:+80", "[2001:db8::7]443",
                          "[2001:db8::7:443", "01.2.3.4:80", "1.2.3:80", "", ":80", "[]:80", "198.51.100.7: 80"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
  // Only a port made of digits but out of range is named in the message.
  EXPECT_EQ(parse_socket_address("198.51.100.7:0").error(), "invalid port 0");
  EXPECT_EQ(parse_socket_address("example.com:443").error(), "invalid socket address syntax");
}

TEST(SocketAddress, JoinHostPortBracketsIpv6) {
  EXPECT_EQ(join_host_port("198.51.100.7", 443), "198.51.100.7:443");
  EXPECT_EQ(join_host_port("2001:db8::7", 443), "[2001:db8::7]:443");
  EXPECT_EQ(join_host_port("[2001:db8::7]", 443), "[2001:db8::7]:443");
  // Out-of-range ports are written as given and refused by the parser.
  EXPECT_EQ(join_host_port("198.51.100.7", -5), "198.51.100.7:-5");
  // -5 fails on its sign, the other three on the range check.
  for (int32_t port : {0, -5, 65536, 70000}) {
    EXPECT_FALSE(parse_socket_address(join_host_port("2001:db8::7", port))) << port;
  }
  auto v6 = parse_socket_address(join_host_port("2001:db8::7", 443));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
}

}  // namespace
}  // namespace qv::client
