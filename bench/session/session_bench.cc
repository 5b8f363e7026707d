// Goodput of a client session: engine commands through the client runtime
// loop and three legs (the product's connect loops, handshakes and serve
// phase) to the test node's sink ("up"), and from the node's source back as
// engine events ("down"), 1 and 64 flows. The node grants upload credit with
// the receive-window tuner; downloads are granted 1 MiB of credit by Credit
// commands, as an engine does.
//
// Measured in the same run: the leg data path alone, Muxer to Muxer over
// three loopback legs in the same direction with the same flows (bench/leg's
// set-up). Counters: session_MiBps, legs_MiBps and vs_legs (session /
// legs), best of the rounds, taken alternately.

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <mutex>

#include "bench/leg/leg_rates.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/runtime/client.h"
#include "testing/node/client_rig.h"
#include "testing/node/node.h"

namespace {

using namespace std::chrono_literals;
using qv::Bytes;
using qv::bench::Clock;
using qv::bench::seconds_since;
using qv::net::CommandKind;
using qv::net::EngineCommand;

constexpr uint64_t kTotal = 128ull << 20;  // bytes per round, over all flows
constexpr int kRounds = 3;

// What the engine side saw of each flow.
struct Flows {
  std::mutex mu;
  std::map<uint64_t, uint32_t> opened;  // connection id -> stream id
  std::map<uint64_t, uint64_t> bytes;
  std::map<uint64_t, uint64_t> granted;
  std::map<uint64_t, bool> closed;
  std::atomic<bool> failed{false};
};

asio::awaitable<void> send_command(qv::rt::Sender<EngineCommand>& tx, EngineCommand c) {
  auto op = tx.send(std::move(c));
  if (!co_await std::move(op)) std::abort();
}

EngineCommand command(CommandKind k, uint64_t conn, Bytes payload = {}) {
  EngineCommand c;
  c.kind = k;
  c.connection_id = conn;
  c.payload = std::move(payload);
  c.dst_ip = {10, 0, 0, 5};
  c.dst_port = 8080;
  return c;
}

// Reads the loop's events; grants download credit as the bytes are taken.
asio::awaitable<void> consume(qv::rt::Receiver<EngineCommand>& events, qv::rt::Sender<EngineCommand> credit_tx,
                              qv::net::StreamRegistry reg, Flows& flows) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    const uint64_t conn = e->connection_id;
    std::optional<uint32_t> grant;
    {
      std::lock_guard lk(flows.mu);
      switch (e->kind) {
        case CommandKind::ConnectOpened:
          if (auto id = reg.stream_ids->get(conn)) flows.opened[conn] = *id;
          break;
        case CommandKind::ConnectFailed:
          flows.failed = true;
          break;
        case CommandKind::Data: {
          uint64_t& got = flows.bytes[conn];
          got += e->payload.size();
          uint64_t& granted = flows.granted[conn];
          if (granted != 0 && got + qv::bench::kLegWindow - granted >= qv::bench::kLegWindow / 4) {
            granted = got + qv::bench::kLegWindow;
            grant = static_cast<uint32_t>(granted);
          }
          break;
        }
        case CommandKind::Close:
          flows.closed[conn] = true;
          break;
        default:
          break;
      }
    }
    if (grant) co_await send_command(credit_tx, command(CommandKind::Credit, conn, qv::legpair::credit_payload(*grant)));
  }
}

