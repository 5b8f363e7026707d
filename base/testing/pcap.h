#pragma once
// Lab helpers for checks that let Wireshark's dissectors read our bytes: a
// classic pcap file of Ethernet/IPv4 frames from 10.0.0.1:50000 to
// 10.0.0.2:443, tshark's location, and running it. Nothing is sent.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qv::testing {

inline std::optional<std::string> find_tshark() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/tshark";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

namespace pcap_detail {
inline void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
inline void put32(std::vector<uint8_t>& o, uint32_t v) {
  put16(o, static_cast<uint16_t>(v >> 16));
  put16(o, static_cast<uint16_t>(v));
}
inline void put32le(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put16le(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
inline uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
}  // namespace pcap_detail

enum class PcapTransport : uint8_t { Udp = 17, Tcp = 6 };

// One frame per payload; TCP segments carry PSH+ACK with seq and ack 1, UDP
// datagrams no checksum (the dissectors do not verify either by default).
inline std::vector<uint8_t> pcap_file(PcapTransport transport, const std::vector<std::vector<uint8_t>>& payloads) {
  using namespace pcap_detail;
  const bool tcp = transport == PcapTransport::Tcp;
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
    for (int i = 0; i < 6; ++i) frame.push_back(0x02);  // destination MAC
    for (int i = 0; i < 6; ++i) frame.push_back(0x04);  // source MAC
    put16(frame, 0x0800);
    const size_t ip_start = frame.size();
    const size_t l4_len = (tcp ? 20 : 8) + payload.size();
    frame.push_back(0x45);
    frame.push_back(0);
    put16(frame, static_cast<uint16_t>(20 + l4_len));
    put16(frame, 1);       // id
    put16(frame, 0x4000);  // don't fragment
    frame.push_back(64);
    frame.push_back(static_cast<uint8_t>(transport));
    put16(frame, 0);
    put32(frame, 0x0a000001);
    put32(frame, 0x0a000002);
    const uint16_t csum = ip_checksum(frame.data() + ip_start, 20);
    frame[ip_start + 10] = static_cast<uint8_t>(csum >> 8);
    frame[ip_start + 11] = static_cast<uint8_t>(csum);
    put16(frame, 50000);
    put16(frame, 443);
    if (tcp) {
      put32(frame, 1);  // seq
      put32(frame, 1);  // ack
      frame.push_back(0x50);
      frame.push_back(0x18);  // PSH, ACK
      put16(frame, 65535);
      put16(frame, 0);  // checksum
      put16(frame, 0);  // urgent pointer
    } else {
      put16(frame, static_cast<uint16_t>(l4_len));
      put16(frame, 0);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    put32le(file, 1700000000);
    put32le(file, usec += 100);
    put32le(file, static_cast<uint32_t>(frame.size()));
    put32le(file, static_cast<uint32_t>(frame.size()));
    file.insert(file.end(), frame.begin(), frame.end());
  }
  return file;
}

// Standard output of a shell command line the test itself composed.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

}  // namespace qv::testing
