// The VPN end to end in three namespaces: the client engine with its real
// adapter (quil0) and routes in the client namespace, its legs to the node
// program (config-built, real node side) in the node namespace, and the lab
// target (HTTP file server, UDP echo) in the target namespace. Applications
// are curl, getent and plain sockets of the test, all inside the client
// namespace; names resolve through the engine's fake-address DNS.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "client/net/engine/engine_task.h"
#include "client/net/engine_state.h"
#include "client/net/session.h"
#include "client/net/test_log.h"
#include "client/tun/routing.h"
#include "core/crypto/primitives.h"
#include "platform/route/linux_backend.h"
#include "testing/legpair/legpair.h"
#include "testing/node/lab_rig.h"
#include "testing/target/pattern.h"

namespace qv::client {
namespace {

using namespace std::chrono_literals;
using namespace node::lab_rig;

// The client's log line for each leg that joins its session.
constexpr std::string_view kLegRegistered = "MUXER: Physical TCP+TLS leg registered";

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

legpair::Digest pattern_digest(uint64_t size) {
  legpair::Sha256 h;
  std::vector<uint8_t> chunk(1 << 16);
  for (uint64_t off = 0; off < size; off += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
    lab_target::fill_pattern(off, chunk.data(), n);
    h.update(std::span<const uint8_t>(chunk.data(), n));
  }
  return h.finish();
}

legpair::Digest digest_of(const std::string& s) {
  legpair::Sha256 h;
  h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return h.finish();
}

// The main tables (the kernel's own local table gains entries as addresses
// settle, which says nothing about the client's routing).
std::string route_table() {
  std::string v4, v6;
  lab::run_command({"ip", "-4", "route", "show"}, &v4);
  lab::run_command({"ip", "-6", "route", "show"}, &v6);
  return v4 + v6;
}

// An ICMP echo from a raw socket of the test (inside the client namespace):
// whether a matching reply came back.
bool ping(const std::string& dst) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, dst.c_str(), &a.sin_addr);
  uint8_t req[16] = {8, 0, 0, 0, 0x51, 0x76, 0, 1, 'q', 'u', 'i', 'l', 'l', 'l', 'a', 'b'};
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof req; i += 2) sum += uint32_t(req[i]) << 8 | req[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t c = static_cast<uint16_t>(~sum);
  req[2] = static_cast<uint8_t>(c >> 8);
  req[3] = static_cast<uint8_t>(c);
  ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  bool answered = false;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (!answered && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    uint8_t buf[1500];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 20) continue;
    const size_t ihl = (buf[0] & 15u) * 4;
    if (static_cast<size_t>(n) < ihl + sizeof req) continue;
    const uint8_t* icmp = buf + ihl;
    answered = icmp[0] == 0 && icmp[4] == 0x51 && icmp[5] == 0x76 && std::memcmp(icmp + 8, req + 8, 8) == 0;
  }
  ::close(fd);
  return answered;
}

