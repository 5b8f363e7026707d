// Lab check: Wireshark's dissector reads our Initials as QUIC version 1
// Initial packets, decrypts them with the keys of their DCID and finds the
// ClientHello with its server name. It reads a capture file the test writes;
// nothing is sent.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/quiceng/initial.h"
#include "core/tlseng/builtin_profiles.h"
#include "core/tlseng/profile_pools.h"

namespace qv::quic {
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

// Ethernet/IPv4/UDP frames from 10.0.0.1:50000 to 10.0.0.2:443, one per
// datagram, as a classic pcap file.
std::vector<uint8_t> pcap_with_udp_payloads(const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<uint8_t> file;
  put32le(file, 0xa1b2c3d4);
  put16le(file, 2);
  put16le(file, 4);
  put32le(file, 0);
  put32le(file, 0);
  put32le(file, 65535);
  put32le(file, 1);  // Ethernet
  uint32_t usec = 0;
  for (const auto& payload : payloads) {
    std::vector<uint8_t> frame;
    for (int i = 0; i < 6; ++i) frame.push_back(0x02);
    for (int i = 0; i < 6; ++i) frame.push_back(0x04);
    put16(frame, 0x0800);
    const size_t ip_start = frame.size();
    frame.push_back(0x45);
    frame.push_back(0);
    put16(frame, static_cast<uint16_t>(20 + 8 + payload.size()));
    put16(frame, 1);
    put16(frame, 0x4000);
    frame.push_back(64);
    frame.push_back(17);
    put16(frame, 0);
    put32(frame, 0x0a000001);
    put32(frame, 0x0a000002);
    const uint16_t csum = ip_checksum(frame.data() + ip_start, 20);
    frame[ip_start + 10] = static_cast<uint8_t>(csum >> 8);
    frame[ip_start + 11] = static_cast<uint8_t>(csum);
    put16(frame, 50000);
    put16(frame, 443);
    put16(frame, static_cast<uint16_t>(8 + payload.size()));
    put16(frame, 0);  // no UDP checksum
    frame.insert(frame.end(), payload.begin(), payload.end());
    put32le(file, 1700000000);
    put32le(file, usec += 100);
    put32le(file, static_cast<uint32_t>(frame.size()));
    put32le(file, static_cast<uint32_t>(frame.size()));
    file.insert(file.end(), frame.begin(), frame.end());
  }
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

TEST(QuicInitialLab, WiresharkDecodesOurInitials) {
  auto tshark = find_tshark();
  if (!tshark) GTEST_SKIP() << "tshark is not installed";
  const fs::path dir = fs::temp_directory_path() / ("qv_quiceng_lab_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  auto spec = tls::parse_profile_json(tls::Json::parse(*tls::builtin_profile_text("chrome_148")));
  ASSERT_TRUE(spec);
  auto chrome = tls::compile_quic_template(*spec->quic);
  ASSERT_TRUE(chrome);
  tls::QuicTemplate unscrambled = *chrome;
  unscrambled.scramble_frames = false;
  unscrambled.scid_len = 8;
  struct Case {
    const char* name;
    const tls::QuicTemplate* tmpl;
  };
  const std::array<uint8_t, 8> dcid = {0x51, 0x7e, 0x0d, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (const Case& c : {Case{"built-in hello", nullptr}, Case{"chrome_148", &*chrome}, Case{"unscrambled, scid", &unscrambled}}) {
    SCOPED_TRACE(c.name);
    const auto built = build_initials_from_template(c.tmpl, dcid, "lab.example.net");
    const fs::path pcap = dir / "initials.pcap";
    {
      const auto bytes = pcap_with_udp_payloads(built.datagrams);
      std::ofstream f(pcap, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string out = run(*tshark + " -r " + pcap.string() +
                                " -d udp.port==443,quic -T fields -E separator='|' -e quic.version"
                                " -e quic.long.packet_type -e quic.dcid -e quic.decryption_failed"
                                " -e tls.handshake.extensions_server_name 2>/dev/null");
    const auto lines = split(out, '\n');
    ASSERT_EQ(lines.size(), built.datagrams.size()) << out;
    bool saw_name = false;
    for (const auto& line : lines) {
      const auto f = split(line, '|');
      ASSERT_GE(f.size(), 4u) << line;
      EXPECT_EQ(f[0], "0x00000001") << line;
      EXPECT_EQ(f[1], "0") << line;  // Initial
      EXPECT_EQ(f[2], "517e0d1122334455") << line;
      EXPECT_TRUE(f[3].empty()) << "decryption failed: " << line;
      if (f.size() > 4 && f[4] == "lab.example.net") saw_name = true;
    }
    EXPECT_TRUE(saw_name) << out;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::quic
