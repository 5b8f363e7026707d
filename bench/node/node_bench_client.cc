// The client side of the node benches, run by bench/node/run.sh inside the
// client namespace of its lab:
//   qv_node_bench_client legs NODE SECRET_HEX PUBLIC_HEX TOKEN TARGET BYTES FLOWS
//     FLOWS streams through the node, each a CONNECT to TARGET (the lab
//     target's HTTP port) and "GET /bytes/BYTES"; prints goodput and
//     CONNECT-to-first-byte.
//   qv_node_bench_client direct TARGET BYTES FLOWS
//     the same over kernel TCP straight to TARGET.
//   qv_node_bench_client udp NODE SECRET_HEX PUBLIC_HEX TOKEN TARGET SECONDS SIZE WINDOW
//     one UdpConnect stream through the node to TARGET (the lab target's UDP
//     echo), WINDOW datagrams of SIZE bytes in flight for SECONDS: each echo
//     sends the next one; prints the echo goodput (both ways) and how many
//     of the datagrams sent came back.
//   qv_node_bench_client tunnel NODE SECRET_HEX PUBLIC_HEX TOKEN
//     the client engine with its adapter and routes; prints "connected",
//     runs until standard input closes, then stops the session.
//     QV_TCP_FLOW_IDLE_SECS sets the idle reset of TCP flows.
//   qv_node_bench_client streams NODE SECRET_HEX PUBLIC_HEX TOKEN TARGET COUNT
//     one session opens COUNT streams to TARGET and holds them until a line
//     comes on standard input (bench/node/streams.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "bench/node/http_flow.h"
#include "client/net/engine/engine_task.h"
#include "client/net/engine_state.h"
#include "client/net/session.h"
#include "client/tun/routing.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/runtime/peer_connect.h"
#include "platform/route/linux_backend.h"
#include "testing/node/client_rig.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using FlowResult = bench::HttpFlow;
using bench::BodyCounter;

FlowResult direct_flow(const std::string& target, uint64_t bytes) {
  FlowResult r;
  const auto colon = target.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr);
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  const std::string req = bench::http_request(bytes);
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  BodyCounter c;
  std::vector<char> buf(1 << 16);
  while (c.body < bytes) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (r.first_byte_ms < 0) r.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    c.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  r.body = c.body;
  return r;
}

void report(const std::vector<FlowResult>& rs, double seconds, uint64_t bytes) {
  uint64_t total = 0;
  double first = 0;
  for (const auto& r : rs) {
    total += r.body;
    first += r.first_byte_ms;
  }
  const bool complete = total == bytes * rs.size();
  std::printf("goodput_mbit %.1f first_byte_ms %.2f complete %d\n", total * 8.0 / seconds / 1e6,
              first / static_cast<double>(rs.size()), complete ? 1 : 0);
}

crypto::StaticKeyMaterial client_key(const std::string& secret_hex, const std::string& public_hex) {
  auto keys = net::parse_node_keys(secret_hex, public_hex);
  if (!keys) {
    std::fprintf(stderr, "bad node keys\n");
    std::exit(2);
  }
  return keys->static_key();
}

