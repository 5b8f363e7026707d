#include "platform/tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "netstack/wire/checksum.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/ipv6.h"
#include "netstack/wire/tcp.h"
#include "netstack/wire/udp.h"

namespace qv::platform::tun::offload {
namespace {

using vastrel::IpAddress;
using vastrel::IpProtocol;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

const IpAddress kSrc4 = IpAddress::parse("10.0.0.1"), kDst4 = IpAddress::parse("10.0.0.2");
const IpAddress kSrc6 = IpAddress::parse("fd00::1"), kDst6 = IpAddress::parse("fd00::2");

// One TCP segment with full checksums; its payload is the stream byte
// pattern at its sequence number, so contiguous segments join into one stream.
struct Tcp {
  bool v6 = false;
  uint32_t seq = 0xFFFFF000;  // wraps inside the bigger splits
  uint32_t ack = 5000;
  uint8_t flags = kAck;
  uint16_t window = 512;
  uint8_t ttl = 64;
  uint16_t id = 0xFFFE;  // wraps too
  uint32_t tsval = 77;
  uint16_t sport = 40000, dport = 443;
  size_t payload = 100;
};

std::vector<uint8_t> build(const Tcp& t) {
  const size_t ihl = t.v6 ? 40 : 20, thl = 32, len = ihl + thl + t.payload;
  std::vector<uint8_t> p(len);
  uint8_t* ip = p.data();
  const IpAddress& src = t.v6 ? kSrc6 : kSrc4;
  const IpAddress& dst = t.v6 ? kDst6 : kDst4;
  if (t.v6) {
    ip[0] = 0x60;
    vastrel::write_u16_be(ip + 4, uint16_t(thl + t.payload));
    ip[6] = 6;
    ip[7] = t.ttl;
    std::memcpy(ip + 8, src.v6().octets.data(), 16);
    std::memcpy(ip + 24, dst.v6().octets.data(), 16);
  } else {
    ip[0] = 0x45;
    vastrel::write_u16_be(ip + 2, uint16_t(len));
    vastrel::write_u16_be(ip + 4, t.id);
    ip[6] = 0x40;  // DF
    ip[8] = t.ttl;
    ip[9] = 6;
    std::memcpy(ip + 12, src.v4().octets.data(), 4);
    std::memcpy(ip + 16, dst.v4().octets.data(), 4);
    vastrel::write_u16_be(ip + 10, uint16_t(~vastrel::internet_checksum({ip, 20})));
  }
  uint8_t* tcp = ip + ihl;
  vastrel::write_u16_be(tcp, t.sport);
  vastrel::write_u16_be(tcp + 2, t.dport);
  vastrel::write_u32_be(tcp + 4, t.seq);
  vastrel::write_u32_be(tcp + 8, t.ack);
  tcp[12] = uint8_t((thl / 4) << 4);
  tcp[13] = t.flags;
  vastrel::write_u16_be(tcp + 14, t.window);
  const uint8_t opts[12] = {1, 1, 8, 10};  // NOP NOP timestamps
  std::memcpy(tcp + 20, opts, sizeof opts);
  vastrel::write_u32_be(tcp + 24, t.tsval);
  vastrel::write_u32_be(tcp + 28, 9);
  for (size_t i = 0; i < t.payload; ++i) tcp[thl + i] = uint8_t((t.seq + i) * 7 >> 3);
  vastrel::write_u16_be(tcp + 16, vastrel::transport_checksum(src, dst, IpProtocol::Tcp, {tcp, thl + t.payload}));
  return p;
}

// A super-packet as the kernel hands it over: one header, a partial checksum.
std::vector<uint8_t> super_frame(const Tcp& t, uint16_t mss, uint8_t gso_extra = 0) {
  std::vector<uint8_t> p = build(t);
  const size_t ihl = t.v6 ? 40 : 20, thl = 32;
  const uint16_t pseudo = vastrel::pseudo_header_checksum(t.v6 ? kSrc6 : kSrc4, t.v6 ? kDst6 : kDst4,
                                                          IpProtocol::Tcp, uint32_t(thl + t.payload));
  vastrel::write_u16_be(&p[ihl + 16], pseudo);
  VnetHdr h{kNeedsCsum, uint8_t((t.v6 ? kGsoTcpV6 : kGsoTcpV4) | gso_extra), uint16_t(ihl + thl), mss,
            uint16_t(ihl), 16};
  std::vector<uint8_t> f(kVnetHdrLen);
  h.encode(std::span<uint8_t, kVnetHdrLen>(f.data(), kVnetHdrLen));
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

struct Checked {
  bool v6;
  size_t ihl;
  vastrel::TcpPacket tcp;
};

// Parses with the stack's own views and asserts the checksums it verifies.
Checked check_tcp(std::span<const uint8_t> p) {
  if ((p[0] >> 4) == 4) {
    auto ip = vastrel::Ipv4Packet::new_checked(p);
    EXPECT_TRUE(ip);
    EXPECT_TRUE(ip->verify_checksum());
    auto tcp = vastrel::TcpPacket::new_checked(ip->payload());
    EXPECT_TRUE(tcp);
    EXPECT_TRUE(tcp->verify_checksum(kSrc4, kDst4));
    return {false, 20, *tcp};
  }
  auto ip = vastrel::Ipv6Packet::new_checked(p);
  EXPECT_TRUE(ip);
  auto tcp = vastrel::TcpPacket::new_checked(ip->payload());
  EXPECT_TRUE(tcp);
  EXPECT_TRUE(tcp->verify_checksum(kSrc6, kDst6));
  return {true, 40, *tcp};
}

std::vector<std::span<const uint8_t>> spans(const std::vector<std::vector<uint8_t>>& v) {
  return {v.begin(), v.end()};
}

struct SplitCase {
  bool v6;
  size_t payload;
  uint16_t mss;
  uint8_t flags;
  size_t segments;
};

// Names the case in test lists: gtest would print the raw bytes, padding
// included, and the names would change from run to run.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << (c.v6 ? "v6_" : "v4_") << c.payload << "_mss" << c.mss << "_flags" << int{c.flags};
}

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SegmentsCarryTheirOwnFieldsAndRemergeToTheSameFrame) {
  const SplitCase c = GetParam();
  Tcp t{.v6 = c.v6, .flags = c.flags, .payload = c.payload};
  const std::vector<uint8_t> frame = super_frame(t, c.mss, kGsoEcn);
  std::vector<std::vector<uint8_t>> out;
  auto n = split_frame(frame, out);
  ASSERT_TRUE(n) << n.error();
  ASSERT_EQ(*n, c.segments);
  ASSERT_EQ(out.size(), c.segments);

  const std::vector<uint8_t> whole = build(t);
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = out[i];
    Checked k = check_tcp(p);
    const bool last = i + 1 == out.size();
    EXPECT_EQ(k.tcp.payload().size(), last ? c.payload - i * c.mss : c.mss);
    EXPECT_EQ(k.tcp.seq_number(), vastrel::SeqNumber(uint32_t(t.seq + i * c.mss)));
    EXPECT_EQ(k.tcp.fin(), last && (c.flags & kFin));
    EXPECT_EQ(k.tcp.psh(), last && (c.flags & kPsh));
    EXPECT_EQ((k.tcp.flags() & kCwr) != 0, i == 0 && (c.flags & kCwr));
    EXPECT_TRUE(k.tcp.ack());
    if (!c.v6) {
      EXPECT_EQ(vastrel::read_u16_be(&p[4]), uint16_t(t.id + i));
    }
    // Everything else in the headers is the super-packet's.
    EXPECT_EQ(std::memcmp(&p[k.ihl + 8], &whole[k.ihl + 8], 5), 0);
    EXPECT_EQ(std::memcmp(&p[k.ihl + 14], &whole[k.ihl + 14], 2), 0);
    EXPECT_EQ(std::memcmp(&p[k.ihl + 18], &whole[k.ihl + 18], 14), 0);
    stream.insert(stream.end(), k.tcp.payload().begin(), k.tcp.payload().end());
  }
  EXPECT_EQ(stream, std::vector<uint8_t>(whole.end() - std::ptrdiff_t(c.payload), whole.end()));

