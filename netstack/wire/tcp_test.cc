/*
 * Tests sequence arithmetic, segment parsing and emission. Parser tests build raw segments through
 * the segment helper, which can express flags and options that TcpRepr would not emit, and decode
 * them with the local parse helper. Emit tests start from a TcpRepr, compare chosen bytes and then
 * parse the result back. Both directions share the same address pair, because the checksum depends
 * on it.
 */
#include "netstack/wire/tcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vastrel {
namespace {

const IpAddress kSrc = IpAddress::parse("10.0.0.1"), kDst = IpAddress::parse("203.0.113.9");
const std::vector<uint8_t> kData = {1, 2, 3, 4, 5, 6, 7};

// A segment with raw flags and options; the checksum is filled in.
std::vector<uint8_t> segment(uint16_t flags, std::vector<uint8_t> options = {}, uint16_t sport = 40000,
                             uint16_t dport = 443) {
  while (options.size() % 4) options.push_back(0);
  // The options have been padded with End bytes to a multiple of 4 by now, since the data offset
  // cannot express other sizes.
  std::vector<uint8_t> b(20 + options.size() + kData.size(), 0);
  TcpPacketMut p(b);
  p.set_src_port(sport);
  p.set_dst_port(dport);
  p.set_seq_number(SeqNumber(1000));
  p.set_ack_number(SeqNumber(2000));
  p.set_header_len(uint8_t(20 + options.size()));
  p.set_flags(flags);
  p.set_window_len(512);
  std::copy(options.begin(), options.end(), b.begin() + 20);
  std::copy(kData.begin(), kData.end(), b.end() - long(kData.size()));
  // Comes last, because any later change to the segment would make the checksum wrong.
  p.fill_checksum(kSrc, kDst);
  return b;
}

// The default capabilities verify the checksum. The returned payload is a view into b, so a caller
// that passes a temporary must not read the payload afterwards.
std::expected<TcpRepr, WireError> parse(const std::vector<uint8_t>& b,
                                        const ChecksumCapabilities& caps = {}) {
  return TcpRepr::parse(TcpPacket(b), kSrc, kDst, caps);
}

TEST(SeqNumber, ComparesAcrossWrap) {
  // 0xFFFFFFF0 lies 16 before the wrap and 5 lies 5 after it, so the distance is 21 and the
  // numerically larger value is the earlier one.
  SeqNumber hi(0xFFFFFFF0), lo(5);
  EXPECT_LT(hi, lo);
  EXPECT_GT(lo, hi);
  EXPECT_EQ(lo - hi, 21);
  EXPECT_EQ(hi + 21, lo);
  // The size_t operand picks the overload that returns a SeqNumber instead of a signed distance.
  EXPECT_EQ(lo - size_t(21), hi);
  EXPECT_EQ(SeqNumber::max(hi, lo), lo);
}

TEST(Tcp, ControlFromFlags) {
  using namespace tcp_flags;
  struct Case {
    const char* name;
    uint16_t flags;
    std::optional<TcpControl> want;  // nullopt: malformed
  } cases[] = {
      {"syn", kSyn, TcpControl::Syn},
      {"syn+psh", kSyn | kPsh, TcpControl::Syn},
      {"fin+psh", kFin | kPsh | kAck, TcpControl::Fin},
      {"rst", kRst, TcpControl::Rst},
      {"psh", kPsh | kAck, TcpControl::Psh},
      {"ack", kAck, TcpControl::None},
      {"urg ignored", kAck | kUrg, TcpControl::None},
      {"syn+fin", kSyn | kFin, std::nullopt},
      {"syn+rst", kSyn | kRst, std::nullopt},
      {"fin+rst", kFin | kRst, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse(segment(c.flags));
    if (!c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), WireError::Malformed) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->control, *c.want) << c.name;
    // The helper writes an acknowledgement number into every segment, so this shows that the flag
    // alone decides whether it is reported.
    EXPECT_EQ(r->ack_number.has_value(), bool(c.flags & kAck)) << c.name;
  }
}