// One datagram to dst:port from a socket of the test; the answer, if any.
std::optional<std::string> udp_exchange(const std::string& dst, uint16_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, dst.c_str(), &a.sin_addr);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  std::optional<std::string> out;
  if (::poll(&p, 1, 5000) == 1) {
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out.emplace(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A TCP connection from the client namespace; -1 on failure.
int tcp_connect(const std::string& dst, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, dst.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;  // kept for the caller's failure message
    ::close(fd);
    errno = err;
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything until the peer's end: the bytes, and whether the end was a clean
// FIN (false: a reset, a time-out or another error).
std::pair<std::string, bool> read_to_end(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return {got, true};
    if (n < 0) return {got, false};
    got.append(buf, static_cast<size_t>(n));
  }
}

class VpnLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::lab_unavailable_reason().empty()) return;
    // First of all: the runtime's workers are born in the client namespace.
    auto ns = ThreeNamespaces::create(false);
    if (!ns) {
      error_ = new std::string(ns.error());
      return;
    }
    ns_ = ns->release();
    if (auto r = ns_->client->ip({"route", "add", "default", "via", kNodeAddr, "dev", "c0"}); !r) {
      error_ = new std::string(r.error());
      return;
    }
    target_ = new LabProcess(ns_->target->name(), {QV_LAB_TARGET_PATH, kTargetAddr});
    if (!target_->wait_line("ready", 10s)) error_ = new std::string("target program did not start");
    // `ip netns exec` mounts this file over /etc/resolv.conf for curl and getent.
    netns_etc_ = new std::string("/etc/netns/" + ns_->client->name());
    std::filesystem::create_directories(*netns_etc_);
    std::ofstream(*netns_etc_ + "/resolv.conf") << "nameserver 10.0.0.53\noptions timeout:2 attempts:1\n";
  }
  static void TearDownTestSuite() {
    rt::shutdown();
    if (netns_etc_) {
      std::error_code ec;
      std::filesystem::remove_all(*netns_etc_, ec);
    }
    delete netns_etc_;
    netns_etc_ = nullptr;
    delete target_;
    target_ = nullptr;
    delete ns_;
    ns_ = nullptr;
    delete error_;
    error_ = nullptr;
  }
  void SetUp() override {
    if (auto why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(error_, nullptr) << *error_;
    static_secret_ = crypto::x25519_generate().secret;
    node_secret_ = crypto::x25519_generate().secret;
    config_ = std::make_unique<TempFile>(
        "listen = " + std::string(kNodeAddr) + ":8443\n" + "static_secret = " + hex(static_secret_.view()) +
        "\nnode_secret = " + hex(node_secret_.view()) + "\ntoken = lab-token\nallow_local_targets = true\n" +
        "resolver = table\nhost = web.test " + kTargetAddr + "\nhost = echo.test " + kTargetAddr + "\n");
    start_node();
    LogCapture();
    // Lines of an earlier case in this process would count as this one's.
    (void)testing::LogCapture::get("info").take();
    tun::clear_routing_state_for_test();
    tun::set_process_route_system(std::make_shared<route::LinuxRouteSystem>());
    SessionHooks sh;
    sh.prepare_logging = [] { LogCapture(); };
    sh.engine = run_engine_thread;
    install_session_hooks(std::move(sh));
  }
  void TearDown() override {
    // A failed case shows what the client and the node logged up to then.
    if (HasFailure() && node_) std::cerr << logs_so_far();
    if (session_.valid()) {
      stop_session(session_);
      eventually([] { return engine_state() == EngineState::Idle || engine_state() == EngineState::Failed; }, 10s);
      release_session(std::move(session_));
    }
    node_.reset();
    install_engine_task_hooks(EngineTaskHooks{});  // the loop's own timings again
  }
  static void LogCapture() { (void)testing::LogCapture::get("info"); }
  // Connected means the engine is built and its routes are set; the legs
  // connect beside it, and a connection opened before the first of them is
  // registered is refused at once. Waits for both: Connected, and more leg
  // registrations in the client's log than `registered_before`.
  static bool connected(size_t registered_before = 0, std::chrono::milliseconds limit = 15s) {
    auto& logs = testing::LogCapture::get("info");
    return eventually(
        [&] { return engine_state() == EngineState::Connected && logs.count(kLegRegistered) > registered_before; },
        limit);
  }
  // The client's and the node's log lines so far, for a failure message.
  std::string logs_so_far() const {
    std::string out = "client log:\n";
    for (const auto& l : testing::LogCapture::get("info").take()) out += l + "\n";
    out += "node log:\n";
    for (const auto& l : node_->lines_with("")) out += l + "\n";
    return out;
  }

  void start_node() {
    node_ = std::make_unique<LabProcess>(ns_->node->name(),
                                         std::vector<std::string>{QV_TEST_NODE_PATH, "--config", config_->path()});
    ASSERT_TRUE(node_->wait_line("listening ", 10s)) << "node did not start";
  }
  ClientStartOptions options() const {
    ClientStartOptions o;
    o.remote_address = std::string(kNodeAddr) + ":8443";
    o.decoy_sni = "cdn.example.net";
    o.cache_path = "/tmp";
    o.auth_token = "lab-token";
    o.node_secret = hex(node_secret_.view());
    const auto pub = crypto::x25519_public(static_secret_);
    o.node_public_key = hex(pub);
    o.tunnel_legs = 3;
    return o;
  }
  // curl inside the client namespace; the body, or nothing on failure.
  std::optional<std::string> curl(const std::string& url, int max_seconds = 60) const {
    std::string out;
    const int rc = lab::run_command({"ip", "netns", "exec", ns_->client->name(), "curl", "-sf", "--max-time",
                                     std::to_string(max_seconds), url},
                                    &out);
    if (rc != 0) return std::nullopt;
    return out;
  }
  int getent(const std::string& name, std::string* out) const {
    return lab::run_command({"ip", "netns", "exec", ns_->client->name(), "getent", "ahostsv4", name}, out);
  }

  static inline ThreeNamespaces* ns_ = nullptr;
  static inline LabProcess* target_ = nullptr;
  static inline std::string* netns_etc_ = nullptr;
  static inline std::string* error_ = nullptr;
  crypto::SecretArray<32> static_secret_;
  crypto::SecretArray<32> node_secret_;
  std::unique_ptr<TempFile> config_;
  std::unique_ptr<LabProcess> node_;
  ClientSession session_;
};

