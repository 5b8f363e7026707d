/*
 * Finds a domain's IPv4 address with a single UDP query, blocking the calling thread. The name is
 * parsed, ldns encodes a query under a random id, and a connected socket sends it; a loop then
 * waits for datagrams until a fixed deadline. Each datagram goes to read_public_dns_reply, whose
 * verdict either keeps the loop waiting or ends the lookup with an address or a warning. No state
 * outlives a call.
 */
#include "client/net/dns/public_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>

#include <fmt/format.h>

#include "base/random.h"
#include "client/net/dns/fake_ip_store.h"
#include "tools/log/log.h"

// After the C++ headers: ldns defines bool and false for C.
#include <ldns/ldns.h>

namespace qv::client {

namespace {

struct PublicDnsPktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PublicDnsPktPtr = std::unique_ptr<ldns_pkt, PublicDnsPktFree>;
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

// Owns one descriptor. A failed socket() leaves -1 here, which the destructor skips; copying is
// deleted because a second owner would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void warn(std::string text) { QV_WARN(kDnsTarget, std::move(text)); }

std::optional<sockaddr_in> parse_endpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow; 65536 to 99999 are
  // turned down by the range check below.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (port > 65535 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

// ldns checks the name: an empty label or one over 63 octets comes back as its error text. On
// success the caller owns the rdf.
std::expected<RdfPtr, std::string> parse_name(std::string_view domain) {
  ldns_rdf* rdf = nullptr;
  const std::string text(domain);
  const ldns_status st = ldns_str2rdf_dname(&rdf, text.c_str());
  if (st != LDNS_STATUS_OK || rdf == nullptr) {
    if (rdf) ldns_rdf_deep_free(rdf);
    return std::unexpected(std::string(ldns_get_errorstr_by_id(st)));
  }
  return RdfPtr(rdf);
}

}  // namespace

ReplyReading read_public_dns_reply(std::span<const uint8_t> datagram, uint16_t id, std::string_view domain) {
  ReplyReading r;
  // Not an answer to this query: a late reply to an earlier one, or a guess.
  if (datagram.size() < 2 || (uint16_t(datagram[0]) << 8 | datagram[1]) != id) return r;
  ldns_pkt* parsed = nullptr;
  const ldns_status st = ldns_wire2pkt(&parsed, datagram.data(), datagram.size());
  if (st != LDNS_STATUS_OK || parsed == nullptr) {
    if (parsed) ldns_pkt_free(parsed);
    r.verdict = ReplyVerdict::Malformed;
    r.error = ldns_get_errorstr_by_id(st);
    return r;
  }
  PublicDnsPktPtr pkt(parsed);
  auto name = parse_name(domain);
  if (!name || !ldns_pkt_qr(pkt.get())) return r;
  const ldns_rr_list* qs = ldns_pkt_question(pkt.get());
  if (!qs || ldns_rr_list_rr_count(qs) == 0) return r;
  const ldns_rr* q = ldns_rr_list_rr(qs, 0);
  if (ldns_rr_get_type(q) != LDNS_RR_TYPE_A || ldns_rr_get_class(q) != LDNS_RR_CLASS_IN ||
      ldns_dname_compare(ldns_rr_owner(q), name->get()) != 0) {
    return r;
  }
  // The first A record, whatever its owner: CNAMEs may come first.
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) == 0) continue;
    const ldns_rdf* data = ldns_rr_rdf(rr, 0);
    if (ldns_rdf_size(data) != 4) continue;
    r.verdict = ReplyVerdict::Address;
    std::memcpy(r.address.octets.data(), ldns_rdf_data(data), 4);
    return r;
  }
  r.verdict = ReplyVerdict::NoARecord;
  return r;
}

std::optional<vastrel::Ipv4Address> resolve_via_public_dns(std::string_view domain, std::string_view resolver,
                                                           PublicDnsTimings timings) {
  auto name = parse_name(domain);
  if (!name) {
    warn(fmt::format("resolve_via_public_dns: invalid domain name {}: {}", domain, name.error()));
    return std::nullopt;
  }
  uint16_t id = 0;
  fill_random(std::span(reinterpret_cast<uint8_t*>(&id), sizeof id));
  std::vector<uint8_t> query;
  {
    // The query packet takes over the name it is given and frees it with itself, so it gets a
    // clone and name keeps its own.
    ldns_rdf* owner = ldns_rdf_clone(name->get());
    PublicDnsPktPtr q(owner ? ldns_pkt_query_new(owner, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD) : nullptr);
    uint8_t* wire = nullptr;
    size_t size = 0;
    if (q) ldns_pkt_set_id(q.get(), id);
    if (!q || ldns_pkt2wire(&wire, q.get(), &size) != LDNS_STATUS_OK || wire == nullptr) {
      std::free(wire);
      warn(fmt::format("resolve_via_public_dns: failed to encode query for {}", domain));
      return std::nullopt;
    }
    query.assign(wire, wire + size);
    std::free(wire);
  }

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (sock.get() < 0 || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    warn(fmt::format("resolve_via_public_dns: bind failed for {}: {}", domain, std::strerror(errno)));
    return std::nullopt;
  }
  const auto to = parse_endpoint(resolver);
  // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel drops datagrams from
  // other addresses and ports.
  if (!to || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
    warn(fmt::format("resolve_via_public_dns: failed to reach public resolver {} for {}", resolver, domain));
    return std::nullopt;
  }
  if (::send(sock.get(), query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
    warn(fmt::format("resolve_via_public_dns: send failed for {}", domain));
    return std::nullopt;
  }

  // One deadline for the whole wait: ignored datagrams and interrupted polls use up the same time
  // instead of starting it again.
  const auto deadline = std::chrono::steady_clock::now() + timings.answer;
  // The query carries no EDNS record, so a resolver keeps its UDP reply within 512 bytes.
  uint8_t buf[kPublicDnsReceiveBuffer];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{sock.get(), POLLIN, 0};
    // poll takes a negative time-out as no limit, so it is called only with at least 1 ms left;
    // 0.4 ms truncates to 0 and counts as expired.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = ready > 0 ? ::recv(sock.get(), buf, sizeof buf, 0) : -1;
    if (n < 0) {
      warn(fmt::format("resolve_via_public_dns: no response (timeout) for {}", domain));
      return std::nullopt;
    }
    const ReplyReading r = read_public_dns_reply(std::span(buf, static_cast<size_t>(n)), id, domain);
    switch (r.verdict) {
      case ReplyVerdict::Ignore:
        continue;
      case ReplyVerdict::Malformed:
        warn(fmt::format("resolve_via_public_dns: malformed response for {}: {}", domain, r.error));
        return std::nullopt;
      case ReplyVerdict::NoARecord:
        warn(fmt::format("resolve_via_public_dns: no A record in response for {}", domain));
        return std::nullopt;
      case ReplyVerdict::Address:
        return r.address;
    }
  }
}

}  // namespace qv::client
