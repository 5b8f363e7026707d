// How stream ends travel through the node program: the product's client legs
// and runtime loop in the client namespace, qv_test_node in the node
// namespace, and a target socket of the test's own in the target namespace,
// so the test sees exactly how each end reaches the target (FIN or reset).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/connection/runtime/client.h"
#include "core/net/connection/session_caps.h"
#include "testing/node/client_rig.h"
#include "testing/node/lab_rig.h"
#include "testing/resolver/fake_resolver.h"
#include "testing/target/pattern.h"

namespace qv::node {
namespace {

using namespace std::chrono_literals;
using namespace lab_rig;
using FT = quvo::FrameType;
using net::CommandKind;
using net::EngineCommand;
using net::FlowProtocol;
using net::testing::eventually;

std::string secret_hex(const crypto::SecretArray<32>& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s.array()) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// A TCP listener on the target address inside the target namespace, made on
// a thread that enters that namespace for the socket's creation only.
class TargetListener {
 public:
  TargetListener(const std::string& ns, uint16_t port) {
    std::thread([&] {
      const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
      ::close(nsfd);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, kTargetAddr, &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }).join();
  }
  ~TargetListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next connection within `wait`, or -1.
  int accept(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
};

int tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// How a target's reading ended: the byte count and whether it was a FIN
// (recv 0) or a reset (ECONNRESET), within `wait`.
struct ReadEnd {
  uint64_t bytes = 0;
  bool fin = false;
  bool reset = false;
  legpair::Digest digest{};
};
ReadEnd read_until_end(int fd, std::chrono::milliseconds wait) {
  ReadEnd r;
  legpair::Sha256 h;
  std::vector<uint8_t> buf(1 << 16);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 200};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      r.bytes += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) r.fin = true;
    if (n < 0 && errno == ECONNRESET) r.reset = true;
    break;
  }
  r.digest = h.finish();
  return r;
}

class StreamEndLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::lab_unavailable_reason().empty()) return;
    auto ns = ThreeNamespaces::create(false);
    if (!ns) {
      setup_error_ = new std::string(ns.error());
      return;
    }
    ns_ = ns->release();
  }
  static void TearDownTestSuite() {
    rt::shutdown();
    delete ns_;
    ns_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (auto why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    net::init_global_from_mtu(1500);
  }
  void TearDown() override { nodes_.clear(); }

  LabProcess& start_node(uint16_t port, const std::string& host = kNodeAddr, const std::string& extra = {}) {
    auto cfg = std::make_unique<TempFile>(
        "listen = " + host + ":" + std::to_string(port) + "\n" + extra +
        "static_secret = " + secret_hex(keys_static_) + "\nnode_secret = " + secret_hex(keys_node_) + "\n" +
        "token = lab-token\nallow_local_targets = true\n");
    auto p = std::make_unique<LabProcess>(ns_->node->name(),
                                          std::vector<std::string>{QV_TEST_NODE_PATH, "--config", cfg->path()});
    EXPECT_TRUE(p->wait_line("listening ", 10s)) << "node did not start";
    configs_.push_back(std::move(cfg));
    nodes_.push_back(std::move(p));
    return *nodes_.back();
  }
  rig::ClientOptions client_options() {
    rig::ClientOptions o;
    o.static_key = crypto::static_key_from_node_keys(keys_node_, crypto::x25519_public(keys_static_));
    // As the client's runtime loop offers from the session's start.
    o.offer_caps = net::kClientSessionCaps;
    return o;
  }
  static std::string address(uint16_t port) { return std::string(kNodeAddr) + ":" + std::to_string(port); }

  static inline lab_rig::ThreeNamespaces* ns_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  crypto::SecretArray<32> keys_static_ = crypto::x25519_generate().secret;
  crypto::SecretArray<32> keys_node_ = crypto::x25519_generate().secret;
  std::vector<std::unique_ptr<TempFile>> configs_;
  std::vector<std::unique_ptr<LabProcess>> nodes_;
};

