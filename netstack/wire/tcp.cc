/*
 * Turns TCP segments into TcpRepr values and back. On input, new_checked settles the lengths, and
 * TcpRepr::parse then checks ports, checksum and flags before it walks the options. On output,
 * header_len fixes the size that emit writes into, and the checksum comes last because it covers
 * all the other bytes. Parsed payloads stay views into the packet's buffer.
 */
#include "netstack/wire/tcp.h"

#include "tools/log/log.h"

namespace vastrel {

namespace {
constexpr std::string_view kTcpTarget = "vastrel::wire::tcp";
}

// The order matters: byte 12 can be read only once 20 bytes are known to exist. A data offset
// below 20 is malformed whatever the buffer size, while one beyond the buffer means that bytes are
// missing. After success, options() and payload() stay inside the buffer.
std::expected<void, WireError> TcpPacket::check_len() const {
  if (buf_.size() < kTcpHeaderLen) return std::unexpected(WireError::Truncated);
  if (header_len() < kTcpHeaderLen) return std::unexpected(WireError::Malformed);
  if (header_len() > buf_.size()) return std::unexpected(WireError::Truncated);
  return {};
}

std::expected<TcpPacket, WireError> TcpPacket::new_checked(std::span<const uint8_t> buffer) {
  TcpPacket p(buffer);
  if (auto r = p.check_len(); !r) return std::unexpected(r.error());
  return p;
}

std::expected<TcpPacketMut, WireError> TcpPacketMut::new_checked(std::span<uint8_t> buffer) {
  TcpPacketMut p(buffer);
  if (auto r = p.check_len(); !r) return std::unexpected(r.error());
  return p;
}

std::string_view to_string(TcpControl c) {
  switch (c) {
    case TcpControl::None: return "none";
    case TcpControl::Psh: return "psh";
    case TcpControl::Syn: return "syn";
    case TcpControl::Fin: return "fin";
    case TcpControl::Rst: return "rst";
  }
  return "?";
}

// Expects a packet that has passed check_len, as the accessors index the buffer without looking at
// its size. The first violation ends the parse with an error, and no partial result is returned.
std::expected<TcpRepr, WireError> TcpRepr::parse(const TcpPacket& packet, const IpAddress& src,
                                                 const IpAddress& dst, const ChecksumCapabilities& caps) {
  if (packet.src_port() == 0 || packet.dst_port() == 0) return std::unexpected(WireError::Malformed);
  if (verifies(caps.tcp) && !packet.verify_checksum(src, dst)) return std::unexpected(WireError::BadChecksum);

  TcpRepr repr;
  bool syn = packet.syn(), fin = packet.fin(), rst = packet.rst();
  // SYN, FIN and RST exclude each other, so any two of them are malformed. PSH next to one of them
  // is accepted but lost, as control holds a single value.
  if ((syn && (fin || rst)) || (fin && rst)) return std::unexpected(WireError::Malformed);
  repr.control = syn   ? TcpControl::Syn
                 : fin ? TcpControl::Fin
                 : rst ? TcpControl::Rst
                 : packet.psh() ? TcpControl::Psh
                                : TcpControl::None;
  repr.src_port = packet.src_port();
  repr.dst_port = packet.dst_port();
  repr.seq_number = packet.seq_number();
  // Without the ACK flag the field's bytes are ignored, whatever they hold.
  if (packet.ack()) repr.ack_number = packet.ack_number();
  repr.window_len = packet.window_len();
  repr.payload = packet.payload();

  auto opts = packet.options();
  size_t i = 0;
  // Each pass moves forward by 1 for a Nop or by at least 2 for any other kind, so the loop ends
  // on any input.
  while (i < opts.size()) {
    uint8_t kind = opts[i];
    if (kind == kTcpOptEnd) break;
    if (kind == kTcpOptNop) {
      ++i;
      continue;
    }
    // A kind in the last byte has no room for its length byte.
    if (i + 2 > opts.size()) return std::unexpected(WireError::Malformed);
    uint8_t len = opts[i + 1];
    // The length counts the kind and length bytes too. A value of 0 would keep i in place forever,
    // and a large one would read past the options.
    if (len < 2 || i + len > opts.size()) return std::unexpected(WireError::Malformed);
    const uint8_t* v = opts.data() + i + 2;
    switch (kind) {
      case kTcpOptMss:
        if (len != 4) return std::unexpected(WireError::Malformed);
        repr.max_seg_size = read_u16_be(v);
        break;
      case kTcpOptWindowScale:
        if (len != 3) return std::unexpected(WireError::Malformed);
        // An oversized shift is lowered to 14 rather than rejected: 15 becomes 14 and the segment
        // is still accepted.
        if (v[0] > kTcpMaxWindowScale) {
          QV_DEBUG(kTcpTarget, fmt::format("{}:{}:{}:{}: parsed window scaling factor >14, setting to 14",
                                        src.to_string(), repr.src_port, dst.to_string(), repr.dst_port));
          repr.window_scale = kTcpMaxWindowScale;
        } else {
          repr.window_scale = v[0];
        }
        break;
      case kTcpOptSackPermitted:
        if (len != 2) return std::unexpected(WireError::Malformed);
        repr.sack_permitted = true;
        break;
      case kTcpOptSack: {
        // The valid form is 2 + 8 * n with n of at least 1: 10, 18, 26 or 34. A length of 34 gives
        // (34 - 2) / 8 = 4 blocks, of which the first three are kept.
        if (len < 10 || len % 8 != 2) return std::unexpected(WireError::Malformed);
        size_t blocks = (len - 2) / 8;
        if (blocks > 3) QV_DEBUG(kTcpTarget, "sACK with >3 blocks, truncating to 3");
        for (size_t b = 0; b < blocks && b < 3; ++b)
          repr.sack_ranges[b] = TcpSackRange{read_u32_be(v + 8 * b), read_u32_be(v + 8 * b + 4)};
        break;
      }
      case kTcpOptTimestamp:
        // Unlike the other known options, a timestamp of another length is skipped and does not
        // fail the segment.
        if (len == 10) repr.timestamp = TcpTimestampRepr{read_u32_be(v), read_u32_be(v + 4)};
        break;
      default: break;  // unknown kinds are skipped
    }
    i += len;
  }
  return repr;
}

bool TcpRepr::has_sack_ranges() const {
  for (const auto& r : sack_ranges)
    if (r) return true;
  return false;
}

// Sums the options and rounds up to a multiple of 4, as the data offset counts 32-bit words: a
// window scale alone gives 23, so 24. Ranges count here even when emit leaves them out, in which
// case zero bytes fill their room.
size_t TcpRepr::header_len() const {
  size_t len = kTcpHeaderLen;
  if (max_seg_size) len += 4;
  if (window_scale) len += 3;
  if (sack_permitted) len += 2;
  if (timestamp) len += 10;
  size_t ranges = 0;
  for (const auto& r : sack_ranges) ranges += r ? 1 : 0;
  if (ranges) len += 2 + 8 * ranges;
  return (len + 3) / 4 * 4;
}

size_t TcpRepr::segment_len() const {
  return payload.size() + (control == TcpControl::Syn || control == TcpControl::Fin ? 1 : 0);
}

void TcpRepr::emit(std::span<uint8_t> buffer, const IpAddress& src, const IpAddress& dst,
                   const ChecksumCapabilities& caps) const {
  size_t hlen = header_len();
  size_t total = hlen + payload.size();
  QV_ASSERT(buffer.size() >= total);
  // The data offset has four bits, so 15 * 4 = 60 is the largest header. Three ranges with a
  // timestamp need 20 + 10 + 26 = 56 and fit, but adding MSS, window scale and sack_permitted
  // gives 65, rounded to 68, which fails here.
  QV_ASSERT(hlen <= 60);
  // Cuts off spare buffer space, since the checksum runs over the whole view handed to
  // TcpPacketMut.
  auto seg = buffer.first(total);
  TcpPacketMut p(seg);
  p.set_src_port(src_port);
  p.set_dst_port(dst_port);
  p.set_seq_number(seq_number);
  p.set_ack_number(ack_number.value_or(SeqNumber(0)));
  // A 40-byte header gives 40 / 4 = 10, stored as 0xA0. This must come before set_flags, which
  // keeps the top four bits it finds.
  seg[12] = uint8_t(hlen / 4 << 4);
  seg[13] = 0;
  uint16_t flags = 0;
  switch (control) {
    case TcpControl::None: break;
    case TcpControl::Psh: flags |= tcp_flags::kPsh; break;
    case TcpControl::Syn: flags |= tcp_flags::kSyn; break;
    case TcpControl::Fin: flags |= tcp_flags::kFin; break;
    case TcpControl::Rst: flags |= tcp_flags::kRst; break;
  }
  if (ack_number) flags |= tcp_flags::kAck;
  p.set_flags(flags);
  p.set_window_len(window_len);
  p.set_checksum(0);
  p.set_urgent_at(0);

  uint8_t* o = seg.data() + kTcpHeaderLen;
  uint8_t* const end = seg.data() + hlen;
  // Bytes no option overwrites stay 0, which reads back as the end of the list.
  std::fill(o, end, uint8_t{0});
  if (max_seg_size) {
    o[0] = kTcpOptMss;
    o[1] = 4;
    write_u16_be(o + 2, *max_seg_size);
    o += 4;
  }
  if (window_scale) {
    o[0] = kTcpOptWindowScale;
    o[1] = 3;
    o[2] = *window_scale;
    o += 3;
  }
  // SACK-permitted and SACK ranges are never written together; if both are set, the ranges are
  // dropped. Ranges also need an acknowledgement number.
  if (sack_permitted) {
    o[0] = kTcpOptSackPermitted;
    o[1] = 2;
    o += 2;
  } else if (ack_number && has_sack_ranges()) {
    // The length is known only after the empty slots have been skipped, so kind and length are
    // filled in after the loop.
    uint8_t* start = o;
    o += 2;
    for (const auto& r : sack_ranges) {
      if (!r) continue;
      write_u32_be(o, r->left);
      write_u32_be(o + 4, r->right);
      o += 8;
    }
    start[0] = kTcpOptSack;
    start[1] = uint8_t(o - start);
  }
  if (timestamp) {
    o[0] = kTcpOptTimestamp;
    o[1] = 10;
    write_u32_be(o + 2, timestamp->tsval);
    write_u32_be(o + 6, timestamp->tsecr);
    o += 10;
  }
  // When the options fill the header exactly, o equals end, and writing there would hit the
  // payload or run past the segment.
  if (o < end) *o = kTcpOptEnd;

  // The payload has to be in place before the checksum is computed over it.
  std::copy(payload.begin(), payload.end(), seg.begin() + long(hlen));
  if (computes(caps.tcp)) p.fill_checksum(src, dst);
}

std::string TcpRepr::to_string() const {
  std::string s = fmt::format("TCP src={} dst={}", src_port, dst_port);
  if (control != TcpControl::None) s += fmt::format(" {}", vastrel::to_string(control));
  s += fmt::format(" seq={}", seq_number.value);
  if (ack_number) s += fmt::format(" ack={}", ack_number->value);
  s += fmt::format(" win={} len={}", window_len, payload.size());
  if (max_seg_size) s += fmt::format(" mss={}", *max_seg_size);
  if (window_scale) s += fmt::format(" ws={}", *window_scale);
  if (sack_permitted) s += " sack_permitted";
  for (const auto& r : sack_ranges)
    if (r) s += fmt::format(" sack={}..{}", r->left, r->right);
  if (timestamp) s += fmt::format(" tsval={} tsecr={}", timestamp->tsval, timestamp->tsecr);
  return s;
}

}  // namespace vastrel
