// Answers of the client's own resolver and the mapping of fake addresses back
// to names.

#include "client/net/dns/dns_answer.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "client/net/test_log.h"
#include "netstack/wire/ip_repr.h"

namespace qv::client {
namespace {

using namespace vastrel;

// Record type numbers as query() writes them, high byte first: 65 becomes 0x00 0x41.
constexpr uint16_t kA = 1, kMx = 15, kTxt = 16, kAaaa = 28, kHttps = 65;

struct Question {
  std::string name;
  uint16_t type;
};

// A query message as resolvers write it (RD set), built by hand so that the
// reader under test does not also write the input.
std::vector<uint8_t> query(uint16_t id, std::vector<Question> qs) {
  // The 12-byte header: the ID high byte first (0x1234 gives 0x12, 0x34), flags 0x0100 for RD
  // alone, then four 16-bit counts. Only the low byte of the question count is filled, so qs can
  // hold at most 255 entries.
  std::vector<uint8_t> m = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, uint8_t(qs.size()), 0, 0, 0, 0, 0, 0};
  for (const auto& q : qs) {
    std::string_view rest = q.name;
    while (!rest.empty()) {
      // Each label is written as a length byte and its text, so "nas.home" becomes 3 nas 4 home.
      // Without a further dot, find returns npos and substr takes the whole rest. A trailing dot
      // leaves the rest empty, so "a.test." and "a.test" give the same bytes.
      const size_t dot = rest.find('.');
      const std::string_view label = rest.substr(0, dot);
      m.push_back(uint8_t(label.size()));
      m.insert(m.end(), label.begin(), label.end());
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    // The zero-length root label ends the name; type and class IN (1) follow, two bytes each.
    m.push_back(0);
    m.insert(m.end(), {uint8_t(q.type >> 8), uint8_t(q.type), 0, 1});
  }
  return m;
}

// A copy of the reply's contents that outlives the ldns packet. The vectors owners, types, ttls
// and addresses run in parallel, one element per answer record.
struct Answer {
  uint16_t id = 0;
  bool qr = false, aa = false, tc = false, rd = false, ra = false, ad = false, cd = false;
  uint8_t rcode = 0;
  std::vector<std::string> questions;
  std::vector<std::string> owners;
  std::vector<uint16_t> types;
  std::vector<uint32_t> ttls;
  std::vector<std::string> addresses;
  size_t authority = 0, additional = 0;
};

std::string rdf_text(const ldns_rdf* r) {
  // ldns allocates the text and the caller must free it, hence the copy into a string first.
  char* t = ldns_rdf2str(r);
  std::string s(t);
  free(t);
  return s;
}

Answer read(const std::vector<uint8_t>& wire) {
  ldns_pkt* p = nullptr;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. When parsing fails, the default Answer goes back and the caller's own checks fail in
  // turn.
  EXPECT_EQ(ldns_wire2pkt(&p, wire.data(), wire.size()), LDNS_STATUS_OK);
  Answer a;
  if (!p) return a;
  a.id = ldns_pkt_id(p);
  a.qr = ldns_pkt_qr(p);
  a.aa = ldns_pkt_aa(p);
  a.tc = ldns_pkt_tc(p);
  a.rd = ldns_pkt_rd(p);
  a.ra = ldns_pkt_ra(p);
  a.ad = ldns_pkt_ad(p);
  a.cd = ldns_pkt_cd(p);
  a.rcode = ldns_pkt_get_rcode(p);
  for (size_t i = 0; i < ldns_rr_list_rr_count(ldns_pkt_question(p)); ++i)
    a.questions.push_back(rdf_text(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p), i))));
  for (size_t i = 0; i < ldns_rr_list_rr_count(ldns_pkt_answer(p)); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(p), i);
    a.owners.push_back(rdf_text(ldns_rr_owner(rr)));
    a.types.push_back(ldns_rr_get_type(rr));
    a.ttls.push_back(ldns_rr_ttl(rr));
    // A and AAAA records carry a single data field, the address, so index 0 is all there is to
    // read.
    a.addresses.push_back(rdf_text(ldns_rr_rdf(rr, 0)));
  }
  a.authority = ldns_rr_list_rr_count(ldns_pkt_authority(p));
  // ldns takes the EDNS record out of the additional section while parsing, so it is counted
  // separately; otherwise an unexpected one would go unnoticed.
  a.additional = ldns_rr_list_rr_count(ldns_pkt_additional(p)) + (ldns_pkt_edns(p) ? 1 : 0);
  ldns_pkt_free(p);
  return a;
}

