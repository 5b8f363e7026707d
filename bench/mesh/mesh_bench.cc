// Mesh costs as ratios measured in the same run: building an onion route
// (per capsule, against one HPKE seal of a capsule of the same size), and
// relay goodput through a 3-node chain against one direct Muxer-to-Muxer
// stream, with strong privacy (the mixer) against without.

#include <benchmark/benchmark.h>

#include <chrono>

#include "base/rt/runtime.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/mesh/onion_route.h"
#include "core/net/mesh/test_peers.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/mesh_fabric/fabric.h"

namespace {

using namespace qv;
using namespace qv::mesh;
using Clock = std::chrono::steady_clock;

// The origin knows 16 peers but has a round-trip time for only the first eight, 20 to 27. The
// fixed seed gives the state the same random sequence in each run.
std::unique_ptr<MeshNodeState> route_state() {
  MeshNodeConfig c;
  c.own_mesh_name = "origin";
  c.max_onion_hops = 8;
  c.rng = std::make_shared<SeededRandom>(1);
  for (int i = 0; i < 16; ++i) c.mesh_peers.push_back(mesh::testing::keyed_peer("peer" + std::to_string(i)).peer);
  auto s = std::make_unique<MeshNodeState>(std::move(c));
  for (int i = 0; i < 8; ++i) s->record_rtt("peer" + std::to_string(i), 20 + i);
  return s;
}

// Every capsule of the nest, opened with its node's key (outside the timing).
uint64_t count_capsules(MeshPeer at, Capsule c) {
  // Follows one path through the nest: a forward leads to the next hop's capsule, an exit to its
  // fallback's capsule if it has one. Two forwards, an exit with a fallback and a final exit count
  // as 4. A capsule that does not open ends the walk uncounted. Keys are looked up by peer name,
  // so keyed_peer must give the same key for the same name as it did in route_state.
  uint64_t n = 0;
  for (;;) {
    auto k = mesh::testing::keyed_peer(at.name);
    auto ins = open_onion_capsule(c, k.secret, at.name);
    if (!ins) return n;
    ++n;
    if (auto* f = std::get_if<OnionForward>(&ins->action)) {
      // Both values are copied out because f points into ins, which is gone when the next pass
      // begins.
      at = f->next;
      c = f->capsule;
      continue;
    }
    auto& e = std::get<OnionExit>(ins->action);
    if (!e.fallback) return n;
    at = e.fallback->peer;
    c = e.fallback->capsule;
  }
}

void BM_BuildOnionRoutePerCapsule(benchmark::State& st) {
  auto s = route_state();
  const auto recipient = mesh::testing::keyed_peer("sizer").peer;
  uint64_t capsules = 0, routes = 0, bytes = 0;
  double route_ns = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto r = rt::block_on(build_onion_route(*s, "example.com:443", 0, 0, 8, {}));
    // Only this sum feeds the ratio. The benchmark's own time also includes the opening done by
    // count_capsules below.
    route_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!r) st.SkipWithError("no route");
    bytes += r->capsule.size();
    ++routes;
    capsules += count_capsules(r->first_hop, r->capsule);
  }
  // One HPKE seal of the outer capsule's average size, timed alone.
  const size_t size = routes ? static_cast<size_t>(bytes / routes) : 1024;
  // The plaintext is 48 bytes shorter than the average capsule, so 2000 gives 1952. The test keeps
  // the unsigned subtraction from wrapping and leaves at least one byte to seal.
  std::vector<uint8_t> plain(size > 48 ? size - 48 : 1, 0x5a);
  constexpr int kSeals = 200;
  const auto t0 = Clock::now();
  for (int i = 0; i < kSeals; ++i) benchmark::DoNotOptimize(seal_onion_plaintext(recipient, plain));
  const double seal_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kSeals;
  st.counters["outer_capsule_bytes"] = static_cast<double>(size);
  st.counters["capsules_per_route"] = static_cast<double>(capsules) / static_cast<double>(routes);
  // Total build time over total capsules, then over one seal. With 4 capsules per route and 400 us
  // per route, a capsule costs 100 us, and a seal of 80 us gives 1.25. Inner capsules are also
  // compared with a seal of the outer size.
  st.counters["capsule_over_one_seal"] = route_ns / static_cast<double>(capsules) / seal_ns;
}
BENCHMARK(BM_BuildOnionRoutePerCapsule)->Iterations(50)->Unit(benchmark::kMillisecond);

