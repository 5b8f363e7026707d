/*
 * Checks Initial key derivation, packet protection, frame planning and transport parameter
 * building. Fixed vectors from RFC 9001 pin the cryptography and the test reader; later tests then
 * build datagrams and use that reader to get back to the ClientHello and compare it with the
 * template. Output drawn at random is tested by its properties over repeated runs instead of by
 * exact bytes. The profile pool is process-wide state, so the tests that depend on it set it
 * first, and the one that fills it empties it at the end.
 */
#include "core/quiceng/initial.h"

#include <set>

#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "core/crypto/datagram_keys.h"
#include "core/quiceng/initial_reader_test_util.h"
#include "core/tlseng/builtin_profiles.h"
#include "core/tlseng/hello_parser_test_util.h"
#include "core/tlseng/profile_pools.h"

namespace qv::quic {
namespace {

using qv::testing::to_hex;
using qv::testing::from_hex;
using testing::open_initial;
using testing::parse_initial_frames;

const std::vector<uint8_t> kRfcDcid = from_hex("8394c8f03e515708");

// The derivation takes nothing but the DCID. Each stage is compared on its own, so the first
// mismatch shows which step broke: the two secrets come before the key, IV and header protection
// key made from them.
TEST(QuicInitialKeys, Rfc9001ClientKeys) {
  const QuicInitialKeys k = quic_initial_secrets(kRfcDcid);
  EXPECT_EQ(to_hex(k.initial_secret.view()), "7dbbd8c0d6c19c2593b05ffb85136d5dd6b0227f2edd5e227a2e597b43e8c718");
  EXPECT_EQ(to_hex(k.client_secret.view()), "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
  EXPECT_EQ(to_hex(k.key.view()), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(to_hex(k.iv.view()), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(to_hex(k.hp.view()), "9f50449e04a0e810283a1e9933adedd2");
}

TEST(QuicInitialKeys, Rfc9001ClientInitialPacket) {
  std::vector<uint8_t> payload = from_hex(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
      "04fe3a47f06a2b69484c000004130113020100"
      "00c000000010000e00000b6578616d706c652e636f6dff01000100000a"
      "00080006001d00170018001000070005"
      "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
      "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
      "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
      "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
      "75300901100f088394c8f03e51570806048000ffff");
  // Zero bytes are PADDING frames. 1162 fills a 1200-byte datagram: 1200 less 22 bytes of header
  // (1 first byte, 4 version, 1 + 8 DCID, 1 SCID length, 1 token length, 2 length, 4 packet
  // number) and 16 of tag.
  payload.resize(1162, 0);
  const std::string want =
      "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
      "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
      "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
      "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
      "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
      "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
      "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
      "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
      "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
      "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
      "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
      "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
      "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
      "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
      "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
      "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
      "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
      "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
      "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
      "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
      "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
      "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
      "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
      "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
      "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
      "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
      "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
      "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
      "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
      "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
      "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
      "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
      "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
      "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
      "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
      "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
      "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
      "e221af44860018ab0856972e194cd934";
  const QuicInitialKeys keys = quic_initial_secrets(kRfcDcid);
  // Packet number 2 in 4 bytes with an empty source id, as in the expected bytes.
  const auto packet = protect_initial_packet(kQuicVersion1, kRfcDcid, {}, payload, keys, 2, 4);
  EXPECT_EQ(to_hex(packet), want);

  // The test reader agrees with the RFC too.
  auto opened = open_initial(from_hex(want), keys);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->packet_number, 2u);
  EXPECT_EQ(opened->pn_len, 4u);
  EXPECT_EQ(opened->payload, payload);
}

// Repeatable key material that differs by seed: seed 1 starts 1, 14, 27 and wraps modulo 256.
crypto::SessionPrk test_prk(uint8_t seed) {
  crypto::SessionPrk p;
  p.data_cipher = crypto::DataCipher::Aes128Gcm;
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 13 * i);
  p.prk = crypto::SecretArray<32>(b);
  return p;
}

// Compiles the builtin profile text, so tests using it take their expected values from the
// template's fields and keep working when the profile's numbers change.
tls::QuicTemplate chrome_quic() {
  auto spec = tls::parse_profile_json(tls::Json::parse(*tls::builtin_profile_text("chrome_148")));
  EXPECT_TRUE(spec);
  auto t = tls::compile_quic_template(*spec->quic);
  EXPECT_TRUE(t);
  return *t;
}

// packets[i] and frames[i] describe the same datagram. hello stays empty when reading stopped
// early or the pieces did not join.
struct Built {
  std::vector<testing::OpenedInitial> packets;
  std::vector<testing::InitialFrames> frames;
  std::vector<uint8_t> hello;
};

// Opens every datagram with the Initial keys of `dcid` and joins the CRYPTO
// stream; fails the test on anything malformed.
Built read_back(const std::vector<std::vector<uint8_t>>& datagrams, std::span<const uint8_t> dcid) {
  Built b;
  const QuicInitialKeys keys = quic_initial_secrets(dcid);
  std::map<uint64_t, std::vector<uint8_t>> crypto;
  for (const auto& d : datagrams) {
    auto o = open_initial(d, keys);
    EXPECT_TRUE(o);
    if (!o) return b;
    EXPECT_EQ(o->version, kQuicVersion1);
    EXPECT_TRUE(std::equal(dcid.begin(), dcid.end(), o->dcid.begin(), o->dcid.end()));
    auto f = parse_initial_frames(o->payload);
    EXPECT_TRUE(f);
    if (!f) return b;
    // Offsets are collected across all datagrams, so two packets carrying a piece at the same
    // offset fail here, which parse_initial_frames cannot notice within one packet.
    for (const auto& [off, data] : f->crypto) EXPECT_TRUE(crypto.emplace(off, data).second) << off;
    b.packets.push_back(std::move(*o));
    b.frames.push_back(std::move(*f));
  }
  auto joined = testing::join_crypto(crypto);
  EXPECT_TRUE(joined);
  if (joined) b.hello = std::move(*joined);
  return b;
}

// Skips 5 bytes before the name: 2 of list length, 1 of name type and 2 of name length. The rest
// is taken as the name, which holds for a list with a single entry; "example.org" makes a 16-byte
// body.
std::string sni_of(const tls::testing::ParsedHello& h) {
  const auto* e = h.find(0x0000);
  if (!e || e->body.size() < 5) return {};
  return std::string(e->body.begin() + 5, e->body.end());
}

TEST(BuildQuicInitials, BuiltinHelloWhenThePoolIsEmpty) {
  // Other tests may have filled the pool, so it is emptied explicitly to reach the builtin hello.
  tls::set_quic_profile_pool({});
  const crypto::SessionPrk prk = test_prk(1);
  // With the same key and pool, the WebRtc engine must give no datagrams at all.
  EXPECT_TRUE(build_quic_initials(quvo::MimicryEngine::WebRtc, prk, "example.org").empty());

  const auto datagrams = build_quic_initials(quvo::MimicryEngine::Quic, prk, "example.org");
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].size(), 1200u);
  // The DCID on the wire is the first 8 bytes of leg_token, so whoever holds the same PRK can
  // derive the Initial keys without seeing the packet.
  const auto token = crypto::derive_client_datagram_keys(prk).leg_token;
  const Built b = read_back(datagrams, std::span<const uint8_t>(token.data(), 8));
  ASSERT_EQ(b.packets.size(), 1u);
  EXPECT_EQ(b.packets[0].packet_number, 0u);
  EXPECT_EQ(b.packets[0].pn_len, 4u);
  EXPECT_TRUE(b.packets[0].scid.empty());
  // The same sum as in the RFC packet: 1200 − 22 − 16, with an 8-byte DCID, no SCID and a 4-byte
  // packet number.
  EXPECT_EQ(b.packets[0].payload.size(), 1162u);
  EXPECT_EQ(b.frames[0].kinds, (std::vector<uint8_t>{0x06, 0x00}));  // CRYPTO at 0, then zeros

