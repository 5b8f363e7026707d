/*
 * Answers DNS queries on a loopback UDP socket with whatever datagrams a caller's script returns.
 * The constructor binds the socket and starts one thread, which receives a query, stores it under
 * the mutex and then runs the script. The reply builders are free functions that a script can
 * call: one builds a parsable packet through ldns, the other a truncated one by hand. The script
 * runs on the server thread, so state it shares with a test needs its own synchronisation.
 */
#include "testing/dns/fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

// After the C++ headers: ldns defines bool and false for C.
#include <ldns/ldns.h>

namespace qv::testing {

FakeDnsServer::FakeDnsServer(Script script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("fake DNS server: cannot bind");
  // The bind left the port at 0, so the kernel chose one; reading the address back is the only way
  // to learn it.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  // The thread leaves its loop at the next poll timeout, within about 20 ms when idle. The socket
  // is closed after the join, so the loop never polls a closed descriptor.
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::string FakeDnsServer::endpoint() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<Datagram> FakeDnsServer::queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

void FakeDnsServer::serve() {
  uint8_t buf[4096];
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    Datagram q(buf, buf + n);
    {
      // Stored before the script runs, so a test that has received a reply finds its query in
      // queries(). The lock is released before the script is called.
      std::lock_guard lk(mu_);
      queries_.push_back(q);
    }
    for (const Datagram& d : script_(q))
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Big-endian, as on the wire: bytes 0x12 0x34 give 0x1234. A datagram shorter than two bytes gives
// 0.
uint16_t query_id(const Datagram& query) {
  return query.size() < 2 ? 0 : static_cast<uint16_t>(query[0] << 8 | query[1]);
}

Datagram dns_reply(const Datagram& query, const ReplyOptions& o) {
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, query.data(), query.size()) != LDNS_STATUS_OK) throw std::runtime_error("bad query");
  ldns_pkt* r = ldns_pkt_new();
  ldns_pkt_set_id(r, o.id.value_or(ldns_pkt_id(q)));
  ldns_pkt_set_qr(r, o.qr);
  ldns_pkt_set_rd(r, true);
  ldns_pkt_set_ra(r, true);
  const ldns_rr* asked = ldns_rr_list_rr(ldns_pkt_question(q), 0);
  // Cloned because each packet frees its own records at the end; sharing one would free it twice.
  ldns_rr* question = ldns_rr_clone(asked);
  if (o.question) {
    ldns_rdf* owner = ldns_dname_new_frm_str(o.question->c_str());
    // Setting an owner does not release the old name, so that is freed first.
    ldns_rdf_deep_free(ldns_rr_owner(question));
    ldns_rr_set_owner(question, owner);
  }
  ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, question);
  for (const std::string& text : o.answers) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK)
      throw std::runtime_error("bad record " + text);
    ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&wire, r, &size);
  Datagram out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(r);
  ldns_pkt_free(q);
  return out;
}

Datagram broken_reply(const Datagram& query) {
  // The header promises one question that never comes.
  Datagram d = {0, 0, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 7, 'e', 'x'};
  // The name's label claims 7 bytes and only 2 follow, so a parser runs off the end.
  d[0] = query.size() > 0 ? query[0] : 0;
  d[1] = query.size() > 1 ? query[1] : 0;
  return d;
}

}  // namespace qv::testing