TEST_F(VpnLab, ApplicationsReachTheTargetThroughTheTunnelAndAStopRestoresRouting) {
  const std::string routes_before = route_table();
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(eventually([&] { return !node_->lines_with("Leg joined").empty(); }, 10s));

  // By name through the fake-address DNS, 8 MiB, byte-exact.
  const uint64_t size = 8u << 20;
  auto body = curl("http://web.test:8080/bytes/" + std::to_string(size));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), size);
  EXPECT_EQ(digest_of(*body), pattern_digest(size));

  std::vector<std::future<std::optional<std::string>>> many;
  for (int i = 0; i < 16; ++i) {
    many.push_back(std::async(std::launch::async, [&, i] {
      return curl("http://web.test:8080/bytes/" + std::to_string(100000 + i));
    }));
  }
  for (int i = 0; i < 16; ++i) {
    auto b = many[i].get();
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(digest_of(*b), pattern_digest(100000 + i)) << i;
  }

  std::string resolved;
  ASSERT_EQ(getent("echo.test", &resolved), 0) << resolved;
  const std::string fake = resolved.substr(0, resolved.find(' '));
  EXPECT_TRUE(fake.starts_with("100.")) << resolved;
  const std::string datagram = "datagram \x01\x02\xff end";
  EXPECT_EQ(udp_exchange(fake, lab_target::kUdpEchoPort, datagram), datagram);
  // Larger than the adapter's MTU: it leaves in fragments and comes back whole.
  std::string big(3000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(udp_exchange(fake, lab_target::kUdpEchoPort, big), big);

  EXPECT_TRUE(ping(kTargetAddr)) << "echo requests into the adapter are answered";
  std::string nx;
  EXPECT_EQ(getent("printer.lan", &nx), 2) << nx;  // not found

  stop_session(session_);
  ASSERT_TRUE(eventually([] { return engine_state() == EngineState::Idle; }));
  EXPECT_TRUE(eventually([] { return ::if_nametoindex("quil0") == 0; })) << "the adapter goes with the engine";
  EXPECT_EQ(route_table(), routes_before);
  release_session(std::move(session_));
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// One upload flow through the tunnel arrives whole at the target (its
// SHA-256 there equals the sent file's), and the node never closes it for
// backlog: the node grants credit as its writer to the target drains the
// stream. The first run's target stops reading for a while after the first
// MiB, so an upload the node does not hold back piles up past the backlog's
// hard limit (64 MiB) within it. The check asked is 2 GiB, 5 runs; CI runs
// 256 MiB once (kCiMiB, kCiRuns). The asked size by hand (one line):
//   QV_UPLOAD_LAB_FULL=1 ctest --test-dir build/default
//     -R VpnLab.OneFlowUploadArrivesWholeAtTheTarget --output-on-failure
// (QV_UPLOAD_LAB_MIB and QV_UPLOAD_LAB_RUNS set other figures.)
TEST_F(VpnLab, OneFlowUploadArrivesWholeAtTheTarget) {
  constexpr uint64_t kAskedMiB = 2048, kAskedRuns = 5;
  constexpr uint64_t kCiMiB = 256, kCiRuns = 1;
  constexpr int kSlowTargetHoldMs = 5000;
  const bool full = env_number("QV_UPLOAD_LAB_FULL", 0) != 0;
  const uint64_t size = env_number("QV_UPLOAD_LAB_MIB", full ? kAskedMiB : kCiMiB) << 20;
  const uint64_t runs = env_number("QV_UPLOAD_LAB_RUNS", full ? kAskedRuns : kCiRuns);
  ASSERT_GT(size, uint64_t{128} << 20) << "the slow target's hold needs an upload past the backlog's hard limit";
  // The file to upload: the target's download pattern, hashed as written.
  char name[] = "/tmp/qvlab-upload-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_file{name};
  legpair::Sha256 h;
  {
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t off = 0; off < size; off += chunk.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
      lab_target::fill_pattern(off, chunk.data(), n);
      h.update(std::span<const uint8_t>(chunk.data(), n));
      ASSERT_EQ(::write(fd, chunk.data(), n), static_cast<ssize_t>(n));
    }
    ::close(fd);
  }
  const std::string want = std::to_string(size) + " " + hex(h.finish()) + "\n";

  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(eventually([&] { return !node_->lines_with("Leg joined").empty(); }, 10s));
  const std::string max_time = std::to_string(120 + (size >> 20));
  for (uint64_t run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string url = run == 0 ? "http://web.test:8080/sha256?hold_ms=" + std::to_string(kSlowTargetHoldMs)
                                     : "http://web.test:8080/sha256";
    std::string got;
    const int rc = lab::run_command({"ip", "netns", "exec", ns_->client->name(), "curl", "-sf", "--max-time", max_time,
                                     "-X", "POST", "-H", "Expect:", "-T", name, url},
                                    &got);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(node_->lines_with("Backlog over its hard limit").empty());
}

// Bytes of an application's upload that the tunnel's stack has acknowledged:
// written minus what still waits in the application's send queue.
uint64_t acknowledged(int fd, uint64_t written) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return written;
  return written - static_cast<uint64_t>(std::max(queued, 0));
}

