/*
 * Turns received ICMPv6 bytes into an Icmpv6Repr and writes one back out. A buffer first goes
 * through new_checked, which proves the fixed header is present; parse relies on that when it
 * reads fields by offset. On the way out, emit needs a buffer of at least buffer_len() bytes and
 * calls buffer_len itself, so the two must agree on every layout. The reprs hold spans into bytes
 * they do not own, so the packet buffer must outlive a parsed repr.
 */
#include "netstack/wire/icmpv6.h"

namespace vastrel {

std::string to_string(Icmpv6Message m) {
  switch (m) {
    case Icmpv6Message::DstUnreachable: return "destination unreachable";
    case Icmpv6Message::PktTooBig: return "packet too big";
    case Icmpv6Message::TimeExceeded: return "time exceeded";
    case Icmpv6Message::ParamProblem: return "parameter problem";
    case Icmpv6Message::EchoRequest: return "echo request";
    case Icmpv6Message::EchoReply: return "echo reply";
    case Icmpv6Message::MldQuery: return "multicast listener query";
    case Icmpv6Message::RouterSolicit: return "router solicitation";
    case Icmpv6Message::RouterAdvert: return "router advertisement";
    case Icmpv6Message::NeighborSolicit: return "neighbor solicitation";
    case Icmpv6Message::NeighborAdvert: return "neighbor advert";
    case Icmpv6Message::Redirect: return "redirect";
    case Icmpv6Message::MldReport: return "multicast listener report";
    case Icmpv6Message::RplControl: return "RPL control message";
  }
  return std::to_string(uint8_t(m));
}

// new_checked requires this many bytes and payload() starts at this offset, so a value set too
// small would let parse read past the buffer. The MLD query's 28 is 8 bytes, a 16-byte address and
// 4 bytes for flags, qqic and source count.
size_t icmpv6_header_len(Icmpv6Message m) {
  switch (m) {
    case Icmpv6Message::DstUnreachable:
    case Icmpv6Message::PktTooBig:
    case Icmpv6Message::TimeExceeded:
    case Icmpv6Message::ParamProblem:
    case Icmpv6Message::EchoRequest:
    case Icmpv6Message::EchoReply:
    case Icmpv6Message::RouterSolicit:
    case Icmpv6Message::MldReport: return 8;
    case Icmpv6Message::MldQuery: return 28;
    case Icmpv6Message::RouterAdvert: return 16;
    case Icmpv6Message::NeighborSolicit:
    case Icmpv6Message::NeighborAdvert: return 24;
    case Icmpv6Message::Redirect: return 40;
    default: return 4;
  }
}

namespace {

// The value 4 doubles as the marker for no fixed layout, which works because each listed type is
// longer. Giving a type a real length of 4 would make checked refuse it.
bool has_fixed_layout(Icmpv6Message m) {
  return icmpv6_header_len(m) != 4;
}

template <class P, class B>
std::expected<P, WireError> checked(B buffer) {
  if (buffer.size() < 4) return std::unexpected(WireError::Truncated);
  P p(buffer);
  // The type is judged before the full length: a 5-byte message of an unlisted type is
  // Unrecognized, while a 20-byte MLD query passes here and is Truncated below, since it needs 28.
  if (!has_fixed_layout(p.msg_type())) return std::unexpected(WireError::Unrecognized);
  if (buffer.size() < 8 || buffer.size() < p.header_len()) return std::unexpected(WireError::Truncated);
  return p;
}

}  // namespace

std::expected<Icmpv6Packet, WireError> Icmpv6Packet::new_checked(std::span<const uint8_t> buffer) {
  return checked<Icmpv6Packet>(buffer);
}

std::expected<Icmpv6PacketMut, WireError> Icmpv6PacketMut::new_checked(std::span<uint8_t> buffer) {
  return checked<Icmpv6PacketMut>(buffer);
}

size_t MldRepr::buffer_len() const {
  switch (kind) {
    case Kind::Query: return 28 + data.size();
    case Kind::Report: return 8 + data.size();
    case Kind::ReportRecordReprs: {
      // Adds up the same layout that emit writes. Two records with payloads of 16 and 0 bytes give
      // 8 + 36 + 20 = 64.
      size_t n = 8;
      for (const auto& r : records) n += r.buffer_len();
      return n;
    }
  }
  return 8;
}

bool operator==(const MldRepr& a, const MldRepr& b) {
  auto same = [](std::span<const uint8_t> x, std::span<const uint8_t> y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  };
  // A Report and a ReportRecordReprs differ here even if they would emit the same bytes.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case MldRepr::Kind::Query:
      return a.max_resp_code == b.max_resp_code && a.mcast_addr == b.mcast_addr && a.s_flag == b.s_flag &&
             a.qrv == b.qrv && a.qqic == b.qqic && a.num_srcs == b.num_srcs && same(a.data, b.data);
    case MldRepr::Kind::Report: return a.nr_mcast_addr_rcrds == b.nr_mcast_addr_rcrds && same(a.data, b.data);
    case MldRepr::Kind::ReportRecordReprs:
      return std::equal(a.records.begin(), a.records.end(), b.records.begin(), b.records.end(),
                        [&](const MldAddressRecordRepr& x, const MldAddressRecordRepr& y) {
                          return x.record_type == y.record_type && x.aux_data_len == y.aux_data_len &&
                                 x.num_srcs == y.num_srcs && x.mcast_addr == y.mcast_addr &&
                                 same(x.payload, y.payload);
                        });
  }
  return false;
}

