/*
 * Takes a received IPv4 packet from header checks through reassembly and destination filtering to
 * the TCP, UDP or ICMP handler, and builds the ICMPv4 messages that go back. Each stage either
 * passes the packet on or ends it there. The order matters: fragments are joined before the
 * destination is tested, and the transport handlers see only the joined bytes. Errors pass through
 * send_icmpv4_error, which cuts the quote and leaves to icmpv4_reply whether an answer may be sent
 * and from which address.
 */
#include "netstack/iface/interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "netstack/iface/interface_detail.h"
#include "tools/log/log.h"

namespace vastrel {

using namespace iface_detail;
namespace {

const Ipv4Address kAllHostsV4 = Ipv4Address::from_u32(0xE0000001);  // 224.0.0.1

}  // namespace

void Interface::process_ipv4(std::span<const std::uint8_t> bytes, QueueDevice& device, SocketSet& sockets) {
  auto packet = Ipv4Packet::new_checked(bytes);
  if (!packet) {
    QV_TRACE(kTarget, "iface: malformed Ipv4Packet::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  auto parsed = Ipv4Repr::parse(*packet, caps_.checksum);
  if (!parsed) {
    QV_TRACE(kTarget, "iface: malformed Ipv4Repr::parse(ipv4_packet, &self.caps.checksum)");
    ++stats_.rx_malformed;
    return;
  }
  Ipv4Repr repr = *parsed;
  if (!is_unicast_v4(repr.src_addr) && !repr.src_addr.is_unspecified()) {
    QV_DEBUG(kTarget, "non-unicast or unspecified source address");
    ++stats_.rx_bad_source;
    return;
  }

  std::span<const std::uint8_t> payload = packet->payload();
  if (packet->more_frags() || packet->frag_offset() != 0) {
    // A mark speaks for one packet's bytes, not for a reassembled whole.
    rx_checksum_verified_ = false;
    auto whole = reassemble(*packet);
    if (!whole) return;
    payload = *whole;
    // The parsed length covered one fragment. With fragments of 1480 and 520 bytes the handlers
    // now see 2000.
    repr.payload_len = payload.size();
  }

  if (!any_ip_) {
    const Ipv4Address dst = repr.dst_addr;
    // Besides the own addresses, only the all-hosts group and subnet broadcasts get in. With
    // any_ip_ set the whole test is skipped.
    bool accepted = dst == kAllHostsV4 || is_subnet_broadcast_v4(dst);
    for (const IpCidr& c : addrs_.view())
      if (c.is_v4() && c.v4().address == dst) accepted = true;
    if (!accepted) {
      reject_destination(dst);
      return;
    }
  }

  switch (repr.next_header) {
    case IpProtocol::Tcp: process_tcp(IpRepr(repr), payload, device, sockets); return;
    case IpProtocol::Udp: process_udp(IpRepr(repr), payload, device, sockets); return;
    case IpProtocol::Icmp: process_icmpv4(repr, payload, sockets); return;
    default:
      ++stats_.rx_unrecognized_protocol;
      send_icmpv4_error(device, Icmpv4DstUnreachable::ProtoUnreachable, repr, payload);
      return;
  }
}

void Interface::process_icmpv4(const Ipv4Repr& ip, std::span<const std::uint8_t> payload, SocketSet& sockets) {
  auto packet = Icmpv4Packet::new_checked(payload);
  if (!packet) {
    QV_TRACE(kTargetIcmp, "iface: malformed Icmpv4Packet::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  auto repr = Icmpv4Repr::parse(*packet, caps_.checksum);
  if (!repr) {
    QV_TRACE(kTargetIcmp, "iface: malformed Icmpv4Repr::parse(&icmp_packet, &self.caps.checksum)");
    ++stats_.rx_malformed;
    return;
  }
  const IpAddress src(ip.src_addr), dst(ip.dst_addr);
  bool claimed = false;
  // The scan does not stop at the first match: each ICMP socket that accepts the message gets it.
  // Empty slots give null and are passed over.
  for (std::size_t i = 0; i < sockets.slot_count(); ++i) {
    Socket* s = sockets.slot(i);
    IcmpSocket* icmp = s ? std::get_if<IcmpSocket>(s) : nullptr;
    if (!icmp || !icmp->accepts_v4(dst, *repr)) continue;
    claimed = true;
    icmp->process_v4(now_, src, *repr, caps_.checksum);
  }
  // An unclaimed message is only counted; this method has no device to answer on.
  if (!claimed) ++stats_.rx_icmp_unclaimed;
}

void Interface::send_icmpv4_error(QueueDevice& device, Icmpv4DstUnreachable reason, const Ipv4Repr& received,
                                  std::span<const std::uint8_t> payload) {
  // The received header is quoted as it came (its total length included),
  // with the start of its payload. Receivers, our own parser among them, need
  // at least the 8 bytes that hold the transport ports.
  const auto quote = payload.first(std::min(payload.size(), kIcmpv4MaxQuote));
  if (quote.size() < kIcmpv4MinQuote) {
    QV_DEBUG(kTarget, "payload too short to quote in an ICMP error, no answer");
    ++stats_.tx_icmp_error_short_quote;
    return;
  }
  const Icmpv4Repr icmp = Icmpv4Repr::dst_unreachable(reason, received, quote);
  // An empty reply means that the addresses forbid an answer, and nothing is sent.
  if (auto reply = icmpv4_reply(received, icmp)) dispatch_ip(device, std::move(*reply));
}

std::optional<IpPacketOut> Interface::icmpv4_reply(const Ipv4Repr& received, const Icmpv4Repr& icmp) const {
  if (!is_unicast_v4(received.src_addr)) return std::nullopt;
  const std::size_t len = icmp.buffer_len();
  // Answering from the address the sender used lets it match the reply to its own packet.
  if (is_unicast_v4(received.dst_addr))
    return IpPacketOut{Ipv4Repr{received.dst_addr, received.src_addr, IpProtocol::Icmp, len, kDefaultHopLimit}, icmp};
  // A broadcast address cannot be a source, so the first IPv4 address in addrs_ stands in. Only
  // echo replies get this far; an error about a broadcast packet ends in nullopt, which keeps one
  // broadcast from drawing errors from a whole subnet.
  if (is_subnet_broadcast_v4(received.dst_addr) && icmp.kind == Icmpv4Repr::Kind::EchoReply) {
    for (const IpCidr& c : addrs_.view())
      if (c.is_v4())
        return IpPacketOut{Ipv4Repr{c.v4().address, received.src_addr, IpProtocol::Icmp, len, kDefaultHopLimit},
                           icmp};
  }
  return std::nullopt;
}
}  // namespace vastrel