// The store and filter are members, so each test starts with no names assigned and the first A
// query for an ordinary name yields 100.64.0.1.
class DnsTest : public ::testing::Test {
 protected:
  Answer ask(const std::string& name, uint16_t type, uint16_t id = 0x1234) {
    // The query goes through the wire format both ways: built by hand, answered, then parsed again
    // by read(). A missing reply fails the test but still returns a default Answer, so the test
    // can go on.
    auto out = answer_dns_query(store_, filter_, query(id, {{name, type}}));
    EXPECT_TRUE(out) << name;
    return out ? read(*out) : Answer{};
  }
  testing::LogCapture& logs_ = testing::LogCapture::get();
  FakeIpStore store_;
  // The mixed case shows that entries are lower-cased, since names are compared in lower case.
  DnsFilter filter_ = make_dns_filter({"Example.ORG"}, "/cache", false);
};

TEST_F(DnsTest, FakeAddressesInOrderOneNameOneAddressWhateverItsCase) {
  logs_.take();
  // Upper case and a trailing dot together: the store sees "example.com", while the question and
  // owner come back exactly as asked.
  Answer first = ask("Example.COM.", kA, 0xBEEF);
  EXPECT_EQ(first.id, 0xBEEF);
  EXPECT_TRUE(first.qr);
  EXPECT_TRUE(first.ra);
  EXPECT_FALSE(first.rd) << "RD is not copied from the query";
  EXPECT_FALSE(first.aa || first.tc || first.ad || first.cd);
  EXPECT_EQ(first.rcode, LDNS_RCODE_NOERROR);
  EXPECT_EQ(first.questions, std::vector<std::string>{"Example.COM."});
  EXPECT_EQ(first.owners, std::vector<std::string>{"Example.COM."});
  EXPECT_EQ(first.types, std::vector<uint16_t>{kA});
  // Written as a number, so that a change of kDnsAnswerTtl shows up here.
  EXPECT_EQ(first.ttls, std::vector<uint32_t>{60});
  EXPECT_EQ(first.addresses, std::vector<std::string>{"100.64.0.1"});
  EXPECT_EQ(first.authority + first.additional, 0u) << "no authority, additional or EDNS records";

  Answer again = ask("example.com", kA);
  EXPECT_EQ(again.owners, std::vector<std::string>{"example.com."});
  EXPECT_EQ(again.addresses, std::vector<std::string>{"100.64.0.1"});
  EXPECT_EQ(logs_.count("Cache hit: IP already assigned"), 1u);
  EXPECT_EQ(ask("other.net", kA).addresses, std::vector<std::string>{"100.64.0.2"});
  // Two assignments for three queries: example.com and other.net were new, the repeat was a hit.
  EXPECT_EQ(logs_.count("Assigned new fake IP"), 2u);
}

TEST_F(DnsTest, AfterTheLastAddressTheRangeStartsAgain) {
  store_.next_v4 = Ipv4Address::from_u32(0x647FFFFF).to_u32();  // 100.127.255.255
  EXPECT_EQ(ask("last.test", kA).addresses, std::vector<std::string>{"100.127.255.255"});
  EXPECT_EQ(ask("first.test", kA).addresses, std::vector<std::string>{"100.64.0.1"});
  EXPECT_EQ(ask("second.test", kA).addresses, std::vector<std::string>{"100.64.0.2"});
  EXPECT_EQ(reverse_lookup_fake_ip(store_, IpAddress::parse("100.127.255.255"), 80)->target, "last.test:80");

  // An address handed out again names its newest owner.
  store_.next_v4 = 0x64400001;
  ask("reused.test", kA);
  EXPECT_EQ(reverse_lookup_fake_ip(store_, IpAddress::parse("100.64.0.1"), 80)->target, "reused.test:80");
}

TEST_F(DnsTest, LocalSuffixesAndBlockedNamesGetNxdomainForEveryType) {
  // The set behind the pointer is const, so the test swaps in a new one instead of adding to it.
  filter_.blocklist = std::make_shared<const std::unordered_set<std::string>>(std::unordered_set<std::string>{"ads.example"});
  for (const char* name : {"printer.lan", "nas.home", "host.local", "1.0.0.10.in-addr.arpa", "x.home.arpa",
                           "ADS.example."}) {
    // Blocking is decided before the type is looked at, so even MX gets NXDOMAIN rather than the
    // empty NOERROR of an ordinary name.
    for (uint16_t type : {kA, kAaaa, kMx}) {
      Answer a = ask(name, type);
      EXPECT_EQ(a.rcode, LDNS_RCODE_NXDOMAIN) << name << " type " << type;
      EXPECT_TRUE(a.owners.empty()) << name;
    }
  }
  // A suffix needs its leading dot, and only the whole name is blocked.
  EXPECT_EQ(ask("lan", kA).addresses.size(), 1u);
  EXPECT_EQ(ask("x.ads.example", kA).addresses.size(), 1u);
}