// The node dies in the middle of a large upload. What the engine acknowledges
// to the application after that stays within a few windows (never hundreds of
// MB taken into nothing), and the connection never ends with a FIN, which
// would pass for a complete upload: once its stream is cut it is reset; while
// the session still waits for its legs to come back it stays open and takes
// nothing past that bound.
TEST_F(VpnLab, AnUploadWhoseNodeDiesTakesLittleAndNeverEndsWithAFin) {
  constexpr uint64_t kBeforeKill = 32u << 20;
  constexpr uint64_t kAfterDeathBound = 32u << 20;
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  std::string resolved;
  ASSERT_EQ(getent("web.test", &resolved), 0) << resolved;
  const std::string fake = resolved.substr(0, resolved.find(' '));
  const int fd = tcp_connect(fake, 8080);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // A body the target reads to its end: far more than the test ever sends.
  const std::string head = "POST /sha256 HTTP/1.1\r\nHost: web.test\r\nContent-Length: 1099511627776\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));

  std::vector<uint8_t> chunk(1 << 16);
  lab_target::fill_pattern(0, chunk.data(), chunk.size());
  uint64_t written = head.size();
  auto write_some = [&]() -> int {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) return errno;
    written += static_cast<uint64_t>(n);
    return 0;
  };
  const auto flowing_by = std::chrono::steady_clock::now() + 60s;
  while (acknowledged(fd, written) < kBeforeKill) {
    ASSERT_EQ(write_some(), 0) << "the upload fails before the node dies";
    ASSERT_LT(std::chrono::steady_clock::now(), flowing_by) << "the upload does not flow";
  }

  node_->kill();
  const auto died = std::chrono::steady_clock::now();
  const uint64_t acked_at_death = acknowledged(fd, written);
  // Short sends time out after a while (SO_SNDTIMEO): a stalled upload ends
  // the loop with EAGAIN, which is no reset either.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int err = 0;
  uint64_t acked_at_end = acked_at_death;
  while (std::chrono::steady_clock::now() - died < 20s) {
    acked_at_end = std::max(acked_at_end, acknowledged(fd, written));
    err = write_some();
    if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) break;
  }
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  ::close(fd);

  EXPECT_LE(acked_at_end - acked_at_death, kAfterDeathBound)
      << "acknowledged after the node died: " << (acked_at_end - acked_at_death) << " bytes";
  EXPECT_NE(err, EPIPE) << "a write refused after the tunnel sent a FIN";
  EXPECT_NE(info.tcpi_state, TCP_CLOSE_WAIT) << "the tunnel ended the upload with a FIN";
  // Still open: stalled, or taking the last bytes the stream's bounded
  // buffers have room for (the bound above), while the session waits for
  // its legs.
  if (err == 0 || err == EAGAIN || err == EWOULDBLOCK) {
    EXPECT_EQ(info.tcpi_state, TCP_ESTABLISHED) << "waiting for the session's legs";
  } else {
    EXPECT_EQ(err, ECONNRESET) << std::strerror(err);
    EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
  }
}

