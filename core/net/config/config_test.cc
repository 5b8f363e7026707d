#include <gtest/gtest.h>

#include <string>

#include "core/net/config/network_config.h"
#include "core/net/config/node_secret.h"

namespace qv::net {
namespace {

TEST(NetworkConfigTest, ReadBeforeInitStopsTheProgram) {
  EXPECT_EQ(global_socket_buffer_size(), 0u);
  EXPECT_DEATH(global_network_config(), "Global NetworkConfig is not initialized! Call init_global\\(\\) first.");
}

TEST(NetworkConfigTest, FirstInitWins) {
  NetworkConfig c;
  c.socket_buffer_size = socket_buffer_size_for_mtu(1500);
  ASSERT_TRUE(init_global(c));
  NetworkConfig other;
  other.stream_queue_capacity = 99;
  EXPECT_FALSE(init_global(other));
  EXPECT_EQ(global_network_config().stream_queue_capacity, 16u);
  EXPECT_EQ(global_socket_buffer_size(), c.socket_buffer_size);
}

TEST(NetworkConfigTest, SocketBufferSizeRoundsUpToPages) {
  EXPECT_EQ(socket_buffer_size_for_mtu(1500), 188416u);  // 1460 * 128 = 186880 -> 46 pages
  EXPECT_EQ(socket_buffer_size_for_mtu(72), 4096u);      // 32 * 128 = 4096 exactly
  EXPECT_EQ(socket_buffer_size_for_mtu(40), 0u);
}

TEST(NodeSecretTest, EnvironmentValueOrRandom) {
  auto s = node_secret_from("abc");
  EXPECT_EQ(std::string(s.begin(), s.end()), "abc");
  const std::string utf8 = "ключ";
  auto u = node_secret_from(utf8);
  EXPECT_EQ(std::string(u.begin(), u.end()), utf8);
  // Unset, empty and invalid UTF-8 fall back to fresh random 32 bytes.
  for (std::optional<std::string_view> v : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                            std::optional<std::string_view>{"\xff\xfe"}}) {
    auto a = node_secret_from(v);
    auto b = node_secret_from(v);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(&node_secret(), &node_secret());
}

TEST(NodeSecretTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
}

TEST(SplitHostPortTest, SplitsAtFirstColon) {
  auto r = split_host_port("example.com:443");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "example.com");
  EXPECT_EQ(r->second, "443");
  auto v6 = split_host_port("[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "[");
  EXPECT_EQ(v6->second, ":1]:80");
  EXPECT_FALSE(split_host_port("example.com"));
}

}  // namespace
}  // namespace qv::net
