/*
 * Pins down how a target text is parsed, how addresses match networks, which verdict a policy
 * gives and when cached pattern answers expire. The gate tests publish a policy into a fresh
 * muxer, then run one check to its end against a scripted resolver, so verdicts and lookup counts
 * need no network. The order of checks within a test matters, because a Domain rule's resolved
 * addresses stay in a process-wide cache between them. The cache test passes its own clock
 * readings instead of sleeping.
 */
#include "core/net/connection/policy_gate.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/net/connection/target_address.h"
#include "testing/resolver/fake_resolver.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Kind = EgressVerdict::Kind;

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

// Splitting at the first colon makes "2001:db8::1:443" the host "2001" with the port text
// "db8::1:443", which is no number, so an IPv6 target needs brackets. One leading plus before
// digits is accepted, while a plus alone is not. Port 0 passes and 65536 is one past the 16-bit
// range. Names come back in lower case without trailing dots.
TEST(PolicyTargetParse, Table) {
  struct Case {
    const char* text;
    bool ok;
    bool is_name;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"[2001:db8::1]:443", true, false, "2001:db8::1", 443},
      {"2001:db8::1:443", false, false, "", 0},  // splits at the first colon
      {"Example.COM.:80", true, true, "example.com", 80},
      {"example.com...:+80", true, true, "example.com", 80},
      {"host:0", true, true, "host", 0},
      {"host:65536", false, false, "", 0},
      {"host:", false, false, "", 0},
      {"host:+", false, false, "", 0},
      {"host:-1", false, false, "", 0},
      {"host:8 0", false, false, "", 0},
      {"host", false, false, "", 0},
      {"...:80", false, false, "", 0},
      {"[::1]443", false, false, "", 0},
      {"10.1.2.3:22", true, false, "10.1.2.3", 22},
      {"127.0.0.18.:4", true, false, "127.0.0.18", 4},
      {"[2001:DB8::1.]:4", true, false, "2001:db8::1", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_policy_target(c.text);
    // ASSERT rather than EXPECT: the lines below dereference the result, so a wrong refusal has to
    // end the test here.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->is_name, c.is_name);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    // A literal carries its own address from parsing on; a name has none until it is looked up.
    EXPECT_EQ(t->addresses.size(), c.is_name ? 0u : 1u);
  }
}

TEST(PolicyAddress, NetworksAndUnmapping) {
  EXPECT_EQ(unmap_ipv4_mapped(ip("::ffff:192.0.2.7")), ip("192.0.2.7"));
  EXPECT_EQ(unmap_ipv4_mapped(ip("2001:db8::1")), ip("2001:db8::1"));
  // The mapped form has to be unwrapped before the families are compared, or an IPv4 rule would
  // miss the same address written as IPv6.
  EXPECT_TRUE(address_in_network(ip("::ffff:192.0.2.7"), ip("192.0.2.0"), 24));
  EXPECT_FALSE(address_in_network(ip("192.0.3.7"), ip("192.0.2.0"), 24));
  // A prefix of 0 compares no bits, so it covers the whole family, but the family itself still has
  // to match.
  EXPECT_TRUE(address_in_network(ip("8.8.8.8"), ip("0.0.0.0"), 0));
  EXPECT_FALSE(address_in_network(ip("2001:db8::1"), ip("0.0.0.0"), 0));  // other family
  EXPECT_TRUE(address_in_network(ip("2001:db8:ffff::1"), ip("2001:db8::"), 32));
  EXPECT_FALSE(address_in_network(ip("2001:db9::1"), ip("2001:db8::"), 32));
  // A prefix of 121 ends inside the last byte and leaves 7 host bits, so only that byte's top bit
  // counts. 0x7f and 0x40 both have it clear and match; 0xbf has it set and does not. The
  // network's own host bits (0x40) are ignored.
  EXPECT_TRUE(address_in_network(ip("2001:db8::7f"), ip("2001:db8::40"), 121));
  EXPECT_FALSE(address_in_network(ip("2001:db8::bf"), ip("2001:db8::40"), 121));
}

class PolicyGate : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = create_muxer("gate");
    // The pattern cache outlives a fixture, so an answer left by another test would change both
    // verdicts and lookup counts here.
    pattern_cache().clear();
  }
  void TearDown() override { pattern_cache().clear(); }
  EgressVerdict check(const std::string& target, uint8_t proto = kProtoTcp) {
    // The 100 ms limit keeps the slow-resolver case short while leaving scripted immediate answers
    // ample time.
    return rt::block_on(policy_gate_check(target, proto, m_, resolver_, PolicyGateTimings{.resolve_limit = 100ms}));
  }
  void publish(EgressPolicy p) { publish_egress_policy(m_, std::make_shared<const EgressPolicy>(std::move(p))); }

  Muxer m_;
  std::shared_ptr<testing::FakeResolver> resolver_ = std::make_shared<testing::FakeResolver>();
};

