// One reading of a host for the policy gate, the dialler and the system
// resolver: every spelling of an address is judged and dialled as that
// address, and no numeric text is ever handed to a name lookup.

#include <net/if.h>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/net/connection/dial.h"
#include "core/net/connection/policy_gate.h"
#include "core/net/connection/resolver.h"
#include "testing/resolver/fake_resolver.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Kind = EgressVerdict::Kind;
using Reading = HostReading::Kind;

asio::ip::address ip(const std::string& s) { return asio::ip::make_address(s); }

// The zone cases rest on an interface named lo; without one, if_nametoindex gives 0.
std::string lo_index() { return std::to_string(::if_nametoindex("lo")); }

TEST(HostReading, Table) {
  // The expected link-local address carries lo's index as its scope; fe80::1%lo and the same zone
  // written as a number must both give it.
  asio::ip::address_v6 scoped = ip("fe80::1").to_v6();
  scoped.scope_id(::if_nametoindex("lo"));
  struct Case {
    std::string host;
    Reading kind;
    asio::ip::address address;
  };
  // The last label decides between Name and Invalid: 3com and 1.2.3.x end in something that is no
  // number and are names, while example.123 ends in a number and is refused. Trailing dots are
  // dropped, so 127.0.0.1.. is an address, but an empty part in the middle (1..2) or nothing but
  // dots is not.
  const Case cases[] = {
      {"127.0.0.1", Reading::Address, ip("127.0.0.1")},
      {"2130706433", Reading::Address, ip("127.0.0.1")},
      {"0x7f000001", Reading::Address, ip("127.0.0.1")},
      {"0X7F000001", Reading::Address, ip("127.0.0.1")},
      {"0177.0.0.1", Reading::Address, ip("127.0.0.1")},
      {"0x7f.0.0.0x1", Reading::Address, ip("127.0.0.1")},
      {"127.1", Reading::Address, ip("127.0.0.1")},
      {"127.0.1", Reading::Address, ip("127.0.0.1")},
      {"127.0.0.1..", Reading::Address, ip("127.0.0.1")},
      {"1.2.3", Reading::Address, ip("1.2.0.3")},
      {"1.65535", Reading::Address, ip("1.0.255.255")},
      {"1.2.65535", Reading::Address, ip("1.2.255.255")},
      {"0", Reading::Address, ip("0.0.0.0")},
      {"4294967295", Reading::Address, ip("255.255.255.255")},
      {"00", Reading::Address, ip("0.0.0.0")},
      {"::ffff:127.0.0.1", Reading::Address, ip("127.0.0.1")},  // mapped: the IPv4 address
      {"::FFFF:7f00:1", Reading::Address, ip("127.0.0.1")},
      {"::127.0.0.1", Reading::Address, ip("::7f00:1")},        // compatible form: an IPv6 address
      {"2001:db8::0.0.0.1", Reading::Address, ip("2001:db8::1")},
      {"2001:db8::1%lo", Reading::Address, ip("2001:db8::1")},  // no scope for a global address
      {"fe80::1%lo", Reading::Address, scoped},
      {"fe80::1%" + lo_index(), Reading::Address, scoped},
      {"example.test", Reading::Name, {}},
      {"example.test.", Reading::Name, {}},
      {"3com", Reading::Name, {}},
      {"1.2.3.x", Reading::Name, {}},
      {"0x1g", Reading::Name, {}},
      // Numeric, yet no address: refused, never looked up as a name.
      {"256.0.0.1", Reading::Invalid, {}},
      {"1.2.3.256", Reading::Invalid, {}},
      {"1.2.65536", Reading::Invalid, {}},
      {"1.16777216", Reading::Invalid, {}},
      {"4294967296", Reading::Invalid, {}},
      {"99999999999999999999999", Reading::Invalid, {}},
      {"1.2.3.4.5", Reading::Invalid, {}},
      {"1..2", Reading::Invalid, {}},
      {"08.0.0.1", Reading::Invalid, {}},
      {"0x", Reading::Invalid, {}},
      {"example.123", Reading::Invalid, {}},
      {"127.0.0.1%lo", Reading::Invalid, {}},
      {"fe80::1%", Reading::Invalid, {}},
      {"fe80::1%no-such-if0", Reading::Invalid, {}},
      {"2001:db8::g", Reading::Invalid, {}},
      {"...", Reading::Invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto r = read_host(c.host);
    EXPECT_EQ(r.kind, c.kind);
    // Name and Invalid rows leave the address at its default, so it is not compared.
    if (c.kind != Reading::Address) continue;
    EXPECT_EQ(r.address, c.address);
    // to_v6 throws on an IPv4 address, hence the check. The scope must be 0 for 2001:db8::1%lo and
    // lo's index for fe80::1%lo.
    if (r.address.is_v6()) {
      EXPECT_EQ(r.address.to_v6().scope_id(), c.address.to_v6().scope_id());
    }
  }
}

EgressPolicy policy_of(std::vector<EgressRule> allow, std::vector<EgressRule> deny, bool default_deny) {
  EgressPolicy p;
  p.rules = std::move(allow);
  p.deny_rules = std::move(deny);
  p.default_deny = default_deny;
  return p;
}

// Every spelling x every kind of rule: the verdict, the addresses vetted for
// the dial and the addresses the dialler would connect to are those of the
// canonical spelling; a numeric text that is no address is refused by both.
TEST(HostReading, EverySpellingIsJudgedAndDialledAsItsCanonicalAddress) {
  // Each name resolves to the address of one group below, so a domain rule can match a numeric
  // target only through its answer: 2130706433 meets blocked.test because both come to 127.0.0.1.
  auto fake = std::make_shared<qv::testing::FakeResolver>();
  fake->answer("blocked.test", {"127.0.0.1"});
  fake->answer("v6.test", {"2001:db8::1"});
  fake->answer("compat.test", {"::7f00:1"});
  fake->answer("link.test", {"fe80::1"});
  Muxer m = create_muxer("spellings");
  // The dialler and the gate share this one fake, so the list of lookups checked at the end covers
  // both.
  const DialSettings dial{fake, true, {}, nullptr};
  auto check = [&](const std::string& target) {
    return rt::block_on(policy_gate_check(target, kProtoTcp, m, fake, PolicyGateTimings{.resolve_limit = 500ms}));
  };
  // With a vetted list this resolves as a dial after the gate would; with nullopt the dialler has
  // to read the host itself.
  auto dialled = [&](const std::string& target, const std::optional<IpList>& vetted) {
    return rt::block_on(resolve_target(dial, target, vetted));
  };

  auto rules = [](auto make) {
    std::vector<EgressRule> out;
    for (auto r : make()) out.push_back(r);
    return out;
  };
  auto domains = [] {
    std::vector<EgressRule> r;
    for (const char* d : {"blocked.test", "v6.test", "compat.test", "link.test"})
      r.push_back({{}, {}, RuleTarget::domain(d), kProtoAny});
    return r;
  };
  auto networks = [] {
    // One network for each group of addresses: /120 leaves 8 bits, so ::7f00:0 reaches up to
    // ::7f00:ff and takes in ::7f00:1.
    return std::vector<EgressRule>{{{}, {}, RuleTarget::network(ip("127.0.0.0"), 8), kProtoAny},
                                   {{}, {}, RuleTarget::network(ip("2001:db8::"), 32), kProtoAny},
                                   {{}, {}, RuleTarget::network(ip("::7f00:0"), 120), kProtoAny},
                                   {{}, {}, RuleTarget::network(ip("fe80::"), 10), kProtoAny}};
  };
  auto via_home = [&] {
    auto r = domains();
    for (auto& x : r) x.connector = "home";
    return r;
  };
  EgressPolicy deny_all;
  deny_all.deny_all = true;
  struct Policy {
    const char* name;
    std::optional<EgressPolicy> policy;
  };
  const Policy policies[] = {
      {"no policy", std::nullopt},
      {"domain deny", policy_of({}, rules(domains), false)},
      {"network deny", policy_of({}, rules(networks), false)},
      {"domain allow, default deny", policy_of(rules(domains), {}, true)},
      {"network allow, default deny", policy_of(rules(networks), {}, true)},
      {"connector allow, default deny", policy_of(via_home(), {}, true)},
      {"default deny", policy_of({}, {}, true)},
      {"deny all", deny_all},
  };

  const std::string lo = "%" + lo_index();
  struct Group {
    std::string canonical;
    std::vector<std::string> spellings;
  };
  const Group groups[] = {
      {"127.0.0.1:80",
       {"2130706433:80", "0x7f000001:80", "0X7F000001:80", "0177.0.0.1:80", "0x7f.0.0.1:80", "0177.0.0.01:80",
        "127.1:80", "127.0.1:80", "0x7f.1:80", "127.0.0.1.:80", "2130706433.:80", "127.1..:80",
        "[::ffff:127.0.0.1]:80", "[::FFFF:7F00:1]:80", "[0:0:0:0:0:ffff:7f00:1]:80", "[::ffff:127.0.0.1%lo]:80"}},
      {"[2001:db8::1]:80",
       {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:0db8::0001]:80", "[2001:db8::0.0.0.1]:80", "[2001:db8::1.]:80",
        "[2001:db8::1%lo]:80"}},
      {"[::7f00:1]:80", {"[::127.0.0.1]:80", "[0::7F00:0001]:80"}},
      {"[fe80::1" + lo + "]:80", {"[fe80::1%lo]:80", "[FE80::1%lo]:80", "[fe80:0::1%lo]:80"}},
  };
  const std::vector<std::string> refused = {"256.0.0.1:80",  "1.2.3.256:80",  "4294967296:80", "1.2.3.4.5:80",
                                            "08.0.0.1:80",   "0x:80",         "example.123:80", "127.0.0.1%lo:80",
                                            "[fe80::1%]:80", "[fe80::1%no-such-if0]:80"};

  for (const auto& p : policies) {
    publish_egress_policy(m, p.policy ? std::make_shared<const EgressPolicy>(*p.policy) : nullptr);
    // Emptied after each publish in this loop, so that no entry left from an earlier policy can
    // shape a verdict.
    pattern_cache().clear();
    for (const auto& g : groups) {
      // The expected values are taken from the canonical spelling under the same policy and not
      // written out, so this loop proves agreement, not a particular verdict.
      const auto canon = check(g.canonical);
      const auto canon_dial = dialled(g.canonical, canon.vetted);
      const auto canon_own = dialled(g.canonical, std::nullopt);
      // Without this, two failed resolutions could compare as equal and prove nothing.
      ASSERT_TRUE(canon_own) << g.canonical;
      for (const auto& s : g.spellings) {
        SCOPED_TRACE(std::string(p.name) + " | " + s + " vs " + g.canonical);
        const auto v = check(s);
        EXPECT_EQ(v.kind, canon.kind);
        EXPECT_EQ(v.connector, canon.connector);
        EXPECT_EQ(v.vetted, canon.vetted);
        EXPECT_EQ(dialled(s, v.vetted), canon_dial);
        EXPECT_EQ(dialled(s, std::nullopt), canon_own);  // the dialler's own reading
      }
    }
    for (const auto& s : refused) {
      SCOPED_TRACE(std::string(p.name) + " | " + s);
      // With no policy the gate's answer is left open; the dialler must refuse the text by itself
      // in either case.
      if (p.policy) {
        EXPECT_EQ(check(s).kind, Kind::Deny);
      }
      auto d = dialled(s, std::nullopt);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), DialErrorKind::Resolve);
    }
  }
  // The case that let a Domain deny rule be passed by: every spelling of the
  // denied address is denied.
  publish_egress_policy(m, std::make_shared<const EgressPolicy>(policy_of({}, rules(domains), false)));
  for (const char* s : {"2130706433:80", "0x7f000001:80", "0177.0.0.1:80", "127.1:80", "127.0.1:80"}) {
    EXPECT_EQ(check(s).kind, Kind::Deny) << s;
  }
  // Only the rules' names were ever looked up.
  for (const auto& h : fake->looked_up()) EXPECT_TRUE(h.ends_with(".test")) << h;
}