// The reader is spawned before the first send, so echoed data is drained while the upload is still
// going on. For 16 MiB the loop sends 280 chunks, the last one 37,216 bytes long.
asio::awaitable<uint64_t> echo_bytes(net::Muxer m, uint32_t id, rt::Receiver<Bytes> rx, uint64_t bytes) {
  auto reading = rt::spawn(legpair::read_to_end(m, id, std::move(rx), 0, bytes));
  for (uint64_t off = 0; off < bytes; off += 60000) {
    Bytes chunk = legpair::pattern_bytes(id, off, static_cast<size_t>(std::min<uint64_t>(60000, bytes - off)));
    auto sending = net::send_frame(m, std::move(chunk), id, quvo::FrameType::Data);
    // Leaves the loop instead of returning, so the reader is still joined and the caller gets the
    // count of bytes that did come back.
    if (!co_await std::move(sending)) break;
  }
  auto got = co_await reading.join();
  co_return got ? got->first : 0;
}

// Returns 0 as the failure mark, both when the stream does not open and when the echo comes back
// short. The mix window is set for both privacy levels, so the privacy argument is all that
// differs between the two kinds of run.
double relay_seconds(uint8_t privacy, uint64_t bytes) {
  meshfab::MeshFabric f(meshfab::FabricOptions{.nodes = 3, .mesh = MeshTimings{.mix_window = std::chrono::milliseconds(5)}});
  f.link(0, 1);
  f.link(1, 2);
  meshfab::TcpEchoServer echo;
  SeededRandom rng(3);
  // Sealed from the inside out: node 2's capsule must exist first, because the forward sealed for
  // node 1 carries it.
  auto exit = seal_onion_capsule(f.peer(2), privacy, 0, 1, 1'800'000'000, {}, OnionExit{echo.target(), 0, {}}, rng).value();
  auto outer = seal_onion_capsule(f.peer(1), privacy, 0, 2, 1'800'000'000, {}, OnionForward{f.peer(2), exit}, rng).value();
  rt::CancellationToken token;
  auto d = rt::block_on(f.streams()->open_mesh_peer_stream(0, *f.node(0).state, f.peer(1), outer, token, 0));
  if (!d) return 0;
  // The clock starts once the stream is open, so building the fabric and setting up the route are
  // left out.
  const auto t0 = Clock::now();
  const uint64_t got = rt::block_on(echo_bytes(d->muxer, d->stream_id, std::move(d->inbound), bytes));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return got == bytes ? secs : 0;
}

// The pair is built before the clock starts, but run_echo_stream is given only the muxer, so
// opening its stream falls within the time. A short echo returns 0, as in relay_seconds.
double direct_seconds(uint64_t bytes) {
  legpair::LegPair pair(legpair::LegPairOptions{.legs = 1, .relayed = false, .credit_window = 0});
  const auto t0 = Clock::now();
  auto r = rt::block_on(legpair::run_echo_stream(pair.client, bytes, 0));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return r.received == bytes ? secs : 0;
}

void BM_RelayGoodput(benchmark::State& st) {
  (void)legpair::captured_log();
  constexpr uint64_t kBytes = 16ull << 20;
  double direct = 0, plain = 0, mixed = 0;
  for (auto _ : st) {
    // The three transfers take turns within each iteration, so a slow spell on the machine is less
    // likely to fall on just one of them.
    direct += direct_seconds(kBytes);
    plain += relay_seconds(0, kBytes);
    mixed += relay_seconds(1, kBytes);
  }
  if (direct == 0 || plain == 0 || mixed == 0) st.SkipWithError("a transfer did not finish");
  const double n = static_cast<double>(st.iterations());
  st.counters["direct_MiBps"] = 16 * n / direct;
  st.counters["chain_MiBps"] = 16 * n / plain;
  // Each transfer moves the same bytes, so a ratio of goodputs is the inverse ratio of times: 2 s
  // direct against 8 s through the chain gives 0.25.
  st.counters["chain_over_direct"] = direct / plain;
  st.counters["privacy1_over_privacy0"] = plain / mixed;
}
BENCHMARK(BM_RelayGoodput)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
