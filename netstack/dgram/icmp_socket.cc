/*
 * Queues ICMP messages in both directions for one bound endpoint. For incoming traffic, accepts_v4
 * or accepts_v6 decides whether a message matches the binding, and process_v4 or process_v6 then
 * writes it in wire form into the receive buffer, where recv picks it up. The process calls do not
 * test the binding themselves, so the accept call has to come first. Sending copies the owner's
 * finished message into the transmit buffer.
 */
#include "netstack/dgram/icmp_socket.h"

#include <fmt/format.h>

#include <algorithm>

#include "netstack/wire/checksum.h"
#include "netstack/wire/tcp.h"
#include "netstack/wire/udp.h"
#include "tools/log/log.h"

namespace vastrel {
namespace {
constexpr const char* kIcmpTarget = "vastrel::socket::icmp";

// The quoted transport header must parse as one: a whole TCP header (the
// data offset within the quote), or a UDP header whose length covers at least
// itself. The datagram behind it may be cut short.
bool quoted_header_parses(IpProtocol proto, std::span<const std::uint8_t> data) {
  if (proto == IpProtocol::Tcp) return TcpPacket::new_checked(data).has_value();
  // The size test comes first so that the length field at bytes 4 and 5 can be read. A length of
  // 100 with only 8 bytes quoted passes; a length of 7 does not.
  return data.size() >= kUdpHeaderLen && read_u16_be(data.data() + 4) >= kUdpHeaderLen;
}
}  // namespace

// Identifier 0 is a valid binding, whereas port 0 counts as none.
bool IcmpEndpoint::is_specified() const {
  switch (kind) {
    case Kind::Unspecified: return false;
    case Kind::Ident: return true;
    case Kind::Tcp:
    case Kind::Udp: return endpoint.port != 0;
  }
  return false;
}

std::expected<void, IcmpBindError> IcmpSocket::bind(IcmpEndpoint endpoint) {
  if (!endpoint.is_specified()) return std::unexpected(IcmpBindError::Unaddressable);
  // A binding is made once: a second bind fails even with the same endpoint.
  if (endpoint_.is_specified()) return std::unexpected(IcmpBindError::InvalidState);
  endpoint_ = endpoint;
  return {};
}

std::expected<void, IcmpSendError> IcmpSocket::icmp_socket_send(std::span<const std::uint8_t> message,
                                                                const IpAddress& dst) {
  if (dst.is_unspecified()) return std::unexpected(IcmpSendError::Unaddressable);
  auto slot = packet_buffer_enqueue(tx_buffer_, message.size(), dst);
  if (!slot) return std::unexpected(IcmpSendError::BufferFull);
  std::copy(message.begin(), message.end(), slot->begin());
  QV_TRACE(kIcmpTarget, fmt::format("icmp:{}: buffer to send {} octets", dst.to_string(), message.size()));
  return {};
}

std::optional<Datagram<IpAddress>> IcmpSocket::recv(Instant now) {
  while (auto p = rx_buffer_.dequeue()) {
    if (p->received_at) {
      const Instant at = *p->received_at;
      // With now at 100 ms, a stamp of 79 ms is dropped (79 + 21 <= 100), while one up to 121.001
      // ms is still accepted. The message has already left the buffer, so skipping it discards it.
      if (at + kStaleAge <= now || at > now + kFutureSkew) continue;
    }
    QV_TRACE(kIcmpTarget, fmt::format("icmp:{}: receive {} buffered octets", p->header.to_string(), p->payload.size()));
    return p;
  }
  return std::nullopt;
}

bool IcmpSocket::accepts_error(const IpAddress& dst, IpProtocol embedded_proto,
                               std::span<const std::uint8_t> data) const {
  // Callers get here only with a Tcp or Udp binding, so whatever is not Tcp is Udp.
  const IpProtocol want = endpoint_.kind == IcmpEndpoint::Kind::Tcp ? IpProtocol::Tcp : IpProtocol::Udp;
  if (embedded_proto != want || !quoted_header_parses(want, data)) return false;
  // A binding without an address matches any destination.
  if (endpoint_.endpoint.addr && *endpoint_.endpoint.addr != dst) return false;
  // Both TCP and UDP headers start with the source port. The quote is of a packet sent from this
  // side, so that is the local port. The parse check above guarantees the two bytes exist.
  return read_u16_be(data.data()) == endpoint_.endpoint.port;
}

bool IcmpSocket::accepts_v4(const IpAddress& dst, const Icmpv4Repr& repr) const {
  switch (endpoint_.kind) {
    case IcmpEndpoint::Kind::Unspecified: return false;
    case IcmpEndpoint::Kind::Ident: return repr.is_echo() && repr.ident == endpoint_.ident;
    case IcmpEndpoint::Kind::Tcp:
    case IcmpEndpoint::Kind::Udp:
      if (repr.is_echo()) return false;
      return accepts_error(dst, repr.header.next_header, repr.data);
  }
  return false;
}

bool IcmpSocket::accepts_v6(const IpAddress& dst, const Icmpv6Repr& repr) const {
  using K = Icmpv6Repr::Kind;
  switch (endpoint_.kind) {
    case IcmpEndpoint::Kind::Unspecified: return false;
    case IcmpEndpoint::Kind::Ident:
      return (repr.kind == K::EchoRequest || repr.kind == K::EchoReply) && repr.ident == endpoint_.ident;
    case IcmpEndpoint::Kind::Tcp:
    case IcmpEndpoint::Kind::Udp:
      // Other kinds are refused before the quoted header and data are looked at.
      if (repr.kind != K::DstUnreachable && repr.kind != K::TimeExceeded) return false;
      return accepts_error(dst, repr.header.next_header, repr.data);
  }
  return false;
}

template <class Fill>
bool IcmpSocket::enqueue_rx(Instant now, const IpAddress& src, std::size_t len, Fill&& fill) {
  QV_TRACE(kIcmpTarget, fmt::format("icmp: receiving {} octets", len));
  // Without a stamp the message never goes stale in recv.
  auto slot = packet_buffer_enqueue(rx_buffer_, len, src,
                                    stamp_receive_time_ ? std::optional<Instant>(now) : std::nullopt);
  if (!slot) {
    QV_TRACE(kIcmpTarget, "icmp: buffer full, dropped incoming packet");
    return false;
  }
  fill(*slot);
  return true;
}

bool IcmpSocket::process_v4(Instant now, const IpAddress& src, const Icmpv4Repr& repr,
                            const ChecksumCapabilities& caps) {
  return enqueue_rx(now, src, repr.buffer_len(), [&](std::span<std::uint8_t> out) { repr.emit(out, caps); });
}

bool IcmpSocket::process_v6(Instant now, const IpAddress& src, const IpAddress& dst, const Icmpv6Repr& repr,
                            const ChecksumCapabilities& caps) {
  // Unlike ICMPv4, the ICMPv6 checksum covers a pseudo-header with both addresses, so emit needs
  // them.
  return enqueue_rx(now, src, repr.buffer_len(),
                    [&](std::span<std::uint8_t> out) { repr.emit(src, dst, out, caps); });
}

}  // namespace vastrel
