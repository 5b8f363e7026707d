#pragma once
// A one-query DNS client over a kernel UDP socket, for the excluded domains:
// their real address comes from a public resolver outside the tunnel.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/rt/timings.h"
#include "netstack/wire/ip.h"

namespace qv::client {

inline constexpr std::string_view kPublicResolver = "1.1.1.1:53";
inline constexpr size_t kPublicDnsReceiveBuffer = 512;

struct PublicDnsTimings {
  rt::Millis answer{5'000};  // from the send to an accepted reply
};

// The first A record of the reply. Every failure is logged at WARN and gives
// nothing. Only a response with the query's (random) id and the same question
// is accepted; other datagrams are ignored until the time-out.
std::optional<vastrel::Ipv4Address> resolve_via_public_dns(std::string_view domain,
                                                           std::string_view resolver = kPublicResolver,
                                                           PublicDnsTimings timings = {});

// How one received datagram is taken.
enum class ReplyVerdict { Ignore, Malformed, NoARecord, Address };
struct ReplyReading {
  ReplyVerdict verdict = ReplyVerdict::Ignore;
  std::string error;  // Malformed: the reader's text
  vastrel::Ipv4Address address;
};
// `domain` is the name as asked (text).
ReplyReading read_public_dns_reply(std::span<const uint8_t> datagram, uint16_t id, std::string_view domain);

}  // namespace qv::client
