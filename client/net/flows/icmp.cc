/*
 * Makes the ICMP traffic that the client answers with itself, without keeping any state between
 * calls. Two functions return complete IP packets, which the caller has to deliver, while the
 * socket variant reads and writes bare ICMP messages and leaves the IP header to the stack. An
 * echo reply is the request copied with its type and checksum changed, so identifier, sequence and
 * data come back untouched. In each path the checksum is written last, over a message whose
 * checksum field is zero.
 */
#include "client/net/flows/icmp.h"

#include <fmt/format.h>

#include "netstack/wire/checksum.h"
#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/ipv6.h"
#include "tools/log/log.h"

namespace qv::client {

using namespace vastrel;

namespace {

constexpr uint8_t kHopLimit = 64;
// Type, code, checksum, identifier and sequence: 1 + 1 + 2 + 2 + 2 bytes. Checking this length
// first also keeps the accesses to msg[0] to msg[3] in range.
constexpr size_t kEchoMinLen = 8;
constexpr uint8_t kIcmpv4EchoRequest = 8, kIcmpv4EchoReply = 0;
constexpr uint8_t kIcmpv6EchoRequest = 128, kIcmpv6EchoReply = 129;
// The fixed source of the checksum of replies made on an ICMP socket.
const IpAddress kLinkLocalSource = IpAddress(Ipv6Address::from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}));

void log_reply(bool v6, const IpAddress& to) {
  QV_INFO(kConnectionTarget, fmt::format("🏓 [ICMPv{}] Echo Reply -> {}", v6 ? 6 : 4, to.to_string()));
}

// Turns an echo request message into the reply in place (checksum left 0).
void flip_to_reply(std::span<uint8_t> msg, uint8_t reply_type) {
  // The checksum is defined over a message whose own field is zero, so the request's value must go
  // before the new sum is made. The caller has already checked the length.
  msg[0] = reply_type;
  msg[2] = msg[3] = 0;
}

}  // namespace

// The error travels from remote to client, but the datagram it quotes went from client to remote.
// The application's system finds the socket concerned by the quoted addresses and ports.
std::optional<std::vector<uint8_t>> build_icmp_error(const IpEndpoint& client, const IpEndpoint& remote) {
  if (client.addr.is_v4() != remote.addr.is_v4()) return std::nullopt;
  std::array<uint8_t, 8> udp{};
  write_u16_be(&udp[0], client.port);
  write_u16_be(&udp[2], remote.port);
  // The length covers the header alone, as no data is quoted. The checksum in the last two bytes
  // stays 0.
  write_u16_be(&udp[4], 8);

  if (client.addr.is_v4()) {
    const Ipv4Repr quoted{client.addr.v4(), remote.addr.v4(), IpProtocol::Udp, udp.size(), kHopLimit};
    const Icmpv4Repr icmp = Icmpv4Repr::dst_unreachable(Icmpv4DstUnreachable::PortUnreachable, quoted, udp);
    const Ipv4Repr outer{remote.addr.v4(), client.addr.v4(), IpProtocol::Icmp, icmp.buffer_len(), kHopLimit};
    // 20 bytes of outer header, then 8 of ICMP header, 20 of quoted IP header and 8 of UDP header:
    // 56 in all.
    std::vector<uint8_t> out(outer.buffer_len() + icmp.buffer_len());
    emit_ipv4_header(outer, out, ChecksumCapabilities{});
    emit_icmpv4(icmp, std::span(out).subspan(outer.buffer_len()), ChecksumCapabilities{});
    return out;
  }
  Icmpv6Repr icmp;
  icmp.kind = Icmpv6Repr::Kind::DstUnreachable;
  icmp.reason = uint8_t(Icmpv6DstUnreachable::PortUnreachable);
  icmp.header = Ipv6Repr{client.addr.v6(), remote.addr.v6(), IpProtocol::Udp, udp.size(), kHopLimit};
  icmp.data = udp;
  const Ipv6Repr outer{remote.addr.v6(), client.addr.v6(), IpProtocol::Icmpv6, icmpv6_buffer_len(icmp), kHopLimit};
  // 40 + 8 + 40 + 8 = 96 bytes, as both IPv6 headers take 40.
  std::vector<uint8_t> out(outer.buffer_len() + icmpv6_buffer_len(icmp));
  emit_ipv6_header(outer, out);
  // Unlike ICMPv4, the ICMPv6 checksum also covers the source and destination addresses, so the
  // outer pair is passed in, sender first.
  emit_icmpv6(icmp, remote.addr, client.addr, std::span(out).subspan(outer.buffer_len()), ChecksumCapabilities{});
  return out;
}