  std::vector<FrameWrite> writes;
  auto in = spans(out);
  plan_writes(in, 0, writes);
  ASSERT_EQ(writes.size(), 1u);
  std::vector<uint8_t> want = frame;
  want[1] &= uint8_t(~kGsoEcn);  // the merger never sets ECN
  EXPECT_EQ(writes[0].flatten(), want);
}

// Kept whole, the same super-packet is one packet: the headers as they came
// (flags included), lengths and checksums made good, the payload the same
// bytes; in place from the read buffer it comes out identical.
TEST_P(SplitTest, KeptWholeItIsOneVerifiedPacketWithTheSameBytes) {
  const SplitCase c = GetParam();
  Tcp t{.v6 = c.v6, .flags = c.flags, .payload = c.payload};
  const std::vector<uint8_t> frame = super_frame(t, c.mss, kGsoEcn);
  std::vector<std::vector<uint8_t>> out;
  bool verified = false;
  auto n = split_frame(frame, out, &verified, TcpGso::Whole);
  ASSERT_TRUE(n) << n.error();
  ASSERT_EQ(*n, 1u);
  EXPECT_TRUE(verified);
  check_tcp(out[0]);
  EXPECT_EQ(out[0], build(t));

  std::vector<uint8_t> in_place(frame.begin() + kVnetHdrLen, frame.end());
  auto whole = make_whole(VnetHdr::decode(std::span(frame).first<kVnetHdrLen>()), in_place);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(*whole);
  EXPECT_EQ(in_place, out[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(SplitCase{false, 4000, 1000, kAck, 4},                     // exact multiple
                      SplitCase{false, 4001, 1000, kAck | kPsh | kFin, 5},       // one-byte tail
                      SplitCase{false, 65535 - 52, 1448, kAck | kCwr | kPsh, 46},  // the largest, ids and seq wrap
                      SplitCase{true, 3500, 1200, kAck | kCwr | kFin, 3},
                      SplitCase{true, 65535 - 72, 1428, kAck | kPsh, 46}));

TEST(SplitFrame, WholeLeavesPlainPacketsAndOverlongPacketsToTheSplitter) {
  // Not a super-packet: nothing to make whole, the packet passes as before.
  Tcp plain{.payload = 333};
  std::vector<uint8_t> frame = super_frame(plain, 0);
  frame[1] = kGsoNone;
  std::vector<uint8_t> pkt(frame.begin() + kVnetHdrLen, frame.end());
  auto whole = make_whole(VnetHdr::decode(std::span(frame).first<kVnetHdrLen>()), pkt);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);
  std::vector<std::vector<uint8_t>> out;
  ASSERT_TRUE(split_frame(frame, out, nullptr, TcpGso::Whole));
  EXPECT_EQ(out, std::vector<std::vector<uint8_t>>{build(plain)});

  // An IPv4 super-packet past 65535 bytes has no total length to carry it
  // whole: it is split, every segment verified.
  Tcp big{.payload = kMaxReadPacket - 52};
  frame = super_frame(big, 1448);
  pkt.assign(frame.begin() + kVnetHdrLen, frame.end());
  whole = make_whole(VnetHdr::decode(std::span(frame).first<kVnetHdrLen>()), pkt);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);
  out.clear();
  auto n = split_frame(frame, out, nullptr, TcpGso::Whole);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, (big.payload + 1447) / 1448);
  for (const auto& p : out) check_tcp(p);

  // An IPv6 super-packet past 65535 bytes in all is kept whole only where
  // a receiver takes such packets; within 64 KiB it is split.
  Tcp big6{.v6 = true, .payload = kMaxReadPacket - 72};
  frame = super_frame(big6, 1428);
  pkt.assign(frame.begin() + kVnetHdrLen, frame.end());
  whole = make_whole(VnetHdr::decode(std::span(frame).first<kVnetHdrLen>()), pkt, TcpGso::WholeWithin64K);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);
  out.clear();
  n = split_frame(frame, out, nullptr, TcpGso::WholeWithin64K);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, (big6.payload + 1427) / 1428);
  for (const auto& p : out) check_tcp(p);
  out.clear();
  n = split_frame(frame, out, nullptr, TcpGso::Whole);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_GT(out[0].size(), kMaxPacket);
  // The same packet 40 bytes shorter fits.
  big6.payload -= 40;
  frame = super_frame(big6, 1428);
  out.clear();
  n = split_frame(frame, out, nullptr, TcpGso::WholeWithin64K);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(out[0].size(), kMaxPacket);

  // A malformed super-packet is refused either way.
  frame = super_frame(Tcp{.payload = 3000}, 1000);
  frame[kVnetHdrLen + 20 + 12] = 0x40;  // data offset 4
  pkt.assign(frame.begin() + kVnetHdrLen, frame.end());
  EXPECT_FALSE(make_whole(VnetHdr::decode(std::span(frame).first<kVnetHdrLen>()), pkt));
  out.clear();
  EXPECT_FALSE(split_frame(frame, out, nullptr, TcpGso::Whole));
  EXPECT_TRUE(out.empty());
}