// A datagram flow whose target never answers ends after the flow's idle time
// (10 s, the engine's default) with an ICMP port unreachable, which the
// application's connected socket sees as ECONNREFUSED.
TEST_F(VpnLab, UdpToASilentTargetIsRefusedAfterTheIdleTime) {
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  std::string resolved;
  ASSERT_EQ(getent("echo.test", &resolved), 0) << resolved;
  const std::string fake = resolved.substr(0, resolved.find(' '));

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(lab_target::kSilentUdpPort);
  ::inet_pton(AF_INET, fake.c_str(), &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, "anyone?", 7, 0), 7);
  pollfd p{fd, POLLIN, 0};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no answer and no refusal";
  const auto waited = std::chrono::steady_clock::now() - start;
  char b[64];
  EXPECT_EQ(::recv(fd, b, sizeof b, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  if (waited < 8s) {
    // Who ended the flow: the node's bridge and the client's flow table say.
    std::string why;
    for (const auto& l : node_->lines_with("")) why += "node: " + l + "\n";
    for (const auto& l : testing::LogCapture::get().take())
      if (l.find("UDP") != std::string::npos || l.find("udp") != std::string::npos || l.find("stream") != std::string::npos) why += "client: " + l + "\n";
    ADD_FAILURE() << "refused after " << std::chrono::duration_cast<std::chrono::microseconds>(waited).count()
                  << " us, not once the flow was idle (10 s)\n" << why;
  }
  ::close(fd);
}

// The node dies under the session and is started again a second later: the
// legs come back by themselves and applications work again with the routes
// in place.
TEST_F(VpnLab, AKilledNodeStartedAgainCarriesTrafficAgain) {
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(curl("http://web.test:8080/bytes/1000"));
  const std::string routes_up = route_table();

  node_->kill();
  EXPECT_FALSE(curl("http://web.test:8080/bytes/1000", 3).has_value()) << "nothing answers while the node is gone";
  std::this_thread::sleep_for(1s);
  start_node();
  ASSERT_TRUE(eventually([&] { return node_->lines_with("Leg joined").size() >= 3; }, 15s));
  auto body = curl("http://web.test:8080/bytes/300000");
  ASSERT_TRUE(body);
  EXPECT_EQ(digest_of(*body), pattern_digest(300000));
  EXPECT_EQ(route_table(), routes_up);
  EXPECT_NE(::if_nametoindex("quil0"), 0u);
}

// With the node gone longer than the loop's watchdog (shortened here), the
// session is declared dead and restarted after 1 s: routes and adapter come
// back and traffic flows once the node is there again. With the node gone for
// good, three more ends use up the restarts and the session fails.
TEST_F(VpnLab, ADeadSessionRestartsUntilTheLimit) {
  EngineTaskHooks h;
  h.loop_timings.watchdog = 1500ms;
  install_engine_task_hooks(std::move(h));
  auto& logs = testing::LogCapture::get();
  const size_t limit_before = logs.count("Session restart limit reached after 3 attempts");
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(curl("http://web.test:8080/bytes/1000"));
  const std::string routes_up = route_table();

  const size_t first_before = logs.count("Session restart 1/3 in 1s");
  const size_t legs_before = logs.count(kLegRegistered);
  node_->kill();
  ASSERT_TRUE(eventually([&] { return logs.count("Session restart 1/3 in 1s") > first_before; }, 15s));
  std::this_thread::sleep_for(1s);
  start_node();
  ASSERT_TRUE(connected(legs_before, 15s));
  auto body = curl("http://web.test:8080/bytes/200000");
  ASSERT_TRUE(body) << "traffic flows after the restart";
  EXPECT_EQ(digest_of(*body), pattern_digest(200000));
  EXPECT_EQ(route_table(), routes_up) << "the restart applied the same routes";

  node_->kill();
  EXPECT_TRUE(eventually([] { return engine_state() == EngineState::Failed; }, 40s));
  EXPECT_EQ(logs.count("Session restart limit reached after 3 attempts"), limit_before + 1);
}

// An application that finishes sending with shutdown(SHUT_WR) and then waits
// for the answer: the target sees the end of the request, answers, and the
// application gets every byte and a clean end.
TEST_F(VpnLab, AHalfCloseReachesTheTargetAndTheAnswerComesBack) {
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  std::string resolved;
  ASSERT_EQ(getent("echo.test", &resolved), 0) << resolved;
  const std::string fake = resolved.substr(0, resolved.find(' '));
  for (size_t size : {size_t{5}, size_t{100'000}, size_t{10u << 20}}) {
    const int fd = tcp_connect(fake, lab_target::kTcpEchoPort);
    ASSERT_GE(fd, 0) << size << ": " << std::strerror(errno);
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 13 + size);
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < size) {
        const ssize_t n = ::send(fd, out.data() + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    const auto [got, clean] = read_to_end(fd);
    writer.join();
    ::close(fd);
    EXPECT_TRUE(clean) << size << ": the echo ends with a FIN once it has read the request's end";
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == out) << size;
  }
}

// A connection that says nothing for a while (an SSH session, a database
// connection) is not a dead one: it still carries bytes after 60 s of quiet,
// past any idle limit of 30 or 45 s on the way. CI runs the full 60 s (the
// test only waits); QV_VPN_IDLE_SECONDS shortens it for a quick look by hand.
TEST_F(VpnLab, AQuietConnectionStillCarriesBytesAfterwards) {
  int quiet_s = 60;
  if (const char* v = std::getenv("QV_VPN_IDLE_SECONDS")) quiet_s = std::max(1, std::atoi(v));
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  std::string resolved;
  ASSERT_EQ(getent("echo.test", &resolved), 0) << resolved;
  const std::string fake = resolved.substr(0, resolved.find(' '));
  const int fd = tcp_connect(fake, lab_target::kTcpEchoPort);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char buf[16];
  ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  ASSERT_EQ(::recv(fd, buf, 5, MSG_WAITALL), 5);
  std::this_thread::sleep_for(std::chrono::seconds(quiet_s));
  ASSERT_EQ(::send(fd, "again", 5, MSG_NOSIGNAL), 5) << "after " << quiet_s << " s of quiet";
  ssize_t n = ::recv(fd, buf, 5, MSG_WAITALL);
  EXPECT_EQ(n, 5) << "after " << quiet_s << " s of quiet: " << std::strerror(errno);
  if (n == 5) {
    EXPECT_EQ(std::string(buf, 5), "again");
  }
  ::close(fd);
}

// The client's established leg sockets: local port -> bytes they moved
// (acknowledged plus received).
std::map<std::string, uint64_t> client_legs(const std::string& client_ns) {
  std::string out;
  lab::run_command({"ip", "netns", "exec", client_ns, "ss", "-tnHi", "state", "established", "dst",
                    std::string(kNodeAddr) + ":8443"},
                   &out);
  std::map<std::string, uint64_t> legs;
  std::istringstream lines(out);
  std::string port;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      std::istringstream f(line);
      std::string recvq, sendq, local;
      f >> recvq >> sendq >> local;
      port = local.substr(local.rfind(':') + 1);
      legs[port] = 0;
      continue;
    }
    for (const char* key : {"bytes_acked:", "bytes_received:"}) {
      if (const auto at = line.find(key); at != std::string::npos && !port.empty())
        legs[port] += std::strtoull(line.c_str() + at + std::strlen(key), nullptr, 10);
    }
  }
  return legs;
}

