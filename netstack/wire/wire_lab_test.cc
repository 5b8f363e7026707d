// Round trips against packets the Linux kernel writes into a TUN device, and
// packets built here that the kernel must accept. Each test runs in a network
// namespace of its own.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "netstack/wire/icmpv4.h"
#include "netstack/wire/icmpv6.h"
#include "netstack/wire/ip_repr.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/ipv6.h"
#include "netstack/wire/tcp.h"
#include "netstack/wire/udp.h"
#include "testing/lab/netns.h"

namespace vastrel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const ChecksumCapabilities kCaps{};  // verify and compute everything
const IpAddress kKernel4 = IpAddress::parse("10.77.0.1"), kStack4 = IpAddress::parse("10.77.0.2");
const IpAddress kKernel6 = IpAddress::parse("fd00:77::1"), kStack6 = IpAddress::parse("fd00:77::2");
constexpr const char* kTun = "qvtun0";

// Owns one descriptor and closes it at the end of the scope, also when an ASSERT leaves the test
// early. Copying is deleted because two owners would close the same number twice. A negative value
// from a failed socket call is kept but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The address bytes are already in network order and are copied unchanged; only the port is
// converted. The address must be IPv4, since exactly four bytes are copied.
sockaddr_in sin4(const IpAddress& a, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  std::memcpy(&s.sin_addr, a.bytes().data(), 4);
  return s;
}

sockaddr_in6 sin6(const IpAddress& a, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  std::memcpy(&s.sin6_addr, a.bytes().data(), 16);
  return s;
}

// The size test comes first so that bytes 0 and 9 can be read. Byte 9 is the protocol field, which
// every fragment of a datagram repeats.
bool is_v4(std::span<const uint8_t> p, IpProtocol proto) {
  return p.size() >= 20 && (p[0] >> 4) == 4 && p[9] == uint8_t(proto);
}
// Byte 6 names only the header that directly follows the fixed 40 bytes. An ICMPv6 message behind
// a hop-by-hop header therefore matches HopByHop and not Icmpv6.
bool is_v6(std::span<const uint8_t> p, IpProtocol next) {
  return p.size() >= 40 && (p[0] >> 4) == 6 && p[6] == uint8_t(next);
}

// Our IPv4 header for `orig`, with the fields a record leaves to the caller
// (DSCP/ECN, identification, flags, fragment offset) carried over.
Bytes reemit_ipv4_header(const Ipv4Packet& orig) {
  auto repr = Ipv4Repr::parse(orig, kCaps);
  EXPECT_TRUE(repr);
  // The rebuilt header has no room for IPv4 options, so a byte comparison is meaningful only for a
  // plain 20-byte header.
  EXPECT_EQ(orig.header_len(), 20);
  Bytes h(20);
  emit_ipv4_header(*repr, h, kCaps);
  Ipv4PacketMut m(h);
  m.set_dscp(orig.dscp());
  m.set_ecn(orig.ecn());
  m.set_ident(orig.ident());
  m.set_dont_frag(orig.dont_frag());
  m.set_more_frags(orig.more_frags());
  m.set_frag_offset(orig.frag_offset());
  // The setters above change bytes that the emitter's checksum already covered, so it has to be
  // computed again, after the last of them.
  m.fill_checksum();
  return h;
}

