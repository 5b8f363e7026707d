/*
 * Moves packets from the sockets' send queues to the device's transmit queue during a poll. Each
 * round of egress() sends at most one pending fragment, then gives the sockets a turn each until
 * one is refused. A packet goes from its socket's dispatch to dispatch_to_device(), which may
 * refuse it, and on to dispatch_ip(), which writes it whole or starts fragmenting it. frag_
 * carries an unfinished packet across rounds and polls, and emitted_in_pass_ tells the loop that a
 * packet got through. Queued datagrams are removed only once accepted or found undeliverable, so a
 * refusal loses nothing.
 */
#include "netstack/iface/interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "netstack/iface/interface_detail.h"
#include "tools/log/log.h"

namespace vastrel {

using namespace iface_detail;
// Each length must match what emit_payload() writes for the same alternative, because
// dispatch_ip() sizes the output buffer from it. 1,472 octets of UDP data count as 1,480 with the
// UDP header.
std::size_t iface_detail::payload_len_of(const IpPacketOut& p) {
  return std::visit(Overloaded{[](const Icmpv4Repr& r) { return r.buffer_len(); },
                               [](const Icmpv6Repr& r) { return icmpv6_buffer_len(r); },
                               [](const UdpPayload& u) { return u.repr.buffer_len(u.payload.size()); },
                               [](const TcpRepr& t) { return t.buffer_len(); },
                               [](const HopByHopIcmpv6& h) { return h.options.header_len() + icmpv6_buffer_len(h.icmp); }},
                    p.payload);
}

bool Interface::egress(QueueDevice& device, SocketSet& sockets) {
  bool emitted_any = false;
  for (;;) {
    emitted_in_pass_ = false;
    // Fragment step: at most one fragment per round. A fragment counts for
    // the poll's result but does not keep the loop going; only a socket's
    // emission does, so the rest of a packet follows in later polls.
    if (frag_.packet_len != 0) {
      // A finished packet keeps packet_len non-zero until this reset, one round or poll after its
      // last fragment. Until then dispatch_to_device() still refuses another packet that needs
      // fragments.
      if (frag_.sent_bytes >= frag_.packet_len)
        frag_.reset();
      else if (device.has_tx_slot() && send_next_fragment(device))
        emitted_any = true;
    }

    // Socket pass, starting where the last one was refused.
    const std::size_t n = sockets.slot_count();
    // The modulo keeps a saved index valid if the slot count has shrunk, and n == 0 must not reach
    // it. With index 5 and 3 slots the order is 2, 0, 1.
    const std::size_t start = n ? next_egress_index_ % n : 0;
    bool exhausted = false;
    for (std::size_t k = 0; k < n && !exhausted; ++k) {
      const std::size_t i = (start + k) % n;
      Socket* s = sockets.slot(i);
      if (!s) continue;
      // Starts out as success, so a socket that matches no branch below does not end the pass.
      std::expected<void, DispatchError> r;
      if (auto* tcp = std::get_if<TcpSocket>(s)) {
        if (!tcp->tuple()) continue;
        const SocketContext cx = context();
        auto emit = [&](const IpRepr& ip, const TcpRepr& seg) {
          return dispatch_to_device(device, IpPacketOut{ip, seg});
        };
        r = tcp->tcp_dispatch(cx, emit);
      } else if (auto* udp = std::get_if<UdpSocket>(s)) {
        r = dispatch_udp(device, *udp);
      } else if (auto* icmp = std::get_if<IcmpSocket>(s)) {
        r = dispatch_icmp(device, *icmp);
      }
      // A refusal, whether from a full queue or a busy fragmenter, ends the pass. The refused
      // socket goes first next time, so lower slots cannot starve it.
      if (!r) {
        next_egress_index_ = i;
        exhausted = true;
      }
    }
    if (!exhausted) next_egress_index_ = 0;

    // Discards leave the flag unset, so a pass that only discards ends the poll even if more
    // datagrams are queued.
    if (!emitted_in_pass_) break;
    emitted_any = true;
  }
  return emitted_any;
}

std::expected<void, DispatchError> Interface::dispatch_udp(QueueDevice& device, UdpSocket& s) {
  // Only peeked here: the datagram must stay queued in case the device refuses it.
  std::optional<vastrel::Datagram<UdpMetadata>> p = s.peek_tx();
  if (!p) return {};
  const IpEndpoint& remote = p->header.endpoint;
  // The source is the datagram's own local address, else the socket's bound address, else one
  // selected for the destination.
  std::optional<IpAddress> src = p->header.local_address;
  if (!src) src = s.endpoint().addr;
  if (!src) {
    if (remote.addr.is_v4()) {
      if (auto a = get_source_address_ipv4(remote.addr.v4())) src = IpAddress(*a);
    } else {
      src = IpAddress(get_source_address_ipv6(remote.addr.v6()));
    }
  }
  // Also catches a source of the wrong family, such as a socket bound to an IPv4 address sending
  // to an IPv6 peer. The datagram is popped, since a retry would block those behind it.
  if (!src || src->version() != remote.addr.version()) {
    QV_TRACE(kTargetUdp, fmt::format("udp:{}:{}: cannot find suitable source address, dropping.",
                                     s.endpoint().to_string(), remote.to_string()));
    ++stats_.tx_dropped_no_source;
    s.pop_tx();
    return {};
  }
  QV_TRACE(kTargetUdp, fmt::format("udp:{}:{}: sending {} octets", s.endpoint().to_string(), remote.to_string(),
                                   p->payload.size()));
  IpPacketOut out{IpRepr::make(*src, remote.addr, IpProtocol::Udp, kUdpHeaderLen + p->payload.size(),
                               s.effective_hop_limit()),
                  UdpPayload{UdpRepr{s.endpoint().port, remote.port}, p->payload}};
  if (auto sent = dispatch_to_device(device, std::move(out)); !sent) return sent;
  s.pop_tx();
  return {};
}

std::expected<void, DispatchError> Interface::dispatch_icmp(QueueDevice& device, IcmpSocket& s) {
  std::optional<vastrel::Datagram<IpAddress>> p = s.peek_tx();
  if (!p) return {};
  const IpAddress dst = p->header;
  QV_TRACE(kTargetIcmp, fmt::format("icmp:{}: sending {} octets", dst.to_string(), p->payload.size()));
  // The sender's checksum is not verified, because emit_payload() writes the message anew under
  // the device's checksum settings.
  const ChecksumCapabilities unchecked = ChecksumCapabilities::ignored();
  // Reports success after dropping, so that the pass goes on to the next socket instead of
  // stopping here as for a refusal.
  auto malformed = [&]() -> std::expected<void, DispatchError> {
    QV_TRACE(kTargetIcmp, fmt::format("icmp:{}: malformed packet in queue, dropping", dst.to_string()));
    ++stats_.tx_dropped_malformed_icmp;
    s.pop_tx();
    return {};
  };
  std::optional<IpPacketOut> out;
  if (dst.is_v4()) {
    std::optional<Ipv4Address> src = get_source_address_ipv4(dst.v4());
    if (!src) {
      QV_TRACE(kTargetIcmp, fmt::format("icmp:{}: not find suitable source address, dropping", dst.to_string()));
      ++stats_.tx_dropped_no_source;
      s.pop_tx();
      return {};
    }
    auto packet = Icmpv4Packet::new_checked(p->payload);
    if (!packet) return malformed();
    auto repr = Icmpv4Repr::parse(*packet, unchecked);
    if (!repr) return malformed();
    out = IpPacketOut{Ipv4Repr{*src, dst.v4(), IpProtocol::Icmp, repr->buffer_len(), s.effective_hop_limit()},
                      *repr};
  } else {
    // Unlike the IPv4 lookup, this one yields an address in every case, so there is no drop for a
    // missing source.
    const IpAddress src(get_source_address_ipv6(dst.v6()));
    auto packet = Icmpv6Packet::new_checked(p->payload);
    if (!packet) return malformed();
    auto repr = Icmpv6Repr::parse(src, dst, *packet, unchecked);
    if (!repr) return malformed();
    out = IpPacketOut{Ipv6Repr{src.v6(), dst.v6(), IpProtocol::Icmpv6, repr->buffer_len(), s.effective_hop_limit()},
                      *repr};
  }
  if (auto sent = dispatch_to_device(device, std::move(*out)); !sent) return sent;
  s.pop_tx();
  return {};
}

std::expected<void, DispatchError> Interface::dispatch_to_device(QueueDevice& device, IpPacketOut packet) {
  if (!device.has_tx_slot()) {
    QV_DEBUG(kTarget, "failed to transmit IP: device exhausted");
    return std::unexpected(DispatchError::Exhausted);
  }
  // One packet in fragments at a time: a second one waits with its sender
  // instead of overwriting the first one's remaining fragments.
  if (frag_.packet_len != 0 && needs_fragments(packet) &&
      kIpv4HeaderLen + payload_len_of(packet) <= kFragmentBufferSize) {
    // Only packets that fit the fragment buffer wait here. A larger one goes on to dispatch_ip(),
    // since waiting would never make it fit.
    QV_DEBUG(kTarget, "fragmenter busy, packet left with its sender");
    ++stats_.tx_refused_fragmenter_busy;
    return std::unexpected(DispatchError::Exhausted);
  }
  // The result is ignored on purpose of the contract: a packet dropped inside counts as accepted,
  // so its sender pops it and does not offer it again.
  dispatch_ip(device, std::move(packet));
  emitted_in_pass_ = true;
  return {};
}

bool Interface::dispatch_ip(QueueDevice& device, IpPacketOut packet) {
  if (packet.ip.dst_addr().is_unspecified()) panic("assertion failed: !ip_repr.dst_addr().is_unspecified()");
  // Every packet uses up a number, IPv6 and unfragmented ones included, and the counter wraps from
  // 65535 to 0. Only start_fragmenting() is given it.
  const std::uint16_t ident = ipv4_id_;
  ipv4_id_ = std::uint16_t(ipv4_id_ + 1);

  // Overrides whatever length the caller put in the header, so callers may pass 0.
  packet.ip.set_payload_len(payload_len_of(packet));
  // The IP header must name the options header that comes first; emit_payload() names ICMPv6 in
  // that header instead.
  if (std::holds_alternative<HopByHopIcmpv6>(packet.payload) && packet.ip.is_v6())
    packet.ip.v6().next_header = IpProtocol::HopByHop;
  const std::size_t total = packet.ip.buffer_len();
  // The MTU covers the IP header too, so at 1380 an IPv4 packet carries up to 1,360 bytes behind a
  // 20-byte header before it is fragmented.
  if (total <= caps_.mtu) {
    Packet out(total, 0);
    emit_packet(packet, out);
    push_packet(device.tx_queue(), std::move(out));
    return true;
  }
  if (packet.ip.is_v6()) {
    QV_DEBUG(kTarget, "IPv6 fragmentation support is unimplemented. Dropping.");
    ++stats_.tx_dropped_ipv6_too_big;
    return false;
  }
  return start_fragmenting(device, packet, ident, total);
}

void Interface::emit_packet(const IpPacketOut& p, std::span<std::uint8_t> out) const {
  p.ip.emit(out.first(p.ip.header_len()), caps_.checksum);
  emit_payload(p, out.subspan(p.ip.header_len()));
}

void Interface::emit_payload(const IpPacketOut& p, std::span<std::uint8_t> out) const {
  const IpAddress src = p.ip.src_addr(), dst = p.ip.dst_addr();
  std::visit(
      Overloaded{
          [&](const Icmpv4Repr& r) { emit_icmpv4(r, out.first(r.buffer_len()), caps_.checksum); },
          [&](const Icmpv6Repr& r) { emit_icmpv6(r, src, dst, out.first(icmpv6_buffer_len(r)), caps_.checksum); },
          [&](const UdpPayload& u) {
            u.repr.emit(out.first(u.repr.buffer_len(u.payload.size())), src, dst, u.payload, caps_.checksum);
          },
          [&](const TcpRepr& t) {
            // Keep the advertised window within what a burst of full segments
            // can carry over this device.
            const std::size_t ip_len = p.ip.header_len(), tcp_len = t.header_len();
            // At MTU 1380 with two 20-byte headers this is 1340, so the default burst of 4 gives a
            // limit of 5360. An MTU no larger than the headers gives 0 rather than wrapping
            // around.
            const std::size_t mss = caps_.mtu > ip_len + tcp_len ? caps_.mtu - ip_len - tcp_len : 0;
            const std::size_t burst = caps_.max_burst_size.value_or(4);
            const std::size_t limit = burst * mss;
            if (t.window_len > limit) {
              TcpRepr clamped = t;
              clamped.window_len = std::uint16_t(limit);
              clamped.emit(out.first(clamped.buffer_len()), src, dst, caps_.checksum);
            } else {
              t.emit(out.first(t.buffer_len()), src, dst, caps_.checksum);
            }
          },
          [&](const HopByHopIcmpv6& h) {
            const std::size_t hl = h.options.header_len();
            h.options.emit_header(IpProtocol::Icmpv6, out.first(hl));
            emit_icmpv6(h.icmp, src, dst, out.subspan(hl, icmpv6_buffer_len(h.icmp)), caps_.checksum);
          }},
      p.payload);
}
}  // namespace vastrel
