// Excluded domains against the real kernel: a session in a namespace of the
// test's own (veth link to a gateway, "quil0") resolves its excluded domain at
// a scripted resolver on the namespace's loopback, and the host route goes via
// the physical gateway; a stop puts the routes back as they were, and a route
// the task would add after it is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "client/net/engine/engine_task.h"
#include "client/net/engine_state.h"
#include "client/net/session.h"
#include "client/net/test_log.h"
#include "client/tun/routing.h"
#include "platform/route/linux_backend.h"
#include "testing/dns/fake_dns_server.h"
#include "testing/lab/netns.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using qv::testing::Datagram;

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string routes() {
  std::string out;
  lab::run_command({"ip", "-j", "-4", "route", "show", "table", "all"}, &out);
  std::string v6;
  lab::run_command({"ip", "-j", "-6", "route", "show", "table", "all"}, &v6);
  return out + "\n" + v6;
}

// "dev" and "gateway" of `ip route get`.
std::pair<std::string, std::string> route_to(const std::string& addr) {
  std::string out;
  lab::run_command({"ip", "-j", "-4", "route", "get", addr}, &out);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return {"?", "?"};
  return {j[0].value("dev", ""), j[0].value("gateway", "")};
}

class DnsBypassLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    // Entered before the runtime's threads exist, so they live in it too.
    auto gw = lab::NetNamespace::create("qvbgw");
    ASSERT_TRUE(gw) << gw.error();
    peer_.emplace(std::move(*gw));
    auto ns = lab::NetNamespace::create("qvbyp");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    // No link-local addresses: the routes stay as configured.
    ASSERT_TRUE(ns_->sysctl("net.ipv6.conf.default.addr_gen_mode", "1"));
    const std::string& peer = peer_->name();
    for (auto args : std::vector<std::vector<std::string>>{
             {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", peer},
             {"-n", peer, "addr", "add", "192.0.2.1/24", "dev", "veth1"},
             {"-n", peer, "link", "set", "veth1", "up"},
             {"addr", "add", "192.0.2.2/24", "dev", "veth0"},
             {"link", "set", "veth0", "up"},
             {"link", "set", "lo", "up"},
             {"route", "add", "default", "via", "192.0.2.1", "dev", "veth0"},
         }) {
      std::vector<std::string> argv{"ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_EQ(lab::run_command(argv), 0) << args[0] << " " << args[1] << " " << args[2];
    }
    tun::clear_routing_state_for_test();
    tun::set_process_route_system(std::make_shared<route::LinuxRouteSystem>());
    server_.emplace([](const Datagram& q) {
      return std::vector<Datagram>{qv::testing::dns_reply(q, {.answers = {"example.org. 60 IN A 203.0.113.10"}})};
    });
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : testing::LogCapture::get().take())
        if (l.find("\"TRACE\"") == std::string::npos) std::cerr << l;
    }
    if (session_.valid()) {
      stop_session(session_);
      release_session(std::move(session_));
    }
    eventually([] { return engine_state() == EngineState::Idle || engine_state() == EngineState::Failed; });
    rt::shutdown();
    server_.reset();
    tun::clear_routing_state_for_test();
  }

  std::optional<lab::NetNamespace> peer_, ns_;  // ns_ is left first
  std::optional<qv::testing::FakeDnsServer> server_;
  ClientSession session_;
};

TEST_F(DnsBypassLab, TheExcludedAddressGoesViaThePhysicalGatewayUntilTheStop) {
  testing::LogCapture::get();
  const std::string before = routes();
  std::mutex mu;
  std::optional<DnsBypassArgs> given;

  SessionHooks sh;
  sh.prepare_logging = [] { testing::LogCapture::get(); };
  sh.engine = run_engine_thread;
  install_session_hooks(std::move(sh));
  EngineTaskHooks h;
  h.spawn_session_tasks = [](SessionTaskArgs) {};  // no legs: nothing leaves the namespace
  h.load_blocklist = [](const EngineConfig&) { return std::make_shared<const Blocklist>(); };
  h.spawn_dns_bypass = [&, endpoint = server_->endpoint()](DnsBypassArgs a) {
    a.resolver = endpoint;
    {
      std::lock_guard lk(mu);
      given = a;
    }
    auto task = dns_bypass_routes_task(std::move(a));
    rt::spawn_detached(std::move(task));
  };
  install_engine_task_hooks(std::move(h));

  std::atomic<bool> privacy{false};
  ClientStartOptions o;
  o.remote_address = "198.51.100.7:443";
  o.decoy_sni = "example.com";
  o.excluded_domains = {"Example.ORG"};
  session_ = start_session(privacy, o);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  EXPECT_TRUE(eventually([] { return route_to("203.0.113.10") == std::pair<std::string, std::string>{"veth0", "192.0.2.1"}; }))
      << route_to("203.0.113.10").first;
  EXPECT_EQ(route_to("203.0.113.11").first, "quil0") << "only the excluded address bypasses the tunnel";
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->physical_gateway, "192.0.2.1");
    EXPECT_EQ(given->addresses->get("example.org")->to_string(), "203.0.113.10");
  }

  stop_session(session_);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  EXPECT_TRUE(eventually([&] { return routes() == before; })) << routes();

  // The task of the stopped session resolving late: its route is refused.
  DnsBypassArgs late;
  {
    std::lock_guard lk(mu);
    late = *given;
  }
  late.addresses = std::make_shared<ExcludedAddressMap>();
  rt::block_on(dns_bypass_routes_task(late));
  EXPECT_EQ(late.addresses->get("example.org")->to_string(), "203.0.113.10");
  EXPECT_EQ(routes(), before);
  release_session(std::move(session_));
}

}  // namespace
}  // namespace qv::client
