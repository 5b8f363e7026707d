// The config-built node in process, over real loopback legs from the
// product's client legs: static-key handshake, token check, the session's
// route request, and streams through the product open path to kernel
// targets on loopback.
#include "node/real_node.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <asio/read.hpp>
#include <gtest/gtest.h>

#include "core/net/config/network_config.h"
#include "core/net/connection/handler/mesh_pool.h"
#include "core/net/connection/runtime/peer_session.h"
#include "core/net/mesh/sessions.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/directory/client.h"
#include "core/net/directory/test_util.h"
#include "core/net/mesh/routing.h"
#include "node/node_leg.h"
#include "testing/echo/echo_servers.h"
#include "testing/node/client_rig.h"

namespace qv::node {
namespace {

using namespace std::chrono_literals;
using net::testing::eventually;

using TcpEcho = qv::testing::TcpEchoServer;

struct Keys {
  crypto::SecretArray<32> static_secret = crypto::x25519_generate().secret;
  crypto::SecretArray<32> node_secret = crypto::x25519_generate().secret;
  crypto::StaticKeyMaterial client() const {
    const auto pub = crypto::x25519_public(static_secret);
    return crypto::static_key_from_node_keys(node_secret, pub);
  }
};

class RealNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { net::init_global_from_mtu(1500); }
  void TearDown() override { node_.reset(); }
  void start(NodeConfig c) {
    c.static_secret = keys_.static_secret;
    c.node_secret = keys_.node_secret;
    c.token = "lab-token";
    node_ = std::make_unique<RealNode>(c);
  }
  rig::ClientOptions options() {
    rig::ClientOptions o;
    o.static_key = keys_.client();
    return o;
  }
  Keys keys_;
  std::unique_ptr<RealNode> node_;
};

TEST_F(RealNodeTest, StreamsReachLoopbackTargetsThroughTheProductOpen) {
  NodeConfig c;
  c.allow_local_targets = true;
  c.system_resolver = false;
  c.hosts["echo.test"] = {"127.0.0.1"};
  start(c);
  TcpEcho echo;
  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3 && node_->live_legs() == 3; }, 5000ms));

  auto one = rt::block_on(rig::echo_through(client.muxer(), echo.target(), 4u << 20));
  EXPECT_EQ(one.first, one.second);
  // A name from the resolver table.
  const std::string by_name = "echo.test:" + echo.target().substr(echo.target().find(':') + 1);
  auto named = rt::block_on(rig::echo_through(client.muxer(), by_name, 100000));
  EXPECT_EQ(named.first, named.second);
}

// One datagram through the node to a loopback target that answers once; the
// answer, or nothing within `wait`. The datagram goes right after the
// stream's UdpConnect, or before it: then it reaches the node ahead of the
// stream (on another leg, or on the same one before the open has run), and
// the node holds it until the UDP target is open.
std::optional<std::string> udp_through_node(net::Muxer m, const std::string& text, bool data_first,
                                            std::chrono::milliseconds wait) {
  qv::testing::UdpEchoServer target;
  const uint32_t id = net::allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(64);
  net::register_stream(m, id, std::move(tx));
  auto send = [&](Bytes p, quvo::FrameType t) {
    rt::block_on([](net::Muxer m, Bytes p, uint32_t id, quvo::FrameType t) -> asio::awaitable<void> {
      auto sending = net::send_frame(m, std::move(p), id, t);
      (void)co_await std::move(sending);
    }(m, std::move(p), id, t));
  };
  const auto connect = [&] { send(Bytes::copy_from(target.target()), quvo::FrameType::UdpConnect); };
  if (!data_first) connect();
  send(Bytes::copy_from(text), quvo::FrameType::UdpData);
  if (data_first) connect();
  auto got = rt::block_on([](rt::Receiver<Bytes>& rx, std::chrono::milliseconds wait)
                              -> asio::awaitable<std::optional<std::optional<Bytes>>> {
    auto next = rx.recv();
    auto r = co_await rt::timeout(wait, std::move(next));
    if (!r) co_return std::nullopt;
    co_return *r;
  }(rx, wait));
  rig::close(m, id);
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->as_string_view());
}

