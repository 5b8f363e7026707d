#include "core/tlseng/profile_pools.h"

#include <gtest/gtest.h>

#include "core/quvo/size_ladder.h"
#include "core/tlseng/builtin_profiles.h"

namespace qv::tls {
namespace {

using Texts = std::vector<std::string>;

Json profile_json(std::string_view name, std::string_view alpn = "h2") {
  Json j = Json::parse(R"({
    "record_layer_version": "0x0303", "cipher_suites": ["0x1301", "0x1303"], "groups": ["0x001d"],
    "signatures": ["0x0403"], "versions": ["0x0304"],
    "extension_order": ["server_name", "supported_groups", "key_share", "supported_versions", "alpn"]})");
  j["name"] = name;
  j["alpn"] = {alpn};
  return j;
}

Json quic_block() {
  Json hello = profile_json("q", "h3");
  hello["extension_order"].push_back("0x0039");
  return {{"hello", hello}, {"initial_packets", Json::array({{{"crypto", 1000}, {"datagram", 1250}}})}};
}

ProfileSpec spec_of(const Json& j) {
  auto p = parse_profile_json(j);
  EXPECT_TRUE(p) << p.error();
  return *p;
}

std::string load_error(std::optional<std::string_view> text) {
  auto r = load_profile_pools(text);
  return r ? std::string("<ok>") : r.error().display();
}

TEST(BuiltinProfiles, EachLoadsWithItsWarningsAndPools) {
  struct Case {
    const char* name;
    size_t bytes;
    Texts warnings;
    size_t quic_templates;
  } cases[] = {
      {"chrome_148", 4664, {}, 1},
      {"chrome_148_tcp", 1863, {}, 0},
      {"brave_capture", 2532, {}, 0},
      {"edge_capture", 2536, {}, 0},
      {"firefox79_capture", 3359, {"firefox79_capture: no server_name: ClientHello will carry no SNI"}, 0},
  };
  for (const auto& c : cases) {
    auto text = builtin_profile_text(c.name);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(text->size(), c.bytes) << c.name;
    EXPECT_TRUE(text->ends_with("}\n")) << c.name;
    EXPECT_EQ(Json::parse(*text)["name"], c.name);
    auto loaded = load_profile_pools(*text);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().display();
    EXPECT_EQ(*loaded, c.warnings) << c.name;
    EXPECT_EQ(tls_profile_pool().size(), 1u) << c.name;
    EXPECT_EQ(quic_profile_pool().size(), c.quic_templates) << c.name;
    EXPECT_EQ(current_traffic_shape(), nullptr) << c.name;
  }
  EXPECT_FALSE(builtin_profile_text("default"));
  EXPECT_FALSE(builtin_profile_text("Chrome_148"));
}

TEST(BuiltinProfiles, Chrome148QuicTemplate) {
  ASSERT_TRUE(load_profile_pools(kChrome148Profile));
  auto pool = quic_profile_pool();
  ASSERT_EQ(pool.size(), 1u);
  const QuicTemplate& q = *pool[0];
  EXPECT_EQ(q.name, "chrome_148_quic");
  EXPECT_EQ(q.initial_packets, (std::vector<QuicPacketPlan>{{889, 1250, 1}, {893, 1250, 2}}));
  EXPECT_EQ(q.pn_len, 1);
  EXPECT_EQ(q.first_pn, 1u);
  EXPECT_EQ(q.scid_len, 0);
  EXPECT_TRUE(q.scramble_frames);
  EXPECT_TRUE(q.shuffle_transport_params);
  ASSERT_EQ(q.transport_params.size(), 12u);
  EXPECT_EQ(q.transport_params[0], (TransportParam{{0x40, 0x64}, 0x0008, TpKind::Fixed}));
  EXPECT_EQ(q.transport_params[2].kind, TpKind::VersionInformation);
  EXPECT_EQ(q.transport_params[2].value.size(), 12u);
  EXPECT_EQ(q.transport_params[3], (TransportParam{{}, 0x000f, TpKind::Scid}));
  EXPECT_EQ(q.transport_params[5].id, 0x204106b18921143eull);
  EXPECT_EQ(q.transport_params[5].kind, TpKind::Grease);
  EXPECT_EQ(q.transport_params[11], (TransportParam{{0x45, 0xc0}, 0x0003, TpKind::Fixed}));
  EXPECT_FALSE(q.hello.has_grease);
  EXPECT_TRUE(q.hello.shuffle_extensions);
  EXPECT_EQ(q.hello.alpn, Texts{"h3"});
  EXPECT_EQ(q.hello.ech_payload_lengths, (std::vector<uint16_t>{144, 176, 240}));
  EXPECT_EQ(q.hello.ec_point_formats, std::vector<uint8_t>{0});
  EXPECT_EQ(q.hello.extension_order,
            (std::vector<uint16_t>{0xfe0d, 0x0010, 0x001b, 0x000d, 0x44cd, 0x002d, 0x0033, 0x0039, 0x0000, 0x000a, 0x002b}));
}

TEST(BuiltinProfiles, CompiledTemplates) {
  auto chrome = compile_hello_template(spec_of(Json::parse(kChrome148Profile)), {});
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->alps_codepoint, 0x44cd);
  EXPECT_TRUE(chrome->has_grease);
  EXPECT_EQ(chrome->psk_modes, std::vector<uint8_t>{1});
  EXPECT_EQ(chrome->ec_point_formats, std::vector<uint8_t>{0});
  EXPECT_EQ(chrome->compress_cert_algs, std::vector<uint16_t>{0x0002});
  EXPECT_EQ(chrome->record_layer_version, 0x0301);
  EXPECT_EQ(chrome->extension_order.front(), 0x0a0a);
  EXPECT_EQ(chrome->extension_order.back(), 0x2a2a);
  EXPECT_EQ(chrome->extension_order.size(), 18u);

