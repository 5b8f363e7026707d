// UDP flows, DNS and pings between an application's stack and the engine's:
// datagrams both ways, the silence time-out with its ICMP error, one socket
// per client port, and what the engine answers by itself.

#include <gtest/gtest.h>

#include "client/net/flows/flow_test_util.h"
#include "client/net/test_log.h"
#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"

namespace qv::client {
namespace {

using namespace vastrel;
using namespace std::chrono_literals;
using testing::FlowBench;
namespace vt = vastrel::test;

// Drives datagrams, DNS queries and echo requests from an application's stack into the engine on a
// FlowBench. A test queues traffic on an application socket and runs a pass; a new flow then shows
// up in udp_starts with its target and the uplink queue that carries its payloads. Answers and
// closes travel the other way as events addressed by that start's socket_id, and their effect is
// checked after a further pass. Time-outs are likewise observed in a pass, so advancing the clock
// is followed by one. The fixture's helpers drain queues as they read, so a second call reports
// just what came in since the first.
const IpEndpoint kServer{IpAddress::parse("198.18.0.1"), 5000};

class UdpFlowTest : public ::testing::Test {
 protected:
  // The capture is shared between tests, so whatever earlier ones logged is drained here;
  // otherwise the exact counts below would include it.
  UdpFlowTest() { logs_.take(); }
  // Sockets made here share one address, so the port is what tells two applications apart.
  SocketHandle app_socket(FlowBench& b, uint16_t port) { return b.app.add_udp(testing::kAppV4, port, 32, 65536); }
  // This only queues the datagram; several sends before one pass reach the engine together. A
  // failed ASSERT leaves this helper but not the calling test, which carries on.
  void send(FlowBench& b, SocketHandle h, std::string_view text, const IpEndpoint& to = kServer) {
    ASSERT_TRUE(b.app.udp(h).send_slice(Bytes::copy_from(text).span(), to));
  }
  std::vector<std::string> received(FlowBench& b, SocketHandle h) {
    std::vector<std::string> out;
    while (auto d = b.app.udp(h).udp_socket_recv(b.app.now))
      out.emplace_back(reinterpret_cast<const char*>(d->payload.data()), d->payload.size());
    return out;
  }
  // Stops at the first failed try_recv, whether the queue is empty or closed; a test that must
  // tell the two apart calls try_recv itself. The ports, when asked for, are appended in the same
  // order as the payloads.
  std::vector<std::string> uplink(UdpFlowStart& s, std::vector<uint16_t>* ports = nullptr) {
    std::vector<std::string> out;
    while (auto d = s.uplink.try_recv()) {
      out.push_back(std::string(d->payload.as_string_view()));
      if (ports) ports->push_back(d->src_port);
    }
    return out;
  }
  // Counts through the socket set, so a flow whose socket has been removed no longer counts.
  size_t udp_flows(FlowBench& b) {
    size_t n = 0;
    b.sockets.for_each([&](SocketHandle h, const Socket&) { n += b.cm.tracker.udp_flow(h) != nullptr; });
    return n;
  }
  // The port-unreachable errors the application got, as (source, quoted source port).
  std::vector<std::pair<std::string, uint16_t>> icmp_errors(FlowBench& b) {
    std::vector<std::pair<std::string, uint16_t>> out;
    for (const auto& p : b.icmp_seen)
      if (p.size() == 56 && p[20] == 3 && p[21] == 3)
        out.emplace_back(IpAddress(Ipv4Address::from_bytes(std::span(p).subspan(12, 4))).to_string(),
                         uint16_t(p[48] << 8 | p[49]));
    return out;
  }