// A datagram is never lost to the order in which it and its stream's open
// reach the node, over three legs, round after round.
TEST_F(RealNodeTest, UdpDatagramsReachALoopbackTargetWhetherSentBeforeOrAfterTheOpen) {
  NodeConfig c;
  c.allow_local_targets = true;
  start(c);
  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3 && node_->live_legs() == 3; }, 5000ms));
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    for (const bool data_first : {false, true}) {
      const std::string text = "datagram " + std::to_string(i) + (data_first ? " ahead of its open" : "");
      // The answer is expected: a long wait costs only a failing run.
      EXPECT_EQ(udp_through_node(client.muxer(), text, data_first, 30s), text);
    }
  }
}

TEST_F(RealNodeTest, LocalTargetsAreRefusedUnlessAllowed) {
  start(NodeConfig{});
  TcpEcho echo;
  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 5000ms));
  auto s = rig::open_stream(client.muxer(), echo.target(), quvo::FrameType::Connect);
  EXPECT_TRUE(rig::ends_within(s, 5000ms));
  EXPECT_NE(s.result.get(), 1);
}

TEST_F(RealNodeTest, SessionRouteRequestReachesTheContextAndAWrongTokenIsRejected) {
  start(NodeConfig{});
  rig::ClientOptions plain = options();
  plain.legs = 1;
  rig::ClientOptions routed = plain;
  routed.routing = crypto::RoutingPolicy{crypto::kRouteTwoHop, 2};
  rig::ClientOptions wrong = plain;
  wrong.token = "not-the-token";
  rig::Client a(node_->address(), plain);
  rig::Client b(node_->address(), routed);
  rig::Client bad(node_->address(), wrong);
  ASSERT_TRUE(eventually([&] { return node_->context(a.session_id()) && node_->context(b.session_id()); }, 5000ms));
  EXPECT_FALSE(node_->context(a.session_id())->routing_policy.has_value());
  EXPECT_EQ(node_->context(b.session_id())->routing_policy, (crypto::RoutingPolicy{crypto::kRouteTwoHop, 2}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node_->context(bad.session_id()), nullptr);
  EXPECT_EQ(bad.legs(), 0u);
}

// A TCP connection to the node that never sends a byte.
int silent_connection(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The node closed the connection (end of stream or reset) within `wait`.
bool closed_by_node(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

// Connections that never authenticate: over a limit the oldest competing one
// is shed, and every one ends at its deadline; a client still gets in.
TEST_F(RealNodeTest, UnauthenticatedConnectionsAreBoundedAndTimedOut) {
  struct Case {
    const char* name;
    PreAuthLimits limits;
  };
  const Case cases[] = {
      {"per source", PreAuthLimits{.deadline = 60s, .per_source = 2, .total = 100}},
      {"in total", PreAuthLimits{.deadline = 60s, .per_source = 100, .total = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeConfig cfg;
    cfg.pre_auth = c.limits;
    start(cfg);
    std::vector<int> fds;
    for (size_t i = 0; i < 3; ++i) {
      fds.push_back(silent_connection(node_->port()));
      const size_t held = std::min<size_t>(i + 1, 2);
      ASSERT_TRUE(eventually([&] { return node_->pre_auth_connections() == held && node_->pre_auth_shed() == i + 1 - held; },
                             15000ms));
    }
    EXPECT_TRUE(closed_by_node(fds[0], 15000ms)) << "the oldest was shed";
    EXPECT_FALSE(closed_by_node(fds[1], 200ms));
    EXPECT_FALSE(closed_by_node(fds[2], 200ms));
    for (int fd : fds) ::close(fd);
    node_.reset();
  }

  NodeConfig cfg;
  cfg.pre_auth.deadline = 300ms;
  start(cfg);
  const int silent = silent_connection(node_->port());
  EXPECT_TRUE(closed_by_node(silent, 15000ms)) << "not closed at its deadline";
  ::close(silent);
  rig::Client client(node_->address(), options());
  EXPECT_TRUE(eventually([&] { return client.legs() == 3; }, 15000ms));
  // The client's legs count as up a moment before the node has read the
  // last authentication text and given its place back.
  EXPECT_TRUE(eventually([&] { return node_->pre_auth_connections() == 0; }, 15000ms));
}

// A client session has a bounded number of streams open at once; a CONNECT
// beyond them is refused, and a stream that ends makes room.
TEST_F(RealNodeTest, AClientSessionHasABoundedNumberOfStreams) {
  NodeConfig cfg;
  cfg.allow_local_targets = true;
  cfg.session_stream_limit = 4;
  start(cfg);
  TcpEcho echo;
  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 15000ms));
  std::vector<rig::Stream> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(rig::open_stream(client.muxer(), echo.target(), quvo::FrameType::Connect));
    ASSERT_TRUE(eventually([&] { return open.back().result.get() == 1; }, 15000ms)) << i;
  }
  auto over = rig::open_stream(client.muxer(), echo.target(), quvo::FrameType::Connect);
  EXPECT_TRUE(eventually([&] { return over.result.get() == 3; }, 15000ms)) << "the fifth stream was not refused";
  rig::close(client.muxer(), open.front().id);
  // The Close and the next CONNECT may travel on different legs, so a
  // CONNECT can still meet the full session: ask again until one is taken.
  bool made_room = false;
  for (int attempt = 0; attempt < 50 && !made_room; ++attempt) {
    auto again = rig::open_stream(client.muxer(), echo.target(), quvo::FrameType::Connect);
    ASSERT_TRUE(eventually([&] { return again.result.get() != 0; }, 15000ms));
    made_room = again.result.get() == 1;
    if (!made_room) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(made_room) << "the closed stream left no room";
}

// A session whose legs are all gone leaves the node's map after its linger
// time, and nothing of it is kept (its Muxer is released).
TEST_F(RealNodeTest, ASessionWithoutLegsLeavesTheNodeAfterItsLinger) {
  NodeConfig cfg;
  cfg.session_linger = 200ms;
  start(cfg);
  std::string sid;
  std::weak_ptr<net::MuxerState> muxer;
  {
    rig::Client client(node_->address(), options());
    sid = client.session_id();
    ASSERT_TRUE(eventually([&] { return node_->session(sid).has_value() && node_->live_legs() == 3; }, 15000ms));
    muxer = node_->session(sid)->state;
  }
  // The client is gone; a leg of it that stayed half open is cut here.
  node_->drop_legs();
  ASSERT_TRUE(eventually([&] { return node_->live_legs() == 0; }, 15000ms));
  EXPECT_TRUE(eventually([&] { return !node_->session(sid).has_value(); }, 15000ms));
  EXPECT_TRUE(eventually([&] { return muxer.expired(); }, 15000ms));
  // A session with legs stays, however long.
  rig::Client back(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return node_->live_legs() == 3; }, 15000ms));
  auto kept = node_->session(back.session_id());
  ASSERT_TRUE(kept);
  const std::string kept_id = back.session_id();
  std::this_thread::sleep_for(400ms);  // past the linger, legs still up
  EXPECT_TRUE(node_->session(kept_id).has_value());
}

TEST_F(RealNodeTest, DirectoryAnswersHintsWithItsOwnAndLearnedDescriptors) {
  NodeConfig c;
  c.allow_local_targets = true;
  c.directory_seed = crypto::SecretArray<32>(directory::testing::seed_of(900));
  c.swarm_secret = crypto::SecretArray<32>(directory::testing::seed_of(901));
  start(c);
  auto ex = node_->directory();
  ASSERT_NE(ex, nullptr);
  const uint64_t now = directory::unix_now_secs();
  std::vector<directory::NodeDescriptor> held;
  for (uint32_t n = 1; n <= 3; ++n) held.push_back(directory::testing::signed_descriptor(n, now, "10.9.0." + std::to_string(n)));
  {
    std::lock_guard lk(ex->state->mu);
    ex->state->store.allow_private = true;
    ASSERT_EQ(directory::merge_descriptor_batch(ex->state->store, held, now).inserted, 3u);
  }

  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 5000ms));
  directory::HintTaskConfig cfg;
  cfg.store = std::make_shared<directory::SharedDescriptorStore>();
  cfg.store->store.allow_private = true;
  auto answer = rt::block_on(directory::hint_exchange(client.muxer(), cfg, false));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->learned, 4u);
  std::lock_guard lk(cfg.store->mu);
  for (const auto& d : held) EXPECT_TRUE(cfg.store->store.descriptors.contains(d.node_id));
  // The node's own descriptor carries its listen address.
  ASSERT_TRUE(cfg.store->store.descriptors.contains(ex->own_node_id));
  const auto& own = cfg.store->store.descriptors.at(ex->own_node_id);
  ASSERT_EQ(own.endpoints.size(), 1u);
  EXPECT_EQ(own.endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(own.endpoints[0].port, node_->port());
}

