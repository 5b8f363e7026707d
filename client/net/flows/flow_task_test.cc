// The commands a flow task sends for its flow, in order, and its end when the
// runtime loop is gone.

#include "client/net/flows/flow_tasks.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "client/net/test_log.h"

namespace qv::client {
namespace {

using net::CommandKind;
using net::EngineCommand;
using net::FlowProtocol;

// Takes what is already queued without waiting and stops at the first empty result. The tests call
// it after block_on has returned, when the task has sent all it will send.
std::vector<EngineCommand> drain(rt::Receiver<EngineCommand>& rx) {
  std::vector<EngineCommand> out;
  while (auto c = rx.try_recv()) out.push_back(std::move(*c));
  return out;
}
Bytes text(std::string_view s) { return Bytes::copy_from(s); }

TEST(FlowTask, TcpSendsConnectCreditDataThenClose) {
  auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
  // The whole upload is queued before the task starts, so no second thread has to feed it while
  // block_on runs.
  auto [up_tx, up_rx] = rt::channel<Bytes>(16);
  ASSERT_TRUE(up_tx.try_send(text("GET / HTTP/1.1\r\n")));
  ASSERT_TRUE(up_tx.try_send(text("\r\n")));
  up_tx = rt::Sender<Bytes>();  // the manager dropped the flow
  // The task's 5 commands fit into the 16 places of the queue, so it can finish before anyone
  // reads them. Its loop ends because up_tx was replaced above: recv hands out the two chunks and
  // then nothing.
  rt::block_on(tcp_flow_task(TcpFlowStart{"example.com:443", cmd_tx, std::move(up_rx), 5, 0x64400001, 443}));
  cmd_tx = rt::Sender<EngineCommand>();
  auto got = drain(cmd_rx);
  ASSERT_EQ(got.size(), 5u);
  const std::vector<CommandKind> kinds = {CommandKind::Connect, CommandKind::Credit, CommandKind::Data,
                                          CommandKind::Data, CommandKind::Close};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, kinds[i]) << i;
    EXPECT_EQ(got[i].protocol, FlowProtocol::Tcp);
    EXPECT_EQ(got[i].connection_id, 5u);
    // 0x64400001 split from the high byte down: 0x64 = 100, 0x40 = 64, 0x00 = 0, 0x01 = 1.
    EXPECT_EQ(got[i].dst_ip, (std::array<uint8_t, 4>{100, 64, 0, 1}));
    EXPECT_EQ(got[i].dst_port, 443);
  }
  EXPECT_EQ(got[0].payload, text("example.com:443"));
  // kInitialCredit is 1,048,576 = 0x00100000, sent with the high byte first.
  EXPECT_EQ(got[1].payload.to_vector(), (std::vector<uint8_t>{0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(got[2].payload, text("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(got[4].payload.empty());
}

// The empty chunk that marks the application's FIN becomes one Shutdown in
// its place among the data; the flow's end still brings the Close.
TEST(FlowTask, TcpCarriesTheApplicationsFinAsShutdownBeforeTheClose) {
  auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
  auto [up_tx, up_rx] = rt::channel<Bytes>(16);
  ASSERT_TRUE(up_tx.try_send(text("hello")));
  // An empty chunk is not the end of the queue: recv still returns a value for it, and the task
  // tells the two apart by chunk->empty().
  ASSERT_TRUE(up_tx.try_send(Bytes()));
  up_tx = rt::Sender<Bytes>();
  rt::block_on(tcp_flow_task(TcpFlowStart{"example.com:7", cmd_tx, std::move(up_rx), 5, 0x64400001, 7}));
  cmd_tx = rt::Sender<EngineCommand>();
  auto got = drain(cmd_rx);
  std::vector<CommandKind> kinds;
  for (const auto& c : got) kinds.push_back(c.kind);
  // Shutdown leaves the task's loop running, so Close is sent only when the queue itself ends.
  EXPECT_EQ(kinds, (std::vector<CommandKind>{CommandKind::Connect, CommandKind::Credit, CommandKind::Data,
                                             CommandKind::Shutdown, CommandKind::Close}));
}

TEST(FlowTask, UdpForwardsEachDatagramWithItsSourceAndClosesWithTheDestination) {
  auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
  auto [up_tx, up_rx] = rt::channel<UdpDatagram>(16);
  ASSERT_TRUE(up_tx.try_send(UdpDatagram{text("q1"), 0x0A000001, 40000}));
  // A second source port, so that the check below shows the port is taken from each datagram and
  // not kept from the first one.
  ASSERT_TRUE(up_tx.try_send(UdpDatagram{text("q2"), 0, 40001}));
  up_tx = rt::Sender<UdpDatagram>();
  rt::block_on(udp_flow_task(UdpFlowTaskStart{"echo.test:7", cmd_tx, std::move(up_rx), 9, 0x64400002, 7}));
  cmd_tx = rt::Sender<EngineCommand>();
  auto got = drain(cmd_rx);
  // Connect, two Data and Close: unlike the TCP task, the UDP task sends no Credit.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind, CommandKind::Connect);
  EXPECT_EQ(got[0].payload, text("echo.test:7"));
  EXPECT_EQ(got[1].kind, CommandKind::Data);
  EXPECT_EQ(got[1].dst_ip, (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(got[1].dst_port, 40000);
  EXPECT_EQ(got[2].dst_port, 40001);
  EXPECT_EQ(got[3].kind, CommandKind::Close);
  EXPECT_EQ(got[3].dst_ip, (std::array<uint8_t, 4>{100, 64, 0, 2}));
  EXPECT_EQ(got[3].dst_port, 7);
  for (const auto& c : got) EXPECT_EQ(c.protocol, FlowProtocol::Udp);
}

TEST(FlowTask, WithTheRuntimeLoopGoneTheTaskLogsAndEnds) {
  auto& logs = testing::LogCapture::get();
  logs.take();
  for (bool udp : {false, true}) {
    auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
    // Without a receiver the first send reports failure, so the task returns before it reads its
    // upload queue.
    cmd_rx = rt::Receiver<EngineCommand>();
    if (udp) {
      auto [up_tx, up_rx] = rt::channel<UdpDatagram>(16);
      // up_tx is still in scope here, so a task that went on to wait for datagrams would keep
      // block_on from returning.
      rt::block_on(udp_flow_task(UdpFlowTaskStart{"x:1", cmd_tx, std::move(up_rx), 12, 0, 1}));
    } else {
      auto [up_tx, up_rx] = rt::channel<Bytes>(16);  // the flow is still open: only the failed CONNECT ends it
      rt::block_on(tcp_flow_task(TcpFlowStart{"x:1", cmd_tx, std::move(up_rx), 11, 0, 1}));
    }
  }
  // One line per task: after the failed Connect neither Credit nor Close is tried. The ids 11 and
  // 12 keep the two tasks' lines apart.
  EXPECT_EQ(logs.count("❌ [TCP 11] Failed to send CONNECT to tunnel"), 1u);
  EXPECT_EQ(logs.count("❌ [UDP 12] Failed to send CONNECT to tunnel"), 1u);
}

}  // namespace
}  // namespace qv::client
