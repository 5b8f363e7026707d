// A client killed with SIGKILL while its kill switch and the system resolver
// point into the tunnel, in a network namespace of the test's own: the next
// start of the client and the program's --reset each put the routes (both
// families), the ip6tables rules and the resolver back as they were before
// the first connect. The client runs in a private mount namespace with a
// file of the test bind-mounted over /etc/resolv.conf, as `ip netns exec`
// does with /etc/netns/NAME/resolv.conf, so the host's resolver is never
// touched. Nothing is sent beyond the namespaces: the client starts no legs.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/route/system_dns.h"
#include "testing/lab/netns.h"

namespace qv::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

std::string output_of(const Argv& argv) {
  std::string out;
  EXPECT_EQ(run_command(argv, &out), 0) << argv[0] << " " << argv[1] << ": " << out;
  return out;
}

// Routes of every table, both families, and the IPv6 filter rules without counters.
std::string snapshot() {
  std::string s = output_of({"ip", "-j", "-4", "route", "show", "table", "all"}) + "\n" +
                  output_of({"ip", "-j", "-6", "route", "show", "table", "all"}) + "\n";
  static const std::regex counters(R"( \[\d+:\d+\])");
  std::istringstream saved(output_of({"ip6tables-save", "-t", "filter"}));
  for (std::string line; std::getline(saved, line);) {
    if (!line.starts_with("#")) s += std::regex_replace(line, counters, "") + "\n";
  }
  return s;
}

bool has_default(const char* family) {
  auto j = nlohmann::json::parse(output_of({"ip", "-j", family, "route", "show", "default"}), nullptr, false);
  return !j.is_discarded() && j.is_array() && !j.empty();
}

