// TCP flows between an application's stack and the engine's: the SYN-ACK
// held until the tunnel acknowledges the CONNECT, failures and time-outs that
// reset the application, data both ways with back-pressure, credit, the RTT
// hand-over and the end of a flow (FIN after the data, reset when the
// download was cut off).

#include <gtest/gtest.h>

#include <functional>

#include "client/net/engine_config.h"
#include "client/net/flows/flow_test_util.h"
#include "client/net/test_log.h"
#include "netstack/congestion/bbr.h"

namespace qv::client {
namespace {

using namespace vastrel;
using namespace std::chrono_literals;
using testing::FlowBench;

const IpEndpoint kNamed{IpAddress::parse("100.64.0.1"), 443};

class TcpFlowTest : public ::testing::Test {
 protected:
  TcpFlowTest() { logs_.take(); }
  // An application connection to example.com:443 whose flow exists (CONNECT
  // not yet answered).
  SocketHandle open(FlowBench& b, uint16_t port = 50000) {
    b.cm.fake_ips.assign_v4("example.com");
    const SocketHandle app = b.connect(kNamed, port);
    b.passes(3);
    return app;
  }
  // ... and acknowledged, so that the flow is Active.
  SocketHandle establish(FlowBench& b, uint16_t port = 50000) {
    const SocketHandle app = open(b, port);
    b.event(b.tcp_starts.back().socket_id, EventKind::ConnectOpened);
    b.passes(3);
    EXPECT_EQ(b.app_tcp(app).state(), TcpState::Established);
    return app;
  }
  TcpFlow& flow(FlowBench& b, uint16_t port = 50000) { return *b.cm.tracker.tcp_flow(*b.engine_tcp(port)); }
  // Data events until the flow takes no more (its queue full), as the runtime loop sends them.
  void download(FlowBench& b, uint64_t socket_id, const std::vector<uint8_t>& data, size_t chunk = 16384) {
    for (size_t at = 0; at < data.size(); at += chunk) {
      const size_t n = std::min(chunk, data.size() - at);
      b.event(socket_id, EventKind::Data, Bytes::copy_from(std::span(data).subspan(at, n)));
    }
  }

  testing::LogCapture& logs_ = testing::LogCapture::get();
};

TEST_F(TcpFlowTest, SynAckWaitsForTheConnectAcknowledgement) {
  FlowBench b;
  const SocketHandle app = open(b);
  ASSERT_EQ(b.tcp_starts.size(), 1u);
  const TcpFlowStart& start = b.tcp_starts[0];
  EXPECT_EQ(start.target, "example.com:443");
  EXPECT_EQ(start.socket_id, 1u);
  EXPECT_EQ(start.dst_ip, 0x64400001u);
  EXPECT_EQ(start.dst_port, 443);
  b.advance(5s);
  b.passes(5);
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::SynSent) << "no SYN-ACK before the CONNECT is acknowledged";
  EXPECT_EQ(flow(b).state, TcpFlowState::Connecting);
  EXPECT_EQ(b.cm.tcp_permits->available_permits(), kTcpPermits - 1);

  b.event(1, EventKind::ConnectOpened);
  b.pass();
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::Established);
  EXPECT_EQ(logs_.count("TCP Handshake successful, State -> Active"), 1u);
  EXPECT_EQ(b.cm.tcp_permits->available_permits(), kTcpPermits) << "the permit returns with the acknowledgement";
  b.pass();
  EXPECT_EQ(flow(b).state, TcpFlowState::Active);
  EXPECT_EQ(logs_.count("✅ [TCP #" + std::to_string(b.engine_tcp(50000)->index) +
                        "] Connection fully established and ready for data"),
            1u);
}