std::optional<std::vector<uint8_t>> build_echo_reply_packet(std::span<const uint8_t> packet) {
  // The version is read from the first byte below, so there has to be one.
  if (packet.empty()) return std::nullopt;
  if (packet[0] >> 4 == 4) {
    auto ip = Ipv4Packet::new_checked(packet);
    if (!ip || ip->next_header() != IpProtocol::Icmp) return std::nullopt;
    // A fragment holds only part of the message: its checksum cannot be made here.
    if (ip->more_frags() || ip->frag_offset() != 0) return std::nullopt;
    const Ipv4Address src = ip->src_addr(), dst = ip->dst_addr();
    // The pinged address becomes the reply's source, and a broadcast or multicast address must not
    // be used as one.
    if (!dst.is_unicast() || !src.is_unicast()) return std::nullopt;
    const std::span<const uint8_t> msg = ip->payload();
    if (msg.size() < kEchoMinLen || msg[0] != kIcmpv4EchoRequest) return std::nullopt;
    // Source and destination trade places, and the reply gets a fresh hop limit instead of what
    // was left of the request's.
    const Ipv4Repr outer{dst, src, IpProtocol::Icmp, msg.size(), kHopLimit};
    std::vector<uint8_t> out(outer.buffer_len() + msg.size());
    emit_ipv4_header(outer, out, ChecksumCapabilities{});
    std::span<uint8_t> reply = std::span(out).subspan(outer.buffer_len());
    std::copy(msg.begin(), msg.end(), reply.begin());
    flip_to_reply(reply, kIcmpv4EchoReply);
    // internet_checksum gives the plain sum, so it is inverted here. Summed again with this value
    // in place, the message gives 0xFFFF.
    write_u16_be(&reply[2], uint16_t(~internet_checksum(reply)));
    log_reply(false, src);
    return out;
  }
  if (packet[0] >> 4 == 6) {
    auto ip = Ipv6Packet::new_checked(packet);
    // ICMPv6 has to follow the fixed header directly; a packet with a fragment or other extension
    // header in between gets no reply.
    if (!ip || ip->next_header() != IpProtocol::Icmpv6) return std::nullopt;
    const Ipv6Address src = ip->src_addr(), dst = ip->dst_addr();
    if (!dst.is_unicast() || !src.is_unicast()) return std::nullopt;
    const std::span<const uint8_t> msg = ip->payload();
    if (msg.size() < kEchoMinLen || msg[0] != kIcmpv6EchoRequest) return std::nullopt;
    const Ipv6Repr outer{dst, src, IpProtocol::Icmpv6, msg.size(), kHopLimit};
    std::vector<uint8_t> out(outer.buffer_len() + msg.size());
    emit_ipv6_header(outer, out);
    std::span<uint8_t> reply = std::span(out).subspan(outer.buffer_len());
    std::copy(msg.begin(), msg.end(), reply.begin());
    flip_to_reply(reply, kIcmpv6EchoReply);
    // The addresses are given in the reply's direction: dst, the pinged address, is now the
    // sender.
    write_u16_be(&reply[2], transport_checksum(IpAddress(dst), IpAddress(src), IpProtocol::Icmpv6, reply));
    log_reply(true, IpAddress(src));
    return out;
  }
  return std::nullopt;
}

void serve_icmp_echo(IcmpSocket& socket, Instant now) {
  while (socket.can_recv()) {
    auto got = socket.recv(now);
    if (!got) return;
    const IpAddress from = got->header;
    // A copy of its own, because the message is changed in place and then handed back to the same
    // socket for sending.
    std::vector<uint8_t> msg(got->payload.begin(), got->payload.end());
    // Short messages and other types are taken off the queue and dropped, so they cannot hold up
    // the requests behind them.
    if (msg.size() < kEchoMinLen) continue;
    if (from.is_v4()) {
      if (msg[0] != kIcmpv4EchoRequest) continue;
      flip_to_reply(msg, kIcmpv4EchoReply);
      write_u16_be(&msg[2], uint16_t(~internet_checksum(msg)));
    } else {
      if (msg[0] != kIcmpv6EchoRequest) continue;
      flip_to_reply(msg, kIcmpv6EchoReply);
      write_u16_be(&msg[2], transport_checksum(kLinkLocalSource, from, IpProtocol::Icmpv6, msg));
    }
    (void)socket.icmp_socket_send(msg, from);
    log_reply(from.is_v6(), from);
  }
}

}  // namespace qv::client
