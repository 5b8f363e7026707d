// A stream to a mesh peer on the pooled session against one on a fresh
// session (TCP connect, handshake, probe, then the stream), over loopback to
// the in-process test node, as a ratio measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>

#include "base/rt/runtime.h"
#include "core/crypto/primitives.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/runtime/peer_session.h"
#include "core/net/mesh/sessions.h"
#include "testing/legpair/log_capture.h"
#include "testing/node/node.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

// One stream opened, confirmed and closed; false on any failure.
bool open_and_close(const std::shared_ptr<mesh::MeshPeerSession>& s) {
  Bytes payload = Bytes::copy_from(std::string_view("echo"));
  auto opened = rt::block_on(
      net::open_stream_on_peer_session(s, std::move(payload), quvo::FrameType::MeshOnionConnect, false));
  if (!opened) return false;
  net::close_stream(opened->muxer, opened->stream_id);
  return true;
}

void BM_PooledVersusNewSessionStream(benchmark::State& st) {
  (void)legpair::captured_log();
  net::init_global_from_mtu(1500);
  crypto::SecretArray<32> node_secret = crypto::x25519_generate().secret;
  crypto::SecretArray<32> static_secret = crypto::x25519_generate().secret;
  node::NodeScript script;
  script.static_key =
      std::make_shared<const crypto::StaticKeyMaterial>(crypto::answering_static_key(node_secret, static_secret));
  script.mesh = node::MeshScript{};
  node::TestNode n(std::move(script));
  const mesh::OnionPeer peer{"bench-peer", "127.0.0.1", "peer.test", hex(node_secret.view()),
                             hex(crypto::x25519_public(static_secret)), n.port()};

  auto pooled_ctx = std::make_shared<mesh::MeshContext>();
  auto pooled = rt::block_on(mesh::get_or_create_mesh_session(pooled_ctx, peer, "mesh4:bench:s"));
  if (!pooled) {
    st.SkipWithError("no pooled session");
    return;
  }
  double pooled_s = 0, fresh_s = 0;
  uint64_t failures = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    failures += open_and_close(*pooled) ? 0 : 1;
    pooled_s += std::chrono::duration<double>(Clock::now() - t0).count();

    // A fresh context: an empty pool, so the request sets a session up.
    auto fresh_ctx = std::make_shared<mesh::MeshContext>();
    t0 = Clock::now();
    auto fresh = rt::block_on(mesh::get_or_create_mesh_session(fresh_ctx, peer, "mesh4:bench:s"));
    failures += fresh && open_and_close(*fresh) ? 0 : 1;
    fresh_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double iters = static_cast<double>(st.iterations());
  st.counters["pooled_open_us"] = pooled_s / iters * 1e6;
  st.counters["new_session_open_us"] = fresh_s / iters * 1e6;
  st.counters["new_over_pooled"] = fresh_s / pooled_s;
  st.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_PooledVersusNewSessionStream)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
