#include "app/vpn_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tlseng/builtin_profiles.h"
#include "testing/app/app_fixture.h"
#include "testing/app/process_size.h"

namespace qv::app {
namespace {

using ::testing::ElementsAre;
using qv::testing::AppFixture;
using qv::testing::StandinSession;

// A complete, valid config that tests alter one field at a time. The profile text from the page is
// there to show that it is not used, and the null timeout to show that the field may be unset.
nlohmann::json config() {
  return {{"address", "10.8.0.2"}, {"prefix", 24}, {"dns", "10.8.0.1"}, {"mtu", 1380}, {"killswitchEnabled", true},
          {"excludedApps", {"a.exe"}}, {"excludedDomains", {"x.example"}}, {"routedCidrs", {"10.0.0.0/8"}},
          {"authToken", "tok"}, {"strongPrivacy", true}, {"clientProfile", "chrome_148"},
          {"browserProfileJson", "{\"from\":\"page\"}"}, {"tunnelLegs", 6}, {"tcpFlowIdleTimeoutSecs", nullptr}};
}

// The port is a plain int, so a test can also send values that are no valid port, such as -1.
nlohmann::json start_args(nlohmann::json cfg = config(), std::string ip = "10.1.2.3", int port = 443) {
  return {{"config", std::move(cfg)}, {"ip", std::move(ip)}, {"port", port}, {"sni", "node.example"}};
}

// Gives up after 3 s; callers assert the result, so an event that does not come ends the test
// instead of hanging it.
bool wait_for(AppFixture& f, const std::function<bool()>& pred) {
  return f.shell.pump_until(pred, std::chrono::milliseconds(3000));
}

// Locks the slot because a stats loop may be emptying it. The returned pointer keeps the session
// readable even if it is released right after. Null means an empty slot.
std::shared_ptr<StandinSession> slot_session(AppFixture& f) {
  auto vpn = f.app->state<DesktopVpn>();
  std::lock_guard lock(vpn->slot()->mu);
  return std::static_pointer_cast<StandinSession>(vpn->slot()->session);
}

TEST(VpnPlugin, StartBuildsTheRequestAndReportsTheSession) {
  AppFixture f;
  auto out = f.call("plugin:vpn|start_vpn", start_args());
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  auto s = slot_session(f);
  ASSERT_TRUE(s);
  const StartRequest& r = s->request;
  EXPECT_EQ(r.remote_address, "10.1.2.3:443");
  EXPECT_EQ(r.decoy_sni, "node.example");
  EXPECT_EQ(r.cache_path, ".");
  EXPECT_EQ(r.excluded_apps, std::vector<std::string>{"a.exe"});
  EXPECT_EQ(r.routed_cidrs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(r.auth_token, "tok");
  // The config names chrome_148, so the built-in text must arrive here and not the page's own
  // string.
  EXPECT_EQ(r.browser_profile_json, std::string(qv::tls::kChrome148Profile));
  EXPECT_EQ(r.tunnel_legs, 6u);
  EXPECT_FALSE(r.tcp_flow_idle_timeout_secs);
  EXPECT_TRUE(r.killswitch_enabled);
  // Strong privacy travels beside the request as a separate argument, so it is checked on the
  // session control.
  EXPECT_EQ(f.sessions->strong_privacy_flags, std::vector<bool>{true});
  EXPECT_EQ(f.call("plugin:vpn|check_actual_vpn_status").text, R"({"status":"connecting"})");

  // Connected: one status change, then traffic totals on every tick.
  f.sessions->rx_bytes = 1048576;
  f.sessions->tx_packets = 512;
  // Set last: the loop reads the totals once it sees "connected", so the counters must be in place
  // by then.
  f.sessions->state = 2;
  ASSERT_TRUE(wait_for(f, [&] {
    int ticks = 0;
    // Adds 1 for each traffic event. Waiting for three shows that the totals repeat, where the
    // status is sent once.
    for (const auto& [name, p] : f.events()) ticks += name == "traffic-stats";
    return ticks >= 3;
  }));
  EXPECT_EQ(f.call("plugin:vpn|check_actual_vpn_status").text, R"({"status":"connected"})");
  auto events = f.events();
  EXPECT_EQ(events[0].second, (nlohmann::json{{"status", "connecting"}}));
  EXPECT_EQ(events[1].second, (nlohmann::json{{"status", "connected"}}));
  EXPECT_EQ(events[2].first, "traffic-stats");
  // The keys come out in alphabetical order because the JSON library keeps objects sorted,
  // whatever order the plugin wrote them in.
  EXPECT_EQ(events[2].second.dump(), R"({"rxBytes":1048576,"rxPackets":0,"txBytes":0,"txPackets":512})");

  // A start while one is registered changes nothing.
  size_t before = f.events().size();
  EXPECT_EQ(f.call("plugin:vpn|start_vpn", start_args()).text, "null");
  // The answer is null as for an accepted start, so the count is what shows that no second session
  // was made.
  EXPECT_EQ(f.sessions->starts, 1);
  EXPECT_EQ(f.statuses().size(), 2u);
  (void)before;

  // The engine stops by itself: "idle", slot emptied, flag cleared.
  f.sessions->state = 0;
  ASSERT_TRUE(wait_for(f, [&] { return f.statuses().back() == "idle"; }));
  // Holds without waiting, since the loop empties the slot and clears the flag before it sends
  // "idle".
  EXPECT_FALSE(slot_session(f));
  EXPECT_FALSE(f.app->state<DesktopVpn>()->started);
  // No "stop 1" here: the engine had already ended, so the loop just releases the session.
  EXPECT_THAT(f.sessions->events(), ElementsAre("start 1", "release 1"));
  EXPECT_EQ(f.call("plugin:vpn|check_actual_vpn_status").text, R"({"status":"idle"})");
  EXPECT_THAT(f.statuses(), ElementsAre("connecting", "connected", "idle"));
}

TEST(VpnPlugin, FailedStartThenANewOne) {
  AppFixture f;
  f.sessions->fail_next_start = true;
  // A port of -1 passes the i32 check and reaches the request unchanged. The command itself
  // succeeds, and the failure arrives later as a status.
  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args(config(), "10.1.2.3", -1)).ok);
  // The stats loop may already have emptied the slot: read what session start got.
  EXPECT_EQ(f.sessions->requests.at(0).remote_address, "10.1.2.3:-1");
  // Failed reads as idle, also for a page that asks before the first tick.
  EXPECT_EQ(f.call("plugin:vpn|check_actual_vpn_status").text, R"({"status":"idle"})");
  ASSERT_TRUE(wait_for(f, [&] { return f.statuses().size() == 2; }));
  EXPECT_THAT(f.statuses(), ElementsAre("connecting", "idle"));
  ASSERT_TRUE(wait_for(f, [&] { return !f.app->state<DesktopVpn>()->started; }));

  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args()).ok);
  // The failed start counts too, so the accepted second one makes two.
  EXPECT_EQ(f.sessions->starts, 2);
  EXPECT_THAT(f.statuses(), ElementsAre("connecting", "idle", "connecting"));
}