TEST(SplitFrame, PlainPacketsPassWholeAndPartialChecksumsComplete) {
  // A TCP packet with a partial checksum completes to one the stack verifies.
  Tcp t{.payload = 333};
  std::vector<uint8_t> frame = super_frame(t, 0);
  frame[1] = kGsoNone;
  std::vector<std::vector<uint8_t>> out;
  ASSERT_TRUE(split_frame(frame, out));
  ASSERT_EQ(out.size(), 1u);
  check_tcp(out[0]);
  EXPECT_EQ(out[0], build(t));

  // No flags: the packet is taken as it is, checksum untouched.
  std::vector<uint8_t> plain(kVnetHdrLen, 0);
  const auto pkt = build(Tcp{.v6 = true});
  plain.insert(plain.end(), pkt.begin(), pkt.end());
  plain[plain.size() - 1] ^= 0xFF;  // a corrupt payload stays corrupt
  out.clear();
  ASSERT_TRUE(split_frame(plain, out));
  EXPECT_EQ(out[0], std::vector<uint8_t>(plain.begin() + kVnetHdrLen, plain.end()));
}

// The "checksum verified" mark: set only when the splitter computed the
// transport checksum or the kernel vouched for it.
TEST(SplitFrame, ChecksumMarkFollowsTheHeader) {
  const std::vector<uint8_t> gso = super_frame(Tcp{.payload = 3000}, 1000);
  auto edited = [&](auto edit) {
    std::vector<uint8_t> f = super_frame(Tcp{.payload = 300}, 0);
    f[1] = kGsoNone;
    edit(f);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"TSO split", gso, true},
      {"NEEDS_CSUM at the TCP checksum", edited([](auto&) {}), true},
      {"NEEDS_CSUM elsewhere", edited([](auto& f) { f[8] = 10; }), false},
      {"NEEDS_CSUM after an IPv4 option", edited([](auto& f) { f[6] = 24; }), false},
      {"DATA_VALID", edited([](auto& f) { f[0] = kDataValid; }), true},
      {"flags 0", edited([](auto& f) { f[0] = 0; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> out;
    bool verified = !c.verified;
    ASSERT_TRUE(split_frame(c.frame, out, &verified));
    EXPECT_EQ(verified, c.verified);
  }
  // A refused frame leaves no stale mark behind.
  std::vector<std::vector<uint8_t>> out;
  bool verified = true;
  EXPECT_FALSE(split_frame(std::vector<uint8_t>(gso.begin(), gso.begin() + 9), out, &verified));
  EXPECT_FALSE(verified);
}

TEST(SplitFrame, UdpWhoseSumIsZeroGetsAllOnes) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    const size_t ihl = v6 ? 40 : 20, ulen = 8 + 6;
    std::vector<uint8_t> p(ihl + ulen);
    const IpAddress& src = v6 ? kSrc6 : kSrc4;
    const IpAddress& dst = v6 ? kDst6 : kDst4;
    if (v6) {
      p[0] = 0x60;
      vastrel::write_u16_be(&p[4], uint16_t(ulen));
      p[6] = 17;
      p[7] = 64;
      std::memcpy(&p[8], src.v6().octets.data(), 16);
      std::memcpy(&p[24], dst.v6().octets.data(), 16);
    } else {
      p[0] = 0x45;
      vastrel::write_u16_be(&p[2], uint16_t(p.size()));
      p[8] = 64;
      p[9] = 17;
      std::memcpy(&p[12], src.v4().octets.data(), 4);
      std::memcpy(&p[16], dst.v4().octets.data(), 4);
      vastrel::write_u16_be(&p[10], uint16_t(~vastrel::internet_checksum({p.data(), 20})));
    }
    uint8_t* udp = &p[ihl];
    vastrel::write_u16_be(udp, 53);
    vastrel::write_u16_be(udp + 2, 5353);
    vastrel::write_u16_be(udp + 4, uint16_t(ulen));
    udp[8] = 'q';
    udp[9] = 'v';
    // The last payload word makes the whole sum all ones: the checksum is 0.
    const uint16_t pseudo = vastrel::pseudo_header_checksum(src, dst, IpProtocol::Udp, uint32_t(ulen));
    const uint16_t rest = vastrel::checksum_combine({pseudo, vastrel::internet_checksum({udp, ulen})});
    vastrel::write_u16_be(udp + 12, uint16_t(~rest));
    ASSERT_EQ(vastrel::transport_checksum(src, dst, IpProtocol::Udp, {udp, ulen}), 0);
    vastrel::write_u16_be(udp + 6, pseudo);

    std::vector<uint8_t> frame(kVnetHdrLen);
    VnetHdr{kNeedsCsum, kGsoNone, 0, 0, uint16_t(ihl), 6}.encode(std::span<uint8_t, kVnetHdrLen>(frame.data(), 10));
    frame.insert(frame.end(), p.begin(), p.end());
    std::vector<std::vector<uint8_t>> out;
    bool verified = false;
    ASSERT_TRUE(split_frame(frame, out, &verified));
    EXPECT_TRUE(verified);
    const std::span<const uint8_t> got(out[0].data() + ihl, ulen);
    EXPECT_EQ(vastrel::read_u16_be(&got[6]), 0xFFFF);
    EXPECT_TRUE(vastrel::transport_checksum_ok(src, dst, IpProtocol::Udp, got));
  }
}