TEST_F(RealNodeTest, WithoutADirectoryHintRequestsGoUnanswered) {
  start(NodeConfig{});
  EXPECT_EQ(node_->directory(), nullptr);
  rig::Client client(node_->address(), options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 5000ms));
  directory::HintTaskConfig cfg;
  cfg.store = std::make_shared<directory::SharedDescriptorStore>();
  cfg.timings.reply_wait = 500ms;
  auto answer = rt::block_on(directory::hint_exchange(client.muxer(), cfg, false));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().title, "PeerHint timeout");
}


// --- The accept loop against a stop from another thread ---

struct ListenerState {
  std::mutex mu;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::vector<int> fds;
  rt::CancellationToken stop;
  std::atomic<uint64_t> served{0};
};

// Whether a socket of this process listens on the IPv4 port: the kernel's
// table matched against this process's descriptors. A fresh bind would also
// meet other programs' sockets, which may take a freed port at once.
bool listening_here(uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  if (inodes.empty()) return false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// Each round stops a loop that is accepting a connection after another, so
// the stop lands anywhere in its cycle, also where it starts its next
// accept. Half the rounds stop the whole node, half only the listening. The
// loop must end, the port must be free when the stop returns, and nothing
// may touch the listener behind the stop's back (the sanitizer stages run
// this too).
TEST(AcceptLoop, StopFromAnotherThreadWhileAcceptingEndsTheLoopAndFreesThePort) {
  using Tcp = asio::ip::tcp;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto st = std::make_shared<ListenerState>();
    const uint16_t port = rt::block_on([](ListenerState* st) -> asio::awaitable<uint16_t> {
      Tcp::acceptor acc(rt::executor());
      Tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      acc.open(ep.protocol());
      acc.set_option(Tcp::acceptor::reuse_address(true));
      acc.bind(ep);
      acc.listen();
      const uint16_t p = acc.local_endpoint().port();
      std::lock_guard lk(st->mu);
      st->acceptor.emplace(std::move(acc));
      co_return p;
    }(st.get()));
    auto loop = rt::spawn(accept_connections(st, [](const std::shared_ptr<ListenerState>& st, Tcp::socket) {
      st->served.fetch_add(1, std::memory_order_relaxed);
    }));

    std::atomic<bool> dialing{true};
    std::thread dialer([&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      while (dialing.load()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
      }
    });
    const uint64_t first = 1 + static_cast<uint64_t>(round % 4);
    const bool accepting = eventually([&] { return st->served.load() >= first; }, 5000ms);
    if (round % 2 == 0) {
      close_listener(*st);
    } else {
      close_acceptor(*st);
    }
    // Free at once: nothing of this process listens on it any more.
    const bool still_listening = listening_here(port);
    dialing.store(false);
    dialer.join();
    const bool ended = rt::block_on(rt::timeout(5s, loop.join())).has_value();
    ASSERT_TRUE(accepting) << "served " << st->served.load();
    ASSERT_FALSE(still_listening) << "port " << port << " still has the listener";
    ASSERT_TRUE(ended);
  }
}