// Only the fields that the kind uses take part, so leftovers in the others do not matter; mtu, for
// example, counts for PktTooBig alone.
bool operator==(const Icmpv6Repr& a, const Icmpv6Repr& b) {
  if (a.kind != b.kind) return false;
  bool data_eq = std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
  switch (a.kind) {
    case Icmpv6Repr::Kind::DstUnreachable:
    case Icmpv6Repr::Kind::TimeExceeded: return a.reason == b.reason && a.header == b.header && data_eq;
    case Icmpv6Repr::Kind::PktTooBig: return a.mtu == b.mtu && a.header == b.header && data_eq;
    case Icmpv6Repr::Kind::ParamProblem:
      return a.reason == b.reason && a.pointer == b.pointer && a.header == b.header && data_eq;
    case Icmpv6Repr::Kind::EchoRequest:
    case Icmpv6Repr::Kind::EchoReply: return a.ident == b.ident && a.seq_no == b.seq_no && data_eq;
    case Icmpv6Repr::Kind::Mld: return a.mld == b.mld;
  }
  return false;
}

std::expected<Icmpv6Repr, WireError> Icmpv6Repr::parse(const IpAddress& src, const IpAddress& dst,
                                                       const Icmpv6Packet& packet, const ChecksumCapabilities& caps) {
  if (verifies(caps.icmpv6) && !packet.verify_checksum(src, dst)) return std::unexpected(WireError::BadChecksum);

  auto error_form = [&](Kind kind) -> std::expected<Icmpv6Repr, WireError> {
    auto quoted = packet.payload();
    // The inner header is read at fixed offsets, so all 40 bytes must be there. Exactly 40 is
    // accepted and leaves data empty.
    if (quoted.size() < kIpv6HeaderLen) return std::unexpected(WireError::Truncated);
    Ipv6Packet inner(quoted);
    Icmpv6Repr r;
    r.kind = kind;
    r.reason = packet.msg_code();
    // payload_len is the inner header's own field, not data.size(); it is larger when the quoted
    // packet was cut short.
    r.header = Ipv6Repr{inner.src_addr(), inner.dst_addr(), inner.next_header(), inner.payload_len(),
                        inner.hop_limit()};
    r.data = quoted.subspan(kIpv6HeaderLen);
    return r;
  };

  switch (packet.msg_type()) {
    case Icmpv6Message::DstUnreachable: return error_form(Kind::DstUnreachable);
    case Icmpv6Message::TimeExceeded: return error_form(Kind::TimeExceeded);
    case Icmpv6Message::PktTooBig: {
      if (packet.msg_code() != 0) return std::unexpected(WireError::Malformed);
      auto r = error_form(Kind::PktTooBig);
      if (r) {
        r->reason = 0;
        r->mtu = packet.pkt_too_big_mtu();
      }
      return r;
    }
    case Icmpv6Message::ParamProblem: {
      auto r = error_form(Kind::ParamProblem);
      if (r) r->pointer = packet.param_problem_ptr();
      return r;
    }
    case Icmpv6Message::EchoRequest:
    case Icmpv6Message::EchoReply: {
      if (packet.msg_code() != 0) return std::unexpected(WireError::Malformed);
      Icmpv6Repr r;
      r.kind = packet.msg_type() == Icmpv6Message::EchoRequest ? Kind::EchoRequest : Kind::EchoReply;
      r.ident = packet.echo_ident();
      r.seq_no = packet.echo_seq_no();
      r.data = packet.payload();
      return r;
    }
    case Icmpv6Message::MldQuery: {
      if (packet.msg_code() != 0) return std::unexpected(WireError::Malformed);
      auto b = packet.buffer();
      Icmpv6Repr r;
      r.kind = Kind::Mld;
      r.mld.kind = MldRepr::Kind::Query;
      r.mld.max_resp_code = read_u16_be(&b[4]);
      r.mld.mcast_addr = Ipv6Address::from_bytes(b.subspan(8, 16));
      // Byte 24 packs two fields: bit 3 is s_flag and the low three bits are qrv, so 0x0A gives
      // true and 2. The upper four bits are dropped, and emit writes them as 0.
      r.mld.s_flag = b[24] & 0x08;
      r.mld.qrv = b[24] & 0x07;
      r.mld.qqic = b[25];
      r.mld.num_srcs = read_u16_be(&b[26]);
      r.mld.data = b.subspan(28);
      return r;
    }
    case Icmpv6Message::MldReport: {
      if (packet.msg_code() != 0) return std::unexpected(WireError::Malformed);
      auto b = packet.buffer();
      Icmpv6Repr r;
      r.kind = Kind::Mld;
      r.mld.kind = MldRepr::Kind::Report;
      r.mld.nr_mcast_addr_rcrds = read_u16_be(&b[6]);
      // The records stay raw: parse yields Report and never ReportRecordReprs, which is a form for
      // emitting.
      r.mld.data = b.subspan(8);
      return r;
    }
    // Router, neighbor and redirect messages pass new_checked, as they have a fixed layout, but no
    // case above takes them, so they end here.
    default: return std::unexpected(WireError::Unrecognized);
  }
}

