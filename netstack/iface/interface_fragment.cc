/*
 * Puts received IP fragments back together and cuts oversized outgoing IPv4 packets into pieces.
 * On receive, IPv4 and IPv6 each have a slot holding one packet at a time; both paths match the
 * fragment to their slot by key and pass it to assemble(), which returns the payload once no byte
 * is missing. On send, start_fragmenting() writes the whole packet into frag_ and queues the first
 * piece, and send_next_fragment() queues one more per call from that same state, so it may run
 * only after a successful start.
 */
#include "netstack/iface/interface.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "netstack/iface/interface_detail.h"
#include "tools/log/log.h"

namespace vastrel {

using namespace iface_detail;

// A fragment of another packet never evicts the one in progress: it is dropped and counted, and
// its sender must send it again once the slot is free. The deadline is set by the first fragment
// to arrive and later ones do not extend it.
std::optional<std::span<const std::uint8_t>> Interface::reassemble(const Ipv4Packet& packet) {
  Reassembly& r = reassembly_;
  const bool same_key = r.in_use && r.ident == packet.ident() && r.src == IpAddress(packet.src_addr()) &&
                        r.dst == IpAddress(packet.dst_addr()) && r.protocol == packet.next_header();
  if (!same_key) {
    if (r.in_use) {
      QV_DEBUG(kTarget, "No available packet assembler for fragmented packet");
      ++stats_.rx_fragments_no_assembler;
      return std::nullopt;
    }
    r.reset();
    r.in_use = true;
    r.ident = packet.ident();
    r.src = packet.src_addr();
    r.dst = packet.dst_addr();
    r.protocol = packet.next_header();
    r.expires_at = now_ + kReassemblyTimeout;
    r.buffer.clear();
  }
  return assemble(r, packet.frag_offset(), packet.more_frags(), packet.payload());
}

std::optional<std::span<const std::uint8_t>> Interface::reassemble_ipv6(const Ipv6Repr& ip,
                                                                        std::span<const std::uint8_t> fragment,
                                                                        IpProtocol& next) {
  if (fragment.size() < 8) {
    ++stats_.rx_malformed;
    return std::nullopt;
  }
  next = IpProtocol(fragment[0]);
  // The offset field counts units of 8 bytes in the upper 13 bits, so masking off the low three
  // bits gives bytes without a shift. For example 0x04D1 means offset 1232 with more fragments to
  // follow.
  const std::uint16_t word = std::uint16_t(fragment[2] << 8 | fragment[3]);
  const std::size_t offset = word & 0xFFF8;
  const bool more = (word & 1) != 0;
  const std::uint32_t ident = std::uint32_t(fragment[4]) << 24 | std::uint32_t(fragment[5]) << 16 |
                              std::uint32_t(fragment[6]) << 8 | fragment[7];
  const std::span<const std::uint8_t> payload = fragment.subspan(8);
  // A lone fragment (offset 0, no more) is the whole packet.
  if (offset == 0 && !more) return payload;
  // Every fragment but the last carries a multiple of 8 bytes, and no
  // packet grows past the buffer.
  if ((more && payload.size() % 8 != 0) || offset + payload.size() > kFragmentBufferSize) {
    ++stats_.rx_malformed;
    return std::nullopt;
  }
  Reassembly& r = reassembly6_;
  // The next header is not part of this key, unlike in IPv4, because fragments of one packet may
  // name different ones and only the first fragment's is used.
  const bool same_key = r.in_use && r.ident == ident && r.src == IpAddress(ip.src_addr) &&
                        r.dst == IpAddress(ip.dst_addr);
  if (!same_key) {
    if (r.in_use) {
      QV_DEBUG(kTarget, "No available packet assembler for fragmented packet");
      ++stats_.rx_fragments_no_assembler;
      return std::nullopt;
    }
    r.reset();
    r.in_use = true;
    r.ident = ident;
    r.src = ip.src_addr;
    r.dst = ip.dst_addr;
    r.expires_at = now_ + kReassemblyTimeout;
    r.buffer.clear();
  }
  // The next header that counts is the first fragment's.
  if (offset == 0) r.protocol = next;
  auto whole = assemble(r, offset, more, payload);
  if (whole) next = r.protocol;
  return whole;
}

// Only the last fragment reveals the full length: 608 bytes at offset 2400 make it 3008. Fragments
// may come in any order, so the buffer grows as needed and the length may be known before the data
// is complete. A second last fragment that implies another length is dropped before it touches the
// buffer.
std::optional<std::span<const std::uint8_t>> Interface::assemble(Reassembly& r, std::size_t offset, bool more,
                                                                 std::span<const std::uint8_t> payload) {
  if (!more) {
    const std::size_t total = offset + payload.size();
    if (r.total_size && *r.total_size != total) {
      QV_TRACE(kTarget,
               "iface: malformed f.set_total_size(ipv4_packet.total_len() as usize - ipv4_packet.header_len()\n"
               "as usize + ipv4_packet.frag_offset() as usize,)");
      ++stats_.rx_fragments_bad_total_size;
      return std::nullopt;
    }
    if (r.buffer.size() < total) r.buffer.resize(total, 0);
    r.total_size = total;
  }
  if (r.buffer.size() < offset + payload.size()) r.buffer.resize(offset + payload.size(), 0);
  std::copy(payload.begin(), payload.end(), r.buffer.begin() + std::ptrdiff_t(offset));
  QV_DEBUG(kTarget, fmt::format("frag assembler: receiving {} octets at offset {}", payload.size(), offset));
  // A range the assembler cannot hold stays in the buffer uncounted: the
  // packet then completes only if other fragments cover it.
  (void)r.assembler.add(offset, payload.size());

  if (!r.total_size) return std::nullopt;
  const Contig& first = r.assembler.contig(0);
  // Complete means one run of data that starts at offset 0 and is exactly as long as the full
  // length.
  if (first.gap_size != 0 || first.data_size != *r.total_size) return std::nullopt;
  const std::size_t total = *r.total_size;
  // The length is copied out before the slot is released. The returned view still points into
  // r.buffer, so the caller must finish with it before another fragment enters this slot.
  r.reset();
  ++stats_.rx_fragments_reassembled;
  return std::span<const std::uint8_t>(r.buffer.data(), total);
}

bool Interface::needs_fragments(const IpPacketOut& p) const {
  return p.ip.is_v4() && kIpv4HeaderLen + payload_len_of(p) > caps_.mtu;
}

// Here total includes the IPv4 header and must exceed one header plus one piece, because the first
// fragment is copied from the buffer at that size. A nonzero packet_len is what marks the
// fragmenter as busy.
bool Interface::start_fragmenting(QueueDevice& device, const IpPacketOut& packet, std::uint16_t ident,
                                  std::size_t total) {
  QV_DEBUG(kTarget, "start fragmentation");
  const std::size_t piece = fragment_payload_size();
  if (total > kFragmentBufferSize || piece == 0) {
    QV_DEBUG(kTarget, fmt::format("Fragmentation buffer is too small, at least {} needed. Dropping", total));
    ++stats_.tx_dropped_ipv4_too_big;
    return false;
  }
  if (frag_.packet_len != 0) {
    // Only ingress replies get here while busy (egress waits instead); they
    // are dropped and counted rather than cutting the packet in flight short.
    ++stats_.tx_refused_fragmenter_busy;
    return false;
  }

  Ipv4Repr first = packet.ip.v4();
  first.payload_len = piece;
  frag_.packet_len = total;
  frag_.repr = first;
  frag_.ident = ident;
  if (frag_.buffer.size() < total) frag_.buffer.resize(total);
  std::span<std::uint8_t> buf(frag_.buffer.data(), total);
  std::fill(buf.begin(), buf.end(), std::uint8_t{0});
  first.emit(buf.first(kIpv4HeaderLen), caps_.checksum);
  emit_payload(packet, buf.subspan(kIpv4HeaderLen));
  Ipv4PacketMut header(buf.first(kIpv4HeaderLen));
  header.set_ident(ident);
  header.set_more_frags(true);
  header.set_dont_frag(false);
  header.set_frag_offset(0);
  // The checksum comes last because the ident, flags and offset set above are part of the header
  // it covers.
  if (computes(caps_.checksum.ipv4)) header.fill_checksum();

  Packet out(buf.begin(), buf.begin() + std::ptrdiff_t(kIpv4HeaderLen + piece));
  push_packet(device.tx_queue(), std::move(out));
  ++stats_.tx_fragments;
  frag_.frag_offset = piece;
  frag_.sent_bytes = kIpv4HeaderLen + piece;
  return true;
}

// The header counts once in sent_bytes, so what remains is payload only. With pieces of 1480 and a
// packet_len of 4020, the first fragment leaves sent_bytes at 1500; the next calls send 1480 bytes
// at offset 1480 and 1040 at 2960, the last without the more-fragments flag. Call it only while
// sent_bytes is below packet_len, or it queues a bare header.
bool Interface::send_next_fragment(QueueDevice& device) {
  const std::size_t remaining = frag_.packet_len - frag_.sent_bytes;
  const std::size_t len = std::min(remaining, fragment_payload_size());
  Ipv4Repr repr = *frag_.repr;
  repr.payload_len = len;
  Packet out(kIpv4HeaderLen + len, 0);
  repr.emit(std::span<std::uint8_t>(out).first(kIpv4HeaderLen), caps_.checksum);
  Ipv4PacketMut header(std::span<std::uint8_t>(out).first(kIpv4HeaderLen));
  header.set_ident(frag_.ident);
  header.set_more_frags(remaining > len);
  header.set_dont_frag(false);
  header.set_frag_offset(std::uint16_t(frag_.frag_offset));
  if (computes(caps_.checksum.ipv4)) header.fill_checksum();
  const auto from = frag_.buffer.begin() + std::ptrdiff_t(kIpv4HeaderLen + frag_.frag_offset);
  std::copy(from, from + std::ptrdiff_t(len), out.begin() + std::ptrdiff_t(kIpv4HeaderLen));
  push_packet(device.tx_queue(), std::move(out));
  ++stats_.tx_fragments;
  frag_.frag_offset += len;
  frag_.sent_bytes += len;
  return true;
}
}  // namespace vastrel