// The product's client runtime loop on the rig client's session: the test
// plays the engine, sending commands and reading events.
class Runtime {
 public:
  explicit Runtime(net::Muxer m) {
    auto [ctx, crx] = rt::channel<EngineCommand>(16);
    auto [etx, erx] = rt::channel<EngineCommand>(64);
    commands_ = std::move(ctx);
    events_ = std::move(erx);
    loop_ = rt::spawn(net::client_runtime_loop(net::StreamRegistry{}, std::move(crx), std::move(m), std::move(etx),
                                               false));
  }
  ~Runtime() {
    commands_ = rt::Sender<EngineCommand>();
    auto joined = loop_.join();
    (void)rt::block_on(rt::timeout(5s, std::move(joined)));
  }
  bool send(EngineCommand c, std::chrono::milliseconds wait = 5000ms) {
    auto sending = rt::timeout(wait, commands_.send(std::move(c)));
    auto r = rt::block_on(std::move(sending));
    return r && *r;
  }
  rt::Sender<EngineCommand>& sender() { return commands_; }
  // The next event of any flow within `wait`.
  std::optional<EngineCommand> next_event(std::chrono::milliseconds wait) {
    auto next = rt::timeout(wait, events_.recv());
    auto r = rt::block_on(std::move(next));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // The next event of `conn` of kind `kind` within `wait` (others are skipped).
  std::optional<EngineCommand> wait_event(uint64_t conn, CommandKind kind, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto next = rt::timeout(left, events_.recv());
      auto r = rt::block_on(std::move(next));
      if (!r || !*r) return std::nullopt;
      if ((*r)->connection_id == conn && (*r)->kind == kind) return std::move(**r);
    }
  }

 private:
  rt::Sender<EngineCommand> commands_;
  rt::Receiver<EngineCommand> events_;
  rt::JoinHandle<void> loop_;
};

EngineCommand cmd(CommandKind k, uint64_t conn, std::string target = {}, Bytes payload = {}) {
  EngineCommand c;
  c.kind = k;
  c.connection_id = conn;
  c.protocol = FlowProtocol::Tcp;
  c.payload = target.empty() ? std::move(payload) : Bytes::copy_from(target);
  return c;
}

constexpr uint16_t kTargetPort = 7400;

// The engine's flow task for one TCP flow: a permit of the flow's upload
// budget before each Data, as client/net's flow task takes it.
asio::awaitable<bool> upload_as_flow(rt::Sender<EngineCommand> tx, std::shared_ptr<const rt::Semaphore> budget,
                                     uint64_t conn, uint64_t bytes) {
  for (uint64_t off = 0; off < bytes; off += 16384) {
    auto acquiring = budget->acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return false;
    permit->forget();
    auto sending = tx.send(cmd(CommandKind::Data, conn, {}, legpair::pattern_bytes(1, off, 16384)));
    if (!co_await std::move(sending)) co_return false;
  }
  co_return true;
}

// An upload cut by the application's reset (its flow ends without a FIN)
// after 4 MiB reached the target: the target sees a reset, never a FIN, so
// it cannot take the cut upload for a whole one.
TEST_F(StreamEndLab, CutUploadReachesTheTargetAsAReset) {
  TargetListener target(ns_->target->name(), kTargetPort);
  ASSERT_TRUE(target.ok());
  start_node(8443);
  rig::Client client(address(8443), client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  Runtime rt_loop(client.muxer());
  const std::string where = std::string(kTargetAddr) + ":" + std::to_string(kTargetPort);
  auto budget = std::make_shared<const rt::Semaphore>(net::kMaxPendingPayloads);
  auto connect = cmd(CommandKind::Connect, 1, where);
  connect.upload_budget = budget;
  ASSERT_TRUE(rt_loop.send(std::move(connect)));
  const int fd = target.accept(10s);
  ASSERT_GE(fd, 0) << "the node never dialled the target";
  ASSERT_TRUE(rt_loop.wait_event(1, CommandKind::ConnectOpened, 10s));
  constexpr uint64_t kSent = 4u << 20;
  std::thread reader;
  ReadEnd end;
  reader = std::thread([&] { end = read_until_end(fd, 30s); });
  auto uploading = upload_as_flow(rt_loop.sender(), budget, 1, kSent);
  ASSERT_TRUE(rt::block_on(rt::timeout(30s, std::move(uploading))).value_or(false));
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, 1)));  // no Shutdown first: the application was reset
  reader.join();
  EXPECT_GT(end.bytes, 0u) << "the upload was under way";
  EXPECT_TRUE(end.reset) << "got " << end.bytes << " bytes and " << (end.fin ? "a FIN" : "no end");
  EXPECT_FALSE(end.fin) << "a cut upload must never end with a FIN";
  EXPECT_EQ(tcp_state(fd), TCP_CLOSE);
  ::close(fd);
}