TEST(SplitFrame, MalformedFramesAreErrorsAndAppendNothing) {
  const std::vector<uint8_t> good = super_frame(Tcp{.payload = 3000}, 1000);
  auto with = [&](auto edit) {
    std::vector<uint8_t> f = good;
    edit(f);
    return f;
  };
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 9)},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
      {"UDP GSO", with([](auto& f) { f[1] = kGsoUdp; })},
      {"v6 GSO on v4", with([](auto& f) { f[1] = kGsoTcpV6; })},
      {"GSO size 0", with([](auto& f) { f[4] = f[5] = 0; })},
      {"not TCP", with([](auto& f) { f[10 + 9] = 17; })},
      {"fragment", with([](auto& f) { f[10 + 6] |= 0x20; })},
      {"data offset 4", with([](auto& f) { f[10 + 20 + 12] = 0x40; })},
      {"data offset past end", with([](auto& f) { f.resize(10 + 20 + 24); })},
      {"IHL past end", with([](auto& f) {
         f[10] = 0x4F;
         f.resize(10 + 40);
       })},
      {"checksum past end", with([](auto& f) {
         f[1] = kGsoNone;
         f[8] = f[9] = 0xFF;
       })},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::vector<uint8_t>> out(2);
    EXPECT_FALSE(split_frame(frame, out));
    EXPECT_EQ(out.size(), 2u);
  }
}

