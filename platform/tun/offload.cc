/*
 * Translates between what an offloading TUN device exchanges, a vnet header followed by an IP
 * packet, and finished IP packets. On the read side split_frame decodes the header and
 * split_packet appends owned copies to the output: one packet with its checksum completed, one
 * super-packet kept whole, or the segments cut from it. make_whole is the in-place alternative for
 * a super-packet that need not be cut. On the write side plan_writes merges consecutive TCP
 * segments into FrameWrite entries, whose parts are spans into the caller's packets, so those
 * packets must outlive the writes. Nothing is remembered between calls.
 */
#include "platform/tun/offload.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "netstack/wire/checksum.h"

namespace qv::platform::tun::offload {

using vastrel::checksum_combine;
using vastrel::internet_checksum;
using vastrel::read_u16_be;
using vastrel::read_u32_be;
using vastrel::write_u16_be;
using vastrel::write_u32_be;

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kIpv6HeaderLen = 40;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kCwr = 0x80;

// Sum of the pseudo header: the addresses as they sit in the IP header, the
// protocol and the transport length.
uint16_t pseudo_sum(std::span<const uint8_t> ip, bool v6, uint8_t proto, uint32_t length) {
  // Source and destination lie next to each other in both headers, so one sum covers the pair:
  // bytes 8 to 39 for IPv6, 12 to 19 for IPv4.
  const uint16_t addrs = v6 ? internet_checksum(ip.subspan(8, 32)) : internet_checksum(ip.subspan(12, 8));
  // The result is not complemented. A partial checksum stores it as it is; seal_segment first adds
  // the segment's own sum and then complements.
  return checksum_combine({addrs, uint16_t(proto), uint16_t(length >> 16), uint16_t(length & 0xFFFF)});
}

void fill_ipv4_checksum(uint8_t* ip, size_t ihl) {
  // The header sum covers this field too, so a value left in it would spoil the result.
  write_u16_be(ip + 10, 0);
  write_u16_be(ip + 10, uint16_t(~internet_checksum({ip, ihl})));
}

// The IP header's length and its transport protocol, for a packet the
// kernel handed us; nullopt-like false for anything else.
struct IpInfo {
  bool v6 = false;
  size_t ihl = 0;
  uint8_t proto = 0;
  bool fragment = false;
};

// Looks at the IP header alone and does not compare its length field with the span; parse_segment
// does that where it matters.
std::expected<IpInfo, std::string> ip_info(std::span<const uint8_t> p) {
  if (p.empty()) return std::unexpected(std::string("empty packet"));
  IpInfo info;
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    info.ihl = size_t(p[0] & 0x0F) * 4;
    if (info.ihl < 20 || p.size() < info.ihl) return std::unexpected(std::string("truncated IPv4 header"));
    info.proto = p[9];
    // The mask keeps the more-fragments bit and the 13-bit offset but drops don't-fragment: 0x4000
    // is a whole packet, 0x2000 is a first fragment.
    info.fragment = (read_u16_be(&p[6]) & 0x3FFF) != 0;
  } else if (version == 6) {
    if (p.size() < kIpv6HeaderLen) return std::unexpected(std::string("truncated IPv6 header"));
    info.v6 = true;
    info.ihl = kIpv6HeaderLen;
    // Extension headers are not walked. A packet that has one reports that header's number here,
    // so it is not taken for TCP or UDP, and an IPv6 fragment is told apart the same way while
    // `fragment` stays false.
    info.proto = p[6];
  } else {
    return std::unexpected(fmt::format("IP version {}", version));
  }
  return info;
}

