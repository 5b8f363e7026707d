// Seeds of the public-resolver reply reader: answers as resolvers write them.
#include <cstdlib>
#include <string>

#include "fuzz/seeds.h"

// After the C++ headers: ldns defines bool and false for C.
#include <ldns/ldns.h>

namespace qv::fuzz {
namespace {

// Seed layout: the id in 16 bits, one byte of name length, the name, then the reply in wire form.
// "example.org" gets the length byte 11; a name must stay within 255 bytes to fit. If ldns rejects
// the name, the prefix is dropped and the seed is empty.
Seed reply(uint16_t id, const char* name, std::initializer_list<const char*> answers) {
  Seed s;
  put16(s, id);
  s.push_back(static_cast<uint8_t>(std::string_view(name).size()));
  append(s, std::string_view(name));
  ldns_pkt* p = nullptr;
  if (ldns_pkt_query_new_frm_str(&p, name, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK) return {};
  // Same id as in the prefix, so the two agree.
  ldns_pkt_set_id(p, id);
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_ra(p, true);
  for (const char* a : answers) {
    ldns_rr* rr = nullptr;
    // A pushed record belongs to the packet and is released with it; an answer text that does not
    // parse is left out.
    if (ldns_rr_new_frm_str(&rr, a, 0, nullptr, nullptr) == LDNS_STATUS_OK) ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, p, &size) == LDNS_STATUS_OK && wire) append(s, std::span<const uint8_t>(wire, size));
  // ldns allocates the wire buffer for the caller. It stays null if conversion fails, which free
  // accepts, and the seed then ends after the name.
  std::free(wire);
  ldns_pkt_free(p);
  return s;
}

RegisterSeeds dns_reply("dns_reply", [](Seeds& s) {
  s.push_back(reply(0x1234, "www.example.org", {"www.example.org. 60 IN CNAME edge.cdn.test.",
                                                "edge.cdn.test. 60 IN A 192.0.2.10"}));
  s.push_back(reply(0x0001, "example.org", {"example.org. 60 IN A 192.0.2.10"}));
  s.push_back(reply(0xbeef, "v6only.test", {"v6only.test. 60 IN AAAA 2001:db8::10"}));
  s.push_back(reply(0x7777, "empty.test", {}));
});

}  // namespace
}  // namespace qv::fuzz
