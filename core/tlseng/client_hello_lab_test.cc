// Lab check: Wireshark's dissector reads our ClientHellos as well-formed TLS.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/pcap.h"
#include "core/tlseng/builtin_profiles.h"
#include "core/tlseng/client_hello.h"
#include "core/tlseng/hello_parser_test_util.h"

namespace qv::tls {
namespace {

namespace fs = std::filesystem;

using qv::testing::find_tshark;
using qv::testing::run_command;
using qv::testing::split;

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

TEST(ClientHelloLab, WiresharkDecodesEveryBuiltinHello) {
  auto tshark = find_tshark();
  if (!tshark) GTEST_SKIP() << "tshark is not installed";
  const fs::path dir = fs::temp_directory_path() / ("qv_tlseng_lab_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<std::pair<std::string, HelloTemplate>> templates;
  for (const char* name : {"chrome_148", "brave_capture", "edge_capture", "firefox79_capture"}) {
    auto spec = parse_profile_json(Json::parse(*builtin_profile_text(name)));
    ASSERT_TRUE(spec);
    auto t = compile_hello_template(*spec, {});
    ASSERT_TRUE(t);
    templates.emplace_back(name, *t);
  }
  templates.emplace_back("default", *default_hello_template());
  HelloTemplate padded = *default_hello_template();
  padded.target_padding_len = 2200;
  padded.extension_order.insert(padded.extension_order.end() - 1, 0x0015);
  templates.emplace_back("default padded", padded);

  std::array<uint8_t, 32> key{}, random{}, session_id{};
  key.fill(0x42);
  random.fill(0x17);
  session_id.fill(0x99);
  for (const auto& [name, tmpl] : templates) {
    SCOPED_TRACE(name);
    const auto msg = build_client_hello(tmpl, "lab.example.net", key, random, session_id);
    auto parsed = testing::parse_client_hello(msg);
    ASSERT_TRUE(parsed);

    std::vector<uint8_t> record{22};
    put16(record, tmpl.record_layer_version);
    put16(record, static_cast<uint16_t>(msg.size()));
    record.insert(record.end(), msg.begin(), msg.end());
    const fs::path file = dir / "hello.pcap";
    {
      auto bytes = qv::testing::pcap_file(qv::testing::PcapTransport::Tcp, {record});
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    const std::string fields = run_command(*tshark + " -n -r " + file.string() +
                                   " -d tcp.port==443,tls -T fields -E separator='|' -E occurrence=a -E aggregator=','"
                                   " -e tls.record.content_type -e tls.handshake.type -e tls.handshake.length"
                                   " -e tls.handshake.extension.type -e tls.handshake.extensions_server_name"
                                   " -e tls.handshake.extensions_key_share_group -e tls.handshake.ciphersuite"
                                   " -e _ws.malformed -e _ws.expert.severity 2>/dev/null");
    auto cols = split(fields.substr(0, fields.find('\n')), '|');
    ASSERT_GE(cols.size(), 7u) << fields;
    EXPECT_EQ(cols[0], "22") << fields;
    EXPECT_EQ(cols[1], "1") << fields;
    EXPECT_EQ(cols[2], std::to_string(msg.size() - 4));
    std::vector<std::string> want_types;
    for (uint16_t t : parsed->types()) want_types.push_back(std::to_string(t));
    EXPECT_EQ(split(cols[3], ','), want_types) << fields;
    if (parsed->find(0x0000)) {
      EXPECT_EQ(cols[4], "lab.example.net");
    } else {
      EXPECT_EQ(cols[4], "");
    }
    std::vector<std::string> groups = split(cols[5], ',');
    ASSERT_FALSE(groups.empty()) << fields;
    EXPECT_EQ(groups.back(), "29") << fields;  // x25519 is the last share
    EXPECT_EQ(split(cols[6], ',').size(), parsed->suites.size()) << fields;
    for (size_t i = 7; i < cols.size(); ++i) EXPECT_EQ(cols[i], "") << "column " << i << ": " << fields;

    const std::string verbose = run_command(*tshark + " -n -r " + file.string() + " -d tcp.port==443,tls -V 2>/dev/null");
    EXPECT_NE(verbose.find("Handshake Type: Client Hello (1)"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::tls
