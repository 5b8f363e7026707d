#include "core/tlseng/client_hello.h"

#include <algorithm>
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "core/tlseng/builtin_profiles.h"
#include "core/tlseng/hello_parser_test_util.h"

namespace qv::tls {
namespace {

using testing::grease_form;
using testing::parse_client_hello;
using testing::parse_key_shares;
using testing::parse_u16_list;
using testing::ParsedHello;

std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> a;
  a.fill(v);
  return a;
}

// Serves the scripted bytes first, then the given filler.
RandomSource scripted(std::vector<uint8_t> bytes, uint8_t filler = 0) {
  auto queue = std::make_shared<std::deque<uint8_t>>(bytes.begin(), bytes.end());
  return [queue, filler](std::span<uint8_t> out) {
    for (auto& b : out) {
      if (queue->empty()) {
        b = filler;
      } else {
        b = queue->front();
        queue->pop_front();
      }
    }
  };
}

HelloTemplate compiled(std::string_view text, std::span<const uint16_t> extra = {}) {
  auto p = parse_profile_json(Json::parse(text));
  EXPECT_TRUE(p) << p.error();
  auto t = compile_hello_template(*p, extra);
  EXPECT_TRUE(t) << t.error().display();
  return *t;
}

HelloTemplate plain_template(std::vector<uint16_t> order) {
  HelloTemplate t;
  t.groups = {0x001d};
  t.signatures = {0x0403};
  t.versions = {0x0304};
  t.cipher_suites = {0x1301};
  t.compress_cert_algs = {2};
  t.psk_modes = {1};
  t.ec_point_formats = {0};
  t.extension_order = std::move(order);
  return t;
}

std::vector<uint8_t> block_for(const HelloTemplate& t, size_t outside, RandomSource random = {},
                               std::vector<SuppliedExtension> supplied = {}) {
  HelloExtensionBuilder b(new_grease_set(random), std::move(supplied), random);
  auto key = filled(0x25);
  return b.build_hello_extensions(t, "example.com", key, outside);
}

// The block wrapped into a message so the independent parser can read it.
ParsedHello parse_block(const std::vector<uint8_t>& block) {
  auto random = filled(0);
  const uint16_t suites[] = {0x1301};
  auto msg = frame_client_hello(0x0303, random, {}, suites, block);
  auto h = parse_client_hello(msg);
  EXPECT_TRUE(h);
  return h.value_or(ParsedHello{});
}

// Checks one built hello against its template, independently of the builder.
void check_hello(const HelloTemplate& t, const std::vector<uint8_t>& msg, std::span<const uint8_t> session_id,
                 std::span<const uint8_t, 32> x25519, std::string_view sni, const std::string& label) {
  SCOPED_TRACE(label);
  auto parsed = parse_client_hello(msg);
  ASSERT_TRUE(parsed);
  const ParsedHello& h = *parsed;
  EXPECT_EQ(h.legacy_version, 0x0303);
  EXPECT_EQ(h.session_id, std::vector<uint8_t>(session_id.begin(), session_id.end()));
  EXPECT_EQ(h.compression, std::vector<uint8_t>{0});

  // Suites: GREASE first exactly when the template has GREASE.
  std::vector<uint16_t> suites = h.suites;
  if (t.has_grease) {
    ASSERT_FALSE(suites.empty());
    EXPECT_TRUE(grease_form(suites.front()));
    suites.erase(suites.begin());
  }
  EXPECT_EQ(suites, t.cipher_suites);

  // Extension types: the template's order, mapped to wire codes.
  std::vector<uint16_t> want;
  for (uint16_t code : t.extension_order) {
    if (code == 0x0a0a || code == 0x2a2a || grease_form(code)) {
      if (t.has_grease) want.push_back(0xffff);  // any GREASE value
    } else if (code == 0x44cd) {
      if (!t.alps_protocols.empty()) want.push_back(t.alps_codepoint);
    } else if (code == 0x0015) {
      if (t.target_padding_len) want.push_back(code);
    } else if (is_natively_built(code) ||
               std::any_of(t.raw_extensions.begin(), t.raw_extensions.end(), [&](const RawExtension& r) { return r.first == code; }) ||
               code == 0x0039) {
      want.push_back(code);
    }
  }
  std::vector<uint16_t> got = h.types();
  std::replace_if(got.begin(), got.end(), grease_form, uint16_t{0xffff});
  if (t.shuffle_extensions) {
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.front(), want.front());
    EXPECT_EQ(got.back(), want.back());
    std::multiset<uint16_t> a(got.begin(), got.end()), b(want.begin(), want.end());
    EXPECT_EQ(a, b);
  } else {
    EXPECT_EQ(got, want);
  }

