/*
 * Parses a query with ldns, builds a reply around a copy of its first question and picks the
 * reply's content from the DnsFilter and the FakeIpStore. The name is normalised once for matching
 * and lookups, while records keep the owner as the client spelled it. Exclusion is tested before
 * blocking, and blocking before the record type, so the first match decides. Assigning an address
 * changes the store, so calls that share one must not overlap.
 */
#include "client/net/dns/dns_answer.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "tools/log/log.h"

namespace qv::client {

using vastrel::Ipv4Address;
using vastrel::Ipv6Address;

namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The entry itself or a name below it: example.org covers shop.example.org
// but not myexample.org.
bool within_domain(std::string_view name, std::string_view entry) {
  // Equal lengths are settled here, so the index below cannot underflow. For shop.example.org, 16
  // characters against 11, it reads position 4, the dot; for myexample.org it reads position 1, a
  // y, and the name does not match.
  if (name.size() == entry.size()) return name == entry;
  return name.size() > entry.size() && ends_with(name, entry) && name[name.size() - entry.size() - 1] == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool add_answer(ldns_pkt* resp, const ldns_rr* question, ldns_rr_type type, ldns_rdf_type rdf_type,
                std::span<const uint8_t> address) {
  ldns_rr* rr = ldns_rr_new();
  if (!rr) return false;
  // The record needs its own copy of the owner because ldns_rr_free releases it, while the
  // question stays with the parsed query.
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(question)));
  ldns_rr_set_type(rr, type);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, kDnsAnswerTtl);
  ldns_rdf* data = ldns_rdf_new_frm_data(rdf_type, address.size(), address.data());
  if (!data || !ldns_rr_push_rdf(rr, data)) {
    // Until the push succeeds the record does not own data, so the two are freed separately;
    // afterwards freeing the record frees both.
    if (data) ldns_rdf_deep_free(data);
    ldns_rr_free(rr);
    return false;
  }
  if (!ldns_pkt_push_rr(resp, LDNS_SECTION_ANSWER, rr)) {
    ldns_rr_free(rr);
    return false;
  }
  return true;
}

}  // namespace

std::string normalise_dns_name(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return lower(text);
}

DnsFilter make_dns_filter(const std::vector<std::string>& excluded_domains, const std::string& cache_path, bool ipv6) {
  // The blocklist and the excluded address map keep their empty defaults here; until the map is
  // filled, excluded names get SERVFAIL.
  DnsFilter f;
  f.blocklist_path = cache_path + "/hosts_cache.txt";
  for (const auto& d : excluded_domains) f.excluded_domains.push_back(lower(d));
  f.ipv6 = ipv6;
  return f;
}