// Our IPv6 header for `orig`, traffic class and flow label carried over.
Bytes reemit_ipv6_header(const Ipv6Packet& orig) {
  auto repr = Ipv6Repr::parse(orig);
  EXPECT_TRUE(repr);
  Bytes h(40);
  emit_ipv6_header(*repr, h);
  Ipv6PacketMut m(h);
  // No checksum step follows these setters, because the IPv6 header has none.
  m.set_traffic_class(orig.traffic_class());
  m.set_flow_label(orig.flow_label());
  return h;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A complete IPv4 or IPv6 UDP packet built by the stack's emitters.
Bytes stack_udp(const IpAddress& src, const IpAddress& dst, uint16_t sport, uint16_t dport,
                std::span<const uint8_t> payload) {
  UdpRepr udp{sport, dport};
  // The IP record is given the length of the whole UDP datagram, 8 bytes of header plus the
  // payload, and a hop limit of 64.
  IpRepr ip = IpRepr::make(src, dst, IpProtocol::Udp, udp.buffer_len(payload.size()), 64);
  Bytes p(ip.buffer_len());
  ip.emit(p, kCaps);
  // UDP is written directly behind the IP header. It needs both addresses because its checksum
  // also covers a pseudo-header built from them.
  udp.emit(std::span(p).subspan(ip.header_len()), src, dst, payload, kCaps);
  return p;
}

// Works like stack_udp, but the length comes from the TCP record alone, so these segments carry
// options and flags and no separate payload argument.
Bytes stack_tcp(const IpAddress& src, const IpAddress& dst, const TcpRepr& tcp) {
  IpRepr ip = IpRepr::make(src, dst, IpProtocol::Tcp, tcp.buffer_len(), 64);
  Bytes p(ip.buffer_len());
  ip.emit(p, kCaps);
  tcp.emit(std::span(p).subspan(ip.header_len()), src, dst, kCaps);
  return p;
}

// Gives each test a fresh namespace with one TUN device, where the kernel owns the .1 or ::1
// address and the test plays the .2 or ::2 peer. Packets the kernel routes to the peer are fetched
// with read(), and packets written to the device arrive at the kernel as if from the network. The
// device is declared after the namespace, so it is destroyed first.
class WireLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that cannot provide the lab skips the tests instead of failing them.
    if (auto why = qv::lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = qv::lab::NetNamespace::create("qvwire");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    // Keep the device quiet: no router solicitations, no duplicate detection.
    for (auto key : {"net.ipv6.conf.default.router_solicitations", "net.ipv6.conf.default.accept_dad"})
      ASSERT_TRUE(ns_->sysctl(key, "0"));
    // The device must be opened after the sysctls above: a new interface copies the "default"
    // values when it is created, and later changes to them would not reach it.
    auto tun = qv::lab::TunDevice::open(kTun);
    ASSERT_TRUE(tun) << tun.error();
    tun_.emplace(std::move(*tun));
    // All three commands run while the list is being built, before the first result is checked.
    // The link is brought up last, when both addresses are in place.
    for (auto r : {ns_->ip({"addr", "add", "10.77.0.1/24", "dev", kTun}),
                   ns_->ip({"-6", "addr", "add", "fd00:77::1/64", "dev", kTun, "nodad"}),
                   ns_->ip({"link", "set", kTun, "up"})})
      ASSERT_TRUE(r) << r.error();
  }

  // Waits up to three seconds for a packet of the given family and protocol that also passes the
  // optional extra filter. A timeout records a failure but does not stop the test; it returns an
  // empty buffer, so callers check for that before they parse.
  Bytes read(IpProtocol proto, bool v6 = false, std::function<bool(std::span<const uint8_t>)> extra = nullptr) {
    auto p = tun_->read_matching(
        [&](std::span<const uint8_t> b) { return (v6 ? is_v6(b, proto) : is_v4(b, proto)) && (!extra || extra(b)); },
        3s);
    EXPECT_TRUE(p) << "no packet from the kernel";
    return p.value_or(Bytes{});
  }

  std::optional<qv::lab::NetNamespace> ns_;
  std::optional<qv::lab::TunDevice> tun_;
};

