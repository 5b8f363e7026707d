// The one-query client of the excluded domains against a scripted resolver
// on loopback: what it accepts, what it ignores, and each warning.

#include "client/net/dns/public_dns.h"

#include <gtest/gtest.h>

#include <set>

#include "client/net/test_log.h"
#include "testing/dns/fake_dns_server.h"

// After the C++ headers: ldns defines bool and false for C.
#include <ldns/ldns.h>

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using qv::testing::Datagram;
using qv::testing::dns_reply;
using qv::testing::FakeDnsServer;
using qv::testing::query_id;

constexpr const char* kName = "www.example.org";
const std::string kRight = "www.example.org. 60 IN A 192.0.2.10";
// A different address from kRight, so a client that took a forged reply would return a wrong
// address rather than nothing.
const std::string kForged = "www.example.org. 60 IN A 203.0.113.66";

// One scripted exchange. The script turns the received query into the datagrams to send back;
// without an address the lookup must fail and log the warning once.
struct Case {
  const char* what;
  FakeDnsServer::Script script;
  std::optional<std::string> address;  // else the warning
  std::string warning;
};

// Where a forged reply is scripted together with a right one, it goes first: the client must pass
// over it and keep waiting. The final case has only wrong replies and must run into the time-out.
TEST(PublicDns, AcceptsOnlyTheAnswerToItsOwnQuestion) {
  testing::LogCapture& logs = testing::LogCapture::get();
  const std::vector<Case> cases{
      {"A after CNAME",
       [](const Datagram& q) {
         // The A record belongs to edge.cdn.test, not to the name asked, and is still taken
         // because the reader does not compare answer owners.
         return std::vector<Datagram>{dns_reply(q, {.answers = {"www.example.org. 60 IN CNAME edge.cdn.test.",
                                                      "edge.cdn.test. 60 IN A 192.0.2.10"}})};
       },
       "192.0.2.10", ""},
      {"question in another case",
       [](const Datagram& q) { return std::vector<Datagram>{dns_reply(q, {.answers = {kRight}, .question = "WWW.Example.ORG."})}; },
       "192.0.2.10", ""},
      {"wrong id first",
       [](const Datagram& q) {
         // The mask flips one bit in each byte of the id, so 0x1234 becomes 0x9235 and can never
         // equal the query's.
         return std::vector<Datagram>{dns_reply(q, {.answers = {kForged}, .id = uint16_t(query_id(q) ^ 0x8001)}),
                            dns_reply(q, {.answers = {kRight}})};
       },
       "192.0.2.10", ""},
      {"wrong question first",
       [](const Datagram& q) {
         return std::vector<Datagram>{dns_reply(q, {.answers = {kForged}, .question = "other.example.org."}),
                            dns_reply(q, {.answers = {kRight}})};
       },
       "192.0.2.10", ""},
      {"a query, not a response, first",
       [](const Datagram& q) {
         return std::vector<Datagram>{dns_reply(q, {.answers = {kForged}, .qr = false}), dns_reply(q, {.answers = {kRight}})};
       },
       "192.0.2.10", ""},
      {"AAAA only",
       [](const Datagram& q) { return std::vector<Datagram>{dns_reply(q, {.answers = {"www.example.org. 60 IN AAAA 2001:db8::10"}})}; },
       std::nullopt, "resolve_via_public_dns: no A record in response for www.example.org"},
      {"malformed",
       [](const Datagram& q) { return std::vector<Datagram>{qv::testing::broken_reply(q)}; },
       std::nullopt, "resolve_via_public_dns: malformed response for www.example.org: "},
      {"silence", [](const Datagram&) { return std::vector<Datagram>{}; }, std::nullopt,
       "resolve_via_public_dns: no response (timeout) for www.example.org"},
      {"only wrong replies",
       [](const Datagram& q) {
         // The cast wraps 0xFFFF + 1 to 0, so the id differs for every query. The second reply's
         // question only begins with the name asked, so the whole name has to be compared.
         return std::vector<Datagram>{dns_reply(q, {.answers = {kForged}, .id = uint16_t(query_id(q) + 1)}),
                            dns_reply(q, {.answers = {kForged}, .question = "www.example.org.evil."})};
       },
       std::nullopt, "resolve_via_public_dns: no response (timeout) for www.example.org"},
  };
  for (const auto& c : cases) {
    FakeDnsServer server(c.script);
    // Two cases expect the same time-out warning exactly once, so lines left from the case before
    // must not be counted.
    logs.take();
    // 400 ms instead of the default 5 s, as the silent case and the one with only wrong replies
    // wait out the full time.
    auto got = resolve_via_public_dns(kName, server.endpoint(), {.answer = 400ms});
    // The client sends once per call and does not repeat the query, even when no answer comes.
    ASSERT_EQ(server.queries().size(), 1u) << c.what;
    if (c.address) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->to_string(), *c.address) << c.what;
      EXPECT_EQ(logs.count("resolve_via_public_dns"), 0u) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
      EXPECT_EQ(logs.count(c.warning), 1u) << c.what;
    }
  }
}

TEST(PublicDns, TheQueryAsksForARecursivelyUnderARandomId) {
  FakeDnsServer server([](const Datagram& q) { return std::vector<Datagram>{dns_reply(q, {.answers = {kRight}})}; });
  std::set<uint16_t> ids;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(resolve_via_public_dns("WWW.example.org", server.endpoint(), {.answer = 2s}));
  for (const Datagram& q : server.queries()) {
    ldns_pkt* p = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&p, q.data(), q.size()), LDNS_STATUS_OK);
    EXPECT_TRUE(ldns_pkt_rd(p));
    EXPECT_FALSE(ldns_pkt_qr(p));
    ASSERT_EQ(ldns_pkt_qdcount(p), 1u);
    // The counts are unsigned, so a sum of 0 means each section is empty, including the additional
    // section where an EDNS record would be.
    EXPECT_EQ(ldns_pkt_ancount(p) + ldns_pkt_nscount(p) + ldns_pkt_arcount(p), 0u);
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(p), 0);
    EXPECT_EQ(ldns_rr_get_type(question), LDNS_RR_TYPE_A);
    EXPECT_EQ(ldns_rr_get_class(question), LDNS_RR_CLASS_IN);
    ids.insert(ldns_pkt_id(p));
    ldns_pkt_free(p);
  }
  // Four equal ids from a 16-bit random source: a chance of 2^-48.
  EXPECT_GT(ids.size(), 1u);
}

// The bad inputs stop at different steps: the names fail in parse_name before a socket exists, the
// endpoint fails in parse_endpoint before connect.
TEST(PublicDns, BadNamesAndEndpointsWarnWithoutSending) {
  testing::LogCapture& logs = testing::LogCapture::get();
  FakeDnsServer server([](const Datagram& q) { return std::vector<Datagram>{dns_reply(q, {.answers = {kRight}})}; });
  logs.take();
  // One octet over the 63 that DNS allows in a label; bad..name fails on its empty label instead.
  const std::string long_label(64, 'a');
  for (const std::string& bad : {std::string("bad..name"), long_label + ".example"}) {
    EXPECT_FALSE(resolve_via_public_dns(bad, server.endpoint()));
    EXPECT_EQ(logs.count("resolve_via_public_dns: invalid domain name " + bad + ": "), 1u) << bad;
  }
  EXPECT_TRUE(server.queries().empty());
  EXPECT_FALSE(resolve_via_public_dns(kName, "not an endpoint"));
  EXPECT_EQ(logs.count("resolve_via_public_dns: failed to reach public resolver not an endpoint for www.example.org"), 1u);
}

}  // namespace
}  // namespace qv::client
