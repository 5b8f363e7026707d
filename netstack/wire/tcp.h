/*
 * Gives two ways to handle a TCP segment: views that read or write single fields in a caller's
 * buffer, and TcpRepr, which holds the decoded fields. A received buffer goes through
 * TcpPacket::new_checked and then TcpRepr::parse; a segment to send is a TcpRepr whose buffer_len
 * sizes the buffer that emit fills. SeqNumber supplies the wrapping arithmetic for both. Nothing
 * here owns packet bytes, so the buffer must outlive the views and any parsed payload.
 */
#pragma once
// TCP header (RFC 9293) with MSS, window scale and timestamps (RFC 7323) and
// selective acknowledgement (RFC 2018).

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "netstack/wire/checksum.h"
#include "netstack/wire/ip.h"

namespace vastrel {

inline constexpr size_t kTcpHeaderLen = 20;
inline constexpr uint8_t kTcpMaxWindowScale = 14;

// A 32-bit wrapping sequence number; order is the sign of the difference.
struct SeqNumber {
  uint32_t value = 0;

  constexpr SeqNumber() = default;
  constexpr explicit SeqNumber(uint32_t v) : value(v) {}

  // Wraps modulo 2^32: 0xFFFFFFF0 + 21 gives 5.
  friend constexpr SeqNumber operator+(SeqNumber s, size_t n) { return SeqNumber(uint32_t(s.value + n)); }
  friend constexpr SeqNumber operator-(SeqNumber s, size_t n) { return SeqNumber(uint32_t(s.value - n)); }
  SeqNumber& operator+=(size_t n) { value = uint32_t(value + n); return *this; }
  // Signed distance from b to a.
  friend constexpr int32_t operator-(SeqNumber a, SeqNumber b) { return int32_t(a.value - b.value); }
  friend constexpr bool operator==(SeqNumber a, SeqNumber b) { return a.value == b.value; }
  // The order holds only for numbers less than 2^31 apart. At exactly 2^31 the difference is
  // negative both ways, so each compares less than the other. It is therefore no total order, and
  // unrelated numbers must not be sorted by it.
  friend constexpr bool operator<(SeqNumber a, SeqNumber b) { return (a - b) < 0; }
  friend constexpr bool operator>(SeqNumber a, SeqNumber b) { return (a - b) > 0; }
  friend constexpr bool operator<=(SeqNumber a, SeqNumber b) { return (a - b) <= 0; }
  friend constexpr bool operator>=(SeqNumber a, SeqNumber b) { return (a - b) >= 0; }
  static constexpr SeqNumber max(SeqNumber a, SeqNumber b) { return a > b ? a : b; }
  static constexpr SeqNumber min(SeqNumber a, SeqNumber b) { return a < b ? a : b; }
  std::string to_string() const { return std::to_string(value); }
};

namespace tcp_flags {
inline constexpr uint16_t kFin = 0x001, kSyn = 0x002, kRst = 0x004, kPsh = 0x008, kAck = 0x010, kUrg = 0x020,
                          kEce = 0x040, kCwr = 0x080, kNs = 0x100;
}

// End and Nop are single bytes, while the other kinds are followed by a length byte that counts
// the whole option.
inline constexpr uint8_t kTcpOptEnd = 0, kTcpOptNop = 1, kTcpOptMss = 2, kTcpOptWindowScale = 3,
                         kTcpOptSackPermitted = 4, kTcpOptSack = 5, kTcpOptTimestamp = 8;

// A read-only view that borrows its bytes. The constructor checks nothing and the accessors index
// directly, so a buffer of unknown length must pass check_len first, which new_checked does.
class TcpPacket {
 public:
  explicit TcpPacket(std::span<const uint8_t> buffer) : buf_(buffer) {}
  static std::expected<TcpPacket, WireError> new_checked(std::span<const uint8_t> buffer);
  std::expected<void, WireError> check_len() const;