TEST(Tcp, PortsAndChecksum) {
  EXPECT_EQ(parse(segment(tcp_flags::kSyn, {}, 0, 80)).error(), WireError::Malformed);
  EXPECT_EQ(parse(segment(tcp_flags::kSyn, {}, 80, 0)).error(), WireError::Malformed);
  auto b = segment(tcp_flags::kAck);
  // Flips the last payload byte after the checksum was filled in. With verification ignored the
  // same bytes parse.
  b.back() ^= 0xFF;
  EXPECT_EQ(parse(b).error(), WireError::BadChecksum);
  EXPECT_TRUE(parse(b, ChecksumCapabilities::ignored()));
  // The pseudo header covers the addresses.
  EXPECT_FALSE(TcpRepr::parse(TcpPacket(segment(tcp_flags::kAck)), kSrc, IpAddress::parse("203.0.113.10"), {}));
}

TEST(Tcp, LengthChecks) {
  // The four-byte MSS option makes the header 24 bytes long, so a cut at 23 passes the minimum of
  // 20 and fails only against the data offset.
  auto b = segment(tcp_flags::kAck, {2, 4, 5, 0xb4});
  EXPECT_EQ(TcpPacket::new_checked(std::span(b).first(19)).error(), WireError::Truncated);
  EXPECT_EQ(TcpPacket::new_checked(std::span(b).first(23)).error(), WireError::Truncated);  // offset says 24
  auto small = b;
  // A data offset of 4 gives 4 * 4 = 16 bytes, less than the fixed header.
  small[12] = 0x40;  // data offset 4
  EXPECT_EQ(TcpPacket::new_checked(small).error(), WireError::Malformed);
  auto ok = TcpPacket::new_checked(b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload().size(), kData.size());
  // ACK takes no sequence space, so only the seven payload bytes count.
  EXPECT_EQ(ok->segment_len(), kData.size());
}

TEST(Tcp, Options) {
  using namespace tcp_flags;
  // The helper pads opts with zeros to a multiple of 4, so the case for a missing length byte has
  // to fill four bytes exactly; otherwise the padding would serve as its length. The end-of-list
  // case puts an option of length 1 after the End byte, which would be malformed if parsing went
  // on.
  struct Case {
    const char* name;
    std::vector<uint8_t> opts;
    bool ok;
    // Null for the cases that must fail, which never reach the call.
    std::function<void(const TcpRepr&)> check;
  } cases[] = {
      {"mss", {2, 4, 0x05, 0x64}, true, [](const TcpRepr& r) { EXPECT_EQ(r.max_seg_size, 1380); }},
      {"mss of length 3", {2, 3, 5, 1}, false, nullptr},
      {"window scale 7", {1, 3, 3, 7}, true, [](const TcpRepr& r) { EXPECT_EQ(r.window_scale, 7); }},
      {"window scale 15 clamps to 14", {3, 3, 15}, true, [](const TcpRepr& r) { EXPECT_EQ(r.window_scale, 14); }},
      {"window scale of length 4", {3, 4, 1, 1}, false, nullptr},
      {"sack permitted", {4, 2}, true, [](const TcpRepr& r) { EXPECT_TRUE(r.sack_permitted); }},
      {"sack permitted of length 3", {4, 3, 0}, false, nullptr},
      {"unknown kind skipped", {6, 4, 0xAA, 0xBB, 2, 4, 1, 0}, true,
       [](const TcpRepr& r) { EXPECT_EQ(r.max_seg_size, 256); }},
      {"length below 2", {6, 1, 0, 0}, false, nullptr},
      {"length beyond options", {1, 1, 6, 9}, false, nullptr},
      {"missing length byte", {1, 1, 1, 6}, false, nullptr},
      {"timestamps",
       {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2},
       true,
       [](const TcpRepr& r) { EXPECT_EQ(r.timestamp, (TcpTimestampRepr{1, 2})); }},
      {"timestamp of other length skipped", {8, 6, 0, 0, 0, 1}, true,
       [](const TcpRepr& r) { EXPECT_FALSE(r.timestamp); }},
      {"end of list stops parsing", {0, 6, 1, 0}, true, [](const TcpRepr& r) { EXPECT_FALSE(r.max_seg_size); }},
      {"sack of length 9", {5, 9, 0, 0, 0, 0, 0, 0, 0}, false, nullptr},
      {"sack of length 12", {5, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse(segment(kAck, c.opts));
    ASSERT_EQ(bool(r), c.ok) << c.name;
    if (r) {
      c.check(*r);
    } else {
      EXPECT_EQ(r.error(), WireError::Malformed) << c.name;
    }
  }
}

TEST(Tcp, SackWithFourBlocksKeepsThree) {
  // Two Nops, then a SACK option of 2 + 4 * 8 = 34 bytes. The 36 option bytes need no padding and
  // give a header of 56, within the limit of 60.
  std::vector<uint8_t> opts = {1, 1, 5, 34};
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t v[4];
    // Yields the blocks 100..200, 300..400, 500..600 and 700..800; the last one is dropped.
    write_u32_be(v, 100 * (i + 1));
    opts.insert(opts.end(), v, v + 4);
  }
  auto r = parse(segment(tcp_flags::kAck, opts));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sack_ranges[0], (TcpSackRange{100, 200}));
  EXPECT_EQ(r->sack_ranges[2], (TcpSackRange{500, 600}));
}