// Plays the server side of a TCP handshake against a connecting kernel socket. The kernel's SYN is
// parsed and emitted again, then a SYN-ACK built here has to bring the kernel's socket to the
// connected state.
TEST_F(WireLab, KernelSynWithAllOptionsAndOurSynAckCompletesTheHandshake) {
  Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  auto dst = sin4(kStack4, 8080);
  // The socket is non-blocking because the answer comes from this same thread. connect() sends the
  // SYN and returns at once with EINPROGRESS; a blocking call would wait for a reply that nobody
  // could write.
  ASSERT_NE(connect(sock.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  ASSERT_EQ(errno, EINPROGRESS);

  Bytes syn_bytes = read(IpProtocol::Tcp);
  ASSERT_FALSE(syn_bytes.empty());
  auto ip = Ipv4Packet::new_checked(syn_bytes);
  ASSERT_TRUE(ip);
  ASSERT_EQ(reemit_ipv4_header(*ip), Bytes(syn_bytes.begin(), syn_bytes.begin() + 20));
  auto seg = TcpPacket::new_checked(ip->payload());
  ASSERT_TRUE(seg);
  auto syn = TcpRepr::parse(*seg, kKernel4, kStack4, kCaps);
  ASSERT_TRUE(syn) << to_string(syn.error());
  EXPECT_EQ(syn->control, TcpControl::Syn);
  EXPECT_EQ(syn->dst_port, 8080);
  EXPECT_FALSE(syn->ack_number);
  // An MTU of 1500 less 20 bytes of IPv4 header and 20 of TCP header leaves 1460.
  EXPECT_EQ(syn->max_seg_size, 1460);
  EXPECT_TRUE(syn->sack_permitted);
  ASSERT_TRUE(syn->timestamp);
  ASSERT_TRUE(syn->window_scale);

  // Re-emitted, the segment carries the same header and options (in our
  // option order, so its checksum differs) and parses to the same record.
  Bytes again(syn->buffer_len());
  syn->emit(again, kKernel4, kStack4, kCaps);
  EXPECT_EQ(again.size(), seg->buffer().size());
  // The first 16 bytes hold the ports, both sequence numbers, the header length, the flags and the
  // window. The checksum starts at offset 16, so the comparison stops just before it.
  EXPECT_TRUE(std::equal(again.begin(), again.begin() + 16, seg->buffer().begin()));
  EXPECT_EQ(TcpRepr::parse(TcpPacket(again), kKernel4, kStack4, kCaps), syn);

  // Our SYN-ACK with every option must be accepted.
  TcpRepr synack;
  synack.src_port = 8080;
  synack.dst_port = syn->src_port;
  synack.control = TcpControl::Syn;
  synack.seq_number = SeqNumber(1000);
  // A SYN takes up one sequence number, so the acknowledgement is one past it. The kernel ignores
  // or resets a reply that acknowledges anything else.
  synack.ack_number = syn->seq_number + 1;
  synack.window_len = 65535;
  synack.window_scale = 7;
  synack.max_seg_size = 1400;
  synack.sack_permitted = true;
  // The second value echoes the timestamp from the kernel's SYN; the first is an arbitrary clock
  // value that the kernel's ACK must echo in turn.
  synack.timestamp = TcpTimestampRepr{12345, syn->timestamp->tsval};
  ASSERT_TRUE(tun_->write(stack_tcp(kStack4, kKernel4, synack)));

  Bytes ack_bytes = read(IpProtocol::Tcp);
  ASSERT_FALSE(ack_bytes.empty());
  auto ack_ip = Ipv4Packet::new_checked(ack_bytes);
  ASSERT_TRUE(ack_ip);
  auto ack = TcpRepr::parse(TcpPacket(ack_ip->payload()), kKernel4, kStack4, kCaps);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->control, TcpControl::None);
  // Our SYN was number 1000 and counts as one, so the next expected number is 1001.
  EXPECT_EQ(ack->ack_number, SeqNumber(1001));
  ASSERT_TRUE(ack->timestamp);
  EXPECT_EQ(ack->timestamp->tsecr, 12345u);

  // A pending connect makes the socket writable when it succeeds and also when it fails, so the
  // poll alone proves nothing; SO_ERROR tells the two apart.
  pollfd pfd{sock.get(), POLLOUT, 0};
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  // Starting at -1 makes the check below fail if getsockopt itself does not write a result.
  int err = -1;
  socklen_t len = sizeof err;
  getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  EXPECT_EQ(err, 0) << "connect did not complete";
}

// A SYN to a closed port draws a reset from the kernel. The reset has no options whose order could
// differ, so the whole packet can be compared, checksums included.
TEST_F(WireLab, KernelResetRoundTripsByteForByte) {
  TcpRepr syn;
  syn.src_port = 4444;
  syn.dst_port = 81;  // nothing listens
  syn.control = TcpControl::Syn;
  // The number lies close to the top of the 32-bit range, where a signed or narrowed conversion
  // would show. The reset must acknowledge it plus one, 0xFFFFFFF1.
  syn.seq_number = SeqNumber(0xFFFFFFF0);
  syn.window_len = 1000;
  syn.max_seg_size = 1300;
  ASSERT_TRUE(tun_->write(stack_tcp(kStack4, kKernel4, syn)));

  Bytes rst_bytes = read(IpProtocol::Tcp);
  ASSERT_FALSE(rst_bytes.empty());
  auto ip = Ipv4Packet::new_checked(rst_bytes);
  ASSERT_TRUE(ip);
  auto rst = TcpRepr::parse(TcpPacket(ip->payload()), kKernel4, kStack4, kCaps);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->control, TcpControl::Rst);
  EXPECT_EQ(rst->ack_number, SeqNumber(0xFFFFFFF1));
  Bytes tcp(rst->buffer_len());
  rst->emit(tcp, kKernel4, kStack4, kCaps);
  EXPECT_EQ(concat(reemit_ipv4_header(*ip), tcp), rst_bytes);
}

