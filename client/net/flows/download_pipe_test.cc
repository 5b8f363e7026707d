// Which adapter packets start flows, and the download pipe: order under a
// full queue, the 16 MiB cap, the no-progress limit, a close behind a
// backlog, and late UDP answers.

#include "client/net/flows/download_pipe.h"

#include <gtest/gtest.h>

#include "client/net/flows/flow_test_util.h"
#include "client/net/test_log.h"

namespace qv::client {
namespace {

using namespace vastrel;
using namespace std::chrono_literals;
namespace vt = vastrel::test;

// Source addresses of the test packets. tcp_packet takes the IP version from the source, so kApp
// goes with an IPv4 destination and kApp6 with an IPv6 one.
const IpAddress kApp = IpAddress::parse("10.0.0.1");
const IpAddress kApp6 = IpAddress::parse("fd00::1");

// Builds a TCP segment without payload. `control` and `ack` together choose the case: Syn without
// ack is a pure SYN, Syn with ack a SYN-ACK, None with ack a plain ACK.
std::vector<uint8_t> tcp_packet(const IpAddress& src, const IpAddress& dst, TcpControl control, bool ack) {
  TcpRepr r;
  r.src_port = 50000;
  r.dst_port = 443;
  r.control = control;
  r.seq_number = SeqNumber(1000);
  if (ack) r.ack_number = SeqNumber(1);
  r.window_len = 64240;
  std::vector<uint8_t> seg(r.buffer_len());
  // The TCP checksum also covers the two IP addresses, so the segment is valid for this pair
  // alone.
  r.emit(seg, src, dst, vt::kCaps);
  return src.is_v4() ? vt::ipv4_packet(src, dst, IpProtocol::Tcp, seg) : vt::ipv6_packet(src, dst, IpProtocol::Tcp, seg);
}

// An IPv4 packet turned into a fragment: `offset` in bytes, the payload cut
// to `keep` bytes, the header checksum made good again.
std::vector<uint8_t> as_fragment(std::vector<uint8_t> p, uint16_t offset, bool more, size_t keep) {
  // 20 is the IPv4 header without options. In the "first fragment" row, keep = 1360 gives a packet
  // of 1380 bytes, while the UDP length inside still says 8 + 3000 = 3008.
  p.resize(20 + keep);
  Ipv4PacketMut ip(p);
  ip.set_total_len(static_cast<uint16_t>(p.size()));
  // Flags are cleared before more-fragments is set; the other way round would wipe that bit.
  // Offsets must be multiples of 8, the unit the header counts them in.
  ip.clear_flags();
  ip.set_frag_offset(offset);
  ip.set_more_frags(more);
  // Comes last because the checksum covers the length, flags and offset written above.
  ip.fill_checksum();
  return p;
}

// The pipe tests put queues straight into this manager's flow registry and skip admission. The
// classification tests borrow just its socket factory and build a fresh manager for each row.
struct PipeTest : ::testing::Test {
  PipeTest()
      : cm(make_socket_factory(net::network_config_for_mtu(1380)), 10s, 16, AdmissionHooks{}),
        sockets(cm.socket_factory->build_socket_set(2)) {
    // Drops what earlier tests logged, so that the log counts below see this test's messages
    // alone.
    logs.take();
  }
  // A flow in the registry whose download queue holds `capacity` chunks.
  rt::Receiver<Bytes> flow(uint64_t id, size_t capacity) {
    auto [tx, rx] = rt::channel<Bytes>(capacity);
    // The entry gets a copy of the sender, and the local one dies on return. From then on the
    // queue stays open through the registry and whatever copies the pipe makes, which is how a
    // test can see the flow being released.
    cm.tracker.flow_registry()->insert_or_assign(id, FlowRegistryEntry{tx, std::make_shared<std::atomic<bool>>(false)});
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(rx);
  }
  static Bytes chunk(uint8_t tag, size_t n = 1) { return Bytes(std::vector<uint8_t>(n, tag)); }
  // Takes what is queued now without waiting and keeps the first byte of each chunk, so chunks
  // must not be empty. It stops on an empty and on a closed queue alike; a test that cares asks
  // try_recv() for the error afterwards.
  static std::vector<uint8_t> tags(rt::Receiver<Bytes>& rx) {
    std::vector<uint8_t> out;
    while (auto c = rx.try_recv()) out.push_back((*c)[0]);
    return out;
  }
  size_t tcp_sockets() {
    size_t n = 0;
    sockets.for_each([&](SocketHandle, const Socket& s) { n += std::holds_alternative<TcpSocket>(s); });
    return n;
  }