  // chrome_148_tcp carries exactly the hello of chrome_148.
  auto tcp = compile_hello_template(spec_of(Json::parse(kChrome148TcpProfile)), {});
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, *chrome);

  auto edge = compile_hello_template(spec_of(Json::parse(kEdgeCaptureProfile)), {});
  auto brave = compile_hello_template(spec_of(Json::parse(kBraveCaptureProfile)), {});
  ASSERT_TRUE(edge && brave);
  EXPECT_EQ(edge->signatures.front(), 0x8a8a);
  EXPECT_EQ(brave->signatures.front(), 0xeaea);
  EXPECT_EQ(std::vector<uint16_t>(edge->signatures.begin() + 1, edge->signatures.end()),
            std::vector<uint16_t>(brave->signatures.begin() + 1, brave->signatures.end()));
  EXPECT_EQ(edge->ech_payload_lengths, std::vector<uint16_t>{208});

  auto firefox = compile_hello_template(spec_of(Json::parse(kFirefox79CaptureProfile)), {});
  ASSERT_TRUE(firefox);
  EXPECT_EQ(firefox->psk_modes, std::vector<uint8_t>{1});
  EXPECT_EQ(firefox->compress_cert_algs, std::vector<uint16_t>{0x0002});
  EXPECT_FALSE(firefox->has_grease);
  EXPECT_FALSE(firefox->shuffle_extensions);
  ASSERT_EQ(firefox->raw_extensions.size(), 2u);
  EXPECT_EQ(firefox->raw_extensions[0], (RawExtension{0x001c, {0x40, 0x01}}));
  const auto& esni = firefox->raw_extensions[1];
  EXPECT_EQ(esni.first, 0xffce);
  ASSERT_EQ(esni.second.size(), 366u);
  // suite 0x1301, group 0x001d, key 32, digest 32, encrypted SNI 292.
  const std::vector<uint8_t> head{0x13, 0x01, 0x00, 0x1d, 0x00, 0x20};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), esni.second.begin()));
  EXPECT_EQ(esni.second[38], 0x00);
  EXPECT_EQ(esni.second[39], 0x20);
  EXPECT_EQ(esni.second[72], 0x01);
  EXPECT_EQ(esni.second[73], 0x24);
}