// Guards the order at the end of a loop. If "idle" went out before the slot and flag were cleared,
// the new start would be answered with null and ignored, and `starts` would stay at 1.
TEST(VpnPlugin, StartPressedAsTheLoopEndsIsAccepted) {
  AppFixture f;
  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args()).ok);
  // A slow release stretches the time between the engine's end and the empty slot, so a wrong
  // order would show reliably.
  f.sessions->release_delay = std::chrono::milliseconds(300);
  f.sessions->state = 3;
  // The page answers "idle" at once with a new start.
  ASSERT_TRUE(wait_for(f, [&] { return f.statuses().back() == "idle"; }));
  f.sessions->release_delay = std::chrono::milliseconds(0);
  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args()).ok);
  EXPECT_EQ(f.sessions->starts, 2);
  EXPECT_THAT(f.statuses(), ElementsAre("connecting", "idle", "connecting"));
  EXPECT_TRUE(slot_session(f));
}

TEST(VpnPlugin, StopWithNothingRunningReportsNothingAndTheOldLoopStaysQuiet) {
  AppFixture f;
  EXPECT_EQ(f.call("plugin:vpn|stop_vpn").text, "null");
  // A stop with no session must not send "idle", as nothing changed for the page.
  EXPECT_TRUE(f.statuses().empty());
  EXPECT_FALSE(f.app->state<DesktopVpn>()->started);

  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args()).ok);
  f.sessions->state = 2;
  ASSERT_TRUE(wait_for(f, [&] { return f.statuses().size() == 2; }));
  EXPECT_EQ(f.call("plugin:vpn|stop_vpn").text, "null");
  EXPECT_THAT(f.sessions->events(), ElementsAre("start 1", "stop 1", "release 1"));
  // A second stop finds nothing to stop.
  EXPECT_EQ(f.call("plugin:vpn|stop_vpn").text, "null");
  // Stop and a quick new start: only the new session's loop reports.
  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args()).ok);
  f.sessions->state = 2;
  // Five statuses: three from the first session, the last being the stop's "idle", then two from
  // the second. The extra stop adds none.
  ASSERT_TRUE(wait_for(f, [&] { return f.statuses().size() == 5; }));
  // Leaves time for a stray event from the first session's loop, which the pump would then deliver
  // and the exact list below would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.shell.pump();
  EXPECT_THAT(f.statuses(), ElementsAre("connecting", "connected", "idle", "connecting", "connected"));
}

