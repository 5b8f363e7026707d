// The excluded-domain task against a scripted resolver on loopback and a
// recording route system: what it stores, which routes it asks for, and what
// a failure or a stopped session leaves out.

#include "client/net/engine/dns_bypass.h"

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "client/net/test_log.h"
#include "client/tun/fake_route_system.h"
#include "client/tun/routing.h"
#include "testing/dns/fake_dns_server.h"

// After the C++ headers: ldns defines bool and false for C.
#include <ldns/ldns.h>

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using qv::testing::Datagram;
using qv::testing::dns_reply;

std::string asked_name(const Datagram& q) {
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, q.data(), q.size()) != LDNS_STATUS_OK) return "";
  char* t = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p), 0)));
  std::string s(t);
  std::free(t);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  ldns_pkt_free(p);
  return s;
}

// Known names (in any case) get an A record; "forged." only replies under a wrong id;
// everything else is silence.
std::vector<Datagram> script(const Datagram& q) {
  const std::string name = asked_name(q);
  if (name == "example.org.") return {dns_reply(q, {.answers = {"example.org. 60 IN A 192.0.2.10"}})};
  if (name == "shop.test.") return {dns_reply(q, {.answers = {"shop.test. 60 IN A 192.0.2.20"}})};
  if (name == "forged.test.")
    return {dns_reply(q, {.answers = {"forged.test. 60 IN A 203.0.113.66"}, .id = uint16_t(qv::testing::query_id(q) + 1)})};
  return {};
}

class DnsBypass : public ::testing::Test {
 protected:
  void SetUp() override {
    tun::clear_routing_state_for_test();
    logs_.take();
  }
  void TearDown() override { tun::clear_routing_state_for_test(); }
  DnsBypassArgs args(std::vector<std::string> domains) {
    DnsBypassArgs a;
    a.domains = std::move(domains);
    a.addresses = map_;
    a.physical_gateway = "192.168.1.1";
    a.generation = 7;
    a.routes = routes_;
    a.resolver = server_.endpoint();
    a.timings.answer = 300ms;
    return a;
  }
  void run(DnsBypassArgs a) { rt::block_on(dns_bypass_routes_task(std::move(a))); }
  std::optional<std::string> stored(const std::string& key) {
    auto v = map_->get(key);
    return v ? std::optional(v->to_string()) : std::nullopt;
  }

  testing::LogCapture& logs_ = testing::LogCapture::get();
  qv::testing::FakeDnsServer server_{script};
  std::shared_ptr<ExcludedAddressMap> map_ = std::make_shared<ExcludedAddressMap>();
  std::shared_ptr<tun::testing::FakeRouteSystem> routes_ = std::make_shared<tun::testing::FakeRouteSystem>();
};

TEST_F(DnsBypass, ResolvedDomainsAreStoredLowerCasedAndRoutedFailuresAreSkipped) {
  run(args({"Example.ORG", "bad..name", "silent.test", "forged.test", "shop.test"}));
  EXPECT_EQ(stored("example.org"), "192.0.2.10");
  EXPECT_EQ(stored("shop.test"), "192.0.2.20");
  EXPECT_EQ(map_->size(), 2u) << "nothing for a failed or forged answer";
  EXPECT_EQ(routes_->take(), (std::vector<std::string>{"route add 192.0.2.10 mask 255.255.255.255 192.168.1.1",
                                                        "route add 192.0.2.20 mask 255.255.255.255 192.168.1.1"}));
  for (const char* d : {"bad..name", "silent.test", "forged.test"}) {
    EXPECT_EQ(logs_.count(fmt::format("Failed to resolve excluded domain {} via public DNS, bypass route not added", d)),
              1u)
        << d;
  }
  EXPECT_EQ(logs_.count("Adding exception route for domain Example.ORG -> IP "), 1u);
  EXPECT_EQ(server_.queries().size(), 4u) << "one query per valid name, one after another";
}

TEST_F(DnsBypass, WithoutAGatewayOrOnceTheSessionStoppedTheAddressIsStoredButNoRouteAdded) {
  DnsBypassArgs no_gateway = args({"example.org"});
  no_gateway.physical_gateway.reset();
  run(std::move(no_gateway));
  EXPECT_EQ(stored("example.org"), "192.0.2.10");
  EXPECT_TRUE(routes_->take().empty());

  // The routing ledger refuses routes for a session that was reset.
  tun::reset_windows_routing(*routes_, "198.51.100.7:443", false, 7);
  routes_->take();
  run(args({"shop.test"}));
  EXPECT_EQ(stored("shop.test"), "192.0.2.20");
  EXPECT_TRUE(routes_->take().empty());
  EXPECT_TRUE(tun::routing_state_view().ledger.empty());
}

}  // namespace
}  // namespace qv::client