// Completes a partial checksum: the field holds the pseudo-header sum, the
// packet's ones'-complement sum from csum_start on goes in its place. True
// when what was completed is the packet's own TCP or UDP checksum.
std::expected<bool, std::string> complete_checksum(std::vector<uint8_t>& p, const VnetHdr& h) {
  // Both are 16-bit values from the header; adding them as size_t keeps a large pair from wrapping
  // past the bounds check.
  const size_t start = h.csum_start, field = size_t(h.csum_start) + h.csum_offset;
  // Since start is at most field, this check also keeps the subspan below within the packet.
  if (field + 2 > p.size()) return std::unexpected(fmt::format("checksum at {} past the packet's {} bytes", field, p.size()));
  // The range includes the checksum field itself, which is how the pseudo-header sum stored there
  // enters the total.
  uint16_t sum = uint16_t(~internet_checksum(std::span(p).subspan(start)));
  auto info = ip_info(p);
  const bool transport = info && !info->fragment && start == info->ihl &&
                         ((info->proto == kProtoTcp && h.csum_offset == 16) ||
                          (info->proto == kProtoUdp && h.csum_offset == 6));
  // UDP's zero means "no checksum"; a computed zero is sent as all ones.
  if (sum == 0 && info && info->proto == kProtoUdp && start == info->ihl) sum = 0xFFFF;
  write_u16_be(&p[field], sum);
  return transport;
}

}  // namespace

// The two-byte fields are copied in the machine's own byte order, unlike the big-endian fields of
// the packets, and with memcpy because the bytes need not be aligned. encode must keep the same
// offsets.
VnetHdr VnetHdr::decode(std::span<const uint8_t, kVnetHdrLen> b) {
  VnetHdr h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

void VnetHdr::encode(std::span<uint8_t, kVnetHdrLen> b) const {
  b[0] = flags;
  b[1] = gso_type;
  std::memcpy(&b[2], &hdr_len, 2);
  std::memcpy(&b[4], &gso_size, 2);
  std::memcpy(&b[6], &csum_start, 2);
  std::memcpy(&b[8], &csum_offset, 2);
}

namespace {

// A TCP super-packet's layout, checked against the packet's own bytes.
struct Gso {
  bool v6 = false;
  size_t ihl = 0, thl = 0, payload = 0;
};

std::expected<Gso, std::string> check_gso(const VnetHdr& h, std::span<const uint8_t> pkt) {
  // The ECN bit is a modifier on top of the type, so it is masked off before comparing.
  const uint8_t gso = h.gso_type & uint8_t(~kGsoEcn);
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6) return std::unexpected(fmt::format("GSO type {}", h.gso_type));
  auto info = ip_info(pkt);
  if (!info) return std::unexpected(info.error());
  if (info->v6 != (gso == kGsoTcpV6)) return std::unexpected(std::string("GSO type does not match the IP version"));
  if (info->proto != kProtoTcp) return std::unexpected(fmt::format("TCP GSO over protocol {}", info->proto));
  if (info->fragment) return std::unexpected(std::string("TCP GSO on a fragment"));
  const size_t ihl = info->ihl;
  if (pkt.size() < ihl + 20) return std::unexpected(std::string("truncated TCP header"));
  // The data offset is the high four bits, in 32-bit words: 0x80 gives 8 * 4 = 32 bytes, a header
  // with 12 bytes of options.
  const size_t thl = size_t(pkt[ihl + 12] >> 4) * 4;
  if (thl < 20 || pkt.size() < ihl + thl) return std::unexpected(std::string("bad TCP data offset"));
  // split_packet divides by this size.
  if (h.gso_size == 0) return std::unexpected(std::string("GSO size 0"));
  return Gso{info->v6, ihl, thl, pkt.size() - ihl - thl};
}

// Fills in a segment's IP length (and IPv4 header checksum) and its full TCP
// checksum; every other byte is final.
void seal_segment(std::span<uint8_t> p, const Gso& g) {
  uint8_t* ip = p.data();
  uint8_t* tcp = ip + g.ihl;
  const size_t tcp_len = p.size() - g.ihl;
  if (g.v6) {
    // IPv6 counts what follows its 40-byte header, IPv4 the whole packet: for 1400 bytes the
    // fields read 1360 and 1400.
    write_u16_be(ip + 4, uint16_t(tcp_len));
  } else {
    write_u16_be(ip + 2, uint16_t(p.size()));
    fill_ipv4_checksum(ip, g.ihl);
  }
  // Cleared first because the TCP sum runs over this field. Sequence number and flags must be
  // final by now, as they are summed too.
  write_u16_be(tcp + 16, 0);
  const uint16_t sum = checksum_combine({pseudo_sum(p, g.v6, kProtoTcp, uint32_t(tcp_len)),
                                         internet_checksum({tcp, tcp_len})});
  write_u16_be(tcp + 16, uint16_t(~sum));
}

// An IPv4 super-packet longer than its total length field can say is split.
bool fits_whole(const Gso& g, size_t size, TcpGso tcp) {
  if (tcp == TcpGso::Split) return false;
  return (g.v6 && tcp == TcpGso::Whole) || size <= kMaxPacket;
}

}  // namespace