  testing::LogCapture& logs = testing::LogCapture::get();
  // Must stay declared before `sockets`: members are initialized in declaration order, and the set
  // is built by this manager's factory.
  ConnectionManager cm;
  SocketSet sockets;
  DownloadPipe pipe;
};

TEST_F(PipeTest, OnlyPureSynsAndUdpDatagramsStartFlows) {
  const IpAddress dst = IpAddress::parse("198.18.0.1"), dst6 = IpAddress::parse("2001:db8::1");
  auto hop_by_hop = tcp_packet(kApp6, dst6, TcpControl::Syn, false);
  // Byte 6 of the IPv6 header names the next header, and 0 means hop-by-hop options. The TCP
  // header is then read as that extension: source port 50000 is 0xC350, so its length byte 0x50
  // claims (80 + 1) * 8 = 648 bytes, far past the packet's end.
  hop_by_hop[6] = 0;
  auto long_v6 = tcp_packet(kApp6, dst6, TcpControl::Syn, false);
  long_v6[5] += 1;  // the payload length runs past the packet's end
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    size_t tcp, udp;
  };
  // The "non-first fragment" row keeps 48 bytes, the 8-byte UDP header and all 40 bytes of
  // payload, so nothing but the fragment offset tells it from the start of a flow.
  const Row rows[] = {
      {"SYN-ACK", tcp_packet(kApp, dst, TcpControl::Syn, true), 0, 0},
      {"ACK", tcp_packet(kApp, dst, TcpControl::None, true), 0, 0},
      {"IPv6 hop-by-hop first", hop_by_hop, 0, 0},
      {"IPv6 payload length past the end", long_v6, 0, 0},
      {"truncated IPv4", std::vector<uint8_t>{0x45, 0, 0, 60, 0, 0}, 0, 0},
      {"version 5", std::vector<uint8_t>(40, 0x50), 0, 0},
      {"empty", {}, 0, 0},
      {"UDP to port 53", vt::udp_packet(kApp, 40000, dst, 53, vt::pattern(20)), 0, 0},
      {"SYN over IPv4", tcp_packet(kApp, dst, TcpControl::Syn, false), 1, 0},
      {"SYN over IPv6", tcp_packet(kApp6, dst6, TcpControl::Syn, false), 1, 0},
      {"UDP datagram", vt::udp_packet(kApp, 40001, dst, 5000, vt::pattern(20)), 0, 1},
      // A later fragment whose payload happens to read as a UDP header.
      {"non-first fragment", as_fragment(vt::udp_packet(kApp, 40002, dst, 5000, vt::pattern(40)), 8, true, 48), 0, 0},
      {"non-first TCP fragment", as_fragment(tcp_packet(kApp, dst, TcpControl::Syn, false), 16, false, 20), 0, 0},
      // The first fragment of a datagram larger than the MTU: its UDP length
      // speaks for the whole datagram.
      {"first fragment", as_fragment(vt::udp_packet(kApp, 40003, dst, 5000, vt::pattern(3000)), 0, true, 1360), 0, 1},
  };
  for (const auto& r : rows) {
    // Several rows share the same addresses and ports, so a manager used twice could already know
    // the flow. A fresh one makes the counts depend on one packet.
    ConnectionManager fresh(cm.socket_factory, 10s, 16, AdmissionHooks{});
    SocketSet set = fresh.socket_factory->build_socket_set(2);
    classify_ingress_packet(fresh, r.packet, set);
    size_t tcp = 0, udp = 0;
    set.for_each([&](SocketHandle, const Socket& s) { tcp += std::holds_alternative<TcpSocket>(s); });
    // A set that admitted nothing already holds 3 sockets, none of them TCP. One UDP flow gives 4
    // - 3 - 0 = 1, and one TCP flow gives 4 - 3 - 1 = 0.
    udp = set.size() - 3 - tcp;
    EXPECT_EQ(tcp, r.tcp) << r.what;
    EXPECT_EQ(udp, r.udp) << r.what;
  }
}

// IPv6 header chains: the transport header is found behind hop-by-hop,
// routing, destination options and fragment headers; a later fragment never
// admits, whatever its bytes spell.
TEST_F(PipeTest, Ipv6HeaderChainsLeadToTheTransportHeader) {
  const IpAddress dst6 = IpAddress::parse("2001:4860::8888");  // a real address, not a fake one
  const IpProtocol opts = IpProtocol::Ipv6Opts, hbh = IpProtocol::HopByHop;
  const auto udp = vt::udp_datagram(kApp6, 40000, dst6, 5000, vt::pattern(20));
  std::vector<uint8_t> syn_seg(tcp_packet(kApp6, dst6, TcpControl::Syn, false));
  // Cuts off the 40-byte IPv6 header and leaves the TCP segment. Its checksum stays right behind
  // any chain, because the addresses are the same and extension headers are not part of the sum.
  syn_seg.erase(syn_seg.begin(), syn_seg.begin() + 40);
  auto frag = [](size_t offset, bool more) { return vt::ipv6_fragment_header(offset, more, 0x01020304); };
  struct Row {
    const char* what;
    std::vector<vt::Ipv6Ext> chain;
    IpProtocol proto;
    size_t tcp, udp;
  };
  // Offset 0 decides for fragments: with or without more to follow, such a fragment carries the
  // transport header and admits. A hop-by-hop header counts only directly behind the IPv6 header,
  // and a second fragment header ends the search.
  const Row rows[] = {
      {"hop-by-hop", {vt::ipv6_options(hbh)}, IpProtocol::Udp, 0, 1},
      {"destination options", {vt::ipv6_options(opts)}, IpProtocol::Udp, 0, 1},
      {"hop-by-hop, routing, options", {vt::ipv6_options(hbh), vt::ipv6_routing(0), vt::ipv6_options(opts)},
       IpProtocol::Udp, 0, 1},
      {"SYN behind options", {vt::ipv6_options(opts)}, IpProtocol::Tcp, 1, 0},
      {"first fragment", {frag(0, true)}, IpProtocol::Udp, 0, 1},
      {"lone fragment", {frag(0, false)}, IpProtocol::Udp, 0, 1},
      {"hop-by-hop, first fragment, options", {vt::ipv6_options(hbh), frag(0, true), vt::ipv6_options(opts)},
       IpProtocol::Udp, 0, 1},
      {"later fragment", {frag(8, true)}, IpProtocol::Udp, 0, 0},
      {"last fragment", {frag(1232, false)}, IpProtocol::Udp, 0, 0},
      {"later fragment behind options", {vt::ipv6_options(opts), frag(16, false)}, IpProtocol::Udp, 0, 0},
      {"later SYN fragment", {frag(8, false)}, IpProtocol::Tcp, 0, 0},
      {"hop-by-hop not first", {vt::ipv6_options(opts), vt::ipv6_options(hbh)}, IpProtocol::Udp, 0, 0},
      {"two fragment headers", {frag(0, true), frag(0, true)}, IpProtocol::Udp, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ConnectionManager fresh(cm.socket_factory, 10s, 16, AdmissionHooks{});
    SocketSet set = fresh.socket_factory->build_socket_set(2);
    const auto& transport = r.proto == IpProtocol::Tcp ? syn_seg : udp;
    classify_ingress_packet(fresh, vt::ipv6_chain(kApp6, dst6, r.chain, r.proto, transport), set);
    size_t tcp = 0;
    set.for_each([&](SocketHandle, const Socket& s) { tcp += std::holds_alternative<TcpSocket>(s); });
    EXPECT_EQ(tcp, r.tcp);
    EXPECT_EQ(set.size() - 3 - tcp, r.udp);
  }
  // A chain that runs past the packet's end admits nothing.
  auto cut = vt::ipv6_chain(kApp6, dst6, {vt::ipv6_options(opts)}, IpProtocol::Udp, udp);
  // Byte 41 is the length of the options header that starts at byte 40, in units of 8 bytes beyond
  // the first 8. 200 claims 201 * 8 = 1608 bytes, more than the whole packet.
  cut[41] = 200;
  ConnectionManager fresh(cm.socket_factory, 10s, 16, AdmissionHooks{});
  SocketSet set = fresh.socket_factory->build_socket_set(2);
  classify_ingress_packet(fresh, cut, set);
  EXPECT_EQ(set.size(), 3u);
}

TEST_F(PipeTest, ChunksKeepTheirOrderBehindAFullQueue) {
  auto rx = flow(7, 2);
  download_pipe_dispatch(pipe, cm, 7, chunk(1));
  download_pipe_dispatch(pipe, cm, 7, chunk(2));
  download_pipe_dispatch(pipe, cm, 7, chunk(3));  // full: the backlog starts
  ASSERT_TRUE(rx.try_recv());                     // room again before the retry
  // The queue has a free slot now, yet chunk 4 must line up behind chunk 3. Sending it directly
  // would deliver 4 before 3.
  download_pipe_dispatch(pipe, cm, 7, chunk(4));
  EXPECT_EQ(pipe.pending_downloads.at(7).chunks.size(), 2u) << "new data never overtakes the backlog";
  // One slot is free, so this pass moves chunk 3 and leaves 4 in the backlog. The next pass, after
  // the queue is drained, moves 4 and removes the flow's empty backlog entry.
  EXPECT_TRUE(retry_pending_downloads(pipe, cm));
  EXPECT_EQ(tags(rx), (std::vector<uint8_t>{2, 3}));
  retry_pending_downloads(pipe, cm);
  EXPECT_EQ(tags(rx), (std::vector<uint8_t>{4}));
  EXPECT_TRUE(pipe.pending_downloads.empty());
  EXPECT_EQ(pipe.dispatched, 4u);

  download_pipe_dispatch(pipe, cm, 99, chunk(9));
  EXPECT_EQ(pipe.dispatched, 4u) << "data for a flow never registered is dropped";
  EXPECT_EQ(logs.take().size(), 0u) << "... without a log";
}

TEST_F(PipeTest, BacklogCapIsSixteenMebibytes) {
  auto rx = flow(7, 1);
  download_pipe_dispatch(pipe, cm, 7, chunk(0));
  // Chunk 0 fills the queue's one slot and does not count towards the cap. The backlog then holds
  // 16777206 + 10 = 16777216 bytes, and the single byte of chunk 3 goes beyond it.
  download_pipe_dispatch(pipe, cm, 7, chunk(1, kBacklogByteCap - 10));
  download_pipe_dispatch(pipe, cm, 7, chunk(2, 10));
  EXPECT_EQ(pipe.pending_downloads.at(7).bytes, kBacklogByteCap) << "exactly the cap is accepted";
  EXPECT_EQ(pipe.stuck_dropped, 0u);
  download_pipe_dispatch(pipe, cm, 7, chunk(3));
  EXPECT_EQ(pipe.stuck_dropped, 1u);
  EXPECT_EQ(logs.count("📥 Download: socket 7 backlog byte cap (16777216 B) hit — dropping socket to bound memory"), 1u);
  EXPECT_FALSE(cm.tracker.flow_registry()->contains(7));
  EXPECT_TRUE(pipe.pending_downloads.empty());
  download_pipe_dispatch(pipe, cm, 7, chunk(4));
  EXPECT_EQ(pipe.stuck_dropped, 1u) << "later chunks go silently";
  EXPECT_EQ(tags(rx), (std::vector<uint8_t>{0}));
  // Closed rather than empty means that no sender is left, neither in the registry nor in the
  // pipe's sender_cache. What was queued before the drop could still be read.
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed) << "the download side is released";
}

TEST_F(PipeTest, ABacklogWithoutProgressIsDroppedAfterThirtySeconds) {
  auto rx = flow(7, 1);
  // Time is passed in, so nothing sleeps. The backlog's own timestamp is taken slightly after
  // `start`, which is why the second retry adds 100 ms to the 30 s.
  const auto start = Clock::now();
  download_pipe_dispatch(pipe, cm, 7, chunk(0));
  download_pipe_dispatch(pipe, cm, 7, chunk(1));
  retry_pending_downloads(pipe, cm, start + 29s);
  EXPECT_EQ(pipe.stuck_dropped, 0u);
  retry_pending_downloads(pipe, cm, start + 30s + 100ms);
  EXPECT_EQ(pipe.stuck_dropped, 1u);
  EXPECT_EQ(logs.count("📥 Download: socket 7 made no progress for 30s — consumer dead, dropping"), 1u);
  EXPECT_FALSE(cm.tracker.flow_registry()->contains(7));
}

TEST_F(PipeTest, ACloseBehindABacklogEndsTheQueueAfterTheData) {
  auto rx = flow(7, 1);
  for (uint8_t i = 0; i < 4; ++i) download_pipe_dispatch(pipe, cm, 7, chunk(i));
  std::deque<Packet> icmp;
  // Kind 3 is Closed. Chunk 0 sits in the queue and 1 to 3 in the backlog, so closing the queue at
  // once would lose three chunks.
  handle_runtime_event(pipe, cm, sockets, icmp, 7, 3, {});
  EXPECT_TRUE(cm.tracker.flow_registry()->contains(7)) << "held until the backlog is delivered";
  std::vector<uint8_t> got;
  // The queue holds one chunk, so a round reads one and the retry refills one. Four rounds deliver
  // everything; the fifth is slack.
  for (int i = 0; i < 5; ++i) {
    auto t = tags(rx);
    got.insert(got.end(), t.begin(), t.end());
    retry_pending_downloads(pipe, cm);
  }
  auto t = tags(rx);
  got.insert(got.end(), t.begin(), t.end());
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);

  // A closed queue: the data is dropped and counted.
  auto gone = flow(8, 1);
  // Replacing the receiver destroys the old one. The queue is empty at this point, so the send
  // fails because it is closed, not because it is full, and no backlog may start.
  gone = rt::Receiver<Bytes>();
  download_pipe_dispatch(pipe, cm, 8, chunk(1));
  EXPECT_EQ(pipe.recv_closed, 1u);
}

}  // namespace
}  // namespace qv::client