// The local port of the client's leg that moves the most bytes now (over a
// short look), so that a killed leg is one carrying the flows; empty when no
// leg is up.
std::string a_client_leg_port(const std::string& client_ns) {
  const auto before = client_legs(client_ns);
  if (before.empty()) return {};
  std::this_thread::sleep_for(100ms);
  std::string busiest;
  uint64_t most = 0;
  for (const auto& [port, bytes] : client_legs(client_ns)) {
    const auto was = before.find(port);
    const uint64_t moved = bytes - (was == before.end() ? 0 : std::min(was->second, bytes));
    if (busiest.empty() || moved > most) {
      busiest = port;
      most = moved;
    }
  }
  return busiest;
}

// How one flow through the tunnel ended: its body's length and SHA-256 (a
// download's body, or the target's answer to an upload), and whether it
// ended with a clean FIN or an error (a reset, or a time-out: a stall).
struct FlowEnd {
  uint64_t bytes = 0;
  legpair::Digest digest{};
  std::string answer;  // an upload's: "<count> <sha256 hex>\n"
  bool clean = false;
  int error = 0;
};

// GET /bytes/<size> from the lab's web server, hashed as it arrives.
FlowEnd download(const std::string& fake, uint64_t size, std::atomic<uint64_t>& moved) {
  FlowEnd o;
  const int fd = tcp_connect(fake, 8080);
  if (fd < 0) {
    o.error = errno;
    return o;
  }
  const std::string get = "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: web.test\r\n\r\n";
  if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
    o.error = errno;
    ::close(fd);
    return o;
  }
  legpair::Sha256 h;
  std::string head;
  bool in_body = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      o.clean = true;
      break;
    }
    if (n < 0) {
      o.error = errno;
      break;
    }
    std::string_view got(buf, static_cast<size_t>(n));
    moved += got.size();
    if (!in_body) {
      head.append(got);
      const auto at = head.find("\r\n\r\n");
      if (at == std::string::npos) continue;
      in_body = true;
      got = std::string_view(head).substr(at + 4);
    }
    h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
    o.bytes += got.size();
  }
  ::close(fd);
  o.digest = h.finish();
  return o;
}

// POST /sha256 of <size> pattern bytes; the target answers their count and
// SHA-256 once it has read them all.
FlowEnd upload(const std::string& fake, uint64_t size, std::atomic<uint64_t>& moved) {
  FlowEnd o;
  const int fd = tcp_connect(fake, 8080);
  if (fd < 0) {
    o.error = errno;
    return o;
  }
  const std::string head =
      "POST /sha256 HTTP/1.1\r\nHost: web.test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  std::vector<uint8_t> chunk(1 << 16);
  auto send_all = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  bool sent = send_all(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  for (uint64_t off = 0; sent && off < size; off += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
    lab_target::fill_pattern(off, chunk.data(), n);
    sent = send_all(chunk.data(), n);
    if (sent) {
      o.bytes += n;
      moved += n;
    }
  }
  if (!sent) {
    o.error = errno;
    ::close(fd);
    return o;
  }
  const auto [reply, clean] = read_to_end(fd);
  if (!clean) o.error = errno;
  o.clean = clean;
  ::close(fd);
  if (const auto at = reply.find("\r\n\r\n"); at != std::string::npos) o.answer = reply.substr(at + 4);
  return o;
}

// A leg's socket destroyed under downloads (`ss -K` on the client's side, as
// when a connection dies): whatever the kernels held is gone, and what the
// node sent but the client has not acknowledged is sent again on the other
// legs, so every download arrives whole with a clean end; never a reset,
// never a clean end short of its length, and never a stall. The session carries traffic
// again afterwards. Rounds: QV_LEG_KILL_ROUNDS (default 2).
TEST_F(VpnLab, ALegKilledUnderDownloadsLeavesEveryDownloadWhole) {
  const uint64_t rounds = env_number("QV_LEG_KILL_ROUNDS", 2);
  constexpr int kFlows = 8;
  constexpr uint64_t kSize = 32u << 20;
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  std::string resolved;
  ASSERT_EQ(getent("web.test", &resolved), 0) << resolved;
  const std::string fake = resolved.substr(0, resolved.find(' '));
  const auto want = pattern_digest(kSize);
  const std::string node_port = std::string(kNodeAddr) + ":8443";
  auto a_leg_port = [&] { return a_client_leg_port(ns_->client->name()); };
  int whole = 0;
  int reset = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(eventually([&] { return !client_legs(ns_->client->name()).empty(); })) << "no leg is up";
    std::atomic<uint64_t> received{0};
    std::vector<std::future<FlowEnd>> flows;
    for (int i = 0; i < kFlows; ++i) {
      flows.push_back(std::async(std::launch::async, [&] { return download(fake, kSize, received); }));
    }
    ASSERT_TRUE(eventually([&] { return received.load() >= 2 * kSize; }, 60s)) << "the downloads do not flow";
    const std::string port = a_leg_port();
    ASSERT_FALSE(port.empty());
    std::string out;
    ASSERT_EQ(lab::run_command({"ip", "netns", "exec", ns_->client->name(), "ss", "-tnK", "state", "established",
                                "dst", node_port, "sport", "=", ":" + port},
                               &out),
              0)
        << out;
    out.clear();
    lab::run_command({"ip", "netns", "exec", ns_->client->name(), "ss", "-tnH", "state", "established", "dst",
                      node_port, "sport", "=", ":" + port},
                     &out);
    EXPECT_EQ(out, "") << "the leg's socket is still there";
    for (int i = 0; i < kFlows; ++i) {
      const FlowEnd o = flows[i].get();
      if (o.clean) {
        EXPECT_TRUE(o.bytes == kSize && o.digest == want)
            << "flow " << i << " ended cleanly with " << o.bytes << " of " << kSize << " bytes or wrong ones";
        ++whole;
      } else {
        EXPECT_EQ(o.error, ECONNRESET) << "flow " << i << " after " << o.bytes << " bytes: " << std::strerror(o.error)
                                       << " (a time-out is a stall)";
        ++reset;
      }
    }
  }
  std::cout << rounds * kFlows << " downloads with a leg killed: " << whole << " whole, " << reset << " reset\n";
  // The client and the node agree on stream positions: a leg's death costs
  // no stream.
  EXPECT_EQ(whole, static_cast<int>(rounds) * kFlows);
  EXPECT_EQ(reset, 0);
  auto after = curl("http://web.test:8080/bytes/100000");
  ASSERT_TRUE(after) << "the session carries traffic again";
  EXPECT_EQ(digest_of(*after), pattern_digest(100000));
}