std::expected<size_t, std::string> split_frame(std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out,
                                               bool* checksum_verified, TcpGso tcp_gso) {
  // Cleared before the first check, so an error return leaves it false.
  if (checksum_verified) *checksum_verified = false;
  if (frame.size() < kVnetHdrLen) return std::unexpected(fmt::format("frame of {} bytes", frame.size()));
  return split_packet(VnetHdr::decode(frame.first<kVnetHdrLen>()), frame.subspan(kVnetHdrLen), out,
                      checksum_verified, tcp_gso);
}

// Appends to `out` and returns how many packets were added. Each error is returned before `out` is
// touched, and `pkt` itself is not modified.
std::expected<size_t, std::string> split_packet(const VnetHdr& h, std::span<const uint8_t> pkt,
                                                std::vector<std::vector<uint8_t>>& out, bool* checksum_verified,
                                                TcpGso tcp_gso) {
  if (checksum_verified) *checksum_verified = false;
  if (pkt.empty()) return std::unexpected(std::string("empty packet"));
  if (pkt.size() > kMaxReadPacket) return std::unexpected(fmt::format("packet of {} bytes", pkt.size()));

  if ((h.gso_type & uint8_t(~kGsoEcn)) == kGsoNone) {
    std::vector<uint8_t> p(pkt.begin(), pkt.end());
    // The kernel's word that the data is valid counts only when no checksum is left to complete;
    // otherwise the outcome of completing it decides.
    bool verified = (h.flags & kDataValid) != 0;
    if (h.flags & kNeedsCsum) {
      auto r = complete_checksum(p, h);
      if (!r) return std::unexpected(r.error());
      verified = *r;
    }
    out.push_back(std::move(p));
    if (checksum_verified) *checksum_verified = verified;
    return 1;
  }
  auto gso = check_gso(h, pkt);
  if (!gso) return std::unexpected(gso.error());
  const Gso& g = *gso;
  const size_t ihl = g.ihl, hlen = g.ihl + g.thl, payload = g.payload;
  if (fits_whole(g, pkt.size(), tcp_gso)) {
    std::vector<uint8_t>& p = out.emplace_back(pkt.begin(), pkt.end());
    seal_segment(p, g);
    // The checksum has just been computed over these very bytes, so a reader need not verify it
    // again.
    if (checksum_verified) *checksum_verified = true;
    return 1;
  }
  const size_t mss = h.gso_size;
  // Rounds up: 3000 payload bytes at an mss of 1340 give 4339 / 1340 = 3 segments. A super-packet
  // without payload still yields one, made of headers alone.
  const size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;

  const uint16_t id0 = g.v6 ? 0 : read_u16_be(&pkt[4]);
  const uint32_t seq0 = read_u32_be(&pkt[ihl + 4]);
  const uint8_t flags0 = pkt[ihl + 13];
  const size_t first = out.size();
  out.resize(first + count);
  for (size_t i = 0; i < count; ++i) {
    // With 3000 bytes at 1340 the offsets are 0, 1340 and 2680 and the lengths 1340, 1340 and 320.
    const size_t off = i * mss, len = std::min(mss, payload - std::min(payload, off));
    std::vector<uint8_t>& p = out[first + i];
    // Built by copying, never zero-filled first: the fill cost as much as the copy.
    p.reserve(hlen + len);
    p.assign(pkt.begin(), pkt.begin() + std::ptrdiff_t(hlen));
    p.insert(p.end(), pkt.begin() + std::ptrdiff_t(hlen + off), pkt.begin() + std::ptrdiff_t(hlen + off + len));
    uint8_t* ip = p.data();
    uint8_t* tcp = ip + ihl;
    // Each segment is a packet of its own and takes the next id; the cast lets 65535 run on to 0.
    if (!g.v6) write_u16_be(ip + 4, uint16_t(id0 + i));
    // Sequence numbers wrap at 32 bits, as TCP's own arithmetic does.
    write_u32_be(tcp + 4, uint32_t(seq0 + off));
    uint8_t f = flags0;
    // FIN and PSH belong to the end of the data, so the last segment alone keeps them; a FIN on an
    // earlier one would end the stream before its remaining bytes.
    if (i + 1 < count) f &= uint8_t(~(kFin | kPsh));
    // CWR is a one-time signal and stays on the first segment.
    if (i > 0) f &= uint8_t(~kCwr);
    tcp[13] = f;
    seal_segment(p, g);
  }
  if (checksum_verified) *checksum_verified = true;
  return count;
}

