/*
 * Exercises the descriptor code end to end: building and signing, the binary record, the validity
 * checks, host classification, endorsements and node id text. Tests commonly take a draft, change
 * fields, sign or re-sign it, then pass it to check_descriptor or through encode and decode.
 * Re-signing after a change matters, because otherwise the signature check could fail in place of
 * the rule under test. Endorsements are made once the descriptor has its keys and id, and the node
 * signs again after they are attached. Exact error kinds and texts are compared, so the order in
 * which checks run is part of what is fixed here.
 */
#include "core/net/directory/descriptor.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/crypto/primitives.h"
#include "core/net/directory/metrics.h"
#include "core/net/directory/test_util.h"

namespace qv::directory {
namespace {

using testing::draft;
using qv::testing::to_hex;
using testing::resign;
using testing::seed_of;
using testing::signed_descriptor;

// In hex this is 6553f100, which shows up in the golden record below as both the sequence and the
// issue time. The expiry there, 6553ff10, is 0xe10 = 3600 seconds later.
constexpr uint64_t kNow = 1700000000;

// Computed independently from the record layout (Python, RFC 8032 signing).
constexpr std::string_view kMinimalRecordHex =
    "01d1063d3eb73dde2b5a8e626b98a4814800000001c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3e4187ff3"
    "37f617827cd23761762913dbd741142102f248cee2587be1998f6505011f0101000000006553f100000000006553f100000000006553"
    "ff10000100016101bbbb4db665751f7f7bf038cb9cf6292e626e057f4c5b1df1a8db37d6890fd8965091a4f580f9910440975b1888"
    "4896df25dc65a3661e7615216e310ccc332de80f";

// Gives each test a vector of its own, so it can overwrite, insert or erase bytes without touching
// the descriptor.
std::vector<uint8_t> record_bytes(const NodeDescriptor& d) { return encode_descriptor_record(d).to_vector(); }

// Pins the wire format twice, once as a whole against the golden hex and once field by field, so a
// layout change shows which offset moved. The smallest record is 116 bytes of fields plus a
// 64-byte signature, which gives kMinRecordSize, 180.
TEST(Descriptor, MinimalRecordGoldenAndLayout) {
  auto d = signed_descriptor(1, kNow);
  auto rec = record_bytes(d);
  ASSERT_EQ(rec.size(), kMinRecordSize);
  EXPECT_EQ(to_hex(rec), kMinimalRecordHex);

  // Fields by hand: version, node id from the two keys, times at their offsets,
  // the endpoint as kind, length, "a", port 443, then the signature.
  EXPECT_EQ(rec[0], 1);
  // The id is the first 16 bytes of a SHA-256 over a fixed label, the signing key and the static
  // key, in that order. Swapping the keys or changing the label would give every node a different
  // id.
  auto h = crypto::sha256({crypto::as_bytes("quvo-node-id-v1"), d.signing_key, d.static_key});
  EXPECT_TRUE(std::equal(rec.begin() + 1, rec.begin() + 17, h.begin()));
  EXPECT_EQ(rec[81], kFlagListed);
  EXPECT_EQ(rec[82], 0x1F);
  uint64_t seq = 0;
  // Integers are big-endian: the loop shifts the earlier bytes up as it goes. The port below
  // follows the same order, 0x01 0xBB being 443.
  for (int i = 0; i < 8; ++i) seq = seq << 8 | rec[85 + i];
  EXPECT_EQ(seq, kNow);
  EXPECT_EQ(rec[109], 0);  // empty decoy name
  EXPECT_EQ(rec[110], 1);  // one endpoint
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 111, rec.begin() + 116), (std::vector<uint8_t>{0, 1, 'a', 0x01, 0xBB}));
  EXPECT_TRUE(std::equal(rec.begin() + 116, rec.end(), d.signature.begin()));

