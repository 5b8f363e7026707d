/*
 * Validates and writes the IPv6 fixed header, and parses and builds hop-by-hop options. Received
 * bytes go through new_checked before a record is parsed; the data of an Ipv6ExtHeader is what
 * Ipv6HopByHopRepr::parse takes. Parsed RPL and unknown options keep spans into the received
 * buffer, not copies, so that buffer must outlive them. In the other direction, emit_header writes
 * the options one after another and pads the header to a multiple of 8 bytes.
 */
#include "netstack/wire/ipv6.h"

#include <algorithm>

#include "tools/log/log.h"

namespace vastrel {

namespace {
constexpr std::string_view kIpv6Target = "vastrel::wire::ipv6";
}

std::expected<void, WireError> Ipv6Packet::check_len() const {
  if (buf_.size() < kIpv6HeaderLen) return std::unexpected(WireError::Truncated);
  // payload_len reads bytes 4 and 5, which the test above has shown to exist. Extra bytes after
  // the payload are accepted.
  if (buf_.size() < kIpv6HeaderLen + payload_len()) return std::unexpected(WireError::Truncated);
  return {};
}

std::expected<Ipv6Packet, WireError> Ipv6Packet::new_checked(std::span<const uint8_t> buffer) {
  Ipv6Packet p(buffer);
  if (auto r = p.check_len(); !r) return std::unexpected(r.error());
  return p;
}

std::expected<Ipv6PacketMut, WireError> Ipv6PacketMut::new_checked(std::span<uint8_t> buffer) {
  Ipv6PacketMut p(buffer);
  if (auto r = p.check_len(); !r) return std::unexpected(r.error());
  return p;
}

std::expected<Ipv6Repr, WireError> Ipv6Repr::parse(const Ipv6Packet& packet) {
  if (packet.version() != 6) return std::unexpected(WireError::Malformed);
  return Ipv6Repr{
      .src_addr = packet.src_addr(),
      .dst_addr = packet.dst_addr(),
      .next_header = packet.next_header(),
      .payload_len = packet.payload_len(),
      .hop_limit = packet.hop_limit(),
  };
}

void Ipv6Repr::emit(std::span<uint8_t> buffer) const {
  QV_ASSERT(buffer.size() >= kIpv6HeaderLen);
  // The length field leaves out the 40 header bytes, so the payload may use all 65535, unlike in
  // IPv4.
  QV_ASSERT(payload_len <= 0xFFFF);
  Ipv6PacketMut p(buffer);
  write_u32_be(buffer.data(), 0x60000000u);  // version 6, traffic class and flow label 0
  p.set_payload_len(uint16_t(payload_len));
  p.set_next_header(next_header);
  p.set_hop_limit(hop_limit);
  p.set_src_addr(src_addr);
  p.set_dst_addr(dst_addr);
}

std::expected<Ipv6ExtHeader, WireError> Ipv6ExtHeader::new_checked(std::span<const uint8_t> buffer) {
  // The smallest header is 8 bytes, with a length field of 0; a field of 1 means (1 + 1) * 8 = 16.
  if (buffer.size() < 8) return std::unexpected(WireError::Truncated);
  Ipv6ExtHeader h(buffer);
  if (h.header_len() > buffer.size()) return std::unexpected(WireError::Truncated);
  return h;
}

std::expected<Ipv6ExtHeaderRepr, WireError> Ipv6ExtHeaderRepr::parse(const Ipv6ExtHeader& header) {
  return Ipv6ExtHeaderRepr{header.next_header(), header.header_len_field(), header.data()};
}

std::string_view to_string(Ipv6OptionKind k) {
  switch (k) {
    case Ipv6OptionKind::Pad1: return "Pad1";
    case Ipv6OptionKind::PadN: return "PadN";
    case Ipv6OptionKind::RouterAlert: return "RouterAlert";
    case Ipv6OptionKind::Rpl: return "RPL";
    case Ipv6OptionKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string to_string(RouterAlert a) {
  switch (a) {
    case RouterAlert::MulticastListenerDiscovery: return "MulticastListenerDiscovery";
    case RouterAlert::Rsvp: return "Rsvp";
    case RouterAlert::ActiveNetworks: return "ActiveNetworks";
  }
  // Reached for values without an enumerator, since the option parser casts whatever 16 bits
  // arrive: 7 gives Unknown(7).
  return "Unknown(" + std::to_string(uint16_t(a)) + ")";
}

void Ipv6OptionRepr::emit(std::span<uint8_t> buffer) const {
  QV_ASSERT(buffer.size() >= buffer_len());
  buffer[0] = type;
  // Pad1 is a lone type byte and its buffer may be 1 byte long, so no length may be written.
  if (kind == Ipv6OptionKind::Pad1) return;
  buffer[1] = length;
  switch (kind) {
    case Ipv6OptionKind::PadN: std::fill_n(buffer.begin() + 2, length, uint8_t{0}); break;
    case Ipv6OptionKind::RouterAlert: write_u16_be(&buffer[2], uint16_t(router_alert)); break;
    default: {
      // RPL and unknown options carry their data; missing data is written as zeros.
      size_t n = std::min<size_t>(data.size(), length);
      std::copy_n(data.begin(), n, buffer.begin() + 2);
      std::fill(buffer.begin() + 2 + long(n), buffer.begin() + 2 + length, uint8_t{0});
    }
  }
}

bool Ipv6HopByHopRepr::push(const Ipv6OptionRepr& o) {
  if (count == kMaxOptions) return false;
  options[count++] = o;
  return true;
}

std::expected<Ipv6HopByHopRepr, WireError> Ipv6HopByHopRepr::parse(std::span<const uint8_t> data) {
  Ipv6HopByHopRepr repr;
  size_t i = 0;
  while (i < data.size()) {
    Ipv6OptionRepr opt;
    opt.type = data[i];
    if (opt.type == kIpv6OptPad1) {
      i += 1;
    } else {
      if (i + 2 > data.size()) return std::unexpected(WireError::Malformed);
      opt.length = data[i + 1];
      // With 6 bytes of data and i at 0, a length of 4 just fits (0 + 2 + 4 = 6) and 5 is
      // rejected.
      if (i + 2 + opt.length > data.size()) return std::unexpected(WireError::Malformed);
      auto value = data.subspan(i + 2, opt.length);
      switch (opt.type) {
        case kIpv6OptPadN: opt.kind = Ipv6OptionKind::PadN; break;
        case kIpv6OptRouterAlert:
          // The read below takes two bytes whatever the length says.
          if (opt.length != 2) return std::unexpected(WireError::Malformed);
          opt.kind = Ipv6OptionKind::RouterAlert;
          opt.router_alert = RouterAlert(read_u16_be(value.data()));
          break;
        case kIpv6OptRpl:
          opt.kind = Ipv6OptionKind::Rpl;
          opt.data = value;
          break;
        default:
          opt.kind = Ipv6OptionKind::Unknown;
          opt.data = value;
      }
      i += 2 + opt.length;
    }
    // A full list drops the option but does not end the loop, so a malformed option further on
    // still fails the parse. Padding options use up slots too.
    if (!repr.push(opt)) {
      QV_TRACE(kIpv6Target, fmt::format("error when parsing hop-by-hop options: {}", "too many options"));
    }
  }
  return repr;
}

size_t Ipv6HopByHopRepr::options_len() const {
  size_t n = 0;
  for (const auto& o : view()) n += o.buffer_len();
  return n;
}

void Ipv6HopByHopRepr::emit_header(IpProtocol next_header, std::span<uint8_t> buffer) const {
  size_t len = header_len();
  QV_ASSERT(buffer.size() >= len);
  buffer[0] = uint8_t(next_header);
  // Fits in a byte: four options of at most 257 bytes make a header of at most 1032 bytes, and
  // 1032 / 8 - 1 = 128. Raising kMaxOptions above 7 would break this.
  buffer[1] = uint8_t(len / 8 - 1);
  size_t at = 2;
  for (const auto& o : view()) {
    o.emit(buffer.subspan(at));
    at += o.buffer_len();
  }
  // At most 7 bytes remain. A single one needs Pad1, as PadN takes two bytes itself. One router
  // alert fills 2 + 4 = 6 of 8 bytes, so pad is 2 and PadN is written with length 0.
  size_t pad = len - at;
  if (pad == 1)
    Ipv6OptionRepr::pad1().emit(buffer.subspan(at));
  else if (pad >= 2)
    Ipv6OptionRepr::pad_n(uint8_t(pad - 2)).emit(buffer.subspan(at));
}

}  // namespace vastrel
