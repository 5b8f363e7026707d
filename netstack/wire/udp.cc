/*
 * Checks, decodes and writes UDP datagrams. A received buffer passes new_checked and then
 * UdpRepr::parse, which returns only the ports; the payload is read from the packet view. The
 * header's length field sets the extent of payload and checksum, so buffers may be longer than the
 * datagram.
 */
#include "netstack/wire/udp.h"

#include <algorithm>

namespace vastrel {

// The length field is read only once the 8 header bytes are known to be there. Bytes beyond that
// length are accepted.
std::expected<void, WireError> UdpPacket::check_len() const {
  if (buf_.size() < kUdpHeaderLen) return std::unexpected(WireError::Truncated);
  if (len() < kUdpHeaderLen) return std::unexpected(WireError::Malformed);
  if (len() > buf_.size()) return std::unexpected(WireError::Truncated);
  return {};
}

std::expected<UdpPacket, WireError> UdpPacket::new_checked(std::span<const uint8_t> buffer) {
  UdpPacket p(buffer);
  if (auto r = p.check_len(); !r) return std::unexpected(r.error());
  return p;
}

std::expected<UdpPacketMut, WireError> UdpPacketMut::new_checked(std::span<uint8_t> buffer) {
  UdpPacketMut p(buffer);
  if (auto r = p.check_len(); !r) return std::unexpected(r.error());
  return p;
}

std::expected<UdpRepr, WireError> UdpRepr::parse(const UdpPacket& packet, const IpAddress& src, const IpAddress& dst,
                                                 const ChecksumCapabilities& caps) {
  if (packet.dst_port() == 0) return std::unexpected(WireError::Malformed);
  if (verifies(caps.udp) && packet.checksum() != 0 && !packet.verify_checksum(src, dst))
    return std::unexpected(WireError::BadChecksum);
  return UdpRepr{packet.src_port(), packet.dst_port()};
}

void UdpRepr::emit(std::span<uint8_t> buffer, const IpAddress& src, const IpAddress& dst,
                   std::span<const uint8_t> payload, const ChecksumCapabilities& caps) const {
  size_t len = buffer_len(payload.size());
  QV_ASSERT(buffer.size() >= len);
  // The length field has 16 bits, so the payload can be at most 65535 - 8 = 65527 bytes.
  QV_ASSERT(len <= 0xFFFF);
  UdpPacketMut p(buffer);
  p.set_src_port(src_port);
  p.set_dst_port(dst_port);
  // Must precede fill_checksum, which takes the range to sum from this field.
  p.set_len(uint16_t(len));
  std::copy(payload.begin(), payload.end(), buffer.begin() + kUdpHeaderLen);
  if (computes(caps.udp))
    p.fill_checksum(src, dst);
  else
    p.set_checksum(0);
}

}  // namespace vastrel