  auto back = decode_descriptor_record(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
  EXPECT_TRUE(check_descriptor(*back, kNow, false).has_value());

  // A record must end exactly at its signature, so one extra byte is an error and is not ignored.
  rec.push_back(0);
  EXPECT_EQ(decode_descriptor_record(rec).error(), DescriptorError::malformed("trailing bytes"));
}

TEST(Descriptor, VersionTwoRoundTripsWithEndorsements) {
  auto d = draft(2, kNow, "relay.example.net");
  d.decoy_sni = "cdn.example.com";
  d.endpoints.push_back({"2001:db8::7", 8443, 1});
  // The first signing fills node_id before anyone endorses the descriptor. The second endorsement
  // is made while the first is already attached, which works because the list of endorsements is
  // not part of what an endorser signs.
  sign_descriptor(d, seed_of(2));
  d.endorsements.push_back(make_endorsement(d, seed_of(90), kNow + 100));
  d.endorsements.push_back(make_endorsement(d, seed_of(91), kNow + 200));
  // The node's signature covers the attached endorsements, so adding them makes the earlier
  // signature stale and the node has to sign again.
  d = resign(d, 2);
  auto rec = record_bytes(d);
  // The version byte follows from the content: with endorsements the record is written as version
  // 2, while the minimal record without them is version 1.
  EXPECT_EQ(rec[0], 2);
  EXPECT_EQ(rec.size(), descriptor_record_size(d));
  auto back = decode_descriptor_record(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
  EXPECT_TRUE(check_descriptor(*back, kNow, false).has_value());
}

// Uses a decoy name, an endpoint and an endorsement so that cuts also land inside the
// variable-length parts. Wherever the input stops, the decoder must report that it ran out of
// bytes, not some other fault read from a half-present field.
TEST(Descriptor, EveryProperPrefixIsTruncated) {
  auto d = draft(3, kNow, "node.example.org");
  d.decoy_sni = "x.example";
  sign_descriptor(d, seed_of(3));
  d.endorsements.push_back(make_endorsement(d, seed_of(90), kNow + 100));
  d = resign(d, 3);
  auto rec = record_bytes(d);
  for (size_t n = 0; n < rec.size(); ++n) {
    auto r = decode_descriptor_record(std::span(rec).first(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), DescriptorError::malformed("truncated")) << n;
  }
}

// The short inputs fix the order of checks: the version is judged before the length, so {3, 1, 2}
// is an unsupported version while {1, 1, 2} is truncated. The other cases change one byte of a
// good record, using the offsets of the minimal layout: 110 endpoint count, 111 kind, 112 host
// length, 113 the host's single byte. There 0xC3 opens a two-byte UTF-8 sequence that the length
// of 1 cuts off.
TEST(Descriptor, DecodeFaults) {
  const auto rec = record_bytes(signed_descriptor(1, kNow));
  auto with = [&](size_t at, uint8_t value) {
    auto r = rec;
    r[at] = value;
    return r;
  };
  auto v2 = with(0, 2);  // claims endorsements; byte 180 would be their count
  // Inserts the count at offset 116, straight after the only endpoint (bytes 111 to 115) and ahead
  // of the signature. A count of 0 is refused as well: a record without endorsements has to be
  // version 1, which leaves one encoding per descriptor.
  auto v2_count = [&](uint8_t n) {
    auto r = v2;
    r.insert(r.begin() + 116, n);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    DescriptorError want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, DescriptorError::malformed("truncated")},
      {"version 0 short", {0}, {DescriptorErrorKind::UnsupportedVersion, {}, 0}},
      {"version 3 short", {3, 1, 2}, {DescriptorErrorKind::UnsupportedVersion, {}, 3}},
      {"version 1 short", {1, 1, 2}, DescriptorError::malformed("truncated")},
      {"endpoint count 0", with(110, 0), DescriptorError::malformed("endpoint count")},
      {"endpoint count 5", with(110, 5), DescriptorError::malformed("endpoint count")},
      {"endpoint kind 2", with(111, 2), DescriptorError::malformed("endpoint kind")},
      {"host not utf8", with(113, 0xC3), DescriptorError::malformed("utf8")},
      {"endorsement count 0", v2_count(0), DescriptorError::malformed("endorsement count")},
      {"endorsement count 3", v2_count(3), DescriptorError::malformed("endorsement count")},
  };
  for (const auto& c : cases) {
    auto r = decode_descriptor_record(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << to_string(r.error());
  }
}

// Walks each time limit from both sides. A lifetime of exactly 259200 seconds passes and one more
// fails; an issue time 300 seconds ahead passes and 301 fails; a descriptor is already expired
// when expires_at equals now. In the last case a wrapping now + 300 would come to 199, making an
// issue time near the maximum look far in the future.
TEST(Descriptor, TimeChecks) {
  struct Case {
    uint64_t issued, expires, now;
    std::optional<DescriptorErrorKind> want;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {kNow, kNow + 259200, kNow, std::nullopt},
      {kNow, kNow + 259201, kNow, DescriptorErrorKind::BadLifetime},
      {kNow, kNow, kNow, DescriptorErrorKind::BadLifetime},
      {kNow + 300, kNow + 1000, kNow, std::nullopt},
      {kNow + 301, kNow + 1000, kNow, DescriptorErrorKind::NotYetValid},
      {kNow - 10, kNow, kNow, DescriptorErrorKind::Expired},
      {kNow - 10, kNow + 1, kNow, std::nullopt},
      {kMax - 5, kMax, kMax - 100, std::nullopt},  // now + 300 saturates instead of wrapping
  };
  for (const auto& c : cases) {
    auto d = draft(4, kNow);
    d.issued_at = c.issued;
    d.expires_at = c.expires;
    d = resign(d, 4);
    auto r = check_descriptor(d, c.now, false);
    if (!c.want) {
      // gtest evaluates the streamed operands only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.issued << " " << c.expires << " " << to_string(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.issued << " " << c.expires;
      EXPECT_EQ(r.error().kind, *c.want);
    }
  }
  auto d = draft(4, kNow);
  d.proto_min = 3;
  d.proto_max = 2;
  EXPECT_EQ(check_descriptor(resign(d, 4), kNow, false).error(), DescriptorError::malformed("proto range"));
}

// Bare IPv6 literals pass, but brackets and a port suffix do not, since the port is a field of its
// own. A leading underscore is allowed, while a dot or hyphen at the start and a dot at the end
// are not. The length limit is 253, checked with 253 and 254 characters.
TEST(Descriptor, HostNameRules) {
  const std::string long_name(254, 'a');
  struct Case {
    std::string host;
    std::string_view want;  // empty: accepted
  };
  const Case cases[] = {
      {"_srv.example", ""},      {"a", ""},
      {"10.0.0.1", ""},          {"2001:db8::1", ""},
      {std::string(253, 'a'), ""}, {".example", "host characters"},
      {"-example", "host characters"}, {"example.", "host characters"},
      {"exa mple", "host characters"}, {"[2001:db8::1]", "host characters"},
      {"host:80", "host characters"},  {long_name, "host length"},
      {"", "host length"},
  };
  for (const auto& c : cases) {
    auto r = check_host_name(c.host);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.host;
    } else {
      ASSERT_FALSE(r.has_value()) << c.host;
      EXPECT_EQ(r.error(), DescriptorError::invalid_field(c.want)) << c.host;
    }
  }
  // An embedded NUL must not let a trailing part hide behind an address.
  EXPECT_FALSE(check_host_name(std::string("1.2.3.4\0x", 9)).has_value());
}

TEST(Descriptor, PublicHosts) {
  struct Case {
    std::string_view host;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"2001:db8::1", true},      {"example.com", true},
      {"0.1.2.3", true},          {"localhost", false},       {"LocalHost", false},
      {"printer.local", false},   {"db.internal", false},     {"0.0.0.0", false},
      {"255.255.255.255", false}, {"127.0.0.1", false},       {"10.1.2.3", false},
      {"172.31.0.1", false},      {"172.32.0.1", true},       {"192.168.1.1", false},
      {"169.254.1.1", false},     {"192.0.2.1", false},       {"198.51.100.1", false},
      {"203.0.113.1", false},     {"100.64.0.1", false},      {"100.128.0.1", true},
      {"240.0.0.1", false},       {"::", false},              {"::1", false},
      {"fd00::1", false},         {"fe80::1", false},         {"fec0::1", true},
      // Mended: upper-case suffixes, IPv4-mapped addresses and multicast.
      {"PRINTER.LOCAL", false},   {"db.Internal", false},     {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::FFFF:192.168.0.1", false}, {"::ffff:8.8.8.8", true},
      {"224.0.0.1", false},       {"239.255.255.250", false}, {"ff02::1", false},
      // Numeric names a resolver reads as IPv4 addresses are judged as those.
      {"127.1", false},           {"0x7f.0.0.1", false},      {"2130706433", false},
      {"10.1", false},            {"010.0.0.1", true},        {"8.8.8.8.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_host(c.host), c.is_public) << c.host;
}

// The flags decide which error a non-public address gives. With 0x03 (listed and exit) it is
// NonPublicHost and the metric stays put; with 0x01 it is PrivateAddress and the metric goes up by
// one. A local name such as nas.LOCAL is NonPublicHost even without the exit flag.
TEST(Descriptor, EndpointPolicyByFlags) {
  auto check = [](std::string host, uint8_t flags, bool allow_private) {
    auto d = draft(5, kNow, std::move(host));
    d.flags = flags;
    return check_descriptor(resign(d, 5), kNow, allow_private);
  };
  auto& failed = directory_metrics().egress_validation_failed_total;

  // The counter is shared by the whole process and is not reset between tests, so the checks
  // compare against a value read beforehand and not against fixed totals.
  uint64_t before = failed.load();
  EXPECT_EQ(check("100.64.0.1", 0x03, false).error().kind, DescriptorErrorKind::NonPublicHost);
  EXPECT_EQ(failed.load(), before);
  EXPECT_EQ(check("100.64.0.1", 0x01, false).error().kind, DescriptorErrorKind::PrivateAddress);
  EXPECT_EQ(failed.load(), before + 1);
  EXPECT_EQ(check("::ffff:10.0.0.1", 0x01, false).error().kind, DescriptorErrorKind::PrivateAddress);
  EXPECT_EQ(check("nas.LOCAL", 0x01, false).error().kind, DescriptorErrorKind::NonPublicHost);
  // Numeric names a resolver reads as IPv4 are addresses here too.
  before = failed.load();
  EXPECT_EQ(check("127.1", 0x01, false).error().kind, DescriptorErrorKind::PrivateAddress);
  EXPECT_EQ(check("10.1", 0x01, false).error().kind, DescriptorErrorKind::PrivateAddress);
  EXPECT_EQ(check("0x7f.0.0.1", 0x01, false).error().kind, DescriptorErrorKind::PrivateAddress);
  EXPECT_EQ(failed.load(), before + 3);
  EXPECT_EQ(check("2130706433", 0x03, false).error().kind, DescriptorErrorKind::NonPublicHost);
  EXPECT_TRUE(check("134744072", 0x01, false).has_value());  // 8.8.8.8
  EXPECT_TRUE(check("100.64.0.1", 0x01, true).has_value());
  EXPECT_TRUE(check("8.8.8.8", 0x03, false).has_value());
  EXPECT_TRUE(check("2001:db8::1", 0x01, false).has_value());

  auto d = draft(5, kNow);
  d.endpoints[0].port = 0;
  EXPECT_EQ(check_descriptor(resign(d, 5), kNow, false).error(), DescriptorError::invalid_field("port 0"));
  d = draft(5, kNow);
  d.decoy_sni = "bad name";
  EXPECT_EQ(check_descriptor(resign(d, 5), kNow, false).error(), DescriptorError::invalid_field("decoy sni"));
  d = draft(5, kNow);
  d.endpoints.clear();
  EXPECT_EQ(check_descriptor(resign(d, 5), kNow, false).error(), DescriptorError::malformed("endpoint count"));
}

// Shows that the node id is checked before the signature: changing either key also spoils the
// signature, yet the result is NodeIdMismatch because the id is a hash of both keys. Fields
// outside the id, the endorsements included, are caught by the signature.
TEST(Descriptor, TamperedFieldsFailTheRightCheck) {
  auto base = draft(6, kNow, "node.example.com");
  base.decoy_sni = "cdn.example.com";
  sign_descriptor(base, seed_of(6));
  base.endorsements.push_back(make_endorsement(base, seed_of(90), kNow + 100));
  base = resign(base, 6);
  ASSERT_TRUE(check_descriptor(base, kNow, false).has_value());

  struct Case {
    std::string name;
    void (*mutate)(NodeDescriptor&);
    DescriptorErrorKind want;
  };
  const Case cases[] = {
      {"capabilities", [](NodeDescriptor& d) { d.capabilities ^= 0x20; }, DescriptorErrorKind::BadSignature},
      {"decoy byte", [](NodeDescriptor& d) { d.decoy_sni[0] = 'd'; }, DescriptorErrorKind::BadSignature},
      {"port", [](NodeDescriptor& d) { d.endpoints[0].port = 444; }, DescriptorErrorKind::BadSignature},
      {"endorsement byte", [](NodeDescriptor& d) { d.endorsements[0].signature[5] ^= 1; },
       DescriptorErrorKind::BadSignature},
      {"signature", [](NodeDescriptor& d) { d.signature[63] ^= 0x10; }, DescriptorErrorKind::BadSignature},
      {"sequence", [](NodeDescriptor& d) { d.sequence += 1; }, DescriptorErrorKind::BadSignature},
      {"node id", [](NodeDescriptor& d) { d.node_id[0] ^= 1; }, DescriptorErrorKind::NodeIdMismatch},
      {"static key", [](NodeDescriptor& d) { d.static_key[9] ^= 1; }, DescriptorErrorKind::NodeIdMismatch},
      {"signing key", [](NodeDescriptor& d) { d.signing_key[9] ^= 1; }, DescriptorErrorKind::NodeIdMismatch},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the mutations from adding up.
    auto d = base;
    c.mutate(d);
    // Through the wire form, as a peer's record would arrive.
    auto back = decode_descriptor_record(encode_descriptor_record(d).span());
    ASSERT_TRUE(back.has_value()) << c.name;
    auto r = check_descriptor(*back, kNow, false);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
  }
}

TEST(Descriptor, SmallOrderKeyAndSignatureAreRefused) {
  // The identity point as key with an all-identity signature verifies under
  // lax Ed25519 for any message; the strict check must refuse it.
  auto d = draft(7, kNow);
  d.signing_key = {};
  d.signing_key[0] = 1;
  // The id is recomputed for the substituted key; otherwise the check would stop at NodeIdMismatch
  // and never reach the signature. With the key and R both the identity and S zero, the Ed25519
  // equation holds whatever the message hash is.
  d.node_id = compute_node_id(d.signing_key, d.static_key);
  d.signature = {};
  d.signature[0] = 1;
  EXPECT_EQ(check_descriptor(d, kNow, false).error().kind, DescriptorErrorKind::BadSignature);
}

// An endorsement counts only if its key is in the trusted list and its signature matches. Raising
// expires_at by one breaks the signature, because the expiry is part of the signed message.
TEST(Descriptor, Endorsements) {
  auto d = signed_descriptor(8, kNow);
  auto trusted_a = make_endorsement(d, seed_of(90), kNow + 100);
  auto trusted_b = make_endorsement(d, seed_of(91), kNow + 500);
  auto untrusted = make_endorsement(d, seed_of(92), kNow + 900);
  const std::vector<PublicKey> trusted = {trusted_a.endorser_key, trusted_b.endorser_key};

  EXPECT_TRUE(verify_endorsement(d, trusted_a, trusted));
  EXPECT_FALSE(verify_endorsement(d, untrusted, trusted));  // valid signature, unknown key
  auto forged = trusted_a;
  forged.expires_at += 1;
  EXPECT_FALSE(verify_endorsement(d, forged, trusted));

  // The untrusted entry runs longest, to kNow + 900, but must not win, so the answer is kNow +
  // 100. Further down the longer trusted entry comes first, so a loop that kept the last match
  // would return kNow + 100 in place of kNow + 500.
  d.endorsements = {untrusted, trusted_a};
  auto best = best_endorsement(d, trusted);
  EXPECT_TRUE(best.found);
  EXPECT_EQ(best.expires_at, kNow + 100);
  d.endorsements = {trusted_b, trusted_a};
  EXPECT_EQ(best_endorsement(d, trusted).expires_at, kNow + 500);
  d.endorsements = {untrusted, forged};
  EXPECT_FALSE(best_endorsement(d, trusted).found);
}

// Ed25519 signatures are deterministic, so a fixed seed and message give fixed bytes. If this
// fails after a change to the message layout, endorsements issued under the old layout will no
// longer verify either.
TEST(Descriptor, EndorsementKnownAnswer) {
  // Computed independently from the endorsement message layout.
  auto e = make_endorsement(signed_descriptor(1, kNow), seed_of(90), kNow + 100);
  EXPECT_EQ(to_hex(e.endorser_key), "ed27111af84ade279db9861008738486368eb3e7eded649605d06f7735abc34b");
  EXPECT_EQ(to_hex(e.signature),
            "a2dbcba825207a99bccb7e05d2ff49efc9ae8cc6cdaa34738a472d1362637a0c3fa0103730f12d0b0cb2b614138bad6527905db292"
            "46f996bd36b62f4536ef0c");
}

TEST(Descriptor, MutatedRecordsDecodeCanonicallyOrFail) {
  // Whatever a mutated record decodes to must encode back to the same bytes:
  // the decoder may not accept anything the encoder would not write.
  auto d = draft(9, kNow, "node.example.org");
  d.decoy_sni = "cdn.example";
  d.endpoints.push_back({"2001:db8::1", 8443, 1});
  sign_descriptor(d, seed_of(9));
  d.endorsements.push_back(make_endorsement(d, seed_of(90), kNow + 100));
  const auto base = record_bytes(resign(d, 9));
  // The fixed seed makes each run try the same 5000 records, so a failure can be reproduced. One
  // to three edits overwrite, remove or insert a byte, which upsets counts and lengths as well as
  // contents.
  std::mt19937 rng(7);
  size_t accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    auto rec = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % rec.size();
      switch (rng() % 3) {
        case 0: rec[at] = static_cast<uint8_t>(rng()); break;
        case 1: rec.erase(rec.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: rec.insert(rec.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
      }
    }
    auto r = decode_descriptor_record(rec);
    if (!r) continue;
    ++accepted;
    EXPECT_EQ(record_bytes(*r), rec);
  }
  // Guards against a test that proves nothing: were every mutation rejected, the round-trip
  // comparison would never run. Some must decode, since decoding does not verify signatures and a
  // changed key or signature byte still parses.
  EXPECT_GT(accepted, 0u);
}

// Output is lower case, while parsing also takes upper case and surrounding white space. The
// refused inputs are 15 bytes, a non-hex last digit and 17 bytes, so neither short nor overlong
// text is padded or cut to fit.
TEST(Descriptor, NodeIdText) {
  auto id = signed_descriptor(1, kNow).node_id;
  const std::string text = node_id_to_hex(id);
  EXPECT_EQ(text, "d1063d3eb73dde2b5a8e626b98a48148");
  EXPECT_EQ(parse_node_id(text), id);
  EXPECT_EQ(parse_node_id("  D1063D3EB73DDE2B5A8E626B98A48148\n"), id);
  EXPECT_FALSE(parse_node_id("d1063d3eb73dde2b5a8e626b98a481").has_value());
  EXPECT_FALSE(parse_node_id("d1063d3eb73dde2b5a8e626b98a4814g").has_value());
  EXPECT_FALSE(parse_node_id("d1063d3eb73dde2b5a8e626b98a4814800").has_value());
}

}  // namespace
}  // namespace qv::directory
