// Queries to the client's own resolver: whatever the stack's port-53 socket
// receives is read and answered. Input: [flags] then one query message.
// Checks: an answer reads back as a response to that query (same id, one
// question of the same name and type); a fake address it hands out maps back
// to that name; an excluded name gets its real address or SERVFAIL.
#include <array>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "client/net/dns/dns_answer.h"
#include "fuzz/fuzz_input.h"

// After the C++ headers: ldns defines bool and false for C.
#include <ldns/ldns.h>

using namespace qv;
using namespace qv::client;
using vastrel::IpAddress;
using vastrel::Ipv4Address;
using vastrel::Ipv6Address;

namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

PktPtr read(std::span<const uint8_t> wire) {
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, wire.data(), wire.size()) != LDNS_STATUS_OK) {
    if (p) ldns_pkt_free(p);
    return nullptr;
  }
  return PktPtr(p);
}

std::string owner_name(const ldns_rr* rr) {
  char* t = ldns_rdf2str(ldns_rr_owner(rr));
  QV_FUZZ_CHECK(t != nullptr);
  std::string s = normalise_dns_name(t);
  std::free(t);
  return s;
}

const DnsFilter& filter(bool ipv6) {
  static const std::array<DnsFilter, 2> filters = [] {
    DnsFilter v4 = make_dns_filter({"Example.ORG", "pending.test"}, "/nonexistent", false);
    v4.blocklist = std::make_shared<const std::unordered_set<std::string>>(std::unordered_set<std::string>{"ads.example.com"});
    v4.excluded_addresses->insert_or_assign("example.org", Ipv4Address::from_u32(0x5db8d822));
    DnsFilter v6 = v4;
    v6.ipv6 = true;
    return std::array<DnsFilter, 2>{v4, v6};
  }();
  return filters[ipv6 ? 1 : 0];
}

// One store for the whole run (building one reserves four large tables),
// emptied after each input so that every input starts from a new store.
class StoreScope {
 public:
  StoreScope() : store_(shared()) { (void)first_v6(); }  // read before the store hands out any
  ~StoreScope() {
    store_.name_to_v4.clear();
    store_.v4_to_name.clear();
    store_.name_to_v6.clear();
    store_.v6_to_name.clear();
    store_.next_v4 = kFakeV4First;
    store_.next_v6 = first_v6();
  }
  FakeIpStore& store() { return store_; }

 private:
  static FakeIpStore& shared() {
    static FakeIpStore s;
    return s;
  }
  static u128 first_v6() {
    static const u128 v = shared().next_v6;
    return v;
  }
  FakeIpStore& store_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const auto query = in.rest();
  StoreScope scope;
  FakeIpStore& store = scope.store();
  const DnsFilter& f = filter(flags & 1);
  // A name seen before keeps its address: answer some queries twice.
  auto reply = answer_dns_query(store, f, query);
  if (!reply) return 0;
  if (flags & 2) {
    auto again = answer_dns_query(store, f, query);
    QV_FUZZ_CHECK(again && *again == *reply);
  }

  PktPtr q = read(query);
  QV_FUZZ_CHECK(q != nullptr);
  PktPtr r = read(*reply);
  QV_FUZZ_CHECK(r != nullptr);
  QV_FUZZ_CHECK(ldns_pkt_id(r.get()) == ldns_pkt_id(q.get()) && ldns_pkt_qr(r.get()));
  QV_FUZZ_CHECK(ldns_pkt_qdcount(r.get()) == 1);
  const ldns_rr* asked = ldns_rr_list_rr(ldns_pkt_question(q.get()), 0);
  const ldns_rr* echoed = ldns_rr_list_rr(ldns_pkt_question(r.get()), 0);
  const std::string name = owner_name(asked);
  QV_FUZZ_CHECK(owner_name(echoed) == name);
  QV_FUZZ_CHECK(ldns_rr_get_type(echoed) == ldns_rr_get_type(asked));

  const ldns_rr_list* answers = ldns_pkt_answer(r.get());
  const size_t n = answers ? ldns_rr_list_rr_count(answers) : 0;
  QV_FUZZ_CHECK(n <= 1);
  // An entry covers itself and the names below it, never a longer label.
  auto within = [&](std::string_view entry) {
    return name == entry || (name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.');
  };
  const bool excluded = within("example.org") || within("pending.test");
  if (within("pending.test")) {
    QV_FUZZ_CHECK(ldns_pkt_get_rcode(r.get()) == LDNS_RCODE_SERVFAIL && n == 0);
  }
  if (n == 0) return 0;
  const ldns_rr* answer = ldns_rr_list_rr(answers, 0);
  QV_FUZZ_CHECK(owner_name(answer) == name);
  const ldns_rdf* rd = ldns_rr_rdf(answer, 0);
  QV_FUZZ_CHECK(rd != nullptr);
  std::span<const uint8_t> addr(ldns_rdf_data(rd), ldns_rdf_size(rd));
  if (ldns_rr_get_type(answer) == LDNS_RR_TYPE_A) {
    QV_FUZZ_CHECK(addr.size() == 4);
    const Ipv4Address a = Ipv4Address::from_bytes(addr);
    if (excluded) {
      QV_FUZZ_CHECK(a.to_u32() == 0x5db8d822);
      return 0;
    }
    QV_FUZZ_CHECK(is_fake_v4(a));
    auto target = reverse_lookup_fake_ip(store, IpAddress(a), 443);
    QV_FUZZ_CHECK(target && target->target == name + ":443" && target->dst_ip == a.to_u32());
  } else {
    QV_FUZZ_CHECK(ldns_rr_get_type(answer) == LDNS_RR_TYPE_AAAA && addr.size() == 16 && f.ipv6 && !excluded);
    Ipv6Address a;
    std::copy(addr.begin(), addr.end(), a.octets.begin());
    QV_FUZZ_CHECK(is_fake_v6(a));
    auto target = reverse_lookup_fake_ip(store, IpAddress(a), 8443);
    QV_FUZZ_CHECK(target && target->target == name + ":8443");
  }
  return 0;
}
