// The node lab program between two namespaces: the product's client legs in
// the client namespace, qv_test_node (config-built, real node side) in the
// node namespace, kernel echo targets in the target namespace. Outcomes are
// read from the node's own log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/node/client_rig.h"
#include "testing/node/lab_rig.h"
#include "testing/target/pattern.h"

namespace qv::node {
namespace {

using namespace std::chrono_literals;
using namespace lab_rig;
using FT = quvo::FrameType;
using net::testing::eventually;

std::string hex(const crypto::SecretArray<32>& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s.array()) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

std::string dump(LabProcess& node, const std::string& needle) {
  std::string out;
  for (const auto& l : node.lines_with(needle)) out += l + "\n";
  return out;
}

const std::string kEcho = std::string(kTargetAddr) + ":" + std::to_string(lab_target::kTcpEchoPort);
const std::string kUdpEcho = "echo.test:" + std::to_string(lab_target::kUdpEchoPort);

class NodeLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::lab_unavailable_reason().empty()) return;
    // Before anything starts the runtime: its workers must be born in the
    // client namespace.
    auto ns = ThreeNamespaces::create(false);
    if (!ns) {
      setup_error_ = new std::string(ns.error());
      return;
    }
    ns_ = ns->release();
    target_ = new LabProcess(ns_->target->name(), {QV_LAB_TARGET_PATH, kTargetAddr});
    if (!target_->wait_line("ready", 10s)) setup_error_ = new std::string("target program did not start");
  }
  static void TearDownTestSuite() {
    rt::shutdown();
    delete target_;
    target_ = nullptr;
    delete ns_;
    ns_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (auto why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    net::init_global_from_mtu(1500);
  }
  void TearDown() override { nodes_.clear(); }

  // A node program on `port` of the node address with these extra config lines.
  LabProcess& start_node(uint16_t port, const std::string& extra, bool allow_local = true) {
    auto cfg = std::make_unique<TempFile>(
        "listen = " + std::string(kNodeAddr) + ":" + std::to_string(port) + "\n" +
        "static_secret = " + hex(keys_static_) + "\nnode_secret = " + hex(keys_node_) + "\n" +
        "token = lab-token\nallow_local_targets = " + (allow_local ? "true" : "false") + "\n" +
        "resolver = table\nhost = echo.test " + kTargetAddr + "\nhost = blocked.test 10.77.2.99\n" + extra);
    auto p = std::make_unique<LabProcess>(ns_->node->name(),
                                          std::vector<std::string>{QV_TEST_NODE_PATH, "--config", cfg->path()});
    EXPECT_TRUE(p->wait_line("listening ", 10s)) << "node did not start";
    configs_.push_back(std::move(cfg));
    nodes_.push_back(std::move(p));
    return *nodes_.back();
  }
  rig::ClientOptions client_options() {
    rig::ClientOptions o;
    o.static_key = crypto::static_key_from_node_keys(keys_node_, crypto::x25519_public(keys_static_));
    return o;
  }
  static std::string address(uint16_t port) { return std::string(kNodeAddr) + ":" + std::to_string(port); }
  // The node's trace line of one stream of the session.
  static std::optional<std::string> trace_line(LabProcess& node, const std::string& sid, uint32_t id,
                                               std::chrono::milliseconds wait = 5000ms) {
    return node.wait_line("\"session\":\"" + sid + "\",\"stream_id\":" + std::to_string(id) + ",", wait);
  }

  static inline lab_rig::ThreeNamespaces* ns_ = nullptr;
  static inline LabProcess* target_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  crypto::SecretArray<32> keys_static_ = crypto::x25519_generate().secret;
  crypto::SecretArray<32> keys_node_ = crypto::x25519_generate().secret;
  std::vector<std::unique_ptr<TempFile>> configs_;
  std::vector<std::unique_ptr<LabProcess>> nodes_;
};

