// Lab check: Wireshark's dissector reads our ClientHellos as well-formed TLS.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/tlseng/builtin_profiles.h"
#include "core/tlseng/client_hello.h"
#include "core/tlseng/hello_parser_test_util.h"

namespace qv::tls {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> find_tshark() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/tshark";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  put16(o, static_cast<uint16_t>(v >> 16));
  put16(o, static_cast<uint16_t>(v));
}
void put32le(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16le(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}

uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One Ethernet/IPv4/TCP frame from 10.0.0.1:50000 to 10.0.0.2:443 carrying
// `payload`, as a classic pcap file.
std::vector<uint8_t> pcap_with_tcp_payload(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame;
  for (int i = 0; i < 6; ++i) frame.push_back(0x02);  // destination MAC
  for (int i = 0; i < 6; ++i) frame.push_back(0x04);  // source MAC
  put16(frame, 0x0800);
  const size_t ip_start = frame.size();
  frame.push_back(0x45);
  frame.push_back(0);
  put16(frame, static_cast<uint16_t>(20 + 20 + payload.size()));
  put16(frame, 1);       // id
  put16(frame, 0x4000);  // don't fragment
  frame.push_back(64);
  frame.push_back(6);
  put16(frame, 0);
  put32(frame, 0x0a000001);
  put32(frame, 0x0a000002);
  const uint16_t csum = ip_checksum(frame.data() + ip_start, 20);
  frame[ip_start + 10] = static_cast<uint8_t>(csum >> 8);
  frame[ip_start + 11] = static_cast<uint8_t>(csum);
  put16(frame, 50000);
  put16(frame, 443);
  put32(frame, 1);  // seq
  put32(frame, 1);  // ack
  frame.push_back(0x50);
  frame.push_back(0x18);  // PSH, ACK
  put16(frame, 65535);
  put16(frame, 0);  // checksum (not verified by the dissector by default)
  put16(frame, 0);
  frame.insert(frame.end(), payload.begin(), payload.end());

  std::vector<uint8_t> file;
  put32le(file, 0xa1b2c3d4);
  put16le(file, 2);
  put16le(file, 4);
  put32le(file, 0);
  put32le(file, 0);
  put32le(file, 65535);
  put32le(file, 1);  // Ethernet
  put32le(file, 1700000000);
  put32le(file, 0);
  put32le(file, static_cast<uint32_t>(frame.size()));
  put32le(file, static_cast<uint32_t>(frame.size()));
  file.insert(file.end(), frame.begin(), frame.end());
  return file;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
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
      auto bytes = pcap_with_tcp_payload(record);
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    const std::string fields = run(*tshark + " -n -r " + file.string() +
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

    const std::string verbose = run(*tshark + " -n -r " + file.string() + " -d tcp.port==443,tls -V 2>/dev/null");
    EXPECT_NE(verbose.find("Handshake Type: Client Hello (1)"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::tls