  std::span<const uint8_t> buffer() const { return buf_; }
  uint16_t src_port() const { return read_u16_be(&buf_[0]); }
  uint16_t dst_port() const { return read_u16_be(&buf_[2]); }
  SeqNumber seq_number() const { return SeqNumber(read_u32_be(&buf_[4])); }
  SeqNumber ack_number() const { return SeqNumber(read_u32_be(&buf_[8])); }
  // The upper four bits count 32-bit words: 0xA0 gives 10 * 4 = 40. The result ranges from 0 to
  // 60, and check_len rejects values below 20.
  uint8_t header_len() const { return uint8_t((buf_[12] >> 4) * 4); }
  // The nine flag bits (NS .. FIN), see tcp_flags.
  uint16_t flags() const { return read_u16_be(&buf_[12]) & 0x01FF; }
  bool fin() const { return flags() & tcp_flags::kFin; }
  bool syn() const { return flags() & tcp_flags::kSyn; }
  bool rst() const { return flags() & tcp_flags::kRst; }
  bool psh() const { return flags() & tcp_flags::kPsh; }
  bool ack() const { return flags() & tcp_flags::kAck; }
  bool urg() const { return flags() & tcp_flags::kUrg; }
  uint16_t window_len() const { return read_u16_be(&buf_[14]); }
  uint16_t checksum() const { return read_u16_be(&buf_[16]); }
  uint16_t urgent_at() const { return read_u16_be(&buf_[18]); }
  // With a header length below 20 the subtraction would wrap to a huge size, so this relies on
  // check_len.
  std::span<const uint8_t> options() const { return buf_.subspan(kTcpHeaderLen, header_len() - kTcpHeaderLen); }
  // Everything after the header: TCP has no length field of its own.
  std::span<const uint8_t> payload() const { return buf_.subspan(header_len()); }
  // Sequence space taken: payload plus SYN and FIN.
  size_t segment_len() const { return payload().size() + (syn() ? 1 : 0) + (fin() ? 1 : 0); }
  // Sums the whole buffer, so trailing bytes such as link-layer padding must be cut off before the
  // view is made.
  bool verify_checksum(const IpAddress& src, const IpAddress& dst) const {
    return transport_checksum_ok(src, dst, IpProtocol::Tcp, buf_);
  }

 protected:
  // The base stores a const span for both classes. The cast is meant for TcpPacketMut, whose
  // constructor accepts only writable bytes.
  uint8_t* mut() const { return const_cast<uint8_t*>(buf_.data()); }
  std::span<const uint8_t> buf_;
};

// Shares the base's view, so the getters see each write at once. The setters do no bounds checks.
// On a fresh buffer, call set_header_len before options_mut, payload_mut or any other accessor
// that derives its range from the data offset.
class TcpPacketMut : public TcpPacket {
 public:
  explicit TcpPacketMut(std::span<uint8_t> buffer) : TcpPacket(buffer) {}
  static std::expected<TcpPacketMut, WireError> new_checked(std::span<uint8_t> buffer);

