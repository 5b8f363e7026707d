// The node as an operator gets it: the Debian package built from this tree,
// unpacked with dpkg -x, its program started from the unit's ExecStart line
// in the lab's node namespace. A client session through it; a reload with a
// new deny rule refuses a new stream while a running transfer goes on; the
// metrics page shows the transfer's bytes; a stop drains and ends the
// transfer, and the client carries on through a second node.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/node/client_rig.h"
#include "testing/node/lab_rig.h"
#include "testing/target/pattern.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace lab_rig;
using FT = quvo::FrameType;
using net::testing::eventually;

std::string key_hex(const crypto::SecretArray<32>& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s.array()) out += d[b >> 4], out += d[b & 15];
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const std::string kEchoName = "echo.test:" + std::to_string(lab_target::kTcpEchoPort);
constexpr const char* kMetrics = "127.0.0.1:9464";

// A transfer that keeps going until stopped: chunks to the echo target,
// the echo counted as it comes back.
class Transfer {
 public:
  Transfer(net::Muxer m, const std::string& target) : m_(m), s_(rig::open_stream(m, target, FT::Connect)) {
    reader_ = rt::spawn(read(this));
    sender_ = rt::spawn(send(this));
  }
  ~Transfer() {
    stop_.store(true);
    rt::block_on([](Transfer* t) -> asio::awaitable<void> {
      auto s = t->sender_.join();
      (void)co_await rt::timeout(5s, std::move(s));
    }(this));
    if (!ended_.load()) rig::close(m_, s_.id);
    rt::block_on([](Transfer* t) -> asio::awaitable<void> {
      auto r = t->reader_.join();
      (void)co_await rt::timeout(5s, std::move(r));
    }(this));
  }
  uint8_t result() { return s_.result.get(); }
  uint64_t echoed() const { return echoed_.load(); }
  bool ended() const { return ended_.load(); }
  // True once `more` bytes came back after the call, within `wait`.
  bool moves(uint64_t more, std::chrono::milliseconds wait) {
    const uint64_t from = echoed();
    return eventually([&] { return echoed() >= from + more; }, wait);
  }

 private:
  static asio::awaitable<void> read(Transfer* t) {
    for (;;) {
      auto next = t->s_.rx.recv();
      auto got = co_await std::move(next);
      if (!got) break;
      t->echoed_.fetch_add(got->size());
    }
    t->ended_.store(true);
  }
  static asio::awaitable<void> send(Transfer* t) {
    uint64_t off = 0;
    while (!t->stop_.load() && !t->ended_.load()) {
      // Paced, so the echo keeps flowing for as long as the test needs it.
      if (off > t->echoed_.load() + (1u << 20)) {
        co_await rt::sleep_for(2ms);
        continue;
      }
      Bytes chunk = legpair::pattern_bytes(t->s_.id, off, 16384);
      off += chunk.size();
      auto sending = net::send_frame(t->m_, std::move(chunk), t->s_.id, FT::Data);
      if (!co_await std::move(sending)) break;
    }
  }

  net::Muxer m_;
  rig::Stream s_;
  std::atomic<uint64_t> echoed_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_{false};
  rt::JoinHandle<void> reader_;
  rt::JoinHandle<void> sender_;
};

class NodePackageLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::lab_unavailable_reason().empty()) return;
    auto ns = ThreeNamespaces::create(false);
    if (!ns) {
      setup_error_ = new std::string(ns.error());
      return;
    }
    ns_ = ns->release();
    target_ = new LabProcess(ns_->target->name(), {QV_LAB_TARGET_PATH, kTargetAddr});
    if (!target_->wait_line("ready", 10s)) setup_error_ = new std::string("target program did not start");
  }
  static void TearDownTestSuite() {
    rt::shutdown();
    delete target_;
    target_ = nullptr;
    delete ns_;
    ns_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (auto why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    net::init_global_from_mtu(1500);
    work_ = fs::temp_directory_path() / ("qv-node-package-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    nodes_.clear();
    fs::remove_all(work_);
  }

  // The node package, built by CPack from this build tree and unpacked.
  std::string unpack_package() {
    const fs::path out = work_ / "deb";
    const std::string cpack = "cd '" + std::string(QV_BUILD_DIR) + "' && cpack -G DEB -D CPACK_COMPONENTS_ALL=node -B '" +
                              out.string() + "' >'" + (work_ / "cpack.log").string() + "' 2>&1";
    if (std::system(cpack.c_str()) != 0) return "cpack failed: " + slurp(work_ / "cpack.log");
    std::optional<fs::path> deb;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().filename().string().starts_with("quillvane-node_") && e.path().extension() == ".deb") deb = e.path();
    }
    if (!deb) return "no quillvane-node .deb in " + out.string();
    deb_ = *deb;
    root_ = work_ / "root";
    const std::string x = "dpkg -x '" + deb->string() + "' '" + root_.string() + "'";
    if (std::system(x.c_str()) != 0) return "dpkg -x failed";
    return {};
  }

  // The unit file, wherever the package's prefix put it.
  fs::path unit_path() const {
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path().filename() == "quillvane-node.service") return e.path();
    }
    return {};
  }

  // The unit's ExecStart, its program and files taken from the unpacked root.
  std::vector<std::string> exec_start(const std::string& config) {
    const std::string unit = slurp(unit_path());
    std::smatch m;
    if (!std::regex_search(unit, m, std::regex("\nExecStart=([^\n]*)"))) return {};
    std::vector<std::string> argv = words(m[1].str());
    for (auto& a : argv) {
      if (a.starts_with("/")) a = (root_ / a.substr(1)).string();
    }
    // The unit's configuration file is the one this test writes.
    for (auto& a : argv) {
      if (a.ends_with("etc/quillvane/node.conf")) std::ofstream(a) << config;
    }
    return argv;
  }

  std::string node_config(uint16_t port, const std::string& extra) const {
    return "listen = " + std::string(kNodeAddr) + ":" + std::to_string(port) + "\n" +
           "static_secret = " + key_hex(static_) + "\nnode_secret = " + key_hex(node_) + "\n" +
           "token = lab-token\nallow_local_targets = true\nresolver = table\n" +
           "host = echo.test " + kTargetAddr + "\n" + "drain_timeout_ms = 1500\n" + extra;
  }

  LabProcess& start(const std::vector<std::string>& argv) {
    nodes_.push_back(std::make_unique<LabProcess>(ns_->node->name(), argv));
    return *nodes_.back();
  }

  rig::ClientOptions client_options() {
    rig::ClientOptions o;
    o.static_key = crypto::static_key_from_node_keys(node_, crypto::x25519_public(static_));
    return o;
  }

  // One value of the node's metrics page, read with curl in its namespace.
  std::optional<double> scrape(const std::string& series) {
    LabProcess curl(ns_->node->name(), {"curl", "-sS", "--max-time", "5", std::string("http://") + kMetrics + "/metrics"});
    if (curl.wait_exit(6s) != 0) return std::nullopt;
    for (const auto& line : curl.lines_with(series + " ")) {
      if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
  }

  static inline ThreeNamespaces* ns_ = nullptr;
  static inline LabProcess* target_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  crypto::SecretArray<32> static_ = crypto::x25519_generate().secret;
  crypto::SecretArray<32> node_ = crypto::x25519_generate().secret;
  fs::path work_, root_, deb_;
  std::vector<std::unique_ptr<LabProcess>> nodes_;
};

