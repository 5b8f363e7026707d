// The TUN read path's splitter: one frame as the kernel hands it over (the
// virtio-net header, then a packet of up to 64 KiB). Whatever it accepts must
// come out as whole packets with verified TCP checksums, and merging those
// for the write path and splitting again must give the same packets.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "netstack/wire/checksum.h"
#include "platform/tun/offload.h"

using namespace qv::platform::tun::offload;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tun_split: %s\n", what);
  std::abort();
}

// The TCP checksum of a split segment verifies.
bool tcp_ok(const std::vector<uint8_t>& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ihl = v6 ? 40 : size_t(p[0] & 0x0F) * 4;
  const auto tcp = std::span(p).subspan(ihl);
  const uint16_t addrs =
      v6 ? vastrel::internet_checksum(std::span(p).subspan(8, 32)) : vastrel::internet_checksum(std::span(p).subspan(12, 8));
  const uint32_t len = uint32_t(tcp.size());
  const uint16_t pseudo = vastrel::checksum_combine({addrs, 6, uint16_t(len >> 16), uint16_t(len)});
  return vastrel::checksum_combine({pseudo, vastrel::internet_checksum(tcp)}) == 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kReadBufferSize) return 0;
  std::vector<std::vector<uint8_t>> pkts;
  auto n = split_frame({data, size}, pkts);
  if (!n) {
    if (!pkts.empty()) fail("an error appended packets");
    return 0;
  }
  if (*n != pkts.size() || pkts.empty()) fail("count");
  const bool gso = size >= kVnetHdrLen && (data[1] & ~kGsoEcn) != kGsoNone;
  for (const auto& p : pkts) {
    if (p.empty() || p.size() > kMaxReadPacket) fail("packet size");
    if (gso && !tcp_ok(p)) fail("TCP checksum of a segment");
  }
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  std::vector<FrameWrite> writes;
  plan_writes(spans, 0, writes);
  std::vector<std::vector<uint8_t>> again;
  for (const auto& w : writes) {
    const auto frame = w.flatten();
    if (frame.size() > kMaxPacket + kVnetHdrLen) fail("merged frame size");
    if (!split_frame(frame, again)) fail("a merged frame does not split");
  }
  if (again != pkts) fail("split, merged and split again differs");

  // Kept whole, a super-packet carries the same stream bytes in one packet
  // (an IPv4 one too long for its length field is split as before).
  std::vector<std::vector<uint8_t>> whole;
  if (!split_frame({data, size}, whole, nullptr, TcpGso::Whole)) fail("whole refused what split took");
  // Within 64 KiB: the same, or split as before when that is too long.
  std::vector<std::vector<uint8_t>> within;
  if (!split_frame({data, size}, within, nullptr, TcpGso::WholeWithin64K)) fail("within 64 KiB refused");
  for (const auto& p : within)
    if (gso && p.size() > kMaxPacket) fail("a packet past 64 KiB");
  if (within != whole && within != pkts) fail("within 64 KiB is neither whole nor split");
  if (!gso) {
    if (whole != pkts) fail("whole changed a plain packet");
    return 0;
  }
  if (whole.size() != 1) {
    if (whole != pkts) fail("a super-packet not kept whole is not split the same");
    return 0;
  }
  if (!tcp_ok(whole[0])) fail("TCP checksum of a whole super-packet");
  auto payload = [](const std::vector<uint8_t>& p) {
    const size_t ihl = (p[0] >> 4) == 6 ? 40 : size_t(p[0] & 0x0F) * 4;
    return std::span(p).subspan(ihl + size_t(p[ihl + 12] >> 4) * 4);
  };
  std::vector<uint8_t> stream;
  for (const auto& p : pkts) {
    const auto b = payload(p);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  const auto w = payload(whole[0]);
  if (!std::equal(w.begin(), w.end(), stream.begin(), stream.end())) fail("whole payload differs from the segments'");
  return 0;
}
