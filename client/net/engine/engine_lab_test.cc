// The engine task with the real TUN driver and the Linux routing backend, in
// a namespace of the test's own that the runtime's threads are started in: a
// leftover "quil0" is cleared, the routes point into the new adapter, a SYN
// from the kernel crosses the engine into the stack and the stack's reset
// comes back, and a stop removes the adapter and the routes again; the
// checksum mark of the adapter's reads reaches the engine's stack.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>
#include <thread>

#include "base/rt/rt.h"
#include "client/net/engine/engine.h"
#include "client/net/engine/engine_task.h"
#include "client/net/engine_state.h"
#include "client/net/session.h"
#include "client/net/test_log.h"
#include "client/tun/routing.h"
#include "core/net/config/network_config.h"
#include "platform/route/linux_backend.h"
#include "testing/lab/netns.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string route_dev(const std::string& dst) {
  std::string out;
  lab::run_command({"ip", "-o", "route", "get", dst}, &out);
  const auto at = out.find(" dev ");
  if (at == std::string::npos) return out;
  const auto end = out.find(' ', at + 5);
  return out.substr(at + 5, end - at - 5);
}

// A non-blocking connect: the errno it ends with, or ETIMEDOUT.
int connect_errno(const char* ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) == 1) {
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    } else {
      err = ETIMEDOUT;
    }
  } else {
    err = errno;
  }
  ::close(fd);
  return err;
}

TEST(EngineLab, AStartOverARealAdapterCarriesPacketsBothWaysAndAStopCleansUp) {
  if (std::string why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  // Entered before the runtime's threads exist, so they live in it too.
  auto ns = lab::NetNamespace::create("qveng");
  ASSERT_TRUE(ns) << ns.error();
  for (auto args : std::vector<std::vector<std::string>>{
           {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
           {"addr", "add", "192.0.2.2/24", "dev", "veth0"},
           {"addr", "add", "192.0.2.1/24", "dev", "veth1"},
           {"link", "set", "veth0", "up"},
           {"link", "set", "veth1", "up"},
           {"link", "set", "lo", "up"},
           {"route", "add", "default", "via", "192.0.2.1", "dev", "veth0"},
           {"tuntap", "add", "dev", "quil0", "mode", "tun"},  // left by a killed run
       }) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(lab::run_command(argv), 0) << args[0] << " " << args[1];
  }
  testing::LogCapture& logs = testing::LogCapture::get();
  tun::clear_routing_state_for_test();
  tun::set_process_route_system(std::make_shared<route::LinuxRouteSystem>());

  SessionHooks sh;
  sh.prepare_logging = [] { testing::LogCapture::get(); };
  sh.engine = run_engine_thread;
  install_session_hooks(std::move(sh));
  EngineTaskHooks h;
  h.spawn_session_tasks = [](SessionTaskArgs) {};  // no legs: nothing leaves the namespace
  install_engine_task_hooks(std::move(h));

  std::atomic<bool> privacy{false};
  ClientStartOptions o;
  o.remote_address = "198.51.100.7:443";
  o.decoy_sni = "example.com";
  ClientSession s = start_session(privacy, o);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Connected; }));
  EXPECT_EQ(logs.count("Не удалось очистить старый Wintun-адаптер"), 0u) << "the leftover was there to remove";
  std::string link;
  lab::run_command({"ip", "-o", "link", "show", "quil0"}, &link);
  EXPECT_NE(link.find("mtu 1380"), std::string::npos) << link;
  EXPECT_EQ(route_dev("203.0.113.9"), "quil0");
  EXPECT_NE(route_dev("198.51.100.7"), "quil0") << "the server stays outside the tunnel";

  // The SYN goes through the adapter, the engine and the stack; the stack's
  // reset (no socket listens) comes back the same way.
  const uint64_t rx_before = traffic_counters().rx_packets.load();
  const uint64_t tx_before = traffic_counters().tx_packets.load();
  EXPECT_EQ(connect_errno("203.0.113.9", 80), ECONNREFUSED);
  EXPECT_GT(traffic_counters().tx_packets.load(), tx_before);
  EXPECT_GT(traffic_counters().rx_packets.load(), rx_before);

  stop_session(s);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  EXPECT_TRUE(eventually([] { return ::if_nametoindex("quil0") == 0; })) << "the adapter goes with the engine";
  EXPECT_NE(route_dev("203.0.113.9"), "quil0");
  release_session(std::move(s));
}

