// The netstack's wire parsers, one target each (QV_WIRE picks which): the
// checked view, then the repr; a repr that parses is emitted again and must
// parse back equal. Checksums are verified or ignored as the first byte says,
// so the fuzzer also gets past them.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/ipv6.h"
#include "netstack/wire/tcp.h"
#include "netstack/wire/udp.h"

using namespace vastrel;

namespace {
#pragma GCC diagnostic ignored "-Wunused-function"  // each target keeps one of these

// Only the lowest bit counts: 0x03 gives the default capabilities, 0x02 gives ignored().
ChecksumCapabilities caps_of(uint8_t b) { return b & 1 ? ChecksumCapabilities{} : ChecksumCapabilities::ignored(); }

// Takes 16 bytes off the input for IPv6 and 4 for IPv4, so what the caller reads next starts right
// after the address. In the IPv4 case the other 12 bytes of the array stay zero and unused.
IpAddress address_of(qv::fuzz::Input& in, bool v6) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < (v6 ? 16u : 4u); ++i) b[i] = in.byte();
  if (v6) return Ipv6Address::from_bytes(b);
  return Ipv4Address::from_bytes(std::span(b).first(4));
}

void ipv4(qv::fuzz::Input& in) {
  const auto caps = caps_of(in.byte());
  auto bytes = in.rest();
  auto p = Ipv4Packet::new_checked(bytes);
  if (!p) return;
  (void)p->payload();
  auto r = Ipv4Repr::parse(*p, caps);
  if (!r) return;
  // The repr carries the payload's length but not its bytes, so room is added for them and they
  // are never copied in. The comparison below therefore covers header fields, not payload content.
  std::vector<uint8_t> out(r->buffer_len() + r->payload_len);
  // Default capabilities are used here and in the second parse even when the input's checksum was
  // ignored, so the emitted checksum is tested on every input that gets this far.
  r->emit(out, ChecksumCapabilities{});
  auto p2 = Ipv4Packet::new_checked(out);
  QV_FUZZ_CHECK(p2.has_value());
  auto r2 = Ipv4Repr::parse(*p2, ChecksumCapabilities{});
  QV_FUZZ_CHECK(r2.has_value() && *r2 == *r);
}

void ipv6(qv::fuzz::Input& in) {
  // No selector byte is taken, since an IPv6 header has no checksum to ignore.
  auto bytes = in.rest();
  auto p = Ipv6Packet::new_checked(bytes);
  if (!p) return;
  auto r = Ipv6Repr::parse(*p);
  if (!r) return;
  std::vector<uint8_t> out(r->buffer_len() + r->payload_len);
  r->emit(out);
  auto p2 = Ipv6Packet::new_checked(out);
  QV_FUZZ_CHECK(p2.has_value());
  auto r2 = Ipv6Repr::parse(*p2);
  QV_FUZZ_CHECK(r2.has_value() && *r2 == *r);
  // Extension headers in a row, hop-by-hop options where they come.
  IpProtocol next = r->next_header;
  // The walk reads the original packet, because the payload was never copied into the emitted one.
  std::span<const uint8_t> rest = p->payload();
  for (int i = 0; i < 8 && next == IpProtocol::HopByHop; ++i) {
    auto ext = Ipv6ExtHeader::new_checked(rest);
    if (!ext) return;
    auto er = Ipv6ExtHeaderRepr::parse(*ext);
    if (!er) return;
    auto hbh = Ipv6HopByHopRepr::parse(er->data);
    // Options that fail to parse don't end the walk, as the step to the next header needs only the
    // outer extension header.
    if (hbh) {
      std::vector<uint8_t> hb(hbh->header_len());
      hbh->emit_header(er->next_header, hb);
    }
    // These two move together: next must name the protocol of the bytes now in rest.
    next = er->next_header;
    rest = ext->payload();
  }
}

