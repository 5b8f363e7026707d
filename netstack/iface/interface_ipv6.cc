/*
 * Walks a received IPv6 packet along its chain of headers until a transport is found, then hands
 * the payload to the TCP, UDP or ICMPv6 handler. A hop-by-hop header is handled first, then the
 * destination is tested, then a loop passes over routing and destination options headers and joins
 * fragments. Two local values, the next protocol and the remaining payload, move forward together
 * at each step, while the received header stays unchanged for use in error messages. Those errors
 * are sent through param_problem, with addresses chosen by icmpv6_reply.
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

const Ipv6Address kAllNodesV6 = Ipv6Address::from_groups({0xff02, 0, 0, 0, 0, 0, 0, 1});

}  // namespace

void Interface::process_ipv6(std::span<const std::uint8_t> bytes, QueueDevice& device, SocketSet& sockets) {
  auto packet = Ipv6Packet::new_checked(bytes);
  if (!packet) {
    QV_TRACE(kTarget, "iface: malformed Ipv6Packet::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  auto parsed = Ipv6Repr::parse(*packet);
  if (!parsed) {
    QV_TRACE(kTarget, "iface: malformed Ipv6Repr::parse(ipv6_packet)");
    ++stats_.rx_malformed;
    return;
  }
  const Ipv6Repr received = *parsed;
  if (received.src_addr.is_unspecified() || received.src_addr.is_multicast()) {
    QV_DEBUG(kTarget, "non-unicast source address");
    ++stats_.rx_bad_source;
    return;
  }

  const std::span<const std::uint8_t> ip_payload = packet->payload();
  auto param_problem = [&](Icmpv6ParamProblem code) {
    Icmpv6Repr icmp;
    icmp.kind = Icmpv6Repr::Kind::ParamProblem;
    icmp.reason = std::uint8_t(code);
    icmp.pointer = kIpv6HeaderLen;
    icmp.header = received;
    // The quote starts right after the fixed header, extension headers included, so the
    // next-header field of the quoted header still describes the first quoted byte. For a
    // reassembled packet it holds the bytes of the fragment that arrived last, not the whole.
    icmp.data = ip_payload.first(std::min(ip_payload.size(), kIcmpv6MaxQuote));
    // The source was found to be neither unspecified nor multicast above, so an error has a single
    // host to go to.
    dispatch_ip(device, icmpv6_reply(received, icmp));
  };
  // An option this end does not know says by its type whether the packet
  // goes and whether the sender hears why; true when it goes.
  auto unknown_option_drops = [&](const Ipv6OptionRepr& opt) {
    const Ipv6OptionFailure action = opt.failure_action();
    if (action == Ipv6OptionFailure::Skip) return false;
    // Options from a destination options header are counted here too, since the loop below uses
    // the same lambda.
    ++stats_.rx_hop_by_hop_discarded;
    // DiscardSendAll answers even a packet sent to a group; DiscardSendUnicast stays silent for
    // one. Any other action that reaches this point drops the packet without a word.
    if (action == Ipv6OptionFailure::DiscardSendAll ||
        (action == Ipv6OptionFailure::DiscardSendUnicast && !received.dst_addr.is_multicast())) {
      param_problem(Icmpv6ParamProblem::UnrecognizedOption);
    }
    return true;
  };

  IpProtocol next = received.next_header;
  std::span<const std::uint8_t> payload = ip_payload;
  // This header is looked for only in first place. A later one stops the chain loop and ends in
  // the default case of the switch as an unrecognized header.
  if (next == IpProtocol::HopByHop) {
    auto ext = Ipv6ExtHeader::new_checked(payload);
    if (!ext) {
      QV_TRACE(kTarget, "iface: malformed Ipv6ExtHeader::new_checked(ip_payload)");
      ++stats_.rx_malformed;
      return;
    }
    auto ext_repr = Ipv6ExtHeaderRepr::parse(*ext);
    if (!ext_repr) {
      QV_TRACE(kTarget, "iface: malformed Ipv6ExtHeaderRepr::parse(&ext_hdr)");
      ++stats_.rx_malformed;
      return;
    }
    auto hbh = Ipv6HopByHopRepr::parse(ext_repr->data);
    if (!hbh) {
      QV_TRACE(kTarget, "iface: malformed Ipv6HopByHopRepr::parse(&hbh_hdr)");
      ++stats_.rx_malformed;
      return;
    }
    for (const Ipv6OptionRepr& opt : hbh->view()) {
      // The first option that demands a drop ends the packet; options of a known kind need no
      // action here.
      if (opt.kind == Ipv6OptionKind::Unknown && unknown_option_drops(opt)) return;
    }
    next = ext->next_header();
    payload = ext->payload();
  }

  // The hop-by-hop options were judged before this test, so an unknown one can drop and answer a
  // packet that is not for this interface.
  if (!any_ip_) {
    const Ipv6Address dst = received.dst_addr;
    bool accepted = dst == kAllNodesV6 || dst == Ipv6Address::loopback();
    for (const IpCidr& c : addrs_.view()) {
      if (!c.is_v6()) continue;
      const Ipv6Address& own = c.v6().address;
      if (own == dst) accepted = true;
      // Only the last two bytes are compared, and the solicited-node group of an address shares
      // them: for own fe80::1234 the group ff02::1:ff00:1234 also ends in 12 34. Loopback is left
      // out because its ending, 00 01, is such a common one.
      if (own != Ipv6Address::loopback() && own.octets[14] == dst.octets[14] && own.octets[15] == dst.octets[15])
        accepted = true;
    }
    if (!accepted) {
      reject_destination(dst);
      return;
    }
  }

  // The rest of the chain: routing and destination options headers are
  // passed over once checked, a fragment waits for the rest of its packet;
  // what follows is the transport.
  bool reassembled = false;
  // Each round takes one header off the front of the payload. Reassembly is the one step that can
  // lengthen it, and it runs at most once, so the loop ends.
  for (;;) {
    if (next == IpProtocol::Ipv6Route || next == IpProtocol::Ipv6Opts) {
      auto ext = Ipv6ExtHeader::new_checked(payload);
      if (!ext) {
        QV_TRACE(kTarget, "iface: malformed Ipv6ExtHeader::new_checked(payload)");
        ++stats_.rx_malformed;
        return;
      }
      const std::span<const std::uint8_t> data = ext->data();
      // The data begins after the next-header and length bytes, which puts the routing type at
      // index 0 and the segments left at index 1.
      if (next == IpProtocol::Ipv6Route) {
        // Segments left: a hop still to visit, and this end forwards nothing.
        if (data[1] != 0) {
          QV_DEBUG(kTarget, "routing header with segments left");
          ++stats_.rx_malformed;
          return;
        }
      } else {
        // Pad1 is a lone byte without a length; other options are a type, a length and that many
        // bytes. A length of 4 therefore moves i by 6.
        for (std::size_t i = 0; i < data.size();) {
          const std::uint8_t type = data[i];
          if (type == kIpv6OptPad1) {
            ++i;
            continue;
          }
          // The first test must come before the second, which reads the length byte. With 6 bytes
          // of data and i at 4, a length of 1 would end at 7 and is malformed.
          if (i + 2 > data.size() || i + 2 + data[i + 1] > data.size()) {
            ++stats_.rx_malformed;
            return;
          }
          i += 2 + data[i + 1];
          if (type == kIpv6OptPadN) continue;
          Ipv6OptionRepr opt;
          // The type alone decides what happens to the packet, so the option's data is not kept.
          // Everything but padding counts as unknown here.
          opt.type = type;
          if (unknown_option_drops(opt)) return;
        }
      }
      next = ext->next_header();
      payload = ext->payload();
      continue;
    }
    if (next == IpProtocol::Ipv6Frag) {
      // One fragment header per packet: the reassembled bytes live in the
      // buffer a second one would be put together in.
      if (reassembled) {
        ++stats_.rx_malformed;
        return;
      }
      reassembled = true;
      // A mark speaks for one packet's bytes, not for a reassembled whole.
      rx_checksum_verified_ = false;
      IpProtocol inner = IpProtocol::Ipv6NoNxt;
      auto whole = reassemble_ipv6(received, payload, inner);
      if (!whole) return;
      // The walk goes on inside the joined bytes, which may begin with further extension headers,
      // such as destination options in front of UDP.
      next = inner;
      payload = *whole;
      continue;
    }
    break;
  }

  // The handlers get a copy that reads as if the transport followed the fixed header directly. The
  // original is left alone because param_problem still quotes it.
  Ipv6Repr repr = received;
  repr.next_header = next;
  repr.payload_len = payload.size();
  switch (next) {
    case IpProtocol::Tcp: process_tcp(IpRepr(repr), payload, device, sockets); return;
    case IpProtocol::Udp: process_udp(IpRepr(repr), payload, device, sockets); return;
    case IpProtocol::Icmpv6: process_icmpv6(repr, payload, sockets); return;
    default:
      ++stats_.rx_unrecognized_protocol;
      param_problem(Icmpv6ParamProblem::UnrecognizedNxtHdr);
      return;
  }
}

void Interface::process_icmpv6(const Ipv6Repr& ip, std::span<const std::uint8_t> payload, SocketSet& sockets) {
  auto packet = Icmpv6Packet::new_checked(payload);
  if (!packet) {
    QV_TRACE(kTargetIcmp, "iface: malformed Icmpv6Packet::new_checked(ip_payload)");
    ++stats_.rx_malformed;
    return;
  }
  const IpAddress src(ip.src_addr), dst(ip.dst_addr);
  // The ICMPv6 checksum covers a pseudo-header with both addresses, so the parser needs them,
  // unlike its ICMPv4 counterpart.
  auto repr = Icmpv6Repr::parse(src, dst, *packet, caps_.checksum);
  if (!repr) {
    QV_TRACE(kTargetIcmp,
             "iface: malformed Icmpv6Repr::parse(&ip_repr.src_addr, &ip_repr.dst_addr, &icmp_packet,\n"
             "&self.caps.checksum,)");
    ++stats_.rx_malformed;
    return;
  }
  bool claimed = false;
  // As with ICMPv4, each accepting socket gets the message, not just the first.
  for (std::size_t i = 0; i < sockets.slot_count(); ++i) {
    Socket* s = sockets.slot(i);
    IcmpSocket* icmp = s ? std::get_if<IcmpSocket>(s) : nullptr;
    if (!icmp || !icmp->accepts_v6(dst, *repr)) continue;
    claimed = true;
    icmp->process_v6(now_, src, dst, *repr, caps_.checksum);
  }
  if (!claimed) ++stats_.rx_icmp_unclaimed;
}

IpPacketOut Interface::icmpv6_reply(const Ipv6Repr& received, const Icmpv6Repr& icmp) const {
  // A group or the unspecified address cannot be a source, so one is picked to suit the sender.
  // Otherwise the reply comes from the address the packet was sent to.
  const Ipv6Address src = received.dst_addr.is_multicast() || received.dst_addr.is_unspecified()
                              ? get_source_address_ipv6(received.src_addr)
                              : received.dst_addr;
  return IpPacketOut{Ipv6Repr{src, received.src_addr, IpProtocol::Icmpv6, icmpv6_buffer_len(icmp), kDefaultHopLimit},
                     icmp};
}
}  // namespace vastrel