// True means the packet was sealed in place. False means its bytes are unchanged, because it is no
// super-packet or has to be cut; split_packet handles both cases.
std::expected<bool, std::string> make_whole(const VnetHdr& h, std::span<uint8_t> pkt, TcpGso tcp) {
  if ((h.gso_type & uint8_t(~kGsoEcn)) == kGsoNone) return false;
  if (pkt.size() > kMaxReadPacket) return std::unexpected(fmt::format("packet of {} bytes", pkt.size()));
  auto gso = check_gso(h, pkt);
  if (!gso) return std::unexpected(gso.error());
  if (!fits_whole(*gso, pkt.size(), tcp)) return false;
  seal_segment(pkt, *gso);
  return true;
}

size_t FrameWrite::size() const {
  size_t n = kVnetHdrLen + head_len;
  for (auto part : parts) n += part.size();
  return n;
}

// Copies the frame in wire order. For a lone packet sent as it is, head_len is 0 and the first
// part holds its headers as well.
std::vector<uint8_t> FrameWrite::flatten() const {
  std::vector<uint8_t> f;
  f.reserve(size());
  f.insert(f.end(), vnet.begin(), vnet.end());
  f.insert(f.end(), head.begin(), head.begin() + std::ptrdiff_t(head_len));
  for (auto part : parts) f.insert(f.end(), part.begin(), part.end());
  return f;
}

