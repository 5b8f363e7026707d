// Cost of the engine loop per packet: packets moved by loop passes (adapter
// channel -> stack, stack -> adapter channel) against a bare loop over the
// same queues with no engine around it. Compare items_per_second of each pair
// in one run; the ratio is the loop's own overhead.

#include <benchmark/benchmark.h>

#include "client/net/engine/engine.h"
#include "core/net/config/network_config.h"
#include "netstack/iface/iface_test_util.h"

namespace qv::client {
namespace {

constexpr size_t kBatch = kIngressPerPass;

tun::TunPacket sample_packet() {
  const std::vector<uint8_t> payload(1200, 0x5A);
  return vastrel::test::udp_packet(vastrel::test::ip("10.0.0.1"), 40000, vastrel::test::ip("198.18.0.1"), 9, payload);
}

struct Rig {
  Rig() {
    net::init_global_from_mtu(1380);
    EngineParts parts;
    parts.socket_factory = make_socket_factory(net::global_network_config());
    auto [ev_tx, ev_rx] = rt::channel<net::EngineCommand>(16);
    events_tx = ev_tx;
    parts.events = std::move(ev_rx);
    engine = std::make_unique<Engine>(std::move(parts));
    auto [in_tx, in_rx] = rt::channel<tun::TunInPacket>(tun::kTunInCapacity);
    tun_in = in_tx;
    auto [out_tx, out_rx] = rt::channel<tun::TunPacket>(tun::kTunOutCapacity);
    tun_out_tx = out_tx;
    tun_out = std::move(out_rx);
    auto [w_tx, w_rx] = rt::oneshot<std::string>();
    writer = std::move(w_tx);
    loop = std::make_unique<EngineLoop>(*engine, std::move(in_rx), std::move(out_tx), std::move(w_rx));
  }
  rt::Sender<net::EngineCommand> events_tx;
  std::unique_ptr<Engine> engine;
  rt::Sender<tun::TunInPacket> tun_in;
  rt::Sender<tun::TunPacket> tun_out_tx;
  rt::Receiver<tun::TunPacket> tun_out;
  rt::OneshotSender<std::string> writer;
  std::unique_ptr<EngineLoop> loop;
};

// Adapter -> stack: a pass takes 32 packets, counts and queues them, and the
// stack's poll consumes them (they are for no socket).
void BM_IngressThroughPass(benchmark::State& state) {
  Rig r;
  const tun::TunPacket p = sample_packet();
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) (void)r.tun_in.try_send(tun::TunPacket(p));
    benchmark::DoNotOptimize(r.loop->run_pass());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The same queues without the loop: channel -> copy into the receive queue ->
// the stack's poll.
void BM_IngressBareLoop(benchmark::State& state) {
  Rig r;
  auto [in_tx, in_rx] = rt::channel<tun::TunPacket>(tun::kTunInCapacity);
  const tun::TunPacket p = sample_packet();
  Engine& e = *r.engine;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) (void)in_tx.try_send(tun::TunPacket(p));
    while (auto got = in_rx.try_recv()) (void)vastrel::push_packet_bounded(e.device, vastrel::Packet(*got));
    benchmark::DoNotOptimize(vastrel::poll_interface(e.iface, stack_now_us(), e.device, e.sockets));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// Stack -> adapter: a pass moves the transmit queue into the writer's channel.
void BM_EgressThroughPass(benchmark::State& state) {
  Rig r;
  const tun::TunPacket p = sample_packet();
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) vastrel::push_packet(r.engine->device.tx_queue(), vastrel::Packet(p));
    benchmark::DoNotOptimize(r.loop->run_pass());
    while (r.tun_out.try_recv()) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_EgressBareLoop(benchmark::State& state) {
  Rig r;
  const tun::TunPacket p = sample_packet();
  Engine& e = *r.engine;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) vastrel::push_packet(e.device.tx_queue(), vastrel::Packet(p));
    while (auto q = vastrel::pop_packet(e.device.tx_queue())) (void)r.tun_out_tx.try_send(std::move(*q));
    while (r.tun_out.try_recv()) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

BENCHMARK(BM_IngressThroughPass);
BENCHMARK(BM_IngressBareLoop);
BENCHMARK(BM_EgressThroughPass);
BENCHMARK(BM_EgressBareLoop);

}  // namespace
}  // namespace qv::client