TEST(Tcp, EmitSynLayout) {
  TcpRepr syn;
  syn.src_port = 443;
  syn.dst_port = 40000;
  syn.control = TcpControl::Syn;
  syn.seq_number = SeqNumber(0x01020304);
  syn.ack_number = SeqNumber(0x0A0B0C0D);
  syn.window_len = 64240;
  syn.window_scale = 7;
  syn.max_seg_size = 1340;
  syn.sack_permitted = true;
  syn.timestamp = TcpTimestampRepr{0x11223344, 0x55667788};
  ASSERT_EQ(syn.header_len(), 40u);  // 20 + 4 + 3 + 2 + 10 = 39, rounded up
  // The 0xEE fill shows that emit writes the padding byte and the urgent pointer itself and does
  // not rely on a zeroed buffer.
  std::vector<uint8_t> b(syn.buffer_len(), 0xEE);
  syn.emit(b, kSrc, kDst, {});
  const std::vector<uint8_t> want_opts = {2,    4,    0x05, 0x3c, 3,    3,    7,    4,    2,    8,
                                          10,   0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.end()), want_opts);
  // Ten 32-bit words, the 40-byte header, in the upper four bits.
  EXPECT_EQ(b[12], 0xA0);
  EXPECT_EQ(b[13], 0x12);  // SYN + ACK
  EXPECT_EQ(read_u16_be(&b[18]), 0);
  auto back = parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, syn);
}

TEST(Tcp, EmitSackBlocksOnlyWithAck) {
  TcpRepr r;
  r.src_port = 1;
  r.dst_port = 2;
  r.seq_number = SeqNumber(10);
  r.ack_number = SeqNumber(20);
  r.sack_ranges[0] = TcpSackRange{30, 40};
  r.sack_ranges[1] = TcpSackRange{50, 60};
  r.payload = kData;
  EXPECT_EQ(r.header_len(), 40u);  // 20 + 2 + 16 = 38, rounded up
  std::vector<uint8_t> b(r.buffer_len());
  r.emit(b, kSrc, kDst, {});
  EXPECT_EQ(b[20], 5);
  // Two leading bytes plus two blocks of 8.
  EXPECT_EQ(b[21], 18);
  auto back = parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  // Without an acknowledgement the ranges are not written.
  r.ack_number.reset();
  // The ranges still count in header_len, so the header stays 40 bytes with its option area
  // zeroed, and the payload keeps its place.
  r.emit(b, kSrc, kDst, {});
  back = parse(b);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->has_sack_ranges());
  EXPECT_TRUE(std::ranges::equal(back->payload, kData));
}

TEST(Tcp, EmitWithoutChecksumAndPlainAck) {
  TcpRepr r;
  r.src_port = 7;
  r.dst_port = 8;
  r.control = TcpControl::Psh;
  r.ack_number = SeqNumber(5);
  r.payload = kData;
  EXPECT_EQ(r.header_len(), 20u);
  std::vector<uint8_t> b(r.buffer_len(), 0xEE);
  r.emit(b, kSrc, kDst, ChecksumCapabilities::ignored());
  // The field is cleared even when no checksum is computed, so none of the fill remains.
  EXPECT_EQ(read_u16_be(&b[16]), 0);
  EXPECT_EQ(b[13], 0x18);
  EXPECT_EQ(r.segment_len(), kData.size());
  // Verification has to be off here as well, since TCP parsing gives a zero checksum field no
  // special meaning.
  EXPECT_EQ(parse(b, ChecksumCapabilities::ignored()).value(), r);
}

}  // namespace
}  // namespace vastrel