TEST_F(NodeLab, BulkBothWaysAndUdpThroughTheNodeProgram) {
  LabProcess& node = start_node(8443, "");
  rig::Client client(address(8443), client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));

  auto one = rt::block_on(rig::echo_through(client.muxer(), kEcho, 64ull << 20));
  EXPECT_EQ(one.first, one.second);
  std::vector<rt::JoinHandle<std::pair<legpair::Digest, legpair::Digest>>> many;
  for (int i = 0; i < 16; ++i) many.push_back(rt::spawn(rig::echo_through(client.muxer(), kEcho, 4ull << 20)));
  for (auto& h : many) {
    auto joined = h.join();
    auto r = rt::block_on(rt::timeout(60s, std::move(joined)));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->first, (*r)->second);
  }
  EXPECT_EQ(rig::udp_round_trip(client.muxer(), kUdpEcho, "datagram one"), "datagram one");

  // Every stream of the session: route local, a quiet outcome.
  ASSERT_TRUE(eventually([&] { return node.lines_with("\"session\":\"" + client.session_id() + "\"").size() >= 18; },
                         10000ms))
      << dump(node, "stream");
  for (const auto& line : node.lines_with("\"session\":\"" + client.session_id() + "\",\"stream_id\"")) {
    EXPECT_NE(line.find("\"route\":\"local\""), std::string::npos) << line;
    EXPECT_TRUE(line.find("\"outcome\":\"closed\"") != std::string::npos ||
                line.find("\"outcome\":\"ok\"") != std::string::npos)
        << line;
  }
  EXPECT_TRUE(node.lines_with("lab-token").empty()) << "the token is never logged";
}

// Each refusal: the error acknowledgement (result 3) and a Close, and the
// outcome in the node's trace.
TEST_F(NodeLab, RefusalsAreAnsweredAndRecorded) {
  LabProcess& plain = start_node(8443, "deny = blocked.test\n");
  LabProcess& dialer = start_node(8444, "flow_limit = 1\n");
  LabProcess& no_exit = start_node(8445, "exit = false\n");
  rig::Client a(address(8443), client_options());
  rig::Client b(address(8444), client_options());
  rig::Client c(address(8445), client_options());
  ASSERT_TRUE(eventually([&] { return a.legs() == 3 && b.legs() == 3 && c.legs() == 3; }, 10000ms));
  // Holds the dialler's only flow.
  rig::Stream held = rig::open_stream(b.muxer(), kEcho, FT::Connect);
  ASSERT_TRUE(eventually([&] { return held.result.get() == 1; }, 5000ms));

  struct Row {
    rig::Client* client;
    LabProcess* node;
    FT type;
    std::string target;
    std::string outcome;
  } rows[] = {
      {&a, &plain, FT::Connect, "blocked.test:80", "rejected_by_access_policy"},
      {&a, &plain, FT::SecureConnect, kEcho, "rejected_strong_privacy_no_route"},
      {&b, &dialer, FT::UdpConnect, kUdpEcho, "rejected_udp_on_egress_dialer"},
      {&c, &no_exit, FT::Connect, kEcho, "rejected_non_exit_local_egress"},
      {&b, &dialer, FT::Connect, kEcho, "refused_flow_limit"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.outcome);
    rig::Stream s = rig::open_stream(r.client->muxer(), r.target, r.type);
    EXPECT_TRUE(rig::ends_within(s, 5000ms));
    EXPECT_EQ(s.result.get(), 3);
    auto line = trace_line(*r.node, r.client->session_id(), s.id);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"outcome\":\"" + r.outcome + "\""), std::string::npos)
        << *line << "\n" << dump(*r.node, "stream");
    if (r.target.starts_with("blocked.test")) {
      EXPECT_NE(line->find("\"family\":\"name\""), std::string::npos) << *line;
      EXPECT_EQ(line->find("\"name_tag\":\"-\""), std::string::npos) << *line;
    }
  }
  rig::close(b.muxer(), held.id);
}