// Takes a datagram sent by an ordinary kernel socket, parses it, and rebuilds it from the record,
// the payload and the carried-over IP fields. Equality with the captured bytes also shows that
// both checksums agree with the kernel's.
TEST_F(WireLab, KernelUdpRoundTripsByteForByte) {
  Fd sock(socket(AF_INET, SOCK_DGRAM, 0));
  const std::string msg = "kernel datagram";
  auto dst = sin4(kStack4, 5353);
  ASSERT_GT(sendto(sock.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);

  Bytes pkt = read(IpProtocol::Udp);
  ASSERT_FALSE(pkt.empty());
  auto ip = Ipv4Packet::new_checked(pkt);
  ASSERT_TRUE(ip);
  auto udp_pkt = UdpPacket::new_checked(ip->payload());
  ASSERT_TRUE(udp_pkt);
  auto udp = UdpRepr::parse(*udp_pkt, kKernel4, kStack4, kCaps);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->dst_port, 5353);
  EXPECT_EQ(std::string(udp_pkt->payload().begin(), udp_pkt->payload().end()), msg);
  Bytes out(udp->buffer_len(udp_pkt->payload().size()));
  udp->emit(out, kKernel4, kStack4, udp_pkt->payload(), kCaps);
  EXPECT_EQ(concat(reemit_ipv4_header(*ip), out), pkt);
}