// The target sends its banner and ends its sending side, then reads: every
// byte of a 4 MiB upload that follows reaches it, then the client's FIN.
TEST_F(StreamEndLab, TargetHalfCloseThenUploadArrivesWhole) {
  TargetListener target(ns_->target->name(), kTargetPort + 1);
  ASSERT_TRUE(target.ok());
  start_node(8444);
  rig::Client client(address(8444), client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  const std::string where = std::string(kTargetAddr) + ":" + std::to_string(kTargetPort + 1);
  rig::Stream s = rig::open_stream(client.muxer(), where, FT::Connect);
  const int fd = target.accept(10s);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "banner", 6, 0), 6);
  ::shutdown(fd, SHUT_WR);
  // The banner, then the stream's end (the node's Close for the target's FIN).
  auto banner = rt::block_on(rt::timeout(10s, s.rx.recv()));
  ASSERT_TRUE(banner && *banner);
  EXPECT_EQ((**banner).as_string_view(), "banner");
  ASSERT_TRUE(rig::ends_within(s, 10000ms)) << "the target's FIN did not reach the client";

  constexpr uint64_t kSent = 4u << 20;
  ReadEnd end;
  std::thread reader([&] { end = read_until_end(fd, 60s); });
  legpair::Sha256 sent;
  auto upload = [](net::Muxer m, uint32_t id, legpair::Sha256& h) -> asio::awaitable<bool> {
    for (uint64_t off = 0; off < kSent; off += 60000) {
      Bytes chunk = legpair::pattern_bytes(id, off, static_cast<size_t>(std::min<uint64_t>(60000, kSent - off)));
      h.update(chunk.span());
      auto sending = net::send_frame(m, std::move(chunk), id, FT::Data);
      if (!co_await std::move(sending)) co_return false;
    }
    auto closing = net::send_frame(m, Bytes(), id, FT::Close);
    co_return (co_await std::move(closing)).has_value();
  };
  ASSERT_TRUE(rt::block_on(upload(client.muxer(), s.id, sent)));
  reader.join();
  EXPECT_EQ(end.bytes, kSent) << "bytes the target received after its own FIN";
  EXPECT_TRUE(end.fin) << "the client's finished upload ends with a FIN";
  EXPECT_EQ(end.digest, sent.finish());
  ::close(fd);
}

// The target sends its banner and ends its sending side, then reads; through
// the client's runtime loop, with stream positions and without. The flow
// hears the banner and then only the download's end (Shutdown, no Close), and
// its 1 MiB upload after that reaches the target whole, followed by its own
// end as a FIN. A target reset after its FIN instead reaches the flow as Reset
// and then Close once the node tries to write to it.
TEST_F(StreamEndLab, TheTargetsFinEndsOnlyTheDownloadInTheRuntime) {
  struct Row {
    const char* what;
    uint32_t caps;
    bool target_resets;
  };
  const Row rows[] = {
      {"plain", 0, false},
      {"positioned", net::kClientSessionCaps, false},
      {"plain, target reset", 0, true},
      {"positioned, target reset", net::kClientSessionCaps, true},
  };
  constexpr uint16_t kPort = kTargetPort + 3;
  constexpr uint64_t kSent = 1u << 20;
  TargetListener target(ns_->target->name(), kPort);
  ASSERT_TRUE(target.ok());
  start_node(8445);
  const std::string where = std::string(kTargetAddr) + ":" + std::to_string(kPort);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    rig::ClientOptions o = client_options();
    o.offer_caps = r.caps;
    rig::Client client(address(8445), o);
    ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
    ASSERT_EQ(client.muxer().caps->agreed.load() & net::kCapStreamPositions, r.caps & net::kCapStreamPositions);
    Runtime rt_loop(client.muxer());
    auto budget = std::make_shared<const rt::Semaphore>(net::kMaxPendingPayloads);
    auto connect = cmd(CommandKind::Connect, 1, where);
    connect.upload_budget = budget;
    ASSERT_TRUE(rt_loop.send(std::move(connect)));
    const int fd = target.accept(10s);
    ASSERT_GE(fd, 0) << "the node never dialled the target";
    ASSERT_EQ(::send(fd, "banner", 6, 0), 6);
    ::shutdown(fd, SHUT_WR);
    std::string banner;
    bool finished = false;
    std::vector<CommandKind> ends;
    while (!finished) {
      auto e = rt_loop.next_event(10s);
      ASSERT_TRUE(e) << "no Shutdown after " << banner.size() << " bytes";
      if (e->kind == CommandKind::Data) banner += std::string(e->payload.as_string_view());
      if (e->kind == CommandKind::Close || e->kind == CommandKind::Reset) ends.push_back(e->kind);
      finished = e->kind == CommandKind::Shutdown;
    }
    EXPECT_EQ(banner, "banner");
    EXPECT_TRUE(ends.empty()) << "the target's FIN ends only the download";

    if (r.target_resets) {
      const linger abort_now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
      ::close(fd);
      auto uploading = upload_as_flow(rt_loop.sender(), budget, 1, kSent);
      (void)rt::block_on(rt::timeout(30s, std::move(uploading)));
      EXPECT_TRUE(rt_loop.wait_event(1, CommandKind::Reset, 10s)) << "the target's reset reaches the flow";
      EXPECT_TRUE(rt_loop.wait_event(1, CommandKind::Close, 10s));
      ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, 1)));
      continue;
    }
    ReadEnd end;
    std::thread reader([&] { end = read_until_end(fd, 30s); });
    auto uploading = upload_as_flow(rt_loop.sender(), budget, 1, kSent);
    EXPECT_TRUE(rt::block_on(rt::timeout(30s, std::move(uploading))).value_or(false));
    ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Shutdown, 1)));
    reader.join();
    ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, 1)));
    EXPECT_EQ(end.bytes, kSent) << "bytes the target received after its own FIN";
    EXPECT_EQ(end.digest, legpair::pattern_digest(1, kSent));
    EXPECT_TRUE(end.fin) << "the flow's own end reaches the target as a FIN";
    EXPECT_FALSE(end.reset);
    ::close(fd);
  }
}

