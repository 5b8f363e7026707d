#pragma once
// ICMPv6 (RFC 4443) with MLDv2 queries and reports (RFC 3810). Neighbour
// discovery and router messages are recognised but refused: the stack runs on
// an IP-only medium.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/ipv6.h"

namespace vastrel {

inline constexpr size_t kIcmpv6HeaderLen = 8;
// An error message never exceeds the IPv6 minimum MTU with its IPv6 header.
inline constexpr size_t kIcmpv6MaxErrorLen = 1240;

enum class Icmpv6Message : uint8_t {
  DstUnreachable = 1,
  PktTooBig = 2,
  TimeExceeded = 3,
  ParamProblem = 4,
  EchoRequest = 128,
  EchoReply = 129,
  MldQuery = 130,
  RouterSolicit = 133,
  RouterAdvert = 134,
  NeighborSolicit = 135,
  NeighborAdvert = 136,
  Redirect = 137,
  MldReport = 143,
  RplControl = 155,
};
std::string to_string(Icmpv6Message m);
// Fixed header length by type; 4 for types without a fixed layout.
size_t icmpv6_header_len(Icmpv6Message m);

enum class Icmpv6DstUnreachable : uint8_t {
  NoRoute = 0,
  AdminProhibit = 1,
  BeyondScope = 2,
  AddrUnreachable = 3,
  PortUnreachable = 4,
  FailedPolicy = 5,
  RejectRoute = 6,
};
enum class Icmpv6TimeExceeded : uint8_t { HopLimitExceeded = 0, FragReassemExceeded = 1 };
enum class Icmpv6ParamProblem : uint8_t { ErroneousHdrField = 0, UnrecognizedNxtHdr = 1, UnrecognizedOption = 2 };

class Icmpv6Packet {
 public:
  explicit Icmpv6Packet(std::span<const uint8_t> buffer) : buf_(buffer) {}
  // At least 4 bytes, a type with a fixed layout, and its whole fixed header.
  static std::expected<Icmpv6Packet, WireError> new_checked(std::span<const uint8_t> buffer);

  std::span<const uint8_t> buffer() const { return buf_; }
  Icmpv6Message msg_type() const { return Icmpv6Message(buf_[0]); }
  uint8_t msg_code() const { return buf_[1]; }
  uint16_t checksum() const { return read_u16_be(&buf_[2]); }
  uint16_t echo_ident() const { return read_u16_be(&buf_[4]); }
  uint16_t echo_seq_no() const { return read_u16_be(&buf_[6]); }
  uint32_t pkt_too_big_mtu() const { return read_u32_be(&buf_[4]); }
  uint32_t param_problem_ptr() const { return read_u32_be(&buf_[4]); }
  size_t header_len() const { return icmpv6_header_len(msg_type()); }
  std::span<const uint8_t> payload() const { return buf_.subspan(header_len()); }
  bool verify_checksum(const IpAddress& src, const IpAddress& dst) const {
    return transport_checksum_ok(src, dst, IpProtocol::Icmpv6, buf_);
  }

 protected:
  uint8_t* mut() const { return const_cast<uint8_t*>(buf_.data()); }
  std::span<const uint8_t> buf_;
};

class Icmpv6PacketMut : public Icmpv6Packet {
 public:
  explicit Icmpv6PacketMut(std::span<uint8_t> buffer) : Icmpv6Packet(buffer) {}
  static std::expected<Icmpv6PacketMut, WireError> new_checked(std::span<uint8_t> buffer);

  void set_msg_type(Icmpv6Message m) { mut()[0] = uint8_t(m); }
  void set_msg_code(uint8_t c) { mut()[1] = c; }
  void set_checksum(uint16_t v) { write_u16_be(mut() + 2, v); }
  void set_echo_ident(uint16_t v) { write_u16_be(mut() + 4, v); }
  void set_echo_seq_no(uint16_t v) { write_u16_be(mut() + 6, v); }
  void set_word(uint32_t v) { write_u32_be(mut() + 4, v); }  // MTU / pointer / unused
  void fill_checksum(const IpAddress& src, const IpAddress& dst) {
    set_checksum(0);
    set_checksum(transport_checksum(src, dst, IpProtocol::Icmpv6, buf_));
  }
};

enum class MldRecordType : uint8_t {
  ModeIsInclude = 1,
  ModeIsExclude = 2,
  ChangeToInclude = 3,
  ChangeToExclude = 4,
  AllowNewSources = 5,
  BlockOldSources = 6,
};

// One multicast address record of a report, for emitting.
struct MldAddressRecordRepr {
  MldRecordType record_type = MldRecordType::ModeIsInclude;
  uint8_t aux_data_len = 0;
  uint16_t num_srcs = 0;
  Ipv6Address mcast_addr;
  std::span<const uint8_t> payload;  // sources and aux data, raw

  size_t buffer_len() const { return 20 + payload.size(); }
};

struct MldRepr {
  enum class Kind : uint8_t { Query, Report, ReportRecordReprs };
  Kind kind = Kind::Query;
  // Query.
  uint16_t max_resp_code = 0;
  Ipv6Address mcast_addr;
  bool s_flag = false;
  uint8_t qrv = 0;  // 3 bits
  uint8_t qqic = 0;
  uint16_t num_srcs = 0;
  // Query: the source list; Report: the raw address records.
  std::span<const uint8_t> data;
  // Report.
  uint16_t nr_mcast_addr_rcrds = 0;
  // ReportRecordReprs.
  std::span<const MldAddressRecordRepr> records;

  size_t buffer_len() const;
  friend bool operator==(const MldRepr& a, const MldRepr& b);
};

struct Icmpv6Repr {
  enum class Kind : uint8_t { DstUnreachable, PktTooBig, TimeExceeded, ParamProblem, EchoRequest, EchoReply, Mld };

  Kind kind = Kind::EchoRequest;
  uint8_t reason = 0;    // DstUnreachable / TimeExceeded / ParamProblem code
  uint32_t mtu = 0;      // PktTooBig
  uint32_t pointer = 0;  // ParamProblem
  Ipv6Repr header;       // errors: the embedded header as found
  uint16_t ident = 0;    // echo
  uint16_t seq_no = 0;   // echo
  std::span<const uint8_t> data;  // errors: bytes after the embedded header; echo: data
  MldRepr mld;

  bool is_error() const { return kind <= Kind::ParamProblem; }
  // Verifies the checksum (pseudo header with next header 58) when the icmpv6
  // mode verifies.
  static std::expected<Icmpv6Repr, WireError> parse(const IpAddress& src, const IpAddress& dst,
                                                    const Icmpv6Packet& packet, const ChecksumCapabilities& caps);
  // Errors: min(48 + data, 1240); echo: 8 + data; MLD by its form.
  size_t buffer_len() const;
  void emit(const IpAddress& src, const IpAddress& dst, std::span<uint8_t> buffer,
            const ChecksumCapabilities& caps) const;

  friend bool operator==(const Icmpv6Repr& a, const Icmpv6Repr& b);
};

inline size_t icmpv6_buffer_len(const Icmpv6Repr& repr) { return repr.buffer_len(); }
inline void emit_icmpv6(const Icmpv6Repr& repr, const IpAddress& src, const IpAddress& dst,
                        std::span<uint8_t> buffer, const ChecksumCapabilities& caps) {
  repr.emit(src, dst, buffer, caps);
}

}  // namespace vastrel