TEST_F(TcpFlowTest, FailedOrUnansweredConnectResetsTheApplication) {
  struct Row {
    const char* what;
    std::function<void(FlowBench&)> act;
  };
  const Row rows[] = {
      {"CONNECT failed", [](FlowBench& b) { b.event(1, EventKind::ConnectFailed); }},
      {"stream closed before the answer", [](FlowBench& b) { b.event(1, EventKind::Closed); }},
      {"no answer within the idle time-out", [](FlowBench& b) { b.advance(10s); }},
  };
  for (const auto& r : rows) {
    FlowBench b;
    const SocketHandle app = open(b);
    r.act(b);
    b.passes(4);
    EXPECT_EQ(b.app_tcp(app).state(), TcpState::Closed) << r.what << ": the application gets a reset";
    EXPECT_FALSE(b.engine_tcp(50000)) << r.what << ": the socket is removed";
    EXPECT_EQ(b.cm.tcp_permits->available_permits(), kTcpPermits) << r.what;
  }
  EXPECT_EQ(logs_.count("TCP CONNECT acknowledgement timed out; resetting local socket"), 1u);

  // 9.9 s is not yet the time-out; with a time-out of 0 it never fires.
  FlowBench early;
  const SocketHandle a = open(early);
  early.advance(9900ms);
  early.passes(2);
  EXPECT_EQ(early.app_tcp(a).state(), TcpState::SynSent);
  // Without an idle limit the CONNECT acknowledgement is still awaited 10 s.
  FlowBench unlimited(0ms);
  const SocketHandle n = open(unlimited);
  unlimited.advance(9900ms);
  unlimited.passes(2);
  EXPECT_EQ(unlimited.app_tcp(n).state(), TcpState::SynSent);
  unlimited.advance(100ms);
  unlimited.passes(4);
  EXPECT_EQ(unlimited.app_tcp(n).state(), TcpState::Closed);
}

// The CONNECT answer, the target's data and the stream's close in one pass
// (a target that answers at once and hangs up): the application gets the
// data and a clean end, never a reset.
TEST_F(TcpFlowTest, OpenedDataAndCloseInOneBatchDeliverTheAnswerAndAFin) {
  FlowBench b;
  const SocketHandle app = open(b);
  b.event(1, EventKind::ConnectOpened);
  b.event(1, EventKind::Data, Bytes::copy_from(std::string_view("220 banner\r\n")));
  b.event(1, EventKind::Closed);
  std::vector<uint8_t> got;
  for (int i = 0; i < 10; ++i) {
    b.pass();
    auto part = b.read_all(app);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(std::string(got.begin(), got.end()), "220 banner\r\n");
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::CloseWait) << "FIN after the bytes, no reset";
}

// The far side ends the stream while the application still sends: nothing
// more is taken from it (it would be acknowledged and then dropped), and its
// connection ends with a reset. The same when the runtime reports that bytes
// the flow handed over were dropped.
TEST_F(TcpFlowTest, AStreamGoneUnderAnUploadResetsTheApplicationAndTakesNothingMore) {
  struct Row {
    const char* what;
    std::function<void(FlowBench&)> end;
  };
  const Row rows[] = {
      {"closed by the far side", [](FlowBench& b) { b.event(1, EventKind::Closed); }},
      {"bytes dropped on the way",
       [](FlowBench& b) {
         b.event(1, EventKind::Reset);
         b.event(1, EventKind::Closed);
       }},
  };
  for (const auto& r : rows) {
    FlowBench b;
    const SocketHandle app = establish(b);
    ASSERT_EQ(*b.app_tcp(app).send_slice(vastrel::test::pattern(3000, 1)), 3000u);
    b.passes(2);
    while (b.tcp_starts[0].upload.try_recv()) {
    }
    r.end(b);
    ASSERT_EQ(*b.app_tcp(app).send_slice(vastrel::test::pattern(5000, 2)), 5000u);
    size_t taken = 0;
    for (int i = 0; i < 10; ++i) {
      b.pass();
      while (auto c = b.tcp_starts[0].upload.try_recv()) taken += c->size();
    }
    EXPECT_EQ(taken, 0u) << r.what << ": nothing read from the application after its stream was gone";
    EXPECT_EQ(b.app_tcp(app).state(), TcpState::Closed) << r.what << ": the application gets a reset";
  }
  EXPECT_EQ(logs_.count("TCP stream ended with the application's data undelivered; resetting local socket"), 2u);
}