// A session to NODE (argv[2]) with the keys in argv[3..4] and the token in
// argv[5], once its three legs are up; nothing when they did not come up.
std::unique_ptr<node::rig::Client> connect_legs(char** argv) {
  net::init_global_from_mtu(1500);
  node::rig::ClientOptions o;
  o.token = argv[5];
  o.static_key = client_key(argv[3], argv[4]);
  auto client = std::make_unique<node::rig::Client>(argv[2], std::move(o));
  const auto until = Clock::now() + 10s;
  while (client->legs() < 3 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  if (client->legs() < 3) {
    std::fprintf(stderr, "legs did not come up\n");
    return nullptr;
  }
  return client;
}

int run_legs(char** argv) {
  auto connected = connect_legs(argv);
  if (!connected) return 1;
  auto& client = *connected;
  const std::string target = argv[6];
  const uint64_t bytes = std::strtoull(argv[7], nullptr, 10);
  const int flows = std::atoi(argv[8]);
  const auto start = Clock::now();
  std::vector<rt::JoinHandle<FlowResult>> hs;
  for (int i = 0; i < flows; ++i) hs.push_back(rt::spawn(bench::tunnel_http_flow(client.muxer(), target, bytes)));
  std::vector<FlowResult> rs;
  for (auto& h : hs) {
    auto joined = h.join();
    auto r = rt::block_on(std::move(joined));
    rs.push_back(r ? *r : FlowResult{});
  }
  report(rs, std::chrono::duration<double>(Clock::now() - start).count(), bytes);
  return 0;
}

// Windowed UDP echo: a datagram whose echo has not come back within the
// loss wait counts as lost and its slot is used again.
asio::awaitable<std::pair<uint64_t, uint64_t>> udp_echo_flow(net::Muxer m, std::string target, double seconds,
                                                             size_t size, size_t window) {
  const uint32_t id = net::allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(256);
  net::register_stream(m, id, std::move(tx));
  auto connecting = net::send_frame(m, Bytes::copy_from(target), id, quvo::FrameType::UdpConnect);
  (void)co_await std::move(connecting);
  const Bytes payload(std::vector<uint8_t>(size, 0x5a));
  uint64_t sent = 0, echoed = 0;
  size_t in_flight = 0;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    while (in_flight < window) {
      auto sending = net::send_frame(m, payload, id, quvo::FrameType::UdpData);
      if (!co_await std::move(sending)) break;
      ++sent;
      ++in_flight;
    }
    auto next = rx.recv();
    auto got = co_await rt::timeout(200ms, std::move(next));
    if (!got) {
      in_flight = 0;  // the rest of the window is lost
      continue;
    }
    if (!*got) break;
    ++echoed;
    if (in_flight > 0) --in_flight;
  }
  // Echoes still on their way count as delivered.
  for (;;) {
    auto next = rx.recv();
    auto got = co_await rt::timeout(300ms, std::move(next));
    if (!got || !*got) break;
    ++echoed;
  }
  auto closing = net::send_frame(m, Bytes(), id, quvo::FrameType::Close);
  (void)co_await std::move(closing);
  net::close_stream(m, id);
  co_return std::pair{sent, echoed};
}

int run_udp(char** argv) {
  auto connected = connect_legs(argv);
  if (!connected) return 1;
  auto& client = *connected;
  const double seconds = std::strtod(argv[7], nullptr);
  const size_t size = std::strtoull(argv[8], nullptr, 10);
  const size_t window = std::strtoull(argv[9], nullptr, 10);
  const auto start = Clock::now();
  auto flow = rt::spawn(udp_echo_flow(client.muxer(), argv[6], seconds, size, window));
  auto joined = flow.join();
  auto r = rt::block_on(std::move(joined));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const auto [sent, echoed] = r ? *r : std::pair<uint64_t, uint64_t>{0, 0};
  std::printf("goodput_mbit %.1f sent %llu echoed %llu delivered %.4f\n", 2.0 * echoed * size * 8 / took / 1e6,
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(echoed),
              sent ? static_cast<double>(echoed) / static_cast<double>(sent) : 0.0);
  return 0;
}