bool wait_until(const std::function<bool()>& done, Clock::time_point start) {
  while (!done()) {
    if (seconds_since(start) > 120) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Payload bytes per second through the runtime loop: from the first command
// to the sink's last byte (up) or the engine's last event (down).
double session_rate(size_t flows_n, bool upload) {
  qv::node::NodeScript script;
  script.announce_acks = true;
  script.credit = upload ? qv::node::CreditMode::Tuner : qv::node::CreditMode::None;
  script.record_data = false;
  qv::node::TestNode node(script);
  qv::node::rig::ClientOptions opts;
  opts.legs = 3;
  qv::node::rig::Client client(node.address(), std::move(opts));
  if (!wait_until([&] { return client.legs() == 3 && node.auths().size() == 3; }, Clock::now())) std::abort();
  qv::net::Muxer m = client.muxer();
  // Announced once the auth went out: wait for it, or the first flow waits for it.
  if (!wait_until([&] { return m.acks_supported->load() == 1; }, Clock::now())) std::abort();

  qv::net::StreamRegistry reg;
  auto [cmd_tx, cmd_rx] = qv::rt::channel<EngineCommand>(64);
  auto [ev_tx, ev_rx] = qv::rt::channel<EngineCommand>(1024);
  auto loop = qv::rt::spawn(qv::net::client_runtime_loop(reg, std::move(cmd_rx), m, std::move(ev_tx), false));
  Flows flows;
  auto consumer = qv::rt::spawn(consume(ev_rx, cmd_tx, reg, flows));

  const uint64_t each = kTotal / flows_n;
  const auto start = Clock::now();
  const std::string target = upload ? std::string("sink") : "source:" + std::to_string(each);
  qv::rt::block_on([](qv::rt::Sender<EngineCommand>& tx, const std::string& target, size_t n, bool upload,
                      Flows& flows) -> asio::awaitable<void> {
    for (uint64_t conn = 1; conn <= n; ++conn) {
      co_await send_command(tx, command(CommandKind::Connect, conn, Bytes::copy_from(target)));
      if (!upload) {
        {
          std::lock_guard lk(flows.mu);
          flows.granted[conn] = qv::bench::kLegWindow;
        }
        co_await send_command(tx, command(CommandKind::Credit, conn, qv::legpair::credit_payload(qv::bench::kLegWindow)));
      }
    }
  }(cmd_tx, target, flows_n, upload, flows));

  bool ok = wait_until([&] {
    std::lock_guard lk(flows.mu);
    return flows.failed || flows.opened.size() == flows_n;
  }, start);
  if (!ok || flows.failed) std::abort();
  if (upload) {
    const Bytes chunk = qv::legpair::pattern_bytes(1, 0, qv::bench::kChunk);
    qv::rt::block_on([](qv::rt::Sender<EngineCommand>& tx, const Bytes& chunk, size_t n,
                        uint64_t each) -> asio::awaitable<void> {
      // Round robin over the flows, as an engine interleaves its connections.
      for (uint64_t off = 0; off < each; off += chunk.size()) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), each - off));
        for (uint64_t conn = 1; conn <= n; ++conn) co_await send_command(tx, command(CommandKind::Data, conn, chunk.slice(0, len)));
      }
      for (uint64_t conn = 1; conn <= n; ++conn) co_await send_command(tx, command(CommandKind::Close, conn));
    }(cmd_tx, chunk, flows_n, each));
    std::map<uint64_t, uint32_t> ids;
    {
      std::lock_guard lk(flows.mu);
      ids = flows.opened;
    }
    for (const auto& [conn, id] : ids) {
      if (!wait_until([&, id = id] {
            auto r = node.result(id);
            return r && r->finished && r->bytes == each;
          }, start)) {
        std::abort();
      }
    }
  } else {
    ok = wait_until([&] {
      std::lock_guard lk(flows.mu);
      if (flows.closed.size() < flows_n) return false;
      for (const auto& [conn, got] : flows.bytes) {
        if (got != each) return false;
      }
      return flows.bytes.size() == flows_n;
    }, start);
    if (!ok) std::abort();
  }
  const double rate = static_cast<double>(each * flows_n) / seconds_since(start);

  // The consumer holds a command sender for its grants: it ends first.
  ev_rx.close();
  qv::bench::join_or_abort(consumer);
  cmd_tx = qv::rt::Sender<EngineCommand>();
  qv::bench::join_or_abort(loop);
  return rate;
}

void BM_SessionGoodput(benchmark::State& state) {
  static std::once_flag config;
  std::call_once(config, [] { qv::net::init_global_from_mtu(1500); });
  const auto flows = static_cast<size_t>(state.range(0));
  const bool upload = state.range(1) == 1;
  double best_session = 0, best_legs = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      best_session = std::max(best_session, session_rate(flows, upload));
      qv::legpair::LegPair pair(qv::legpair::LegPairOptions{.legs = 3, .relayed = false});
      best_legs = std::max(best_legs, qv::bench::muxer_rate(pair, flows, kTotal, upload));
    }
  }
  state.counters["session_MiBps"] = best_session / (1 << 20);
  state.counters["legs_MiBps"] = best_legs / (1 << 20);
  state.counters["vs_legs"] = best_session / best_legs;
}
BENCHMARK(BM_SessionGoodput)
    ->ArgNames({"flows", "up"})
    ->Args({1, 1})
    ->Args({64, 1})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