TEST_F(DnsTest, OtherTypesAndAaaaWithoutIpv6GetAnEmptyAnswer) {
  for (uint16_t type : {kAaaa, kMx, kTxt, kHttps}) {
    Answer a = ask("example.com", type);
    // NOERROR without records means that the name exists but has no data of this type; NXDOMAIN
    // would deny the name itself and could stop a client from using its A record.
    EXPECT_EQ(a.rcode, LDNS_RCODE_NOERROR) << type;
    EXPECT_TRUE(a.owners.empty()) << type;
    EXPECT_EQ(a.questions.size(), 1u);
  }
  // The flag is read for each query, so the same store and filter can go on with it switched.
  filter_.ipv6 = true;
  Answer v6 = ask("example.com", kAaaa);
  EXPECT_EQ(v6.types, std::vector<uint16_t>{kAaaa});
  EXPECT_EQ(v6.ttls, std::vector<uint32_t>{60});
  EXPECT_EQ(v6.addresses, std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(ask("other.net", kAaaa).addresses, std::vector<std::string>{"2001:db8::2"});
  EXPECT_EQ(ask("EXAMPLE.com", kAaaa).addresses, std::vector<std::string>{"2001:db8::1"});
  // Two IPv6 names were assigned before this, yet the first IPv4 address is still free.
  EXPECT_EQ(ask("example.com", kA).addresses, std::vector<std::string>{"100.64.0.1"}) << "the v4 range is its own";
}

TEST_F(DnsTest, ExcludedDomainsServfailUntilResolvedThenTheRealAddress) {
  logs_.take();
  Answer early = ask("www.Example.org", kA);
  EXPECT_EQ(early.rcode, LDNS_RCODE_SERVFAIL);
  EXPECT_TRUE(early.owners.empty());
  EXPECT_EQ(logs_.count("Excluded domain www.example.org not yet resolved via public DNS, ServFail (transient)"), 1u);

  filter_.excluded_addresses->insert_or_assign("www.example.org", Ipv4Address::from_u32(0xC6336401));
  Answer a = ask("www.Example.org", kA);
  EXPECT_EQ(a.rcode, LDNS_RCODE_NOERROR);
  EXPECT_EQ(a.owners, std::vector<std::string>{"www.Example.org."});
  EXPECT_EQ(a.addresses, std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(a.ttls, std::vector<uint32_t>{60});
  EXPECT_EQ(logs_.count("Excluded domain www.example.org -> real IP "), 1u);  // the address is redacted in logs
  // Once the name is resolved, AAAA gets an empty NOERROR instead of SERVFAIL, as the map holds
  // IPv4 addresses only.
  Answer aaaa = ask("www.example.org", kAaaa);
  EXPECT_EQ(aaaa.rcode, LDNS_RCODE_NOERROR);
  EXPECT_TRUE(aaaa.owners.empty());

  EXPECT_EQ(store_.name_to_v4.size(), 0u) << "excluded names never get a fake address";
}

TEST_F(DnsTest, AnExcludedEntryCoversItselfAndItsSubdomainsButNoOtherName) {
  filter_.excluded_addresses->insert_or_assign("example.org", Ipv4Address::from_u32(0xC000020A));  // 192.0.2.10
  Answer a = ask("example.org", kA);
  EXPECT_EQ(a.rcode, LDNS_RCODE_NOERROR);
  EXPECT_EQ(a.addresses, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(a.ttls, std::vector<uint32_t>{60});
  Answer aaaa = ask("example.org", kAaaa);
  EXPECT_EQ(aaaa.rcode, LDNS_RCODE_NOERROR);
  EXPECT_TRUE(aaaa.owners.empty());
  // A subdomain is excluded too but was never resolved itself.
  EXPECT_EQ(ask("shop.example.org", kA).rcode, LDNS_RCODE_SERVFAIL);
  // Sharing the text without a label boundary is another name altogether.
  for (const char* other : {"myexample.org", "xexample.org", "org"}) {
    // "xexample.org" has an x where the dot would have to be, and "org" is shorter than the entry,
    // so these names fall through to the fake range.
    Answer o = ask(other, kA);
    EXPECT_EQ(o.rcode, LDNS_RCODE_NOERROR) << other;
    // Fatal, because the next line indexes the vector.
    ASSERT_EQ(o.addresses.size(), 1u) << other;
    EXPECT_TRUE(o.addresses[0].starts_with("100.64.")) << other;
  }
}

TEST_F(DnsTest, OnlyTheFirstQuestionIsAnsweredAndBrokenMessagesGetNothing) {
  auto out = answer_dns_query(store_, filter_, query(7, {{"one.test", kA}, {"two.test", kA}}));
  ASSERT_TRUE(out);
  Answer a = read(*out);
  EXPECT_EQ(a.questions, std::vector<std::string>{"one.test."});
  EXPECT_EQ(a.owners, std::vector<std::string>{"one.test."});
  EXPECT_FALSE(store_.name_to_v4.contains("two.test"));

  // The header alone parses, but its question count is 0.
  EXPECT_FALSE(answer_dns_query(store_, filter_, query(8, {})));
  auto cut = query(9, {{"cut.test", kA}});
  // The question ends in four bytes of type and class; dropping three leaves half a type, so
  // parsing fails. The three-byte message below does not even fill the header.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(answer_dns_query(store_, filter_, cut));
  EXPECT_FALSE(answer_dns_query(store_, filter_, std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(DnsTest, ReverseLookups) {
  ask("example.com", kA);
  filter_.ipv6 = true;
  ask("six.test", kAaaa);
  struct Row {
    const char* address;
    std::optional<FlowTarget> want;
  };
  // For each family: a fake address with a name, a fake one without, and a real one that passes
  // through as its own target. IPv6 rows carry 0 as dst_ip.
  const Row rows[] = {
      {"100.64.0.1", FlowTarget{0x64400001, "example.com:443"}},
      {"100.64.9.9", std::nullopt},
      {"8.8.8.8", FlowTarget{0x08080808, "8.8.8.8:443"}},
      {"2001:db8::1", FlowTarget{0, "six.test:443"}},
      {"2001:db8::99", std::nullopt},
      {"2001:4860::1", FlowTarget{0, "[2001:4860::1]:443"}},
  };
  for (const auto& r : rows) EXPECT_EQ(reverse_lookup_fake_ip(store_, IpAddress::parse(r.address), 443), r.want) << r.address;

  // A full map drops its least recent entry; a flow to that address then has no name.
  ask("example.com", kA);
  for (size_t i = 0; i < kFakeMapCapacity; ++i) store_.assign_v4("n" + std::to_string(i) + ".test");
  EXPECT_EQ(reverse_lookup_fake_ip(store_, IpAddress::parse("100.64.0.1"), 443), std::nullopt);
  EXPECT_EQ(reverse_lookup_fake_ip(store_, IpAddress::parse("100.64.0.2"), 443)->target, "n0.test:443");
}

TEST_F(DnsTest, QueriesOnTheSocketAreAnsweredToTheirSourceFromTheAddressAsked) {
  UdpSocket socket(UdpPacketBuffer(8, 4096), UdpPacketBuffer(8, 4096));
  ASSERT_TRUE(socket.bind(IpListenEndpoint{std::nullopt, 53}));
  const IpAddress app = IpAddress::parse("10.0.0.1"), resolver = IpAddress::parse("10.0.0.53");
  auto deliver = [&](const std::vector<uint8_t>& payload, uint16_t sport) {
    UdpRepr udp{sport, 53};
    // The 8 added to the payload size is the length of the UDP header.
    ASSERT_TRUE(socket.process(Instant::zero(), IpRepr::make(app, resolver, IpProtocol::Udp, 8 + payload.size(), 64), udp, payload));
  };
  // The garbage goes first, to show that it does not keep the query behind it from being answered.
  deliver({0xde, 0xad}, 40000);
  deliver(query(0x4242, {{"web.test", kA}}), 40001);
  answer_dns_queries(store_, filter_, socket, Instant::zero());
  EXPECT_FALSE(socket.can_recv());
  auto sent = socket.peek_tx();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header.endpoint, (IpEndpoint{app, 40001}));
  // The socket is bound to port 53 without an address, so the reply must take its source from the
  // query's destination; a client would not accept it from elsewhere.
  EXPECT_EQ(sent->header.local_address, resolver);
  Answer a = read(std::vector<uint8_t>(sent->payload.begin(), sent->payload.end()));
  EXPECT_EQ(a.id, 0x4242);
  EXPECT_EQ(a.addresses, std::vector<std::string>{"100.64.0.1"});
  socket.pop_tx();
  EXPECT_FALSE(socket.peek_tx()) << "the garbage datagram got no reply";
}

}  // namespace
}  // namespace qv::client
