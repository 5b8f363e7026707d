// The flow side plugged into the engine loop: packets from the adapter side
// of the loop and events of a stand-in runtime loop, answers on the loop's
// way to the adapter. A name is resolved, its SYN is held until the CONNECT
// is acknowledged, a ping is answered, and an idle connection is swept with a
// reset.

#include "client/net/flows/client_flows.h"

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "client/net/test_log.h"
#include "core/net/config/network_config.h"
#include "netstack/iface/iface_test_util.h"
#include "netstack/wire/icmpv4.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/tcp.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using namespace vastrel;
using net::EngineCommand;
using tun::TunInPacket;
using tun::TunPacket;
namespace vt = vastrel::test;

const IpAddress kLocalApp = IpAddress::parse("10.0.0.1");

// Runs a real Engine and EngineLoop with the test at the other end of the channels: it plays the
// adapter through tun_in_ and tun_out_, and the tunnel runtime through events_tx_ and
// commands_rx_. The loop moves when a test calls run_pass through exchange().
class EngineFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, since the socket factory below is made from the global configuration.
    net::init_global_from_mtu(1380);
    logs_.take();
    EngineParts parts;
    parts.socket_factory = make_socket_factory(net::global_network_config());
    auto [ev_tx, ev_rx] = rt::channel<EngineCommand>(64);
    events_tx_ = ev_tx;
    parts.events = std::move(ev_rx);
    auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
    parts.commands = cmd_tx;
    commands_rx_ = std::move(cmd_rx);
    engine_ = std::make_unique<Engine>(std::move(parts));
    engine_->iface.set_any_ip(true);
    engine_->iface.update_ip_addrs([](IpAddrList& l) { (void)l.push(IpCidr(IpAddress::parse("10.0.0.2"), 24)); });
    engine_->flows = make_client_flows(*engine_);
    auto [in_tx, in_rx] = rt::channel<TunInPacket>(tun::kTunInCapacity);
    tun_in_ = in_tx;
    auto [out_tx, out_rx] = rt::channel<TunPacket>(tun::kTunOutCapacity);
    tun_out_ = std::move(out_rx);
    auto [w_tx, w_rx] = rt::oneshot<std::string>();
    // Kept for the whole test although nothing is sent: dropping a oneshot sender completes its
    // receiver, and the loop holds that receiver.
    writer_.emplace(std::move(w_tx));
    loop_ = std::make_unique<EngineLoop>(*engine_, std::move(in_rx), std::move(out_tx), std::move(w_rx), timings_);
  }
  void TearDown() override {
    // The loop refers to the engine, so it has to go first.
    loop_.reset();
    engine_.reset();
  }
  // Packets the loop sends toward the adapter after `passes` passes.
  std::vector<TunPacket> exchange(std::optional<TunPacket> in, int passes = 3) {
    if (in) {
      EXPECT_TRUE(tun_in_.try_send(std::move(*in)));
    }
    std::vector<TunPacket> out;
    // The out queue is drained after each pass, so it cannot fill up over many passes and the
    // packets stay in the order the loop sent them.
    for (int i = 0; i < passes; ++i) {
      loop_->run_pass();
      while (auto p = tun_out_.try_recv()) out.push_back(std::move(*p));
    }
    return out;
  }
  // Waits without a time limit for the next command, so a test that expects one too many hangs
  // instead of failing. If the channel is closed, the check fails and an empty command lets the
  // test run on.
  EngineCommand next_command() {
    // The coroutine reaches `this` through the lambda object. That temporary lives until block_on
    // has returned, so the capture stays valid while the coroutine waits.
    auto c = rt::block_on([this]() -> asio::awaitable<std::optional<EngineCommand>> {
      auto op = commands_rx_.recv();
      co_return co_await std::move(op);
    }());
    EXPECT_TRUE(c);
    return c ? std::move(*c) : EngineCommand{};
  }
  // Gives nothing for packets that are not IPv4, not TCP or do not parse. Callers either assert on
  // the result or treat it as "no TCP packet".
  static std::optional<TcpPacket> tcp_of(const TunPacket& p) {
    auto ip = Ipv4Packet::new_checked(p);
    if (!ip || ip->next_header() != IpProtocol::Tcp) return std::nullopt;
    auto tcp = TcpPacket::new_checked(ip->payload());
    if (!tcp) return std::nullopt;
    return *tcp;
  }

  testing::LogCapture& logs_ = testing::LogCapture::get();
  EngineLoopTimings timings_{};
  std::unique_ptr<Engine> engine_;
  rt::Sender<EngineCommand> events_tx_;
  rt::Receiver<EngineCommand> commands_rx_;
  rt::Sender<TunInPacket> tun_in_;
  rt::Receiver<TunPacket> tun_out_;
  std::optional<rt::OneshotSender<std::string>> writer_;
  std::unique_ptr<EngineLoop> loop_;
};

