#pragma once
// IPv4 header (RFC 791): a bounds-checked view, its parsed record and emitter.
// Options are never parsed, only skipped through the header length.

#include <cstdint>
#include <expected>
#include <span>

#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace vastrel {

inline constexpr size_t kIpv4HeaderLen = 20;

// Read-only view. Built unchecked, or with new_checked which guarantees that
// every accessor below stays inside the buffer.
class Ipv4Packet {
 public:
  explicit Ipv4Packet(std::span<const uint8_t> buffer) : buf_(buffer) {}
  static std::expected<Ipv4Packet, WireError> new_checked(std::span<const uint8_t> buffer);
  // The length checks of new_checked.
  std::expected<void, WireError> check_len() const;

  std::span<const uint8_t> buffer() const { return buf_; }
  uint8_t version() const { return buf_[0] >> 4; }
  uint8_t header_len() const { return uint8_t((buf_[0] & 0x0F) * 4); }
  uint8_t dscp() const { return buf_[1] >> 2; }
  uint8_t ecn() const { return buf_[1] & 0x03; }
  uint16_t total_len() const { return read_u16_be(&buf_[2]); }
  uint16_t ident() const { return read_u16_be(&buf_[4]); }
  bool reserved_flag() const { return buf_[6] & 0x80; }
  bool dont_frag() const { return buf_[6] & 0x40; }
  bool more_frags() const { return buf_[6] & 0x20; }
  // In bytes (the field counts 8-byte units).
  uint16_t frag_offset() const { return uint16_t((read_u16_be(&buf_[6]) & 0x1FFF) * 8); }
  uint8_t hop_limit() const { return buf_[8]; }
  IpProtocol next_header() const { return IpProtocol(buf_[9]); }
  uint16_t checksum() const { return read_u16_be(&buf_[10]); }
  Ipv4Address src_addr() const { return Ipv4Address::from_bytes(buf_.subspan(12, 4)); }
  Ipv4Address dst_addr() const { return Ipv4Address::from_bytes(buf_.subspan(16, 4)); }
  bool verify_checksum() const { return internet_checksum(buf_.first(header_len())) == 0xFFFF; }
  // header length .. total length; bytes after the total length are ignored.
  std::span<const uint8_t> payload() const { return buf_.subspan(header_len(), total_len() - header_len()); }

 protected:
  uint8_t* mut() const { return const_cast<uint8_t*>(buf_.data()); }
  std::span<const uint8_t> buf_;
};

// Writable view over a buffer the caller owns.
class Ipv4PacketMut : public Ipv4Packet {
 public:
  explicit Ipv4PacketMut(std::span<uint8_t> buffer) : Ipv4Packet(buffer) {}
  static std::expected<Ipv4PacketMut, WireError> new_checked(std::span<uint8_t> buffer);

  void set_version(uint8_t v) { mut()[0] = uint8_t((mut()[0] & 0x0F) | v << 4); }
  // In bytes; a multiple of 4.
  void set_header_len(uint8_t len) { mut()[0] = uint8_t((mut()[0] & 0xF0) | ((len / 4) & 0x0F)); }
  void set_dscp(uint8_t v) { mut()[1] = uint8_t((mut()[1] & 0x03) | v << 2); }
  void set_ecn(uint8_t v) { mut()[1] = uint8_t((mut()[1] & 0xFC) | (v & 0x03)); }
  void set_total_len(uint16_t v) { write_u16_be(mut() + 2, v); }
  void set_ident(uint16_t v) { write_u16_be(mut() + 4, v); }
  void clear_flags() { mut()[6] &= 0x1F; }
  void set_dont_frag(bool on) { set_flag(0x40, on); }
  void set_more_frags(bool on) { set_flag(0x20, on); }
  // In bytes, a multiple of 8; keeps the three flag bits.
  void set_frag_offset(uint16_t bytes) {
    write_u16_be(mut() + 6, uint16_t((read_u16_be(mut() + 6) & 0xE000) | ((bytes / 8) & 0x1FFF)));
  }
  void set_hop_limit(uint8_t v) { mut()[8] = v; }
  void set_next_header(IpProtocol p) { mut()[9] = uint8_t(p); }
  void set_checksum(uint16_t v) { write_u16_be(mut() + 10, v); }
  void set_src_addr(const Ipv4Address& a) { std::memcpy(mut() + 12, a.octets.data(), 4); }
  void set_dst_addr(const Ipv4Address& a) { std::memcpy(mut() + 16, a.octets.data(), 4); }
  // Recomputes the header checksum over the current header length.
  void fill_checksum() {
    set_checksum(0);
    set_checksum(uint16_t(~internet_checksum(buf_.first(header_len()))));
  }
  std::span<uint8_t> payload_mut() { return {mut() + header_len(), size_t(total_len() - header_len())}; }

 private:
  void set_flag(uint8_t bit, bool on) { mut()[6] = on ? uint8_t(mut()[6] | bit) : uint8_t(mut()[6] & ~bit); }
};

struct Ipv4Repr {
  Ipv4Address src_addr;
  Ipv4Address dst_addr;
  IpProtocol next_header = IpProtocol::Tcp;
  size_t payload_len = 0;
  uint8_t hop_limit = 64;

  // Verifies the header checksum when the ipv4 mode verifies. Fragment fields
  // are the caller's.
  static std::expected<Ipv4Repr, WireError> parse(const Ipv4Packet& packet, const ChecksumCapabilities& caps);
  size_t buffer_len() const { return kIpv4HeaderLen; }
  // Writes a 20-byte header: DF set, identification 0, fragment offset 0.
  void emit(std::span<uint8_t> buffer, const ChecksumCapabilities& caps) const;

  friend bool operator==(const Ipv4Repr&, const Ipv4Repr&) = default;
};

inline void emit_ipv4_header(const Ipv4Repr& repr, std::span<uint8_t> buffer, const ChecksumCapabilities& caps) {
  repr.emit(buffer, caps);
}

}  // namespace vastrel
