#include "core/tlseng/profile_spec.h"

#include <gtest/gtest.h>

#include "core/tlseng/hello_template.h"

namespace qv::tls {
namespace {

std::string read_error(const Json& v) {
  auto r = parse_profile_json(v);
  return r ? std::string("<ok>") : r.error();
}

Json minimal_profile() {
  return Json::parse(R"({
    "name": "t", "record_layer_version": "0x0303", "cipher_suites": ["0x1301"],
    "groups": ["0x001d"], "signatures": ["0x0403"], "versions": ["0x0304"],
    "extension_order": ["key_share", "supported_groups", "supported_versions"]})");
}

TEST(CodepointReader, AcceptedForms) {
  for (const char* text :
       {R"(771)", R"("0X0303")", R"("  771 ")", R"("0x303")", R"("0x0000303")", "\"\u00a0771\u3000\""}) {
    auto r = read_codepoint(Json::parse(text));
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, 0x0303) << text;
  }
}

TEST(CodepointReader, Failures) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"("0x10000")", R"(bad number "0x10000")"},
      {R"("65536")", R"(bad number "65536")"},
      {R"("0x")", R"(bad number "0x")"},
      {R"("12a")", R"(bad number "12a")"},
      {R"("tab\there")", R"(bad number "tab\there")"},
      {R"(70000)", "70000 does not fit in 16 bits"},
      {R"(-1)", "data did not match any variant of untagged enum Raw"},
      {R"(true)", "data did not match any variant of untagged enum Raw"},
      {R"(3.0)", "data did not match any variant of untagged enum Raw"},
      {R"(null)", "data did not match any variant of untagged enum Raw"},
      {R"([1])", "data did not match any variant of untagged enum Raw"},
      {R"(-0)", "data did not match any variant of untagged enum Raw"},
  };
  for (const auto& c : cases) {
    auto v = parse_profile_text(c.json);
    ASSERT_TRUE(v) << c.json;
    auto r = read_codepoint(*v);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(ExtensionOrderReader, NamesCodesAndNumbers) {
  auto r = read_extension_order(Json::parse(
      "[\"Key_Share\", \"  ALPN \", \"0x0039\", 21, \"grease_first\", \"ALPS\", \"65281\", \"\u3000sct\u00a0\"]"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<uint16_t>{0x0033, 0x0010, 0x0039, 0x0015, 0x0a0a, 0x44cd, 0xff01, 0x0012}));
  auto negative_zero = read_extension_order(*parse_profile_text("[-0]"));
  ASSERT_FALSE(negative_zero);
  EXPECT_EQ(negative_zero.error(), "data did not match any variant of untagged enum Raw");
}

TEST(ExtensionOrderReader, UnknownNameListsAllTwenty) {
  auto r = read_extension_order(Json::parse(R"(["server_name", "foo"])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "unknown extension \"foo\" (use a number, \"0x\u2026\" or one of: grease_first, grease_last, server_name, "
            "status_request, supported_groups, ec_point_formats, signature_algorithms, alpn, sct, padding, "
            "extended_master_secret, compress_certificate, delegated_credential, session_ticket, supported_versions, "
            "psk_key_exchange_modes, key_share, alps, ech, renegotiation_info)");
  auto big = read_extension_order(Json::parse(R"([70000])"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "70000 does not fit in 16 bits");
}

TEST(HexReader, DecodeHex0x) {
  EXPECT_EQ(decode_hex_0x("0x0x4064"), (std::vector<uint8_t>{0x40, 0x64}));
  EXPECT_EQ(decode_hex_0x("  4064 \n"), (std::vector<uint8_t>{0x40, 0x64}));
  EXPECT_EQ(decode_hex_0x("\u00a00x4064\u3000"), (std::vector<uint8_t>{0x40, 0x64}));
  EXPECT_EQ(decode_hex_0x("AbCd"), (std::vector<uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(decode_hex_0x(""), std::vector<uint8_t>{});
  EXPECT_FALSE(decode_hex_0x("0X4064"));
  EXPECT_FALSE(decode_hex_0x("406"));
  EXPECT_FALSE(decode_hex_0x("40 64"));
  EXPECT_FALSE(decode_hex_0x("zz"));
}

TEST(HexReader, RawBodiesTakeNoPrefix) {
  auto p = parse_profile_json(minimal_profile());
  ASSERT_TRUE(p);
  p->raw_extensions = {{"0x001c", "0x4001"}};
  auto raw = compile_raw_extensions(*p);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "raw_extensions[0x001c]: expected an even-length hex string");
  p->raw_extensions = {{"0x001c", " 4001 "}};
  raw = compile_raw_extensions(*p);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->at(0), (RawExtension{0x001c, {0x40, 0x01}}));
}

TEST(ProfileReader, DefaultsAndNulls) {
  Json j = minimal_profile();
  j["quic"] = nullptr;
  j["shape"] = nullptr;
  j["meta"] = nullptr;
  j["has_grease"] = nullptr;
  j["alps_codepoint"] = nullptr;
  auto p = parse_profile_json(j);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->schema, 1u);
  EXPECT_FALSE(p->quic);
  EXPECT_FALSE(p->shape);
  EXPECT_FALSE(p->meta);
  EXPECT_FALSE(p->has_grease);
  EXPECT_FALSE(p->alps_codepoint);
  EXPECT_FALSE(p->shuffle_extensions);
  EXPECT_EQ(p->target_padding_len, 0);
  EXPECT_TRUE(p->alpn.empty());
  EXPECT_EQ(p->record_layer_version, 0x0303);

  j["shape"] = Json::object();
  j["has_grease"] = false;
  j["meta"] = {{"quic_pool_container", false}};
  p = parse_profile_json(j);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->shape);
  EXPECT_TRUE(p->shape->up.empty());
  EXPECT_TRUE(p->shape->down.empty());
  EXPECT_EQ(p->has_grease, std::optional<bool>(false));
  ASSERT_TRUE(p->meta);
}

TEST(ProfileReader, FieldFailures) {
  const std::string all_keys =
      "one of `schema`, `name`, `record_layer_version`, `cipher_suites`, `groups`, `signatures`, `delegated_signatures`, "
      "`versions`, `alpn`, `alps_protocols`, `alps_codepoint`, `extension_order`, `has_grease`, `shuffle_extensions`, "
      "`target_padding_len`, `ech_payload_lengths`, `compress_cert_algs`, `psk_modes`, `ec_point_formats`, "
      "`raw_extensions`, `quic`, `shape`, `meta`";
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string error;
  } cases[] = {
      {"unknown key", [](Json& j) { j["bogus"] = 1; }, "unknown field `bogus`, expected " + all_keys},
      {"keys are case-sensitive", [](Json& j) { j["Name"] = "x"; }, "unknown field `Name`, expected " + all_keys},
      {"missing name", [](Json& j) { j.erase("name"); }, "missing field `name`"},
      {"first missing in table order", [](Json& j) { j.erase("versions"); j.erase("groups"); }, "missing field `groups`"},
      {"unknown key beats missing key", [](Json& j) { j.erase("name"); j["zzz"] = 1; }, "unknown field `zzz`, expected " + all_keys},
      {"shape UP", [](Json& j) { j["shape"] = {{"up", Json::array()}, {"UP", Json::array()}}; },
       "unknown field `UP`, expected `up` or `down`"},
      {"key-text order decides", [](Json& j) { j["alpn"] = 5; j["zzz"] = 1; }, "invalid type: integer `5`, expected a sequence"},
      {"schema range", [](Json& j) { j["schema"] = 4294967296ull; }, "invalid value: integer `4294967296`, expected u32"},
      {"psk mode range", [](Json& j) { j["psk_modes"] = {256}; }, "invalid value: integer `256`, expected u8"},
      {"padding negative", [](Json& j) { j["target_padding_len"] = -1; }, "invalid value: integer `-1`, expected u16"},
      {"has_grease text", [](Json& j) { j["has_grease"] = "true"; }, "invalid type: string \"true\", expected a boolean"},
      {"raw body not text", [](Json& j) { j["raw_extensions"] = {{"0x001c", 5}}; }, "invalid type: integer `5`, expected a string"},
      {"profile not object", [](Json& j) { j = "x"; }, "invalid type: string \"x\", expected struct ProfileSpec"},
      {"tp kind", [](Json& j) { j["quic"] = Json::parse(R"({"initial_packets":[], "transport_params":[{"id":1,"kind":"bogus"}]})"); },
       "unknown variant `bogus`, expected one of `fixed`, `scid`, `grease`, `version_information`"},
      {"tp id text", [](Json& j) { j["quic"] = Json::parse(R"({"initial_packets":[], "transport_params":[{"id":"0xq"}]})"); },
       R"(bad number "0xq")"},
      {"tp id negative", [](Json& j) { j["quic"] = Json::parse(R"({"initial_packets":[], "transport_params":[{"id":-5}]})"); },
       "data did not match any variant of untagged enum Raw"},
      {"quic missing hello", [](Json& j) { j["quic"] = Json::parse(R"({"initial_packets":[]})"); }, "missing field `hello`"},
  };
  for (auto& c : cases) {
    Json j = minimal_profile();
    c.edit(j);
    EXPECT_EQ(read_error(j), c.error) << c.what;
  }
}