  auto hello = tls::testing::parse_client_hello(b.hello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->legacy_version, 0x0303);
  EXPECT_TRUE(hello->session_id.empty());
  EXPECT_EQ(hello->suites, (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
  // This compares order as well as presence, since types() is matched against a vector.
  EXPECT_EQ(hello->types(), (std::vector<uint16_t>{0, 10, 13, 43, 51, 16, 57}));
  EXPECT_EQ(sni_of(*hello), "example.org");
  // An ALPN list of 3 bytes holding one 2-byte name, "h3".
  EXPECT_EQ(to_hex(hello->find(16)->body), "0003026833");
  auto shares = tls::testing::parse_key_shares(hello->find(51)->body);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].group, 0x001d);
  EXPECT_EQ((*shares)[0].key.size(), 32u);
  auto tps = testing::parse_transport_params(hello->find(57)->body);
  ASSERT_TRUE(tps);
  std::vector<std::pair<uint64_t, std::string>> got;
  for (const auto& t : *tps) got.emplace_back(t.id, to_hex(t.value));
  // Values are raw varints and the order counts. 80007530 is 30000, 45c0 is 1472, 80c00000 is
  // 12582912, 80100000 is 1048576 and 4064 is 100. The empty value for 0x0f matches the empty SCID
  // checked above.
  const std::vector<std::pair<uint64_t, std::string>> want = {
      {0x0f, ""},         {0x01, "80007530"}, {0x03, "45c0"},     {0x04, "80c00000"}, {0x05, "80100000"},
      {0x06, "80100000"}, {0x07, "80100000"}, {0x08, "4064"},     {0x09, "4064"}};
  EXPECT_EQ(got, want);
}

// Runs the whole path for three variants of one template: scrambled as compiled, with both kinds
// of shuffling off, and with an 8-byte source id. Expected values are read from the template in
// use.
TEST(BuildQuicInitials, ProfileInitialsOpenAndReassembleToTheHello) {
  const tls::QuicTemplate chrome = chrome_quic();
  tls::QuicTemplate plain = chrome;
  plain.scramble_frames = false;
  plain.shuffle_transport_params = false;
  tls::QuicTemplate with_scid = chrome;
  with_scid.scid_len = 8;
  struct Case {
    const char* name;
    tls::QuicTemplate tmpl;
  };
  for (const Case& c : {Case{"chrome_148 (scrambled)", chrome}, Case{"unscrambled", plain}, Case{"scid 8", with_scid}}) {
    SCOPED_TRACE(c.name);
    // With a single template in the pool, the build has no other to pick, so its fields can serve
    // as the expected values.
    tls::set_quic_profile_pool({std::make_shared<const tls::QuicTemplate>(c.tmpl)});
    const crypto::SessionPrk prk = test_prk(7);
    const auto token = crypto::derive_client_datagram_keys(prk).leg_token;
    // dcid only points into token, so token has to stay alive as long as dcid is used.
    const std::span<const uint8_t> dcid(token.data(), 8);
    const auto datagrams = build_quic_initials(quvo::MimicryEngine::Quic, prk, "lab.example.net");
    ASSERT_FALSE(datagrams.empty());
    ASSERT_LE(datagrams.size(), kMaxInitialPackets);
    const Built b = read_back(datagrams, dcid);
    // read_back stops at the first datagram it cannot read; without this check the loop below
    // could pass on a shorter list.
    ASSERT_EQ(b.packets.size(), datagrams.size());

    for (size_t i = 0; i < b.packets.size(); ++i) {
      // Packets beyond the listed specs reuse the last one: with two specs, the third packet is
      // checked against specs[1].
      const auto& spec = c.tmpl.initial_packets[std::min(i, c.tmpl.initial_packets.size() - 1)];
      EXPECT_EQ(b.packets[i].packet_number, c.tmpl.first_pn + i);
      EXPECT_EQ(b.packets[i].pn_len, spec.pn_len);
      EXPECT_EQ(b.packets[i].scid.size(), c.tmpl.scid_len);
      // One source id serves the whole flight, even though a rebuild draws a new one.
      EXPECT_EQ(b.packets[i].scid, b.packets[0].scid);
      EXPECT_EQ(datagrams[i].size(), spec.datagram) << i;
      // A scrambled packet may carry up to 6 PINGs; an unscrambled one carries none.
      EXPECT_LE(b.frames[i].pings, c.tmpl.scramble_frames ? 6u : 0u);
    }

    auto hello = tls::testing::parse_client_hello(b.hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(sni_of(*hello), "lab.example.net");
    const auto* tp_ext = hello->find(0x0039);
    ASSERT_NE(tp_ext, nullptr);
    auto tps = testing::parse_transport_params(tp_ext->body);
    ASSERT_TRUE(tps);
    // Parameters may be shuffled and some values drawn at random, so the count is checked here
    // and, below, just the one value that must agree with the packet header.
    ASSERT_EQ(tps->size(), c.tmpl.transport_params.size());
    for (const auto& t : *tps) {
      if (t.id == 0x0f) {
        EXPECT_EQ(t.value, b.packets[0].scid);  // initial_source_connection_id
      }
    }

    // A rebuild from the same PRK keeps the DCID; randoms are drawn anew.
    const auto again = build_quic_initials(quvo::MimicryEngine::Quic, prk, "lab.example.net");
    const Built b2 = read_back(again, dcid);
    ASSERT_FALSE(b2.packets.empty());
    EXPECT_NE(b2.hello, b.hello);
    // Two empty ids would compare equal, so the test for a fresh id makes sense only when the
    // template has one.
    if (c.tmpl.scid_len > 0) {
      EXPECT_NE(b2.packets[0].scid, b.packets[0].scid);
    }
  }
  // Leaves the pool empty, so a later test in this process does not inherit these templates.
  tls::set_quic_profile_pool({});
}

// Checks how many hello bytes each packet takes when the frames are not scrambled. The expected
// numbers follow from the datagram size, the header cost and the crypto size in each spec.
TEST(InitialPlan, UnscrambledCases) {
  std::vector<uint8_t> hello(1500);
  for (size_t i = 0; i < hello.size(); ++i) hello[i] = static_cast<uint8_t>(i);
  const QuicInitialKeys keys = quic_initial_secrets(kRfcDcid);
  // Measures a plan by really building its packets, so the padding is tested through the final
  // datagram size. The first frame of each packet must be the CRYPTO frame for the first number to
  // mean anything.
  auto sizes = [&](const std::vector<PlannedPacket>& plan) {
    std::vector<std::pair<uint64_t, size_t>> out;  // crypto bytes, datagram size
    for (const auto& p : plan) {
      const auto payload = serialize_initial_frames(p.frames, hello);
      out.emplace_back(p.frames[0].length, protect_initial_packet(kQuicVersion1, kRfcDcid, {}, payload, keys, 0, 4).size());
    }
    return out;
  };

  // The only spec is the last, so its crypto size does not limit it.
  const std::vector<tls::QuicPacketPlan> one = {{1000, 1250, 4}};
  const auto plan = plan_unscrambled(one, hello.size(), 0);
  // 1250 less 22 of header and 16 of tag leaves 1212. A CRYPTO frame at offset 0 costs 4 more
  // (type 1, offset 1, length 2), so 1208 fit. The other 1500 − 1208 = 292 go into a second
  // packet, padded to the same size.
  EXPECT_EQ(sizes(plan), (std::vector<std::pair<uint64_t, size_t>>{{1208, 1250}, {292, 1250}}));
  EXPECT_EQ(plan[1].frames[0].offset, 1208u);

  // An earlier spec's crypto size does.
  const std::vector<tls::QuicPacketPlan> two = {{500, 1250, 4}, {1000, 1250, 4}};
  // The first packet stops at 500 although far more would fit, and the second takes the remaining
  // 1000.
  EXPECT_EQ(sizes(plan_unscrambled(two, hello.size(), 0)),
            (std::vector<std::pair<uint64_t, size_t>>{{500, 1250}, {1000, 1250}}));

  // At most 17 packets; the rest of the hello is not sent.
  const std::vector<tls::QuicPacketPlan> tiny = {{10, 100, 4}};
  const auto capped = plan_unscrambled(tiny, hello.size(), 0);
  ASSERT_EQ(capped.size(), kMaxInitialPackets);
  EXPECT_LT(capped.back().frames[0].offset + capped.back().frames[0].length, hello.size());
}

// Random plans are judged by two rules: each packet adds up to its exact datagram size, and the
// CRYPTO pieces together cover the hello without gap or overlap. Twenty runs give different draws
// a chance to break either one.
TEST(InitialPlan, ScrambledPlanCoversTheHelloOnce) {
  const std::vector<tls::QuicPacketPlan> specs = {{889, 1250, 1}, {893, 1250, 2}};
  for (int run = 0; run < 20; ++run) {
    const auto plan = plan_scrambled(specs, 1800, 0);
    ASSERT_LE(plan.size(), kMaxInitialPackets);
    std::map<uint64_t, uint64_t> pieces;
    for (size_t i = 0; i < plan.size(); ++i) {
      // Fixed cost of a packet: 18 bytes of header before the packet number (8-byte DCID, empty
      // SCID) plus 16 of tag.
      size_t size = 34 + plan[i].pn_len;
      for (const auto& f : plan[i].frames) {
        if (f.kind == InitialFrame::Kind::Crypto) {
          EXPECT_TRUE(pieces.emplace(f.offset, f.length).second);
          size += crypto_frame_size(f.offset, f.length);
        } else {
          // A PING is a single byte; the frames left are padding, whose length is their size on
          // the wire.
          size += f.kind == InitialFrame::Kind::Ping ? 1 : f.length;
        }
      }
      EXPECT_EQ(size, 1250u) << "packet " << i;
    }
    // Pieces may be spread over packets in any order, but the map sorts them by offset, so a walk
    // from 0 must find each one starting where the last ended and finish at 1800.
    uint64_t next = 0;
    for (const auto& [off, len] : pieces) {
      EXPECT_EQ(off, next);
      next = off + len;
    }
    EXPECT_EQ(next, 1800u);
  }
}

TEST(InitialPlan, PacketNumberLengthGrowsToFitTheNumber) {
  tls::QuicTemplate t = chrome_quic();
  t.first_pn = 300;
  // One byte holds numbers up to 255, so 300 cannot be sent in the length asked for and the
  // builder has to use 2. The reader takes the sent bytes as the full number, so a truncated one
  // would come back as 44.
  for (auto& p : t.initial_packets) p.pn_len = 1;
  const auto built = build_initials_from_template(&t, kRfcDcid, "a.example");
  const Built b = read_back(built.datagrams, kRfcDcid);
  ASSERT_FALSE(b.packets.empty());
  EXPECT_EQ(b.packets[0].packet_number, 300u);
  EXPECT_EQ(b.packets[0].pn_len, 2u);
  // The hello handed back next to the datagrams must be byte for byte the one they carry.
  EXPECT_EQ(b.hello, built.hello);
}

// Each entry gives a value, an id and a kind, and the kind decides which of them survive. Fixed
// keeps both, Scid takes the connection id passed in, Grease redraws the id, and
// VersionInformation redraws just part of its value.
TEST(TransportParams, KindsFillTheirValues) {
  const std::vector<uint8_t> scid = {0xaa, 0xbb, 0xcc};
  const std::vector<tls::TransportParam> params = {
      {{0x40, 0x64}, 0x08, tls::TpKind::Fixed},
      {{}, 0x0f, tls::TpKind::Scid},
      {{1, 2, 3, 4}, 0x1b, tls::TpKind::Grease},
      {std::vector<uint8_t>(3), 0x3fff, tls::TpKind::Grease},
      {from_hex("000000011a7afaca0a0a"), 0x11, tls::TpKind::VersionInformation},
  };
  // Filled across all runs, to show after the loop that the random parts really vary.
  std::set<std::string> second_words;
  std::set<uint64_t> small_grease_ids;
  for (int run = 0; run < 40; ++run) {
    auto tps = testing::parse_transport_params(build_transport_params(params, false, scid));
    ASSERT_TRUE(tps);
    ASSERT_EQ(tps->size(), 5u);
    EXPECT_EQ((*tps)[0].id, 0x08u);
    EXPECT_EQ(to_hex((*tps)[0].value), "4064");
    EXPECT_EQ((*tps)[1].value, scid);
    // Grease ids are 31 N + 27 of the given id's encoded size.
    EXPECT_EQ((*tps)[2].id_size, 1u);
    // A one-byte varint holds at most 63, so of 27, 58, 89 and so on only the first two fit.
    EXPECT_TRUE((*tps)[2].id == 27 || (*tps)[2].id == 58) << (*tps)[2].id;
    small_grease_ids.insert((*tps)[2].id);
    EXPECT_EQ((*tps)[2].value.size(), 4u);
    EXPECT_EQ((*tps)[3].id_size, 2u);
    EXPECT_EQ((*tps)[3].id % 31, 27u);
    // An id below 64 would fit in one byte, so a two-byte id must start at 64 to keep the encoded
    // size of the 0x3fff it replaces.
    EXPECT_GE((*tps)[3].id, 64u);
    // version_information: version 1 kept, the GREASE word redrawn in the
    // same form, the incomplete tail left alone.
    const auto& v = (*tps)[4].value;
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(to_hex(std::span(v).first(4)), "00000001");
    // Just the low half of each byte is fixed to a; the high half is free, which is what
    // second_words collects.
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(v[i] & 0x0f, 0x0a);
    EXPECT_EQ(to_hex(std::span(v).subspan(8)), "0a0a");
    second_words.insert(to_hex(std::span(v).subspan(4, 4)));
  }
  EXPECT_GT(second_words.size(), 1u);
  // Both possible ids must turn up within the 40 runs. If they are drawn evenly, missing one has a
  // chance of about 2 in 2^40.
  EXPECT_EQ(small_grease_ids.size(), 2u);

  // Shuffling keeps the set and changes the order.
  std::set<std::vector<uint64_t>> orders;
  for (int run = 0; run < 40; ++run) {
    auto tps = testing::parse_transport_params(build_transport_params(params, true, scid));
    ASSERT_TRUE(tps);
    std::vector<uint64_t> ids;
    // The two Grease ids change from run to run, so they are replaced by 0. Otherwise a new id
    // would look like a new order and the check on orders would prove nothing.
    for (const auto& t : *tps) ids.push_back(t.id == 0x08 || t.id == 0x0f || t.id == 0x11 ? t.id : 0);
    orders.insert(ids);
    // Sorted after the order has been recorded; the sorted list shows that no entry was lost or
    // repeated.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 0, 0x08, 0x0f, 0x11}));
  }
  EXPECT_GT(orders.size(), 1u);
}

}  // namespace
}  // namespace qv::quic
