// The routing set-up and reset against the real kernel: a namespace of the
// test's own with a veth link to a gateway namespace and a TUN "quil0".
// Nothing is sent; `ip route get` tells where a packet would go.

#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/tun/routing.h"
#include "platform/route/command.h"
#include "platform/route/linux_backend.h"
#include "testing/lab/netns.h"

namespace qv::client::tun {
namespace {

using Argv = std::vector<std::string>;

// Returns what the program wrote to stdout. A failed run is recorded as a non-fatal test failure
// and the caller carries on, with an empty string if the program gave no result at all.
std::string output_of(const Argv& argv) {
  auto r = route::run_program(argv);
  EXPECT_TRUE(r && r->success()) << argv[0] << " " << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

// For set-up steps and probes where failure is an answer: unlike output_of it records nothing, and
// a program that could not be run counts the same as one that exited with an error.
bool succeeds(const Argv& argv) {
  auto r = route::run_program(argv);
  return r && r->success();
}

// Routes of every table, both families, and the IPv6 filter rules without counters.
std::string snapshot() {
  // The JSON is kept as raw text, so two snapshots are equal only if each route matches in every
  // printed attribute and in order.
  std::string s = output_of({"ip", "-j", "-4", "route", "show", "table", "all"}) + "\n" +
                  output_of({"ip", "-j", "-6", "route", "show", "table", "all"}) + "\n";
  // Turns ":OUTPUT ACCEPT [12:840]" into ":OUTPUT ACCEPT". Packets counted between two snapshots
  // would otherwise make equal rule sets differ.
  static const std::regex counters(R"( \[\d+:\d+\])");
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::string all = output_of({"ip6tables-save", "-t", "filter"});
         size_t start = 0;
         while (start < all.size()) {
           size_t nl = all.find('\n', start);
           // A last line without a newline is taken up to the end of the text; start then lands
           // past the end and the loop stops.
           if (nl == std::string::npos) nl = all.size();
           lines.push_back(all.substr(start, nl - start));
           start = nl + 1;
         }
         return lines;
       }()) {
    // The "#" lines of ip6tables-save carry the time of the dump, which differs between two runs.
    if (line.starts_with("#")) continue;
    s += std::regex_replace(line, counters, "") + "\n";
  }
  return s;
}

// Where the kernel would send a packet: "dev" and "gateway" of `ip route get`.
std::pair<std::string, std::string> route_to(const std::string& addr) {
  const bool v6 = addr.find(':') != std::string::npos;
  // The last argument turns exceptions off, so malformed output comes back as a discarded value
  // and is caught by the check below.
  auto j = nlohmann::json::parse(output_of({"ip", "-j", v6 ? "-6" : "-4", "route", "get", addr}), nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return {"?", "?"};
  // A route straight to a device has no "gateway" key and gives an empty second element; a missing
  // key is not an error here.
  return {j[0].value("dev", ""), j[0].value("gateway", "")};
}

// Takes the name from the chain's declaration. For ":QVKS-7 - [0:0]" at offset 0 the space is at
// 7, so 6 characters from offset 1 give "QVKS-7". Returns the first such chain, or an empty string
// if there is none.
std::string kill_switch_chain() {
  const std::string saved = output_of({"ip6tables-save", "-t", "filter"});
  const size_t at = saved.find(":QVKS-");
  if (at == std::string::npos) return "";
  return saved.substr(at + 1, saved.find(' ', at) - at - 1);
}

// Read from the saved rules: `ip6tables -C` over nf_tables matches prefixes loosely.
bool drops(const std::string& chain, const std::string& prefix) {
  // Both lines must be present: a DROP rule in a chain that OUTPUT does not jump to would stop
  // nothing. The prefix has to be spelled as ip6tables-save prints it, so a single address needs
  // its "/128".
  const std::string saved = output_of({"ip6tables-save", "-t", "filter"});
  const std::string rule = "-A " + chain + " -d " + prefix + " ! -o quil0 -j DROP\n";
  const std::string hook = "-A OUTPUT -m comment --comment \"Quillvane IPv6 Kill Switch\" -j " + chain + "\n";
  return saved.find(rule) != std::string::npos && saved.find(hook) != std::string::npos;
}

// Without a table argument `ip route show` lists the main table only. Output that does not parse,
// such as empty text, counts as no default route.
bool has_default(const char* family) {
  auto j = nlohmann::json::parse(output_of({"ip", "-j", family, "route", "show", "default"}), nullptr, false);
  return !j.is_discarded() && j.is_array() && !j.empty();
}

// Passes every step to the Linux backend, and lets a test hold one.
class HeldSystem : public route::LinuxRouteSystem {
 public:
  // Runs on the thread that executes the step, before the kernel sees it, so blocking in here
  // holds the whole set-up at that point. Left empty, steps pass straight through.
  std::function<void(const route::RouteStep&)> before;
  std::expected<void, std::string> run(const route::RouteStep& step, bool ignore) override {
    if (before) before(step);
    return LinuxRouteSystem::run(step, ignore);
  }
};

class RoutingLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (!succeeds({"ip6tables-save", "--version"})) GTEST_SKIP() << "no ip6tables";
    // The routing state outlives a single test, and the tests reuse session numbers such as 1. A
    // number marked stopped by an earlier test's reset would have its set-up refused.
    clear_routing_state_for_test();
    auto gw = lab::NetNamespace::create("qvgw");
    ASSERT_TRUE(gw) << gw.error();
    peer_.emplace(std::move(*gw));
    auto ns = lab::NetNamespace::create("qvrt");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    // No link-local addresses and no duplicate detection: routes stay as configured.
    for (const char* key : {"net.ipv6.conf.default.addr_gen_mode", "net.ipv6.conf.all.accept_dad",
                            "net.ipv6.conf.default.accept_dad"}) {
      // The "default" keys are copied into an interface when it is created, so this has to come
      // before the veth pair and the TUN exist. addr_gen_mode gets 1 and the accept_dad keys get
      // 0.
      ASSERT_TRUE(ns_->sysctl(key, std::string_view(key).ends_with("addr_gen_mode") ? "1" : "0"));
    }
    const std::string& peer = peer_->name();
    const std::string& self = ns_->name();
    ASSERT_TRUE(ns_->ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", peer}));
    // Order matters: a default route is accepted only once veth0 is up and has an address in the
    // gateway's subnet. The peer end is raised too, since a veth has no carrier while its other
    // end is down.
    for (auto args : std::vector<std::vector<std::string>>{
             {"-n", peer, "addr", "add", "192.0.2.1/24", "dev", "veth1"},
             {"-n", peer, "-6", "addr", "add", "2001:db8:1::1/64", "dev", "veth1", "nodad"},
             {"-n", peer, "link", "set", "veth1", "up"},
             {"-n", self, "addr", "add", "192.0.2.2/24", "dev", "veth0"},
             {"-n", self, "-6", "addr", "add", "2001:db8:1::2/64", "dev", "veth0", "nodad"},
             {"-n", self, "-6", "addr", "add", "fd00:aa::2/64", "dev", "veth0", "nodad"},
             {"-n", self, "link", "set", "veth0", "up"},
             {"-n", self, "route", "add", "default", "via", "192.0.2.1", "dev", "veth0"},
             {"-n", self, "-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "veth0"},
         }) {
      Argv argv{"ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_TRUE(succeeds(argv)) << args[2] << " " << args[3];
    }
    auto tun = lab::TunDevice::open("quil0");
    ASSERT_TRUE(tun) << tun.error();
    tun_.emplace(std::move(*tun));
    ASSERT_TRUE(ns_->ip({"addr", "add", "10.0.0.1/24", "dev", "quil0"}));
    ASSERT_TRUE(ns_->ip({"link", "set", "quil0", "up"}));
    // A rule of the machine's own, which must survive everything.
    ASSERT_TRUE(succeeds({"ip6tables", "-w", "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"}));
    // The baseline comes last, after the machine's own rule and before any routing set-up. A test
    // that changes the interfaces afterwards must take it again.
    before_ = snapshot();
  }
  void TearDown() override { clear_routing_state_for_test(); }

  // The resource subnets cover both families, so Resources mode has IPv4 and IPv6 routes to add
  // and, with the kill switch, an IPv6 prefix to guard.
  static EngineConfig config(TunnelMode mode, bool ks, std::string remote = "198.51.100.7:443") {
    EngineConfig c;
    c.remote_address = std::move(remote);
    c.tunnel_mode = mode;
    c.killswitch_enabled = ks;
    c.routed_cidrs = {"203.0.113.0/24", "2001:db8:77::/48"};
    return c;
  }

  // Members are destroyed in reverse order, so the TUN device is closed before the namespaces are
  // released.
  std::optional<lab::NetNamespace> peer_, ns_;
  std::optional<lab::TunDevice> tun_;
  HeldSystem sys_;
  std::string before_;
};

const std::pair<std::string, std::string> kPhysical{"veth0", "192.0.2.1"};

class RoutingLabModes : public RoutingLab, public ::testing::WithParamInterface<std::tuple<TunnelMode, bool>> {};

TEST_P(RoutingLabModes, ApplyRoutesIntoTheTunnelAndResetRestoresEverything) {
  const auto [mode, ks] = GetParam();
  const EngineConfig c = config(mode, ks);
  auto r = apply_windows_routing(sys_, c, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->physical_gateway, "192.0.2.1");

  EXPECT_EQ(route_to("203.0.113.9").first, "quil0");
  // The server's own address must stay on the physical link in every mode; otherwise the tunnel's
  // outer packets would be routed back into the tunnel.
  EXPECT_EQ(route_to("198.51.100.7"), kPhysical);
  EXPECT_EQ(route_to("1.1.1.1"), kPhysical);
  if (mode == TunnelMode::Resources) {
    EXPECT_EQ(route_to("2001:db8:77::9").first, "quil0");
    EXPECT_NE(route_to("8.8.8.8").first, "quil0");
  } else {
    EXPECT_EQ(route_to("8.8.8.8").first, "quil0");
    EXPECT_EQ(route_to("2001:db8:99::9").first, "quil0");
  }
  if (mode == TunnelMode::BypassLan) {
    EXPECT_EQ(route_to("192.168.5.5"), kPhysical);
    EXPECT_EQ(route_to("fd00:bb::5"), (std::pair<std::string, std::string>{"veth0", "2001:db8:1::1"}));
  }
  const std::string chain = kill_switch_chain();
  // In the full-tunnel modes the kill switch takes both default routes away and guards all of
  // 2000::/3. In Resources mode the defaults stay and only the resource prefix is guarded.
  if (ks && mode != TunnelMode::Resources) {
    EXPECT_FALSE(has_default("-4"));
    EXPECT_FALSE(has_default("-6"));
    ASSERT_FALSE(chain.empty());
    EXPECT_TRUE(drops(chain, "2000::/3"));
  } else if (ks) {
    ASSERT_FALSE(chain.empty());
    EXPECT_TRUE(drops(chain, "2001:db8:77::/48"));
    EXPECT_TRUE(has_default("-4"));
  } else {
    EXPECT_TRUE(chain.empty());
    EXPECT_TRUE(has_default("-4") && has_default("-6"));
  }

  reset_windows_routing(sys_, c.remote_address, ks, 1);
  EXPECT_EQ(snapshot(), before_);
  // Stop, then release: the second reset changes nothing more.
  reset_windows_routing(sys_, c.remote_address, ks, 1);
  EXPECT_EQ(snapshot(), before_);
}

INSTANTIATE_TEST_SUITE_P(All, RoutingLabModes,
                         ::testing::Combine(::testing::Values(TunnelMode::All, TunnelMode::Resources,
                                                              TunnelMode::BypassLan),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // gtest needs suffixes that are unique and free of punctuation, hence
                           // the plain words joined to the mode name.
                           return std::string(tunnel_mode_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "KillSwitch" : "Open");
                         });

TEST_F(RoutingLab, Ipv6ServerStaysOutsideTheKillSwitch) {
  const EngineConfig c = config(TunnelMode::All, true, "[2001:db8:5::7]:443");
  ASSERT_TRUE(apply_windows_routing(sys_, c, 1));
  EXPECT_EQ(route_to("2001:db8:5::7"), (std::pair<std::string, std::string>{"veth0", "2001:db8:1::1"}));
  EXPECT_EQ(route_to("2001:db8:5::8").first, "quil0");
  const std::string chain = kill_switch_chain();
  // The guard is 2000::/3 with the server cut out by repeated halving. The first split leaves
  // 3000::/4 whole, because the server is in 2000::/4; the last splits 2001:db8:5::6/127 and keeps
  // ::6/128. That makes 125 prefixes, /4 to /128.
  EXPECT_TRUE(drops(chain, "3000::/4"));
  EXPECT_TRUE(drops(chain, "2001:db8:5::6/128"));
  EXPECT_FALSE(drops(chain, "2000::/3"));
  reset_windows_routing(sys_, c.remote_address, true, 1);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(RoutingLab, ApplyTwiceAsARestartThenOneResetRestores) {
  const EngineConfig c = config(TunnelMode::BypassLan, true);
  ASSERT_TRUE(apply_windows_routing(sys_, c, 1));
  const std::string first_chain = kill_switch_chain();
  const size_t ledger = routing_state_view().ledger.size();
  // The restart finds the default route gone and the server's route past the tunnel.
  auto again = apply_windows_routing(sys_, c, 1);
  ASSERT_TRUE(again) << again.error();
  // The first set-up removed the default route, so the gateway can no longer be read from a live
  // one.
  EXPECT_EQ(again->physical_gateway, "192.0.2.1");
  // Routes set again must not be entered twice, so the ledger keeps its size and one reset is
  // enough.
  EXPECT_EQ(routing_state_view().ledger.size(), ledger);
  const std::string second_chain = kill_switch_chain();
  // The restart builds its guard under a new chain name, and the old chain must be gone from the
  // filter table afterwards.
  EXPECT_NE(second_chain, first_chain);
  EXPECT_TRUE(drops(second_chain, "2000::/3"));
  EXPECT_EQ(output_of({"ip6tables-save", "-t", "filter"}).find(first_chain), std::string::npos);
  EXPECT_EQ(route_to("203.0.113.9").first, "quil0");
  reset_windows_routing(sys_, c.remote_address, true, 1);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(RoutingLab, ResetDuringApplyWaitsAndUndoesIt) {
  std::latch held(1), go(1);
  bool once = false;
  sys_.before = [&](const route::RouteStep& step) {
    // Only the first IPv6 route blocks. Without the flag, later ones would count the latch down
    // below zero, which std::latch does not allow.
    if (!once && std::holds_alternative<route::Ipv6RouteAdd>(step)) {
      once = true;
      held.count_down();
      go.wait();
    }
  };
  const EngineConfig c = config(TunnelMode::All, true);
  std::expected<RoutingApplied, std::string> applied;
  std::thread build([&] { applied = apply_windows_routing(sys_, c, 4); });
  held.wait();
  std::atomic<bool> reset_done{false};
  std::thread stop([&] {
    reset_windows_routing(sys_, c.remote_address, true, 4);
    reset_done = true;
  });
  // Gives a reset that failed to wait enough time to finish and be noticed. The set-up is still
  // held, so the flag must remain false until go is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(reset_done);  // waits for the set-up
  go.count_down();
  build.join();
  stop.join();
  // The held set-up still reports success; the waiting reset runs after it and removes what it
  // built.
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(snapshot(), before_);
  // The engine task's next attempt is refused and touches nothing.
  sys_.before = nullptr;
  auto late = apply_windows_routing(sys_, c, 4);
  ASSERT_FALSE(late);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(RoutingLab, LedgerHostRouteGoesAtReset) {
  const EngineConfig c = config(TunnelMode::All, false);
  auto r = apply_windows_routing(sys_, c, 2);
  ASSERT_TRUE(r);
  ASSERT_TRUE(add_bypass_host_route(sys_, "203.0.113.77", *r->physical_gateway, 2));
  EXPECT_EQ(route_to("203.0.113.77"), kPhysical);
  EXPECT_EQ(route_to("203.0.113.78").first, "quil0");
  reset_windows_routing(sys_, c.remote_address, false, 2);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(RoutingLab, PlanFailingMidwayLeavesItsRoutesUntilTheReset) {
  // The adapter without IPv6: its IPv6 routes cannot be added.
  ASSERT_TRUE(ns_->sysctl("net.ipv6.conf.quil0.disable_ipv6", "1"));
  // Disabling IPv6 on the adapter already alters the route tables, so the baseline from SetUp no
  // longer fits.
  before_ = snapshot();
  const EngineConfig c = config(TunnelMode::All, false);
  auto r = apply_windows_routing(sys_, c, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Command failed: ip -6 route replace ::/1 dev quil0 metric 5 with status exit code:"))
      << r.error();
  // The IPv4 routes went in before the failing IPv6 step and are not rolled back by the set-up
  // itself. A caller must therefore run the reset after a failure too.
  EXPECT_EQ(route_to("8.8.8.8").first, "quil0");
  reset_windows_routing(sys_, c.remote_address, false, 3);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(RoutingLab, NoIpv6InterfaceBesidesTheAdapter) {
  // This also drops veth0's IPv6 addresses and default route, which is why the baseline is taken
  // again.
  ASSERT_TRUE(ns_->sysctl("net.ipv6.conf.veth0.disable_ipv6", "1"));
  before_ = snapshot();
  // Mode All goes on without the guard.
  EngineConfig all = config(TunnelMode::All, true);
  ASSERT_TRUE(apply_windows_routing(sys_, all, 5));
  EXPECT_TRUE(kill_switch_chain().empty());
  EXPECT_EQ(route_to("2001:db8:99::9").first, "quil0");
  reset_windows_routing(sys_, all.remote_address, true, 5);
  EXPECT_EQ(snapshot(), before_);
  // Resources with an IPv6 subnet cannot do without it.
  auto r = apply_windows_routing(sys_, config(TunnelMode::Resources, true), 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No IPv6 interfaces found for the kill switch");
  reset_windows_routing(sys_, all.remote_address, true, 6);
  EXPECT_EQ(snapshot(), before_);
}

}  // namespace
}  // namespace qv::client::tun