// 100 and 1,000 payloads of one flow queued behind its CONNECT, which the
// node cannot answer yet (its target does not answer the dial): another
// flow's CONNECT is opened while the first is still pending. The flows' tasks
// are the engine's: the queued flow takes a permit of its upload budget
// before each Data.
TEST_F(StreamEndLab, QueuedDataNeverHoldsAnotherFlowsConnect) {
  TargetListener target(ns_->target->name(), kTargetPort + 2);
  ASSERT_TRUE(target.ok());
  start_node(8445);
  rig::Client client(address(8445), client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  Runtime rt_loop(client.muxer());
  const std::string answered = std::string(kTargetAddr) + ":" + std::to_string(kTargetPort + 2);
  uint64_t conn = 1;
  for (int queued : {100, 1000}) {
    SCOPED_TRACE(std::to_string(queued) + " queued");
    // Nothing answers in the target subnet at .99: the node's dial waits.
    const uint64_t held = conn++;
    auto c = cmd(CommandKind::Connect, held, "10.77.2.99:80");
    auto budget = std::make_shared<const rt::Semaphore>(net::kMaxPendingPayloads);
    c.upload_budget = budget;
    ASSERT_TRUE(rt_loop.send(std::move(c)));
    auto flow = [](rt::Sender<EngineCommand> tx, std::shared_ptr<const rt::Semaphore> budget, uint64_t conn,
                   int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto acquiring = budget->acquire();
        auto permit = co_await std::move(acquiring);
        if (!permit) co_return;
        permit->forget();
        auto sending = tx.send(cmd(CommandKind::Data, conn, {}, Bytes(std::vector<uint8_t>(1200, 0x5a))));
        if (!co_await std::move(sending)) co_return;
      }
    };
    auto flow_task = rt::spawn(flow(rt_loop.sender(), budget, held, queued));
    // The loop took what it can hold for the flow: 32 in the stream's upload
    // queue and its bound; a flow with more waits on its own budget.
    ASSERT_TRUE(eventually([&] { return budget->available_permits() == 0 || flow_task.is_finished(); }, 5000ms));
    const auto asked = std::chrono::steady_clock::now();
    const uint64_t other = conn++;
    ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Connect, other, answered), 2000ms))
        << "the loop stopped taking commands";
    const int fd = target.accept(5s);
    ASSERT_GE(fd, 0) << "the other flow's CONNECT never reached the node";
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(waited, 2s);
    std::printf("[ figure ] %d queued behind a pending CONNECT: another flow's target dialled after %lld ms\n", queued,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    ASSERT_TRUE(rt_loop.wait_event(other, CommandKind::ConnectOpened, 5s));
    EXPECT_FALSE(flow_task.is_finished() && queued > 96) << "the held flow is still waiting for its open";
    ::close(fd);
    ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, other)));
    ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, held)));
    flow_task.abort();
  }
}

