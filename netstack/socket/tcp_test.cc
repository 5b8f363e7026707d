/*
 * Drives a single TCP socket with hand-built segments under a manual clock, and checks its
 * replies, state, timers and buffers. A test sets p.now, hands a segment to deliver, which returns
 * an immediate reply if there is one, and calls poll to collect what the socket sends by itself.
 * The peer's sequence number p.pseq is advanced by hand after delivered data, SYN or FIN; leaving
 * it alone is how tests create gaps and repeats. The to_ helpers build on each other to reach a
 * given state, and bbr_with supplies a controller with a known rate for the pacing and buffer
 * tests.
 */
#include "netstack/socket/tcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "netstack/socket/tcp_test_util.h"

namespace vastrel {
namespace {

using test::kPeerAddr;
using test::kPeerIsn;
using test::kPeerPort;
using test::kStackAddr;
using test::kStackPort;
using test::pattern;
using test::ScriptedPeer;
using test::Seg;

constexpr Duration kSec = Duration::from_secs(1);

// ------------------------------------------------------------------ state machine

void to_listen(ScriptedPeer& p) { ASSERT_TRUE(p.sock.tcp_listen({std::nullopt, kStackPort}).has_value()); }
// Leaves the socket waiting for the ACK of its SYN-ACK. The SYN-ACK is polled out here, so
// stack_next() already counts it and serves as the valid ACK number.
void to_syn_received(ScriptedPeer& p) {
  to_listen(p);
  TcpRepr syn = p.seg(TcpControl::Syn, std::nullopt);
  syn.max_seg_size = 1460;
  p.deliver(syn);
  // A SYN takes up one sequence number, so the peer's next segment starts one higher.
  p.pseq += 1;
  ASSERT_EQ(p.poll().size(), 1u);  // SYN-ACK
}
void to_established(ScriptedPeer& p) { p.open(); }
// The poll matters: once the FIN is out, stack_next() lies past it while stack_una() still lies
// before it. Later segments pick one or the other to acknowledge the FIN or not.
void to_fin_wait1(ScriptedPeer& p) {
  p.open();
  p.sock.tcp_close();
  auto out = p.poll();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].control(), TcpControl::Fin);
}
void to_fin_wait2(ScriptedPeer& p) {
  to_fin_wait1(p);
  p.deliver(p.seg(TcpControl::None, p.stack_next()));
  ASSERT_EQ(p.sock.state(), TcpState::FinWait2);
}
// Simultaneous close: the peer's FIN acknowledges only up to stack_una(), so the socket's own FIN
// stays outstanding. With stack_next() the socket would go to TimeWait instead.
void to_closing(ScriptedPeer& p) {
  to_fin_wait1(p);
  p.deliver(p.seg(TcpControl::Fin, p.stack_una()));
  p.pseq += 1;
  ASSERT_EQ(p.sock.state(), TcpState::Closing);
}
void to_close_wait(ScriptedPeer& p) {
  p.open();
  p.deliver(p.seg(TcpControl::Fin, p.stack_next()));
  p.pseq += 1;
  // Sends the pending ACK of the FIN now, so that a later poll returns only what the next step
  // causes.
  p.poll();
  ASSERT_EQ(p.sock.state(), TcpState::CloseWait);
}
void to_last_ack(ScriptedPeer& p) {
  to_close_wait(p);
  p.sock.tcp_close();
  auto out = p.poll();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].control(), TcpControl::Fin);
}
void to_time_wait(ScriptedPeer& p) {
  to_fin_wait2(p);
  p.deliver(p.seg(TcpControl::Fin, p.stack_next()));
  p.pseq += 1;
  p.poll();
  ASSERT_EQ(p.sock.state(), TcpState::TimeWait);
}

// What deliver returns at once. None does not mean the socket stays silent: an ACK may still be
// due at the next poll, as after an in-order FIN.
enum class Reply { None, Ack, Rst };

// One table row. The segment is a function rather than a value because its numbers depend on the
// socket after setup has run.
struct Transition {
  std::string name;
  std::function<void(ScriptedPeer&)> setup;
  std::function<TcpRepr(ScriptedPeer&)> segment;
  Reply reply;
  TcpState next;
};

// Each row gets a fresh socket, brings it to the starting state, delivers one segment and compares
// the immediate reply and the resulting state.
TEST(TcpStateMachine, SegmentInStateGivesReplyAndNextState) {
  const std::vector<Transition> table = {
      {"listen, SYN", to_listen, [](auto& p) { return p.seg(TcpControl::Syn, std::nullopt); }, Reply::None,
       TcpState::SynReceived},
      {"listen, SYN with MSS 0", to_listen,
       [](auto& p) {
         auto s = p.seg(TcpControl::Syn, std::nullopt);
         // An MSS of 0 would leave no room for data in a segment; the SYN is ignored and the
         // socket keeps listening.
         s.max_seg_size = 0;
         return s;
       },
       Reply::None, TcpState::Listen},
      {"syn-received, ACK of SYN", to_syn_received, [](auto& p) { return p.seg(TcpControl::None, p.stack_next()); },
       Reply::None, TcpState::Established},
      {"syn-received, wrong ACK", to_syn_received,
       [](auto& p) { return p.seg(TcpControl::None, p.stack_next() + 5); }, Reply::Rst, TcpState::SynReceived},
      {"syn-received, RST", to_syn_received, [](auto& p) { return p.seg(TcpControl::Rst, std::nullopt); },
       Reply::None, TcpState::Listen},
      {"syn-received, FIN", to_syn_received, [](auto& p) { return p.seg(TcpControl::Fin, p.stack_next()); },
       Reply::None, TcpState::CloseWait},
      {"established, FIN", to_established, [](auto& p) { return p.seg(TcpControl::Fin, p.stack_next()); },
       Reply::None, TcpState::CloseWait},
      {"established, RST in window", to_established, [](auto& p) { return p.seg(TcpControl::Rst, std::nullopt); },
       Reply::None, TcpState::Closed},
      {"established, RST outside window", to_established,
       [](auto& p) {
         auto s = p.seg(TcpControl::Rst, std::nullopt);
         // Ten million bytes ahead lies outside the receive window, so the RST is answered with an
         // ACK instead of closing the connection. The row before uses the exact next number and
         // does close it.
         s.seq_number = s.seq_number + 10'000'000;
         return s;
       },
       Reply::Ack, TcpState::Established},
      {"established, SYN", to_established, [](auto& p) { return p.seg(TcpControl::Syn, p.stack_next()); },
       Reply::None, TcpState::Established},
      {"established, ACK beyond what was sent", to_established,
       [](auto& p) { return p.seg(TcpControl::None, p.stack_next() + 100); }, Reply::Ack, TcpState::Established},
      {"established, old duplicate ACK", to_established,
       [](auto& p) { return p.seg(TcpControl::None, p.stack_una() - 100); }, Reply::None, TcpState::Established},
      {"established, no ACK", to_established, [](auto& p) { return p.seg(TcpControl::None, std::nullopt); },
       Reply::None, TcpState::Established},
      {"fin-wait-1, ACK of FIN", to_fin_wait1, [](auto& p) { return p.seg(TcpControl::None, p.stack_next()); },
       Reply::None, TcpState::FinWait2},
      {"fin-wait-1, FIN with ACK of FIN", to_fin_wait1,
       [](auto& p) { return p.seg(TcpControl::Fin, p.stack_next()); }, Reply::None, TcpState::TimeWait},
      {"fin-wait-1, FIN without ACK of FIN", to_fin_wait1,
       [](auto& p) { return p.seg(TcpControl::Fin, p.stack_una()); }, Reply::None, TcpState::Closing},
      {"fin-wait-2, FIN", to_fin_wait2, [](auto& p) { return p.seg(TcpControl::Fin, p.stack_next()); }, Reply::None,
       TcpState::TimeWait},
      {"closing, ACK of FIN", to_closing, [](auto& p) { return p.seg(TcpControl::None, p.stack_next()); },
       Reply::None, TcpState::TimeWait},
      {"last-ack, ACK of FIN", to_last_ack, [](auto& p) { return p.seg(TcpControl::None, p.stack_next()); },
       Reply::None, TcpState::Closed},
      {"last-ack, ACK of nothing", to_last_ack, [](auto& p) { return p.seg(TcpControl::None, p.stack_una()); },
       Reply::Ack, TcpState::LastAck},
      {"time-wait, retransmitted FIN", to_time_wait,
       [](auto& p) {
         auto s = p.seg(TcpControl::Fin, p.stack_next());
         // The setup already moved pseq past the FIN, so one less is the number the FIN first
         // carried.
         s.seq_number = s.seq_number - 1;
         return s;
       },
       Reply::Ack, TcpState::TimeWait},
      {"time-wait, in-window ACK", to_time_wait, [](auto& p) { return p.seg(TcpControl::None, p.stack_next()); },
       Reply::None, TcpState::TimeWait},
      {"close-wait, RST", to_close_wait, [](auto& p) { return p.seg(TcpControl::Rst, std::nullopt); }, Reply::None,
       TcpState::Closed},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    ScriptedPeer p;
    p.sock.set_congestion_control(NoControl{});
    row.setup(p);
    // An ASSERT inside a setup helper returns only from that helper, so the failure has to be
    // picked up here.
    if (::testing::Test::HasFatalFailure()) return;
    p.now += Duration::from_micros(1000);
    const TcpRepr s = row.segment(p);
    auto reply = p.deliver(s);
    switch (row.reply) {
      case Reply::None: EXPECT_FALSE(reply.has_value()); break;
      case Reply::Ack:
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->control(), TcpControl::None);
        // The ACK restates the socket's own view: the next byte it expects and its next number to
        // send, whatever the segment claimed.
        EXPECT_EQ(reply->ack(), p.sock.recv_next().value);
        EXPECT_EQ(reply->seq(), p.stack_next());
        break;
      case Reply::Rst:
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->control(), TcpControl::Rst);
        // The RST takes its sequence number from the offending ACK, here stack_next() + 5, so that
        // the sender of that ACK will accept it. A row expecting Rst must therefore set an ACK
        // number.
        EXPECT_EQ(reply->seq(), s.ack_number->value);
        break;
    }
    EXPECT_EQ(p.sock.state(), row.next) << to_string(p.sock.state());
  }
}

