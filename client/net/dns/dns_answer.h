#pragma once
// DNS inside the client: every query that reaches the stack's port-53 socket
// is answered here and never forwarded. Excluded domains get their real
// address, local and blocked names NXDOMAIN, everything else a fake address.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/net/concurrent_map.h"
#include "client/net/dns/fake_ip_store.h"
#include "netstack/dgram/udp_socket.h"

namespace qv::client {

inline constexpr uint32_t kDnsAnswerTtl = 60;

// Excluded domain (lower case) -> its real IPv4 address; filled by the task
// that resolves excluded domains outside the tunnel.
using ExcludedAddressMap = ConcurrentMap<std::string, vastrel::Ipv4Address>;

// Blocked names (lower case), from the blocklist cache.
using Blocklist = std::unordered_set<std::string>;

struct DnsFilter {
  std::vector<std::string> local_suffixes{".lan", ".local", ".home", ".arpa"};
  std::string blocklist_path;
  // Shared with the engine that loaded it; never null.
  std::shared_ptr<const Blocklist> blocklist = std::make_shared<const Blocklist>();
  std::vector<std::string> excluded_domains;
  std::shared_ptr<ExcludedAddressMap> excluded_addresses = std::make_shared<ExcludedAddressMap>();
  bool ipv6 = false;
};

// The filter for an engine run: excluded domains lower-cased, the blocklist
// cache path under `cache_path`.
DnsFilter make_dns_filter(const std::vector<std::string>& excluded_domains, const std::string& cache_path, bool ipv6);

// Lower case, every trailing dot removed.
std::string normalise_dns_name(std::string_view text);

// The response to one query message; nothing when the message does not parse,
// holds no question, or the response cannot be written.
std::optional<std::vector<uint8_t>> answer_dns_query(FakeIpStore& store, const DnsFilter& filter,
                                                     std::span<const uint8_t> query);

// Answers every datagram waiting on the port-53 socket, back to its source.
void answer_dns_queries(FakeIpStore& store, const DnsFilter& filter, vastrel::UdpSocket& socket,
                        vastrel::Instant now);

}  // namespace qv::client