TEST(ProfileReader, TransportParameterForms) {
  Json j = minimal_profile();
  j["quic"] = Json::parse(R"({"hello": {"name":"q","record_layer_version":771,"cipher_suites":[4865],"groups":[29],
      "signatures":[1027],"versions":[772],"extension_order":[]},
      "initial_packets": [[1000, 1250], {"crypto": 5, "datagram": 1200, "pn_len": null}],
      "transport_params": [{"id": "0x0004"}, {"id": " 32 ", "value": "0x40", "kind": "grease"}, [15, "", "scid"]]})");
  auto p = parse_profile_json(j);
  ASSERT_TRUE(p) << p.error();
  const QuicSpec& q = *p->quic;
  EXPECT_EQ(q.pn_len, 4);
  ASSERT_EQ(q.transport_params.size(), 3u);
  EXPECT_EQ(q.transport_params[0].id, 4u);
  EXPECT_EQ(q.transport_params[0].value, "");
  EXPECT_EQ(q.transport_params[0].kind, TpKind::Fixed);
  EXPECT_EQ(q.transport_params[1].id, 32u);
  EXPECT_EQ(q.transport_params[1].kind, TpKind::Grease);
  EXPECT_EQ(q.transport_params[2].kind, TpKind::Scid);
  ASSERT_EQ(q.initial_packets.size(), 2u);
  EXPECT_EQ(q.initial_packets[0].datagram, 1250);
  EXPECT_FALSE(q.initial_packets[0].pn_len);
  EXPECT_FALSE(q.initial_packets[1].pn_len);
  EXPECT_EQ(q.hello->name, "q");

  auto tp_only_value = read_error(Json::parse(R"({"name":"t","record_layer_version":1,"cipher_suites":[],"groups":[],
      "signatures":[],"versions":[],"extension_order":[],
      "quic":{"hello":{"name":"q","record_layer_version":1,"cipher_suites":[],"groups":[],"signatures":[],"versions":[],
      "extension_order":[]},"initial_packets":[],"transport_params":[{"value":"40"}]}})"));
  EXPECT_EQ(tp_only_value, "missing field `id`");
}