  // GREASE slots: 0x0a0a empty, 0x2a2a one zero byte.
  if (t.has_grease && t.extension_order.front() == 0x0a0a) {
    EXPECT_TRUE(grease_form(h.extensions.front().type));
    EXPECT_TRUE(h.extensions.front().body.empty());
  }
  if (t.has_grease && t.extension_order.back() == 0x2a2a) {
    EXPECT_TRUE(grease_form(h.extensions.back().type));
    EXPECT_EQ(h.extensions.back().body, std::vector<uint8_t>{0});
  }

  if (auto* e = h.find(0x0000)) {
    std::vector<uint8_t> want_body{0, static_cast<uint8_t>(sni.size() + 3), 0, 0, static_cast<uint8_t>(sni.size())};
    want_body.insert(want_body.end(), sni.begin(), sni.end());
    EXPECT_EQ(e->body, want_body);
  }

  const auto* groups_ext = h.find(0x000a);
  ASSERT_NE(groups_ext, nullptr);
  auto groups = parse_u16_list(groups_ext->body, 2);
  ASSERT_TRUE(groups);
  std::optional<uint16_t> g1;
  if (t.has_grease) {
    ASSERT_TRUE(grease_form(groups->front()));
    g1 = groups->front();
    groups->erase(groups->begin());
  }
  EXPECT_EQ(*groups, t.groups);

  const auto* versions_ext = h.find(0x002b);
  ASSERT_NE(versions_ext, nullptr);
  auto versions = parse_u16_list(versions_ext->body, 1);
  ASSERT_TRUE(versions);
  if (t.has_grease) {
    EXPECT_TRUE(grease_form(versions->front()));
    versions->erase(versions->begin());
  }
  EXPECT_EQ(*versions, t.versions);

  const auto* ks_ext = h.find(0x0033);
  ASSERT_NE(ks_ext, nullptr);
  auto shares = parse_key_shares(ks_ext->body);
  ASSERT_TRUE(shares);
  size_t i = 0;
  if (t.has_grease) {
    ASSERT_GT(shares->size(), i);
    EXPECT_EQ((*shares)[i].group, *g1);
    EXPECT_EQ((*shares)[i].key, std::vector<uint8_t>{0});
    ++i;
  }
  if (std::find(t.groups.begin(), t.groups.end(), 0x11ec) != t.groups.end()) {
    ASSERT_GT(shares->size(), i);
    EXPECT_EQ((*shares)[i].group, 0x11ec);
    const auto& k = (*shares)[i].key;
    ASSERT_EQ(k.size(), 1216u);
    for (size_t c = 0; c + 3 <= 1152; c += 3) {
      uint16_t a = static_cast<uint16_t>(k[c] | (k[c + 1] & 0x0f) << 8);
      uint16_t b = static_cast<uint16_t>(k[c + 1] >> 4 | k[c + 2] << 4);
      ASSERT_LT(a, 3329) << c;
      ASSERT_LT(b, 3329) << c;
    }
    ++i;
  }
  ASSERT_EQ(shares->size(), i + 1);
  EXPECT_EQ((*shares)[i].group, 0x001d);
  EXPECT_EQ((*shares)[i].key, std::vector<uint8_t>(x25519.begin(), x25519.end()));

