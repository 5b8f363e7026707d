// The routing's state file and the system resolver, over the recording
// RouteSystem: what stands in the file before each change, what a leftover
// of an ended process turns into, and what is never run from it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "client/net/test_log.h"
#include "client/tun/fake_route_system.h"
#include "client/tun/routing.h"
#include "client/tun/routing_state_file.h"

namespace qv::client::tun {
namespace {

namespace fs = std::filesystem;
using testing::FakeRouteSystem;
using Plan = std::vector<std::string>;
using namespace qv::route;

const std::string kRemoveRules =
    "powershell -NoProfile -Command \"Get-NetFirewallRule -Group 'Quillvane IPv6 Kill Switch' -ErrorAction "
    "SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue\"";

class FakeSystemDns : public SystemDns {
 public:
  std::vector<std::string> calls;
  std::expected<DnsChange, std::string> found = ResolverFileDns{ResolverFileDns::Kind::File, "nameserver 192.0.2.53\n", 0644};
  std::expected<DnsChange, std::string> inspect(std::string_view server) override {
    calls.push_back("inspect " + std::string(server));
    return found;
  }
  std::expected<void, std::string> point(const DnsChange& how, std::string_view server) override {
    calls.push_back(std::string(std::holds_alternative<ResolvedLinkDns>(how) ? "point resolved " : "point file ") +
                    std::string(server));
    return {};
  }
  void restore(const DnsChange& saved, std::string_view server) override {
    const auto* f = std::get_if<ResolverFileDns>(&saved);
    calls.push_back("restore " + (f ? f->previous : std::string("resolved")) + " " + std::string(server));
  }
};

class RoutingPersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_routing_state_for_test();
    client::testing::LogCapture::get().take();
    dir_ = fs::path(::testing::TempDir()) / ("qv-rp-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    dns_ = std::make_shared<FakeSystemDns>();
    configure_routing_persistence({file(), dns_});
    sys.default_answer = DefaultRoute{"192.168.1.1", "192.168.1.10", 25};
    sys.ipv6_routes = {{"fe80::1", 12, 256}};
  }
  void TearDown() override {
    clear_routing_state_for_test();
    fs::remove_all(dir_);
  }
  std::string file() const { return (dir_ / "routing-state.json").string(); }
  std::optional<RoutingStateRecord> on_disk() const {
    auto r = read_routing_state(file());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  static EngineConfig config(TunnelMode mode, bool ks) {
    EngineConfig c;
    c.remote_address = "198.51.100.7:443";
    c.tunnel_mode = mode;
    c.killswitch_enabled = ks;
    c.ipv6 = true;
    return c;
  }
  // What an ended process left: our own identity with another start time.
  RoutingStateRecord leftover() const {
    RoutingStateRecord r;
    r.owner = current_process_identity();
    r.owner.start_ticks += 1;
    r.undo = {Ipv4RouteDelete{"198.51.100.7", std::string("255.255.255.255"), std::string("192.168.1.1")},
              Ipv6RouteDelete{"fc00::/7", 12}};
    r.saved_ipv4_default = DefaultRoute{"192.168.1.1", "192.168.1.10", 25};
    r.saved_ipv6_default_routes = {{"fe80::1", 12, 256}};
    r.dns = ResolverFileDns{ResolverFileDns::Kind::File, "nameserver 192.0.2.53\n", 0644};
    return r;
  }

  fs::path dir_;
  std::shared_ptr<FakeSystemDns> dns_;
  FakeRouteSystem sys;
};

// Each change is preceded by a file that can undo it: the file stands before
// the first step, holds an added route's deletion before the route is added
// and the saved default routes before they are deleted; it goes after the
// reset's last undo.
TEST_F(RoutingPersistenceTest, TheFileCanUndoEveryChangeBeforeItIsMade) {
  std::vector<std::string> missing;
  sys.before_step = [&](const std::string& step) {
    auto rec = read_routing_state(file());
    if (!rec || !*rec) {
      missing.push_back("no file before " + step);
      return;
    }
    auto has_undo = [&](const std::string& want) {
      for (const RouteStep& u : (*rec)->undo) {
        if (windows_command(u) == want) return true;
      }
      return false;
    };
    if (step == "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1" &&
        !has_undo("route delete 198.51.100.7 mask 255.255.255.255 192.168.1.1")) {
      missing.push_back("server route");
    }
    if (step.starts_with("route change 0.0.0.0") && !has_undo("route delete 0.0.0.0 mask 128.0.0.0 10.0.0.2")) {
      missing.push_back("half default");
    }
    if (step.starts_with("netsh interface ipv6 add route ::/1") &&
        !has_undo("netsh interface ipv6 delete route ::/1 interface=42 store=active")) {
      missing.push_back("ipv6 half default");
    }
    if (step == "netsh interface ipv6 delete route ::/0 interface=12 store=active" &&
        (*rec)->saved_ipv6_default_routes != std::vector<Ipv6DefaultRoute>{{"fe80::1", 12, 256}}) {
      missing.push_back("saved ipv6 default");
    }
    if (step == "route delete 0.0.0.0 mask 0.0.0.0 192.168.1.1" &&
        (*rec)->saved_ipv4_default != DefaultRoute{"192.168.1.1", "192.168.1.10", 25}) {
      missing.push_back("saved ipv4 default");
    }
  };
  ASSERT_TRUE(apply_windows_routing(sys, config(TunnelMode::All, true), 1));
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  auto rec = on_disk();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->owner, current_process_identity());
  EXPECT_EQ(rec->undo.size(), 6u);  // server, resolver, two half defaults per family
  EXPECT_EQ(rec->dns, DnsChange(ResolverFileDns{ResolverFileDns::Kind::File, "nameserver 192.0.2.53\n", 0644}));
  // A bypass route of an excluded domain is kept as well.
  ASSERT_TRUE(add_bypass_host_route(sys, "192.0.2.10", "192.168.1.1", 1));
  EXPECT_EQ(on_disk()->undo.size(), 7u);

