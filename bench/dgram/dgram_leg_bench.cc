// UDP-flow datagrams echoed over loopback, in the same run: natively on a
// datagram leg (set up against the UDP responder, raw shape) and as UdpData
// frames on one TCP leg (two Muxers over a loopback leg, the far side echoing
// the stream). Eight datagrams in flight on both paths.
//
// Counters: native_per_s and tcp_per_s (echoed datagrams per second, best of
// the rounds) and native_vs_tcp, their ratio (above 1.0: the datagram leg is
// faster).

#include <benchmark/benchmark.h>

#include <chrono>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/dgram_engine/client.h"
#include "core/net/connection/muxer/streams.h"
#include "testing/legpair/legpair.h"
#include "testing/udp_responder/udp_responder.h"

namespace {

using namespace std::chrono_literals;
using qv::Bytes;
using qv::quvo::FrameType;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 1000;
constexpr size_t kInFlight = 8;
constexpr size_t kPerRound = 4000;

// Echoes `count` datagrams with kInFlight outstanding; the number that came back.
asio::awaitable<size_t> echo_round(qv::net::Muxer m, uint32_t stream, qv::rt::Receiver<Bytes>* rx, size_t count) {
  const Bytes payload(std::vector<uint8_t>(kPayload, 0x42));
  size_t sent = 0, got = 0;
  auto send_one = [&]() -> asio::awaitable<void> {
    auto op = qv::net::send_frame(m, payload, stream, FrameType::UdpData);
    (void)co_await std::move(op);
    ++sent;
  };
  while (sent < kInFlight) co_await send_one();
  while (got < count) {
    auto r = co_await qv::rt::timeout(500ms, rx->recv());
    if (!r || !*r) break;  // a lost datagram ends the round
    ++got;
    if (sent < count) co_await send_one();
  }
  co_return got;
}

double per_second(qv::net::Muxer m, uint32_t stream, qv::rt::Receiver<Bytes>& rx) {
  const auto start = Clock::now();
  const size_t n = qv::rt::block_on(echo_round(m, stream, &rx, kPerRound));
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

qv::crypto::SessionPrk bench_prk() {
  qv::crypto::SessionPrk p;
  p.data_cipher = qv::crypto::DataCipher::Aes128Gcm;
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x51 + i);
  p.prk = qv::crypto::SecretArray<32>(a);
  return p;
}

void BM_UdpFlowNativeVsTcpLeg(benchmark::State& state) {
  qv::net::init_global(qv::net::NetworkConfig{});
  const auto prk = bench_prk();
  qv::testing::UdpResponderOptions only_raw;
  only_raw.quic = false;
  only_raw.webrtc = false;
  qv::testing::UdpResponder responder(prk, only_raw);

  qv::net::MuxerTimings t;
  t.datagram.probe.ping_schedule = {0ms, 30ms, 80ms, 150ms};
  t.datagram.probe.deadline = 300ms;
  qv::net::Muxer native = qv::net::create_muxer("bench-native", t);
  const asio::ip::udp::endpoint server(asio::ip::make_address(responder.address()), responder.port());
  auto name = std::make_shared<const std::string>("bench.example");
  qv::rt::block_on(qv::net::datagram_leg_setup("bench", server, name, prk, native));
  if (!native.udp_leg->load()->has_value()) {
    state.SkipWithError("no datagram leg");
    return;
  }
  auto [native_tx, native_rx] = qv::rt::channel<Bytes>(64);
  qv::net::register_stream(native, 1, std::move(native_tx));

  qv::legpair::LegPairOptions o;
  o.legs = 1;
  o.credit_window = 0;
  qv::legpair::LegPair pair(o);
  auto opened = qv::rt::block_on(qv::legpair::open_client_stream(pair.client, "echo", 0));
  if (!opened) {
    state.SkipWithError("no echo stream");
    return;
  }

  double best_native = 0, best_tcp = 0;
  for (auto _ : state) {
    best_native = std::max(best_native, per_second(native, 1, native_rx));
    best_tcp = std::max(best_tcp, per_second(pair.client, opened->id, opened->rx));
  }
  state.counters["native_per_s"] = best_native;
  state.counters["tcp_per_s"] = best_tcp;
  state.counters["native_vs_tcp"] = best_tcp > 0 ? best_native / best_tcp : 0;
  qv::net::mark_session_over(native);
}
BENCHMARK(BM_UdpFlowNativeVsTcpLeg)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