  if (auto* e = h.find(0xfe0d)) {
    testing::Reader r(e->body);
    EXPECT_EQ(r.u(1), 0u);
    EXPECT_EQ(r.u(2), 1u);
    EXPECT_EQ(r.u(2), 1u);
    r.u(1);
    EXPECT_EQ(r.u(2), 32u);
    r.bytes(32);
    uint32_t len = r.u(2);
    EXPECT_EQ(r.left(), len);
    std::vector<uint16_t> allowed = t.ech_payload_lengths.empty() ? std::vector<uint16_t>{144} : t.ech_payload_lengths;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), len), allowed.end()) << len;
  }

  if (t.target_padding_len) {
    const auto* pad = h.find(0x0015);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->end_offset, t.target_padding_len);
    EXPECT_TRUE(std::all_of(pad->body.begin(), pad->body.end(), [](uint8_t b) { return b == 0; }));
  }
}

std::vector<std::pair<std::string, HelloTemplate>> builtin_templates() {
  std::vector<std::pair<std::string, HelloTemplate>> out;
  for (const char* name : {"chrome_148", "chrome_148_tcp", "brave_capture", "edge_capture", "firefox79_capture"}) {
    out.emplace_back(name, compiled(*builtin_profile_text(name)));
  }
  out.emplace_back("default", *default_hello_template());
  return out;
}

TEST(ClientHello, EveryBuiltinTemplateBuildsAWellFormedHello) {
  const auto session_id = filled(0x5e);
  const auto x25519 = filled(0x77);
  const auto random = filled(0xab);
  for (auto [name, tmpl] : builtin_templates()) {
    for (int round = 0; round < 8; ++round) {
      auto msg = build_client_hello(tmpl, "vpn.example.org", x25519, random, session_id);
      check_hello(tmpl, msg, session_id, x25519, "vpn.example.org", name);
      EXPECT_TRUE(std::equal(random.begin(), random.end(), msg.begin() + 6));
    }
    // The same template padded to 2600 bytes, with padding just before the end.
    HelloTemplate padded = tmpl;
    padded.target_padding_len = 2600;
    padded.extension_order.insert(padded.extension_order.end() - 1, 0x0015);
    for (int round = 0; round < 8; ++round) {
      auto msg = build_client_hello(padded, "vpn.example.org", x25519, random, session_id);
      check_hello(padded, msg, session_id, x25519, "vpn.example.org", name + " padded");
    }
  }
}