// Follows accepts from the widest match to the narrowest: a listener without an address, a
// listener bound to one address, then an established tuple.
TEST(TcpStateMachine, ListenAcceptsAnyDestinationButNotAckOrRst) {
  ScriptedPeer p;
  to_listen(p);
  TcpRepr syn = p.seg(TcpControl::Syn, std::nullopt);
  for (const char* dst : {"93.184.216.34", "8.8.8.8", "10.1.2.3"}) {
    // The length 20 is a TCP header without options or payload.
    const IpRepr ip = IpRepr::make(kPeerAddr, IpAddress::parse(dst), IpProtocol::Tcp, 20, 64);
    EXPECT_TRUE(p.sock.accepts(ip, syn)) << dst;
  }
  EXPECT_FALSE(p.accepts(p.seg(TcpControl::None, 5)));
  EXPECT_FALSE(p.accepts(p.seg(TcpControl::Rst, std::nullopt)));
  TcpRepr other_port = syn;
  other_port.dst_port = 80;
  EXPECT_FALSE(p.accepts(other_port));

  // Bound to one address: only that destination.
  ScriptedPeer q;
  ASSERT_TRUE(q.sock.tcp_listen({kStackAddr, kStackPort}).has_value());
  EXPECT_TRUE(q.accepts(syn));
  EXPECT_FALSE(q.sock.accepts(IpRepr::make(kPeerAddr, IpAddress::parse("8.8.8.8"), IpProtocol::Tcp, 20, 64), syn));

  // After the SYN only the connection's own tuple matches.
  p.deliver(syn);
  EXPECT_EQ(p.sock.tuple()->local, (IpEndpoint{kStackAddr, kStackPort}));
  EXPECT_EQ(p.sock.tuple()->remote, (IpEndpoint{kPeerAddr, kPeerPort}));
  TcpRepr from_other = p.seg(TcpControl::None, 1);
  from_other.src_port = 40001;
  EXPECT_FALSE(p.accepts(from_other));
}

// Checks the errors of the application calls: port 0 cannot be listened on, a closed socket
// neither sends nor receives, and a second listen is refused.
TEST(TcpStateMachine, ApplicationCallsCheckTheirState) {
  ScriptedPeer p;
  EXPECT_EQ(p.sock.tcp_listen({std::nullopt, 0}).error(), TcpListenError::Unaddressable);
  const std::uint8_t byte[1] = {1};
  EXPECT_EQ(p.sock.send_slice(byte).error(), TcpSendError::InvalidState);
  std::uint8_t out[4];
  EXPECT_EQ(p.sock.recv_slice(out).error(), TcpRecvError::InvalidState);
  to_listen(p);
  EXPECT_EQ(p.sock.tcp_listen({std::nullopt, kStackPort}).error(), TcpListenError::InvalidState);

  // After the peer's FIN and once its data is read: Finished.
  ScriptedPeer q;
  q.open();
  const auto data = pattern(10);
  // The FIN arrives together with 10 bytes. They stay readable in CloseWait as 4 and then 6, and
  // only the read after them reports Finished.
  q.deliver(q.seg(TcpControl::Fin, q.stack_next(), data));
  EXPECT_EQ(q.sock.state(), TcpState::CloseWait);
  EXPECT_EQ(q.sock.recv_slice(out).value(), 4u);
  std::uint8_t rest[16];
  EXPECT_EQ(q.sock.recv_slice(rest).value(), 6u);
  EXPECT_EQ(q.sock.recv_slice(rest).error(), TcpRecvError::Finished);
  // The peer's FIN closes only its own direction; this side may go on sending.
  EXPECT_TRUE(q.sock.may_send());
}

// After an abort the socket still owes the peer one RST, which the next poll sends. The tuple is
// dropped by then, so late segments of the connection no longer match and no timer remains.
TEST(TcpStateMachine, AbortSendsOneRstThenTakesNothing) {
  ScriptedPeer p;
  p.open();
  p.sock.force_tcp_closed();
  auto out = p.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].control(), TcpControl::Rst);
  EXPECT_TRUE(out[0].ack().has_value());  // RST|ACK
  EXPECT_FALSE(p.sock.tuple().has_value());
  EXPECT_FALSE(p.accepts(p.seg(TcpControl::None, p.stack_next())));
  EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::ingress());
}

TEST(TcpStateMachine, RstReplyForUnmatchedSegments) {
  TcpRepr syn;
  syn.src_port = kPeerPort;
  syn.dst_port = kStackPort;
  syn.control = TcpControl::Syn;
  syn.seq_number = SeqNumber(500);
  const IpRepr ip = IpRepr::make(kPeerAddr, kStackAddr, IpProtocol::Tcp, 20, 64);
  TcpReply r = TcpSocket::rst_reply(ip, syn);
  EXPECT_EQ(r.ip.src_addr(), kStackAddr);
  EXPECT_EQ(r.ip.dst_addr(), kPeerAddr);
  EXPECT_EQ(r.tcp.control, TcpControl::Rst);
  EXPECT_EQ(r.tcp.seq_number, SeqNumber(0));
  // Without an ACK number to copy, the RST uses sequence 0 and acknowledges the SYN itself: 500
  // plus the one number a SYN takes is 501.
  EXPECT_EQ(r.tcp.ack_number, SeqNumber(501));
  TcpRepr ack = syn;
  ack.control = TcpControl::None;
  ack.ack_number = SeqNumber(77);
  r = TcpSocket::rst_reply(ip, ack);
  // A segment that carries an ACK supplies the RST's sequence number, 77, and the RST then has no
  // ACK of its own.
  EXPECT_EQ(r.tcp.seq_number, SeqNumber(77));
  EXPECT_FALSE(r.tcp.ack_number.has_value());
}

// A repeated FIN suggests that the peer missed the last ACK, so it is acknowledged again and the
// wait starts over. An ordinary ACK leaves the expiry where it was.
TEST(TcpStateMachine, TimeWaitRestartsCloseTimerOnlyForRetransmittedFin) {
  ScriptedPeer p;
  to_time_wait(p);
  const Instant first_expiry = p.sock.timer().expires_at;
  p.now += 2 * kSec;
  EXPECT_FALSE(p.deliver(p.seg(TcpControl::None, p.stack_next())).has_value());
  EXPECT_EQ(p.sock.timer().expires_at, first_expiry);
  TcpRepr fin = p.seg(TcpControl::Fin, p.stack_next());
  fin.seq_number = fin.seq_number - 1;
  EXPECT_TRUE(p.deliver(fin).has_value());
  EXPECT_EQ(p.sock.timer().kind, Timer::Kind::Close);
  // The full 10 s count from the repeated FIN, not from the first one.
  EXPECT_EQ(p.sock.timer().expires_at, p.now + 10 * kSec);
  // Expiry resets the socket at the next poll, sending nothing.
  p.now += 10 * kSec;
  EXPECT_TRUE(p.poll().empty());
  EXPECT_EQ(p.sock.state(), TcpState::Closed);
  EXPECT_FALSE(p.sock.tuple().has_value());
}

