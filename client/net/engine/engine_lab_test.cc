// The engine task with the real TUN driver and the Linux routing backend, in
// a namespace of the test's own that the runtime's threads are started in: a
// leftover "quil0" is cleared, the routes point into the new adapter, a SYN
// from the kernel crosses the engine into the stack and the stack's reset
// comes back, and a stop removes the adapter and the routes again.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/rt/rt.h"
#include "client/net/engine/engine_task.h"
#include "client/net/engine_state.h"
#include "client/net/session.h"
#include "client/net/test_log.h"
#include "client/tun/routing.h"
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
  rt::shutdown();
}

}  // namespace
}  // namespace qv::client