// Opens COUNT streams through the node, each a CONNECT to TARGET (an echo)
// with one small payload, and holds them: prints "open N refused M", closes
// them all at the first line on standard input, prints "closed" and leaves
// at the end of input. The node's footprint is read meanwhile.
int run_streams(char** argv) {
  auto connected = connect_legs(argv);
  if (!connected) return 1;
  auto& client = *connected;
  const std::string target = argv[6];
  const size_t count = std::strtoull(argv[7], nullptr, 10);
  std::vector<node::rig::Stream> streams;
  streams.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    streams.push_back(node::rig::open_stream(client.muxer(), target, quvo::FrameType::Connect));
  }
  const auto settle_until = Clock::now() + 120s;
  size_t open = 0, refused = 0;
  for (auto& s : streams) {
    while (s.result.get() == 0 && Clock::now() < settle_until) std::this_thread::sleep_for(1ms);
    if (s.result.get() == 1) {
      ++open;
      rt::block_on([](net::Muxer m, uint32_t id) -> asio::awaitable<void> {
        auto sending = net::send_frame(m, Bytes(std::vector<uint8_t>(1000, 0x5a)), id, quvo::FrameType::Data);
        (void)co_await std::move(sending);
      }(client.muxer(), s.id));
    } else {
      ++refused;
    }
  }
  std::printf("open %zu refused %zu\n", open, refused);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  for (auto& s : streams) node::rig::close(client.muxer(), s.id);
  streams.clear();
  std::printf("closed\n");
  std::fflush(stdout);
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int run_direct(char** argv) {
  const std::string target = argv[2];
  const uint64_t bytes = std::strtoull(argv[3], nullptr, 10);
  const int flows = std::atoi(argv[4]);
  const auto start = Clock::now();
  std::vector<FlowResult> rs(static_cast<size_t>(flows));
  std::vector<std::thread> ts;
  for (int i = 0; i < flows; ++i) ts.emplace_back([&, i] { rs[static_cast<size_t>(i)] = direct_flow(target, bytes); });
  for (auto& t : ts) t.join();
  report(rs, std::chrono::duration<double>(Clock::now() - start).count(), bytes);
  return 0;
}

int run_tunnel(char** argv) {
  client::tun::set_process_route_system(std::make_shared<route::LinuxRouteSystem>());
  client::SessionHooks sh;
  sh.engine = client::run_engine_thread;
  client::install_session_hooks(std::move(sh));
  client::ClientStartOptions o;
  o.remote_address = argv[2];
  o.decoy_sni = "cdn.example.net";
  o.cache_path = "/tmp";
  o.node_secret = argv[3];
  o.node_public_key = argv[4];
  o.auth_token = argv[5];
  o.tunnel_legs = 3;
  // A peer bench's iperf3 keeps its control connection idle for the whole
  // test; let the run lengthen the idle reset past it.
  if (const char* idle = std::getenv("QV_TCP_FLOW_IDLE_SECS")) o.tcp_flow_idle_timeout_secs = std::atoi(idle);
  std::atomic<bool> privacy{false};
  client::ClientSession s = client::start_session(privacy, o);
  const auto until = Clock::now() + 15s;
  while (client::engine_state() != client::EngineState::Connected && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  if (client::engine_state() != client::EngineState::Connected) {
    std::fprintf(stderr, "engine did not connect\n");
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  client::stop_session(s);
  client::release_session(std::move(s));
  std::printf("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "legs" && argc == 9) return run_legs(argv);
  if (mode == "direct" && argc == 5) return run_direct(argv);
  if (mode == "udp" && argc == 10) return run_udp(argv);
  if (mode == "tunnel" && argc == 6) return run_tunnel(argv);
  if (mode == "streams" && argc == 8) return run_streams(argv);
  std::fprintf(stderr,
               "usage: qv_node_bench_client legs NODE SECRET_HEX PUBLIC_HEX TOKEN TARGET BYTES FLOWS\n"
               "       qv_node_bench_client direct TARGET BYTES FLOWS\n"
               "       qv_node_bench_client udp NODE SECRET_HEX PUBLIC_HEX TOKEN TARGET SECONDS SIZE WINDOW\n"
               "       qv_node_bench_client tunnel NODE SECRET_HEX PUBLIC_HEX TOKEN\n"
               "       qv_node_bench_client streams NODE SECRET_HEX PUBLIC_HEX TOKEN TARGET COUNT\n");
  return 2;
}