TEST(VpnPlugin, ManyStartStopCyclesLeaveThreadsAndAddressSpaceFlat) {
  // Comes before the fixture starts its threads. Separate malloc arenas for threads would reserve
  // address space and blur the measurement.
  qv::testing::single_malloc_arena();
  AppFixture f;
  // An ASSERT that fails in here leaves just the lambda; the test itself goes on to the
  // measurements.
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(f.call("plugin:vpn|start_vpn", start_args()).text, "null");
      ASSERT_EQ(f.call("plugin:vpn|stop_vpn").text, "null");
    }
  };
  // A first round lets caches and lasting allocations settle, so the baseline does not count them
  // as growth.
  cycles(10);
  const auto before = qv::testing::process_size();
  cycles(200);
  // The last stopped session's loop ends at once; it is joined at the next
  // start or stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(f.call("plugin:vpn|stop_vpn").text, "null");
  const auto after = qv::testing::process_size();
  EXPECT_EQ(f.sessions->starts, 210);
  // One thread of slack is allowed. The memory bound below, 64 MiB, has room for eight 8 MiB
  // stacks, far from the 200 that unjoined loops would keep.
  EXPECT_LE(after.threads, before.threads + 1);
  // Each stats thread has a stack of 8 MiB: keeping them would add 1.6 GiB.
  EXPECT_LT(after.vm_kib - before.vm_kib, 64 * 1024) << before.vm_kib << " KiB before, " << after.vm_kib << " after";
  // Each cycle gives "connecting" and "idle", 420 in all; one more would mean that a stopped
  // session's loop had still reported.
  EXPECT_EQ(f.statuses().size(), 2u * 210);
}

TEST(VpnPlugin, IPv6NodeAddressIsBracketed) {
  AppFixture f;
  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args(config(), "2001:db8::7", 8443)).ok);
  // Unbracketed, the port would read as one more group of the address: 2001:db8::7:8443.
  EXPECT_EQ(slot_session(f)->request.remote_address, "[2001:db8::7]:8443");
}

TEST(VpnPlugin, ArgumentAndProfileErrorsChangeNothing) {
  AppFixture f;
  auto no_mtu = config();
  no_mtu.erase("mtu");
  // Each case breaks one thing in otherwise valid arguments. Profile names are matched exactly, so
  // "Default" is refused although "default" is accepted, and an empty name is an error and not the
  // same as none.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {start_args(no_mtu), "invalid args `config` for command `start_vpn`: missing field `mtu`"},
      {[] {
         auto c = config();
         c["clientProfile"] = "Default";
         return start_args(c);
       }(),
       "unknown client profile"},
      {[] {
         auto c = config();
         c["clientProfile"] = "";
         return start_args(c);
       }(),
       "unknown client profile"},
      {[] {
         auto a = start_args();
         a["port"] = 1.5;
         return a;
       }(),
       "invalid args `port` for command `start_vpn`: invalid type: floating point `1.5`, expected i32"},
  };
  for (const auto& [args, error] : cases) {
    auto out = f.call("plugin:vpn|start_vpn", args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, error);
  }
  EXPECT_EQ(f.sessions->starts, 0);
  // Not even "connecting" was sent, because arguments and profile are checked before the start
  // begins.
  EXPECT_TRUE(f.events().empty());
  EXPECT_FALSE(f.app->state<DesktopVpn>()->started);

  // "default" and an absent profile mean no profile text, whatever the page sent.
  auto c = config();
  c["clientProfile"] = "default";
  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args(c)).ok);
  // The page's profile text is still in the config sent here, yet the request carries none.
  EXPECT_FALSE(slot_session(f)->request.browser_profile_json);
}

TEST(VpnPlugin, CommandsWithoutAFunctionHere) {
  AppFixture f;
  // An empty list, not an error, so a page can go through the result as usual.
  EXPECT_EQ(f.call("plugin:vpn|get_installed_apps").text, "[]");
  EXPECT_EQ(f.call("plugin:vpn|launch_app", {{"packageName", "x"}}).text, "null");
  EXPECT_EQ(f.call("plugin:vpn|open_telegram_deep_link", {{"url", "tg://x"}}).text,
            "open_telegram_deep_link доступна только на Android");
  EXPECT_EQ(f.call("plugin:vpn|download_and_install_apk", {{"url", "u"}, {"version", "1"}}).text,
            "download_and_install_apk доступна только на Android");
  EXPECT_EQ(f.call("plugin:vpn|fetch_latest_mobile_release").text,
            "fetch_latest_mobile_release доступна только на Android");
}

TEST(VpnPlugin, ClosingTheWindowStopsTheSession) {
  AppFixture f;
  ASSERT_TRUE(f.call("plugin:vpn|start_vpn", start_args()).ok);
  f.shell.close_window("main");
  // Checked without waiting: the session is stopped and released, once each, before close_window
  // returns.
  EXPECT_THAT(f.sessions->events(), ElementsAre("start 1", "stop 1", "release 1"));
  EXPECT_FALSE(slot_session(f));
}

TEST(VpnPlugin, StatusNames) {
  // 4 and 255 stand for bytes with no case of their own, which fall to "connecting".
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "idle"}, {1, "connecting"}, {2, "connected"}, {3, "idle"}, {4, "connecting"}, {255, "connecting"}};
  for (const auto& [state, name] : cases) EXPECT_EQ(status_name(state), name);
}

}  // namespace
}  // namespace qv::app