// The node's own interface addresses, of either family, are never dialled
// (they reach services of the node's host, as loopback would), while a
// public address beyond the node is.
TEST_F(NodeLab, TheNodesOwnAddressesAreNeverDialled) {
  struct Added {
    const lab::NetNamespace& ns;
    std::vector<std::string> del;
  };
  std::vector<Added> added;
  auto add = [&](const lab::NetNamespace& ns, std::initializer_list<std::string_view> args,
                 std::vector<std::string> del) {
    auto r = ns.ip(args);
    ASSERT_TRUE(r) << r.error();
    added.push_back({ns, std::move(del)});
  };
  add(*ns_->node, {"addr", "add", "203.0.113.9/32", "dev", "n0"}, {"addr", "del", "203.0.113.9/32", "dev", "n0"});
  add(*ns_->node, {"-6", "addr", "add", "2001:db8:9::9/128", "dev", "n0", "nodad"},
      {"-6", "addr", "del", "2001:db8:9::9/128", "dev", "n0"});
  add(*ns_->target, {"addr", "add", "203.0.113.20/32", "dev", "t0"}, {"addr", "del", "203.0.113.20/32", "dev", "t0"});
  add(*ns_->node, {"route", "add", "203.0.113.20/32", "via", kTargetAddr},
      {"route", "del", "203.0.113.20/32", "via", kTargetAddr});
  LabProcess own4(ns_->node->name(), {QV_LAB_TARGET_PATH, "203.0.113.9"});
  LabProcess own6(ns_->node->name(), {QV_LAB_TARGET_PATH, "2001:db8:9::9"});
  LabProcess far(ns_->target->name(), {QV_LAB_TARGET_PATH, "203.0.113.20"});
  ASSERT_TRUE(own4.wait_line("ready", 10s) && own6.wait_line("ready", 10s) && far.wait_line("ready", 10s));

  LabProcess& node = start_node(8447, "", /*allow_local=*/false);
  rig::Client client(address(8447), client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  const std::string port = ":" + std::to_string(lab_target::kTcpEchoPort);
  struct Row {
    std::string target;
    uint8_t result;
  } rows[] = {
      {"203.0.113.20" + port, 1},
      {"203.0.113.9" + port, 3},
      {"[2001:db8:9::9]" + port, 3},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.target);
    rig::Stream s = rig::open_stream(client.muxer(), r.target, FT::Connect);
    EXPECT_TRUE(eventually([&] { return s.result.get() != 0; }, 10000ms));
    EXPECT_EQ(s.result.get(), r.result);
    if (r.result == 3) {
      auto line = trace_line(node, client.session_id(), s.id);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("\"dial\":\"blocked\""), std::string::npos) << *line;
    }
    rig::close(client.muxer(), s.id);
  }
  for (auto& a : added) {
    std::vector<std::string> argv{"ip", "-n", a.ns.name()};
    argv.insert(argv.end(), a.del.begin(), a.del.end());
    lab::run_command(argv);
  }
}

