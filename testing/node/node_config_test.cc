#include "testing/node/node_config.h"

#include <fstream>

#include <gtest/gtest.h>

namespace qv::node {
namespace {

const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(NodeConfig, ReadsEveryKey) {
  auto c = parse_node_config(
      "# a lab node\n"
      "listen = 10.7.0.2:8443\n"
      "static_secret = " + kHex + "\n"
      "node_secret = " + kHex + "  # shared\n"
      "token = t:o:k\n"
      "allow_local_targets = true\n"
      "flow_limit = 3\n"
      "exit = no\n"
      "acks = off\n"
      "deny = blocked.test\n"
      "deny = 10.66.0.0/16\n"
      "host = Web.Test 10.7.1.2 fd00::2\n"
      "\n"
      "resolver = system\n"
      "log = debug\n"
      "directory_seed = " + kHex + "\n"
      "swarm_secret = " + kHex + "\n"
      "directory_endpoint = 10.7.0.2:8443\n"
      "directory_endpoint = [fd00::2]:443\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->listen_host, "10.7.0.2");
  EXPECT_EQ(c->listen_port, 8443);
  ASSERT_TRUE(c->static_secret && c->node_secret);
  EXPECT_EQ(c->static_secret->array()[31], 0x1f);
  EXPECT_EQ(c->token, "t:o:k");
  EXPECT_TRUE(c->allow_local_targets);
  EXPECT_TRUE(c->egress_dialer) << "a flow limit needs the dialler";
  EXPECT_EQ(c->flow_limit, 3u);
  EXPECT_FALSE(c->exit);
  EXPECT_FALSE(c->acks);
  ASSERT_EQ(c->deny.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<net::RuleTarget::Domain>(c->deny[0].rule_target.value));
  ASSERT_TRUE(std::holds_alternative<net::RuleTarget::Network>(c->deny[1].rule_target.value));
  EXPECT_EQ(std::get<net::RuleTarget::Network>(c->deny[1].rule_target.value).prefix, 16);
  ASSERT_TRUE(c->hosts.contains("web.test"));
  EXPECT_EQ(c->hosts.at("web.test"), (std::vector<std::string>{"10.7.1.2", "fd00::2"}));
  EXPECT_TRUE(c->system_resolver);
  EXPECT_EQ(c->log, "debug");
  EXPECT_TRUE(c->directory_seed && c->swarm_secret);
  EXPECT_EQ(c->directory_endpoints,
            (std::vector<std::pair<std::string, uint16_t>>{{"10.7.0.2", 8443}, {"fd00::2", 443}}));
}

TEST(NodeConfig, DefaultsAreARestrictiveNodeOnLoopback) {
  auto c = parse_node_config("");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->listen_host, "127.0.0.1");
  EXPECT_FALSE(c->allow_local_targets);
  EXPECT_FALSE(c->egress_dialer);
  EXPECT_FALSE(c->system_resolver);
  EXPECT_FALSE(c->static_secret);
  EXPECT_TRUE(c->acks);
  EXPECT_FALSE(c->script);
}

TEST(NodeConfig, BadLinesNameTheLineButNeverTheValue) {
  const std::string secret_ish = kHex.substr(0, 63) + "g";
  struct Row {
    std::string text;
    std::string error;
  } rows[] = {
      {"listen = web.test:80\n", "line 1: bad value for listen"},
      {"listen = 10.0.0.1\n", "line 1: bad value for listen"},
      {"\nstatic_secret = " + secret_ish + "\nnode_secret = " + kHex + "\n", "line 2: bad value for static_secret"},
      {"node_secret = " + kHex.substr(2) + "\n", "line 1: bad value for node_secret"},
      {"node_secret = " + kHex + "\n", "static_secret and node_secret go together"},
      {"exit = maybe\n", "line 1: bad value for exit"},
      {"flow_limit = -1\n", "line 1: bad value for flow_limit"},
      {"deny = 10.0.0.0/33\n", "line 1: bad value for deny"},
      {"host = web.test\n", "line 1: bad value for host"},
      {"host = web.test not-an-address\n", "line 1: bad value for host"},
      {"resolver = dns\n", "line 1: bad value for resolver"},
      {"colour = blue\n", "line 1: unknown key colour"},
      {"just words\n", "line 1: no '='"},
      {"directory_seed = " + kHex + "\n", "directory_seed and swarm_secret go together"},
      {"swarm_secret = " + secret_ish + "\n", "line 1: bad value for swarm_secret"},
      {"directory_endpoint = 10.7.0.2:0\n", "line 1: bad value for directory_endpoint"},
  };
  for (const auto& r : rows) {
    auto c = parse_node_config(r.text);
    ASSERT_FALSE(c) << r.text;
    EXPECT_EQ(c.error(), r.error) << r.text;
    EXPECT_EQ(c.error().find(kHex.substr(0, 16)), std::string::npos);
  }
}

TEST(NodeConfig, SampleFileParses) {
  auto c = load_node_config(QV_NODE_SAMPLE_CONFIG);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->static_secret && c->node_secret);
  EXPECT_TRUE(c->allow_local_targets);
  EXPECT_FALSE(load_node_config("/nonexistent/node.conf"));
}

}  // namespace
}  // namespace qv::node
