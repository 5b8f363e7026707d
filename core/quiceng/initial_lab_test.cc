// Lab check: Wireshark's dissector reads our Initials as QUIC version 1
// Initial packets, decrypts them with the keys of their DCID and finds the
// ClientHello with its server name. It reads a capture file the test writes;
// nothing is sent.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/pcap.h"
#include "core/quiceng/initial.h"
#include "core/tlseng/builtin_profiles.h"
#include "core/tlseng/profile_pools.h"

namespace qv::quic {
namespace {

namespace fs = std::filesystem;

using qv::testing::find_tshark;
using qv::testing::run_command;
using qv::testing::split;

// Runs three templates through the same capture and decode steps, so the built-in, scrambled and
// unscrambled paths are all judged by an independent decoder.
TEST(QuicInitialLab, WiresharkDecodesOurInitials) {
  auto tshark = find_tshark();
  if (!tshark) GTEST_SKIP() << "tshark is not installed";
  // The process id in the name keeps concurrent runs from overwriting each other's capture.
  const fs::path dir = fs::temp_directory_path() / ("qv_quiceng_lab_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  auto spec = tls::parse_profile_json(tls::Json::parse(*tls::builtin_profile_text("chrome_148")));
  ASSERT_TRUE(spec);
  auto chrome = tls::compile_quic_template(*spec->quic);
  ASSERT_TRUE(chrome);
  // A modified copy reaches plan_unscrambled and puts a non-empty SCID in the header, whatever the
  // profile itself asks for.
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
      const auto bytes = qv::testing::pcap_file(qv::testing::PcapTransport::Udp, built.datagrams);
      std::ofstream f(pcap, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Forces UDP port 443 to be decoded as QUIC and prints one line per packet, with fields
    // separated by '|' in the order of the -e options.
    const std::string out = run_command(*tshark + " -r " + pcap.string() +
                                " -d udp.port==443,quic -T fields -E separator='|' -e quic.version"
                                " -e quic.long.packet_type -e quic.dcid -e quic.decryption_failed"
                                " -e tls.handshake.extensions_server_name 2>/dev/null");
    const auto lines = split(out, '\n');
    ASSERT_EQ(lines.size(), built.datagrams.size()) << out;
    // The hello can span several packets, so the server name needs to appear on only one of the
    // lines.
    bool saw_name = false;
    for (const auto& line : lines) {
      const auto f = split(line, '|');
      ASSERT_GE(f.size(), 4u) << line;
      EXPECT_EQ(f[0], "0x00000001") << line;
      EXPECT_EQ(f[1], "0") << line;  // Initial
      EXPECT_EQ(f[2], "517e0d1122334455") << line;
      // tshark leaves this field empty when decryption did not fail.
      EXPECT_TRUE(f[3].empty()) << "decryption failed: " << line;
      if (f.size() > 4 && f[4] == "lab.example.net") saw_name = true;
    }
    EXPECT_TRUE(saw_name) << out;
  }
  // A failed ASSERT returns from the test before this point, so the directory and its last capture
  // then remain on disk.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::quic
