// Relay pumps and egress failover over an in-process fabric of mesh nodes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/mesh/failover.h"
#include "core/net/mesh/onion_route.h"
#include "core/net/mesh/pumps.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/mesh_fabric/fabric.h"
#include "testing/mesh_fabric/mesh_test_kit.h"

namespace qv::mesh {
namespace {

using namespace std::chrono_literals;
using meshfab::ExitScript;
using meshfab::MeshFabric;
using FT = quvo::FrameType;
using meshfab::eventually;
using meshfab::kBulk;

const CapsuleId kId{7};

MeshNodeConfig config(std::string name, MeshTimings t = {}) {
  MeshNodeConfig c;
  c.own_mesh_name = std::move(name);
  c.timings = t;
  return c;
}

// The capsule for nodes[0]: each node forwards to the next, the last one
// exits with `spares` chained behind it.
Capsule route(MeshFabric& f, std::vector<size_t> nodes, std::vector<size_t> spares, const std::string& target,
              uint8_t transport, uint8_t privacy) {
  std::vector<MeshPeer> exits;
  for (size_t i : spares) exits.push_back(f.peer(i));
  // The fixed seed gives the sealing the same random bytes on each run, so a failure can be
  // repeated.
  SeededRandom rng(5);
  const uint64_t expiry = 1'800'000'000;
  auto chain = build_exit_failover_chain(exits, target, transport, privacy, expiry, rng).value();
  // A chain of length 0 leaves this empty, and the last node's capsule then names no fallback.
  std::optional<OnionFallback> fb;
  if (chain.length) fb = OnionFallback{chain.head, chain.head_capsule};
  Capsule c = seal_onion_capsule(f.peer(nodes.back()), privacy, transport, 1, expiry, kId,
                                 OnionExit{target, chain.length, std::move(fb)}, rng)
                  .value();
  // Capsules are sealed from the inside out, because each forward layer holds the finished capsule
  // of the node after it. For nodes {1, 2} the exit layer for node 2 is sealed above with hop
  // value 1, then the single pass with i = 0 seals node 1's layer with 2 - 0 = 2. With one node
  // the body does not run and the exit capsule is returned as it is.
  for (size_t i = nodes.size() - 1; i-- > 0;) {
    c = seal_onion_capsule(f.peer(nodes[i]), privacy, transport, static_cast<uint8_t>(nodes.size() - i), expiry, kId,
                           OnionForward{f.peer(nodes[i + 1]), std::move(c)}, rng)
            .value();
  }
  return c;
}

class Relay : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, which would end origin_token before the fabric.
  // Dropping the fabric here lets it shut down while the token it was given still exists.
  void TearDown() override { fabric.reset(); }
  MeshFabric& make(size_t nodes, std::vector<std::pair<size_t, size_t>> links, MeshTimings t = {}) {
    (void)legpair::captured_log();
    // The new fabric is built before the assignment destroys the old one. Tests that loop
    // therefore reset the fabric at the end of a pass, so that two never run side by side. The
    // returned reference is good until the next make() or reset.
    fabric = std::make_unique<MeshFabric>(meshfab::FabricOptions{.nodes = nodes, .mesh = t});
    for (auto [a, b] : links) fabric->link(a, b);
    return *fabric;
  }
  // The origin (node 0) opens the route's first hop.
  std::expected<DownstreamStream, net::TunnelError> open(size_t first, Capsule c, uint8_t transport = 0) {
    // Blocks the test thread until the open has succeeded or failed, so a returned stream has its
    // route set up, including any handover between exits, and an error is the one the origin
    // itself sees.
    return rt::block_on(fabric->streams()->open_mesh_peer_stream(0, *fabric->node(0).state, fabric->peer(first),
                                                                 std::move(c), origin_token, transport));
  }
  std::unique_ptr<MeshFabric> fabric;
  rt::CancellationToken origin_token;
};

// Sends a pattern and returns the digest of what was sent beside the digest of what came back. The
// pattern is seeded with the stream id, and a length of 200'000 goes out as three chunks of 60000
// and one of 20000.
asio::awaitable<std::pair<legpair::Digest, legpair::Digest>> echo_bulk(DownstreamStream d, uint64_t bytes) {
  // The reader has to run while the sends are going on: the echo comes back during the upload, and
  // with nobody taking it the flow control could stall both directions. The byte count lets it
  // finish although the stream is still open.
  auto reading = rt::spawn(legpair::read_to_end(d.muxer, d.stream_id, std::move(d.inbound), 0, bytes));
  legpair::Sha256 h;
  for (uint64_t off = 0; off < bytes; off += 60000) {
    Bytes chunk = legpair::pattern_bytes(d.stream_id, off, static_cast<size_t>(std::min<uint64_t>(60000, bytes - off)));
    // Hashed before the send, so a chunk that fails to go out is still in the sent digest and the
    // comparison with the echo fails.
    h.update(chunk.span());
    auto sending = net::send_frame(d.muxer, std::move(chunk), d.stream_id, FT::Data);
    if (!co_await std::move(sending)) break;
  }
  auto got = co_await reading.join();
  // A reader that did not finish properly yields an empty digest, which the caller sees as a
  // mismatch instead of a crash.
  co_return std::pair{h.finish(), got ? got->second : legpair::Digest{}};
}

TEST_F(Relay, BulkBothWaysThroughARelayToTheExit) {
  // The same transfer runs once in each privacy mode, and the short mix window keeps waiting in
  // the mixer from dominating the run time.
  for (uint8_t privacy : {0, 1}) {
    auto& f = make(3, {{0, 1}, {1, 2}}, MeshTimings{.mix_window = 5ms});
    meshfab::TcpEchoServer echo;
    auto d = open(1, route(f, {1, 2}, {}, echo.target(), 0, privacy));
    ASSERT_TRUE(d) << d.error().detail;
    // The id and the muxer are copied out first because the stream is moved into echo_bulk, and
    // both are needed afterwards to close it.
    const uint32_t down_id = d->stream_id;
    net::Muxer m = d->muxer;
    auto [sent, got] = rt::block_on(echo_bulk(std::move(*d), kBulk));
    EXPECT_EQ(sent, got) << "privacy " << int(privacy);
    // The relay opened the exit's stream with 1 MiB of credit first.
    auto credits = f.link_between(1, 2).b_side->frames(FT::Credit);
    ASSERT_FALSE(credits.empty());
    // The four bytes are 0x00100000 in big-endian order, which is 1'048'576, the value of
    // kInitialDownstreamCredit. The length is passed explicitly because the text starts with a
    // zero byte and would otherwise be read as empty.
    EXPECT_EQ(credits.front().payload.as_string_view(), std::string_view("\x00\x10\x00\x00", 4));
    EXPECT_GT(credits.size(), 1u);  // and kept it moving
    net::close_stream(m, down_id);
    fabric.reset();
  }
}

TEST_F(Relay, DatagramsPassWholeAndGetNoCredit) {
  auto& f = make(3, {{0, 1}, {1, 2}});
  meshfab::UdpEchoServer echo;
  auto d = open(1, route(f, {1, 2}, {}, echo.target(), 1, 0), 1);
  ASSERT_TRUE(d) << d.error().detail;
  // Near the largest payload a leg frame carries (a 65535-byte datagram does
  // not fit an IPv4 loopback packet).
  const size_t biggest = 65000;
  Bytes big = legpair::pattern_bytes(3, 0, biggest);
  std::optional<Bytes> back;
  // UDP may lose a packet even on loopback, so the datagram is sent up to five times with a wait
  // of two seconds for each answer. The attempts send identical bytes, so a late echo of an
  // earlier one is just as good.
  for (int attempt = 0; attempt < 5 && !back; ++attempt) {
    auto sent = rt::block_on(net::send_frame(d->muxer, big, d->stream_id, FT::UdpData));
    ASSERT_TRUE(sent) << sent.error().title << ": " << sent.error().detail;
    auto r = rt::block_on(rt::timeout(2s, d->inbound.recv()));
    // Two layers are checked: the outer one is empty when the wait timed out, the inner one when
    // the stream has ended.
    if (r && *r) back = **r;
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), biggest);
  EXPECT_TRUE(std::equal(back->span().begin(), back->span().end(), big.span().begin()));
  EXPECT_TRUE(f.link_between(1, 2).b_side->frames(FT::Credit).empty());
}