  void set_src_port(uint16_t v) { write_u16_be(mut(), v); }
  void set_dst_port(uint16_t v) { write_u16_be(mut() + 2, v); }
  void set_seq_number(SeqNumber s) { write_u32_be(mut() + 4, s.value); }
  void set_ack_number(SeqNumber s) { write_u32_be(mut() + 8, s.value); }
  // In bytes; a multiple of 4. Keeps the flag bits.
  void set_header_len(uint8_t len) { mut()[12] = uint8_t((mut()[12] & 0x0F) | (len / 4) << 4); }
  // Replaces the nine flag bits, keeps the data offset and clears the three reserved bits between
  // them.
  void set_flags(uint16_t f) {
    write_u16_be(mut() + 12, uint16_t((read_u16_be(mut() + 12) & 0xF000) | (f & 0x01FF)));
  }
  void set_window_len(uint16_t v) { write_u16_be(mut() + 14, v); }
  void set_checksum(uint16_t v) { write_u16_be(mut() + 16, v); }
  void set_urgent_at(uint16_t v) { write_u16_be(mut() + 18, v); }
  // The checksum over the whole view (header plus payload).
  void fill_checksum(const IpAddress& src, const IpAddress& dst) {
    // The checksum field lies inside the summed bytes, so an old value would spoil the result.
    set_checksum(0);
    set_checksum(transport_checksum(src, dst, IpProtocol::Tcp, buf_));
  }
  std::span<uint8_t> options_mut() { return {mut() + kTcpHeaderLen, size_t(header_len() - kTcpHeaderLen)}; }
  std::span<uint8_t> payload_mut() { return {mut() + header_len(), buf_.size() - header_len()}; }
};

// One value stands for the flags that shape a segment; ACK is kept apart, as the presence of
// TcpRepr::ack_number. Psh is reported only if SYN, FIN and RST are all clear.
enum class TcpControl : uint8_t { None, Psh, Syn, Fin, Rst };
std::string_view to_string(TcpControl c);

// As in RFC 2018, left is the first sequence number of the block and right is the one just past
// its end. Both are plain integers, so comparing them directly ignores wrap-around; convert to
// SeqNumber first.
struct TcpSackRange {
  uint32_t left = 0;
  uint32_t right = 0;
  friend bool operator==(const TcpSackRange&, const TcpSackRange&) = default;
};

// tsval is the sender's own clock value, and tsecr echoes one received from the peer.
struct TcpTimestampRepr {
  uint32_t tsval = 0;
  uint32_t tsecr = 0;
  friend bool operator==(const TcpTimestampRepr&, const TcpTimestampRepr&) = default;
};

struct TcpRepr {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  TcpControl control = TcpControl::None;
  SeqNumber seq_number;
  // Empty means the ACK flag is clear; emit then writes 0 into the field.
  std::optional<SeqNumber> ack_number;
  // As carried on the wire, i.e. already scaled down.
  uint16_t window_len = 0;
  // Parsing yields at most 14, but emit writes the value as it stands, so whoever sets it must
  // keep to that limit.
  std::optional<uint8_t> window_scale;
  std::optional<uint16_t> max_seg_size;
  bool sack_permitted = false;
  // Empty slots may lie between used ones. Emit closes the gaps, so such a value does not compare
  // equal after a round trip.
  std::array<std::optional<TcpSackRange>, 3> sack_ranges{};
  std::optional<TcpTimestampRepr> timestamp;
  // Borrowed: after parse it points into the packet's buffer, and before emit into the caller's
  // data.
  std::span<const uint8_t> payload;

  // `packet` must span exactly the IP payload: the checksum covers all of it.
  static std::expected<TcpRepr, WireError> parse(const TcpPacket& packet, const IpAddress& src,
                                                 const IpAddress& dst, const ChecksumCapabilities& caps);
  size_t header_len() const;
  size_t buffer_len() const { return header_len() + payload.size(); }
  // Sequence space taken: payload plus SYN and FIN.
  size_t segment_len() const;
  bool has_sack_ranges() const;
  // Writes header and payload; the checksum covers exactly buffer_len() bytes.
  void emit(std::span<uint8_t> buffer, const IpAddress& src, const IpAddress& dst,
            const ChecksumCapabilities& caps) const;
  // One-line text form for traces.
  std::string to_string() const;

  // Payloads are compared by content, so two values over different buffers can be equal.
  friend bool operator==(const TcpRepr& a, const TcpRepr& b) {
    return a.src_port == b.src_port && a.dst_port == b.dst_port && a.control == b.control &&
           a.seq_number == b.seq_number && a.ack_number == b.ack_number && a.window_len == b.window_len &&
           a.window_scale == b.window_scale && a.max_seg_size == b.max_seg_size &&
           a.sack_permitted == b.sack_permitted && a.sack_ranges == b.sack_ranges && a.timestamp == b.timestamp &&
           std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end());
  }
};

}  // namespace vastrel