std::optional<std::vector<uint8_t>> answer_dns_query(FakeIpStore& store, const DnsFilter& filter,
                                                     std::span<const uint8_t> query) {
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, query.data(), query.size()) != LDNS_STATUS_OK) {
    if (parsed) ldns_pkt_free(parsed);
    return std::nullopt;
  }
  PktPtr q(parsed);
  const ldns_rr_list* questions = ldns_pkt_question(q.get());
  if (!questions || ldns_rr_list_rr_count(questions) == 0) return std::nullopt;
  const ldns_rr* question = ldns_rr_list_rr(questions, 0);

  char* owner_text = ldns_rdf2str(ldns_rr_owner(question));
  if (!owner_text) return std::nullopt;
  // ldns prints the name with a final dot, which would keep it from matching suffixes such as
  // .lan.
  const std::string name = normalise_dns_name(owner_text);
  std::free(owner_text);
  const ldns_rr_type qtype = ldns_rr_get_type(question);

  PktPtr resp(ldns_pkt_new());
  if (!resp) return std::nullopt;
  ldns_pkt_set_id(resp.get(), ldns_pkt_id(q.get()));
  ldns_pkt_set_qr(resp.get(), true);
  ldns_pkt_set_opcode(resp.get(), LDNS_PACKET_QUERY);
  ldns_pkt_set_aa(resp.get(), false);
  ldns_pkt_set_tc(resp.get(), false);
  // RD stays clear even when the query set it; RA below tells the client that recursion is on
  // offer.
  ldns_pkt_set_rd(resp.get(), false);
  ldns_pkt_set_ad(resp.get(), false);
  ldns_pkt_set_cd(resp.get(), false);
  ldns_pkt_set_ra(resp.get(), true);
  ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_NOERROR);
  ldns_rr* question_copy = ldns_rr_clone(question);
  if (!question_copy || !ldns_pkt_push_rr(resp.get(), LDNS_SECTION_QUESTION, question_copy)) {
    if (question_copy) ldns_rr_free(question_copy);
    return std::nullopt;
  }

  // Goes false only when a record could not be added. A reply without records is still valid: an
  // MX query for an ordinary name ends as NOERROR with an empty answer.
  bool ok = true;
  const bool excluded = std::any_of(filter.excluded_domains.begin(), filter.excluded_domains.end(),
                                    [&](const std::string& d) { return within_domain(name, d); });
  if (excluded) {
    // Looked up by the full name, not by the entry that matched: with only example.org resolved,
    // shop.example.org still gets SERVFAIL.
    std::optional<Ipv4Address> real =
        filter.excluded_addresses ? filter.excluded_addresses->get(name) : std::nullopt;
    if (real) {
      QV_INFO(kDnsTarget, fmt::format("Excluded domain {} -> real IP {} (bypass)", name, real->to_string()));
      if (qtype == LDNS_RR_TYPE_A) ok = add_answer(resp.get(), question, LDNS_RR_TYPE_A, LDNS_RDF_TYPE_A, real->octets);
    } else {
      QV_INFO(kDnsTarget, fmt::format("Excluded domain {} not yet resolved via public DNS, ServFail (transient)", name));
      // SERVFAIL leaves room for a later retry, whereas NXDOMAIN would say that the name does not
      // exist.
      ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_SERVFAIL);
    }
  } else if (std::any_of(filter.local_suffixes.begin(), filter.local_suffixes.end(),
                         [&](const std::string& s) { return ends_with(name, s); }) ||
             filter.blocklist->contains(name)) {
    QV_DEBUG(kDnsTarget, "DNS: Blocked", {"domain", name});
    ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_NXDOMAIN);
  } else if (qtype == LDNS_RR_TYPE_A) {
    bool hit = false;
    const Ipv4Address a = store.assign_v4(name, &hit);
    if (hit)
      QV_DEBUG(kDnsTarget, "Cache hit: IP already assigned", {"host", name}, {"ip", a.to_string()});
    else
      QV_DEBUG(kDnsTarget, "Assigned new fake IP", {"host", name}, {"ip", a.to_string()});
    ok = add_answer(resp.get(), question, LDNS_RR_TYPE_A, LDNS_RDF_TYPE_A, a.octets);
  } else if (qtype == LDNS_RR_TYPE_AAAA && filter.ipv6) {
    const Ipv6Address a = store.assign_v6(name);
    ok = add_answer(resp.get(), question, LDNS_RR_TYPE_AAAA, LDNS_RDF_TYPE_AAAA, a.octets);
  }
  if (!ok) return std::nullopt;

  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, resp.get(), &size) != LDNS_STATUS_OK || !wire) {
    std::free(wire);
    return std::nullopt;
  }
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

void answer_dns_queries(FakeIpStore& store, const DnsFilter& filter, vastrel::UdpSocket& socket,
                        vastrel::Instant now) {
  while (auto d = socket.udp_socket_recv(now)) {
    const vastrel::UdpMetadata meta = d->header;
    std::optional<std::vector<uint8_t>> reply = answer_dns_query(store, filter, d->payload);
    // A datagram without a reply is skipped and the loop goes on, so those queued behind it are
    // still answered.
    if (!reply) continue;
    (void)socket.send_slice(*reply, meta);
  }
}

}  // namespace qv::client
