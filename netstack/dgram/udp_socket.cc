/*
 * Queues UDP datagrams between an application and the interface, in one packet buffer for each
 * direction. Incoming ones go through accepts and then process, which copies them in for
 * udp_socket_recv to take out; send_slice copies outgoing ones in, where they wait for the
 * interface. A bound port of 0 means unbound, and both sending and accepting check it.
 */
#include "netstack/dgram/udp_socket.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/log/log.h"

namespace vastrel {
namespace {
constexpr const char* kUdpTarget = "vastrel::socket::udp";
}

std::expected<void, UdpBindError> UdpSocket::bind(IpListenEndpoint endpoint) {
  // Port 0 marks an unbound socket, so it cannot be bound; a refused call leaves the earlier
  // binding in place.
  if (endpoint.port == 0) return std::unexpected(UdpBindError::Unaddressable);
  endpoint_ = endpoint;
  return {};
}

std::expected<void, UdpSendError> UdpSocket::send_slice(std::span<const std::uint8_t> payload,
                                                        const UdpMetadata& meta) {
  if (endpoint_.port == 0 || meta.endpoint.addr.is_unspecified() || meta.endpoint.port == 0)
    return std::unexpected(UdpSendError::Unaddressable);
  // Space is reserved before the copy, so a full buffer is reported with no payload byte written.
  auto slot = packet_buffer_enqueue(tx_buffer_, payload.size(), meta);
  if (!slot) return std::unexpected(UdpSendError::BufferFull);
  std::copy(payload.begin(), payload.end(), slot->begin());
  QV_TRACE(kUdpTarget, fmt::format("udp:{}:{}: buffer to send {} octets", endpoint_.to_string(),
                                meta.endpoint.to_string(), payload.size()));
  return {};
}

std::optional<Datagram<UdpMetadata>> UdpSocket::udp_socket_recv(Instant now) {
  while (auto p = rx_buffer_.dequeue()) {
    if (p->received_at) {
      const Instant at = *p->received_at;
      // The datagram has already left the queue, so continue discards it. Stamped at 1,000,000 us
      // and read at 1,021,000 it is dropped; stamped 1 us later it is returned.
      if (at + kStaleAge <= now || at > now + kFutureSkew) continue;
    }
    QV_TRACE(kUdpTarget, fmt::format("udp:{}:{}: receive {} buffered octets", endpoint_.to_string(),
                                  p->header.endpoint.to_string(), p->payload.size()));
    return p;
  }
  return std::nullopt;
}

bool UdpSocket::accepts(const IpRepr& ip, const UdpRepr& udp, bool dst_is_broadcast) const {
  // Without the zero check an unbound socket would match a datagram sent to port 0.
  if (endpoint_.port == 0 || udp.dst_port != endpoint_.port) return false;
  if (remote_port_ && udp.src_port != *remote_port_) return false;
  if (!endpoint_.addr) return true;
  const IpAddress dst = ip.dst_addr();
  // A socket bound to one address still takes broadcast and multicast datagrams.
  return *endpoint_.addr == dst || dst_is_broadcast || dst.is_multicast();
}

bool UdpSocket::process(Instant now, const IpRepr& ip, const UdpRepr& udp, std::span<const std::uint8_t> payload) {
  const IpEndpoint remote{ip.src_addr(), udp.src_port};
  auto slot = packet_buffer_enqueue(rx_buffer_, payload.size(), UdpMetadata{remote, ip.dst_addr()},
                                    stamp_receive_time_ ? std::optional<Instant>(now) : std::nullopt);
  if (!slot) {
    QV_TRACE(kUdpTarget, fmt::format("udp:{}:{}: buffer full, dropped incoming packet", endpoint_.to_string(),
                                  remote.to_string()));
    return false;
  }
  std::copy(payload.begin(), payload.end(), slot->begin());
  QV_TRACE(kUdpTarget, fmt::format("udp:{}:{}: receiving {} octets", endpoint_.to_string(), remote.to_string(),
                                payload.size()));
  return true;
}

}  // namespace vastrel