// Counts the kernel's test datagrams as the loop takes them in.
class DatagramCount final : public EngineFlows {
 public:
  std::atomic<int> seen{0};
  bool retry_pending_downloads(Engine&) override { return false; }
  void handle_event(Engine&, net::EngineCommand) override {}
  void classify_ingress_packet(Engine&, std::span<const uint8_t> p) override {
    if (p.size() == 32 && p[0] >> 4 == 4 && p[9] == 17 && p[22] == 0x27 && p[23] == 0x0F) ++seen;  // UDP to 9999
  }
  void poll_connection_manager(Engine&, vastrel::Instant) override {}
  size_t held_download_bytes(vastrel::SocketHandle) const override { return 0; }
  DownloadPipeStats download_pipe_stats() const override { return {}; }
};

// With offloads the kernel leaves a datagram's sum to the adapter, which
// completes it and marks the packet, and the engine's stack does not sum it
// again; with them off every packet is summed.
TEST(EngineLab, TheAdaptersChecksumMarkReachesTheEnginesStack) {
  if (std::string why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = lab::NetNamespace::create("qvmrk");
  ASSERT_TRUE(ns) << ns.error();
  auto api = platform::tun::load_wintun("wintun");
  ASSERT_TRUE(api) << api.error();
  net::init_global_from_mtu(1380);
  constexpr int kDatagrams = 3;
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offloads" : "per-packet");
    platform::tun::DeviceSettings ds;
    ds.name = ds.tunnel_type = std::string(tun::kAdapterName);
    ds.address = tun::kAdapterAddress;
    ds.netmask = tun::kAdapterNetmask;
    ds.destination = tun::kAdapterGateway;
    ds.mtu = 1380;
    ds.offload = offload;
    auto dev = platform::tun::TunDevice::create(*api, ds);
    ASSERT_TRUE(dev) << dev.error();

    EngineParts parts;
    parts.tun = *dev;
    parts.socket_factory = make_socket_factory(net::global_network_config());
    auto [ev_tx, ev_rx] = rt::channel<net::EngineCommand>(16);
    parts.events = std::move(ev_rx);
    auto [cmd_tx, cmd_rx] = rt::channel<net::EngineCommand>(16);
    parts.commands = cmd_tx;
    auto engine = std::make_unique<Engine>(std::move(parts));
    dev->reset();  // the engine holds the device now
    engine->iface.set_any_ip(true);
    auto counted = std::make_unique<DatagramCount>();
    DatagramCount* flows = counted.get();
    engine->flows = std::move(counted);
    auto body = run_engine_loop(*engine);
    auto loop = rt::spawn(std::move(body));

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x0A000009);  // behind the adapter
    to.sin_port = htons(9999);
    for (int i = 0; i < kDatagrams; ++i)
      EXPECT_EQ(::sendto(sock, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    ::close(sock);
    const bool all_in = eventually([&] { return flows->seen.load() >= kDatagrams; }, 10s);
    // A closed event queue ends the loop after its pass has polled the stack.
    ev_tx = {};
    ASSERT_TRUE(rt::block_on(loop.join()));
    ASSERT_TRUE(all_in) << flows->seen.load() << " datagrams reached the engine";
    const vastrel::InterfaceStats st = engine->iface.stats();
    if (offload) {
      EXPECT_GE(st.rx_checksum_trusted, uint64_t(kDatagrams));
    } else {
      EXPECT_EQ(st.rx_checksum_trusted, 0u);
    }
    engine.reset();
    ASSERT_TRUE(eventually([] { return ::if_nametoindex("quil0") == 0; })) << "the adapter goes with the engine";
  }
}

}  // namespace
}  // namespace qv::client
