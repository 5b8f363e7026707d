/*
 * Translates between raw ICMPv4 bytes and Icmpv4Repr, for echo messages and for the two error
 * kinds that quote an IPv4 packet. The usual path in is new_checked for the fixed header, then
 * parse, which checks the checksum, the code and any quoted header. The way out is buffer_len to
 * size a buffer, then emit, which writes the checksum after all other fields.
 */
#include "netstack/wire/icmpv4.h"

#include <algorithm>

namespace vastrel {

std::string to_string(Icmpv4Message m) {
  switch (m) {
    case Icmpv4Message::EchoReply: return "echo reply";
    case Icmpv4Message::DstUnreachable: return "destination unreachable";
    case Icmpv4Message::Redirect: return "message redirect";
    case Icmpv4Message::EchoRequest: return "echo request";
    case Icmpv4Message::RouterAdvert: return "router advertisement";
    case Icmpv4Message::RouterSolicit: return "router solicitation";
    case Icmpv4Message::TimeExceeded: return "time exceeded";
    case Icmpv4Message::ParamProblem: return "parameter problem";
    case Icmpv4Message::Timestamp: return "timestamp";
    case Icmpv4Message::TimestampReply: return "timestamp reply";
  }
  // Reached by values without a case above, which print as their number: 42 gives "42".
  return std::to_string(uint8_t(m));
}

std::expected<Icmpv4Packet, WireError> Icmpv4Packet::new_checked(std::span<const uint8_t> buffer) {
  // Covers the fixed 8 bytes only. Whether the rest suits the message type is left to parse.
  if (buffer.size() < kIcmpv4HeaderLen) return std::unexpected(WireError::Truncated);
  return Icmpv4Packet(buffer);
}

std::expected<Icmpv4PacketMut, WireError> Icmpv4PacketMut::new_checked(std::span<uint8_t> buffer) {
  if (buffer.size() < kIcmpv4HeaderLen) return std::unexpected(WireError::Truncated);
  return Icmpv4PacketMut(buffer);
}

std::expected<Icmpv4Repr, WireError> Icmpv4Repr::parse(const Icmpv4Packet& packet,
                                                       const ChecksumCapabilities& caps) {
  // Checked before any field is interpreted, so a damaged message reports BadChecksum whatever
  // else is wrong with it.
  if (verifies(caps.icmpv4) && !packet.verify_checksum()) return std::unexpected(WireError::BadChecksum);
  switch (packet.msg_type()) {
    case Icmpv4Message::EchoRequest:
    case Icmpv4Message::EchoReply: {
      if (packet.msg_code() != 0) return std::unexpected(WireError::Malformed);
      Kind k = packet.msg_type() == Icmpv4Message::EchoRequest ? Kind::EchoRequest : Kind::EchoReply;
      return Icmpv4Repr{k, packet.echo_ident(), packet.echo_seq_no(), 0, {}, packet.data()};
    }
    case Icmpv4Message::DstUnreachable:
    case Icmpv4Message::TimeExceeded: {
      // The quoted header's own lengths must hold, but the datagram it heads
      // is cut short by design: its total length may run past the quote.
      const std::span<const uint8_t> quote = packet.data();
      // The fixed header must be present before its length fields are read below.
      if (quote.size() < kIpv4HeaderLen) return std::unexpected(WireError::Truncated);
      const Ipv4Packet embedded(quote);
      // Lengths that contradict each other are Malformed, such as a total of 19 against a header
      // of 20. Lengths that merely run past the quote are Truncated.
      if (embedded.header_len() < kIpv4HeaderLen || embedded.total_len() < embedded.header_len())
        return std::unexpected(WireError::Malformed);
      // Options can make the header longer than the quote: a 24-byte header in a 22-byte quote
      // would put the subspan below out of range.
      if (embedded.header_len() > quote.size()) return std::unexpected(WireError::Truncated);
      // The quoted transport header: at least its first 8 bytes.
      auto rest = quote.subspan(embedded.header_len());
      if (rest.size() < 8) return std::unexpected(WireError::Truncated);
      // The payload length is what was quoted, not what the quoted header claims. Options are not
      // kept, so writing this back gives a plain 20-byte header.
      Ipv4Repr h{
          .src_addr = embedded.src_addr(),
          .dst_addr = embedded.dst_addr(),
          .next_header = embedded.next_header(),
          .payload_len = rest.size(),
          .hop_limit = embedded.hop_limit(),
      };
      Kind k = packet.msg_type() == Icmpv4Message::DstUnreachable ? Kind::DstUnreachable : Kind::TimeExceeded;
      // The code is kept as a raw number, so unknown codes survive a round trip.
      return Icmpv4Repr{k, 0, 0, packet.msg_code(), h, rest};
    }
    default: return std::unexpected(WireError::Unrecognized);
  }
}

size_t Icmpv4Repr::buffer_len() const {
  // An error adds the quoted header: 8 data bytes make 8 + 20 + 8 = 36.
  return is_echo() ? kIcmpv4HeaderLen + data.size() : kIcmpv4HeaderLen + kIpv4HeaderLen + data.size();
}

void Icmpv4Repr::emit(std::span<uint8_t> buffer, const ChecksumCapabilities& caps) const {
  // Also keeps the subtraction for the echo data from wrapping below zero. A buffer shorter than
  // buffer_len() is allowed beyond this, and then the data is cut to fit.
  QV_ASSERT(buffer.size() >= kIcmpv4HeaderLen);
  Icmpv4PacketMut p(buffer);
  switch (kind) {
    case Kind::EchoRequest:
    case Kind::EchoReply: {
      p.set_msg_type(kind == Kind::EchoRequest ? Icmpv4Message::EchoRequest : Icmpv4Message::EchoReply);
      p.set_msg_code(0);
      p.set_echo_ident(ident);
      p.set_echo_seq_no(seq_no);
      size_t n = std::min(data.size(), buffer.size() - kIcmpv4HeaderLen);
      std::copy_n(data.begin(), n, buffer.begin() + kIcmpv4HeaderLen);
      break;
    }
    case Kind::DstUnreachable:
    case Kind::TimeExceeded: {
      // Errors need room for the quoted header as well, or the subspan and the size subtraction
      // below would go out of range.
      QV_ASSERT(buffer.size() >= kIcmpv4HeaderLen + kIpv4HeaderLen);
      p.set_msg_type(kind == Kind::DstUnreachable ? Icmpv4Message::DstUnreachable : Icmpv4Message::TimeExceeded);
      p.set_msg_code(reason);
      // The unused word; freshly allocated buffers are zero already.
      std::fill_n(buffer.begin() + 4, 4, uint8_t{0});
      emit_ipv4_header(header, buffer.subspan(kIcmpv4HeaderLen, kIpv4HeaderLen), caps);
      size_t at = kIcmpv4HeaderLen + kIpv4HeaderLen;
      size_t n = std::min(data.size(), buffer.size() - at);
      std::copy_n(data.begin(), n, buffer.begin() + long(at));
      break;
    }
  }
  // The checksum covers the message we wrote, not spare room after it.
  auto msg = buffer.first(std::min(buffer.size(), buffer_len()));
  Icmpv4PacketMut m(msg);
  // Runs after all other writes, because a later change to the message would invalidate the sum.
  // When not computed, the field is set to 0 so that old buffer contents do not remain in it.
  if (computes(caps.icmpv4))
    m.fill_checksum();
  else
    m.set_checksum(0);
}

}  // namespace vastrel