// With no default deny and no deny rules, no target can be refused, so the gate answers before it
// parses or resolves. That is why texts without a port pass, nothing is vetted and the lookup
// count stays 0.
TEST_F(PolicyGate, NoPolicyOrNothingDenyingAllowsAnythingUnparsed) {
  EXPECT_EQ(check("no port at all").kind, Kind::AllowDirect);
  EgressPolicy p;
  p.rules.push_back({{}, "home", RuleTarget::domain("example.com"), kProtoAny});
  publish(p);
  auto v = check("example.com:443");
  EXPECT_EQ(v.kind, Kind::AllowDirect);  // the connector is not applied
  EXPECT_FALSE(v.vetted);
  EXPECT_EQ(check("garbage").kind, Kind::AllowDirect);
  EXPECT_EQ(resolver_->lookups("example.com"), 0);
}

TEST_F(PolicyGate, DefaultDenyWithDomainConnectorRule) {
  EgressPolicy p;
  p.default_deny = true;
  p.rules.push_back({{}, "home", RuleTarget::domain("example.com"), kProtoAny});
  publish(p);
  resolver_->answer("example.com", {"203.0.113.1"});
  resolver_->answer("mail.example.com", {"203.0.113.2"});
  auto v = check("example.com:443");
  EXPECT_EQ(v.kind, Kind::AllowVia);
  EXPECT_EQ(v.connector, "home");
  EXPECT_EQ(check("mail.example.com:443").kind, Kind::AllowVia);
  // A Domain rule covers the name and its subdomains at a label boundary; merely ending in the
  // same letters is not enough.
  EXPECT_EQ(check("notexample.com:443").kind, Kind::Deny);
  EXPECT_EQ(check("example.com").kind, Kind::Deny);  // malformed
  // A literal matches a Domain rule through the pattern's cached addresses.
  EXPECT_EQ(check("203.0.113.1:443").kind, Kind::AllowVia);
  EXPECT_EQ(check("203.0.113.9:443").kind, Kind::Deny);
  EXPECT_EQ(resolver_->lookups("example.com"), 2);  // the name target, then the pattern once (cached)
}