  sys.before_step = nullptr;
  reset_windows_routing(sys, "198.51.100.7:443", true, 1);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(dns_->calls, (std::vector<std::string>{"inspect 10.0.0.2", "point file 10.0.0.2",
                                                   "restore nameserver 192.0.2.53\n 10.0.0.2"}));
}

TEST_F(RoutingPersistenceTest, ResolverPointedOnceKeptAcrossRestartsAndNeverInResourcesMode) {
  ASSERT_TRUE(apply_windows_routing(sys, config(TunnelMode::BypassLan, false), 1));
  // A restart: the adapter is new, the saved resolver stays the first one.
  ASSERT_TRUE(apply_windows_routing(sys, config(TunnelMode::BypassLan, false), 1));
  EXPECT_EQ(dns_->calls, (std::vector<std::string>{"inspect 10.0.0.2", "point file 10.0.0.2", "point file 10.0.0.2"}));
  reset_windows_routing(sys, "198.51.100.7:443", false, 1);
  dns_->calls.clear();

  // Only the resource subnets go into the tunnel: other names resolve as before.
  EngineConfig res = config(TunnelMode::Resources, true);
  res.routed_cidrs = {"10.1.0.0/16"};
  ASSERT_TRUE(apply_windows_routing(sys, res, 2));
  reset_windows_routing(sys, "198.51.100.7:443", true, 2);
  EXPECT_TRUE(dns_->calls.empty());

  // A resolver that cannot be read is a warning, not a failed set-up.
  dns_->found = std::unexpected(std::string("/etc/resolv.conf is not a regular file"));
  ASSERT_TRUE(apply_windows_routing(sys, config(TunnelMode::All, false), 3));
  EXPECT_EQ(client::testing::LogCapture::get().count(
                "System DNS not pointed into the tunnel: /etc/resolv.conf is not a regular file"),
            1u);
  EXPECT_FALSE(on_disk()->dns);
  reset_windows_routing(sys, "198.51.100.7:443", false, 3);
}

TEST_F(RoutingPersistenceTest, LeftoverOfAnEndedProcessIsUndoneAtTheNextStart) {
  ASSERT_TRUE(write_routing_state(file(), leftover()));
  // The crash deleted the IPv4 default, and the IPv6 one never came back.
  sys.default_answer.reset();
  sys.ipv6_routes.clear();
  const LeftoverOutcome out = undo_leftover_routing(sys);
  EXPECT_EQ(out.kind, LeftoverKind::Undone) << out.detail;
  EXPECT_EQ(sys.take(), (Plan{
                            "ipconfig /renew",
                            "? route print 0.0.0.0",
                            "route add 0.0.0.0 mask 0.0.0.0 192.168.1.1",
                            "? powershell -NoProfile -Command Get-NetRoute -AddressFamily IPv6 -DestinationPrefix "
                            "'::/0' -ErrorAction SilentlyContinue | Sort-Object RouteMetric | ForEach-Object { "
                            "'{0}|{1}|{2}' -f $_.InterfaceIndex,$_.NextHop,$_.RouteMetric }",
                            "netsh interface ipv6 add route ::/0 interface=12 nexthop=fe80::1 metric=256 store=active",
                            "netsh interface ipv6 renew",
                            kRemoveRules,
                            "route delete 198.51.100.7 mask 255.255.255.255 192.168.1.1",
                            "netsh interface ipv6 delete route fc00::/7 interface=12 store=active",
                        }));
  EXPECT_EQ(dns_->calls, (std::vector<std::string>{"restore nameserver 192.0.2.53\n 10.0.0.2"}));
  EXPECT_FALSE(fs::exists(file()));
  // Undone once: the next start finds nothing.
  EXPECT_EQ(undo_leftover_routing(sys).kind, LeftoverKind::None);
  EXPECT_TRUE(sys.take().empty());
}

TEST_F(RoutingPersistenceTest, DefaultRoutesThatCameBackAreNotAddedAgain) {
  ASSERT_TRUE(write_routing_state(file(), leftover()));
  sys.default_answer = DefaultRoute{"192.168.7.1", "192.168.7.10", 25};  // another network since
  EXPECT_EQ(undo_leftover_routing(sys).kind, LeftoverKind::Undone);
  const Plan plan = sys.take();
  for (const auto& step : plan) {
    EXPECT_FALSE(step.starts_with("route add 0.0.0.0") || step.find("add route ::/0") != std::string::npos) << step;
  }
  EXPECT_NE(std::find(plan.begin(), plan.end(), kRemoveRules), plan.end());
}

// The first set-up of a process undoes a leftover the start did not (a
// program that never ran its start-up, or a file that appeared later).
TEST_F(RoutingPersistenceTest, FirstSetUpUndoesTheLeftoverBeforeItsOwnChanges) {
  ASSERT_TRUE(write_routing_state(file(), leftover()));
  ASSERT_TRUE(apply_windows_routing(sys, config(TunnelMode::All, true), 1));
  const Plan plan = sys.take();
  auto undo = std::find(plan.begin(), plan.end(), "netsh interface ipv6 delete route fc00::/7 interface=12 store=active");
  auto own = std::find(plan.begin(), plan.end(), "route add 198.51.100.7 mask 255.255.255.255 192.168.1.1 metric 1");
  ASSERT_NE(undo, plan.end());
  ASSERT_NE(own, plan.end());
  EXPECT_LT(undo, own);
  EXPECT_EQ(on_disk()->owner, current_process_identity());
  reset_windows_routing(sys, "198.51.100.7:443", true, 1);
}

TEST_F(RoutingPersistenceTest, LeftoversThatAreNotOursToUndo) {
  // Our own identity: a process that still runs (two instances).
  RoutingStateRecord running = leftover();
  running.owner = current_process_identity();
  ASSERT_TRUE(write_routing_state(file(), running));
  EXPECT_EQ(undo_leftover_routing(sys).kind, LeftoverKind::OwnerRunning);
  auto held = apply_windows_routing(sys, config(TunnelMode::All, true), 1);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), fmt::format("the routing is held by process {}, which still runs", running.owner.pid));
  EXPECT_EQ(reset_leftover_routing(sys).kind, LeftoverKind::OwnerRunning);
  EXPECT_EQ(sys.take(), Plan{});
  EXPECT_EQ(on_disk(), running);

  // Another network namespace: its routes cannot be seen from here.
  RoutingStateRecord elsewhere = leftover();
  elsewhere.owner.netns += 1;
  ASSERT_TRUE(write_routing_state(file(), elsewhere));
  EXPECT_EQ(reset_leftover_routing(sys).kind, LeftoverKind::OtherNamespace);
  EXPECT_EQ(sys.take(), Plan{});
  EXPECT_TRUE(dns_->calls.empty());
  EXPECT_TRUE(fs::exists(file()));

  // An earlier boot took the routes; a resolver file outlives a reboot.
  RoutingStateRecord earlier = leftover();
  earlier.owner.boot_id = "00000000-0000-0000-0000-000000000000";
  ASSERT_TRUE(write_routing_state(file(), earlier));
  EXPECT_EQ(undo_leftover_routing(sys).kind, LeftoverKind::Undone);
  EXPECT_EQ(sys.take(), Plan{});
  EXPECT_EQ(dns_->calls, (std::vector<std::string>{"restore nameserver 192.0.2.53\n 10.0.0.2"}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RoutingPersistenceTest, AFileThatCannotBeReadRunsNothingFromIt) {
  fs::create_directories(dir_);
  std::ofstream(file()) << R"({"version":1,"owner":{"pid":1,"start":1,"boot":"b","netns":1},"undo":[{"ipv4":"0.0.0.0","mask":"0.0.0.0","via":"10.0.0.2","run":"reboot"}],"ipv6_defaults":[]})";
  fs::permissions(file(), fs::perms(0600));
  const LeftoverOutcome out = undo_leftover_routing(sys);
  EXPECT_EQ(out.kind, LeftoverKind::Unreadable);
  EXPECT_NE(out.detail.find("unknown key run"), std::string::npos) << out.detail;
  EXPECT_EQ(sys.take(), Plan{});
  // --reset still removes a kill-switch chain of an older crash.
  EXPECT_EQ(reset_leftover_routing(sys).kind, LeftoverKind::Unreadable);
  EXPECT_EQ(sys.take(), Plan{kRemoveRules});
  // A set-up takes the file over.
  ASSERT_TRUE(apply_windows_routing(sys, config(TunnelMode::All, false), 1));
  EXPECT_EQ(on_disk()->owner, current_process_identity());
  reset_windows_routing(sys, "198.51.100.7:443", false, 1);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RoutingPersistenceTest, NoChangeWithoutAFileThatCanUndoIt) {
  // The state folder is a file: nothing can be written below it.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocked") << "x";
  configure_routing_persistence({(dir_ / "blocked" / "routing-state.json").string(), dns_});
  auto r = apply_windows_routing(sys, config(TunnelMode::All, true), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot save the routing state: cannot create")) << r.error();
  EXPECT_EQ(sys.take(), Plan{});
}

}  // namespace
}  // namespace qv::client::tun