// How the plan groups a list of segments: the segment counts of its writes.
std::vector<size_t> plan_shape(const std::vector<std::vector<uint8_t>>& pkts, size_t mtu = 0) {
  std::vector<FrameWrite> writes;
  auto in = spans(pkts);
  plan_writes(in, mtu, writes);
  std::vector<size_t> shape;
  for (const auto& w : writes) {
    shape.push_back(w.segments);
    // A merged frame splits back into exactly its segments, checksums verified.
    if (w.segments > 1) {
      std::vector<std::vector<uint8_t>> again;
      auto n = split_frame(w.flatten(), again);
      EXPECT_TRUE(n && *n == w.segments);
      for (const auto& p : again) check_tcp(p);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(w.vnet.begin(), w.vnet.end()), std::vector<uint8_t>(kVnetHdrLen, 0));
    }
  }
  return shape;
}

// Segments of one flow starting at `seq`, each `size` bytes.
std::vector<std::vector<uint8_t>> run_of(Tcp t, size_t count) {
  std::vector<std::vector<uint8_t>> v;
  for (size_t i = 0; i < count; ++i) {
    v.push_back(build(t));
    t.seq += uint32_t(t.payload);
    ++t.id;
  }
  return v;
}

TEST(PlanWrites, OnlyContiguousIdenticalHeaderSegmentsMerge) {
  const Tcp base{.payload = 1000};
  struct Case {
    const char* name;
    std::function<void(std::vector<std::vector<uint8_t>>&)> edit;  // on a run of 4
    std::vector<size_t> shape;
  };
  // Rewrites the segments from the third on (`n` of them), kept contiguous.
  auto from_third = [&](std::function<void(Tcp&)> f, size_t n = 2) {
    return [=](std::vector<std::vector<uint8_t>>& v) {
      Tcp t = base;
      t.seq += 2000;
      t.id += 2;
      f(t);
      for (size_t i = 2; i < 2 + n; ++i) {
        v[i] = build(t);
        t.seq += uint32_t(t.payload);
        ++t.id;
      }
    };
  };
  std::vector<uint8_t> udp(28);
  udp[0] = 0x45;
  udp[3] = 28;
  udp[9] = 17;
  const std::vector<Case> cases = {
      {"plain run", [](auto&) {}, {4}},
      {"other ACK", from_third([](Tcp& t) { t.ack += 1; }), {2, 2}},
      {"other window", from_third([](Tcp& t) { t.window += 1; }), {2, 2}},
      {"other timestamp", from_third([](Tcp& t) { t.tsval += 1; }), {2, 2}},
      {"other TTL", from_third([](Tcp& t) { t.ttl = 63; }), {2, 2}},
      {"sequence gap", from_third([](Tcp& t) { t.seq += 1; }), {2, 2}},
      {"PSH ends a merge and starts none", from_third([](Tcp& t) { t.flags |= kPsh; }), {3, 1}},
      {"FIN ends a merge", from_third([](Tcp& t) { t.flags |= kFin; }, 1), {3, 1}},
      {"CWR only on the first", from_third([](Tcp& t) { t.flags |= kCwr; }, 1), {2, 2}},
      {"shorter ends a merge", from_third([](Tcp& t) { t.payload = 10; }), {3, 1}},
      {"longer starts anew", from_third([](Tcp& t) { t.payload = 1200; }), {2, 2}},
      {"pure ACKs alone", from_third([](Tcp& t) { t.payload = 0; }), {2, 1, 1}},
      {"SYN alone", from_third([](Tcp& t) { t.flags = kSyn | kAck; }), {2, 1, 1}},
      // Order between flows is free: the lone packet follows the merge begun before it.
      {"UDP alone", [=](auto& v) { v.insert(v.begin() + 1, udp); }, {4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = run_of(base, 4);
    c.edit(v);
    EXPECT_EQ(plan_shape(v), c.shape);
  }
}

TEST(PlanWrites, InterleavedFlowsMergeApartAndKeepTheirOrder) {
  Tcp a{.payload = 500}, b{.v6 = true, .sport = 41000, .payload = 700};
  auto ra = run_of(a, 5), rb = run_of(b, 5);
  std::vector<std::vector<uint8_t>> mixed;
  for (size_t i = 0; i < 5; ++i) {
    mixed.push_back(ra[i]);
    mixed.push_back(rb[i]);
  }
  // A pure ACK of flow a in the middle: a's later segments go after it.
  Tcp ack = a;
  ack.seq += 1500;
  ack.payload = 0;
  mixed.insert(mixed.begin() + 6, build(ack));
  std::vector<FrameWrite> writes;
  auto in = spans(mixed);
  plan_writes(in, 0, writes);
  std::vector<std::vector<uint8_t>> resplit;
  for (const auto& w : writes) ASSERT_TRUE(split_frame(w.flatten(), resplit));
  // Each flow's packets come back in their own order, bytes unchanged.
  auto flow = [](const std::vector<std::vector<uint8_t>>& v, bool v6) {
    std::vector<std::vector<uint8_t>> f;
    for (const auto& p : v)
      if (((p[0] >> 4) == 6) == v6) f.push_back(p);
    return f;
  };
  EXPECT_EQ(flow(resplit, false), flow(mixed, false));
  EXPECT_EQ(flow(resplit, true), flow(mixed, true));
  EXPECT_EQ(writes.size(), 4u);  // a: 3 then ACK then 2; b: 5
}

// A sender that leaves TCP checksums out (0, as the stack does when the device
// completes them): every TCP write carries NEEDS_CSUM, and completed the way
// the kernel does it gives back each packet with its full checksum.
TEST(PlanWrites, WithPartialTcpEveryTcpPacketLeavesItsChecksumToTheKernel) {
  std::vector<std::vector<uint8_t>> whole = run_of(Tcp{.payload = 1000}, 3);  // merged
  Tcp ack{.seq = 1, .payload = 0};
  whole.push_back(build(ack));  // alone: no payload
  Tcp syn{.seq = 9, .flags = uint8_t(kSyn | kAck), .sport = 40001, .payload = 0};
  whole.push_back(build(syn));
  Tcp psh{.v6 = true, .flags = uint8_t(kAck | kPsh), .sport = 40002, .payload = 300};
  whole.push_back(build(psh));  // alone: PSH starts no merge
  std::vector<uint8_t> udp(28);
  udp[0] = 0x45;
  udp[3] = 28;
  udp[9] = 17;
  whole.push_back(udp);
  std::vector<std::vector<uint8_t>> sent = whole;
  for (auto& p : sent) {
    const size_t ihl = (p[0] >> 4) == 6 ? 40 : 20;
    if (p[(p[0] >> 4) == 6 ? 6 : 9] == 6) vastrel::write_u16_be(&p[ihl + 16], 0);
  }
  std::vector<FrameWrite> writes;
  auto in = spans(sent);
  plan_writes(in, 0, writes, /*partial_tcp=*/true);
  ASSERT_EQ(writes.size(), 5u);
  std::vector<std::vector<uint8_t>> back;
  for (const auto& w : writes) {
    const VnetHdr h = VnetHdr::decode(w.vnet);
    const bool is_udp = w.parts.size() == 1 && w.parts.front().data() == sent.back().data();
    EXPECT_EQ(h.flags, is_udp ? 0 : kNeedsCsum);
    ASSERT_TRUE(split_frame(w.flatten(), back));
  }
  ASSERT_EQ(back.size(), whole.size());
  for (size_t i = 0; i + 1 < back.size(); ++i) {
    SCOPED_TRACE(i);
    check_tcp(back[i]);
  }
  // Each packet as it would have been sent with its checksum summed here.
  std::sort(back.begin(), back.end());
  std::sort(whole.begin(), whole.end());
  EXPECT_EQ(back, whole);
}

TEST(PlanWrites, MergesStopAtTheSizeLimitAndTheMtu) {
  // 70 segments of 1000 bytes: no merged packet above 65535 bytes.
  auto v = run_of(Tcp{.payload = 1000}, 70);
  const auto shape = plan_shape(v);
  ASSERT_EQ(shape.size(), 2u);
  EXPECT_EQ(shape[0], 65u);  // 52 + 65 * 1000 <= 65535
  EXPECT_EQ(shape[1], 5u);
  // Segments larger than the MTU allows are never merged.
  EXPECT_EQ(plan_shape(run_of(Tcp{.payload = 1000}, 3), 1000), (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(plan_shape(run_of(Tcp{.payload = 1000}, 3), 1052), (std::vector<size_t>{3}));
}

}  // namespace
}  // namespace qv::platform::tun::offload