TEST_F(NodePackageLab, PackagedNodeReloadsWatchesAndDrains) {
  ASSERT_EQ(unpack_package(), "");
  const std::string unit = slurp(unit_path());
  for (const char* line : {"Type=notify", "NoNewPrivileges=yes", "ProtectSystem=strict", "User=quillvane",
                           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "LimitNOFILE="}) {
    EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line << " missing from the unit";
  }
  EXPECT_NE(unit.find("Documentation=file:"), std::string::npos);

  const std::vector<std::string> argv_a = exec_start(node_config(8443, std::string("metrics_listen = ") + kMetrics + "\n"));
  ASSERT_GE(argv_a.size(), 3u) << "no ExecStart in the unit";
  const std::string config_a = argv_a.back();
  LabProcess& a = start(argv_a);
  ASSERT_TRUE(a.wait_line("listening ", 10s)) << "the packaged node did not start";

  rig::Client client(std::string(kNodeAddr) + ":8443", client_options());
  ASSERT_TRUE(eventually([&] { return client.legs() == 3; }, 10s));
  auto transfer = std::make_unique<Transfer>(client.muxer(), kEchoName);
  ASSERT_TRUE(transfer->moves(1u << 20, 10s)) << "no transfer through the packaged node";

  // The metrics page counts the bytes while they move.
  auto before = scrape("quillvane_node_received_bytes_total");
  ASSERT_TRUE(before);
  ASSERT_TRUE(transfer->moves(2u << 20, 10s));
  auto after = scrape("quillvane_node_received_bytes_total");
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before + (2u << 20)) << "2 MiB went through between the scrapes";
  EXPECT_EQ(scrape("quillvane_node_sessions"), 1.0);
  EXPECT_GT(scrape("process_open_fds").value_or(0), 0.0);
  EXPECT_GT(scrape("process_resident_memory_bytes").value_or(0), 0.0);

  // The old policy allows a second stream to the target.
  {
    rig::Stream s = rig::open_stream(client.muxer(), kEchoName, FT::Connect);
    ASSERT_TRUE(eventually([&] { return s.result.get() != 0; }, 5s));
    EXPECT_EQ(s.result.get(), 1);
    rig::close(client.muxer(), s.id);
  }
  // A reload with a deny rule for it: new streams are refused, the running
  // transfer goes on.
  std::ofstream(config_a) << node_config(8443, std::string("metrics_listen = ") + kMetrics + "\ndeny = echo.test\n");
  const size_t mark = a.line_count();
  ::kill(a.pid(), SIGHUP);
  ASSERT_TRUE(a.wait_line("Configuration reloaded", 5s, mark));
  auto refused_after_reload = [&] {
    rig::Stream s = rig::open_stream(client.muxer(), kEchoName, FT::Connect);
    const bool answered = eventually([&] { return s.result.get() != 0; }, 5s);
    const uint8_t r = s.result.get();
    if (r == 1) rig::close(client.muxer(), s.id);
    return answered && r == 3;
  };
  EXPECT_TRUE(refused_after_reload());
  EXPECT_TRUE(transfer->moves(1u << 20, 10s)) << "the transfer stalled over the reload";
  EXPECT_FALSE(transfer->ended());

  // A broken file on reload is refused and the running settings stay.
  std::ofstream(config_a) << "listen = nowhere\n";
  const size_t mark2 = a.line_count();
  ::kill(a.pid(), SIGHUP);
  ASSERT_TRUE(a.wait_line("Reload refused", 5s, mark2));
  EXPECT_TRUE(refused_after_reload()) << "the deny rule was lost with the broken file";
  EXPECT_TRUE(transfer->moves(1u << 20, 10s));

  // A second node for the client to move to.
  const std::vector<std::string> argv_b = exec_start(node_config(8444, ""));
  LabProcess& b = start(argv_b);
  ASSERT_TRUE(b.wait_line("listening ", 10s));

  // The stop: no new legs, the transfer gets its drain time and then ends;
  // it never hangs, and the program exits by itself.
  const size_t mark3 = a.line_count();
  ::kill(a.pid(), SIGTERM);
  ASSERT_TRUE(a.wait_line("Stopping", 5s, mark3));
  EXPECT_TRUE(eventually([&] { return transfer->ended(); }, 10s)) << "the transfer hung on the stopped node";
  EXPECT_EQ(a.wait_exit(10s), 0);

  rig::Client moved(std::string(kNodeAddr) + ":8444", client_options());
  ASSERT_TRUE(eventually([&] { return moved.legs() == 3; }, 10s));
  auto echo = rt::block_on(rig::echo_through(moved.muxer(), kEchoName, 4u << 20));
  EXPECT_EQ(echo.first, echo.second) << "the second node carries the client's next transfer";
  transfer.reset();
}

}  // namespace
}  // namespace qv::node
