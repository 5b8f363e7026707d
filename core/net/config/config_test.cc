/*
 * Tests the MTU-derived sizing record and its process-wide global, the node secret rule, UTF-8
 * validation and host:port splitting. The global can be set once and is not reset here, so within
 * one process the first test has to run before the one that initializes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/config/network_config.h"
#include "core/net/config/node_secret.h"
#include "tools/log/setup.h"

namespace qv::net {
namespace {

TEST(NetworkConfigTest, ReadBeforeInitStopsTheProgram) {
  EXPECT_EQ(global_socket_buffer_size(), 0u);
  // The death test runs the call in a child process, so the abort leaves this one alive. The
  // message is matched as a regular expression, hence the escaped brackets.
  EXPECT_DEATH(global_network_config(), "Global NetworkConfig is not initialized! Call init_global\\(\\) first.");
}

TEST(NetworkConfigTest, FirstInitWinsAndASecondOneWarns) {
  std::vector<std::string> lines;
  log::SetupOptions o;
  o.filter_env = "warn";
  o.out = [&lines](std::string_view line) { lines.emplace_back(line); };
  o.notices = [](std::string_view) {};
  log::setup_logging_with(std::move(o));

  init_global_from_mtu(1500);
  EXPECT_TRUE(lines.empty());
  init_global_from_mtu(9000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Global network config was already initialized!"), std::string::npos);
  EXPECT_NE(lines[0].find("quillvane_core::net::config"), std::string::npos);
  // The 9000 call changed nothing: the stored record is still the one for 1500.
  EXPECT_EQ(global_network_config(), network_config_for_mtu(1500));
  EXPECT_EQ(global_socket_buffer_size(), 188416u);
}

TEST(NetworkConfigTest, WordsDerivedFromTheMtu) {
  const NetworkConfig d = network_config_for_mtu(1380);
  // Here m = 1340: 1340 x 128 = 171520 rounds up to 42 pages, 172032, and 1340 x 32 = 42880 rounds
  // up to 11 pages, 45056. Apart from the MTU itself, the other words are the struct's defaults.
  const NetworkConfig want{1380, 172032, 172032, 45056, 65536, 16, 16, 172032, 172032, 45056, 45056, 172032, 512, 16384, 32};
  EXPECT_EQ(d, want);
  // Below 576 counts as 576: m = 536, 536 x 128 = 68608 -> 69632, 536 x 32 = 17152 -> 20480.
  for (uint64_t mtu : {0u, 100u, 576u}) {
    const NetworkConfig c = network_config_for_mtu(mtu);
    EXPECT_EQ(c.mtu, 576u);
    EXPECT_EQ(c.handshake_buffer_size, 69632u);
    EXPECT_EQ(c.tcp_small_rx_buffer, 20480u);
    EXPECT_EQ(c.udp_bridge_buffer_size, 20480u);
  }
  // Exact multiples are not rounded further: m = 32 x 128 = 4096 needs mtu 72, below the floor;
  // m = 1024 (mtu 1064): 131072 and 32768 exactly.
  const NetworkConfig e = network_config_for_mtu(1064);
  EXPECT_EQ(e.large_buffer_size, 131072u);
  EXPECT_EQ(e.tcp_small_tx_buffer, 32768u);
}

TEST(NetworkConfigTest, SocketBufferSizeRoundsUpToPages) {
  EXPECT_EQ(socket_buffer_size_for_mtu(1500), 188416u);  // 1460 * 128 = 186880 -> 46 pages
  // This function has no 576 floor, unlike the record, so an MTU of 72 is used as it stands.
  EXPECT_EQ(socket_buffer_size_for_mtu(72), 4096u);      // 32 * 128 = 4096 exactly
  // At 40 nothing is left after the subtraction, and zero stays zero when rounded.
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
    // Both calls draw their own bytes, so node_secret_from keeps nothing between calls; a chance
    // match of 32 random bytes is negligible.
    EXPECT_NE(a, b);
  }
  // Comparing addresses shows that one stored object is returned, not merely equal bytes.
  EXPECT_EQ(&node_secret(), &node_secret());
}

TEST(NodeSecretTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  // Four bytes that decode to U+1F600, above the 0x10000 minimum for that length.
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  // Decodes to 0x2F, which fits in one byte.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  // Decodes to 0xD800, the first surrogate.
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
  // Brackets get no special treatment: the first colon inside the IPv6 literal ends the first
  // part.
  EXPECT_EQ(v6->first, "[");
  EXPECT_EQ(v6->second, ":1]:80");
  EXPECT_FALSE(split_host_port("example.com"));
}

}  // namespace
}  // namespace qv::net
