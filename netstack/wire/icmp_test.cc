/*
 * Builds ICMPv4 and ICMPv6 messages, parses them back and compares the result, and feeds damaged
 * or short messages to see which error comes out. emit4 and emit6 turn a representation into
 * bytes; the ICMPv6 one also needs both addresses, because its checksum covers them. Hand-edited
 * messages get their checksum refilled before parsing, since a stale one would be reported first
 * and hide the error under test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"

namespace vastrel {
namespace {

const std::vector<uint8_t> kPing = {'h', 'e', 'l', 'l', 'o'};

std::vector<uint8_t> emit4(const Icmpv4Repr& r, const ChecksumCapabilities& caps = {}) {
  // The buffer is exactly as long as the representation asks for, so size checks on the result
  // also test buffer_len().
  std::vector<uint8_t> b(r.buffer_len(), 0);
  emit_icmpv4(r, b, caps);
  return b;
}

TEST(Icmpv4, EchoRoundTrip) {
  auto req = Icmpv4Repr::echo_request(0x1234, 7, kPing);
  auto b = emit4(req);
  // 8 header bytes plus the 5 of the payload.
  EXPECT_EQ(b.size(), 13u);
  EXPECT_EQ(b[0], 8);
  auto pkt = Icmpv4Packet::new_checked(b);
  ASSERT_TRUE(pkt);
  EXPECT_TRUE(pkt->verify_checksum());
  EXPECT_EQ(Icmpv4Repr::parse(*pkt, {}), req);
}

TEST(Icmpv4, ParseRefusals) {
  auto good = emit4(Icmpv4Repr::echo_reply(1, 2, kPing));
  // Each edit works on a fresh copy and the checksum is redone, so the error returned comes from
  // the edit alone.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    Icmpv4PacketMut(b).fill_checksum();
    return Icmpv4Repr::parse(Icmpv4Packet(b), {});
  };
  EXPECT_EQ(with([](auto& b) { b[1] = 1; }).error(), WireError::Malformed);      // echo code
  EXPECT_EQ(with([](auto& b) { b[0] = 5; }).error(), WireError::Unrecognized);   // redirect
  EXPECT_EQ(with([](auto& b) { b[0] = 13; }).error(), WireError::Unrecognized);  // timestamp
  auto bad = good;
  // Flips a payload bit and leaves the checksum as it was. The same bytes must parse once
  // checksums are ignored.
  bad[9] ^= 0x40;
  EXPECT_EQ(Icmpv4Repr::parse(Icmpv4Packet(bad), {}).error(), WireError::BadChecksum);
  EXPECT_TRUE(Icmpv4Repr::parse(Icmpv4Packet(bad), ChecksumCapabilities::ignored()));
  // One byte less than the fixed 8-byte header.
  EXPECT_EQ(Icmpv4Packet::new_checked(std::span(good).first(7)).error(), WireError::Truncated);
}

// A destination-unreachable whose quoted packet has `after` bytes behind its
// 20-byte header (and says so in its total length).
std::vector<uint8_t> unreachable_quoting(size_t after) {
  Ipv4Repr inner{IpAddress::parse("10.0.0.2").v4(), IpAddress::parse("10.0.0.9").v4(), IpProtocol::Udp, after, 61};
  std::vector<uint8_t> quoted(20 + after, 0x77);
  // Overwrites the first 20 filler bytes with the header, leaving `after` bytes of 0x77 as the
  // quoted payload.
  emit_ipv4_header(inner, quoted, {});
  std::vector<uint8_t> b(8 + quoted.size(), 0);
  // Type 3 with code 3 is destination unreachable, port unreachable.
  b[0] = 3;
  b[1] = 3;
  std::copy(quoted.begin(), quoted.end(), b.begin() + 8);
  // Must come last, as the checksum covers the quoted packet too.
  Icmpv4PacketMut(b).fill_checksum();
  return b;
}

TEST(Icmpv4, ErrorNeedsEightQuotedBytes) {
  auto seven = unreachable_quoting(7);
  EXPECT_FALSE(Icmpv4Repr::parse(Icmpv4Packet(seven), {}));
  auto eight = unreachable_quoting(8);
  auto r = Icmpv4Repr::parse(Icmpv4Packet(eight), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Icmpv4Repr::Kind::DstUnreachable);
  EXPECT_EQ(r->reason, uint8_t(Icmpv4DstUnreachable::PortUnreachable));
  EXPECT_EQ(r->header.dst_addr.to_string(), "10.0.0.9");
  EXPECT_EQ(r->header.hop_limit, 61);
  EXPECT_EQ(r->header.payload_len, 8u);
  EXPECT_EQ(r->data.size(), 8u);
}

TEST(Icmpv4, ErrorQuotingTheStartOfALongerDatagramParses) {
  // The quoted header says 1,028 bytes; only its first 28 travel in the error.
  auto b = unreachable_quoting(8);
  // The total length field sits at offset 2 of the quoted header, which itself starts at offset 8
  // of the message.
  write_u16_be(&b[8 + 2], 1028);
  Ipv4PacketMut(std::span(b).subspan(8, 20)).fill_checksum();
  Icmpv4PacketMut(b).fill_checksum();
  auto r = Icmpv4Repr::parse(Icmpv4Packet(b), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.size(), 8u);
  // The payload length comes from the bytes present, 36 - 8 - 20 = 8, and not from the quoted
  // header's claim of 1028 - 20 = 1008.
  EXPECT_EQ(r->header.payload_len, 8u);

  write_u16_be(&b[8 + 2], 19);  // shorter than its own header
  Icmpv4PacketMut(b).fill_checksum();
  EXPECT_EQ(Icmpv4Repr::parse(Icmpv4Packet(b), {}).error(), WireError::Malformed);
}

TEST(Icmpv4, ErrorWithBrokenQuotedHeaderIsRefused) {
  auto b = unreachable_quoting(8);
  // The low four bits count 32-bit words, so 4 means a 16-byte header, below the 20-byte minimum.
  b[8] = 0x44;  // quoted IHL 4
  Icmpv4PacketMut(b).fill_checksum();
  EXPECT_EQ(Icmpv4Repr::parse(Icmpv4Packet(b), {}).error(), WireError::Malformed);
}

TEST(Icmpv4, ErrorEmitRoundTripsWithUnknownCode) {
  auto quoted = unreachable_quoting(8);
  auto parsed = Icmpv4Repr::parse(Icmpv4Packet(quoted), {});
  ASSERT_TRUE(parsed);
  auto repr = *parsed;
  repr.reason = 42;  // unknown codes are written back as they are
  auto b = emit4(repr);
  // 8 for the ICMP header, 20 for the quoted IPv4 header and 8 quoted payload bytes.
  EXPECT_EQ(b.size(), 36u);
  EXPECT_EQ(b[1], 42);
  EXPECT_EQ(read_u32_be(&b[4]), 0u);
  // The quoted header carries its own checksum, separate from the one over the whole message.
  EXPECT_TRUE(Ipv4Packet(std::span(b).subspan(8)).verify_checksum());
  EXPECT_EQ(Icmpv4Repr::parse(Icmpv4Packet(b), {}), repr);
}

// --- ICMPv6 ---

const IpAddress kSrc6 = IpAddress::parse("fd00::1");
const IpAddress kDst6 = IpAddress::parse("fd00::2");

// Both addresses are fixed, so a test that parses the result must pass the same pair or expect a
// checksum error.
std::vector<uint8_t> emit6(const Icmpv6Repr& r, const ChecksumCapabilities& caps = {}) {
  std::vector<uint8_t> b(icmpv6_buffer_len(r), 0);
  emit_icmpv6(r, kSrc6, kDst6, b, caps);
  return b;
}

TEST(Icmpv6, NewCheckedByType) {
  struct Case {
    const char* name;
    uint8_t type;
    size_t len;
    // No value means that the message must be accepted.
    std::optional<WireError> want;
  } cases[] = {
      {"three bytes", 128, 3, WireError::Truncated},
      {"echo of 7", 128, 7, WireError::Truncated},
      {"echo of 8", 128, 8, std::nullopt},
      {"query below 28", 130, 27, WireError::Truncated},
      {"query of 28", 130, 28, std::nullopt},
      {"neighbour solicitation below 24", 135, 20, WireError::Truncated},
      {"redirect of 40", 137, 40, std::nullopt},
      {"RPL control", 155, 64, WireError::Unrecognized},
      {"unknown type", 200, 64, WireError::Unrecognized},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b(c.len, 0);
    if (!b.empty()) b[0] = c.type;
    auto r = Icmpv6Packet::new_checked(b);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(Icmpv6, EchoRoundTripAndPseudoHeader) {
  Icmpv6Repr echo;
  echo.kind = Icmpv6Repr::Kind::EchoRequest;
  echo.ident = 9;
  echo.seq_no = 300;
  echo.data = kPing;
  auto b = emit6(echo);
  ASSERT_EQ(b.size(), 13u);
  auto pkt = Icmpv6Packet::new_checked(b);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(Icmpv6Repr::parse(kSrc6, kDst6, *pkt, {}), echo);
  // The checksum covers the addresses.
  EXPECT_EQ(Icmpv6Repr::parse(kSrc6, IpAddress::parse("fd00::3"), *pkt, {}).error(), WireError::BadChecksum);
}

TEST(Icmpv6, RefusedMessages) {
  // Each message passes new_checked and has a valid checksum, so the refusal must come from the
  // parser itself.
  auto refuse = [](uint8_t type, uint8_t code, size_t len) {
    std::vector<uint8_t> b(len, 0);
    b[0] = type;
    b[1] = code;
    Icmpv6PacketMut(b).fill_checksum(kSrc6, kDst6);
    auto pkt = Icmpv6Packet::new_checked(b);
    EXPECT_TRUE(pkt);
    return Icmpv6Repr::parse(kSrc6, kDst6, *pkt, {});
  };
  EXPECT_EQ(refuse(2, 1, 48).error(), WireError::Malformed);       // packet too big, code 1
  EXPECT_EQ(refuse(129, 1, 8).error(), WireError::Malformed);      // echo reply, code 1
  // 47 - 8 leaves 39 quoted bytes, one short of an IPv6 header.
  EXPECT_EQ(refuse(1, 4, 47).error(), WireError::Truncated);       // 39 quoted bytes
  EXPECT_EQ(refuse(135, 0, 24).error(), WireError::Unrecognized);  // neighbour solicitation
  EXPECT_EQ(refuse(133, 0, 8).error(), WireError::Unrecognized);   // router solicitation
  EXPECT_EQ(refuse(143, 1, 8).error(), WireError::Malformed);      // report, code 1
}

TEST(Icmpv6, ErrorAroundLargePacketIsCappedAt1240) {
  std::vector<uint8_t> rest(1460, 0x5A);  // a 1,500-byte packet behind its 40-byte header
  Icmpv6Repr err;
  err.kind = Icmpv6Repr::Kind::DstUnreachable;
  err.reason = uint8_t(Icmpv6DstUnreachable::PortUnreachable);
  err.header = Ipv6Repr{kDst6.v6(), kSrc6.v6(), IpProtocol::Udp, 1460, 64};
  err.data = rest;
  auto b = emit6(err);
  // 1240 plus the 40-byte outer IPv6 header is 1280, the minimum IPv6 MTU, so the error fits on
  // any IPv6 link.
  ASSERT_EQ(b.size(), 1240u);
  auto back = Icmpv6Repr::parse(kSrc6, kDst6, Icmpv6Packet(b), {});
  ASSERT_TRUE(back);
  // The quoted header keeps its claimed payload length of 1460 although the data is cut. ICMPv4
  // differs: there the parsed length is that of the quoted bytes.
  EXPECT_EQ(back->header, err.header);
  // 1240 - 8 - 40 = 1192 bytes of the original payload remain.
  EXPECT_EQ(back->data.size(), 1192u);
  EXPECT_EQ(back->reason, 4);
}

TEST(Icmpv6, ErrorFormsRoundTrip) {
  std::vector<uint8_t> rest = {1, 2, 3, 4, 5, 6, 7, 8};
  Icmpv6Repr big;
  big.kind = Icmpv6Repr::Kind::PktTooBig;
  big.mtu = 1280;
  big.header = Ipv6Repr{kDst6.v6(), kSrc6.v6(), IpProtocol::Tcp, 8, 3};
  big.data = rest;
  Icmpv6Repr param = big;
  param.kind = Icmpv6Repr::Kind::ParamProblem;
  // Cleared because this form does not carry an MTU on the wire; a leftover 1280 would not survive
  // the round trip and the comparison would fail.
  param.mtu = 0;
  param.reason = uint8_t(Icmpv6ParamProblem::UnrecognizedOption);
  param.pointer = 40;
  Icmpv6Repr time = big;
  time.kind = Icmpv6Repr::Kind::TimeExceeded;
  time.mtu = 0;
  time.reason = 9;  // unknown code
  for (const auto& r : {big, param, time}) {
    auto b = emit6(r);
    // 8 + 40 + 8: ICMPv6 header, quoted IPv6 header and payload.
    EXPECT_EQ(b.size(), 56u);
    EXPECT_EQ(Icmpv6Repr::parse(kSrc6, kDst6, Icmpv6Packet(b), {}), r);
  }
  // The second 32-bit word has a meaning per type: the MTU in one message, the pointer in the
  // other.
  EXPECT_EQ(read_u32_be(&emit6(big)[4]), 1280u);
  EXPECT_EQ(read_u32_be(&emit6(param)[4]), 40u);
}

TEST(Icmpv6, MldQueryRoundTrip) {
  std::vector<uint8_t> sources(16, 0);
  sources[0] = 0xFD;
  sources[15] = 9;
  Icmpv6Repr q;
  q.kind = Icmpv6Repr::Kind::Mld;
  q.mld.kind = MldRepr::Kind::Query;
  q.mld.max_resp_code = 10000;
  q.mld.mcast_addr = IpAddress::parse("ff02::1:ff00:2").v6();
  q.mld.s_flag = true;
  q.mld.qrv = 2;
  q.mld.qqic = 125;
  q.mld.num_srcs = 1;
  q.mld.data = sources;
  auto b = emit6(q);
  // 28 fixed bytes plus one 16-byte source address.
  ASSERT_EQ(b.size(), 44u);
  // The S flag is bit 3 and the robustness value fills the low three bits: 8 + 2 = 0x0A.
  EXPECT_EQ(b[24], 0x0A);
  EXPECT_EQ(Icmpv6Repr::parse(kSrc6, kDst6, Icmpv6Packet(b), {}), q);
}

TEST(Icmpv6, MldReportFromRecords) {
  std::vector<uint8_t> src(16, 0x11);
  MldAddressRecordRepr recs[] = {
      {MldRecordType::ChangeToExclude, 0, 0, IpAddress::parse("ff02::1:ff00:2").v6(), {}},
      {MldRecordType::AllowNewSources, 0, 1, IpAddress::parse("ff05::fb").v6(), src},
  };
  Icmpv6Repr rep;
  rep.kind = Icmpv6Repr::Kind::Mld;
  rep.mld.kind = MldRepr::Kind::ReportRecordReprs;
  rep.mld.records = recs;
  auto b = emit6(rep);
  // 8 header bytes, a record of 20 without sources, and one of 20 + 16 with a single source.
  ASSERT_EQ(b.size(), 8u + 20 + 36);
  EXPECT_EQ(b[8], 4);
  // The second record starts at 8 + 20 = 28, and its source count is two bytes further on.
  EXPECT_EQ(b[28], 5);
  EXPECT_EQ(read_u16_be(&b[30]), 1);
  auto back = Icmpv6Repr::parse(kSrc6, kDst6, Icmpv6Packet(b), {});
  ASSERT_TRUE(back);
  // Parsing yields the raw form, with the records left as 64 - 8 = 56 undecoded bytes, and not the
  // list that was emitted.
  EXPECT_EQ(back->mld.kind, MldRepr::Kind::Report);
  EXPECT_EQ(back->mld.nr_mcast_addr_rcrds, 2);
  EXPECT_EQ(back->mld.data.size(), 56u);
  // The raw form emits the same bytes.
  EXPECT_EQ(emit6(*back), b);
}

TEST(Icmpv6DeathTest, MldProgrammingErrors) {
  Icmpv6Repr q;
  q.kind = Icmpv6Repr::Kind::Mld;
  q.mld.kind = MldRepr::Kind::Query;
  // The field has three bits, so 7 is the largest value it can hold.
  q.mld.qrv = 8;
  EXPECT_DEATH(emit6(q), "assertion failed: value < 8");
  // kSrc6 is a unicast address, while a record must name a multicast group.
  MldAddressRecordRepr rec{MldRecordType::ModeIsInclude, 0, 0, kSrc6.v6(), {}};
  Icmpv6Repr r;
  r.kind = Icmpv6Repr::Kind::Mld;
  r.mld.kind = MldRepr::Kind::ReportRecordReprs;
  r.mld.records = {&rec, 1};
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(emit6(r), "assertion failed: addr.is_multicast\\(\\)");
}

}  // namespace
}  // namespace vastrel