// A TCP connection from `source` to the node that completes in the
// background and never sends a byte.
int silent_connection(const char* source, const std::string& node, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, node.c_str(), &to.sin_addr);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// Still connected and not closed by the other end.
bool still_open(int fd) {
  pollfd p{fd, POLLIN | POLLOUT | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return false;
  if (p.revents & POLLIN) {
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return n > 0 || (n < 0 && errno == EAGAIN);
  }
  return true;  // connected and quiet, or still connecting
}

// 2,000 connections from eight addresses that never authenticate, against a
// node with 128 descriptors: each is closed at its handshake deadline or shed
// (per source, in total, or when descriptors run out), the accept loop goes on,
// and a good client gets its legs and its streams meanwhile.
TEST_F(NodeLab, SilentConnectionsAndTooFewDescriptorsNeverLockAClientOut) {
  std::vector<std::string> sources;
  for (int i = 3; i <= 10; ++i) {
    sources.push_back("10.77.1." + std::to_string(i));
    auto r = ns_->client->ip({"addr", "add", sources.back() + "/32", "dev", "c0"});
    ASSERT_TRUE(r) << r.error();
  }
  struct RemoveSources {
    lab_rig::ThreeNamespaces* ns;
    std::vector<std::string>* sources;
    ~RemoveSources() {
      for (const auto& s : *sources) lab::run_command({"ip", "-n", ns->client->name(), "addr", "del", s + "/32", "dev", "c0"});
    }
  } remove_sources{ns_, &sources};
  LabProcess& node = start_node(8448, "open_files_limit = 128\nhandshake_timeout_ms = 3000\n");
  std::vector<int> flood;
  for (int i = 0; i < 2000; ++i) {
    const int fd = silent_connection(sources[static_cast<size_t>(i) % sources.size()].c_str(), kNodeAddr, 8448);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  struct CloseFlood {
    std::vector<int>* fds;
    ~CloseFlood() {
      for (int fd : *fds) ::close(fd);
    }
  } close_flood{&flood};

  rig::Client client(address(8448), client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 30000ms))
      << "the client was locked out; node: " << node.lines_with("Leg joined").size() << " joined, "
      << node.lines_with("Leg dropped before authentication").size() << " dropped, "
      << node.lines_with("Out of descriptors").size() << " out of descriptors, "
      << node.lines_with("Leg handshake failed").size() << " failed handshakes, "
      << std::count_if(flood.begin(), flood.end(), still_open) << " silent open\n"
      << node.lines_with("\"reason\":\"shed\"").size() << " shed, "
      << node.lines_with("\"reason\":\"deadline\"").size() << " deadline, "
      << node.lines_with("WARN").size() << " warnings\n"
      << dump(node, "WARN").substr(0, 2000);
  // While the flood still fills every descriptor, the node keeps some for
  // its sessions' target dials: the first stream gets through.
  auto echoed = rt::block_on(rig::echo_through(client.muxer(), kEcho, 1u << 20));
  EXPECT_EQ(echoed.first, echoed.second) << "the first echo of 1 MiB did not come back whole";
  // 8 sources x 64 unauthenticated each is far more than 128 descriptors:
  // the node ran out of them and shed its oldest to go on accepting.
  EXPECT_FALSE(node.lines_with("Out of descriptors: oldest unauthenticated legs shed").empty())
      << "the node never ran out of descriptors";

  // None of the silent ones is left open for long.
  EXPECT_TRUE(eventually([&] { return std::none_of(flood.begin(), flood.end(), still_open); }, 40000ms))
      << std::count_if(flood.begin(), flood.end(), still_open) << " silent connections still open";
  EXPECT_FALSE(node.lines_with("Leg dropped before authentication").empty());
  // The client's legs stayed through it all.
  EXPECT_EQ(client.legs(), 3u);
  auto again = rt::block_on(rig::echo_through(client.muxer(), kEcho, 1u << 20));
  EXPECT_EQ(again.first, again.second);
}

// Killed under traffic, the node takes the legs with it; started again on
// its port, the client's legs come back by themselves and new streams work.
TEST_F(NodeLab, KilledNodeLegsReturnWhenItIsRestarted) {
  start_node(8443, "");
  rig::Client client(address(8443), client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  // A transfer in flight when the node dies; the session's end releases it.
  rt::spawn_detached(rig::echo_through(client.muxer(), kEcho, 256ull << 20));
  std::this_thread::sleep_for(300ms);
  nodes_.back()->kill();
  EXPECT_TRUE(eventually([&] { return client.legs() == 0; }, 10000ms));

  start_node(8443, "");
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  auto after = rt::block_on(rig::echo_through(client.muxer(), kEcho, 1u << 20));
  EXPECT_EQ(after.first, after.second);
}

}  // namespace
}  // namespace qv::node