TEST(ProfilePools, NoProfileTextEmptiesEverything) {
  ASSERT_TRUE(load_profile_pools(kChrome148Profile));
  ASSERT_EQ(tls_profile_pool().size(), 1u);
  auto r = load_profile_pools(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(tls_profile_pool().empty());
  EXPECT_TRUE(quic_profile_pool().empty());
  EXPECT_EQ(current_traffic_shape(), nullptr);
  EXPECT_EQ(select_tls_profile("any"), default_hello_template());
  const std::array<uint8_t, 16> token{};
  EXPECT_EQ(select_quic_profile(token), nullptr);
}

TEST(ProfilePools, SelectionFollowsTheSessionIdHash) {
  // SipHash-1-3, zero keys, over the text and 0xFF, computed independently.
  EXPECT_EQ(tls_profile_hash("0123456789abcdef0123456789abcdef"), 13257554401969295008ull);
  EXPECT_EQ(tls_profile_hash("session-a"), 8159222235346905836ull);
  EXPECT_EQ(tls_profile_hash(""), 3476900567878811119ull);

  Json pool = Json::array({profile_json("a", "a"), profile_json("b", "b")});
  ASSERT_TRUE(load_profile_pools(pool.dump()));
  auto first = select_tls_profile("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(first->alpn, Texts{"a"});
  EXPECT_EQ(select_tls_profile("").get()->alpn, Texts{"b"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(select_tls_profile("0123456789abcdef0123456789abcdef"), first);

  // A template handed out stays valid after the pools are replaced.
  ASSERT_TRUE(load_profile_pools(std::nullopt));
  EXPECT_EQ(first->alpn, Texts{"a"});
}

TEST(ProfilePools, QuicOnlyContainers) {
  Json container = profile_json("c");
  container["quic"] = quic_block();
  container["meta"] = {{"quic_pool_container", true}};
  EXPECT_EQ(load_error(Json::array({container}).dump()),
            "profile rejected: the profile pool contains QUIC-only containers but no TLS profiles");

  Json tls = profile_json("t");
  auto r = load_profile_pools(Json::array({container, tls}).dump());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(tls_profile_pool().size(), 1u);
  EXPECT_EQ(quic_profile_pool().size(), 1u);

  for (Json flag : {Json(false), Json("true")}) {
    container["meta"]["quic_pool_container"] = flag;
    ASSERT_TRUE(load_profile_pools(container.dump()));
    EXPECT_EQ(tls_profile_pool().size(), 1u);
    EXPECT_EQ(quic_profile_pool().size(), 1u);
  }
}

TEST(ProfilePools, ShapesJoinAcrossProfiles) {
  Json a = profile_json("a");
  a["shape"] = {{"up", {500, 100, 300, 200}}};
  Json b = profile_json("b");
  b["shape"] = {{"up", {10, 700, 600, 900}}, {"down", {20}}};
  auto r = load_profile_pools(Json::array({a, b}).dump());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (Texts{"a: shape.up: 4 значений меньше 8 — для этого направления форма не применяется",
                       "b: shape.up: 4 значений меньше 8 — для этого направления форма не применяется",
                       "b: shape.up: есть длины короче 41 Б (минимальная запись туннеля) — они поднимутся до минимума",
                       "b: shape.down: 1 значений меньше 8 — для этого направления форма не применяется",
                       "b: shape.down: есть длины короче 41 Б (минимальная запись туннеля) — они поднимутся до минимума"}));
  auto shape = current_traffic_shape();
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->up, (std::vector<uint16_t>{100, 200, 300, 500, 600, 700, 900}));
  EXPECT_EQ(shape->down, (std::vector<uint16_t>{41}));
  EXPECT_FALSE(shape->shapes_up());

  // Normalizing to nothing in both directions installs no shape.
  Json tiny = profile_json("tiny");
  tiny["shape"] = {{"up", {5}}};
  ASSERT_TRUE(load_profile_pools(tiny.dump()));
  EXPECT_EQ(current_traffic_shape(), nullptr);
}

TEST(ProfilePools, FailedLoadLeavesPreviousValues) {
  Json shaped = profile_json("shaped");
  shaped["quic"] = quic_block();
  shaped["shape"] = {{"up", {100, 200, 300, 400, 500, 600, 700, 800}}};
  ASSERT_TRUE(load_profile_pools(shaped.dump()));
  const auto tls_before = tls_profile_pool();
  const auto quic_before = quic_profile_pool();
  const auto shape_before = current_traffic_shape();
  ASSERT_NE(shape_before, nullptr);
  EXPECT_TRUE(shape_before->shapes_up());

  Json unnamed = profile_json("x");
  unnamed.erase("name");
  Json rejected = profile_json("r");
  rejected["versions"] = {"0x0303"};
  rejected["target_padding_len"] = 20000;
  const std::string pool_with_bad_third = Json::array({profile_json("a"), profile_json("b"), unnamed}).dump();
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "profile rejected: the profile list is empty"},
      {pool_with_bad_third, "invalid profile JSON: profile #2: missing field `name`"},
      {rejected.dump(), "profile rejected: versions must contain 0x0304 (TLS 1.3); target_padding_len is too large"},
      {R"({"name": 5})", "invalid profile JSON: invalid type: integer `5`, expected a string"},
      // A number the reader cannot hold is a failure like any other.
      {R"({"schema":1,"name":"x","target_padding_len":1e999})",
       "invalid profile JSON: number overflow parsing '1e999'"},
      {R"([{"schema":1,"name":"x","target_padding_len":-1e999}])",
       "invalid profile JSON: number overflow parsing '-1e999'"},
      // Integers are written without sign, so not even as -0.
      {R"({"schema":-0,"name":"x"})", "invalid profile JSON: invalid type: floating point `-0`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error);
  std::string syntax = load_error("{\"name\":");
  EXPECT_TRUE(syntax.starts_with("invalid profile JSON: ")) << syntax;
  EXPECT_GT(syntax.size(), std::string_view("invalid profile JSON: ").size());

  EXPECT_EQ(tls_profile_pool(), tls_before);
  EXPECT_EQ(quic_profile_pool(), quic_before);
  EXPECT_EQ(current_traffic_shape(), shape_before);
}

TEST(NormalizeShapeSizes, Rules) {
  EXPECT_EQ(normalize_shape_sizes(std::vector<uint16_t>{10, 20, 30, 50000}), (std::vector<uint16_t>{41, 41, 16401}));
  EXPECT_EQ(normalize_shape_sizes(std::vector<uint16_t>{5}), std::vector<uint16_t>{});
  EXPECT_EQ(normalize_shape_sizes(std::vector<uint16_t>{16, 17, 41, 16401, 16402}), (std::vector<uint16_t>{41, 41, 16401, 16401}));
  EXPECT_EQ(normalize_shape_sizes(std::vector<uint16_t>{900, 100, 100}), (std::vector<uint16_t>{100, 100, 900}));

  std::vector<uint16_t> many;
  for (uint16_t s = 399; s >= 100; --s) many.push_back(s);  // 300 distinct, descending
  auto n = normalize_shape_sizes(many);
  ASSERT_EQ(n.size(), 256u);
  EXPECT_EQ(n.front(), 100);
  EXPECT_EQ(n.back(), 399);
  EXPECT_EQ(n[1], 100 + 299 / 255);
  EXPECT_EQ(n[128], 100 + 128 * 299 / 255);
  EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));

  std::vector<uint16_t> exactly(256);
  for (size_t i = 0; i < exactly.size(); ++i) exactly[i] = static_cast<uint16_t>(1000 + i);
  EXPECT_EQ(normalize_shape_sizes(exactly), exactly);
}