TEST(TcpStateMachine, FinAfterGapIsBufferedWithoutFin) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open();
  const auto data = pattern(100);
  TcpRepr late = p.seg(TcpControl::Fin, p.stack_next(), std::span(data).subspan(50));
  // Bytes 50 to 99 arrive first, with the FIN behind them. Acting on the FIN now would end the
  // stream while bytes 0 to 49 are still missing.
  late.seq_number = late.seq_number + 50;
  auto reply = p.deliver(late);
  ASSERT_TRUE(reply.has_value());  // out of order: ACKed at once
  EXPECT_EQ(p.sock.state(), TcpState::Established);
  EXPECT_FALSE(p.sock.rx_fin_received());
  // The ACK still names the first missing byte.
  EXPECT_EQ(reply->ack(), p.pseq);
  p.deliver(p.seg(TcpControl::None, p.stack_next(), std::span(data).first(50)));
  // The first half closes the gap, and the buffered second half becomes readable without being
  // sent again.
  EXPECT_EQ(p.sock.recv_queue(), 100u);
}

// Walks through connect, SYN, a refused SYN-ACK and an accepted one. Connect itself sends nothing;
// it makes the socket due at once, and the poll emits the SYN.
TEST(TcpStateMachine, ActiveOpenOffersOptionsAndAcksTheSynAck) {
  ScriptedPeer p(1 << 20);
  EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::ingress());
  ASSERT_TRUE(p.sock.tcp_connect(p.cx(), {kPeerAddr, kPeerPort}, {kStackAddr, kStackPort}).has_value());
  EXPECT_EQ(p.sock.state(), TcpState::SynSent);
  EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::now());
  auto out = p.poll();
  ASSERT_EQ(out.size(), 1u);
  const TcpRepr& syn = out[0].tcp;
  EXPECT_EQ(syn.control, TcpControl::Syn);
  EXPECT_FALSE(syn.ack_number.has_value());
  // The shift is sized for a 2 MiB buffer, not for the 1 MiB in use: 2 MiB >> 5 is 65,536, one
  // more than the 16-bit field holds, so 6 is needed.
  EXPECT_EQ(syn.window_scale, 6);  // room for the largest tuned buffer
  EXPECT_TRUE(syn.sack_permitted);
  EXPECT_EQ(syn.max_seg_size, 1460);

  // A SYN-ACK for something else is refused; the right one establishes and is ACKed at once.
  TcpRepr synack = p.seg(TcpControl::Syn, syn.seq_number.value + 2);
  auto rst = p.deliver(synack);
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(rst->control(), TcpControl::Rst);
  EXPECT_EQ(rst->seq(), syn.seq_number.value + 2);
  EXPECT_EQ(p.sock.state(), TcpState::SynSent);
  synack.ack_number = syn.seq_number + 1;
  synack.max_seg_size = 1200;
  synack.sack_permitted = true;
  auto ack = p.deliver(synack);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->control(), TcpControl::None);
  EXPECT_EQ(ack->ack(), kPeerIsn + 1);
  EXPECT_EQ(p.sock.state(), TcpState::Established);
  EXPECT_EQ(p.sock.peer_mss(), 1200);
  EXPECT_TRUE(p.sock.peer_sack());
  // Window scaling needs the option in both SYNs. This SYN-ACK has none, so the offered shift of 6
  // falls back to 0.
  EXPECT_EQ(p.sock.local_window_shift(), 0);  // the peer did not scale
  EXPECT_EQ(p.sock.timer().kind, Timer::Kind::Idle);
}

TEST(TcpStateMachine, SocketResetsWhenItsAddressDisappears) {
  ScriptedPeer p;
  p.open();
  p.sock.send_slice(pattern(100));
  const IpCidr other(IpAddress::parse("10.0.0.2"), 24);
  SocketContext cx = p.cx();
  cx.any_ip = false;
  // The context now owns only the other address and no longer accepts any address, so the
  // connection's local address is gone. The span points at a local object, which has to outlive
  // the context.
  cx.addresses = std::span(&other, 1);
  bool emitted = false;
  auto emit = [&](const IpRepr&, const TcpRepr&) -> std::expected<void, DispatchError> {
    emitted = true;
    return {};
  };
  ASSERT_TRUE(p.sock.tcp_dispatch(cx, emit).has_value());
  // The reset is silent: no RST goes out from an address the stack does not have any more, and the
  // queued 100 bytes are discarded.
  EXPECT_FALSE(emitted);
  EXPECT_EQ(p.sock.state(), TcpState::Closed);
  EXPECT_FALSE(p.sock.tuple().has_value());
  EXPECT_EQ(p.sock.send_queue(), 0u);
}

// Send state may advance only once emit has succeeded. Otherwise a refused segment would count as
// sent and would wait for a retransmission timeout.
TEST(TcpStateMachine, EmitFailureLeavesTheSegmentForTheNextPoll) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open();
  const auto data = pattern(100);
  p.sock.send_slice(data);
  const SeqNumber before = p.sock.send_next();
  auto refuse = [](const IpRepr&, const TcpRepr&) -> std::expected<void, DispatchError> {
    return std::unexpected(DispatchError::Exhausted);
  };
  EXPECT_EQ(p.sock.tcp_dispatch(p.cx(), refuse).error(), DispatchError::Exhausted);
  // Neither the send position nor the list of sent records has moved, so the next poll builds the
  // same segment again.
  EXPECT_EQ(p.sock.send_next(), before);
  EXPECT_EQ(p.sock.sent_records().size(), 1u);  // only the SYN's
  auto out = p.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, data);
}

// ------------------------------------------------------------------ SYN-ACK hold