// A download and an upload at once while legs die, each way `size` bytes:
// rounds of `ss -K` on the client's side, then rounds of a reset injected at
// the node (its kernel answers the leg's next segment with a RST, so both
// ends see a reset from the network). Every round both flows end whole and
// clean, with the SHA-256 at the far end equal; none is reset, none stalls.
// Asked: 1 GiB each way, 10 + 5 rounds; CI runs 256 MiB, 2 + 1 (kCi*). The
// asked figures by hand (one line):
//   QV_LEG_LAB_FULL=1 ctest --test-dir build/default
//     -R VpnLab.LegsKilledOrResetUnderADownloadAndAnUploadLeaveBothWhole --output-on-failure
TEST_F(VpnLab, LegsKilledOrResetUnderADownloadAndAnUploadLeaveBothWhole) {
  constexpr uint64_t kAskedMiB = 1024, kAskedKills = 10, kAskedResets = 5;
  constexpr uint64_t kCiMiB = 256, kCiKills = 2, kCiResets = 1;
  const bool full = env_number("QV_LEG_LAB_FULL", 0) != 0;
  const uint64_t size = env_number("QV_LEG_LAB_MIB", full ? kAskedMiB : kCiMiB) << 20;
  const uint64_t kills = env_number("QV_LEG_LAB_KILLS", full ? kAskedKills : kCiKills);
  const uint64_t resets = env_number("QV_LEG_LAB_RESETS", full ? kAskedResets : kCiResets);
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  std::string resolved;
  ASSERT_EQ(getent("web.test", &resolved), 0) << resolved;
  const std::string fake = resolved.substr(0, resolved.find(' '));
  const legpair::Digest want = pattern_digest(size);
  const std::string want_answer = std::to_string(size) + " " + hex(want) + "\n";
  const std::string& client_ns = ns_->client->name();
  const std::string& node_ns = ns_->node->name();
  const std::string node_port = std::string(kNodeAddr) + ":8443";
  auto leg_gone = [&](const std::string& port) {
    std::string out;
    lab::run_command({"ip", "netns", "exec", client_ns, "ss", "-tnH", "state", "established", "dst", node_port,
                      "sport", "=", ":" + port},
                     &out);
    return out.empty();
  };
  // Each side's kernel rejects what it would send on that leg with a RST to
  // its own socket; the other side's next segment is answered with another.
  auto reset_rule = [&](const char* op, const std::string& port) {
    const int at_node =
        lab::run_command({"ip", "netns", "exec", node_ns, "iptables", op, "OUTPUT", "-p", "tcp", "-s", kNodeAddr,
                          "--sport", "8443", "-d", kClientAddr, "--dport", port, "-j", "REJECT", "--reject-with",
                          "tcp-reset"});
    const int at_client =
        lab::run_command({"ip", "netns", "exec", client_ns, "iptables", op, "OUTPUT", "-p", "tcp", "-s", kClientAddr,
                          "--sport", port, "-d", kNodeAddr, "--dport", "8443", "-j", "REJECT", "--reject-with",
                          "tcp-reset"});
    return at_node != 0 ? at_node : at_client;
  };
  uint64_t whole = 0;
  for (uint64_t round = 0; round < kills + resets; ++round) {
    const bool inject = round >= kills;
    SCOPED_TRACE(std::string(inject ? "injected reset" : "ss -K") + ", round " + std::to_string(round));
    ASSERT_TRUE(eventually([&] { return !client_legs(client_ns).empty(); })) << "no leg is up";
    // Each round's phases are printed: a slow round shows where it waited.
    const auto round_start = std::chrono::steady_clock::now();
    auto since_start = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - round_start).count();
    };
    std::atomic<uint64_t> down{0}, up{0};
    auto d = std::async(std::launch::async, [&] { return download(fake, size, down); });
    auto u = std::async(std::launch::async, [&] { return upload(fake, size, up); });
    const bool flowing = eventually([&] { return down.load() >= size / 8 && up.load() >= size / 8; }, 120s);
    EXPECT_TRUE(flowing) << "the flows do not move: " << down.load() << " down, " << up.load() << " up";
    const double flowing_at = since_start();
    const std::string port = a_client_leg_port(client_ns);
    EXPECT_FALSE(port.empty());
    if (flowing && !port.empty()) {
      if (inject) {
        ASSERT_EQ(reset_rule("-I", port), 0);
        EXPECT_TRUE(eventually([&] { return leg_gone(port); }, 20s)) << "the reset did not end the leg";
        EXPECT_EQ(reset_rule("-D", port), 0);
      } else {
        std::string out;
        EXPECT_EQ(lab::run_command({"ip", "netns", "exec", client_ns, "ss", "-tnK", "state", "established", "dst",
                                    node_port, "sport", "=", ":" + port},
                                   &out),
                  0)
            << out;
        EXPECT_TRUE(leg_gone(port)) << "the leg's socket is still there";
      }
    }
    const double killed_at = since_start();
    const FlowEnd got_down = d.get();
    const FlowEnd got_up = u.get();
    std::cout << "round " << round << (inject ? " (injected reset)" : " (ss -K)") << ": flowing after " << flowing_at
              << " s, leg ended after " << killed_at << " s, both flows ended after " << since_start() << " s\n";
    EXPECT_TRUE(got_down.clean) << "download after " << got_down.bytes << " bytes: " << std::strerror(got_down.error);
    EXPECT_EQ(got_down.bytes, size);
    EXPECT_TRUE(got_down.digest == want) << "the download's bytes differ";
    EXPECT_TRUE(got_up.clean) << "upload after " << got_up.bytes << " bytes: " << std::strerror(got_up.error);
    EXPECT_EQ(got_up.answer, want_answer) << "what the target read of the upload";
    if (got_down.clean && got_down.digest == want && got_up.clean && got_up.answer == want_answer) ++whole;
  }
  EXPECT_EQ(whole, kills + resets) << "rounds with both flows whole";
}