// A target that sends 16 KiB every 10 ms (a pace the test's reading of
// events keeps up with) until told to stop or its connection fails.
class TargetSender {
 public:
  explicit TargetSender(int fd) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(16 << 10, 0x42);
      while (!stop_.load()) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        std::this_thread::sleep_for(10ms);
        const ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) sent_.fetch_add(static_cast<uint64_t>(n));
      }
    });
  }
  ~TargetSender() {
    stop_.store(true);
    thread_.join();
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// A target that reads and counts until its connection ends or it is told
// to stop.
class TargetReceiver {
 public:
  explicit TargetReceiver(int fd) {
    thread_ = std::thread([this, fd] {
      std::vector<uint8_t> buf(1 << 16);
      while (!stop_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received_.fetch_add(static_cast<uint64_t>(n));
      }
    });
  }
  ~TargetReceiver() {
    stop_.store(true);
    thread_.join();
  }
  uint64_t received() const { return received_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Events of the runtime loop until every one of `wanted` (a flow and a kind)
// came, within `wait`: when each came, in ms from `since`; -1 for those that
// did not.
std::vector<int64_t> wait_events(Runtime& r, std::vector<std::pair<uint64_t, CommandKind>> wanted,
                                 std::chrono::steady_clock::time_point since, std::chrono::milliseconds wait) {
  std::vector<int64_t> at(wanted.size(), -1);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::count(at.begin(), at.end(), -1) > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto e = r.next_event(left);
    if (!e) break;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (at[i] < 0 && wanted[i].first == e->connection_id && wanted[i].second == e->kind) {
        at[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
      }
    }
  }
  return at;
}

// The node is killed (SIGKILL) during a download and an upload (the upload's
// flow between two writes, so no leg holds unread bytes and every leg ends
// with a plain FIN) and started again on its port: it knows neither stream,
// says so in its first answer to the legs that connect again, and the client
// resets both flows within 10 s of the kill; a new flow then works.
TEST_F(StreamEndLab, NodeRestartResetsEveryOldFlowAndNewFlowsWork) {
  TargetListener target(ns_->target->name(), kTargetPort + 3);
  ASSERT_TRUE(target.ok());
  start_node(8446);
  rig::Client client(address(8446), client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  Runtime rt_loop(client.muxer());
  const std::string where = std::string(kTargetAddr) + ":" + std::to_string(kTargetPort + 3);

  // The upload: 1 MiB, all of it at the target, the flow still open.
  auto budget = std::make_shared<const rt::Semaphore>(net::kMaxPendingPayloads);
  auto connect = cmd(CommandKind::Connect, 2, where);
  connect.upload_budget = budget;
  ASSERT_TRUE(rt_loop.send(std::move(connect)));
  const int up_fd = target.accept(10s);
  ASSERT_GE(up_fd, 0);
  ASSERT_TRUE(rt_loop.wait_event(2, CommandKind::ConnectOpened, 10s));
  std::optional<TargetReceiver> up(std::in_place, up_fd);
  constexpr uint64_t kUploaded = 1u << 20;
  ASSERT_TRUE(rt::block_on(rt::timeout(30s, upload_as_flow(rt_loop.sender(), budget, 2, kUploaded))).value_or(false));
  ASSERT_TRUE(eventually([&] { return up->received() == kUploaded; }, 10000ms)) << "the upload did not arrive";

  // The download: the target sends until its connection fails.
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Connect, 1, where)));
  const int down_fd = target.accept(10s);
  ASSERT_GE(down_fd, 0);
  ASSERT_TRUE(rt_loop.wait_event(1, CommandKind::ConnectOpened, 10s));
  std::optional<TargetSender> down(std::in_place, down_fd);
  ASSERT_TRUE(rt_loop.wait_event(1, CommandKind::Data, 10s)) << "the download never started";

  const auto killed = std::chrono::steady_clock::now();
  nodes_.back()->kill();
  start_node(8446);
  const auto at = wait_events(rt_loop, {{1, CommandKind::Reset}, {2, CommandKind::Reset}}, killed, 10s);
  std::printf("[ figure ] after the node's kill and restart: download reset at %lld ms, upload reset at %lld ms\n",
              static_cast<long long>(at[0]), static_cast<long long>(at[1]));
  EXPECT_GE(at[0], 0) << "the download was not reset within 10 s";
  EXPECT_GE(at[1], 0) << "the upload was not reset within 10 s";
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, 1)));
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, 2)));
  down.reset();
  up.reset();

  // A new flow through the restarted node, once the legs are back.
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Connect, 3, where)));
  const int fd = target.accept(10s);
  ASSERT_GE(fd, 0) << "the restarted node never dialled the new flow's target";
  ASSERT_TRUE(rt_loop.wait_event(3, CommandKind::ConnectOpened, 10s));
  ASSERT_EQ(::send(fd, "after", 5, 0), 5);
  auto data = rt_loop.wait_event(3, CommandKind::Data, 10s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload.as_string_view(), "after");
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, 3)));
  ::close(fd);
  ::close(down_fd);
  ::close(up_fd);
}