void tcp(qv::fuzz::Input& in) {
  const auto caps = caps_of(in.byte());
  const bool v6 = in.byte() & 1;
  // The source is read first, then the destination, both of one family. With the two selector
  // bytes, the segment starts at offset 10 for IPv4 and 34 for IPv6. The checksum covers both
  // addresses, so emit and the second parse must get the same pair.
  const IpAddress src = address_of(in, v6), dst = address_of(in, v6);
  auto bytes = in.rest();
  auto p = TcpPacket::new_checked(bytes);
  if (!p) return;
  auto r = TcpRepr::parse(*p, src, dst, caps);
  if (!r) return;
  (void)r->to_string();
  (void)r->segment_len();
  std::vector<uint8_t> out(r->buffer_len());
  r->emit(out, src, dst, ChecksumCapabilities{});
  auto p2 = TcpPacket::new_checked(out);
  QV_FUZZ_CHECK(p2.has_value());
  auto r2 = TcpRepr::parse(*p2, src, dst, ChecksumCapabilities{});
  // The emitter writes SACK blocks only on an ACK without SACK-permitted.
  TcpRepr expected = *r;
  // For example, a segment without an ACK number that arrived with one SACK range comes back with
  // none, and comparing it with the unmodified repr would fail.
  if (!expected.ack_number || expected.sack_permitted) expected.sack_ranges = {};
  QV_FUZZ_CHECK(r2.has_value() && *r2 == expected);
}

void udp(qv::fuzz::Input& in) {
  const auto caps = caps_of(in.byte());
  const bool v6 = in.byte() & 1;
  const IpAddress src = address_of(in, v6), dst = address_of(in, v6);
  auto bytes = in.rest();
  auto p = UdpPacket::new_checked(bytes);
  if (!p) return;
  auto r = UdpRepr::parse(*p, src, dst, caps);
  if (!r) return;
  // The UDP repr is handed its payload separately, so it is taken from the first view, both to
  // size the buffer and to emit.
  auto payload = p->payload();
  std::vector<uint8_t> out(r->buffer_len(payload.size()));
  r->emit(out, src, dst, payload, ChecksumCapabilities{});
  auto p2 = UdpPacket::new_checked(out);
  QV_FUZZ_CHECK(p2.has_value());
  auto r2 = UdpRepr::parse(*p2, src, dst, ChecksumCapabilities{});
  QV_FUZZ_CHECK(r2.has_value() && *r2 == *r);
}

void icmpv4(qv::fuzz::Input& in) {
  const auto caps = caps_of(in.byte());
  auto bytes = in.rest();
  auto p = Icmpv4Packet::new_checked(bytes);
  if (!p) return;
  auto r = Icmpv4Repr::parse(*p, caps);
  if (!r) return;
  std::vector<uint8_t> out(r->buffer_len());
  r->emit(out, ChecksumCapabilities{});
  auto p2 = Icmpv4Packet::new_checked(out);
  QV_FUZZ_CHECK(p2.has_value());
  auto r2 = Icmpv4Repr::parse(*p2, ChecksumCapabilities{});
  QV_FUZZ_CHECK(r2.has_value() && *r2 == *r);
}

void icmpv6(qv::fuzz::Input& in) {
  const auto caps = caps_of(in.byte());
  // Unlike ICMPv4, the ICMPv6 checksum covers the addresses, so 32 bytes of them come before the
  // message.
  const IpAddress src = address_of(in, true), dst = address_of(in, true);
  auto bytes = in.rest();
  auto p = Icmpv6Packet::new_checked(bytes);
  if (!p) return;
  auto r = Icmpv6Repr::parse(src, dst, *p, caps);
  if (!r) return;
  std::vector<uint8_t> out(r->buffer_len());
  r->emit(src, dst, out, ChecksumCapabilities{});
  auto p2 = Icmpv6Packet::new_checked(out);
  QV_FUZZ_CHECK(p2.has_value());
  auto r2 = Icmpv6Repr::parse(src, dst, *p2, ChecksumCapabilities{});
  // An error message is cut to the IPv6 minimum MTU (1240 bytes of ICMPv6).
  Icmpv6Repr expected = *r;
  // The limit is 1192 bytes: 1300 bytes of data are cut to 1192, while 100 stay 100. The min is
  // needed because first() must not be asked for more than the span holds.
  if (expected.is_error()) expected.data = expected.data.first(std::min<size_t>(expected.data.size(), 1240 - 48));
  QV_FUZZ_CHECK(r2.has_value() && *r2 == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Input in(data, size);
  // The build defines QV_WIRE as one of the functions above, which consumes the input through the
  // reference.
  QV_WIRE(in);
  return 0;
}
