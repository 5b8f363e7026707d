#pragma once
// UDP header (RFC 768).

#include <cstdint>
#include <expected>
#include <span>

#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace vastrel {

inline constexpr size_t kUdpHeaderLen = 8;

class UdpPacket {
 public:
  explicit UdpPacket(std::span<const uint8_t> buffer) : buf_(buffer) {}
  static std::expected<UdpPacket, WireError> new_checked(std::span<const uint8_t> buffer);
  std::expected<void, WireError> check_len() const;

  std::span<const uint8_t> buffer() const { return buf_; }
  uint16_t src_port() const { return read_u16_be(&buf_[0]); }
  uint16_t dst_port() const { return read_u16_be(&buf_[2]); }
  uint16_t len() const { return read_u16_be(&buf_[4]); }
  uint16_t checksum() const { return read_u16_be(&buf_[6]); }
  // The datagram by its own length field.
  std::span<const uint8_t> datagram() const { return buf_.first(len()); }
  std::span<const uint8_t> payload() const { return buf_.subspan(kUdpHeaderLen, len() - kUdpHeaderLen); }
  bool verify_checksum(const IpAddress& src, const IpAddress& dst) const {
    return transport_checksum_ok(src, dst, IpProtocol::Udp, datagram());
  }

 protected:
  uint8_t* mut() const { return const_cast<uint8_t*>(buf_.data()); }
  std::span<const uint8_t> buf_;
};

class UdpPacketMut : public UdpPacket {
 public:
  explicit UdpPacketMut(std::span<uint8_t> buffer) : UdpPacket(buffer) {}
  static std::expected<UdpPacketMut, WireError> new_checked(std::span<uint8_t> buffer);

  void set_src_port(uint16_t v) { write_u16_be(mut(), v); }
  void set_dst_port(uint16_t v) { write_u16_be(mut() + 2, v); }
  void set_len(uint16_t v) { write_u16_be(mut() + 4, v); }
  void set_checksum(uint16_t v) { write_u16_be(mut() + 6, v); }
  // Computes over the datagram's own length; a sum of 0 is sent as 0xFFFF
  // because 0 means "no checksum".
  void fill_checksum(const IpAddress& src, const IpAddress& dst) {
    set_checksum(0);
    uint16_t c = transport_checksum(src, dst, IpProtocol::Udp, datagram());
    set_checksum(c == 0 ? 0xFFFF : c);
  }
  std::span<uint8_t> payload_mut() { return {mut() + kUdpHeaderLen, size_t(len() - kUdpHeaderLen)}; }
};

struct UdpRepr {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;

  // The destination port must not be 0. A zero checksum field means "none" and
  // is accepted for both families.
  static std::expected<UdpRepr, WireError> parse(const UdpPacket& packet, const IpAddress& src,
                                                 const IpAddress& dst, const ChecksumCapabilities& caps);
  size_t header_len() const { return kUdpHeaderLen; }
  size_t buffer_len(size_t payload_len) const { return kUdpHeaderLen + payload_len; }
  // Writes header and payload into a buffer of at least buffer_len(payload).
  void emit(std::span<uint8_t> buffer, const IpAddress& src, const IpAddress& dst,
            std::span<const uint8_t> payload, const ChecksumCapabilities& caps) const;

  friend bool operator==(const UdpRepr&, const UdpRepr&) = default;
};

}  // namespace vastrel
