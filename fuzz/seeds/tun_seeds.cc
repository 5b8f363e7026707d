#include <cstring>

#include "fuzz/seeds.h"
#include "netstack/wire/checksum.h"
#include "platform/tun/offload.h"

namespace qv::fuzz {
namespace {

using namespace qv::platform::tun::offload;

// A run of contiguous TCP segments of one flow, merged by the write path's
// planner into the frames the kernel would hand over.
void merged_runs(Seeds& s, bool v6, size_t payload, size_t count, uint8_t last_flags) {
  const size_t ihl = v6 ? 40 : 20, hlen = ihl + 20;
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> p(hlen + payload, uint8_t(i));
    std::memset(p.data(), 0, hlen);
    if (v6) {
      p[0] = 0x60;
      vastrel::write_u16_be(&p[4], uint16_t(20 + payload));
      p[6] = 6;
      p[7] = 64;
      p[23] = 1;
      p[39] = 2;
    } else {
      p[0] = 0x45;
      vastrel::write_u16_be(&p[2], uint16_t(p.size()));
      p[8] = 64;
      p[9] = 6;
      p[12] = p[16] = 10;
      p[15] = 1;
      p[19] = 2;
    }
    uint8_t* tcp = &p[ihl];
    vastrel::write_u16_be(tcp, 40000);
    vastrel::write_u16_be(tcp + 2, 443);
    vastrel::write_u32_be(tcp + 4, uint32_t(1000 + i * payload));
    tcp[12] = 0x50;
    tcp[13] = uint8_t(0x10 | (i + 1 == count ? last_flags : 0));
    tcp[15] = 0xFF;
    pkts.push_back(std::move(p));
  }
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  std::vector<FrameWrite> writes;
  plan_writes(spans, 0, writes);
  for (const auto& w : writes) s.push_back(w.flatten());
}

RegisterSeeds tun_split("tun_split", [](Seeds& s) {
  merged_runs(s, false, 1000, 5, 0x09);
  merged_runs(s, true, 1200, 3, 0x08);
  merged_runs(s, false, 1448, 45, 0);
  merged_runs(s, true, 100, 1, 0);
  // A UDP datagram with a partial checksum to complete.
  Seed udp(kVnetHdrLen + 28, 0);
  udp[0] = kNeedsCsum;
  udp[6] = 20;  // csum_start, little-endian
  udp[8] = 6;   // csum_offset
  udp[10] = 0x45;
  udp[13] = 28;
  udp[19] = 17;
  udp[35] = 8;
  s.push_back(udp);
});

}  // namespace
}  // namespace qv::fuzz
