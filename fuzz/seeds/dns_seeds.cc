// Seeds of the client resolver: queries as stub resolvers send them, written
// with ldns, and the resolver's own answers read as queries.
#include <cstdlib>

#include "client/net/dns/dns_answer.h"
#include "fuzz/seeds.h"

// After the C++ headers: ldns defines bool and false for C.
#include <ldns/ldns.h>

namespace qv::fuzz {
namespace {

Seed wire_of(ldns_pkt* p) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  Seed out;
  if (ldns_pkt2wire(&wire, p, &size) == LDNS_STATUS_OK && wire) out.assign(wire, wire + size);
  std::free(wire);
  return out;
}

Seed query(const char* name, ldns_rr_type type, bool edns) {
  ldns_pkt* p = nullptr;
  if (ldns_pkt_query_new_frm_str(&p, name, type, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK) return {};
  ldns_pkt_set_id(p, 0x1234);
  if (edns) {
    ldns_pkt_set_edns_udp_size(p, 1232);
    ldns_pkt_set_edns_do(p, true);
  }
  Seed out = wire_of(p);
  ldns_pkt_free(p);
  return out;
}

RegisterSeeds dns("dns_query", [](Seeds& s) {
  const std::pair<const char*, ldns_rr_type> asks[] = {
      {"www.example.com.", LDNS_RR_TYPE_A},   {"www.example.com.", LDNS_RR_TYPE_AAAA},
      {"example.org.", LDNS_RR_TYPE_A},       {"cdn.Example.ORG.", LDNS_RR_TYPE_AAAA},
      {"api.pending.test.", LDNS_RR_TYPE_A},  {"printer.local.", LDNS_RR_TYPE_A},
      {"ads.example.com.", LDNS_RR_TYPE_A},   {"mail.example.net.", LDNS_RR_TYPE_MX},
      {"example.net.", LDNS_RR_TYPE_HTTPS},   {"4.3.2.1.in-addr.arpa.", LDNS_RR_TYPE_PTR},
  };
  uint8_t flags = 0;
  for (const auto& [name, type] : asks) {
    Seed q = query(name, type, flags % 3 == 0);
    if (q.empty()) continue;
    s.push_back(Seed{flags++});
    append(s.back(), q);
  }
  // The resolver's own answer, read again as a query.
  client::FakeIpStore store;
  const client::DnsFilter filter = client::make_dns_filter({"example.org"}, "/nonexistent", true);
  for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    Seed q = query("answered.example.com.", type, false);
    if (auto a = client::answer_dns_query(store, filter, q)) {
      s.push_back(Seed{3});
      append(s.back(), *a);
    }
  }
});

}  // namespace
}  // namespace qv::fuzz