TEST(ProfileReader, PositionalForms) {
  Json arr = Json::parse(R"(["1", "t", "0x0303", ["0x1301"], ["0x001d"], ["0x0403"], [], ["0x0304"], ["h2"], [], null,
                               ["key_share", "supported_groups", "supported_versions"]])");
  // "1" is no u32: the first position must be an integer.
  EXPECT_EQ(read_error(arr), "invalid type: string \"1\", expected u32");
  arr[0] = 1;
  auto p = parse_profile_json(arr);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(p->extension_order.size(), 3u);

  Json short_arr = Json::parse(R"([1, "t", "0x0303"])");
  EXPECT_EQ(read_error(short_arr), "invalid length 3, expected struct ProfileSpec with 23 elements");
  Json full = arr;
  for (Json v : {Json(), Json(false), Json(0), Json::array(), Json::array(), Json::array(), Json::array(), Json::object(),
                 Json(), Json(), Json()}) {
    full.push_back(v);
  }
  ASSERT_EQ(full.size(), 23u);
  EXPECT_EQ(read_error(full), "<ok>");
  full.push_back(Json());
  EXPECT_EQ(read_error(full), "invalid length 24, expected fewer elements in array");

  Json with_packets = minimal_profile();
  with_packets["quic"] = Json::parse(R"({"hello": [1, "q", 771, [], [], [], [], [], [], [], null, []], "initial_packets": [[1000]]})");
  EXPECT_EQ(read_error(with_packets), "invalid length 1, expected struct PacketSpec with 3 elements");
  with_packets["quic"]["initial_packets"] = Json::parse(R"([[1000, 1250]])");
  with_packets["quic"]["transport_params"] = Json::parse(R"([[]])");
  EXPECT_EQ(read_error(with_packets), "invalid length 0, expected struct TpSpec with 3 elements");
}

TEST(ProfileReader, DuplicateKeyTakesLastValue) {
  Json j = Json::parse(R"({"name": "first", "name": "second", "record_layer_version": 771, "cipher_suites": [],
                           "groups": [], "signatures": [], "versions": [], "extension_order": []})");
  auto p = parse_profile_json(j);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "second");
}

TEST(PoolReader, StopsAtFirstFailingElement) {
  Json ok = minimal_profile();
  Json bad = minimal_profile();
  bad.erase("name");
  Json pool = Json::array({ok, ok, bad, Json(5)});
  PoolReader reader(pool);
  int read = 0;
  while (reader.next_pool_profile()) ++read;
  EXPECT_EQ(read, 2);
  ASSERT_TRUE(reader.failure());
  EXPECT_EQ(*reader.failure(), "profile #2: missing field `name`");
  EXPECT_FALSE(reader.next_pool_profile());
}

}  // namespace
}  // namespace qv::tls