// The node is stopped (SIGTERM, a drain time of 60 s) during a download: it
// tells the client it is going, the client resets the flow at once, its legs
// move to the second node its name now leads to, where a new flow works; the
// first node, its sessions gone, ends long before its drain time.
TEST_F(StreamEndLab, GoingAwayMovesTheClientToASecondNode) {
  constexpr const char* kSecondNode = "10.77.1.3";
  (void)ns_->node->ip({"addr", "replace", std::string(kSecondNode) + "/24", "dev", "n0"});
  TargetListener target(ns_->target->name(), kTargetPort + 4);
  ASSERT_TRUE(target.ok());
  LabProcess& first = start_node(8447, kNodeAddr, "drain_timeout_ms = 60000\n");
  LabProcess& second = start_node(8447, kSecondNode);
  auto names = std::make_shared<testing::FakeResolver>();
  names->answer("nodes.lab", {kNodeAddr});
  auto o = client_options();
  o.resolver = names;
  rig::Client client("nodes.lab:8447", std::move(o));
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  ASSERT_TRUE(first.wait_line(client.session_id(), 5s)) << "the legs did not reach the first node";
  Runtime rt_loop(client.muxer());
  const std::string where = std::string(kTargetAddr) + ":" + std::to_string(kTargetPort + 4);
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Connect, 1, where)));
  const int down_fd = target.accept(10s);
  ASSERT_GE(down_fd, 0);
  ASSERT_TRUE(rt_loop.wait_event(1, CommandKind::ConnectOpened, 10s));
  {
    TargetSender down(down_fd);
    ASSERT_TRUE(rt_loop.wait_event(1, CommandKind::Data, 10s)) << "the download never started";

    // Its operator takes the first node out of the name, then stops it.
    names->answer("nodes.lab", {kSecondNode});
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    const auto at = wait_events(rt_loop, {{1, CommandKind::Reset}}, stopped, 10s);
    std::printf("[ figure ] after SIGTERM: the download was reset at %lld ms\n", static_cast<long long>(at[0]));
    EXPECT_GE(at[0], 0) << "the download was not reset within 10 s of the stop (drain time 60 s)";
    EXPECT_TRUE(first.wait_line("Sessions told the node is going", 1s));
    ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, 1)));
    const auto exited = first.wait_exit(20s);
    EXPECT_TRUE(exited) << "the first node still drains a session its client left";
    std::printf("[ figure ] the first node ended %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopped).count()));
  }
  ASSERT_TRUE(second.wait_line(client.session_id(), 10s)) << "the legs did not move to the second node";
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10000ms));
  // The second node's first answer (a session new to it) is read before the
  // next flow opens: a stream opened before it would be taken for one the
  // node cannot know.
  ASSERT_TRUE(eventually([&] { return client.muxer().caps->fresh_answers.load() == 2; }, 10000ms));
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Connect, 2, where)));
  const int fd = target.accept(10s);
  ASSERT_GE(fd, 0) << "the second node never dialled the new flow's target";
  ASSERT_TRUE(rt_loop.wait_event(2, CommandKind::ConnectOpened, 10s));
  ASSERT_EQ(::send(fd, "moved", 5, 0), 5);
  auto data = rt_loop.wait_event(2, CommandKind::Data, 10s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload.as_string_view(), "moved");
  ASSERT_TRUE(rt_loop.send(cmd(CommandKind::Close, 2)));
  ::close(fd);
  ::close(down_fd);
}

}  // namespace
}  // namespace qv::node