TEST_F(WireLab, KernelEchoRequestRoundTripsAndOurReplyReachesThePingSocket) {
  // Linux lets a process open an ICMP datagram socket only if one of its groups is in this range,
  // so the setting must come before the socket call.
  ASSERT_TRUE(ns_->sysctl("net.ipv4.ping_group_range", "0 2147483647"));
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_ICMP));
  ASSERT_GE(sock.get(), 0);
  // Type 8 is an echo request, and bytes 6 and 7 hold sequence number 7. The checksum and
  // identifier stay zero here because the kernel fills them in for a ping socket.
  Bytes req = {8, 0, 0, 0, 0, 0, 0, 7, 'q', 'v', '-', 'p', 'i', 'n', 'g'};
  auto dst = sin4(kStack4, 0);
  ASSERT_GT(sendto(sock.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);

  Bytes pkt = read(IpProtocol::Icmp);
  ASSERT_FALSE(pkt.empty());
  auto ip = Ipv4Packet::new_checked(pkt);
  ASSERT_TRUE(ip);
  auto icmp = Icmpv4Repr::parse(Icmpv4Packet(ip->payload()), kCaps);
  ASSERT_TRUE(icmp);
  ASSERT_EQ(icmp->kind, Icmpv4Repr::Kind::EchoRequest);
  EXPECT_EQ(icmp->seq_no, 7);
  Bytes out(icmp->buffer_len());
  emit_icmpv4(*icmp, out, kCaps);
  // The identifier was chosen by the kernel, so it is taken from the parsed packet; the comparison
  // then covers it together with the checksum.
  EXPECT_EQ(concat(reemit_ipv4_header(*ip), out), pkt);

  // The reply we build is matched to the socket by identifier and checksum.
  auto reply = Icmpv4Repr::echo_reply(icmp->ident, icmp->seq_no, icmp->data);
  Ipv4Repr rip{kStack4.v4(), kKernel4.v4(), IpProtocol::Icmp, reply.buffer_len(), 64};
  // The ICMP message has 8 bytes of header and 7 of data, so the packet is 20 + 15 = 35 bytes.
  Bytes rpkt(20 + reply.buffer_len());
  emit_ipv4_header(rip, rpkt, kCaps);
  emit_icmpv4(reply, std::span(rpkt).subspan(20), kCaps);
  ASSERT_TRUE(tun_->write(rpkt));
  pollfd pfd{sock.get(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  uint8_t got[64];
  ssize_t n = recv(sock.get(), got, sizeof got, 0);
  // A ping socket delivers the ICMP message without the IP header, so the reply is as long as the
  // request.
  ASSERT_EQ(n, ssize_t(req.size()));
  // Type 0 is an echo reply. The data is compared from offset 8, since the type, checksum and
  // identifier differ from what was handed to sendto.
  EXPECT_EQ(got[0], 0);
  EXPECT_TRUE(std::equal(req.begin() + 8, req.end(), got + 8));
}

// Sends a datagram to a port without a listener and checks the error the kernel returns. That
// error quotes the offending packet, so parsing has to separate the quoted IP header from the
// bytes behind it and emitting has to join them again.
TEST_F(WireLab, KernelPortUnreachableRoundTripsByteForByte) {
  const Bytes payload = {'t', 'o', ' ', 'n', 'o', 'b', 'o', 'd', 'y'};
  // IPv4.
  {
    Bytes sent = stack_udp(kStack4, kKernel4, 4000, 9, payload);
    ASSERT_TRUE(tun_->write(sent));
    Bytes pkt = read(IpProtocol::Icmp);
    ASSERT_FALSE(pkt.empty());
    auto ip = Ipv4Packet::new_checked(pkt);
    ASSERT_TRUE(ip);
    auto icmp = Icmpv4Repr::parse(Icmpv4Packet(ip->payload()), kCaps);
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->kind, Icmpv4Repr::Kind::DstUnreachable);
    EXPECT_EQ(icmp->reason, uint8_t(Icmpv4DstUnreachable::PortUnreachable));
    // This is the header quoted inside the error, not the one that carried it. The quoted packet
    // was sent by the stack, so its destination is the kernel's address.
    EXPECT_EQ(icmp->header.dst_addr, kKernel4.v4());
    // The quoted data starts after the 20-byte IP header: 8 bytes of UDP header plus 9 of payload,
    // 17 in all.
    EXPECT_TRUE(std::ranges::equal(icmp->data, std::span(sent).subspan(20)));
    Bytes out(icmp->buffer_len());
    emit_icmpv4(*icmp, out, kCaps);
    EXPECT_EQ(concat(reemit_ipv4_header(*ip), out), pkt);
  }
  // IPv6.
  {
    Bytes sent = stack_udp(kStack6, kKernel6, 4000, 9, payload);
    ASSERT_TRUE(tun_->write(sent));
    // Byte 40 is the ICMPv6 type when no extension header comes between, and 1 is destination
    // unreachable. The size test guards that read, and other ICMPv6 messages on the device are
    // passed over.
    Bytes pkt = read(IpProtocol::Icmpv6, true, [](std::span<const uint8_t> b) { return b.size() > 40 && b[40] == 1; });
    ASSERT_FALSE(pkt.empty());
    auto ip = Ipv6Packet::new_checked(pkt);
    ASSERT_TRUE(ip);
    auto icmp_pkt = Icmpv6Packet::new_checked(ip->payload());
    ASSERT_TRUE(icmp_pkt);
    auto icmp = Icmpv6Repr::parse(kKernel6, kStack6, *icmp_pkt, kCaps);
    ASSERT_TRUE(icmp) << to_string(icmp.error());
    EXPECT_EQ(icmp->kind, Icmpv6Repr::Kind::DstUnreachable);
    EXPECT_EQ(icmp->reason, uint8_t(Icmpv6DstUnreachable::PortUnreachable));
    EXPECT_EQ(icmp->header.src_addr, kStack6.v6());
    // The quoted IPv6 header is 40 bytes long, so the comparison skips 40 here instead of 20.
    EXPECT_TRUE(std::ranges::equal(icmp->data, std::span(sent).subspan(40)));
    Bytes out(icmpv6_buffer_len(*icmp));
    emit_icmpv6(*icmp, kKernel6, kStack6, out, kCaps);
    EXPECT_EQ(concat(reemit_ipv6_header(*ip), out), pkt);
  }
}

// Joining a multicast group makes the kernel send an MLD report, which travels behind a hop-by-hop
// header with a router alert. The test takes the three layers apart, emits each one separately,
// and joins them for the comparison.
TEST_F(WireLab, KernelMldReportWithHopByHopRoundTripsByteForByte) {
  Fd sock(socket(AF_INET6, SOCK_DGRAM, 0));
  ipv6_mreq mreq{};
  inet_pton(AF_INET6, "ff05::4242", &mreq.ipv6mr_multiaddr);
  mreq.ipv6mr_interface = if_nametoindex(kTun);
  ASSERT_EQ(setsockopt(sock.get(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);

  // The filter asks for HopByHop because that is the value in the fixed header; the ICMPv6 number
  // appears only inside the extension header.
  Bytes pkt = read(IpProtocol::HopByHop, true);
  ASSERT_FALSE(pkt.empty());
  auto ip = Ipv6Packet::new_checked(pkt);
  ASSERT_TRUE(ip);
  auto ext = Ipv6ExtHeader::new_checked(ip->payload());
  ASSERT_TRUE(ext);
  auto ext_repr = Ipv6ExtHeaderRepr::parse(*ext);
  ASSERT_TRUE(ext_repr);
  ASSERT_EQ(ext_repr->next_header, IpProtocol::Icmpv6);
  auto hbh = Ipv6HopByHopRepr::parse(ext_repr->data);
  ASSERT_TRUE(hbh);
  ASSERT_GE(hbh->count, 1u);
  EXPECT_EQ(hbh->options[0].kind, Ipv6OptionKind::RouterAlert);
  EXPECT_EQ(hbh->options[0].router_alert, RouterAlert::MulticastListenerDiscovery);

  auto icmp_pkt = Icmpv6Packet::new_checked(ext->payload());
  ASSERT_TRUE(icmp_pkt);
  // The addresses come from the packet because the report goes to a multicast group, not to the
  // stack's own address. The ICMPv6 checksum covers both, so the parser and the emitter need the
  // real pair.
  auto src = IpAddress(ip->src_addr()), dst = IpAddress(ip->dst_addr());
  EXPECT_EQ(dst.to_string(), "ff02::16");
  auto mld = Icmpv6Repr::parse(src, dst, *icmp_pkt, kCaps);
  ASSERT_TRUE(mld) << to_string(mld.error());
  ASSERT_EQ(mld->kind, Icmpv6Repr::Kind::Mld);
  ASSERT_EQ(mld->mld.kind, MldRepr::Kind::Report);
  // Only a lower bound is checked: one report can list several groups, and the test does not
  // depend on which of them come first.
  EXPECT_GE(mld->mld.nr_mcast_addr_rcrds, 1);

  Bytes hbh_out(hbh->header_len());
  hbh->emit_header(ext_repr->next_header, hbh_out);
  Bytes icmp_out(icmpv6_buffer_len(*mld));
  emit_icmpv6(*mld, src, dst, icmp_out, kCaps);
  EXPECT_EQ(concat(concat(reemit_ipv6_header(*ip), hbh_out), icmp_out), pkt);
}

// Makes the kernel split one large datagram, checks each fragment's header, and puts the pieces
// together by offset. With an MTU of 576 a fragment has 556 bytes after the IP header, rounded
// down to 552 because offsets count in units of 8. The 1408 bytes therefore split into 552, 552
// and 304, at offsets 0, 552 and 1104.
TEST_F(WireLab, KernelFragmentsRoundTripAndReassemble) {
  ASSERT_TRUE(ns_->ip({"link", "set", kTun, "mtu", "576"}));
  Fd sock(socket(AF_INET, SOCK_DGRAM, 0));
  // With path MTU discovery off, the kernel leaves the don't-fragment bit clear, which the loop
  // checks for each fragment.
  int no_pmtu = IP_PMTUDISC_DONT;
  ASSERT_EQ(setsockopt(sock.get(), IPPROTO_IP, IP_MTU_DISCOVER, &no_pmtu, sizeof no_pmtu), 0);
  Bytes msg(1400);
  // The pattern repeats every 256 bytes, and 552 is not a multiple of that, so a fragment copied
  // to the wrong place changes the data.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7 + 3);
  auto dst = sin4(kStack4, 7000);
  ASSERT_EQ(sendto(sock.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 1400);

  Bytes whole(8 + msg.size());
  size_t covered = 0;
  std::optional<uint16_t> ident;
  bool saw_last = false;
  while (!saw_last) {
    // Only the first fragment holds a UDP header, but all of them carry the UDP protocol number in
    // the IP header, so the same filter finds each one.
    Bytes frag = read(IpProtocol::Udp);
    ASSERT_FALSE(frag.empty());
    ASSERT_LE(frag.size(), 576u);
    auto ip = Ipv4Packet::new_checked(frag);
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ip->dont_frag());
    if (!ident) ident = ip->ident();
    EXPECT_EQ(ip->ident(), *ident);
    // Byte for byte: our header plus the fragment's payload.
    EXPECT_EQ(concat(reemit_ipv4_header(*ip), Bytes(ip->payload().begin(), ip->payload().end())), frag);
    // The offset comes from the packet, so the end of the piece is checked before the copy writes
    // into the buffer.
    ASSERT_LE(ip->frag_offset() + ip->payload().size(), whole.size());
    std::copy(ip->payload().begin(), ip->payload().end(), whole.begin() + ip->frag_offset());
    covered += ip->payload().size();
    saw_last = !ip->more_frags();
  }
  // The loop ends at the fragment without the more-fragments flag. If that one arrived early, the
  // byte count would fall short here.
  ASSERT_EQ(covered, whole.size());
  auto udp_pkt = UdpPacket::new_checked(whole);
  ASSERT_TRUE(udp_pkt);
  auto udp = UdpRepr::parse(*udp_pkt, kKernel4, kStack4, kCaps);
  ASSERT_TRUE(udp) << "checksum over the reassembled datagram";
  EXPECT_TRUE(std::ranges::equal(udp_pkt->payload(), msg));
}

// Checks the emitters in the other direction, for both families: the kernel must accept a packet
// built here and hand its payload to a bound socket. A wrong length or checksum would make the
// kernel drop it, which appears as a poll timeout.
TEST_F(WireLab, StackBuiltUdpIsDeliveredToKernelSockets) {
  struct Case {
    IpAddress stack, kernel;
  } cases[] = {{kStack4, kKernel4}, {kStack6, kKernel6}};
  for (const auto& c : cases) {
    bool v4 = c.kernel.is_v4();
    Fd sock(socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_storage bind_addr{};
    socklen_t bind_len;
    if (v4) {
      auto s = sin4(c.kernel, 6000);
      std::memcpy(&bind_addr, &s, sizeof s);
      bind_len = sizeof s;
    } else {
      auto s = sin6(c.kernel, 6000);
      std::memcpy(&bind_addr, &s, sizeof s);
      bind_len = sizeof s;
    }
    // The socket must be bound before the packet is written, or the kernel would find no receiver
    // on port 6000.
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&bind_addr), bind_len), 0);
    const std::string msg = "from the user-space stack";
    ASSERT_TRUE(tun_->write(stack_udp(c.stack, c.kernel, 4001, 6000,
                                      std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))));
    pollfd pfd{sock.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1) << c.kernel.to_string();
    char buf[128];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A failed receive returns -1; clamping it to 0 yields an empty string and an ordinary
    // mismatch instead of a huge length.
    ASSERT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), msg);
    uint16_t port = v4 ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                       : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
    EXPECT_EQ(port, 4001);
  }
}

}  // namespace
}  // namespace vastrel