// Looks for a Close of one particular stream among the frames a link side has recorded. A side
// records what arrives there: a_side of link (0, 1) shows what the relay sent back to the origin.
bool has_close(const meshfab::LinkSide& side, uint32_t id) {
  for (const auto& fr : side.frames(FT::Close)) {
    if (fr.stream_id == id) return true;
  }
  return false;
}

TEST_F(Relay, ATargetThatEndsClosesTheRouteUpstream) {
  auto& f = make(3, {{0, 1}, {1, 2}});
  // Given a byte count, the server acts as a source: the test uploads nothing and expects 100'000
  // bytes of the pattern with seed 7, followed by the end of the connection.
  meshfab::TcpEchoServer source(100'000);
  auto d = open(1, route(f, {1, 2}, {}, source.target(), 0, 0));
  ASSERT_TRUE(d) << d.error().detail;
  const uint32_t id = d->stream_id;
  // No byte count is passed here, so the read returns on the stream's end. That makes it a check
  // of the end itself as well as of the data.
  auto [n, digest] = rt::block_on(legpair::read_to_end(d->muxer, id, std::move(d->inbound), 0));
  EXPECT_EQ(n, 100'000u);
  EXPECT_EQ(digest, legpair::pattern_digest(7, 100'000));
  EXPECT_TRUE(eventually([&] { return has_close(*f.link_between(0, 1).a_side, id); }));
}

// A loopback listener the test reads as the exit's target.
struct LoopTarget {
  int listener = -1;
  uint16_t port = 0;
  LoopTarget() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so bind lets the kernel choose a free one, and
    // getsockname then writes the chosen port back into the same structure.
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopTarget() { ::close(listener); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
  int accept() const {
    // Waits at most five seconds, so an exit that never connects gives -1 and a failed assertion
    // instead of a hanging test.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Asks the kernel for the connection's state without reading from the socket, so a poll for a
// reset neither consumes data nor takes the pending error that a later recv should report.
int tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// The exit carries each direction's end on its own: a target that sends its
// banner and its FIN and keeps reading gets the 256 KiB uploaded after that
// (the FIN reached the origin as a Close at once); a stream the origin cuts
// with a reset Close reaches the target as a reset, never a FIN.
TEST_F(Relay, TheExitCarriesHalfClosesAndResets) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "half-close");
    auto& f = make(2, {{0, 1}});
    LoopTarget target;
    auto d = open(1, route(f, {1}, {}, target.target(), 0, 0));
    ASSERT_TRUE(d) << d.error().detail;
    const int fd = target.accept();
    ASSERT_GE(fd, 0);
    if (cut) {
      ASSERT_TRUE(rt::block_on(net::send_frame(d->muxer, Bytes::copy_from("partial"), d->stream_id, FT::Data)));
      char buf[16];
      // Taking all 7 bytes of "partial" first proves that the route carries data and empties the
      // socket buffer, so what the later recv returns can come only from how the connection ended.
      ASSERT_EQ(::recv(fd, buf, sizeof buf, 0), 7);
      // The payload is what tells a cut from an ordinary end: this Close carries kStreamResetText,
      // while the half-close case below sends an empty one.
      ASSERT_TRUE(rt::block_on(
          net::send_frame(d->muxer, Bytes::copy_from(net::kStreamResetText), d->stream_id, FT::Close)));
      EXPECT_TRUE(eventually([&] { return tcp_state(fd) == TCP_CLOSE; })) << "the target saw no reset";
      // A result of 0 from recv means a FIN, while a reset gives -1. MSG_DONTWAIT keeps the call
      // from blocking if neither has arrived.
      EXPECT_NE(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0) << "a cut never ends with a FIN";
    } else {
      ASSERT_EQ(::send(fd, "banner", 6, 0), 6);
      ::shutdown(fd, SHUT_WR);
      auto first = rt::block_on(rt::timeout(5s, d->inbound.recv()));
      ASSERT_TRUE(first && *first);
      EXPECT_EQ((**first).as_string_view(), "banner");
      auto end = rt::block_on(rt::timeout(5s, d->inbound.recv()));
      // The outer value shows that the wait did not time out, and the empty inner one that the
      // channel has ended. Without the first check a silent stream could pass for a closed one.
      ASSERT_TRUE(end);
      EXPECT_FALSE(*end) << "the target's FIN reaches the origin as the stream's end";
      // 256 << 10 is 262'144 bytes, sent as 16 chunks of 16384. They go out after the target's FIN
      // was seen, so they arrive only if the exit kept its upload half running.
      constexpr uint64_t kUp = 256u << 10;
      for (uint64_t off = 0; off < kUp; off += 16384) {
        ASSERT_TRUE(rt::block_on(
            net::send_frame(d->muxer, legpair::pattern_bytes(5, off, 16384), d->stream_id, FT::Data)));
      }
      ASSERT_TRUE(rt::block_on(net::send_frame(d->muxer, Bytes(), d->stream_id, FT::Close)));
      uint64_t got = 0;
      legpair::Sha256 h;
      std::vector<uint8_t> buf(1 << 16);
      // Ends on the FIN that the origin's Close causes, on an error, or after five seconds of
      // silence. The count and digest below then decide whether the upload was complete.
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        got += static_cast<uint64_t>(n);
      }
      EXPECT_EQ(got, kUp) << "every byte uploaded after the target's FIN";
      EXPECT_EQ(h.finish(), legpair::pattern_digest(5, kUp));
    }
    ::close(fd);
    fabric.reset();
  }
}

// The client's Close ends only its own direction: the relay carries it on
// and sends nothing back while the target's side stays open (the target
// takes the connection and never ends its side).
TEST_F(Relay, AClientCloseGoesOnlyDownstream) {
  auto& f = make(3, {{0, 1}, {1, 2}});
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept on this socket. The kernel completes the handshake from the listen
  // backlog, so the exit's connect succeeds and the target's side stays open and silent.
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto d = open(1, route(f, {1, 2}, {}, target, 0, 0));
  ASSERT_TRUE(d) << d.error().detail;
  ASSERT_TRUE(rt::block_on(net::send_frame(d->muxer, Bytes(), d->stream_id, FT::Close)));
  // Waiting for the Close to reach the exit comes first, so the pause that follows starts after
  // the relay has handled it. The pause then gives a wrongly returned Close time to show up, since
  // an absence cannot be waited for directly.
  EXPECT_TRUE(eventually([&] { return !f.link_between(1, 2).b_side->frames(FT::Close).empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(has_close(*f.link_between(0, 1).a_side, d->stream_id));
  ::close(holder);
}

TEST_F(Relay, ADirectSendThatKeepsFailingGivesUpAndACancelStopsThePause) {
  // With a 20 ms pause and a 300 ms limit the send is retried several times before the relay gives
  // up, which is why the call must return false no sooner than 300 ms.
  auto s = std::make_unique<MeshNodeState>(config("n", MeshTimings{.send_retry_pause = 20ms, .send_give_up = 300ms}));
  net::Muxer dead = net::create_muxer("dead");  // no leg: every send fails
  rt::CancellationToken token;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt::block_on(relay_frame_to_stream(*s, Bytes::copy_from("x"), dead, 1, token, false, false)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // A datagram is lost alone: the relay goes on.
  EXPECT_TRUE(rt::block_on(relay_frame_to_stream(*s, Bytes::copy_from("x"), dead, 1, token, true, false)));

  // One pause alone lasts 60 s here, so returning within 30 s is possible only if the cancel at
  // 100 ms interrupts the pause instead of being noticed after it.
  auto patient = std::make_unique<MeshNodeState>(config("n", MeshTimings{.send_retry_pause = 60s, .send_give_up = 600s}));
  // The token is captured by value; copies share one cancellation state, so cancelling this copy
  // reaches the call running on the test thread.
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt::block_on(relay_frame_to_stream(*patient, Bytes::copy_from("x"), dead, 1, token, false, false)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  canceller.join();
  // The token is cancelled by now, and that outranks the rule for datagrams: the same kind of loss
  // that returned true with a live token returns false here.
  EXPECT_FALSE(rt::block_on(relay_frame_to_stream(*patient, Bytes::copy_from("x"), dead, 1, token, true, false)));
}

// Counts the Heartbeat frames whose payload is exactly the ready text, as other heartbeats may
// travel on the same link.
int ready_texts(const meshfab::LinkSide& side) {
  int n = 0;
  for (const auto& fr : side.frames(FT::Heartbeat)) n += fr.payload.as_string_view() == kMeshReadyText;
  return n;
}

TEST_F(Relay, TwoFailingExitsHandOverToTheThird) {
  auto& f = make(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  // Node 2 is the first exit and fails, its fallback node 3 fails as well, and node 4 finally
  // serves the target. Nodes 2 and 3 therefore count one failover attempt each.
  f.node(2).script = ExitScript::DialFail;
  f.node(3).script = ExitScript::DialFail;
  meshfab::TcpEchoServer echo;
  auto d = open(1, route(f, {1, 2}, {3, 4}, echo.target(), 0, 0));
  ASSERT_TRUE(d) << d.error().detail;
  // The origin must see a single ready text, however many exits were tried; one from a failed exit
  // would announce the route too early.
  EXPECT_EQ(ready_texts(*f.link_between(0, 1).a_side), 1);
  EXPECT_EQ(f.node(2).state->counters.failover_attempts.load(), 1u);
  EXPECT_EQ(f.node(3).state->counters.failover_attempts.load(), 1u);
  EXPECT_EQ(f.node(4).exits.load(), 1);
  auto [sent, got] = rt::block_on(echo_bulk(std::move(*d), 200'000));
  EXPECT_EQ(sent, got);
}

TEST_F(Relay, ExhaustionTravelsBackToTheOrigin) {
  auto& f = make(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  // Node 4 ends the chain and has no fallback left, so its failure must pass back through 3, 2 and
  // 1 before the origin's open returns the exhausted code.
  for (size_t i : {2, 3, 4}) f.node(i).script = ExitScript::DialFail;
  auto d = open(1, route(f, {1, 2}, {3, 4}, "127.0.0.1:9", 0, 0));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, net::codes::kMeshEgressExhausted);
  // Each exit reported in its turn (the count follows the text it sent).
  for (size_t i : {2, 3, 4}) {
    EXPECT_TRUE(eventually([&] { return f.node(i).state->counters.failover_exhausted.load() == 1; })) << i;
  }
}

TEST_F(Relay, AFallbackNamedLikeTheNodeItselfIsALoop) {
  auto& f = make(2, {{0, 1}});
  f.node(1).script = ExitScript::DialFail;
  MeshPeer self = f.peer(1);
  // Differs from the node's configured name in letter case only, so the loop is caught only if
  // names are compared without regard to case.
  self.name = "NODE1";
  SeededRandom rng(1);
  auto spare = seal_onion_capsule(self, 0, 0, 1, 1, kId, OnionExit{"127.0.0.1:9", 0, std::nullopt}, rng).value();
  auto c = seal_onion_capsule(f.peer(1), 0, 0, 1, 1, kId, OnionExit{"127.0.0.1:9", 1, OnionFallback{self, spare}}, rng)
               .value();
  auto d = open(1, c);
  ASSERT_FALSE(d);
  // A loop is refused rather than reported as exhaustion: the origin gets the timeout code, the
  // loop counter rises and the exhausted counter stays at 0.
  EXPECT_EQ(d.error().code, net::codes::kInfraTimeout);
  EXPECT_EQ(f.node(1).state->counters.loop_rejections.load(), 1u);
  EXPECT_EQ(f.node(1).state->counters.failover_exhausted.load(), 0u);
  EXPECT_EQ(f.opens().size(), 1u);  // the origin's open only
}

TEST_F(Relay, AFallbackThatIsNoKnownPeerGetsNoConnection) {
  struct Case {
    const char* what;
    void (*mutate)(MeshPeer&);
  } cases[] = {
      {"host", [](MeshPeer& p) { p.host = "elsewhere.example"; }},
      {"port", [](MeshPeer& p) { p.port = 22; }},
      {"key", [](MeshPeer& p) { p.node_public_key = testing::keyed_peer("stranger").peer.node_public_key; }},
      {"name", [](MeshPeer& p) { p.name = "node9"; }},
  };
  for (const auto& c : cases) {
    auto& f = make(3, {{0, 1}, {1, 2}});
    f.node(1).script = ExitScript::DialFail;
    MeshPeer spare = f.peer(2);
    // Changes one field and leaves the others as configured for node 2, so each case shows that
    // this field alone is enough for a refusal. It has to happen before the sealing, so that the
    // capsule matches the altered peer.
    c.mutate(spare);
    SeededRandom rng(2);
    auto spare_capsule =
        seal_onion_capsule(spare, 0, 0, 1, 1, kId, OnionExit{"127.0.0.1:9", 0, std::nullopt}, rng).value();
    auto capsule = seal_onion_capsule(f.peer(1), 0, 0, 1, 1, kId,
                                      OnionExit{"127.0.0.1:9", 1, OnionFallback{spare, spare_capsule}}, rng)
                       .value();
    auto d = open(1, capsule);
    ASSERT_FALSE(d) << c.what;
    // The one recorded open is the origin's own towards node 1. Together with the zero counters
    // below it shows that the spare was turned down before any connection was tried.
    EXPECT_EQ(f.opens().size(), 1u) << c.what;
    EXPECT_EQ(f.node(1).state->counters.failover_attempts.load(), 0u) << c.what;
    EXPECT_EQ(f.node(2).connects.load(), 0) << c.what;
    fabric.reset();
  }
  // The same spare as configured is known (letter case of the name aside).
  auto& f = make(3, {{0, 1}, {1, 2}});
  MeshPeer known = f.peer(2);
  known.name = "Node2";
  EXPECT_TRUE(rt::block_on(is_known_mesh_peer(*f.node(1).state, known)));
}

TEST(KnownMeshPeer, ADirectoryNodeWithThatKeyAndEndpoint) {
  auto k = testing::keyed_peer("dir-node");
  directory::NodeDescriptor d;
  // The peer's name set further down is this id in hex, "ab" sixteen times over, which is how the
  // lookup ties the peer to the descriptor.
  d.node_id.fill(0xab);
  d.flags = directory::kFlagListed;
  d.expires_at = 2'000'000'000;
  std::copy_n(qv::testing::from_hex(k.peer.node_public_key).begin(), 32, d.static_key.begin());
  d.endpoints.push_back({"relay.example", 443, 0});
  directory::DescriptorStore store;
  store.descriptors[d.node_id] = d;
  MeshNodeConfig c = config("me");
  c.directory = std::make_shared<StoreDirectoryView>(store);
  // The clock is fixed at 1'900'000'000, before the descriptor's expiry of 2'000'000'000, so the
  // entry counts as current whenever the test runs.
  c.unix_now_s = [] { return uint64_t{1'900'000'000}; };
  MeshNodeState s(std::move(c));
  MeshPeer p = k.peer;
  p.name = "abababababababababababababababab";
  p.host = "relay.example";
  p.port = 443;
  EXPECT_TRUE(rt::block_on(is_known_mesh_peer(s, p)));
  p.port = 444;
  EXPECT_FALSE(rt::block_on(is_known_mesh_peer(s, p)));
  // The right port is put back first, so the last refusal is due to the foreign key alone.
  p.port = 443;
  p.node_public_key = testing::keyed_peer("other").peer.node_public_key;
  EXPECT_FALSE(rt::block_on(is_known_mesh_peer(s, p)));
}

// An exit with no pooled peer streams (a node whose mesh has none) cannot
// reach its spare: the stream is refused, as a forward to nowhere is.
TEST_F(Relay, AFallbackWithoutPeerStreamsIsRefused) {
  auto& f = make(3, {{0, 1}, {1, 2}});
  auto& link = f.link_between(0, 1);
  // Both ends of the stream are set up by hand under one id: the client side registers it and the
  // server side opens it. This lets the test call the failover directly, with inputs that a normal
  // open would not give.
  const uint32_t id = net::allocate_stream_id(link.pair->client);
  auto [ctx, crx] = rt::channel<Bytes>(4);
  net::register_stream(link.pair->client, id, std::move(ctx));
  auto [stx, srx] = rt::channel<Bytes>(4);
  auto token = net::open_stream(link.pair->server, id, std::move(stx), net::kNodeBacklogBudget);
  SeededRandom rng(3);
  MeshPeer spare = f.peer(2);
  auto spare_capsule = seal_onion_capsule(spare, 0, 0, 1, 1, kId, OnionExit{"127.0.0.1:9", 0, std::nullopt}, rng).value();
  // The null pointer stands where the next test passes f.streams(): a fallback and one remaining
  // spare are present, but there is no way to open a stream to it.
  FailoverInput in{OnionFallback{spare, spare_capsule}, 1, f.node(1).state.get(), nullptr,
                   UpstreamStream{link.pair->server, id, token, std::move(srx)}, 0, 0, true};
  rt::block_on(onion_egress_failover(std::move(in)));
  EXPECT_TRUE(eventually([&] { return has_close(*link.a_side, id); }));
  EXPECT_EQ(f.node(1).state->counters.failover_attempts.load(), 0u);
  EXPECT_EQ(f.node(2).connects.load(), 0);
  EXPECT_TRUE(f.opens().empty());
}

TEST_F(Relay, WithoutMeshRepliesNoTextIsSent) {
  auto& f = make(2, {{0, 1}});
  auto& link = f.link_between(0, 1);
  const uint32_t id = net::allocate_stream_id(link.pair->client);
  auto [ctx, crx] = rt::channel<Bytes>(4);
  net::register_stream(link.pair->client, id, std::move(ctx));
  auto [stx, srx] = rt::channel<Bytes>(4);
  auto token = net::open_stream(link.pair->server, id, std::move(stx), net::kNodeBacklogBudget);
  // No fallback and a count of 0 make this exhausted from the start. The final false turns mesh
  // replies off, so the end may show upstream only as a Close.
  FailoverInput in{std::nullopt, 0, f.node(1).state.get(), f.streams(),
                   UpstreamStream{link.pair->server, id, token, std::move(srx)}, 0, 0, false};
  rt::block_on(onion_egress_failover(std::move(in)));
  // The frames are looked at only once the Close has arrived, so a missing text is not just a
  // check made too early.
  EXPECT_TRUE(eventually([&] { return has_close(*link.a_side, id); }));
  const auto beats = link.a_side->frames(FT::Heartbeat);
  EXPECT_TRUE(std::none_of(beats.begin(), beats.end(), [](const meshfab::SeenFrame& fr) {
    return fr.payload.as_string_view() == kMeshEgressExhausted;
  }));
  // Exhaustion is counted even when no text about it is sent.
  EXPECT_EQ(f.node(1).state->counters.failover_exhausted.load(), 1u);
}

}  // namespace
}  // namespace qv::mesh