  testing::LogCapture& logs_ = testing::LogCapture::get();
};

TEST_F(UdpFlowTest, DatagramsBothWaysAndTheAnswerFollowsTheClient) {
  FlowBench b;
  const SocketHandle app = app_socket(b, 40000);
  send(b, app, "one");
  send(b, app, "two");
  b.pass();
  ASSERT_EQ(b.udp_starts.size(), 1u);
  UdpFlowStart& flow = b.udp_starts[0];
  EXPECT_EQ(flow.target, "198.18.0.1:5000");
  // The address in host order: 0xC6 is 198 and 0x12 is 18, giving 198.18.0.1.
  EXPECT_EQ(flow.dst_ip, 0xC6120001u);
  std::vector<uint16_t> ports;
  EXPECT_EQ(uplink(flow, &ports), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ports, (std::vector<uint16_t>{40000, 40000}));

  b.event(flow.socket_id, EventKind::Data, Bytes::copy_from(std::string_view("answer")));
  b.pass();
  EXPECT_EQ(received(b, app), std::vector<std::string>{"answer"});
  // The event's socket_id leads to the handle and from there to the flow, whose replied flag the
  // answer has set.
  EXPECT_TRUE(b.cm.tracker.udp_flow(*b.cm.tracker.handle_of(flow.socket_id))->replied);
}

TEST_F(UdpFlowTest, SilenceEndsTheFlowWithPortUnreachable) {
  struct Row {
    std::chrono::milliseconds idle, quiet_until, ends_by;
  };
  // An idle limit of 0 does not mean unlimited for an unanswered flow: it still ends, after 15 s
  // instead of 10 s. Each row checks 100 ms before the limit and then the limit itself.
  const Row rows[] = {{10s, 9900ms, 10s}, {0ms, 14900ms, 15s}};
  for (const auto& r : rows) {
    FlowBench b(r.idle);
    // Emptied for each row, so that the count of 1 below belongs to this row alone.
    logs_.take();
    const SocketHandle app = app_socket(b, 40000);
    send(b, app, "hello?");
    b.pass();
    ASSERT_EQ(udp_flows(b), 1u);
    b.advance(r.quiet_until);
    b.pass();
    EXPECT_EQ(udp_flows(b), 1u) << r.idle.count();
    // The clock moves by the difference, since it already stands at quiet_until: 10 s - 9.9 s =
    // 100 ms.
    b.advance(r.ends_by - r.quiet_until);
    b.pass();
    EXPECT_EQ(udp_flows(b), 0u) << "the socket is gone after that pass";
    EXPECT_EQ(logs_.count("UDP flow received no server response; returning ICMP port unreachable"), 1u);
    // The error must appear to come from the server and quote the client's port, which is how the
    // application's stack can match it to the socket that sent.
    EXPECT_EQ(icmp_errors(b), (std::vector<std::pair<std::string, uint16_t>>{{"198.18.0.1", 40000}}));
    // Closing the uplink does not discard what is queued: the datagram comes out first and only
    // the next try_recv reports Closed.
    EXPECT_TRUE(b.udp_starts[0].uplink.try_recv()) << "the datagram taken before the end";
    EXPECT_EQ(b.udp_starts[0].uplink.try_recv().error(), rt::TryRecvError::Closed)
        << "the closed uplink ends the flow task";
  }
}

TEST_F(UdpFlowTest, AnswersKeepTheFlowOpenUntilTheyStop) {
  FlowBench b;
  const SocketHandle app = app_socket(b, 40000);
  send(b, app, "ping");
  b.pass();
  const uint64_t id = b.udp_starts[0].socket_id;
  // The four answers span 20 s, twice the limit, but each comes 5 s after the previous activity
  // and restarts the silence. After the last one the flow survives 9 s and ends at 10 s.
  for (int i = 0; i < 4; ++i) {
    b.advance(5s);
    b.event(id, EventKind::Data, Bytes::copy_from(std::string_view("pong")));
    b.pass();
  }
  EXPECT_EQ(received(b, app).size(), 4u);
  EXPECT_EQ(udp_flows(b), 1u);
  b.advance(9s);
  b.pass();
  EXPECT_EQ(udp_flows(b), 1u);
  b.advance(1s);
  b.pass();
  EXPECT_EQ(udp_flows(b), 0u);
  // Earlier answers do not suppress the error when silence ends the flow, unlike a close by the
  // tunnel.
  EXPECT_EQ(icmp_errors(b).size(), 1u);
}

TEST_F(UdpFlowTest, ABurstBeyondTheQueueIsDroppedSilently) {
  FlowBench b;
  const SocketHandle app = app_socket(b, 40000);
  for (int i = 0; i < 20; ++i) send(b, app, "d" + std::to_string(i));
  b.pass();
  auto got = uplink(b.udp_starts[0]);
  // All 20 are sent before the pass, with nothing draining the uplink meanwhile. It keeps the 16
  // oldest, d0 to d15, and the newest four are lost, though each send succeeded for the
  // application.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "d0");
  EXPECT_EQ(got.back(), "d15");
}

TEST_F(UdpFlowTest, TwoApplicationsToOneDestinationGetTheirOwnAnswers) {
  FlowBench b;
  const SocketHandle a = app_socket(b, 40000), c = app_socket(b, 40001);
  send(b, a, "from a");
  // This pass on its own makes the first application's flow udp_starts[0]; the second's follows as
  // udp_starts[1].
  b.pass();
  send(b, c, "from c");
  send(b, a, "a again");
  b.pass();
  ASSERT_EQ(b.udp_starts.size(), 2u);
  std::vector<uint16_t> pa, pc;
  EXPECT_EQ(uplink(b.udp_starts[0], &pa), (std::vector<std::string>{"from a", "a again"}));
  EXPECT_EQ(uplink(b.udp_starts[1], &pc), (std::vector<std::string>{"from c"}));
  EXPECT_EQ(pc, std::vector<uint16_t>{40001});
  // Both flows have the same destination, so only the socket_id decides which application gets the
  // answer.
  b.event(b.udp_starts[0].socket_id, EventKind::Data, Bytes::copy_from(std::string_view("to a")));
  b.event(b.udp_starts[1].socket_id, EventKind::Data, Bytes::copy_from(std::string_view("to c")));
  b.pass();
  EXPECT_EQ(received(b, a), std::vector<std::string>{"to a"});
  EXPECT_EQ(received(b, c), std::vector<std::string>{"to c"});
}

TEST_F(UdpFlowTest, TunnelCloseBeforeAnyAnswerGivesPortUnreachableOnlyToAYoungUnansweredFlow) {
  struct Row {
    const char* what;
    std::chrono::milliseconds age;
    bool answered;
    bool icmp;
  };
  const Row rows[] = {
      {"unanswered, 10 s", 10s, false, true},
      {"answered", 10s, true, false},
      {"31 s old", 31s, false, false},
  };
  for (const auto& r : rows) {
    FlowBench b(0ms);
    // Fixes the age limit at 30 s, so that the rows of 10 s and 31 s fall on either side of it.
    b.pipe.timings.late_udp_answer = 30s;
    const SocketHandle app = app_socket(b, 40000);
    send(b, app, "q");
    b.pass();
    const uint64_t id = b.udp_starts[0].socket_id;
    if (r.answered) {
      b.event(id, EventKind::Data, Bytes::copy_from(std::string_view("a")));
      b.pass();
    }
    // The flow's own instants are real ones; age it by moving its creation back.
    b.cm.tracker.udp_flow(*b.cm.tracker.handle_of(id))->created_at -= r.age;
    b.event(id, EventKind::Closed);
    b.pass();
    EXPECT_EQ(icmp_errors(b).size(), r.icmp ? 1u : 0u) << r.what;
  }
  // The log is not emptied between rows, so this total also proves that the answered and the old
  // flow logged nothing.
  EXPECT_EQ(logs_.count("udp flow closed by the tunnel before any reply: answering ICMP port unreachable"), 1u);
}

TEST_F(UdpFlowTest, DnsIsAnsweredInsideAndNeverBecomesAFlow) {
  FlowBench b;
  const SocketHandle app = app_socket(b, 40000);
  // A query for web.test, A.
  const std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                  3,    'w',  'e',  'b',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  ASSERT_TRUE(b.app.udp(app).send_slice(q, IpEndpoint{IpAddress::parse("10.0.0.53"), 53}));
  b.passes(2);
  EXPECT_TRUE(b.udp_starts.empty());
  auto d = b.app.udp(app).udp_socket_recv(b.app.now);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header.endpoint, (IpEndpoint{IpAddress::parse("10.0.0.53"), 53})) << "answered from the address asked";
  const std::vector<uint8_t> answer(d->payload.begin(), d->payload.end());
  // Guards the end() - 4 below, which would be undefined on a shorter answer.
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(answer.end() - 4, answer.end()), (std::vector<uint8_t>{100, 64, 0, 1}));
}

