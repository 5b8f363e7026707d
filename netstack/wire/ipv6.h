#pragma once
// IPv6 fixed header (RFC 8200), the generic extension-header view and the
// hop-by-hop options header.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace vastrel {

inline constexpr size_t kIpv6HeaderLen = 40;

class Ipv6Packet {
 public:
  explicit Ipv6Packet(std::span<const uint8_t> buffer) : buf_(buffer) {}
  static std::expected<Ipv6Packet, WireError> new_checked(std::span<const uint8_t> buffer);
  std::expected<void, WireError> check_len() const;

  std::span<const uint8_t> buffer() const { return buf_; }
  uint8_t version() const { return buf_[0] >> 4; }
  uint8_t traffic_class() const { return uint8_t((buf_[0] & 0x0F) << 4 | buf_[1] >> 4); }
  uint32_t flow_label() const { return read_u32_be(&buf_[0]) & 0x000FFFFF; }
  uint16_t payload_len() const { return read_u16_be(&buf_[4]); }
  IpProtocol next_header() const { return IpProtocol(buf_[6]); }
  uint8_t hop_limit() const { return buf_[7]; }
  Ipv6Address src_addr() const { return Ipv6Address::from_bytes(buf_.subspan(8, 16)); }
  Ipv6Address dst_addr() const { return Ipv6Address::from_bytes(buf_.subspan(24, 16)); }
  // The payload-length bytes after the fixed header; later bytes are ignored.
  std::span<const uint8_t> payload() const { return buf_.subspan(kIpv6HeaderLen, payload_len()); }

 protected:
  uint8_t* mut() const { return const_cast<uint8_t*>(buf_.data()); }
  std::span<const uint8_t> buf_;
};

class Ipv6PacketMut : public Ipv6Packet {
 public:
  explicit Ipv6PacketMut(std::span<uint8_t> buffer) : Ipv6Packet(buffer) {}
  static std::expected<Ipv6PacketMut, WireError> new_checked(std::span<uint8_t> buffer);

  void set_version(uint8_t v) { mut()[0] = uint8_t((mut()[0] & 0x0F) | v << 4); }
  void set_traffic_class(uint8_t tc) {
    mut()[0] = uint8_t((mut()[0] & 0xF0) | tc >> 4);
    mut()[1] = uint8_t((mut()[1] & 0x0F) | (tc & 0x0F) << 4);
  }
  void set_flow_label(uint32_t fl) {
    mut()[1] = uint8_t((mut()[1] & 0xF0) | ((fl >> 16) & 0x0F));
    write_u16_be(mut() + 2, uint16_t(fl));
  }
  void set_payload_len(uint16_t v) { write_u16_be(mut() + 4, v); }
  void set_next_header(IpProtocol p) { mut()[6] = uint8_t(p); }
  void set_hop_limit(uint8_t v) { mut()[7] = v; }
  void set_src_addr(const Ipv6Address& a) { std::memcpy(mut() + 8, a.octets.data(), 16); }
  void set_dst_addr(const Ipv6Address& a) { std::memcpy(mut() + 24, a.octets.data(), 16); }
  std::span<uint8_t> payload_mut() { return {mut() + kIpv6HeaderLen, payload_len()}; }
};

struct Ipv6Repr {
  Ipv6Address src_addr;
  Ipv6Address dst_addr;
  IpProtocol next_header = IpProtocol::Tcp;
  size_t payload_len = 0;
  uint8_t hop_limit = 64;

  // The version must be 6; other fields are taken as they are.
  static std::expected<Ipv6Repr, WireError> parse(const Ipv6Packet& packet);
  size_t buffer_len() const { return kIpv6HeaderLen; }
  // Traffic class and flow label 0.
  void emit(std::span<uint8_t> buffer) const;

  friend bool operator==(const Ipv6Repr&, const Ipv6Repr&) = default;
};

inline void emit_ipv6_header(const Ipv6Repr& repr, std::span<uint8_t> buffer) { repr.emit(buffer); }