size_t Icmpv6Repr::buffer_len() const {
  switch (kind) {
    case Kind::DstUnreachable:
    case Kind::PktTooBig:
    case Kind::TimeExceeded:
    case Kind::ParamProblem:
      // Long quotes are cut rather than refused: 1300 bytes of data would need 1348, so the result
      // is 1240 and 1192 of them fit.
      return std::min(kIcmpv6HeaderLen + kIpv6HeaderLen + data.size(), kIcmpv6MaxErrorLen);
    case Kind::EchoRequest:
    case Kind::EchoReply: return kIcmpv6HeaderLen + data.size();
    case Kind::Mld: return mld.buffer_len();
  }
  return kIcmpv6HeaderLen;
}

void Icmpv6Repr::emit(const IpAddress& src, const IpAddress& dst, std::span<uint8_t> buffer,
                      const ChecksumCapabilities& caps) const {
  size_t len = buffer_len();
  QV_ASSERT(buffer.size() >= len);
  // Narrows to the message itself, so that the checksum does not cover spare bytes at the end of a
  // larger buffer.
  auto msg = buffer.first(len);
  Icmpv6PacketMut p(msg);
  // Clears whatever the caller's buffer held. The echo and MLD branches never set the code, and
  // the reports leave bytes 4 and 5 alone, so they count on these zeros.
  std::fill_n(msg.begin(), kIcmpv6HeaderLen, uint8_t{0});

  auto write_error = [&](Icmpv6Message type, uint8_t code, uint32_t word) {
    p.set_msg_type(type);
    p.set_msg_code(code);
    p.set_word(word);
    emit_ipv6_header(header, msg.subspan(kIcmpv6HeaderLen, kIpv6HeaderLen));
    size_t at = kIcmpv6HeaderLen + kIpv6HeaderLen;
    // Copies len - at bytes, not data.size(), because buffer_len may have cut the message. For
    // errors len is at least 48, so the difference cannot wrap.
    std::copy_n(data.begin(), len - at, msg.begin() + long(at));
  };

  switch (kind) {
    case Kind::DstUnreachable: write_error(Icmpv6Message::DstUnreachable, reason, 0); break;
    case Kind::PktTooBig: write_error(Icmpv6Message::PktTooBig, 0, mtu); break;
    case Kind::TimeExceeded: write_error(Icmpv6Message::TimeExceeded, reason, 0); break;
    case Kind::ParamProblem: write_error(Icmpv6Message::ParamProblem, reason, pointer); break;
    case Kind::EchoRequest:
    case Kind::EchoReply:
      p.set_msg_type(kind == Kind::EchoRequest ? Icmpv6Message::EchoRequest : Icmpv6Message::EchoReply);
      p.set_echo_ident(ident);
      p.set_echo_seq_no(seq_no);
      std::copy(data.begin(), data.end(), msg.begin() + kIcmpv6HeaderLen);
      break;
    case Kind::Mld:
      switch (mld.kind) {
        case MldRepr::Kind::Query: {
          // qrv shares byte 24 with s_flag; a value of 8 would set bit 3 and turn the flag on.
          if (mld.qrv >= 8) panic("assertion failed: value < 8");
          p.set_msg_type(Icmpv6Message::MldQuery);
          write_u16_be(&msg[4], mld.max_resp_code);
          std::copy(mld.mcast_addr.octets.begin(), mld.mcast_addr.octets.end(), msg.begin() + 8);
          msg[24] = uint8_t((mld.s_flag ? 0x08 : 0) | mld.qrv);
          msg[25] = mld.qqic;
          write_u16_be(&msg[26], mld.num_srcs);
          std::copy(mld.data.begin(), mld.data.end(), msg.begin() + 28);
          break;
        }
        case MldRepr::Kind::Report:
          p.set_msg_type(Icmpv6Message::MldReport);
          write_u16_be(&msg[6], mld.nr_mcast_addr_rcrds);
          std::copy(mld.data.begin(), mld.data.end(), msg.begin() + 8);
          break;
        case MldRepr::Kind::ReportRecordReprs: {
          p.set_msg_type(Icmpv6Message::MldReport);
          // The count comes from records; nr_mcast_addr_rcrds is ignored in this form.
          write_u16_be(&msg[6], uint16_t(mld.records.size()));
          size_t at = 8;
          for (const auto& r : mld.records) {
            if (!r.mcast_addr.is_multicast()) panic("assertion failed: addr.is_multicast()");
            msg[at] = uint8_t(r.record_type);
            msg[at + 1] = r.aux_data_len;
            write_u16_be(&msg[at + 2], r.num_srcs);
            std::copy(r.mcast_addr.octets.begin(), r.mcast_addr.octets.end(), msg.begin() + long(at + 4));
            std::copy(r.payload.begin(), r.payload.end(), msg.begin() + long(at + 20));
            // The fixed fields take 1 + 1 + 2 + 16 = 20 bytes, where the payload begins.
            // MldRepr::buffer_len summed the same lengths, so the last step lands on the end of
            // msg.
            at += r.buffer_len();
          }
          break;
        }
      }
      break;
  }
  // Must stay last, since the checksum covers the whole finished message together with src and
  // dst.
  if (computes(caps.icmpv6))
    p.fill_checksum(src, dst);
  else
    p.set_checksum(0);
}

}  // namespace vastrel