TEST_F(UdpFlowTest, PingsAreAnsweredWithChecksumsTheApplicationAccepts) {
  FlowBench b;
  IcmpSocket v4(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512));
  // An echo reply is matched to a socket by its identifier, so the two sockets use different ones.
  ASSERT_TRUE(v4.bind(IcmpEndpoint::of_ident(0x1234)));
  const SocketHandle h4 = b.app.sockets.add(std::move(v4));
  IcmpSocket v6(IcmpPacketBuffer(4, 512), IcmpPacketBuffer(4, 512));
  ASSERT_TRUE(v6.bind(IcmpEndpoint::of_ident(0x1235)));
  const SocketHandle h6 = b.app.sockets.add(std::move(v6));

  const auto data = vt::pattern(56);
  const Icmpv4Repr req4 = Icmpv4Repr::echo_request(0x1234, 1, data);
  std::vector<uint8_t> m4(req4.buffer_len());
  req4.emit(m4, vt::kCaps);
  ASSERT_TRUE(b.app.sockets.get<IcmpSocket>(h4).icmp_socket_send(m4, IpAddress::parse("93.184.216.34")));
  Icmpv6Repr req6;
  req6.kind = Icmpv6Repr::Kind::EchoRequest;
  req6.ident = 0x1235;
  req6.seq_no = 2;
  req6.data = data;
  std::vector<uint8_t> m6(req6.buffer_len());
  // The ICMPv6 checksum also covers the source and destination addresses, so emit needs both here;
  // the IPv4 form above does not.
  req6.emit(testing::kAppV6, IpAddress::parse("2001:4860::8888"), m6, vt::kCaps);
  ASSERT_TRUE(b.app.sockets.get<IcmpSocket>(h6).icmp_socket_send(m6, IpAddress::parse("2001:4860::8888")));
  b.passes(2);

  // The application's stack verifies every checksum before its sockets see a message.
  auto r4 = b.app.sockets.get<IcmpSocket>(h4).recv(b.app.now);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->header, IpAddress::parse("93.184.216.34"));
  auto reply4 = Icmpv4Repr::parse(Icmpv4Packet(r4->payload), vt::kCaps);
  ASSERT_TRUE(reply4);
  EXPECT_EQ(reply4->kind, Icmpv4Repr::Kind::EchoReply);
  EXPECT_EQ(reply4->seq_no, 1);
  EXPECT_TRUE(std::equal(reply4->data.begin(), reply4->data.end(), data.begin(), data.end()));
  auto r6 = b.app.sockets.get<IcmpSocket>(h6).recv(b.app.now);
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->header, IpAddress::parse("2001:4860::8888"));
  // 129 is the ICMPv6 type of an echo reply.
  EXPECT_EQ(r6->payload[0], 129);
}

