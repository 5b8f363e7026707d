// The engine's adapter over a real TUN device in a namespace of the test's
// own: a leftover "quil0" is removed by the next start, and the reader and
// writer tasks carry kernel packets both ways through the created adapter.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/rt/rt.h"
#include "client/net/test_log.h"
#include "client/tun/adapter.h"
#include "netstack/iface/iface_test_util.h"
#include "testing/lab/netns.h"

namespace qv::client::tun {
namespace {

using namespace std::chrono_literals;

class AdapterLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = lab::NetNamespace::create("qvadp");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    logs_.take();
  }
  testing::LogCapture& logs_ = testing::LogCapture::get();
  std::optional<lab::NetNamespace> ns_;
};

TEST_F(AdapterLab, ALeftoverFromAKilledRunIsRemovedByTheNextStart) {
  ASSERT_EQ(lab::run_command({"ip", "tuntap", "add", "dev", "quil0", "mode", "tun"}), 0);
  ASSERT_NE(::if_nametoindex("quil0"), 0u);
  remove_stale_adapter();
  EXPECT_EQ(::if_nametoindex("quil0"), 0u);
  EXPECT_EQ(logs_.count("Не удалось очистить старый Wintun-адаптер"), 0u);

  // With nothing left over the removal logs its line and creation goes on.
  remove_stale_adapter();
  EXPECT_EQ(logs_.count("Не удалось очистить старый Wintun-адаптер quil0"), 1u);
  EngineConfig cfg;
  auto dev = create_tun_device(cfg);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_NE(::if_nametoindex("quil0"), 0u);
}

TEST_F(AdapterLab, ReaderAndWriterCarryKernelPacketsBothWays) {
  EngineConfig cfg;
  auto dev = create_tun_device(cfg);
  ASSERT_TRUE(dev) << dev.error();
  auto halves = (*dev)->split();
  ASSERT_TRUE(halves);
  auto [in_tx, in_rx] = rt::channel<TunInPacket>(kTunInCapacity);
  auto [out_tx, out_rx] = rt::channel<TunPacket>(kTunOutCapacity);
  auto [fail_tx, fail_rx] = rt::oneshot<std::string>();
  auto reader = rt::spawn(tun_reader_task(std::move(halves->first), std::move(in_tx)));
  auto writer = rt::spawn(tun_writer_task(std::move(halves->second), std::move(out_rx), std::move(fail_tx)));

  // Kernel -> reader: a datagram to an address behind the adapter (10.0.0.9).
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(kAdapterAddress);
  local.sin_port = htons(40000);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  timeval tv{5, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x0A000009);
  to.sin_port = htons(9999);
  ASSERT_EQ(::sendto(sock, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::optional<TunInPacket> got;
  for (int i = 0; i < 20 && !got; ++i) {
    auto p = rt::block_on(rt::timeout(5s, in_rx.recv()));
    ASSERT_TRUE(p) << "no packet from the reader";
    ASSERT_TRUE(*p);
    const TunPacket& b = (**p).bytes;
    if (b[0] >> 4 == 4 && b[9] == 17 && b.size() == 32) got = std::move(**p);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->bytes.begin() + 28, got->bytes.end()), "ping");
  // With offloads the kernel leaves the UDP sum to the device, which
  // completes it and marks the packet; per-packet reads carry no mark.
  EXPECT_EQ(got->checksum_verified, platform::tun::offload_setting());

  // Writer -> kernel: the answer reaches the socket.
  const auto answer = vastrel::test::udp_packet(vastrel::test::ip("10.0.0.9"), 9999, vastrel::test::ip("10.0.0.1"),
                                                40000, std::vector<uint8_t>{'p', 'o', 'n', 'g'});
  ASSERT_TRUE(out_tx.try_send(answer));
  char buf[16] = {};
  ASSERT_EQ(::recv(sock, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  ::close(sock);

  // Closing the writer's channel ends it without a failure report.
  out_tx = {};
  ASSERT_TRUE(rt::block_on(writer.join()));
  EXPECT_FALSE(rt::block_on(fail_rx.recv()));
  reader.abort();
  (void)rt::block_on(reader.join());
}

}  // namespace
}  // namespace qv::client::tun
