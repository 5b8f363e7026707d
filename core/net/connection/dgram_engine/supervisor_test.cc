// The datagram-leg supervisor against UDP responders, with its waits in
// milliseconds.

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/dgram_engine/client.h"
#include "core/net/connection/dgram_engine/leg_hook.h"
#include "core/net/connection/dgram_engine/supervisor.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/muxer/test_util.h"
#include "testing/legpair/legpair.h"
#include "testing/legpair/log_capture.h"
#include "testing/udp_responder/udp_responder.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using quvo::FrameType;
using testing::eventually;
using udp = asio::ip::udp;
namespace resp = qv::testing;


constexpr std::string_view kDead = "UDP leg is dead: building a new one";

crypto::SessionPrk supervisor_prk(uint8_t seed) {
  crypto::SessionPrk p;
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 3 + i);
  p.prk = crypto::SecretArray<32>(b);
  return p;
}

udp::endpoint endpoint_of(const resp::UdpResponder& r) { return {asio::ip::make_address(r.address()), r.port()}; }

// Probes of four PINGs within 60 ms, no keep-alive.
DatagramTimings quick(DatagramSupervisorConfig supervisor) {
  DatagramTimings t;
  t.probe.ping_schedule = {0ms, 10ms, 20ms, 30ms};
  t.probe.deadline = 60ms;
  t.transport.keepalive_min = 3'600'000ms;
  t.transport.keepalive_spread = 0ms;
  t.supervisor = std::move(supervisor);
  return t;
}

Muxer muxer(DatagramTimings d) {
  MuxerTimings t = testing::fast_timings();
  t.idle_stop = 3'600'000ms;
  t.datagram = std::move(d);
  return create_muxer("dgram-supervisor", t);
}

// Every warning line of the supervisor so far.
std::vector<std::string> dead_lines() {
  std::istringstream in(legpair::captured_log());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(kDead) != std::string::npos) out.push_back(line);
  }
  return out;
}

// When the line was logged, in microseconds since the epoch.
int64_t logged_at_us(const std::string& line) {
  std::smatch m;
  static const std::regex at(R"re("timestamp":"(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)\.(\d{6})Z")re");
  if (!std::regex_search(line, m, at)) return INT64_MIN;
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  return static_cast<int64_t>(::timegm(&t)) * 1'000'000 + std::stoll(m[7]);
}

int64_t field(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + name + "\":(-?\\d+)"))) return INT64_MIN;
  return std::stoll(m[1]);
}

class SupervisorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_global(NetworkConfig{});
    legpair::captured_log();
  }
};