TEST(TcpSynAckHold, HeldSocketStaysSilentUntilReleased) {
  struct Case {
    std::optional<std::uint8_t> ws;
    bool sack;
  };
  // The cases vary window scaling and SACK independently, since the SYN-ACK may contain either
  // option only if the SYN offered it.
  for (const Case c : {Case{7, true}, Case{std::nullopt, false}, Case{2, false}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(testing::Message() << "ws=" << (c.ws ? int(*c.ws) : -1) << " sack=" << c.sack);
    ScriptedPeer p(200'000);
    p.sock.set_syn_ack_hold(true);
    to_listen(p);
    TcpRepr syn = p.seg(TcpControl::Syn, std::nullopt);
    syn.window_scale = c.ws;
    syn.sack_permitted = c.sack;
    syn.max_seg_size = 1400;
    EXPECT_FALSE(p.deliver(syn).has_value());
    p.pseq += 1;
    EXPECT_EQ(p.sock.state(), TcpState::SynReceived);
    // Five polls 700 ms apart cover 3.5 s, well past the first one-second retransmission timeout,
    // so this also shows that no timer sends the SYN-ACK while the hold is on.
    for (int i = 0; i < 5; ++i) {
      p.now += Duration::from_micros(700 * 1000);
      EXPECT_TRUE(p.poll().empty());
    }
    EXPECT_EQ(p.sock.state(), TcpState::SynReceived);

    // Releasing sends nothing directly; the next poll emits the SYN-ACK, built from the options
    // remembered from the SYN.
    p.sock.set_syn_ack_hold(false);
    auto out = p.poll();
    ASSERT_EQ(out.size(), 1u);
    const TcpRepr& sa = out[0].tcp;
    EXPECT_EQ(sa.control, TcpControl::Syn);
    EXPECT_EQ(sa.ack_number, SeqNumber(kPeerIsn + 1));
    EXPECT_EQ(sa.max_seg_size, 1460);
    EXPECT_EQ(sa.sack_permitted, c.sack);
    EXPECT_EQ(sa.window_scale.has_value(), c.ws.has_value());
    // The window in a SYN segment is not scaled, so the 200,000-byte buffer appears as the largest
    // value the 16-bit field can hold.
    EXPECT_EQ(sa.window_len, 65535);  // unscaled, capped
    p.deliver(p.seg(TcpControl::None, p.stack_next()));
    EXPECT_EQ(p.sock.state(), TcpState::Established);
  }
}

// ------------------------------------------------------------------ challenge ACKs

TEST(TcpChallengeAck, AtMostOnePerSecond) {
  ScriptedPeer p;
  p.open();
  p.now = Instant::from_secs(5);
  // Acknowledges 1000 bytes beyond what was sent, which calls for a challenge ACK. It is rebuilt
  // at each use so that it follows the socket's current position.
  auto bogus = [&] { return p.seg(TcpControl::None, p.stack_next() + 1000); };
  EXPECT_TRUE(p.deliver(bogus()).has_value());
  p.now += kSec / 2;
  EXPECT_FALSE(p.deliver(bogus()).has_value());
  TcpRepr rst = p.seg(TcpControl::Rst, std::nullopt);
  rst.seq_number = rst.seq_number + 5'000'000;
  // An out-of-window RST draws on the same allowance as the bogus ACK, so half a second after the
  // first reply it gets no answer.
  EXPECT_FALSE(p.deliver(rst).has_value());
  p.now += kSec / 2;
  // Exactly one second after the first challenge the allowance is back.
  EXPECT_TRUE(p.deliver(rst).has_value());
  EXPECT_EQ(p.sock.state(), TcpState::Established);
}

// ------------------------------------------------------------------ timers

TEST(TcpTimers, ZeroWindowProbesBackOffAndStopOnWindowUpdate) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.sock.set_nagle_enabled(false);
  p.open();
  p.now = Instant::from_secs(5);
  EXPECT_FALSE(p.deliver(p.seg(TcpControl::None, p.stack_next(), {}, 0)).has_value());
  EXPECT_EQ(p.sock.peer_window(), 0u);
  const auto data = pattern(3000);
  ASSERT_EQ(p.sock.send_slice(data).value(), 3000u);
  // Nothing is in flight, so with the window shut no ACK would come to restart sending. The probe
  // timer is what keeps the connection from stalling.
  EXPECT_EQ(p.sock.timer().kind, Timer::Kind::ZeroWindowProbe);

  // The first probe goes out at once; the gaps then double up to 60 s.
  std::vector<Duration> gaps;
  Instant last;
  // The first pass sends the probe without waiting. Each later one checks that nothing leaves 1 us
  // before the deadline and that one probe leaves at it.
  for (int i = 0; i < 9; ++i) {
    const PollAt at = p.sock.socket_poll_at(p.cx());
    if (i > 0) {
      ASSERT_EQ(at.kind, PollAt::Kind::Time);
      p.now = at.time - Duration::from_micros(1);
      EXPECT_TRUE(p.poll().empty());
      p.now = at.time;
    }
    auto out = p.poll();
    ASSERT_EQ(out.size(), 1u) << i;
    EXPECT_EQ(out[0].payload().size(), 1u);
    // A probe carries the first unacknowledged byte. The peer does not accept it while its window
    // is shut, so each probe repeats the same byte at the same number.
    EXPECT_EQ(out[0].seq(), p.stack_una());
    EXPECT_EQ(out[0].data[0], data[0]);
    if (i > 0) gaps.push_back(p.now - last);
    last = p.now;
    // The peer keeps its window shut.
    EXPECT_FALSE(p.deliver(p.seg(TcpControl::None, p.stack_una(), {}, 0)).has_value());
  }
  // The gap doubles from 2 s to 32 s; the next doubling would give 64 s and is cut to 60 s.
  EXPECT_EQ(gaps, (std::vector<Duration>{2 * kSec, 4 * kSec, 8 * kSec, 16 * kSec, 32 * kSec, 60 * kSec, 60 * kSec,
                                        60 * kSec}));
  // A window update ends the probes and the data flows.
  p.now += kSec;
  p.deliver(p.seg(TcpControl::None, p.stack_una(), {}, 8192));
  EXPECT_NE(p.sock.timer().kind, Timer::Kind::ZeroWindowProbe);
  auto out = p.poll();
  std::size_t sent = 0;
  for (const auto& s : out) sent += s.payload().size();
  EXPECT_EQ(sent, 3000u);
}

// Keep-alives go out every 15 s of silence while the 60 s time-out runs. Only something heard from
// the peer moves the time-out; sending keep-alives does not.
TEST(TcpTimers, KeepAliveAndIdleTimeout) {
  for (bool peer_answers : {false, true}) {
    SCOPED_TRACE(peer_answers);
    ScriptedPeer p;
    p.sock.set_congestion_control(NoControl{});
    p.sock.set_keep_alive(15 * kSec);
    p.sock.set_timeout(60 * kSec);
    p.open();
    EXPECT_TRUE(p.poll().empty());
    for (std::int64_t t : {15, 30, 45}) {
      EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::at(Instant::from_secs(t)));
      p.now = Instant::from_secs(t);
      auto out = p.poll();
      ASSERT_EQ(out.size(), 1u);
      // The number lies just below what the peer expects, so the zero byte is old data that the
      // peer drops but has to acknowledge.
      EXPECT_EQ(out[0].seq(), p.stack_next() - 1);  // one byte below the window
      ASSERT_EQ(out[0].payload().size(), 1u);
      EXPECT_EQ(out[0].data[0], 0);
      EXPECT_EQ(p.sock.state(), TcpState::Established);
    }
    if (peer_answers) {
      // The peer's ACK of the keep-alive proves it alive: the time-out moves.
      p.deliver(p.seg(TcpControl::None, p.stack_next()));
      EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::at(Instant::from_secs(60)));  // next keep-alive
      p.now = Instant::from_secs(60);
      ASSERT_EQ(p.poll().size(), 1u);
      EXPECT_EQ(p.sock.state(), TcpState::Established);
      EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::at(Instant::from_secs(75)));
    } else {
      // At 60 s both the fourth keep-alive and the time-out are due. The time-out wins: the one
      // segment sent is a RST and the socket closes.
      EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::at(Instant::from_secs(60)));
      p.now = Instant::from_secs(60) - Duration::from_micros(1);
      EXPECT_TRUE(p.poll().empty());
      p.now = Instant::from_secs(60);
      auto out = p.poll();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].control(), TcpControl::Rst);
      EXPECT_EQ(p.sock.state(), TcpState::Closed);
      EXPECT_FALSE(p.sock.tuple().has_value());
    }
  }
}

// The peer never answers, so the same 500 bytes are sent again each time the timer expires.
// Polling exactly at the announced time shows that poll_at and the timer agree.
TEST(TcpTimers, RetransmissionTimeoutDoublesUpToSixtySeconds) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open();
  const auto data = pattern(500);
  p.sock.send_slice(data);
  auto first = p.poll();
  ASSERT_EQ(first.size(), 1u);
  const std::uint32_t seq = first[0].seq();
  std::vector<std::int64_t> at;
  std::vector<std::uint32_t> rto;
  for (int i = 0; i < 8; ++i) {
    const PollAt next = p.sock.socket_poll_at(p.cx());
    ASSERT_EQ(next.kind, PollAt::Kind::Time);
    p.now = next.time;
    auto out = p.poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq(), seq);
    EXPECT_EQ(out[0].payload().size(), 500u);
    at.push_back(p.now.total_secs());
    rto.push_back(p.sock.rtt().rto);
  }
  // Sent at 0, the segment is repeated after 1 s, then after 2, 4, 8, 16 and 32 s, which adds up
  // to 63 s. From there the interval stays at 60 s, giving 123 and 183.
  EXPECT_EQ(at, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 123, 183}));
  // The value is read after each retransmission, so it is already the doubled wait for the next
  // one.
  EXPECT_EQ(rto, (std::vector<std::uint32_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_FALSE(p.sock.rtt().have_measurements);
}

// Loses the second of five segments. The ACK that covers the first segment is new; the three that
// repeat its number are the duplicates.
TEST(TcpTimers, FastRetransmitOnThirdDuplicateAck) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open(7, true, 1000);
  const auto data = pattern(5000);
  p.sock.send_slice(data);
  auto out = p.poll();
  ASSERT_EQ(out.size(), 5u);
  const std::uint32_t second = out[1].seq();
  p.now += Duration::from_micros(20'000);
  p.deliver(p.seg(TcpControl::None, second));  // first segment arrived
  for (int dup = 1; dup <= 3; ++dup) {
    // Checked before each delivery, so neither zero, one nor two duplicates may start the fast
    // retransmit.
    EXPECT_NE(p.sock.timer().kind, Timer::Kind::FastRetransmit) << dup;
    p.deliver(p.seg(TcpControl::None, second));
    EXPECT_EQ(p.sock.dup_ack_count(), dup);
  }
  EXPECT_EQ(p.sock.timer().kind, Timer::Kind::FastRetransmit);
  EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::now());
  const std::uint32_t rto_before = p.sock.rtt().rto;
  auto again = p.poll();
  ASSERT_FALSE(again.empty());
  // Resending starts at the first unacknowledged byte, the start of the lost segment.
  EXPECT_EQ(again[0].seq(), second);
  EXPECT_EQ(again[0].payload().size(), 1000u);
  // Only an expired timer backs the RTO off.
  EXPECT_EQ(p.sock.rtt().rto, rto_before);
  // A window change is not a duplicate; a new ACK resets the count.
  p.deliver(p.seg(TcpControl::None, second, {}, 30000));
  EXPECT_EQ(p.sock.dup_ack_count(), 0);
}