bool has_kill_switch_chain() { return output_of({"ip6tables-save", "-t", "filter"}).find(":QVKS-") != std::string::npos; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A program of the test in the test thread's network namespace and, with a
// resolver file, in a private mount namespace where that file is
// /etc/resolv.conf.
class Child {
 public:
  Child(const Argv& argv, const std::vector<std::string>& env, const std::optional<fs::path>& resolver) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string bind = resolver ? resolver->string() : std::string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!bind.empty() && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            ::mount(bind.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
        ::_exit(126);
      }
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Child(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return seen_; }

  // Waits for a whole line of output.
  bool wait_line(const std::string& want, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen_.find(want + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return seen_.find(want + "\n") != std::string::npos;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status, or -1 when it did not end in time.
  int wait_exit(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    reaped_ = true;
    // What is left of its output, up to the end of the pipe.
    char buf[512];
    for (pollfd p{out_, POLLIN, 0}; ::poll(&p, 1, 5000) > 0;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void say(std::string_view line) { (void)!::write(in_, line.data(), line.size()); }

  int stop() {
    say("stop\n");
    return wait_exit();
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

class CrashRecoveryLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    std::string out;
    if (run_command({"ip6tables-save", "--version"}, &out) != 0) GTEST_SKIP() << "no ip6tables";
    remove_stale_namespaces({"qvrouting-", "qvroutinggw-"});
    auto gw = NetNamespace::create("qvroutinggw");
    ASSERT_TRUE(gw) << gw.error();
    gw_.emplace(std::move(*gw));
    auto ns = NetNamespace::create("qvrouting");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    for (const char* key : {"net.ipv6.conf.default.addr_gen_mode", "net.ipv6.conf.all.accept_dad",
                            "net.ipv6.conf.default.accept_dad"}) {
      ASSERT_TRUE(ns_->sysctl(key, std::string_view(key).ends_with("addr_gen_mode") ? "1" : "0"));
    }
    const std::string& peer = gw_->name();
    const std::string& self = ns_->name();
    ASSERT_TRUE(ns_->ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", peer}));
    for (auto args : std::vector<Argv>{
             {"-n", peer, "addr", "add", "192.0.2.1/24", "dev", "veth1"},
             {"-n", peer, "-6", "addr", "add", "2001:db8:1::1/64", "dev", "veth1", "nodad"},
             {"-n", peer, "link", "set", "veth1", "up"},
             {"-n", self, "link", "set", "lo", "up"},
             {"-n", self, "addr", "add", "192.0.2.2/24", "dev", "veth0"},
             {"-n", self, "-6", "addr", "add", "2001:db8:1::2/64", "dev", "veth0", "nodad"},
             {"-n", self, "link", "set", "veth0", "up"},
             {"-n", self, "route", "add", "default", "via", "192.0.2.1", "dev", "veth0"},
             {"-n", self, "-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "veth0"},
         }) {
      Argv argv{"ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_EQ(run_command(argv, &out), 0) << out;
    }
    // A rule of the machine's own, which must survive everything.
    ASSERT_EQ(run_command({"ip6tables", "-w", "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"}, &out), 0) << out;

    dir_ = fs::path(::testing::TempDir()) / ("qvrouting-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "settings.json") << nlohmann::json{{"state_dir", (dir_ / "state").string()},
                                                            {"blocklist_url", ""}}
                                                 .dump();
    std::ofstream(resolver()) << kResolverBefore;
    env_ = {"QUILLVANE_SETTINGS=" + (dir_ / "settings.json").string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + dir_.string()};
    before_ = snapshot();
  }
  void TearDown() override {
    ns_.reset();
    gw_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path resolver() const { return dir_ / "resolv.conf"; }
  fs::path state_file() const { return dir_ / "state" / "routing-state.json"; }

  std::unique_ptr<Child> client(bool killswitch) {
    Argv argv{QV_LAB_CLIENT, "198.51.100.7:443"};
    if (killswitch) argv.push_back("--killswitch");
    return std::make_unique<Child>(argv, env_, resolver());
  }
  // `quillvane-vpn --reset`: its exit status, and its output in `out`.
  int program_reset(std::string* out) {
    Child reset({QV_PROGRAM, "--reset"}, env_, resolver());
    const int status = reset.wait_exit();
    *out = reset.output();
    return status;
  }
  // What the client's own resolver answers for a name, from inside its namespaces.
  std::string resolve_as(const Child& c, const std::string& name) {
    std::string out;
    run_command({"nsenter", "-t", std::to_string(c.pid()), "-m", "-n", "getent", "ahostsv4", name}, &out);
    return out.substr(0, out.find(' '));
  }

  static constexpr const char* kResolverBefore = "# the lab's own\nnameserver 192.0.2.53\n";
  std::optional<NetNamespace> gw_, ns_;
  fs::path dir_;
  std::vector<std::string> env_;
  std::string before_;
};

TEST_F(CrashRecoveryLab, KillSwitchRoutesComeBackAtTheNextStartAndOnReset) {
  auto first = client(true);
  first->say("connect\n");
  ASSERT_TRUE(first->wait_line("connected")) << first->output();
  ASSERT_FALSE(has_default("-4"));
  ASSERT_FALSE(has_default("-6"));
  ASSERT_TRUE(has_kill_switch_chain());
  first->kill();
  // The dead client's changes stay: no default route of either family, the chain.
  EXPECT_FALSE(has_default("-4"));
  EXPECT_FALSE(has_default("-6"));
  EXPECT_TRUE(has_kill_switch_chain());
  EXPECT_NE(snapshot(), before_);
  EXPECT_TRUE(fs::exists(state_file()));

  // The next start undoes them before anything else.
  auto second = client(true);
  ASSERT_TRUE(second->wait_line("ready")) << second->output();
  EXPECT_EQ(snapshot(), before_);
  EXPECT_FALSE(fs::exists(state_file()));
  second->say("connect\n");
  ASSERT_TRUE(second->wait_line("connected")) << second->output();
  EXPECT_FALSE(has_default("-4"));
  EXPECT_EQ(second->stop(), 0) << second->output();
  EXPECT_EQ(snapshot(), before_);
  EXPECT_FALSE(fs::exists(state_file()));

  // Killed again; this time the program's --reset puts it back.
  auto third = client(true);
  third->say("connect\n");
  ASSERT_TRUE(third->wait_line("connected")) << third->output();
  third->kill();
  ASSERT_FALSE(has_default("-4"));
  std::string out;
  EXPECT_EQ(program_reset(&out), 0) << out;
  EXPECT_NE(out.find("The routing and DNS left by process "), std::string::npos) << out;
  EXPECT_EQ(snapshot(), before_);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(program_reset(&out), 0) << out;
  EXPECT_NE(out.find("Nothing was left behind"), std::string::npos) << out;
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(CrashRecoveryLab, SystemResolverPointsIntoTheTunnelWhileConnected) {
  const std::string tunnel = route::resolver_file_text("10.0.0.2");
  auto first = client(false);
  first->say("connect\n");
  ASSERT_TRUE(first->wait_line("connected")) << first->output();
  EXPECT_EQ(read_text(resolver()), tunnel);
  // The machine's lookups reach the tunnel's resolver, which hands out its
  // own addresses.
  EXPECT_EQ(resolve_as(*first, "files.lab.test"), "100.64.0.1");
  EXPECT_EQ(first->stop(), 0) << first->output();
  EXPECT_EQ(read_text(resolver()), kResolverBefore);

  auto second = client(true);
  second->say("connect\n");
  ASSERT_TRUE(second->wait_line("connected")) << second->output();
  EXPECT_EQ(read_text(resolver()), tunnel);
  second->kill();
  EXPECT_EQ(read_text(resolver()), tunnel);
  auto third = client(false);
  ASSERT_TRUE(third->wait_line("ready")) << third->output();
  EXPECT_EQ(read_text(resolver()), kResolverBefore);
  EXPECT_EQ(snapshot(), before_);
  third->say("connect\n");
  ASSERT_TRUE(third->wait_line("connected")) << third->output();
  EXPECT_EQ(read_text(resolver()), tunnel);
  third->kill();
  std::string out;
  EXPECT_EQ(program_reset(&out), 0) << out;
  EXPECT_EQ(read_text(resolver()), kResolverBefore);
  EXPECT_EQ(snapshot(), before_);
}

}  // namespace
}  // namespace qv::lab