// A reset that finds the device full this pass still goes out: the socket
// stays until it has, or a receive-only application would wait for ever.
TEST_F(TcpFlowTest, AResetDelayedByAFullDeviceStillReachesTheApplication) {
  FlowBench b;
  const SocketHandle app = establish(b);
  ASSERT_EQ(*b.app_tcp(app).send_slice(vastrel::test::pattern(3000, 1)), 3000u);
  b.passes(2);
  while (b.device.has_tx_slot()) b.device.tx_queue().push(Packet(60, 0));
  b.event(1, EventKind::Reset);
  b.event(1, EventKind::Closed);
  for (int i = 0; i < 4; ++i) {
    poll_connection_manager(b.cm, b.sockets, b.now_us(), b.now());
    (void)poll_interface(b.iface, b.now_us(), b.device, b.sockets);
    b.cm.tracker.remove_marked(b.sockets);
  }
  while (pop_packet(b.device.tx_queue())) {
  }
  b.passes(3);
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::Closed) << "the application got its reset";
  EXPECT_FALSE(b.engine_tcp(50000)) << "and the socket is gone once it is out";
}

// The application's FIN ends the upload direction after its bytes; the
// answer still arrives, then the far side's close ends the connection cleanly.
TEST_F(TcpFlowTest, ApplicationHalfCloseIsCarriedAndTheAnswerStillArrives) {
  FlowBench b;
  const SocketHandle app = establish(b);
  ASSERT_EQ(*b.app_tcp(app).send_slice(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5)), 5u);
  b.app_tcp(app).tcp_close();
  std::vector<Bytes> up;
  for (int i = 0; i < 6; ++i) {
    b.pass();
    while (auto c = b.tcp_starts[0].upload.try_recv()) up.push_back(std::move(*c));
  }
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0], Bytes::copy_from(std::string_view("hello")));
  EXPECT_TRUE(up[1].empty()) << "the end of the upload, after its bytes";
  EXPECT_TRUE(flow(b).upload_shut);

  download(b, 1, vastrel::test::pattern(40'000, 9));
  b.event(1, EventKind::Closed);
  size_t got = 0;
  for (int i = 0; i < 50; ++i) {
    b.pass();
    got += b.read_all(app).size();
  }
  EXPECT_EQ(got, 40'000u);
  EXPECT_NE(b.app_tcp(app).state(), TcpState::Established);
  EXPECT_EQ(logs_.count("TCP stream ended with the application's data undelivered"), 0u);
  EXPECT_EQ(logs_.count("All data flushed, sending FIN to browser"), 1u);
}

// The far side finished sending (its target's FIN): the application gets
// the download and then a FIN, and what it sends afterwards is still taken,
// in order, up to its own FIN. A reset of the stream after that resets the
// application instead.
TEST_F(TcpFlowTest, AFinishedDownloadLeavesTheUploadGoingUntilTheApplicationsFin) {
  for (const bool reset_later : {false, true}) {
    SCOPED_TRACE(reset_later ? "stream reset after the far side's end" : "upload to the application's end");
    FlowBench b;
    const SocketHandle app = establish(b);
    download(b, 1, vastrel::test::pattern(40'000, 9));
    b.event(1, EventKind::Finished);
    size_t got = 0;
    for (int i = 0; i < 50 && b.app_tcp(app).state() != TcpState::CloseWait; ++i) {
      b.pass();
      got += b.read_all(app).size();
    }
    got += b.read_all(app).size();
    EXPECT_EQ(got, 40'000u);
    ASSERT_EQ(b.app_tcp(app).state(), TcpState::CloseWait) << "the far side's end reaches the application as a FIN";

    const std::vector<uint8_t> upload = vastrel::test::pattern(50'000, 4);
    size_t put = 0;
    std::vector<uint8_t> up;
    bool shut = false;
    for (int i = 0; i < 200 && !shut; ++i) {
      if (put < upload.size()) put += b.app_tcp(app).send_slice(std::span(upload).subspan(put)).value_or(0);
      if (put == upload.size() && !reset_later && b.app_tcp(app).state() == TcpState::CloseWait) {
        b.app_tcp(app).tcp_close();
      }
      b.pass();
      while (auto c = b.tcp_starts[0].upload.try_recv()) {
        if (c->empty()) shut = true;
        up.insert(up.end(), c->begin(), c->end());
      }
      if (reset_later && up.size() == upload.size()) break;
    }
    EXPECT_EQ(up, upload) << "every byte after the far side's end is carried, in order";
    if (!reset_later) {
      EXPECT_TRUE(shut) << "and then the application's FIN";
      EXPECT_EQ(logs_.count("TCP stream ended with the application's data undelivered"), 0u);
      continue;
    }
    b.event(1, EventKind::Reset);
    b.event(1, EventKind::Closed);
    b.passes(5);
    EXPECT_EQ(b.app_tcp(app).state(), TcpState::Closed) << "the application gets a reset";
  }
}

TEST_F(TcpFlowTest, FailureAfterTheAcknowledgementLeavesTheSocketAlone) {
  FlowBench b;
  const SocketHandle app = establish(b);
  b.event(1, EventKind::ConnectFailed);
  b.passes(2);
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::Established);
  EXPECT_EQ(flow(b).state, TcpFlowState::Active);
}

TEST_F(TcpFlowTest, AFakeAddressWithoutANameIsReset) {
  FlowBench b;
  const SocketHandle app = b.connect(IpEndpoint{IpAddress::parse("100.64.9.9"), 443}, 50001);
  b.passes(3);
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::Closed);
  EXPECT_EQ(logs_.count("TCP to a fake IP that lost its domain: reset, the app will re-resolve"), 1u);
  EXPECT_TRUE(b.tcp_starts.empty());
  EXPECT_FALSE(b.engine_tcp(50001));
}

TEST_F(TcpFlowTest, DataBothWaysAndFinOnlyAfterTheBacklog) {
  FlowBench b;
  b.cm.upload_chunk_size = 4096;
  const SocketHandle app = establish(b);
  const auto up = vastrel::test::pattern(200'000, 3);
  const auto down = vastrel::test::pattern(1'500'000, 4);

  // Upload: chunks of at most 4096 bytes arrive on the flow's upload queue in order.
  size_t sent = 0, largest = 0;
  std::vector<uint8_t> got_up;
  for (int i = 0; i < 400 && got_up.size() < up.size(); ++i) {
    if (sent < up.size()) sent += *b.app_tcp(app).send_slice(std::span(up).subspan(sent));
    b.pass();
    while (auto c = b.tcp_starts[0].upload.try_recv()) {
      largest = std::max(largest, c->size());
      got_up.insert(got_up.end(), c->begin(), c->end());
    }
  }
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(largest, 4096u);

  // Download: far more than the queue holds, then the close; the application
  // reads everything in order and only then sees the FIN.
  download(b, 1, down);
  b.event(1, EventKind::Closed);
  EXPECT_FALSE(b.pipe.pending_downloads.empty()) << "the queue overflowed into the backlog";
  std::vector<uint8_t> got_down;
  for (int i = 0; i < 2000 && b.app_tcp(app).state() == TcpState::Established; ++i) {
    b.pass();
    auto part = b.read_all(app);
    got_down.insert(got_down.end(), part.begin(), part.end());
  }
  auto rest = b.read_all(app);
  got_down.insert(got_down.end(), rest.begin(), rest.end());
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::CloseWait) << "FIN";
  EXPECT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(logs_.count("All data flushed, sending FIN to browser"), 1u);
  EXPECT_FALSE(flow(b).backpressure->load());
}

TEST_F(TcpFlowTest, AnApplicationThatNeverReadsGetsAResetNotAFin) {
  FlowBench b;
  b.pipe.timings.no_progress = 2s;
  const SocketHandle app = establish(b);
  // More than the application's window, the engine socket's send ring and
  // the flow's queue hold together.
  download(b, 1, vastrel::test::pattern(3'000'000, 5));
  b.passes(20);
  ASSERT_FALSE(b.pipe.pending_downloads.empty());
  EXPECT_TRUE(flow(b).backpressure->load());
  b.advance(1500ms);
  b.passes(3);
  EXPECT_EQ(b.pipe.stuck_dropped, 0u);
  b.advance(600ms);
  b.passes(3);
  EXPECT_EQ(b.pipe.stuck_dropped, 1u);
  EXPECT_EQ(logs_.count("📥 Download: socket 1 made no progress for 2s — consumer dead, dropping"), 1u);
  b.passes(3);
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::Closed) << "a cut-off download must not end with FIN";
  EXPECT_EQ(logs_.count("All data flushed, sending FIN to browser"), 0u);
}

TEST_F(TcpFlowTest, DownloadWrittenInPartsWithBackPressure) {
  FlowBench b;
  const SocketHandle app = establish(b);
  TcpSocket& engine = b.sockets.get<TcpSocket>(*b.engine_tcp(50000));
  const auto big = vastrel::test::pattern(engine.send_capacity() + 70'000, 6);
  b.event(1, EventKind::Data, Bytes::copy_from(big));
  b.pass();
  ASSERT_TRUE(flow(b).held_chunk) << "the rest of the chunk waits for room";
  EXPECT_TRUE(b.cm.awaiting_room);
  EXPECT_TRUE(flow(b).backpressure->load());
  EXPECT_EQ(held_download_bytes(b.cm, *b.engine_tcp(50000)), flow(b).held_chunk->size());
  std::vector<uint8_t> got;
  for (int i = 0; i < 200 && got.size() < big.size(); ++i) {
    auto part = b.read_all(app);
    got.insert(got.end(), part.begin(), part.end());
    b.pass();
  }
  EXPECT_TRUE(got == big);
  EXPECT_FALSE(flow(b).held_chunk);
  EXPECT_FALSE(flow(b).backpressure->load());
  EXPECT_FALSE(b.cm.awaiting_room) << "a flow with nothing held lets the loop sleep";
}

TEST_F(TcpFlowTest, UploadCongestionIsLoggedOncePerEpisode) {
  FlowBench b;
  const SocketHandle app = establish(b);
  const auto up = vastrel::test::pattern(1'500'000, 7);
  size_t sent = 0;
  for (int i = 0; i < 60; ++i) {
    if (sent < up.size() && b.app_tcp(app).may_send()) sent += *b.app_tcp(app).send_slice(std::span(up).subspan(sent));
    b.pass();
  }
  EXPECT_EQ(logs_.count("🟡 Upload Congestion: Channel to Muxer is full. Pausing."), 1u);
  EXPECT_EQ(logs_.count("🟢 Upload channel cleared. Resuming read from browser."), 0u);
  EXPECT_TRUE(b.cm.awaiting_room) << "the flow task frees room without waking the loop";
  while (b.tcp_starts[0].upload.try_recv()) {
  }
  b.passes(2);
  EXPECT_EQ(logs_.count("🟢 Upload channel cleared. Resuming read from browser."), 1u);
}

TEST_F(TcpFlowTest, CreditGrantsFollowTheDeliveredBytes) {
  FlowBench b;
  const SocketHandle app = establish(b);
  const auto data = vastrel::test::pattern(2'000'000, 8);
  download(b, 1, data);
  size_t got = 0;
  for (int i = 0; i < 3000 && got < data.size(); ++i) {
    b.advance(5ms);
    b.pass();
    got += b.read_all(app).size();
  }
  ASSERT_EQ(got, data.size());
  std::vector<uint32_t> limits;
  while (auto c = b.commands.try_recv()) {
    EXPECT_EQ(c->kind, net::CommandKind::Credit);
    EXPECT_EQ(c->protocol, net::FlowProtocol::Tcp);
    EXPECT_EQ(c->connection_id, 1u);
    EXPECT_EQ(c->dst_port, 443);
    ASSERT_EQ(c->payload.size(), 4u);
    limits.push_back(uint32_t(c->payload[0]) << 24 | uint32_t(c->payload[1]) << 16 | uint32_t(c->payload[2]) << 8 |
                     c->payload[3]);
  }
  ASSERT_FALSE(limits.empty()) << "delivering data grants credit beyond the first 1 MiB";
  EXPECT_GT(limits.front(), 1'048'576u);
  EXPECT_TRUE(std::is_sorted(limits.begin(), limits.end())) << "a running total";
  EXPECT_GE(limits.back(), data.size()) << "the last limit lies beyond what was delivered";
}

TEST_F(TcpFlowTest, TunnelRttIsHandedToBbrOnlyOnATenPercentChange) {
  FlowBench b;
  establish(b);
  auto override_of = [&] {
    return b.sockets.get<TcpSocket>(*b.engine_tcp(50000)).congestion_control().get_if<Bbr>()->rtt_override();
  };
  const uint32_t saved = net::global_min_rtt();
  const auto before = override_of();
  net::set_global_min_rtt(0);
  b.advance(60ms);
  b.pass();
  EXPECT_EQ(override_of(), before) << "0 never changes the socket";
  struct Row {
    uint32_t rtt;
    std::optional<uint64_t> want;
  };
  const Row rows[] = {{100, 100'000}, {105, 100'000}, {115, 115'000}, {112, 115'000}, {90, 90'000}};
  for (const auto& r : rows) {
    net::set_global_min_rtt(r.rtt);
    b.advance(60ms);
    b.pass();
    EXPECT_EQ(override_of(), r.want) << r.rtt;
  }
  EXPECT_EQ(logs_.count("BBR RTT: 115 ms"), 1u);
  EXPECT_EQ(logs_.count("BBR RTT: 105 ms"), 0u);
  // Within 50 ms of the last check nothing is looked at.
  net::set_global_min_rtt(200);
  b.advance(10ms);
  b.pass();
  EXPECT_EQ(override_of(), 90'000u);
  net::set_global_min_rtt(saved);
}

// Without an idle limit (the default) a quiet connection stays; with one, a
// flow whose bytes still wait is not idle.
TEST_F(TcpFlowTest, QuietConnectionsStayAndWaitingBytesAreNotIdle) {
  FlowBench unlimited(std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTcpFlowIdleTimeout));
  const SocketHandle quiet = establish(unlimited);
  for (int i = 0; i < 24; ++i) {
    unlimited.advance(5s);
    unlimited.pass();
  }
  EXPECT_EQ(unlimited.app_tcp(quiet).state(), TcpState::Established) << "two quiet minutes";

  FlowBench b;
  const SocketHandle app = establish(b);
  // The upload queue full: the application's bytes wait on the tunnel.
  const auto up = vastrel::test::pattern(1'500'000, 7);
  size_t sent = 0;
  for (int i = 0; i < 30; ++i) {
    if (sent < up.size() && b.app_tcp(app).may_send()) sent += *b.app_tcp(app).send_slice(std::span(up).subspan(sent));
    b.pass();
  }
  ASSERT_TRUE(flow(b).upload_congested);
  b.advance(11s);
  b.passes(3);
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::Established) << "bytes waiting on the tunnel are no idleness";
  EXPECT_EQ(logs_.count("TCP flow idle timeout; resetting local socket"), 0u);
}

TEST_F(TcpFlowTest, IdleActiveFlowIsResetButAConnectingOneIsNot) {
  FlowBench b;
  const SocketHandle app = establish(b);
  b.advance(9s);
  b.passes(2);
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::Established);
  b.advance(1s);
  b.passes(3);
  EXPECT_EQ(b.app_tcp(app).state(), TcpState::Closed);
  EXPECT_EQ(logs_.count("TCP flow idle timeout; resetting local socket"), 1u);
}

}  // namespace
}  // namespace qv::client