// One UDP flow of a session with a loopback TCP leg (echoing the stream) and
// a datagram leg to the responder.
TEST_F(SupervisorTest, QuietLegIsPingedThenRebuiltWhileUdpDataTakesTheTcpLeg) {
  const auto prk = supervisor_prk(1);
  resp::UdpResponder responder(prk, resp::UdpResponderOptions::only(resp::ResponderShape::Raw));
  legpair::LegPairOptions o;
  o.legs = 1;
  o.credit_window = 0;
  o.client_muxer = testing::fast_timings();
  o.client_muxer.idle_stop = 3'600'000ms;
  o.client_muxer.datagram = quick({.backoff = {400ms}, .tick = 20ms, .ping_after = 200ms, .dead_after = 2000ms,
                                   .no_leg_grace = 100ms});
  // Set-ups here must succeed: a loaded sanitizer run can answer a probe
  // later than 60 ms. Each silent shape costs the whole deadline.
  o.client_muxer.datagram.probe.deadline = 1000ms;
  legpair::LegPair pair(o);
  const Muxer& m = pair.client;
  auto opened = rt::block_on(legpair::open_client_stream(m, "echo", 0));
  ASSERT_TRUE(opened);
  auto name = std::make_shared<const std::string>("dgram.example");
  rt::block_on(datagram_leg_setup("sess", endpoint_of(responder), name, prk, m));
  ASSERT_TRUE(m.udp_leg->load()->has_value());
  const size_t dead_before = dead_lines().size();
  // One datagram of the flow; true when it came back.
  auto round_trip = [&](std::string_view text) {
    auto sent = rt::block_on(send_frame(m, Bytes::copy_from(text), opened->id, FrameType::UdpData));
    if (!sent) return false;
    auto back = rt::block_on(rt::timeout(3s, opened->rx.recv()));
    return back && *back && (*back)->as_string_view() == text;
  };
  EXPECT_TRUE(round_trip("native"));
  EXPECT_EQ(responder.echoed(), 1u);

  // Answered PINGs keep a quiet leg alive: past the dead threshold, nothing
  // is rebuilt. The threshold leaves a loaded sanitizer run room to answer.
  const uint64_t pings_before = responder.pings();
  std::this_thread::sleep_for(2600ms);
  EXPECT_GE(responder.pings(), pings_before + 1);
  EXPECT_EQ(dead_lines().size(), dead_before);
  EXPECT_TRUE(m.udp_leg->load()->has_value());

  // Silent: a PING on every tick from 200 ms on, then a rebuild.
  responder.set_silent(true);
  ASSERT_TRUE(eventually([&] { return dead_lines().size() > dead_before; }, 8000ms));
  const std::string line = dead_lines()[dead_before];
  EXPECT_GE(field(line, "silent_ms"), 2000);
  EXPECT_NE(line.find("\"had_leg\":true"), std::string::npos) << line;
  EXPECT_EQ(field(line, "previous_failures"), 0);

  // The rebuild against a silent peer fails: the flow goes over the TCP leg.
  ASSERT_TRUE(eventually([&] { return !m.udp_leg->load()->has_value(); }));
  EXPECT_TRUE(round_trip("over tcp"));
  EXPECT_EQ(responder.echoed(), 1u);

  // The peer answers again: the next rebuild restores the leg, and the flow
  // goes back to it.
  responder.set_silent(false);
  // A rebuild under way may still be probing the two silent shapes (1 s
  // each) and back off before the one that answers.
  ASSERT_TRUE(eventually([&] { return m.udp_leg->load()->has_value(); }, 20'000ms));
  // (A loaded machine may see it torn down and rebuilt once more first.)
  EXPECT_TRUE(eventually([&] { return round_trip("native again") && responder.echoed() >= 2; }, 10'000ms));
}

TEST_F(SupervisorTest, EmptyRegistryNeverRebuilds) {
  Muxer m = muxer(quick({.tick = 10ms, .no_leg_grace = 30ms}));
  const size_t before = dead_lines().size();
  auto task = datagram_supervisor_task(internal_copy(m), m.timings->datagram.supervisor);
  rt::spawn_detached(std::move(task), m.session_stop);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dead_lines().size(), before);
  mark_session_over(m);
}

// Failed rebuilds wait 5, 15, 45, 135, 300, 300 (here in 1/200 of seconds)
// and alternate over two contexts. The set-up a rebuild runs registers its
// context again; that refresh must not clear the count. A new context (a
// TCP leg's reconnect) does.
TEST_F(SupervisorTest, FailedRebuildsBackOffAndAlternateUntilANewContextArrives) {
  const std::vector<rt::Millis> backoff = {25ms, 75ms, 225ms, 675ms, 1500ms};
  Muxer m = muxer(quick({.backoff = backoff, .tick = 10ms, .ping_after = 80ms, .dead_after = 200ms,
                         .no_leg_grace = 50ms}));
  const auto prk_a = supervisor_prk(2), prk_b = supervisor_prk(3), prk_c = supervisor_prk(4);
  resp::UdpResponder a(prk_a), b(prk_b), c(prk_c);
  a.set_silent(true);
  b.set_silent(true);
  c.set_silent(true);
  auto name = std::make_shared<const std::string>("dgram.example");
  register_datagram_leg_context(*m.datagram_queue, *m.datagram_wakeup,
                                new_datagram_leg_context("sess", endpoint_of(a), name, prk_a));
  register_datagram_leg_context(*m.datagram_queue, *m.datagram_wakeup,
                                new_datagram_leg_context("sess", endpoint_of(b), name, prk_b));
  m.datagram_starting->store(true);
  const size_t before = dead_lines().size();
  auto task = datagram_supervisor_task(internal_copy(m), m.timings->datagram.supervisor);
  rt::spawn_detached(std::move(task), m.session_stop);

  constexpr size_t kRebuilds = 7;
  ASSERT_TRUE(eventually([&] { return dead_lines().size() >= before + kRebuilds; }, 30'000ms));
  // Each set-up sends the QUIC Initial and four PINGs per shape: 13 datagrams.
  // The responders read on threads of their own and may count the last ones
  // after the dead line is written.
  EXPECT_TRUE(eventually([&] { return std::min(a.received(), b.received()) >= 3u * 13u; }, 10'000ms))
      << "a " << a.received() << ", b " << b.received();

  const auto lines = dead_lines();
  for (size_t k = 0; k < kRebuilds; ++k) {
    const std::string& line = lines[before + k];
    EXPECT_EQ(field(line, "previous_failures"), static_cast<int64_t>(k)) << line;
    EXPECT_EQ(field(line, "silent_ms"), -1) << line;
    EXPECT_NE(line.find("\"had_leg\":false"), std::string::npos) << line;
  }
  // Measured on the lines' own times: a poll from a loaded test thread
  // would lag by more than the shortest wait.
  for (size_t k = 0; k + 1 < kRebuilds; ++k) {
    const rt::Millis wait = backoff[std::min(k, backoff.size() - 1)];
    const int64_t gap_us = logged_at_us(lines[before + k + 1]) - logged_at_us(lines[before + k]);
    EXPECT_GE(gap_us, wait.count() * 1000 - 1000) << "after failure " << k + 1;
  }

  // A TCP leg's reconnect brings a new context (another leg token is held,
  // so it only registers it): the count and the wait are cleared.
  const uint64_t c_before = c.received();
  set_datagram_sender(*m.datagram_sender, new_datagram_leg_context("s", endpoint_of(a), name, prk_a).leg_token);
  spawn_datagram_leg(m, prk_c, endpoint_of(c), name);
  ASSERT_TRUE(eventually([&] { return dead_lines().size() > before + kRebuilds; }, 10'000ms));
  EXPECT_EQ(field(dead_lines()[before + kRebuilds], "previous_failures"), 0);
  EXPECT_TRUE(eventually([&] { return c.received() > c_before; }));
  mark_session_over(m);
}

}  // namespace
}  // namespace qv::net
