#pragma once
// ICMPv4 (RFC 792): echo, destination unreachable and time exceeded.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/ipv4.h"

namespace vastrel {

inline constexpr size_t kIcmpv4HeaderLen = 8;

enum class Icmpv4Message : uint8_t {
  EchoReply = 0,
  DstUnreachable = 3,
  Redirect = 5,
  EchoRequest = 8,
  RouterAdvert = 9,
  RouterSolicit = 10,
  TimeExceeded = 11,
  ParamProblem = 12,
  Timestamp = 13,
  TimestampReply = 14,
};
std::string to_string(Icmpv4Message m);

// Codes 0..15 are named; any other byte is kept raw and written back as is.
enum class Icmpv4DstUnreachable : uint8_t {
  NetUnreachable = 0,
  HostUnreachable = 1,
  ProtoUnreachable = 2,
  PortUnreachable = 3,
  FragRequired = 4,
  SrcRouteFailed = 5,
  DstNetUnknown = 6,
  DstHostUnknown = 7,
  SrcHostIsolated = 8,
  NetProhibited = 9,
  HostProhibited = 10,
  NetUnreachToS = 11,
  HostUnreachToS = 12,
  CommProhibited = 13,
  HostPrecedViol = 14,
  PrecedCutoff = 15,
};

enum class Icmpv4TimeExceeded : uint8_t { TtlExpired = 0, FragExpired = 1 };

class Icmpv4Packet {
 public:
  explicit Icmpv4Packet(std::span<const uint8_t> buffer) : buf_(buffer) {}
  static std::expected<Icmpv4Packet, WireError> new_checked(std::span<const uint8_t> buffer);

  std::span<const uint8_t> buffer() const { return buf_; }
  Icmpv4Message msg_type() const { return Icmpv4Message(buf_[0]); }
  uint8_t msg_code() const { return buf_[1]; }
  uint16_t checksum() const { return read_u16_be(&buf_[2]); }
  uint16_t echo_ident() const { return read_u16_be(&buf_[4]); }
  uint16_t echo_seq_no() const { return read_u16_be(&buf_[6]); }
  // Bytes after the 8-byte header.
  std::span<const uint8_t> data() const { return buf_.subspan(kIcmpv4HeaderLen); }
  bool verify_checksum() const { return internet_checksum(buf_) == 0xFFFF; }

 protected:
  uint8_t* mut() const { return const_cast<uint8_t*>(buf_.data()); }
  std::span<const uint8_t> buf_;
};

class Icmpv4PacketMut : public Icmpv4Packet {
 public:
  explicit Icmpv4PacketMut(std::span<uint8_t> buffer) : Icmpv4Packet(buffer) {}
  static std::expected<Icmpv4PacketMut, WireError> new_checked(std::span<uint8_t> buffer);

  void set_msg_type(Icmpv4Message m) { mut()[0] = uint8_t(m); }
  void set_msg_code(uint8_t c) { mut()[1] = c; }
  void set_checksum(uint16_t v) { write_u16_be(mut() + 2, v); }
  void set_echo_ident(uint16_t v) { write_u16_be(mut() + 4, v); }
  void set_echo_seq_no(uint16_t v) { write_u16_be(mut() + 6, v); }
  void fill_checksum() {
    set_checksum(0);
    set_checksum(uint16_t(~internet_checksum(buf_)));
  }
  std::span<uint8_t> data_mut() { return {mut() + kIcmpv4HeaderLen, buf_.size() - kIcmpv4HeaderLen}; }
};

struct Icmpv4Repr {
  enum class Kind : uint8_t { EchoRequest, EchoReply, DstUnreachable, TimeExceeded };

  Kind kind = Kind::EchoRequest;
  // Echo messages.
  uint16_t ident = 0;
  uint16_t seq_no = 0;
  // Error messages: the raw code (Icmpv4DstUnreachable / Icmpv4TimeExceeded)
  // and the embedded header. Parsed, its payload_len is the length of `data`;
  // emitted, it is written as the quoted total length, so a reply quotes the
  // received length even when `data` holds only the start of that payload.
  uint8_t reason = 0;
  Ipv4Repr header;
  std::span<const uint8_t> data;

  static Icmpv4Repr echo_request(uint16_t ident, uint16_t seq, std::span<const uint8_t> data) {
    return {Kind::EchoRequest, ident, seq, 0, {}, data};
  }
  static Icmpv4Repr echo_reply(uint16_t ident, uint16_t seq, std::span<const uint8_t> data) {
    return {Kind::EchoReply, ident, seq, 0, {}, data};
  }
  static Icmpv4Repr dst_unreachable(Icmpv4DstUnreachable r, const Ipv4Repr& h, std::span<const uint8_t> data) {
    return {Kind::DstUnreachable, 0, 0, uint8_t(r), h, data};
  }
  static Icmpv4Repr time_exceeded(Icmpv4TimeExceeded r, const Ipv4Repr& h, std::span<const uint8_t> data) {
    return {Kind::TimeExceeded, 0, 0, uint8_t(r), h, data};
  }

  bool is_echo() const { return kind == Kind::EchoRequest || kind == Kind::EchoReply; }
  // Verifies the checksum over the whole message when the icmpv4 mode verifies.
  static std::expected<Icmpv4Repr, WireError> parse(const Icmpv4Packet& packet, const ChecksumCapabilities& caps);
  // 8 + data for echo messages, 8 + 20 + data for errors.
  size_t buffer_len() const;
  void emit(std::span<uint8_t> buffer, const ChecksumCapabilities& caps) const;

  friend bool operator==(const Icmpv4Repr& a, const Icmpv4Repr& b) {
    if (a.kind != b.kind || !std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end())) return false;
    if (a.is_echo()) return a.ident == b.ident && a.seq_no == b.seq_no;
    return a.reason == b.reason && a.header == b.header;
  }
};

inline void emit_icmpv4(const Icmpv4Repr& repr, std::span<uint8_t> buffer, const ChecksumCapabilities& caps) {
  repr.emit(buffer, caps);
}

}  // namespace vastrel