TEST_F(EngineFlowsTest, ANameIsResolvedAndItsSynAckWaitsForTheConnectAcknowledgement) {
  const std::vector<uint8_t> query = {0x77, 0x01, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                      3,    'w',  'e',  'b',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  auto answers = exchange(vt::udp_packet(kLocalApp, 40000, IpAddress::parse("10.0.0.53"), 53, query));
  ASSERT_EQ(answers.size(), 1u);
  // The answer record ends the packet, so its last four bytes are the address handed out for the
  // name, 100.64.0.1. The SYN below goes to that address.
  EXPECT_EQ(std::vector<uint8_t>(answers[0].end() - 4, answers[0].end()), (std::vector<uint8_t>{100, 64, 0, 1}));

  const IpAddress fake = IpAddress::parse("100.64.0.1");
  auto held = exchange(vt::tcp_syn(kLocalApp, 50000, fake, 443), 4);
  EXPECT_TRUE(held.empty()) << "no SYN-ACK before the CONNECT is acknowledged";
  const EngineCommand connect = next_command();
  EXPECT_EQ(connect.kind, net::CommandKind::Connect);
  EXPECT_EQ(connect.payload, Bytes::copy_from(std::string_view("web.test:443")));
  // This command follows the CONNECT before any acknowledgement, since the ConnectOpened event is
  // sent further down.
  EXPECT_EQ(next_command().payload.to_vector(), (std::vector<uint8_t>{0x00, 0x10, 0x00, 0x00}));

  EngineCommand opened;
  // The event finds its flow by this id, so it has to be the one the CONNECT carried.
  opened.connection_id = connect.connection_id;
  opened.kind = net::CommandKind::ConnectOpened;
  ASSERT_TRUE(events_tx_.try_send(std::move(opened)));
  auto out = exchange(std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  auto synack = tcp_of(out[0]);
  ASSERT_TRUE(synack);
  EXPECT_TRUE(synack->syn() && synack->ack());
  EXPECT_EQ(synack->src_port(), 443);
  // The SYN-ACK must come from the address the application dialled, or its TCP would not match it
  // to the SYN.
  EXPECT_EQ(Ipv4Packet(out[0]).src_addr(), fake.v4());
}

// The application never answers the SYN-ACK here, so the handshake stays incomplete. That is what
// sets this connection apart from the quiet but established one in the next test.
TEST_F(EngineFlowsTest, AnIdleConnectionIsSweptWithAReset) {
  const IpAddress dst = IpAddress::parse("198.18.0.9");
  exchange(vt::tcp_syn(kLocalApp, 50001, dst, 80), 3);
  const EngineCommand connect = next_command();
  EXPECT_EQ(connect.payload, Bytes::copy_from(std::string_view("198.18.0.9:80")));
  EngineCommand opened;
  opened.connection_id = connect.connection_id;
  opened.kind = net::CommandKind::ConnectOpened;
  ASSERT_TRUE(events_tx_.try_send(std::move(opened)));
  ASSERT_EQ(exchange(std::nullopt).size(), 1u) << "the SYN-ACK";
  std::optional<SocketHandle> h;
  // The set also holds sockets that are not TCP. The one TCP socket is this connection, and its
  // handle is the key for the activity record below.
  engine_->sockets.for_each([&](SocketHandle sh, const Socket& s) {
    if (std::holds_alternative<TcpSocket>(s)) h = sh;
  });
  ASSERT_TRUE(h);

  // Nothing for longer than the sweep's two minutes.
  engine_->conn_mgr.tracker.record_activity(*h, std::chrono::steady_clock::now() - 121s);
  auto out = exchange(std::nullopt, 3);
  ASSERT_EQ(out.size(), 1u);
  auto rst = tcp_of(out[0]);
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->rst()) << "the application learns that the connection is gone";
  EXPECT_EQ(rst->dst_port(), 50001);
  EXPECT_EQ(logs_.count("🧹 Sweeping idle ghost socket: " + h->debug_string()), 1u);
  size_t tcp = 0;
  engine_->sockets.for_each([&](SocketHandle, const Socket& s) { tcp += std::holds_alternative<TcpSocket>(s); });
  EXPECT_EQ(tcp, 0u) << "and the socket is removed";
  // Its flow went with it, so its task ends the stream.
  EXPECT_EQ(next_command().kind, net::CommandKind::Credit);
  // Until now the test had read just the CONNECT, so the Credit that was queued behind it comes
  // out before the Close.
  EXPECT_EQ(next_command().kind, net::CommandKind::Close);
}

// A connection that is only quiet (an SSH session, a database connection)
// is no ghost: with the application and the stream both there, the sweep
// leaves it, however long the quiet lasts.
TEST_F(EngineFlowsTest, AQuietEstablishedConnectionOutlivesTheSweep) {
  const IpAddress dst = IpAddress::parse("198.18.0.10");
  exchange(vt::tcp_syn(kLocalApp, 50002, dst, 22), 3);
  const EngineCommand connect = next_command();
  EngineCommand opened;
  opened.connection_id = connect.connection_id;
  opened.kind = net::CommandKind::ConnectOpened;
  ASSERT_TRUE(events_tx_.try_send(std::move(opened)));
  auto out = exchange(std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  auto synack = tcp_of(out[0]);
  ASSERT_TRUE(synack && synack->syn());
  // The application's ACK completes the handshake.
  TcpRepr ack;
  ack.src_port = 50002;
  ack.dst_port = 22;
  // A SYN takes up one sequence number in each direction. The application goes on at 1000 + 1 =
  // 1001 and acknowledges the SYN-ACK's number plus one; with other values the socket would not
  // become established.
  ack.seq_number = SeqNumber(1001);
  ack.ack_number = synack->seq_number() + 1;
  ack.window_len = 64240;
  std::vector<uint8_t> seg(ack.buffer_len());
  ack.emit(seg, kLocalApp, dst, vt::kCaps);
  exchange(vt::ipv4_packet(kLocalApp, dst, IpProtocol::Tcp, seg), 3);
  std::optional<SocketHandle> h;
  engine_->sockets.for_each([&](SocketHandle sh, const Socket& s) {
    // Matching on the state as well proves that the ACK was accepted; a socket still in the
    // handshake leaves `h` empty.
    if (const auto* t = std::get_if<TcpSocket>(&s); t && t->state() == TcpState::Established) h = sh;
  });
  ASSERT_TRUE(h) << "established";

  // One hour is far beyond the two minutes that got the half-open connection swept, so age alone
  // cannot be what decides.
  engine_->conn_mgr.tracker.record_activity(*h, std::chrono::steady_clock::now() - 1h);
  out = exchange(std::nullopt, 3);
  // Other packets are allowed here; a reset is the one thing that must not appear.
  for (const auto& p : out) {
    auto t = tcp_of(p);
    EXPECT_FALSE(t && t->rst()) << "no reset for a quiet connection";
  }
  EXPECT_EQ(logs_.count("Sweeping idle ghost socket: " + h->debug_string()), 0u);
  EXPECT_TRUE(std::holds_alternative<TcpSocket>(engine_->sockets.get(*h)));
  EXPECT_EQ(std::get<TcpSocket>(engine_->sockets.get(*h)).state(), TcpState::Established);
}

TEST_F(EngineFlowsTest, APingThroughTheLoopIsAnswered) {
  // The representation only views its data.
  const std::vector<uint8_t> data = vt::pattern(24);
  // Identifier 9, sequence number 1 and 24 bytes of data. `data` has to outlive this object until
  // emit has copied the bytes into `msg`.
  const Icmpv4Repr echo = Icmpv4Repr::echo_request(9, 1, data);
  std::vector<uint8_t> msg(echo.buffer_len());
  echo.emit(msg, vt::kCaps);
  auto out = exchange(vt::ipv4_packet(kLocalApp, IpAddress::parse("198.51.100.7"), IpProtocol::Icmp, msg));
  ASSERT_EQ(out.size(), 1u);
  auto ip = Ipv4Packet::new_checked(out[0]);
  ASSERT_TRUE(ip);
  // The reply comes from the pinged address although the interface does not own it; with any other
  // source the application could not match it to its request.
  EXPECT_EQ(ip->src_addr(), IpAddress::parse("198.51.100.7").v4());
  auto reply = Icmpv4Repr::parse(Icmpv4Packet(ip->payload()), vt::kCaps);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, Icmpv4Repr::Kind::EchoReply);
}

}  // namespace
}  // namespace qv::client