namespace {

// A TCP segment the merger may look at: IP and TCP header lengths agree with
// the packet's own length, no fragment.
struct Segment {
  bool v6 = false;
  size_t ihl = 0, thl = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  size_t payload = 0;
};

// On false `s` may be partly filled and must not be used.
bool parse_segment(std::span<const uint8_t> p, Segment& s) {
  auto info = ip_info(p);
  if (!info || info->proto != kProtoTcp || info->fragment) return false;
  // The IP length must match the span exactly. Trailing padding would otherwise count as payload
  // and end up inside the merged stream.
  if (info->v6 ? read_u16_be(&p[4]) + kIpv6HeaderLen != p.size() : read_u16_be(&p[2]) != p.size()) return false;
  if (p.size() < info->ihl + 20) return false;
  s.v6 = info->v6;
  s.ihl = info->ihl;
  s.thl = size_t(p[s.ihl + 12] >> 4) * 4;
  if (s.thl < 20 || p.size() < s.ihl + s.thl) return false;
  s.seq = read_u32_be(&p[s.ihl + 4]);
  s.flags = p[s.ihl + 13];
  s.payload = p.size() - s.ihl - s.thl;
  return true;
}

// The flow's addresses and ports match.
bool same_flow(std::span<const uint8_t> a, const Segment& sa, std::span<const uint8_t> b, const Segment& sb) {
  if (sa.v6 != sb.v6) return false;
  const bool addrs = sa.v6 ? std::memcmp(&a[8], &b[8], 32) == 0 : std::memcmp(&a[12], &b[12], 8) == 0;
  // The first four bytes of the TCP header are the two ports.
  return addrs && std::memcmp(&a[sa.ihl], &b[sb.ihl], 4) == 0;
}

// Compares the half-open range from `from` up to `to`; both packets must reach that far.
bool eq(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to) {
  return std::memcmp(&a[from], &b[from], to - from) == 0;
}

// Every header byte but lengths, ids, checksums, sequence numbers and flags.
bool same_headers(std::span<const uint8_t> a, const Segment& sa, std::span<const uint8_t> b, const Segment& sb) {
  // Equal header lengths come first, since the ranges below use a's offsets for both packets.
  if (sa.v6 != sb.v6 || sa.ihl != sb.ihl || sa.thl != sb.thl) return false;
  const size_t i = sa.ihl;
  const bool ip = sa.v6 ? eq(a, b, 0, 4) && eq(a, b, 6, 40) : eq(a, b, 0, 2) && eq(a, b, 6, 10) && eq(a, b, 12, i);
  // The acknowledgement number, window, urgent pointer and options are compared, so a changed ack
  // or timestamp keeps two segments apart.
  return ip && eq(a, b, i, i + 4) && eq(a, b, i + 8, i + 13) && eq(a, b, i + 14, i + 16) &&
         eq(a, b, i + 18, i + sa.thl);
}

struct Group {
  // An index, because the plan's vector may reallocate as it grows.
  size_t write = 0;  // index in the plan
  std::span<const uint8_t> first;
  Segment head;
  uint32_t next_seq = 0;
  size_t total = 0;  // IP length of the merged packet
  uint8_t last_flags = 0;
  bool open = true;
};

// A TCP packet sent alone with a partial checksum: its headers rewritten in
// the write's head, its payload in place.
void make_partial(std::span<const uint8_t> p, const Segment& s, FrameWrite& w) {
  // IPv4 and TCP headers can each be 60 bytes, so the head needs room for 120.
  const size_t hlen = s.ihl + s.thl;
  std::memcpy(w.head.data(), p.data(), hlen);
  w.head_len = hlen;
  // The length counts the payload although the span holds just the headers: pseudo_sum reads only
  // addresses from it.
  write_u16_be(w.head.data() + s.ihl + 16, pseudo_sum({w.head.data(), hlen}, s.v6, kProtoTcp, uint32_t(p.size() - s.ihl)));
  w.parts.front() = p.subspan(hlen);
  VnetHdr h;
  h.flags = kNeedsCsum;
  h.hdr_len = uint16_t(hlen);
  h.csum_start = uint16_t(s.ihl);
  h.csum_offset = 16;
  h.encode(w.vnet);
}

void finish(const Group& g, FrameWrite& w) {
  if (w.segments < 2) return;  // alone: the zeroed header and the packet whole
  const Segment& s = g.head;
  const size_t hlen = s.ihl + s.thl;
  std::memcpy(w.head.data(), g.first.data(), hlen);
  w.head_len = hlen;
  uint8_t* ip = w.head.data();
  uint8_t* tcp = ip + s.ihl;
  if (s.v6) {
    write_u16_be(ip + 4, uint16_t(g.total - kIpv6HeaderLen));
  } else {
    write_u16_be(ip + 2, uint16_t(g.total));
    fill_ipv4_checksum(ip, s.ihl);
  }
  // PSH or FIN closes a group, so among merged segments only the last can have brought one. The
  // first one's flags supply the rest, CWR included.
  tcp[13] = uint8_t(s.flags | (g.last_flags & (kPsh | kFin)));
  const uint32_t tcp_len = uint32_t(g.total - s.ihl);
  write_u16_be(tcp + 16, pseudo_sum({ip, hlen}, s.v6, kProtoTcp, tcp_len));
  // The first part was the lone packet; the merged frame carries its payload.
  w.parts.front() = g.first.subspan(hlen);
  VnetHdr h;
  h.flags = kNeedsCsum;
  h.gso_type = s.v6 ? kGsoTcpV6 : kGsoTcpV4;
  h.hdr_len = uint16_t(hlen);
  // The receiver cuts at this fixed size, which fits because segments before the last equal the
  // first in payload and the last is no longer.
  h.gso_size = uint16_t(s.payload);
  h.csum_start = uint16_t(s.ihl);
  h.csum_offset = 16;
  h.encode(w.vnet);
}

}  // namespace

