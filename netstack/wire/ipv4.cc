/*
 * Validates, reads and writes IPv4 headers. A received buffer goes through new_checked, whose
 * length checks keep the later field reads and the subtraction in Ipv4Repr::parse in range. emit
 * goes the other way and turns a record into a header without options.
 */
#include "netstack/wire/ipv4.h"

namespace vastrel {

// The size test comes first because header_len and total_len read bytes 0 to 3. Malformed means
// the length fields cannot be right in themselves, Truncated that the buffer is shorter than
// required.
std::expected<void, WireError> Ipv4Packet::check_len() const {
  if (buf_.size() < kIpv4HeaderLen) return std::unexpected(WireError::Truncated);
  if (header_len() < kIpv4HeaderLen) return std::unexpected(WireError::Malformed);
  if (header_len() > buf_.size()) return std::unexpected(WireError::Truncated);
  if (total_len() < header_len()) return std::unexpected(WireError::Malformed);
  if (total_len() > buf_.size()) return std::unexpected(WireError::Truncated);
  return {};
}

std::expected<Ipv4Packet, WireError> Ipv4Packet::new_checked(std::span<const uint8_t> buffer) {
  Ipv4Packet p(buffer);
  if (auto r = p.check_len(); !r) return std::unexpected(r.error());
  return p;
}

std::expected<Ipv4PacketMut, WireError> Ipv4PacketMut::new_checked(std::span<uint8_t> buffer) {
  Ipv4PacketMut p(buffer);
  if (auto r = p.check_len(); !r) return std::unexpected(r.error());
  return p;
}

std::expected<Ipv4Repr, WireError> Ipv4Repr::parse(const Ipv4Packet& packet, const ChecksumCapabilities& caps) {
  if (verifies(caps.ipv4) && !packet.verify_checksum()) return std::unexpected(WireError::BadChecksum);
  return Ipv4Repr{
      .src_addr = packet.src_addr(),
      .dst_addr = packet.dst_addr(),
      .next_header = packet.next_header(),
      .payload_len = size_t(packet.total_len() - packet.header_len()),
      .hop_limit = packet.hop_limit(),
  };
}

void Ipv4Repr::emit(std::span<uint8_t> buffer, const ChecksumCapabilities& caps) const {
  QV_ASSERT(buffer.size() >= kIpv4HeaderLen);
  // Total length is a 16-bit field that includes the header, so the payload can be at most 65535 -
  // 20 = 65515 bytes.
  QV_ASSERT(payload_len <= 0xFFFF - kIpv4HeaderLen);
  Ipv4PacketMut p(buffer);
  buffer[0] = 0x45;
  buffer[1] = 0;  // DSCP and ECN
  p.set_total_len(uint16_t(kIpv4HeaderLen + payload_len));
  p.set_ident(0);
  buffer[6] = 0x40;  // DF only, offset 0
  buffer[7] = 0;
  p.set_hop_limit(hop_limit);
  p.set_next_header(next_header);
  p.set_src_addr(src_addr);
  p.set_dst_addr(dst_addr);
  // Must come last: the sum covers the fields above, and fill_checksum takes the header length
  // from byte 0.
  if (computes(caps.ipv4))
    p.fill_checksum();
  else
    p.set_checksum(0);
}

}  // namespace vastrel