// A datagram larger than the MTU leaves the application in fragments: the
// flow is admitted from the first, the stack puts the datagram together, and
// it reaches the flow's task whole; the answer goes back the same way.
TEST_F(UdpFlowTest, AFragmentedDatagramTravelsWholeBothWays) {
  FlowBench b;
  const SocketHandle app = app_socket(b, 40000);
  const std::vector<uint8_t> big = vt::pattern(3000, 5);
  ASSERT_TRUE(b.app.udp(app).send_slice(big, kServer));
  b.passes(4);
  ASSERT_EQ(b.udp_starts.size(), 1u);
  auto d = b.udp_starts[0].uplink.try_recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload.to_vector(), big);
  EXPECT_FALSE(b.udp_starts[0].uplink.try_recv()) << "one datagram, not its parts";

  const std::vector<uint8_t> answer = vt::pattern(3000, 6);
  b.event(b.udp_starts[0].socket_id, EventKind::Data, Bytes::copy_from(answer));
  b.passes(4);
  auto got = b.app.udp(app).udp_socket_recv(b.app.now);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<uint8_t>(got->payload.begin(), got->payload.end()), answer);
}

// The same over IPv6, whose stacks leave fragmenting to the sender: 3,000
// bytes in three fragments (here sent last first) start one flow, admitted
// from the first fragment, and reach it as one datagram.
TEST_F(UdpFlowTest, AFragmentedIpv6DatagramGetsOneFlowAndItsBytes) {
  FlowBench b;
  const IpAddress server = IpAddress::parse("2001:4860::8888");
  const std::vector<uint8_t> big = vt::pattern(3000, 9);
  const auto udp = vt::udp_datagram(testing::kAppV6, 40000, server, 5000, big);
  std::vector<std::vector<uint8_t>> frags;
  // With its 8-byte header the datagram has 3,008 bytes, cut at 0, 1232 and 2464 into pieces of
  // 1232, 1232 and 544. Fragment offsets count in units of 8 bytes, so every piece but the last
  // must be a multiple of 8; 1232 is 154 units.
  for (size_t off = 0; off < udp.size(); off += 1232) {
    const size_t n = std::min<size_t>(1232, udp.size() - off);
    frags.push_back(vt::ipv6_chain(testing::kAppV6, server,
                                   {vt::ipv6_fragment_header(off, off + n < udp.size(), 0x5EED)}, IpProtocol::Udp,
                                   std::span(udp).subspan(off, n)));
  }
  ASSERT_EQ(frags.size(), 3u);
  // Only the fragment at offset 0 carries the UDP ports, and in this order it comes last, so the
  // flow has to wait for it while the other two are held.
  for (auto it = frags.rbegin(); it != frags.rend(); ++it) {
    // These packets do not come from the application's stack, so the test puts each into the
    // device and has it classified itself, before the pass. The device gets a copy because the
    // classifier still reads the original.
    ASSERT_TRUE(vastrel::push_packet_bounded(b.device, std::vector<uint8_t>(*it)));
    classify_ingress_packet(b.cm, *it, b.sockets, b.now());
    b.pass();
  }
  ASSERT_EQ(b.udp_starts.size(), 1u);
  // An IPv6 target is bracketed, which keeps the port distinct from the address's own colons.
  EXPECT_EQ(b.udp_starts[0].target, "[2001:4860::8888]:5000");
  auto d = b.udp_starts[0].uplink.try_recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload.to_vector(), big);
  EXPECT_FALSE(b.udp_starts[0].uplink.try_recv()) << "one datagram, not its parts";
}

}  // namespace
}  // namespace qv::client