// --- Where accepted connections run ---

struct SpreadState {
  std::mutex mu;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::vector<int> fds;
  rt::CancellationToken stop;
  struct Served {
    std::optional<unsigned> worker, after_read;
    bool socket_on_own_worker = false;
  };
  std::vector<Served> served;  // under mu
};

// A listener closed and opened again in the same state, 200 times, each
// time with its accept loop's task cancelled by the stop: the old loop's end
// must never reach the new listener (under ThreadSanitizer, a cancellation
// that went through the old accept to the acceptor in its place was a race).
// The loops are joined at the end, so each end overlaps the next opening.
TEST(AcceptLoop, AListenerOpenedAgainIsNotTouchedByTheOldLoopsEnd) {
  using Tcp = asio::ip::tcp;
  constexpr int kRounds = 200;
  auto st = std::make_shared<SpreadState>();
  std::vector<rt::JoinHandle<void>> loops;
  for (int round = 0; round < kRounds; ++round) {
    rt::block_on([](SpreadState* st) -> asio::awaitable<void> {
      Tcp::acceptor acc(rt::executor(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::lock_guard lk(st->mu);
      st->acceptor.emplace(std::move(acc));
      st->stop = rt::CancellationToken();
      co_return;
    }(st.get()));
    rt::CancellationToken stop;
    {
      std::lock_guard lk(st->mu);
      stop = st->stop;
    }
    loops.push_back(rt::spawn(accept_connections(st, [](const std::shared_ptr<SpreadState>&, Tcp::socket) {}), stop));
    if (round % 2 == 1) std::this_thread::yield();  // some loops get to their accept first, some not
    close_listener(*st);
  }
  for (size_t i = 0; i < loops.size(); ++i) {
    EXPECT_TRUE(rt::block_on(rt::timeout(5s, loops[i].join())).has_value()) << "loop " << i << " did not end";
  }
}

// 3 rounds of worker_count() connections: each is served by a task on the
// next worker in turn, beside its socket (made on that worker's context, so
// its read completes there), so each worker serves 3.
TEST(AcceptConnections, SpreadsConnectionsOverTheWorkersWithTheirSockets) {
  using Tcp = asio::ip::tcp;
  constexpr unsigned kRounds = 3;
  const unsigned n = rt::worker_count();
  auto st = std::make_shared<SpreadState>();
  const uint16_t port = rt::block_on([](SpreadState* st) -> asio::awaitable<uint16_t> {
    Tcp::acceptor acc(rt::executor(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t p = acc.local_endpoint().port();
    std::lock_guard lk(st->mu);
    st->acceptor.emplace(std::move(acc));
    co_return p;
  }(st.get()));
  auto serve = [](const std::shared_ptr<SpreadState>& st, Tcp::socket s) {
    rt::spawn_detached([](std::shared_ptr<SpreadState> st, Tcp::socket s) -> asio::awaitable<void> {
      SpreadState::Served seen;
      seen.worker = rt::current_worker();
      seen.socket_on_own_worker = seen.worker && &s.get_executor().context() == &rt::io_context(*seen.worker);
      char byte = 0;
      co_await asio::async_read(s, asio::buffer(&byte, 1), asio::use_awaitable);
      seen.after_read = rt::current_worker();
      std::lock_guard lk(st->mu);
      st->served.push_back(seen);
    }(st, std::move(s)), st->stop);
  };
  auto loop = rt::spawn(accept_connections(st, serve), st->stop);

  std::vector<int> fds;
  for (unsigned i = 0; i < n * kRounds; ++i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    fds.push_back(fd);
  }
  const bool all = eventually([&] {
    std::lock_guard lk(st->mu);
    return st->served.size() == n * kRounds;
  }, 5000ms);
  close_listener(*st);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(rt::block_on(rt::timeout(5s, loop.join())).has_value());
  ASSERT_TRUE(all);

  std::lock_guard lk(st->mu);
  std::vector<unsigned> per(n, 0);
  for (const auto& seen : st->served) {
    ASSERT_TRUE(seen.worker);
    EXPECT_TRUE(seen.socket_on_own_worker) << "worker " << *seen.worker;
    EXPECT_EQ(seen.after_read, seen.worker);
    ++per[*seen.worker];
  }
  for (unsigned w = 0; w < n; ++w) EXPECT_EQ(per[w], kRounds) << "worker " << w;
}

// --- Mesh routes across nodes ---

std::string hex_of(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) out += kDigits[v >> 4], out += kDigits[v & 15];
  return out;
}

// Nodes of one swarm on loopback: each has its own keys and node id and
// knows the peers started before it (and those given later).
class RealMeshTest : public ::testing::Test {
 protected:
  struct Member {
    std::string name;
    Keys keys;
    std::array<uint8_t, 16> id{};
    std::unique_ptr<RealNode> node;
    mesh::MeshPeer peer() const {
      return mesh::MeshPeer{.name = name, .host = "127.0.0.1", .server_name = "127.0.0.1",
                            .node_secret = hex_of(keys.node_secret.view()),
                            .node_public_key = hex_of(crypto::x25519_public(keys.static_secret)),
                            .port = node->port()};
    }
  };

  void SetUp() override { net::init_global_from_mtu(1500); }
  void TearDown() override { stop_all(); }
  // Later nodes hold sessions to earlier ones.
  void stop_all() {
    while (!members_.empty()) members_.pop_back();
  }

  // A loopback port nobody listens on.
  static uint16_t closed_port() {
    asio::ip::tcp::acceptor probe(rt::io_context(), {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

  NodeConfig config(const std::string& name) {
    NodeConfig c;
    c.token = "lab-token";
    c.allow_local_targets = true;
    c.mesh_name = name;
    c.mesh_secret = "lab-mesh-secret";
    c.swarm_secret = swarm_;
    c.peer_probe_interval = rt::Millis(0);
    return c;
  }

  // Starts a member that knows every member started so far.
  Member& start(const std::string& name, NodeConfig c) {
    auto m = std::make_unique<Member>();
    m->name = name;
    m->id.fill(static_cast<uint8_t>(members_.size() + 1));
    c.static_secret = m->keys.static_secret;
    c.node_secret = m->keys.node_secret;
    if (!c.node_id && !c.directory_seed) c.node_id = m->id;
    for (const auto& o : members_) c.mesh_peers.push_back(o->peer());
    m->node = std::make_unique<RealNode>(c);
    members_.push_back(std::move(m));
    return *members_.back();
  }

  // Tells every member of `names` about every other one.
  void introduce(const std::vector<Member*>& all) {
    for (Member* a : all) {
      std::vector<mesh::MeshPeer> peers;
      for (Member* b : all) {
        if (b != a) peers.push_back(b->peer());
      }
      rt::block_on(a->node->mesh_state()->set_mesh_peers(std::move(peers)));
    }
  }

  static size_t pooled(const RealNode& n) { return rt::block_on(n.mesh_context()->pool->size()); }
  // Pooled sessions with a leg, not in the middle of a set-up.
  static size_t usable_sessions(const RealNode& n) {
    return rt::block_on([](std::shared_ptr<mesh::MeshContext> c) -> asio::awaitable<size_t> {
      auto locking = c->pool->mu.lock();
      auto g = co_await std::move(locking);
      size_t usable = 0;
      for (auto& [key, entry] : c->pool->entries) {
        auto held = entry->setup.try_lock();
        if (held && entry->slot && entry->slot->usable()) ++usable;
      }
      co_return usable;
    }(n.mesh_context()));
  }

  rig::ClientOptions client_of(const Member& m, crypto::RoutingPolicy routing) {
    rig::ClientOptions o;
    o.static_key = m.keys.client();
    o.routing = routing;
    return o;
  }

  crypto::SecretArray<32> swarm_ = crypto::SecretArray<32>(directory::testing::seed_of(77));
  std::vector<std::unique_ptr<Member>> members_;
};

// Hop by hop: an upstream node opens a "mesh2:" stream of two hops at A,
// which hands it to a peer with the two-node credential; that peer exits.
// A itself may not exit.
TEST_F(RealMeshTest, TwoHopMeshStreamExitsAtThePeer) {
  TcpEcho echo;
  Member& b = start("B", config("B"));
  NodeConfig ca = config("A");
  ca.exit = false;
  Member& a = start("A", ca);

  auto ctx = std::make_shared<mesh::MeshContext>();
  auto open = net::pooled_mesh_egress_opener(ctx);
  const uint64_t kBytes = 1u << 20;
  auto run = [](net::MeshEgressOpener open, mesh::MeshPeer peer, std::string target,
                uint64_t bytes) -> asio::awaitable<std::optional<std::pair<legpair::Digest, legpair::Digest>>> {
    net::MeshEgressOpen o{.peer = std::move(peer),
                          .credential = "mesh2:T:lab-mesh-secret:2:weighted-random:T",
                          .transport = net::kTransportTcp,
                          .target = std::move(target),
                          .upstream_stream_id = 0,
                          .token = rt::CancellationToken()};
    auto opening = open(std::move(o));
    auto down = co_await std::move(opening);
    if (!down) co_return std::nullopt;
    auto reading = rt::spawn(legpair::read_to_end(down->muxer, down->stream_id, std::move(down->inbound), 0, bytes));
    legpair::Sha256 h;
    for (uint64_t off = 0; off < bytes; off += 16384) {
      Bytes chunk = legpair::pattern_bytes(7, off, static_cast<size_t>(std::min<uint64_t>(16384, bytes - off)));
      h.update(chunk.span());
      auto sending = net::send_frame(down->muxer, std::move(chunk), down->stream_id, quvo::FrameType::Data);
      if (!co_await std::move(sending)) co_return std::nullopt;
    }
    auto joined = reading.join();
    auto got = co_await rt::timeout(30s, std::move(joined));
    if (!got || !*got) co_return std::nullopt;
    co_return std::pair{h.finish(), (*got)->second};
  };
  auto digests = rt::block_on(run(open, a.peer(), echo.target(), kBytes));
  ASSERT_TRUE(digests) << "the stream did not open or its echo did not come back";
  EXPECT_EQ(digests->first, digests->second);
  EXPECT_EQ(echo.accepted(), 1);
  // A reached the target through its pooled session to B, with the
  // two-node credential.
  EXPECT_EQ(pooled(*a.node), 1u);
  const std::string two_node = "mesh:A:lab-mesh-secret";
  EXPECT_TRUE(rt::block_on([](std::shared_ptr<mesh::MeshContext> c, mesh::MeshPeer p,
                              std::string cred) -> asio::awaitable<bool> {
    auto locking = c->pool->mu.lock();
    auto g = co_await std::move(locking);
    co_return c->pool->entries.contains(mesh::make_mesh_peer_key(p, cred));
  }(a.node->mesh_context(), b.peer(), two_node)));
}

// Onion: a client asks A for three hops; A builds A -> relay -> exit over
// its pooled "mesh4:" sessions, and the exit dials the target. TCP and UDP
// arrive exact.
TEST_F(RealMeshTest, ThreeHopOnionRouteCarriesTcpAndUdp) {
  TcpEcho echo;
  Member& b = start("B", config("B"));
  Member& c = start("C", config("C"));
  Member& d = start("D", config("D"));
  NodeConfig ca = config("A");
  ca.exit = false;
  Member& a = start("A", ca);
  introduce({&b, &c, &d});

  rig::Client client(a.node->address(), client_of(a, crypto::RoutingPolicy{crypto::kRouteXHop, 3}));
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 5000ms));
  auto tcp = rt::block_on(rig::echo_through(client.muxer(), echo.target(), 4u << 20));
  EXPECT_EQ(tcp.first, tcp.second);
  EXPECT_EQ(echo.accepted(), 1);
  // Three hops: A holds one session (to the first relay), that relay one
  // (to the exit), the exit none.
  EXPECT_EQ(pooled(*a.node), 1u);
  EXPECT_EQ(pooled(*b.node) + pooled(*c.node) + pooled(*d.node), 1u);

  qv::testing::UdpEchoServer udp;
  EXPECT_EQ(rig::udp_round_trip(client.muxer(), udp.target(), "datagram"), "datagram");
}


// The probes fill what the route ordering reads: "PING" gives the peer's
// round-trip time, "CAPS?" its exit families. A peer that cannot be reached
// leaves no record; the peers are probed in their listed order.
TEST_F(RealMeshTest, PeerProbesRecordRoundTripAndFamilies) {
  NodeConfig cb = config("B");
  cb.ipv6_exit = false;
  start("B", cb);
  NodeConfig cc = config("C");
  cc.exit = false;
  start("C", cc);
  NodeConfig ca = config("A");
  ca.peer_probe_interval = rt::Millis(100);
  // Listed first, so the probe has tried it by the time B is recorded.
  ca.mesh_peers.push_back(mesh::MeshPeer{.name = "gone", .host = "127.0.0.1", .server_name = "127.0.0.1",
                                         .node_secret = std::string(64, '1'), .node_public_key = std::string(64, '2'),
                                         .port = closed_port()});
  Member& a = start("A", ca);
  auto state = a.node->mesh_state();
  ASSERT_TRUE(eventually([&] { return state->peer_families.get("C").has_value(); }, 10000ms));
  const auto families = state->peer_families.get("b");  // names are matched without case
  ASSERT_TRUE(families);
  EXPECT_TRUE(families->v4);
  EXPECT_FALSE(families->v6);
  EXPECT_TRUE(mesh::lookup_fresh_rtt(*state, "B").has_value());
  // A node that may not exit answers with neither family.
  const auto none = state->peer_families.get("C");
  EXPECT_FALSE(none->v4);
  EXPECT_FALSE(none->v6);
  EXPECT_FALSE(state->peer_rtts.get("gone").has_value());
  EXPECT_FALSE(state->peer_families.get("gone").has_value());
}

// A peer that answers "PING" but not "CAPS?" with families (a node without
// a mesh answers it empty) gets its round-trip time and no family record.
TEST_F(RealMeshTest, ProbeOfAPeerWithoutAMeshRecordsOnlyItsRoundTrip) {
  NodeConfig plain;
  plain.token = "lab-token";
  Member& p = start("plain", plain);
  auto state = std::make_shared<mesh::MeshNodeState>(mesh::MeshNodeConfig{});
  auto ctx = std::make_shared<mesh::MeshContext>();
  auto r = rt::block_on(net::probe_mesh_peer(ctx, state, p.peer(), "lab-token", rt::Millis(300)));
  ASSERT_TRUE(r.rtt_ms);
  EXPECT_EQ(state->peer_rtts.get("plain")->rtt_ms, *r.rtt_ms);
  EXPECT_FALSE(r.families);
  EXPECT_FALSE(state->peer_families.get("plain"));
}

// A "mesh4:" leg whose node id the directory knows must prove the node's
// signing key before it may send onion CONNECTs: the entry that holds the
// key reaches the target through X (also once its leg has connected again),
// one that only claims the node id is refused and nothing is dialled.
TEST_F(RealMeshTest, OnionConnectsWaitForTheKeyExchangeWhereTheNodeIdIsKnown) {
  struct Row {
    std::string name;
    bool holds_key;
  } rows[] = {{"holds the key", true}, {"claims the id", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TcpEcho echo;
    NodeConfig cx = config("X");
    cx.directory_seed = crypto::SecretArray<32>(directory::testing::seed_of(400));
    Member& x = start("X", cx);
    NodeConfig ca = config("A");
    ca.exit = false;
    const uint64_t now = directory::unix_now_secs();
    directory::NodeDescriptor claimed;
    if (row.holds_key) {
      ca.directory_seed = crypto::SecretArray<32>(directory::testing::seed_of(401));
      ca.peer_timings.leg.backoff_unit = 100ms;
      ca.peer_timings.leg.backoff_cap = 300ms;
    } else {
      claimed = directory::testing::signed_descriptor(5, now, "10.9.0.5");
      ca.node_id = claimed.node_id;
    }
    Member& a = start("A", ca);
    const directory::NodeDescriptor known =
        row.holds_key ? directory::refresh_own_descriptor(*a.node->directory(), now) : claimed;
    {
      auto ex = x.node->directory();
      std::lock_guard lk(ex->state->mu);
      const std::vector<directory::NodeDescriptor> batch{known};
      ASSERT_EQ(directory::merge_descriptor_batch(ex->state->store, batch, now).inserted, 1u);
    }

    rig::Client client(a.node->address(), client_of(a, crypto::RoutingPolicy{crypto::kRouteTwoHop, 2}));
    ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 5000ms));
    if (row.holds_key) {
      auto tcp = rt::block_on(rig::echo_through(client.muxer(), echo.target(), 100000));
      EXPECT_EQ(tcp.first, tcp.second);
      EXPECT_EQ(echo.accepted(), 1);
      // The pooled session's leg connects again without a new exchange; its
      // session's proof still holds.
      const uint64_t joined = x.node->legs_joined();
      x.node->drop_legs();
      ASSERT_TRUE(eventually(
          [&] {
            return x.node->legs_joined() > joined && x.node->live_legs() == 1 && usable_sessions(*a.node) == 1;
          },
          10000ms));
      auto again = rt::block_on(rig::echo_through(client.muxer(), echo.target(), 100000));
      EXPECT_EQ(again.first, again.second);
      EXPECT_EQ(echo.accepted(), 2);
      EXPECT_EQ(pooled(*a.node), 1u) << "the session whose leg came back carried the stream";
    } else {
      auto s = rig::open_stream(client.muxer(), echo.target(), quvo::FrameType::Connect);
      EXPECT_TRUE(rig::ends_within(s, 10000ms));
      EXPECT_NE(s.result.get(), 1);
      EXPECT_EQ(echo.accepted(), 0);
    }
    stop_all();
  }
}

}  // namespace
}  // namespace qv::node