TEST(ClientHello, QuicHelloCarriesTheSuppliedTransportParameters) {
  ASSERT_TRUE(parse_profile_json(Json::parse(kChrome148Profile)));
  const uint16_t extra[] = {0x0039};
  auto spec = parse_profile_json(Json::parse(kChrome148Profile));
  auto t = compile_hello_template(*spec->quic->hello, extra);
  ASSERT_TRUE(t);
  const auto x25519 = filled(0x31);
  const auto random = filled(0x01);
  const GreaseSet grease = new_grease_set();
  const auto suites = hello_cipher_suites(*t, grease);
  EXPECT_EQ(suites, (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
  const std::vector<uint8_t> params{0x01, 0x02, 0x75, 0x30};
  HelloExtensionBuilder b(grease, {{0x0039, params}});
  auto block = b.build_hello_extensions(*t, "h3.example", x25519, 2 * suites.size() + 45);
  auto msg = frame_client_hello(0x0303, random, {}, suites, block);
  check_hello(*t, msg, {}, x25519, "h3.example", "chrome_148_quic");
  auto h = parse_client_hello(msg);
  ASSERT_TRUE(h);
  ASSERT_NE(h->find(0x0039), nullptr);
  EXPECT_EQ(h->find(0x0039)->body, params);
}

TEST(ClientHello, GreaseSetFromRandomBytes) {
  const std::array<uint8_t, 5> r{0x00, 0x1f, 0xf5, 0x32, 0xa0};
  EXPECT_EQ(grease_set_from_bytes(r).g, (std::array<uint16_t, 5>{0x0a0a, 0xfafa, 0x5a5a, 0x2a2a, 0x0a0a}));
}

TEST(ClientHello, TemplateWithoutGreaseHasNone) {
  HelloTemplate t = plain_template({0x0a0a, 0x0000, 0x000a, 0x0033, 0x002b, 0x1a1a, 0x2a2a});
  t.groups = {0x11ec, 0x001d};
  const auto x25519 = filled(3);
  const auto random = filled(4);
  auto msg = build_client_hello(t, "a.example", x25519, random, {});
  auto h = parse_client_hello(msg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->suites, std::vector<uint16_t>{0x1301});
  EXPECT_EQ(h->types(), (std::vector<uint16_t>{0x0000, 0x000a, 0x0033, 0x002b}));
  EXPECT_EQ(parse_u16_list(h->find(0x000a)->body, 2), (std::vector<uint16_t>{0x11ec, 0x001d}));
  EXPECT_EQ(parse_u16_list(h->find(0x002b)->body, 1), std::vector<uint16_t>{0x0304});
  auto shares = parse_key_shares(h->find(0x0033)->body);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ((*shares)[0].group, 0x11ec);
  EXPECT_EQ((*shares)[1].group, 0x001d);
}

TEST(ClientHello, KeyShareSizes) {
  HelloTemplate t = plain_template({0x0033});
  t.has_grease = true;
  t.groups = {0x11ec, 0x001d};
  auto h = parse_block(block_for(t, 0));
  EXPECT_EQ(h.find(0x0033)->body.size(), 2u + 5 + 1220 + 36);
  t.groups = {0x001d, 0x0017};
  h = parse_block(block_for(t, 0));
  EXPECT_EQ(h.find(0x0033)->body.size(), 2u + 5 + 36);
}

TEST(ClientHello, PaddingReachesTheTarget) {
  struct Case {
    std::vector<uint16_t> order;
    size_t outside;
    std::optional<size_t> padding_body;
  } cases[] = {
      {{0x0015}, 300, 208},
      {{0x0015}, 510, std::nullopt},
      {{0x0015}, 508, std::nullopt},
      {{0x0015}, 507, 1},
      {{0x0017, 0x0015, 0x0023}, 300, 204},  // the 4 bytes before count, the ones after do not
  };
  for (const auto& c : cases) {
    HelloTemplate t = plain_template(c.order);
    t.target_padding_len = 512;
    auto h = parse_block(block_for(t, c.outside));
    const auto* pad = h.find(0x0015);
    if (c.padding_body) {
      ASSERT_NE(pad, nullptr) << c.outside;
      EXPECT_EQ(pad->body, std::vector<uint8_t>(*c.padding_body, 0)) << c.outside;
    } else {
      EXPECT_EQ(pad, nullptr) << c.outside;
    }
  }
  HelloTemplate none = plain_template({0x0015});
  EXPECT_TRUE(block_for(none, 100).empty());
}

TEST(ClientHello, ShuffleKeepsEndsAndFollowsTheDraw) {
  HelloExtensionBuilder keep(GreaseSet{}, {}, scripted({}, 0x5a));
  HelloTemplate three = plain_template({0x0000, 0x0017, 0x0023});
  three.shuffle_extensions = true;
  EXPECT_EQ(keep.extension_order(three), three.extension_order);

  // Five entries: k = 3 uses bytes 4..5, k = 2 bytes 2..3, little-endian.
  HelloTemplate five = plain_template({0xa, 0xb, 0xc, 0xd, 0xe});
  five.shuffle_extensions = true;
  HelloExtensionBuilder zeros(GreaseSet{}, {}, scripted({0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(zeros.extension_order(five), (std::vector<uint16_t>{0xa, 0xc, 0xd, 0xb, 0xe}));
  HelloExtensionBuilder words(GreaseSet{}, {}, scripted({0, 0, 0x00, 0x01, 0x01, 0x00}));
  EXPECT_EQ(words.extension_order(five), (std::vector<uint16_t>{0xa, 0xd, 0xb, 0xc, 0xe}));

  HelloTemplate four = plain_template({0xa, 0xb, 0xc, 0xd});
  four.shuffle_extensions = true;
  std::set<std::vector<uint16_t>> seen;
  for (int i = 0; i < 64; ++i) {
    HelloExtensionBuilder b(GreaseSet{}, {}, {});
    seen.insert(b.extension_order(four));
  }
  EXPECT_EQ(seen, (std::set<std::vector<uint16_t>>{{0xa, 0xb, 0xc, 0xd}, {0xa, 0xc, 0xb, 0xd}}));
}

TEST(ClientHello, AlpsSuppliedRawAndSkippedExtensions) {
  HelloTemplate t = plain_template({0x44cd, 0x0039, 0x1234, 0x5555, 0x0039});
  t.alps_protocols = {"h2"};
  t.alps_codepoint = 0x4469;
  t.raw_extensions = {{0x1234, {0x01, 0x02}}};
  auto h = parse_block(block_for(t, 0, {}, {{0x0039, {0x09}}}));
  EXPECT_EQ(h.types(), (std::vector<uint16_t>{0x4469, 0x0039, 0x1234}));
  EXPECT_EQ(h.find(0x4469)->body, (std::vector<uint8_t>{0x00, 0x03, 0x02, 'h', '2'}));
  EXPECT_EQ(h.find(0x0039)->body, std::vector<uint8_t>{0x09});
  EXPECT_EQ(h.find(0x1234)->body, (std::vector<uint8_t>{0x01, 0x02}));

  t.alps_protocols.clear();
  h = parse_block(block_for(t, 0));
  EXPECT_EQ(h.types(), std::vector<uint16_t>{0x1234});
}

TEST(ClientHello, EchPayloadLength) {
  HelloTemplate t = plain_template({0xfe0d});
  EXPECT_EQ(parse_block(block_for(t, 0)).find(0xfe0d)->body.size(), 42u + 144);
  t.ech_payload_lengths = {144, 176};
  // The length index is a little-endian u32 of random bytes, modulo the list size.
  EXPECT_EQ(parse_block(block_for(t, 0, scripted({}, 0x01))).find(0xfe0d)->body.size(), 42u + 176);
  EXPECT_EQ(parse_block(block_for(t, 0, scripted({0, 0, 0, 0, 0, 0, 0, 0, 1}))).find(0xfe0d)->body.size(), 42u + 144);
  EXPECT_EQ(parse_block(block_for(t, 0, scripted({0, 0, 0, 0, 0, 1, 0, 0, 0}))).find(0xfe0d)->body.size(), 42u + 176);
}

TEST(ClientHello, NativeBodies) {
  HelloTemplate t = plain_template({0x0005, 0x000b, 0x000d, 0x0010, 0x0012, 0x001b, 0x0022, 0x002d, 0xff01});
  t.alpn = {"h2", "http/1.1"};
  t.delegated_signatures = {0x0403, 0x0804};
  t.ec_point_formats = {0, 1};
  auto h = parse_block(block_for(t, 0));
  EXPECT_EQ(h.find(0x0005)->body, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(h.find(0x000b)->body, (std::vector<uint8_t>{2, 0, 1}));
  EXPECT_EQ(h.find(0x000d)->body, (std::vector<uint8_t>{0, 2, 0x04, 0x03}));
  EXPECT_EQ(h.find(0x0010)->body, (std::vector<uint8_t>{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
  EXPECT_TRUE(h.find(0x0012)->body.empty());
  EXPECT_EQ(h.find(0x001b)->body, (std::vector<uint8_t>{2, 0, 2}));
  EXPECT_EQ(h.find(0x0022)->body, (std::vector<uint8_t>{0, 4, 0x04, 0x03, 0x08, 0x04}));
  EXPECT_EQ(h.find(0x002d)->body, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(h.find(0xff01)->body, std::vector<uint8_t>{0});
}

}  // namespace
}  // namespace qv::tls