// Generic extension header: next header, length in 8-byte units not counting
// the first 8, and the data after those two bytes.
class Ipv6ExtHeader {
 public:
  explicit Ipv6ExtHeader(std::span<const uint8_t> buffer) : buf_(buffer) {}
  static std::expected<Ipv6ExtHeader, WireError> new_checked(std::span<const uint8_t> buffer);

  IpProtocol next_header() const { return IpProtocol(buf_[0]); }
  uint8_t header_len_field() const { return buf_[1]; }
  // Whole header in bytes.
  size_t header_len() const { return (size_t(buf_[1]) + 1) * 8; }
  std::span<const uint8_t> data() const { return buf_.subspan(2, header_len() - 2); }
  // What follows the header.
  std::span<const uint8_t> payload() const { return buf_.subspan(header_len()); }

 private:
  std::span<const uint8_t> buf_;
};

struct Ipv6ExtHeaderRepr {
  IpProtocol next_header = IpProtocol::Ipv6NoNxt;
  uint8_t length = 0;
  std::span<const uint8_t> data;

  static std::expected<Ipv6ExtHeaderRepr, WireError> parse(const Ipv6ExtHeader& header);
};

enum class Ipv6OptionKind : uint8_t { Pad1, PadN, RouterAlert, Rpl, Unknown };
inline constexpr uint8_t kIpv6OptPad1 = 0, kIpv6OptPadN = 1, kIpv6OptRouterAlert = 5, kIpv6OptRpl = 0x63;

// Router alert values (RFC 2711); any other value is kept raw.
enum class RouterAlert : uint16_t { MulticastListenerDiscovery = 0, Rsvp = 1, ActiveNetworks = 2 };
std::string_view to_string(Ipv6OptionKind k);
std::string to_string(RouterAlert a);

// What to do with an option the node does not recognise: the two high bits of
// its type (RFC 8200, 4.2).
enum class Ipv6OptionFailure : uint8_t { Skip = 0, Discard = 1, DiscardSendAll = 2, DiscardSendUnicast = 3 };

struct Ipv6OptionRepr {
  Ipv6OptionKind kind = Ipv6OptionKind::Pad1;
  uint8_t type = 0;    // the raw option type
  uint8_t length = 0;  // data length (PadN: padding bytes); 0 for Pad1
  RouterAlert router_alert = RouterAlert::MulticastListenerDiscovery;
  std::span<const uint8_t> data;  // RPL and Unknown

  static Ipv6OptionRepr pad1() { return {}; }
  static Ipv6OptionRepr pad_n(uint8_t n) { return {Ipv6OptionKind::PadN, kIpv6OptPadN, n, {}, {}}; }
  static Ipv6OptionRepr router_alert_of(RouterAlert v) {
    return {Ipv6OptionKind::RouterAlert, kIpv6OptRouterAlert, 2, v, {}};
  }
  Ipv6OptionFailure failure_action() const { return Ipv6OptionFailure(type >> 6); }
  size_t buffer_len() const { return kind == Ipv6OptionKind::Pad1 ? 1 : 2 + size_t(length); }
  void emit(std::span<uint8_t> buffer) const;

  friend bool operator==(const Ipv6OptionRepr& a, const Ipv6OptionRepr& b) {
    return a.kind == b.kind && a.type == b.type && a.length == b.length && a.router_alert == b.router_alert &&
           std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
  }
};

// The hop-by-hop options header's options; at most four are kept.
struct Ipv6HopByHopRepr {
  static constexpr size_t kMaxOptions = 4;
  std::array<Ipv6OptionRepr, kMaxOptions> options{};
  size_t count = 0;

  // `data` is the extension header's data (after next header and length).
  static std::expected<Ipv6HopByHopRepr, WireError> parse(std::span<const uint8_t> data);
  std::span<const Ipv6OptionRepr> view() const { return {options.data(), count}; }
  // False when the list is full.
  bool push(const Ipv6OptionRepr& o);
  // Bytes of the options themselves.
  size_t options_len() const;
  // Whole extension header, padded to a multiple of 8.
  size_t header_len() const { return (2 + options_len() + 7) / 8 * 8; }
  // Writes the whole header: next header, length, options, Pad1 bytes to the end.
  void emit_header(IpProtocol next_header, std::span<uint8_t> buffer) const;
};

}  // namespace vastrel
