/*
 * Holds one header record, IPv4 or IPv6, so that code building a packet need not branch on the
 * family. make picks the record from the family of the source address, the shared getters and
 * set_payload_len work on whichever one is held, and emit hands over to it. The payload is known
 * here only by its length.
 */
#pragma once
// IpRepr: the header of an outgoing packet of either family.

#include <variant>

#include "netstack/wire/ipv4.h"
#include "netstack/wire/ipv6.h"

namespace vastrel {

class IpRepr {
 public:
  IpRepr(const Ipv4Repr& r) : v_(r) {}
  IpRepr(const Ipv6Repr& r) : v_(r) {}
  // Both addresses must be of one family.
  static IpRepr make(const IpAddress& src, const IpAddress& dst, IpProtocol next_header, size_t payload_len,
                     uint8_t hop_limit) {
    QV_ASSERT(src.version() == dst.version());
    if (src.is_v4()) return Ipv4Repr{src.v4(), dst.v4(), next_header, payload_len, hop_limit};
    return Ipv6Repr{src.v6(), dst.v6(), next_header, payload_len, hop_limit};
  }

  bool is_v4() const { return v_.index() == 0; }
  bool is_v6() const { return v_.index() == 1; }
  IpVersion version() const { return is_v4() ? IpVersion::V4 : IpVersion::V6; }
  // std::get throws std::bad_variant_access when the other family is held, so test is_v4 or is_v6
  // first.
  const Ipv4Repr& v4() const { return std::get<0>(v_); }
  const Ipv6Repr& v6() const { return std::get<1>(v_); }
  Ipv4Repr& v4() { return std::get<0>(v_); }
  Ipv6Repr& v6() { return std::get<1>(v_); }

  IpAddress src_addr() const { return is_v4() ? IpAddress(v4().src_addr) : IpAddress(v6().src_addr); }
  IpAddress dst_addr() const { return is_v4() ? IpAddress(v4().dst_addr) : IpAddress(v6().dst_addr); }
  IpProtocol next_header() const { return is_v4() ? v4().next_header : v6().next_header; }
  size_t payload_len() const { return is_v4() ? v4().payload_len : v6().payload_len; }
  uint8_t hop_limit() const { return is_v4() ? v4().hop_limit : v6().hop_limit; }
  void set_payload_len(size_t n) {
    if (is_v4())
      v4().payload_len = n;
    else
      v6().payload_len = n;
  }
  size_t header_len() const { return is_v4() ? kIpv4HeaderLen : kIpv6HeaderLen; }
  // Includes the payload, unlike buffer_len of the two records, which covers the header only: 95
  // payload bytes over IPv4 give 20 + 95 = 115.
  size_t buffer_len() const { return header_len() + payload_len(); }
  // The header only; the ipv4 mode decides the IPv4 header checksum.
  void emit(std::span<uint8_t> buffer, const ChecksumCapabilities& caps) const {
    if (is_v4())
      v4().emit(buffer, caps);
    else
      v6().emit(buffer);
  }

  friend bool operator==(const IpRepr&, const IpRepr&) = default;

 private:
  // is_v4 and is_v6 test the index, so the order matters: IPv4 must stay 0 and IPv6 1.
  std::variant<Ipv4Repr, Ipv6Repr> v_;
};

}  // namespace vastrel