// The system resolver hands a text to getaddrinfo only when it reads as a
// name: getaddrinfo reads 2130706433 as 127.0.0.1 by itself, so an answer
// there would show it was asked. A real dial reaches what the text reads as.
TEST(HostReading, TheSystemResolverLooksUpNamesOnlyAndDialsReachTheReadAddress) {
  auto resolver = system_resolver();
  for (const char* host : {"2130706433", "0x7f000001", "0177.0.0.1", "127.1", "127.0.0.1", "::1", "::ffff:127.0.0.1",
                           "256.0.0.1", "1.2.3.4.5", "127.0.0.1%lo"}) {
    auto r = rt::block_on(resolver->lookup(host));
    EXPECT_FALSE(r) << host << " was looked up";
  }
  // Shows that the failures above do not come from a resolver that refuses everything.
  auto name = rt::block_on(resolver->lookup("localhost"));
  ASSERT_TRUE(name) << "a name is still looked up";
  EXPECT_FALSE(name->empty());

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(ip("127.0.0.1"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  const DialSettings s{resolver, true, {}, nullptr};
  for (const std::string host : {"0x7f000001", "2130706433", "127.1", "0177.0.0.1.", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    // The acceptor is already listening, so the kernel completes the connection before accept is
    // called and one thread can do both.
    auto d = rt::block_on(dial_tcp(s, host + ":" + port, 3s));
    ASSERT_TRUE(d);
    // The mapped form must also be dialled as IPv4, not over an IPv6 socket.
    EXPECT_EQ(d->family, kFamilyV4);
    EXPECT_EQ(d->stream.remote_endpoint().address(), ip("127.0.0.1"));
    asio::ip::tcp::socket peer(io);
    // Takes this connection off the queue, so the next host starts with none waiting.
    acceptor.accept(peer);
  }
}

}  // namespace
}  // namespace qv::net