// A TCP listener of the test's own on the target address, made by a thread
// that enters the target namespace for the socket's creation only.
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
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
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

// How the target's reading ended: the bytes, and whether with a FIN (recv 0)
// or a reset (ECONNRESET); neither within the socket's time-out.
struct TargetRead {
  std::string bytes;
  bool fin = false;
  bool reset = false;
};
TargetRead read_at_target(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  TargetRead r;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    r.fin = n == 0;
    r.reset = n < 0 && errno == ECONNRESET;
    return r;
  }
}

// The target sends its banner and its FIN and keeps reading (TCP allows it;
// some protocols upload after the server's banner and end). The application
// reads the banner and the end, then uploads 256 KiB of random bytes and
// closes: the target gets all of them, the same SHA-256, and then the
// application's FIN, not a reset. The target's end closes only the download.
TEST_F(VpnLab, AnUploadAfterTheTargetsFinArrivesWholeWithTheApplicationsFin) {
  constexpr uint16_t kPort = 7400;
  constexpr size_t kUpload = 262'144;
  TargetListener listener(ns_->target->name(), kPort);
  ASSERT_TRUE(listener.ok());
  std::atomic<bool> privacy{false};
  session_ = start_session(privacy, options());
  ASSERT_TRUE(connected());
  std::string resolved;
  ASSERT_EQ(getent("echo.test", &resolved), 0) << resolved;
  const std::string fake = resolved.substr(0, resolved.find(' '));
  const int fd = tcp_connect(fake, kPort);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int target = listener.accept(20s);
  ASSERT_GE(target, 0) << "the node dialled the target";
  ASSERT_EQ(::send(target, "banner", 6, MSG_NOSIGNAL), 6);
  ASSERT_EQ(::shutdown(target, SHUT_WR), 0);
  auto at_target = std::async(std::launch::async, [target] { return read_at_target(target); });

  const auto [banner, clean] = read_to_end(fd);
  EXPECT_EQ(banner, "banner");
  EXPECT_TRUE(clean) << "the application reads the target's end as a FIN";
  std::string upload(kUpload, '\0');
  crypto::random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(upload.data()), upload.size()));
  size_t sent = 0;
  while (sent < upload.size()) {
    const ssize_t n = ::send(fd, upload.data() + sent, upload.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sent, kUpload);
  ::close(fd);

  const TargetRead got = at_target.get();
  ::close(target);
  EXPECT_EQ(got.bytes.size(), kUpload);
  EXPECT_EQ(hex(digest_of(got.bytes)), hex(digest_of(upload)));
  EXPECT_TRUE(got.fin) << "the application's close reaches the target as a FIN";
  EXPECT_FALSE(got.reset);
}

}  // namespace
}  // namespace qv::client