// The count has to stop at 255. If it wrapped in eight bits, 300 duplicates would read as 44 and
// the threshold of three could be crossed again.
TEST(TcpTimers, DuplicateAckCountSaturates) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open();
  const auto data = pattern(100);
  p.sock.send_slice(data);
  p.poll();
  for (int i = 0; i < 300; ++i) p.deliver(p.seg(TcpControl::None, p.stack_una()));
  EXPECT_EQ(p.sock.dup_ack_count(), 255);
}

TEST(TcpRttEstimator, SamplesAndBounds) {
  struct Case {
    std::uint64_t sample_ms;
    std::uint32_t srtt, rttvar, rto;
  };
  // The first sample R sets srtt to R, rttvar to R/2 and the RTO to srtt + 4 * rttvar, kept
  // between 1 s and 60 s. For 900 ms that is 900 + 1800 = 2700; 300 ms gives 900, raised to 1000.
  for (const Case c : {Case{0, 0, 0, 1000}, Case{80'000, 80'000, 40'000, 60'000}, Case{300, 300, 150, 1000},
                       Case{900, 900, 450, 2700}}) {
    RttEstimator e;
    e.on_send(Instant::from_micros(0), SeqNumber(100));
    // The extra 999 us show that samples are cut down to whole milliseconds.
    e.on_ack(Instant::from_micros(std::int64_t(c.sample_ms) * 1000 + 999), SeqNumber(100));
    EXPECT_EQ(e.srtt, c.srtt);
    EXPECT_EQ(e.rttvar, c.rttvar);
    EXPECT_EQ(e.rto, c.rto);
    EXPECT_FALSE(e.timed_segment.has_value());
  }
  // Second sample: smoothed with ceilings.
  RttEstimator e;
  e.on_send(Instant::from_micros(0), SeqNumber(10));
  e.on_ack(Instant::from_micros(100'000), SeqNumber(10));
  e.on_send(Instant::from_micros(100'000), SeqNumber(20));
  // The ACK for 15 does not reach the timed number 20, so the measurement stays open and srtt
  // keeps its value.
  e.on_ack(Instant::from_micros(300'000), SeqNumber(15));  // not yet covered
  EXPECT_EQ(e.srtt, 100u);
  e.on_ack(Instant::from_micros(300'000), SeqNumber(20));
  // The variance has to be updated before srtt, with the old value: |100 - 200| is 100. With the
  // new srtt of 113 the difference would be 87 and the result 60.
  EXPECT_EQ(e.rttvar, 63u);  // ceil((100 + 150) / 4)
  EXPECT_EQ(e.srtt, 113u);   // ceil((700 + 200) / 8)
}

// The shift is the smallest that fits the buffer size into the 16-bit window field. 65,535 fits as
// it is, 65,536 needs 1, and 1 MiB >> 4 is still 65,536, so it needs 5.
TEST(TcpSocketNew, WindowShiftFromReceiveBuffer) {
  EXPECT_EQ(TcpSocket(new_ring_buffer(65536), new_ring_buffer(10)).local_window_shift(), 1);
  EXPECT_EQ(TcpSocket(new_ring_buffer(65535), new_ring_buffer(10)).local_window_shift(), 0);
  EXPECT_EQ(TcpSocket(new_ring_buffer(1 << 20), new_ring_buffer(10)).local_window_shift(), 5);
}

// ------------------------------------------------------------------ SACK

TEST(TcpSack, AckCarriesTheRangeOfTheLatestSegment) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open();
  const auto data = pattern(1000);
  // These tests leave pseq alone and place each segment by its offset from this base.
  const std::uint32_t base = p.pseq;
  auto send_at = [&](std::size_t from, std::size_t to) {
    TcpRepr s = p.seg(TcpControl::None, p.stack_next(), std::span(data).subspan(from, to - from));
    s.seq_number = SeqNumber(base + std::uint32_t(from));
    return p.deliver(s);
  };
  // The ACK and the block are offsets from base. An empty block means that the reply must carry no
  // SACK range.
  struct Step {
    std::size_t from, to;
    std::uint32_t ack;
    std::optional<std::pair<std::size_t, std::size_t>> block;
  };
  // The segment 150..350 overlaps both 100..200 and 300..400, which become 100..400. Bytes 0..100
  // then join that range, so the ACK jumps to 400, and 400..500 joins the last one and moves it to
  // 600.
  const std::vector<Step> steps = {
      {100, 200, 0, std::pair<std::size_t, std::size_t>{100, 200}},
      {300, 400, 0, std::pair<std::size_t, std::size_t>{300, 400}},
      {500, 600, 0, std::pair<std::size_t, std::size_t>{500, 600}},
      {150, 350, 0, std::pair<std::size_t, std::size_t>{100, 400}},  // merges two ranges
      {0, 100, 400, std::pair<std::size_t, std::size_t>{500, 600}},  // latest is in order: first range
      {400, 500, 600, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.from << ".." << s.to);
    auto reply = send_at(s.from, s.to);  // out of order, or closing a hole: ACKed at once
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ack(), base + s.ack);
    if (s.block) {
      ASSERT_TRUE(reply->tcp.sack_ranges[0].has_value());
      EXPECT_EQ(reply->tcp.sack_ranges[0]->left, base + s.block->first);
      EXPECT_EQ(reply->tcp.sack_ranges[0]->right, base + s.block->second);
    } else {
      EXPECT_FALSE(reply->tcp.has_sack_ranges());
    }
  }
  std::vector<std::uint8_t> got(600);
  EXPECT_EQ(p.sock.recv_slice(got).value(), 600u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST(TcpSack, FiveHolesDropTheSegmentThatNeedsAFifthRange) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open();
  const auto data = pattern(1000);
  const std::uint32_t base = p.pseq;
  auto send_at = [&](std::size_t from, std::size_t to) {
    TcpRepr s = p.seg(TcpControl::None, p.stack_next(), std::span(data).subspan(from, to - from));
    s.seq_number = SeqNumber(base + std::uint32_t(from));
    return p.deliver(s);
  };
  // Fills the four ranges with 100..150, 200..250, 300..350 and 400..450, with a hole before each.
  for (std::size_t k = 1; k <= 4; ++k) ASSERT_TRUE(send_at(k * 100, k * 100 + 50).has_value());
  EXPECT_FALSE(send_at(900, 950).has_value());  // a fifth range does not fit
  // Bytes at the front go straight to the readable data and need no free range, so a full
  // assembler cannot block the progress that will empty it.
  EXPECT_TRUE(send_at(0, 20).has_value());      // filling the front still works
  EXPECT_EQ(p.sock.recv_queue(), 20u);
}

TEST(TcpSack, SackedRecordsLeaveTheSendQueueAccounting) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open(7, true, 1000);
  const auto data = pattern(4000);
  p.sock.send_slice(data);
  auto out = p.poll();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(p.sock.sent_records().size(), 5u);  // the SYN's record is still unacknowledged
  p.now += Duration::from_micros(30'000);
  TcpRepr ack = p.seg(TcpControl::None, out[1].seq());
  // The ACK covers the SYN and the first segment, and the SACK range covers exactly the third. The
  // second and fourth remain outstanding.
  ack.sack_ranges[0] = TcpSackRange{out[2].seq(), out[3].seq()};
  p.deliver(ack);
  ASSERT_EQ(p.sock.sent_records().size(), 2u);
  EXPECT_EQ(p.sock.sent_records()[0].seq.value, out[1].seq());
  EXPECT_EQ(p.sock.sent_records()[1].seq.value, out[3].seq());
  // 1 for the SYN plus 1000 for each of the two segments. SACKed bytes count as delivered although
  // the cumulative ACK has not reached them.
  EXPECT_EQ(p.sock.delivered(), 2001u);  // SYN, first and third segment
}

// ------------------------------------------------------------------ rate samples

TEST(TcpRateSample, IntervalRateAndEdgeCases) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open(7, true, 1000);
  // Warm-up exchange: the SYN's record and one data record are acknowledged.
  const auto warm = pattern(1000);
  p.now = Instant::zero() + kSec / 2;
  p.sock.send_slice(warm);
  ASSERT_EQ(p.poll().size(), 1u);
  p.now += Duration::from_micros(1000);
  p.deliver(p.seg(TcpControl::None, p.stack_next()));
  // The SYN's record has to be gone, otherwise its old send time and its extra byte would enter
  // the samples below.
  ASSERT_TRUE(p.sock.sent_records().empty());
  const auto data = pattern(2000);
  p.now = Instant::from_secs(1);
  p.sock.send_slice(data);
  auto out = p.poll();
  ASSERT_EQ(out.size(), 2u);
  TcpRepr none;
  // Same microsecond as the delivery time at send: rate 0, interval 0.
  AckSample s = TcpSocketTestProbe::rate_sample(p.sock, p.now, SeqNumber(out[1].seq()), none);
  EXPECT_EQ(s.delivery_rate, 0u);
  EXPECT_EQ(s.interval, 0u);
  ASSERT_TRUE(s.rtt.has_value());
  EXPECT_EQ(*s.rtt, 0u);
  // 1000 bytes over 10 ms.
  p.now += Duration::from_micros(10'000);
  s = TcpSocketTestProbe::rate_sample(p.sock, p.now, SeqNumber(out[1].seq() + 1000), none);
  EXPECT_EQ(s.interval, 10'000u);
  // The second record was made before the first segment was counted as delivered, so its sample
  // includes both: 2000 bytes in 10,000 us are 200,000 bytes per second.
  EXPECT_EQ(s.delivery_rate, 200'000u);  // 2000 bytes delivered since the record was sent
  EXPECT_EQ(s.rtt, 10'000u);
  // Nothing left to account: empty sample.
  s = TcpSocketTestProbe::rate_sample(p.sock, p.now + Duration::from_micros(5), SeqNumber(out[1].seq() + 1000), none);
  EXPECT_FALSE(s.rtt.has_value());
  EXPECT_EQ(s.interval, 0u);
}

TEST(TcpRateSample, RetransmissionClearsRecords) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open(7, true, 1000);
  const auto data = pattern(1000);
  p.sock.send_slice(data);
  p.poll();
  // Jumps past the one-second timeout, so the poll retransmits.
  p.now = Instant::from_secs(2);  // RTO
  ASSERT_EQ(p.poll().size(), 1u);
  EXPECT_EQ(p.sock.sent_records().size(), 1u);  // only the retransmission
  // The timeout cleared the old record; the new one gives an RTT.
  const std::uint32_t end = p.stack_next();
  p.now += Duration::from_micros(1000);
  TcpRepr none;
  AckSample s = TcpSocketTestProbe::rate_sample(p.sock, p.now, SeqNumber(end), none);
  // The RTT is measured from the retransmission. Had the first record survived, the sample would
  // span about 2 s and spoil the estimate.
  EXPECT_EQ(s.rtt, 1000u);
}

// ------------------------------------------------------------------ pacing

Bbr bbr_with(std::uint64_t rate, std::uint64_t rtt_us) {
  Bbr b;
  // Fixes the RTT that the controller uses, so that the rate and buffer targets in these tests
  // follow from the arguments alone.
  b.set_rtt_override(rtt_us);
  AckSample s;
  s.delivery_rate = rate;
  s.interval = 1000;
  s.rtt = rtt_us;
  // A single sample is enough to give the controller a delivery rate, and with it a nonzero pacing
  // rate.
  b.on_ack_with_sample(Instant::from_micros(1), 0, RttEstimator{}, s);
  return b;
}

// An established socket without Nagle, paced by BBR after one sample of
// `delivery_rate`; returns the pacing rate.
std::uint64_t open_paced(ScriptedPeer& p, std::uint64_t delivery_rate) {
  p.sock.set_nagle_enabled(false);
  p.open(7, true, 1460);
  // Installed after the handshake, so that the controller knows only the chosen sample.
  p.sock.set_congestion_control(bbr_with(delivery_rate, 50'000));
  return p.sock.congestion_control().active_controller().pacing_rate();
}

TEST(TcpPacing, PollAtIsTheNextPacedSend) {
  ScriptedPeer p(65536, 1 << 20);
  // 1 MB/s with 2.885 gain in Startup: about 2.8 MB/s pacing.
  const std::uint64_t rate = open_paced(p, 1'000'000);
  ASSERT_GT(rate, 0u);
  const auto data = pattern(20'000);
  p.sock.send_slice(data);
  p.now = Instant::zero() + kSec;
  auto first = p.poll_one();
  ASSERT_TRUE(first.has_value());
  const std::size_t len = first->payload().size();
  EXPECT_EQ(len, 1460u);
  // The time one segment takes at the pacing rate: 1460 bytes at roughly 2.8 MB/s are a little
  // over 500 us.
  const Duration step = Duration::from_micros(std::int64_t(len * 1'000'000 / rate));
  // The step has to lie between 500 and 1000 us for the counts below to hold: the 1 ms credit then
  // covers one whole step but not two.
  ASSERT_LT(step, Duration::from_micros(1000));
  ASSERT_GT(2 * step, Duration::from_micros(1000));
  // Starting from idle, 1 ms of lateness is credited: a second segment is
  // due at once, the third one interval after the credited schedule.
  EXPECT_EQ(p.sock.next_send_at(), p.now - Duration::from_micros(1000) + step);
  ASSERT_EQ(p.poll().size(), 1u);
  const Instant expected = p.now - Duration::from_micros(1000) + 2 * step;
  EXPECT_EQ(p.sock.next_send_at(), expected);
  EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::at(expected));
  // Nothing goes before that time, one segment at it.
  p.now = expected - Duration::from_micros(1);
  EXPECT_TRUE(p.poll().empty());
  p.now = expected;
  auto second = p.poll();
  ASSERT_EQ(second.size(), 1u);
  // Two segments went out earlier, so the third begins 2 * 1460 bytes after the first.
  EXPECT_EQ(second[0].seq(), first->seq() + 2 * 1460);
  EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::at(expected + step));

  // A slow rate is capped at the clamp(cwnd / rate, 10 ms, 100 ms) horizon.
  p.sock.set_congestion_control(bbr_with(1500, 50'000));
  p.now = p.sock.next_send_at();
  ASSERT_EQ(p.poll().size(), 1u);
  // At this rate one segment would take over 300 ms, so the upper limit of 100 ms sets the next
  // send.
  EXPECT_EQ(p.sock.next_send_at(), p.now + Duration::from_micros(100'000));
}

TEST(TcpPacing, ALateSenderCatchesUpAtMostOneMillisecond) {
  ScriptedPeer p(65536, 1 << 20);
  // About 14.6 MB/s pacing: one 1,460-byte segment per 100 us.
  const std::uint64_t rate = open_paced(p, 5'000'000);
  const Duration interval = Duration::from_micros(std::int64_t(1460 * 1'000'000 / rate));
  ASSERT_GE(interval, Duration::from_micros(95));
  ASSERT_LE(interval, Duration::from_micros(105));
  const auto data = pattern(60'000);
  p.sock.send_slice(data);
  p.now = Instant::zero() + kSec;
  // Uses up the credit for starting from idle, so that the measurements below begin on the regular
  // schedule.
  p.poll();  // the credited first millisecond
  p.now = p.sock.next_send_at();
  ASSERT_EQ(p.poll().size(), 1u);

  // Polled 450 us after the next send was due: the segments it missed go at
  // once, then the schedule holds again.
  const Instant due = p.sock.next_send_at();
  p.now = due + Duration::from_micros(450);
  // Counts the slots at 0, 1, 2 and more intervals up to 450 us. For an interval of 101 us that is
  // 450 / 101 = 4, plus the one at the due time itself, so 5 segments.
  EXPECT_EQ(p.poll().size(), std::size_t(450 / interval.total_micros() + 1));
  EXPECT_GT(p.sock.next_send_at(), p.now);

  // Polled 5 ms late: only 1 ms is made up for.
  p.now = p.sock.next_send_at() + Duration::from_micros(5000);
  // The delay is 5 ms, but only 1 ms of it counts: for 101 us that is 9 + 1 = 10 segments rather
  // than 50. The limit keeps a late poll from releasing a large burst.
  EXPECT_EQ(p.poll().size(), std::size_t(1000 / interval.total_micros() + 1));
}

TEST(TcpPacing, DueAckCarriesDataDespitePacing) {
  ScriptedPeer p(65536, 1 << 20);
  p.sock.set_nagle_enabled(false);
  p.sock.set_ack_delay(std::nullopt);
  p.open(7, true, 1460);
  p.sock.set_congestion_control(bbr_with(1'000'000, 50'000));
  const auto data = pattern(20'000);
  p.sock.send_slice(data);
  p.now = Instant::zero() + kSec;
  ASSERT_FALSE(p.poll().empty());  // up to the pacing schedule
  // Establishes that data alone would have to wait, so what is sent below can only be due to the
  // ACK.
  ASSERT_GT(p.sock.next_send_at(), p.now);
  // Peer data makes an ACK due: it goes out now, carrying data.
  const auto in = pattern(10, 9);
  p.deliver(p.seg(TcpControl::None, p.stack_una(), in));
  auto out = p.poll_one();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->ack(), p.pseq + 10);
  // A segment has to leave for the ACK anyway, so it is filled with a full 1460 bytes of waiting
  // data.
  EXPECT_EQ(out->payload().size(), 1460u);
}

// ------------------------------------------------------------------ auto-tuning and its mends

TEST(TcpAutoTune, ReceiveBufferGrowsTowardTwiceTheBdp) {
  struct Case {
    std::uint64_t rate;  // with a 50 ms override
    std::size_t held;
    std::size_t capacity;
  };
  // The target is twice rate times RTT: 1,000,000 * 0.05 * 2 = 100,000 bytes. The second case
  // would want 10,000,000 and stops at 2 MiB. In the third, 30,000 bytes are less than half of
  // 65,536, so nothing changes.
  for (const Case c : {Case{1'000'000, 40'000, 100'000}, Case{100'000'000, 40'000, 2'097'152},
                       Case{1'000'000, 30'000, 65'536}}) {
    SCOPED_TRACE(c.rate);
    ScriptedPeer p;
    p.sock.set_ack_delay(std::nullopt);
    p.open();
    p.sock.set_congestion_control(bbr_with(c.rate, 50'000));
    const auto data = pattern(c.held);
    p.deliver(p.seg(TcpControl::None, p.stack_next(), data));
    p.pseq += std::uint32_t(c.held);
    // The next segment sees the buffer more than half full.
    auto reply = p.deliver(p.seg(TcpControl::None, p.stack_next()));
    EXPECT_EQ(p.sock.recv_capacity(), c.capacity);
    EXPECT_EQ(reply.has_value(), c.capacity != 65'536);  // growth is announced at once
  }
}

// Growing the receive buffer while out-of-order bytes sit in its free room
// must carry them over.
TEST(TcpAutoTune, GrowthKeepsOutOfOrderBytes) {
  ScriptedPeer p;
  p.sock.set_ack_delay(std::nullopt);
  p.open();
  p.sock.set_congestion_control(bbr_with(1'000'000, 50'000));  // target 100,000
  const auto data = pattern(36'000, 3);
  const std::uint32_t base = p.pseq;
  // Builds the segment for a byte range counted from the start of the stream; pseq stays where it
  // was.
  auto at = [&](std::size_t from, std::size_t to) {
    TcpRepr s = p.seg(TcpControl::None, p.stack_next(), std::span(data).subspan(from, to - from));
    s.seq_number = SeqNumber(base + std::uint32_t(from));
    return s;
  };
  p.deliver(at(0, 32'000));
  p.deliver(at(33'000, 36'000));  // a hole at 32,800..33,000 after the next one
  // On arrival of this segment 32,000 bytes are held, just under half of 65,536, so it does not
  // trigger growth. It leaves 32,800 held, just over half.
  p.deliver(at(32'000, 32'800));
  ASSERT_FALSE(p.sock.assembler().is_empty());
  ASSERT_EQ(p.sock.recv_capacity(), 65'536u);
  // An empty segment triggers the resize while 33,000..36,000 still sits beyond the hole. Copying
  // only the readable bytes to the new buffer would lose that range, although the assembler still
  // lists it as received.
  p.deliver(at(32'800, 32'800));  // more than half full: grows
  ASSERT_EQ(p.sock.recv_capacity(), 100'000u);
  p.deliver(at(32'800, 33'000));  // closes the hole
  ASSERT_EQ(p.sock.recv_queue(), 36'000u);
  std::vector<std::uint8_t> got(36'000);
  ASSERT_EQ(p.sock.recv_slice(got).value(), 36'000u);
  EXPECT_TRUE(got == data) << "first difference at "
                           << (std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin());
}

// Shrinking must not take back receive room already promised to the peer.
TEST(TcpAutoTune, ShrinkNeverBelowTheAdvertisedWindow) {
  ScriptedPeer p(1 << 20);
  p.sock.set_ack_delay(std::nullopt);
  p.open();
  // The first ACK advertises the full megabyte.
  const auto data = pattern(300'000, 5);
  p.deliver(p.seg(TcpControl::None, p.stack_next(), std::span(data).first(1000)));
  auto acks = p.poll();
  ASSERT_EQ(acks.size(), 1u);
  // Held bytes plus the advertised room.
  const std::size_t promised = 1000 + (std::size_t(acks[0].tcp.window_len) << 6);
  ASSERT_GE(promised, 1000'000u);
  // A tiny BDP now wants 64 KiB.
  p.sock.set_congestion_control(bbr_with(10'000, 10'000));
  TcpRepr far = p.seg(TcpControl::None, p.stack_next(), std::span(data).subspan(200'000, 1000));
  // The offset 200,000 is inside the promised window but far outside 64 KiB. A buffer shrunk to
  // its new target could not store a segment that the peer was entitled to send.
  far.seq_number = SeqNumber(p.pseq + 200'000);
  ASSERT_TRUE(p.deliver(far).has_value());
  EXPECT_GE(p.sock.recv_capacity(), promised);
  // The rest arrives; everything is delivered intact.
  for (std::size_t off = 1000; off < 201'000; off += 1000) {
    TcpRepr s = p.seg(TcpControl::None, p.stack_next(), std::span(data).subspan(off, 1000));
    s.seq_number = SeqNumber(p.pseq + std::uint32_t(off));
    p.deliver(s);
  }
  std::vector<std::uint8_t> got(201'000);
  ASSERT_EQ(p.sock.recv_slice(got).value(), 201'000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

// The window field must keep the scale announced in the SYN-ACK after the
// buffer grows.
TEST(TcpAutoTune, WindowScaleStaysFixedAfterGrowth) {
  ScriptedPeer p;
  p.sock.set_ack_delay(std::nullopt);
  ASSERT_TRUE(p.sock.tcp_listen({std::nullopt, kStackPort}).has_value());
  TcpRepr syn = p.seg(TcpControl::Syn, std::nullopt);
  syn.window_scale = 7;
  p.deliver(syn);
  p.pseq += 1;
  auto sa = p.poll();
  ASSERT_EQ(sa.size(), 1u);
  ASSERT_TRUE(sa[0].tcp.window_scale.has_value());
  // The peer reads this shift once, from the SYN-ACK, and applies it for the whole connection, so
  // the socket may not choose another when the buffer grows.
  const std::uint8_t announced = *sa[0].tcp.window_scale;
  p.deliver(p.seg(TcpControl::None, p.stack_next()));
  p.sock.set_congestion_control(bbr_with(100'000'000, 50'000));
  const auto data = pattern(40'000);
  p.deliver(p.seg(TcpControl::None, p.stack_next(), data));
  p.pseq += 40'000;
  auto reply = p.deliver(p.seg(TcpControl::None, p.stack_next()));
  ASSERT_EQ(p.sock.recv_capacity(), 2'097'152u);
  ASSERT_TRUE(reply.has_value());
  // What the peer reads from the field matches the real free room.
  const std::size_t free_room = p.sock.recv_capacity() - p.sock.recv_queue();
  const std::size_t read_by_peer = std::size_t(reply->tcp.window_len) << announced;
  EXPECT_LE(read_by_peer, free_room);
  // The shift drops the low bits, so the advertised room may be smaller than the real one by less
  // than one unit. Together with the check above, this rules out both too large a window and a
  // wrong scale.
  EXPECT_GT(read_by_peer + (std::size_t(1) << announced), free_room);
}

// A connection that only receives: its controller has no samples, so only
// the application's pace can tell the buffer to grow. The peer is a
// window-limited sender one round trip away.
struct WindowLimitedUpload {
  ScriptedPeer p{90'112};
  // The highest sequence number the peer may send up to, exclusive. It changes only when an ACK
  // reaches the peer, which is what limits it to one window per round trip.
  std::uint32_t peer_edge = 0;  // the right edge the peer last heard of
  std::vector<std::uint8_t> chunk = pattern(16'384, 11);

  WindowLimitedUpload() {
    p.sock.set_ack_delay(std::nullopt);
    p.sock.set_nagle_enabled(false);
    p.sock.set_congestion_control(Bbr{});
    p.open(7, true, 1340);
    peer_edge = p.pseq + 90'112;
  }

  // One round trip: the peer fills the window, the application takes
  // `take` of what is held, the answers travel back.
  void round(std::size_t take) {
    p.now += Duration::from_micros(500);
    // The length is capped at the distance to the edge, so pseq lands exactly on it. Comparing
    // with != also holds when the sequence numbers wrap.
    while (p.pseq != peer_edge) {
      const std::size_t n = std::min<std::size_t>(chunk.size(), peer_edge - p.pseq);
      p.deliver(p.seg(TcpControl::None, p.stack_next(), std::span(chunk).first(n)));
      p.pseq += std::uint32_t(n);
    }
    // SIZE_MAX as the argument reads all that is held, and 0 reads nothing.
    std::vector<std::uint8_t> sink(std::min(take, p.sock.recv_queue()));
    if (!sink.empty()) {
      ASSERT_EQ(p.sock.recv_slice(sink).value(), sink.size());
    }
    for (const Seg& a : p.poll()) {
      ASSERT_TRUE(a.ack());
      // The edge is the acknowledged number plus the unscaled window. The last segment polled
      // determines what the peer may send in the next round.
      peer_edge = *a.ack() + (std::uint32_t(a.tcp.window_len) << p.sock.local_window_shift());
    }
    p.now += Duration::from_micros(500);
  }
};

TEST(TcpAutoTune, ReceiveBufferFollowsTheApplicationsPace) {
  WindowLimitedUpload u;
  std::size_t moved = 0;
  for (int i = 0; i < 12; ++i) {
    const SeqNumber before = u.p.sock.recv_base();
    u.round(SIZE_MAX);
    // Overwritten on each pass, so it ends as the bytes the last round alone moved. More than 1.5
    // MB in one round is possible only if the offered window grew along with the buffer.
    moved = std::size_t(u.p.sock.recv_base() - before);
  }
  // The round trip is the time to fill a window, and the buffer (with the
  // window it offers) grew from 88 KiB to the cap within a few of them.
  EXPECT_GE(u.p.sock.receive_tuning().rtt, Duration::from_micros(500));
  EXPECT_LE(u.p.sock.receive_tuning().rtt, Duration::from_micros(1000));
  EXPECT_EQ(u.p.sock.recv_capacity(), TcpSocket::kAutoTuneMax);
  EXPECT_GT(moved, 1'500'000u);
}

TEST(TcpAutoTune, ReceiveBufferStaysWhenTheApplicationDoesNotRead) {
  WindowLimitedUpload u;
  // After two rounds of reading, the application stops. The peer then fills the room it was
  // offered, and full buffers alone must not be taken as a reason to grow.
  for (int i = 0; i < 12; ++i) u.round(i < 2 ? SIZE_MAX : 0);
  EXPECT_LT(u.p.sock.recv_capacity(), 400'000u);
  EXPECT_EQ(u.p.sock.recv_queue(), u.p.sock.recv_capacity());
}

// The window test accepts what the window fields promised, but a segment
// beyond the buffer's real room must not be recorded as received: its bytes
// were never stored.
TEST(TcpData, DataBeyondTheBufferRoomIsNotRecorded) {
  ScriptedPeer p(4096);
  p.sock.set_ack_delay(std::nullopt);
  p.open();  // the SYN-ACK offered 4096 bytes, unscaled
  const auto data = pattern(6000, 4);
  const std::uint32_t base = p.pseq;
  auto at = [&](std::size_t from, std::size_t to) {
    TcpRepr s = p.seg(TcpControl::None, p.stack_next(), std::span(data).subspan(from, to - from));
    s.seq_number = SeqNumber(base + std::uint32_t(from));
    return s;
  };
  // Only 0..4096 can be stored at this moment, so this range has no place in the buffer.
  p.deliver(at(5000, 6000));  // past the 4096 bytes of room
  p.deliver(at(0, 4096));
  std::vector<std::uint8_t> got(4096);
  ASSERT_EQ(p.sock.recv_slice(got).value(), 4096u);
  // Closes the distance to 5000. Had 5000..6000 been recorded as received, the queue would jump to
  // 1904 bytes, 1000 of which were never written.
  p.deliver(at(4096, 5000));
  EXPECT_EQ(p.sock.recv_queue(), 904u);  // the range past the room was never held
  std::vector<std::uint8_t> rest(p.sock.recv_queue());
  p.sock.recv_slice(rest);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

// A TUN super-packet kept whole reaches the socket as one segment far past
// the MSS and the MTU: taken in one piece and acknowledged once.
TEST(TcpData, SegmentLargerThanTheMtuIsTakenWholeWithOneAck) {
  ScriptedPeer p(256 * 1024);
  p.sock.set_ack_delay(std::nullopt);
  p.open(7, true, 1460);
  const auto data = pattern(60000, 9);
  // All 60,000 bytes arrive as one segment. Nothing is returned at once; the ACK is left to the
  // poll, which must send a single one for the whole length.
  EXPECT_FALSE(p.deliver(p.seg(TcpControl::Psh, p.stack_next(), data)).has_value());
  p.pseq += std::uint32_t(data.size());
  const auto acks = p.poll();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack(), p.pseq);
  std::vector<std::uint8_t> got(data.size());
  ASSERT_EQ(p.sock.recv_slice(got).value(), data.size());
  EXPECT_EQ(got, data);
}

// ------------------------------------------------------------------ data transfer

TEST(TcpData, BulkBothWaysWithDelayedAcks) {
  ScriptedPeer p;
  p.sock.set_congestion_control(NoControl{});
  p.open(7, true, 1000);
  const auto up = pattern(3000, 7);
  // Peer data: the ACK waits for the delayed-ACK timer, a second full segment forces it.
  p.deliver(p.seg(TcpControl::None, p.stack_next(), std::span(up).first(1000)));
  p.pseq += 1000;
  EXPECT_EQ(p.sock.ack_delay_timer().kind, AckDelayTimer::Kind::Waiting);
  // With one full segment unacknowledged the socket waits 10 ms for more, and reports that
  // deadline as its next poll.
  EXPECT_EQ(p.sock.socket_poll_at(p.cx()), PollAt::at(p.now + Duration::from_micros(10'000)));
  EXPECT_TRUE(p.poll().empty());
  p.deliver(p.seg(TcpControl::None, p.stack_next(), std::span(up).subspan(1000, 1000)));
  p.pseq += 1000;
  EXPECT_EQ(p.sock.ack_delay_timer().kind, AckDelayTimer::Kind::Immediate);
  auto acks = p.poll();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack(), p.pseq);

  // Nagle: the short tail waits until the full segments are acknowledged.
  const auto down = pattern(2500, 8);
  ASSERT_EQ(p.sock.send_slice(down).value(), 2500u);
  auto out = p.poll();
  // 2500 bytes make two segments of 1000; the remaining 500 are held back while those two are
  // unacknowledged.
  ASSERT_EQ(out.size(), 2u);
  p.deliver(p.seg(TcpControl::None, p.stack_next()));
  auto tail = p.poll();
  ASSERT_EQ(tail.size(), 1u);
  out.push_back(tail[0]);
  std::vector<std::uint8_t> got;
  for (const auto& s : out) got.insert(got.end(), s.data.begin(), s.data.end());
  EXPECT_EQ(got, down);
  // PSH marks the segment that empties the send buffer, here the 500-byte tail.
  EXPECT_EQ(out[2].control(), TcpControl::Psh);
  p.deliver(p.seg(TcpControl::None, p.stack_next()));
  EXPECT_EQ(p.sock.send_queue(), 0u);
  // With all data acknowledged, no retransmission timer may be left running.
  EXPECT_EQ(p.sock.timer().kind, Timer::Kind::Idle);
}

}  // namespace
}  // namespace vastrel
