#pragma once
// ICMP never enters the tunnel: echo requests sent into the adapter are
// answered inside the client, and UDP flows that get no answer are told
// "port unreachable" so that the application fails fast.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "netstack/dgram/icmp_socket.h"
#include "netstack/socket/context.h"

namespace qv::client {

inline constexpr std::string_view kConnectionTarget = "quillvane_client::net::connection";

// A complete IP packet remote -> client: destination unreachable, port
// unreachable, quoting a UDP header client -> remote. Nothing for mixed
// address families.
std::optional<std::vector<uint8_t>> build_icmp_error(const vastrel::IpEndpoint& client,
                                                     const vastrel::IpEndpoint& remote);

// For an IP packet from the adapter that is an echo request (ICMPv4 type 8 or
// ICMPv6 type 128, at least 8 bytes, not a fragment, to a unicast address):
// the complete echo reply from the pinged address, with the request's
// identifier, sequence and data, checksums over the reply's own addresses.
std::optional<std::vector<uint8_t>> build_echo_reply_packet(std::span<const uint8_t> ip_packet);

// Answers the echo requests waiting on one of the stack's ICMP sockets.
void serve_icmp_echo(vastrel::IcmpSocket& socket, vastrel::Instant now);

}  // namespace qv::client
