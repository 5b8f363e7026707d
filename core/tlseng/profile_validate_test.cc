#include "core/tlseng/profile_validate.h"

#include <functional>

#include <gtest/gtest.h>

namespace qv::tls {
namespace {

using Texts = std::vector<std::string>;

// A profile that passes without a single warning.
ProfileSpec clean_profile() {
  auto p = parse_profile_json(Json::parse(R"({
    "name": "t", "record_layer_version": "0x0303", "cipher_suites": ["0x1301", "0x1303"],
    "groups": ["0x001d"], "signatures": ["0x0403"], "versions": ["0x0304"], "alpn": ["h2"],
    "extension_order": ["server_name", "supported_groups", "key_share", "supported_versions",
                        "signature_algorithms", "alpn"]})"));
  EXPECT_TRUE(p) << p.error();
  return *p;
}

QuicSpec clean_quic() {
  auto p = parse_profile_json(Json::parse(R"({
    "name": "t", "record_layer_version": "0x0303", "cipher_suites": ["0x1301"], "groups": ["0x001d"],
    "signatures": ["0x0403"], "versions": ["0x0304"], "extension_order": ["key_share", "supported_groups", "supported_versions"],
    "quic": {
      "hello": {"name": "q", "record_layer_version": "0x0303", "cipher_suites": ["0x1301", "0x1303"],
                "groups": ["0x001d"], "signatures": ["0x0403"], "versions": ["0x0304"], "alpn": ["h3"],
                "extension_order": ["server_name", "supported_groups", "key_share", "supported_versions", "0x0039"]},
      "initial_packets": [{"crypto": 1000, "datagram": 1250}]}})"));
  EXPECT_TRUE(p) << p.error();
  return *p->quic;
}

struct Outcome {
  Texts errors;
  Texts warnings;
};

Outcome run(const ValidationOutcome& v) {
  if (v) return {{}, *v};
  return {v.error().errors, {}};
}

ProfileSpec with_hello(const QuicSpec& q, const std::function<void(ProfileSpec&)>& edit) {
  ProfileSpec h = *q.hello;
  edit(h);
  return h;
}

TEST(ValidateProfile, CleanProfilePasses) {
  auto v = validate_profile(clean_profile(), {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
}

TEST(ValidateProfile, Table) {
  struct Case {
    const char* what;
    std::function<void(ProfileSpec&)> edit;
    Texts errors;
    Texts warnings;
  };
  const std::vector<Case> cases = {
      {"alps slot twice", [](ProfileSpec& p) {
         p.extension_order.push_back(0x44cd);
         p.extension_order.push_back(0x4469);
         p.alps_protocols = {"h2"};
       }, {"extension 0x44cd appears twice in extension_order"}, {}},
      {"no server_name", [](ProfileSpec& p) { p.extension_order.erase(p.extension_order.begin()); },
       {}, {"no server_name: ClientHello will carry no SNI"}},
      {"record layer 0x0302", [](ProfileSpec& p) { p.record_layer_version = 0x0302; },
       {"record_layer_version 0x0302 must be 0x0301, 0x0303 or 0x0304"}, {}},
      {"GREASE first in signatures", [](ProfileSpec& p) { p.signatures.insert(p.signatures.begin(), 0x8a8a); }, {}, {}},
      {"schema and name", [](ProfileSpec& p) { p.schema = 2; p.name = std::string(65, 'n'); },
       {"schema 2 is not supported (expected 1)", "name must be 1..=64 characters"}, {}},
      {"empty name", [](ProfileSpec& p) { p.name.clear(); }, {"name must be 1..=64 characters"}, {}},
      {"64-byte name", [](ProfileSpec& p) { p.name = std::string(64, 'n'); }, {}, {}},
      {"list limits", [](ProfileSpec& p) {
         p.signatures.assign(65, 0x0403);
         p.delegated_signatures.assign(65, 0x0403);
       }, {"signatures: more than 64 entries", "delegated_signatures: more than 64 entries"}, {}},
      {"suites without AES-GCM or ChaCha", [](ProfileSpec& p) { p.cipher_suites = {0xc02b, 0x0a0a}; },
       {"cipher_suites must contain 0x1301 or 0x1302 (the node picks an AES-GCM suite by default)",
        "cipher_suites must not contain GREASE values (has_grease adds one)"}, {}},
      {"no 0x1303", [](ProfileSpec& p) { p.cipher_suites = {0x1302}; },
       {}, {"no 0x1303: an explicit ChaCha20-Poly1305 preference will not work"}},
      {"groups and versions", [](ProfileSpec& p) {
         p.groups = {0x0017, 0x3a3a};
         p.versions = {0x0303, 0xfafa};
       }, {"groups must contain 0x001d (x25519): the key exchange uses it", "groups must not contain GREASE values",
           "versions must contain 0x0304 (TLS 1.3)", "versions must not contain GREASE values"}, {}},
      {"required extensions", [](ProfileSpec& p) { p.extension_order = {0x0000, 0x000d, 0x0010}; },
       {"extension_order must contain key_share", "extension_order must contain supported_groups",
        "extension_order must contain supported_versions"}, {}},
      {"empty lists behind extensions", [](ProfileSpec& p) { p.signatures.clear(); p.alpn.clear(); },
       {"signature_algorithms is in extension_order but signatures is empty",
        "alpn is in extension_order but the alpn list is empty"}, {}},
      {"protocol names", [](ProfileSpec& p) { p.alpn = {"h2", ""}; p.alps_protocols = {std::string(256, 'a')}; },
       {"alpn/alps protocol names must be 1..=255 bytes"}, {}},
      {"long alps name", [](ProfileSpec& p) { p.alps_protocols = {std::string(256, 'a')}; },
       {"alpn/alps protocol names must be 1..=255 bytes"}, {}},
      {"alps without protocols", [](ProfileSpec& p) { p.extension_order.push_back(0x4469); },
       {}, {"alps is in extension_order but alps_protocols is empty: it will be skipped"}},
      {"repeats reported each time, slots exempt", [](ProfileSpec& p) {
         p.extension_order.push_back(0x0033);
         p.extension_order.push_back(0x0033);
         p.extension_order.push_back(0x1a1a);
         p.extension_order.push_back(0x1a1a);
         p.extension_order.push_back(0x0a0a);
         p.extension_order.push_back(0x0a0a);
         p.has_grease = true;
       }, {"extension 0x0033 appears twice in extension_order", "extension 0x0033 appears twice in extension_order",
           "extension 0x1a1a appears twice in extension_order"}, {}},
      {"slots with has_grease false", [](ProfileSpec& p) {
         p.extension_order.insert(p.extension_order.begin(), 0x0a0a);
         p.extension_order.push_back(0x2a2a);
         p.has_grease = false;
       }, {}, {"grease slots in extension_order but has_grease=false: they will be skipped"}},
      {"slots with has_grease absent", [](ProfileSpec& p) { p.extension_order.push_back(0x2a2a); }, {}, {}},
      {"has_grease without slots", [](ProfileSpec& p) { p.has_grease = true; },
       {}, {"has_grease=true without grease slots: GREASE only in ciphers/groups/versions"}},
      {"shuffle three", [](ProfileSpec& p) {
         p.extension_order = {0x0033, 0x000a, 0x002b};
         p.shuffle_extensions = true;
       }, {}, {"no server_name: ClientHello will carry no SNI", "shuffle_extensions needs at least 4 extensions"}},
      {"padding without target", [](ProfileSpec& p) { p.extension_order.push_back(0x0015); },
       {}, {"padding is in extension_order but target_padding_len is 0"}},
      {"target too large", [](ProfileSpec& p) { p.target_padding_len = 20000; }, {"target_padding_len is too large"}, {}},
      {"target at limit", [](ProfileSpec& p) { p.target_padding_len = 16000; }, {}, {}},
      {"ech lengths", [](ProfileSpec& p) { p.ech_payload_lengths = {8, 2000, 144}; },
       {"ech_payload_lengths entries must be 16..=1024"}, {}},
      {"ech count", [](ProfileSpec& p) { p.ech_payload_lengths.assign(17, 144); }, {"ech_payload_lengths: more than 16 entries"}, {}},
      {"small lists", [](ProfileSpec& p) { p.psk_modes.assign(9, 1); p.compress_cert_algs.assign(9, 2); },
       {"psk_modes/ec_point_formats/compress_cert_algs: more than 8 entries"}, {}},
      {"raw bad id", [](ProfileSpec& p) { p.raw_extensions = {{"0x1c", "00"}, {"bogus", "zz"}}; },
       {"raw_extensions: bad id \"bogus\""}, {}},
      {"raw odd body", [](ProfileSpec& p) { p.raw_extensions = {{"0x001c", "400"}}; p.extension_order.push_back(0x1234); },
       {"raw_extensions[0x001c]: expected an even-length hex string"}, {}},
      {"raw long body", [](ProfileSpec& p) { p.raw_extensions = {{"28", std::string(8194, 'a')}}; },
       {"raw_extensions[28]: body longer than 4096 bytes"}, {}},
      {"raw and order warnings", [](ProfileSpec& p) {
         p.raw_extensions = {{"0x0000", "00"}, {"0x1234", "00"}, {"0x001c", "4001"}};
         p.extension_order.push_back(0x001c);
         p.extension_order.push_back(0x5555);
         p.extension_order.push_back(0x0039);
       }, {}, {"raw_extensions[0x0000] is ignored: the extension is built natively",
               "raw_extensions[0x1234] is not in extension_order: unused",
               "extension 0x5555 has no builder and no raw body: it will be omitted (JA3/JA4 will differ)",
               "extension 0x0039 has no builder and no raw body: it will be omitted (JA3/JA4 will differ)"}},
      {"shape errors end the shape checks", [](ProfileSpec& p) {
         p.shape = ShapeSpec{std::vector<uint16_t>(300, 100), {1, 2, 3}};
       }, {"shape.up: 300 значений, не больше 256"}, {}},
      {"shape size over the record limit", [](ProfileSpec& p) {
         p.shape = ShapeSpec{{20}, {100, 16402, 17000}};
       }, {"shape.down: длина 16402 больше предела TLS-записи (16401)"}, {}},
      {"shape warnings", [](ProfileSpec& p) {
         p.shape = ShapeSpec{{20, 30, 100}, std::vector<uint16_t>(8, 50)};
       }, {}, {"shape.up: 3 значений меньше 8 — для этого направления форма не применяется",
               "shape.up: есть длины короче 41 Б (минимальная запись туннеля) — они поднимутся до минимума"}},
      {"shape warnings come before the rest", [](ProfileSpec& p) {
         p.shape = ShapeSpec{{}, {100}};
         p.cipher_suites = {0x1301};
       }, {}, {"shape.down: 1 значений меньше 8 — для этого направления форма не применяется",
               "no 0x1303: an explicit ChaCha20-Poly1305 preference will not work"}},
  };
  for (const auto& c : cases) {
    ProfileSpec p = clean_profile();
    c.edit(p);
    Outcome o = run(validate_profile(p, {}));
    EXPECT_EQ(o.errors, c.errors) << c.what;
    EXPECT_EQ(o.warnings, c.warnings) << c.what;
  }
}

TEST(ValidateProfile, ExtraCodesNeedNoBuilder) {
  ProfileSpec p = clean_profile();
  p.extension_order.push_back(0x0039);
  const uint16_t extra[] = {0x0039};
  auto v = validate_profile(p, extra);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
}

TEST(ValidateQuicSpec, CleanBlockPasses) {
  auto v = validate_quic_spec(clean_quic());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
}

TEST(ValidateQuicSpec, Table) {
  struct Case {
    const char* what;
    std::function<void(QuicSpec&)> edit;
    Texts errors;
    Texts warnings;
  };
  const std::vector<Case> cases = {
      {"packet number does not fit", [](QuicSpec& q) {
         q.first_pn = 255;
         q.pn_len = 1;
         q.initial_packets.push_back(q.initial_packets[0]);
       }, {"initial_packets[1]: packet number does not fit in 1 byte(s)"}, {}},
      {"own pn_len wins", [](QuicSpec& q) {
         q.first_pn = 255;
         q.pn_len = 1;
         q.initial_packets.push_back({1000, 1250, 2});
       }, {}, {}},
      {"pn lengths", [](QuicSpec& q) {
         q.pn_len = 0;
         q.initial_packets.push_back({1000, 1250, 5});
       }, {"pn_len must be 1..=4", "initial_packets[0].pn_len must be 1..=4", "initial_packets[1].pn_len must be 1..=4"}, {}},
      {"packet sizes", [](QuicSpec& q) {
         q.initial_packets = {{0, 1199, std::nullopt}, {10, 1501, std::nullopt}};
       }, {"initial_packets[0].crypto must be > 0",
           "initial_packets[0].datagram 1199 outside 1200..=1500 (RFC 9000 §14.1: a client Initial datagram is at least 1200 bytes)",
           "initial_packets[1].datagram 1501 outside 1200..=1500 (RFC 9000 §14.1: a client Initial datagram is at least 1200 bytes)"}, {}},
      {"packet count", [](QuicSpec& q) { q.initial_packets.clear(); }, {"initial_packets: 1..=8 entries expected"}, {}},
      {"nine packets", [](QuicSpec& q) { q.initial_packets.assign(9, q.initial_packets[0]); q.pn_len = 2; },
       {"initial_packets: 1..=8 entries expected"}, {}},
      {"scid", [](QuicSpec& q) { q.scid_len = 21; }, {"scid_len must be 0..=20"}, {}},
      {"scid without parameter", [](QuicSpec& q) { q.scid_len = 8; },
       {}, {"scid_len > 0 but no parameter of kind \"scid\" (initial_source_connection_id)"}},
      {"scid with parameter", [](QuicSpec& q) { q.scid_len = 8; q.transport_params = {{0x0f, "", TpKind::Scid}}; }, {}, {}},
      {"grease ids", [](QuicSpec& q) {
         q.transport_params = {{28, "0x00", TpKind::Grease}, {27, "", TpKind::Grease}, {58, "", TpKind::Grease}, {5, "", TpKind::Grease}};
       }, {}, {"transport_params[0]: id 0x1c is not of the form 31*N+27 but is marked grease",
               "transport_params[3]: id 0x5 is not of the form 31*N+27 but is marked grease"}},
      {"parameter values", [](QuicSpec& q) {
         q.transport_params = {{uint64_t{1} << 62, "0x0x4064", TpKind::Fixed},
                               {1, "406", TpKind::Fixed},
                               {2, std::string(1026, 'a'), TpKind::Fixed},
                               {3, "0x" + std::string(1024, 'a'), TpKind::Fixed}};
       }, {"transport_params[0].id does not fit a QUIC varint", "transport_params[1].value is not even-length hex",
           "transport_params[2].value is longer than 512 bytes"}, {}},
      {"too many parameters", [](QuicSpec& q) { q.transport_params.assign(65, TpSpec{1, "", TpKind::Fixed}); },
       {"transport_params: more than 64 entries"}, {}},
      {"hello problems", [](QuicSpec& q) {
         q.hello = std::make_shared<ProfileSpec>(with_hello(q, [](ProfileSpec& h) {
           h.extension_order.pop_back();
           h.alpn = {"h2", "h3"};
           h.shape = ShapeSpec{};
           h.record_layer_version = 0x0300;
         }));
       }, {"quic.hello: record_layer_version 0x0300 must be 0x0301, 0x0303 or 0x0304",
           "quic.hello.extension_order must contain \"0x0039\" (quic_transport_parameters)"}, {}},
      {"hello warnings", [](QuicSpec& q) {
         q.hello = std::make_shared<ProfileSpec>(with_hello(q, [](ProfileSpec& h) {
           h.alpn.clear();
           h.shape = ShapeSpec{};
           h.cipher_suites = {0x1301};
         }));
       }, {}, {"quic.hello.shape is ignored (the traffic shape is read from the profile itself)",
               "quic.hello: no 0x1303: an explicit ChaCha20-Poly1305 preference will not work",
               "quic.hello.alpn does not start with \"h3\""}},
      {"nested quic block", [](QuicSpec& q) {
         QuicSpec inner = q;
         q.hello = std::make_shared<ProfileSpec>(with_hello(q, [&](ProfileSpec& h) { h.quic = inner; }));
       }, {"quic.hello must not contain its own quic block"}, {}},
  };
  for (const auto& c : cases) {
    QuicSpec q = clean_quic();
    c.edit(q);
    Outcome o = run(validate_quic_spec(q));
    EXPECT_EQ(o.errors, c.errors) << c.what;
    EXPECT_EQ(o.warnings, c.warnings) << c.what;
  }
}

TEST(ValidateQuicSpec, BlockErrorsLeadTheProfileErrors) {
  ProfileSpec p = clean_profile();
  p.quic = clean_quic();
  p.quic->hello = std::make_shared<ProfileSpec>(with_hello(*p.quic, [](ProfileSpec& h) { h.versions = {0x0303}; }));
  p.quic->scid_len = 30;
  p.schema = 7;
  Outcome o = run(validate_profile(p, {}));
  EXPECT_EQ(o.errors, (Texts{"quic.hello: versions must contain 0x0304 (TLS 1.3)", "scid_len must be 0..=20",
                             "schema 7 is not supported (expected 1)"}));

  // Inside a QUIC block 0x0039 needs no builder; in a TLS profile it does.
  p = clean_profile();
  p.quic = clean_quic();
  p.extension_order.push_back(0x0039);
  o = run(validate_profile(p, {}));
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(o.warnings, (Texts{"extension 0x0039 has no builder and no raw body: it will be omitted (JA3/JA4 will differ)"}));
}

TEST(ProfileErrorText, Display) {
  EXPECT_EQ(ProfileError::invalid_json("missing field `name`").display(), "invalid profile JSON: missing field `name`");
  EXPECT_EQ(ProfileError::rejected({"a", "b"}).display(), "profile rejected: a; b");
}

}  // namespace
}  // namespace qv::tls