// Segments of one flow keep their order, but a merged frame sits where its first segment was, so
// it can overtake packets of other flows. An mtu of 0 sets no limit.
void plan_writes(std::span<const std::span<const uint8_t>> packets, size_t mtu, std::vector<FrameWrite>& out,
                 bool partial_tcp) {
  out.clear();
  std::vector<Group> groups;  // the newest group of each flow seen so far
  auto alone = [&](std::span<const uint8_t> p) {
    FrameWrite& w = out.emplace_back();
    w.parts.push_back(p);
    return out.size() - 1;
  };
  for (std::span<const uint8_t> p : packets) {
    Segment s;
    if (!parse_segment(p, s)) {
      alone(p);
      continue;
    }
    Group* g = nullptr;
    for (Group& cand : groups)
      if (same_flow(cand.first, cand.head, p, s)) {
        g = &cand;
        break;
      }
    // Pure acks, connection setup and resets, urgent data and packets over the mtu travel alone.
    const bool mergeable = s.payload > 0 && (s.flags & kAck) && !(s.flags & (kSyn | kRst | kUrg)) &&
                           (mtu == 0 || s.ihl + s.thl + s.payload <= mtu);
    // A segment joins only if it continues the group's data exactly and is no longer than the
    // first. CWR is tolerated on the first segment, not on a later one.
    if (g && g->open && mergeable && s.seq == g->next_seq && s.payload <= g->head.payload &&
        !(s.flags & kCwr) && (s.flags & ~(kPsh | kFin)) == (g->head.flags & ~kCwr) &&
        g->total + s.payload <= kMaxPacket && same_headers(g->first, g->head, p, s)) {
      FrameWrite& w = out[g->write];
      w.parts.push_back(p.subspan(s.ihl + s.thl));
      ++w.segments;
      g->next_seq += uint32_t(s.payload);
      g->total += s.payload;
      g->last_flags = s.flags;
      // A short segment may join but must be the last: after payloads of 1340, 1340 and 320 the
      // group closes, and the next segment starts a new one.
      g->open = s.payload == g->head.payload && !(s.flags & (kPsh | kFin));
      continue;
    }
    const size_t at = alone(p);
    if (!mergeable || (s.flags & (kPsh | kFin))) {
      // Later segments of this flow must follow this one, so none join an older group.
      if (g) g->open = false;
      continue;
    }
    // p.size() serves as the IP length because parse_segment found the two equal.
    Group fresh{at, p, s, uint32_t(s.seq + s.payload), p.size(), s.flags, true};
    if (g) {
      // Only one group per flow is kept, so the older one must be completed before it is
      // overwritten; its frame keeps its place in the plan.
      finish(*g, out[g->write]);
      *g = fresh;
    } else {
      groups.push_back(fresh);
    }
  }
  for (const Group& g : groups) finish(g, out[g.write]);
  if (!partial_tcp) return;
  for (FrameWrite& w : out) {
    Segment s;
    // Runs after the groups are finished, when a merged frame is recognizable by its filled head.
    // Packets that do not parse as TCP stay as they are.
    if (w.head_len == 0 && w.parts.size() == 1 && parse_segment(w.parts.front(), s)) make_partial(w.parts.front(), s, w);
  }
}

}  // namespace qv::platform::tun::offload
