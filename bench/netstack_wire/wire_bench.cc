// Checksum throughput and parse+emit of a 1,380-byte TCP segment, each
// reported as a cost ratio to a plain memcpy of the same bytes measured in the
// same benchmark (counter "x_memcpy": time of the operation / time of the
// memcpy; 1.0 would be as cheap as copying the bytes once).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "netstack/wire/ipv4.h"
#include "netstack/wire/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vastrel;

constexpr int kBatch = 64;

// Times `kBatch` runs of `op` and of a memcpy of `bytes` bytes, alternately,
// so both see the same machine state.
template <class Op>
void run_against_memcpy(benchmark::State& state, size_t bytes, Op&& op) {
  std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
  double op_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) op();
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(dst.data(), src.data(), bytes);
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    op_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    copy_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  double runs = double(state.iterations()) * kBatch;
  state.counters["op_ns"] = op_ns / runs;
  state.counters["memcpy_ns"] = copy_ns / runs;
  state.counters["x_memcpy"] = copy_ns > 0 ? op_ns / copy_ns : 0;
  state.counters["op_GBps"] = op_ns > 0 ? double(bytes) * runs / op_ns : 0;
}

void BM_Checksum(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 131 + 7);
  run_against_memcpy(state, n, [&] {
    uint16_t c = internet_checksum(data);
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(BM_Checksum)->Arg(64)->Arg(1380)->Arg(9000)->Arg(65536);

// One IPv4 packet carrying a 1,380-byte TCP segment (20-byte header, 1,360
// payload bytes): verify and parse both headers, then emit the same records
// into a fresh packet buffer (payload copied, both checksums computed).
void BM_TcpSegmentParseEmit(benchmark::State& state) {
  const IpAddress src = IpAddress::parse("10.0.0.2"), dst = IpAddress::parse("203.0.113.9");
  const ChecksumCapabilities caps{};
  std::vector<uint8_t> payload(1360);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  TcpRepr tcp;
  tcp.src_port = 443;
  tcp.dst_port = 50000;
  tcp.control = TcpControl::Psh;
  tcp.seq_number = SeqNumber(123456);
  tcp.ack_number = SeqNumber(654321);
  tcp.window_len = 5360;
  tcp.payload = payload;
  Ipv4Repr ip{src.v4(), dst.v4(), IpProtocol::Tcp, tcp.buffer_len(), 64};
  std::vector<uint8_t> in(20 + tcp.buffer_len()), out(in.size());
  emit_ipv4_header(ip, in, caps);
  tcp.emit(std::span(in).subspan(20), src, dst, caps);
  if (tcp.buffer_len() != 1380) state.SkipWithError("segment is not 1,380 bytes");

  run_against_memcpy(state, in.size(), [&] {
    auto pkt = Ipv4Packet::new_checked(in);
    auto ip_repr = Ipv4Repr::parse(*pkt, caps);
    auto seg = TcpPacket::new_checked(pkt->payload());
    auto tcp_repr = TcpRepr::parse(*seg, src, dst, caps);
    if (!ip_repr || !tcp_repr) std::abort();
    emit_ipv4_header(*ip_repr, out, caps);
    tcp_repr->emit(std::span(out).subspan(20), src, dst, caps);
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_TcpSegmentParseEmit);

}  // namespace