TEST(TrafficShapeStore, EmptyShapeIsNone) {
  set_traffic_shape(TrafficShape{{}, {}});
  EXPECT_EQ(current_traffic_shape(), nullptr);
  set_traffic_shape(TrafficShape{{}, {100}});
  ASSERT_NE(current_traffic_shape(), nullptr);
  set_traffic_shape(std::nullopt);
  EXPECT_EQ(current_traffic_shape(), nullptr);
}

TEST(TrafficShapeStore, RecordLayerReadsTheInstalledUpSizes) {
  Json shaped = profile_json("shaped");
  shaped["shape"] = {{"up", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}}, {"down", {2000}}};
  ASSERT_TRUE(load_profile_pools(shaped.dump()));
  auto up = quvo::read_up_sizes();
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(*up, std::vector<uint16_t>(8, 1000));
  // Connections made now get shaped ladders: the only anchor, 1000, is a rung
  // of each (a random ladder rarely hits it even once).
  for (int i = 0; i < 5; ++i) {
    auto ladder = quvo::new_size_ladder();
    EXPECT_NE(std::find(ladder.begin(), ladder.end(), 1000u), ladder.end());
  }

  ASSERT_TRUE(load_profile_pools(std::nullopt));
  EXPECT_EQ(quvo::read_up_sizes(), nullptr);
  EXPECT_EQ(up->size(), 8u);  // the list handed out earlier stays valid
}

TEST(CompileHelloTemplate, AlpsCodepointRule) {
  struct Case {
    const char* order_entry;
    std::optional<uint16_t> explicit_codepoint;
    uint16_t expected;
  } cases[] = {
      {"alps", std::nullopt, 0x44cd},
      {"0x4469", std::nullopt, 0x4469},
      {"alps", 0x1234, 0x1234},
      {"0x4469", 0x1234, 0x1234},
  };
  for (const auto& c : cases) {
    Json j = profile_json("p");
    j["extension_order"].push_back(c.order_entry);
    j["alps_protocols"] = {"h2"};
    if (c.explicit_codepoint) j["alps_codepoint"] = *c.explicit_codepoint;
    auto t = compile_hello_template(spec_of(j), {});
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->alps_codepoint, c.expected) << c.order_entry;
    EXPECT_EQ(t->extension_order.back(), 0x44cd) << c.order_entry;
  }
}

TEST(CompileHelloTemplate, GreaseFlagAndRawOrder) {
  Json j = profile_json("p");
  auto plain = compile_hello_template(spec_of(j), {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_grease);
  j["extension_order"].push_back("grease_last");
  auto slotted = compile_hello_template(spec_of(j), {});
  ASSERT_TRUE(slotted);
  EXPECT_TRUE(slotted->has_grease);

  j["raw_extensions"] = {{"0xffce", "01"}, {"28", "02"}, {"0x001c", "03"}};
  j["extension_order"].push_back("0xffce");
  j["extension_order"].push_back("0x001c");
  auto raw = compile_hello_template(spec_of(j), {});
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(raw->raw_extensions,
            (std::vector<RawExtension>{{0x001c, {0x03}}, {0xffce, {0x01}}, {0x001c, {0x02}}}));

  j["versions"] = {"0x0303"};
  auto refused = compile_hello_template(spec_of(j), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "profile rejected: versions must contain 0x0304 (TLS 1.3)");
}

}  // namespace
}  // namespace qv::tls