TEST_F(PolicyGate, RuleMatchingTable) {
  EgressPolicy p;
  p.default_deny = true;
  p.deny_rules.push_back({{}, {}, RuleTarget::network(ip("198.51.100.0"), 24), kProtoAny});
  p.rules.push_back({{443}, {}, RuleTarget::network(ip("192.0.2.0"), 24), kProtoAny});
  p.rules.push_back({{}, {}, RuleTarget::network(ip("2001:db8::"), 32), kProtoUdp});
  publish(p);
  resolver_->answer("split.test", {"192.0.2.5", "203.0.113.5"});
  resolver_->answer("inside.test", {"192.0.2.5", "192.0.2.6"});
  resolver_->answer("halfbad.test", {"192.0.2.5", "198.51.100.9"});
  // The answer is scripted for 1 s, ten times the fixture's limit, so the gate has to decide
  // without it.
  resolver_->script("slow.test", {{net::IpList{ip("192.0.2.5")}, 1s}});
  struct Case {
    const char* target;
    uint8_t proto;
    Kind kind;
  };
  const Case cases[] = {
      {"[::ffff:192.0.2.7]:443", kProtoTcp, Kind::AllowDirect},
      {"192.0.2.7:80", kProtoTcp, Kind::Deny},        // port-restricted rule
      {"[2001:db8::1]:53", kProtoUdp, Kind::AllowDirect},
      {"[2001:db8::1]:53", kProtoTcp, Kind::Deny},    // protocol 1 rule, TCP CONNECT
      {"split.test:443", kProtoTcp, Kind::Deny},      // not every address in the allow network
      {"inside.test:443", kProtoTcp, Kind::AllowDirect},
      {"halfbad.test:443", kProtoTcp, Kind::Deny},    // any address in the deny network
      {"slow.test:443", kProtoTcp, Kind::Deny},       // no answer in time: falls to the default
      {"198.51.100.1:443", kProtoTcp, Kind::Deny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(check(c.target, c.proto).kind, c.kind);
  }
  // The vetted list keeps the resolver's order and holds the full answer, not just the first
  // match.
  EXPECT_EQ(*check("inside.test:443").vetted, (IpList{ip("192.0.2.5"), ip("192.0.2.6")}));
}

// Trailing dots never turn an address into a name: it is judged, and
// vetted for the dial, as the address it is, under every kind of rule.
TEST_F(PolicyGate, TrailingDotsAreStrippedBeforeAddressOrNameIsDecided) {
  // The name resolves to the very address the literal cases use, so a rule on either one has to
  // catch the other.
  resolver_->answer("evil.test", {"192.0.2.7"});
  resolver_->answer("good.test", {"203.0.113.5"});
  auto policy = [](std::vector<EgressRule> allow, std::vector<EgressRule> deny, bool default_deny) {
    EgressPolicy p;
    p.rules = std::move(allow);
    p.deny_rules = std::move(deny);
    p.default_deny = default_deny;
    return p;
  };
  const EgressRule domain_evil{{}, {}, RuleTarget::domain("evil.test"), kProtoAny};
  const EgressRule net_evil{{}, {}, RuleTarget::network(ip("192.0.2.0"), 24), kProtoAny};
  const EgressRule net_v6{{}, {}, RuleTarget::network(ip("2001:db8::"), 32), kProtoAny};
  const EgressRule net_good{{}, {}, RuleTarget::network(ip("203.0.113.0"), 24), kProtoAny};
  struct Case {
    const char* rules;
    EgressPolicy policy;
    const char* target;
    Kind kind;
    std::optional<IpList> vetted;
  };
  const Case cases[] = {
      // A Domain deny rule reaches a literal through its pattern's addresses.
      {"domain deny", policy({}, {domain_evil, net_v6}, false), "192.0.2.7:443", Kind::Deny, {}},
      {"domain deny", policy({}, {domain_evil, net_v6}, false), "192.0.2.7.:443", Kind::Deny, {}},
      {"domain deny", policy({}, {domain_evil, net_v6}, false), "192.0.2.7...:443", Kind::Deny, {}},
      {"domain deny", policy({}, {domain_evil, net_v6}, false), "EVIL.test.:443", Kind::Deny, {}},
      {"domain deny", policy({}, {domain_evil, net_v6}, false), "203.0.113.5.:443", Kind::AllowDirect,
       IpList{ip("203.0.113.5")}},
      {"domain deny", policy({}, {domain_evil, net_v6}, false), "good.test.:443", Kind::AllowDirect,
       IpList{ip("203.0.113.5")}},
      {"network deny", policy({}, {net_evil}, false), "192.0.2.7.:443", Kind::Deny, {}},
      {"network deny", policy({}, {net_evil}, false), "evil.test.:443", Kind::Deny, {}},
      {"network deny", policy({}, {net_v6}, false), "[2001:db8::7.]:443", Kind::Deny, {}},
      {"network allow, default deny", policy({net_good}, {}, true), "203.0.113.5.:443", Kind::AllowDirect,
       IpList{ip("203.0.113.5")}},
      {"network allow, default deny", policy({net_good}, {}, true), "192.0.2.7.:443", Kind::Deny, {}},
      {"network allow, default deny", policy({net_good}, {}, true), "good.test..:443", Kind::AllowDirect,
       IpList{ip("203.0.113.5")}},
      {"domain allow, default deny", policy({domain_evil}, {}, true), "192.0.2.7.:443", Kind::AllowDirect,
       IpList{ip("192.0.2.7")}},
      {"domain allow, default deny", policy({domain_evil}, {}, true), "192.0.2.8.:443", Kind::Deny, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " " + c.target);
    // Each case replaces the policy but keeps the pattern cache; that does not disturb the table
    // because the scripted answers stay the same throughout.
    publish(c.policy);
    auto v = check(c.target);
    EXPECT_EQ(v.kind, c.kind);
    // Optionals are compared whole: a denied case must carry no list at all, and an empty list
    // would fail.
    EXPECT_EQ(v.vetted, c.vetted);
  }
  // A literal is never looked up: the dial gets the address itself.
  EXPECT_EQ(resolver_->lookups("192.0.2.7."), 0);
  EXPECT_EQ(resolver_->lookups("192.0.2.7"), 0);
}

TEST_F(PolicyGate, DenyAllAndReplacedPolicy) {
  EgressPolicy p;
  p.deny_all = true;
  publish(p);
  EXPECT_EQ(check("203.0.113.1:80").kind, Kind::Deny);
  // Publishing null removes the policy, which brings back the allow-everything state of a muxer
  // that never had one.
  publish_egress_policy(m_, nullptr);
  EXPECT_EQ(check("203.0.113.1:80").kind, Kind::AllowDirect);
}

TEST(PolicyPatternCache, AgesOutAndEmptiesWhenFullOfFreshEntries) {
  // Entries live 30 s and at most 4 are held.
  PatternCache cache(30s, 4);
  const auto t0 = PatternCache::Clock::now();
  cache.store("a", {}, t0);
  // The lifetime excludes its end: age 29 s is a hit, age 30 s a miss. The stored answer is empty,
  // and still counts as a hit.
  EXPECT_TRUE(cache.get("a", t0 + 29s));
  EXPECT_FALSE(cache.get("a", t0 + 30s));
  for (const char* k : {"b", "c", "d"}) cache.store(k, {}, t0 + 20s);
  cache.store("e", {}, t0 + 31s);  // "a" is old: only it goes
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_TRUE(cache.get("b", t0 + 31s));
  // At 32 s, "b" to "d" are 12 s old and "e" is 1 s old, so no entry can be aged out to make room.
  cache.store("f", {}, t0 + 32s);  // all fresh: emptied first
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.get("f", t0 + 32s));
}

}  // namespace
}  // namespace qv::net
