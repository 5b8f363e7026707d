// Client legs against the in-process test node over real loopback legs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/engine/run.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/test_util.h"
#include "core/net/connection/runtime/client.h"
#include "core/net/connection/runtime/peer_connect.h"
#include "core/net/connection/muxer/telemetry.h"
#include "core/net/connection/runtime/network_watch.h"
#include "core/net/connection/runtime/reconnect.h"
#include "core/net/observability/diagnostics.h"
#include "testing/legpair/log_capture.h"
#include "testing/node/node.h"
#include "testing/resolver/fake_resolver.h"

// Passed to posix_spawn below, so the node program inherits this process's environment.
extern char** environ;

namespace qv::net {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Limits cut to fractions of a second so that timeouts, failed dials and back-offs play out within
// the few seconds the tests wait. Tests that measure back-off steps override the unit and the cap.
LegRunTimings fast_run() {
  LegRunTimings t;
  t.first_resolve = 500ms;
  t.connect = 500ms;
  t.quick_death = 500ms;
  t.backoff_unit = 100ms;
  t.backoff_cap = 500ms;
  t.handshake = HandshakeTimings{300ms, 600ms};
  return t;
}

// The muxer comes in by value, yet its copies share one session state: a test goes on watching its
// own copy and sees the legs that runs register through theirs. Each leg of a session must
// therefore get a copy of the same muxer and the same session id.
ClientLegConfig leg_config_at(std::string address, Muxer m, std::string sid, uint32_t leg = 0) {
  ClientLegConfig c;
  c.leg_id = leg;
  c.remote_address = std::move(address);
  c.session_id = std::move(sid);
  c.muxer = std::move(m);
  c.handshake.server_name = "cdn.example.net";
  c.handshake.token = "secret-token";
  c.timings = fast_run();
  return c;
}

ClientLegConfig leg_config(const node::TestNode& n, Muxer m, std::string sid, uint32_t leg = 0) {
  return leg_config_at(n.address(), std::move(m), std::move(sid), leg);
}

// Counts one snapshot of the registered legs. Runs add and remove legs concurrently, so the number
// can be stale at once; tests poll it through eventually after any change.
size_t leg_count(const Muxer& m) { return load_leg_snapshot(*m.active_legs)->size(); }

class Session : public ::testing::Test {
 protected:
  void SetUp() override { init_global_from_mtu(1500); }
};

// Plays the engine by hand: two legs come up through their connect loops, then commands go in on
// one channel and events come back on the other. The node script is left at its defaults, so the
// peer does not announce acknowledgements.
TEST_F(Session, LegacyPeerCarriesAStreamByteExactThroughTheRuntimeLoop) {
  node::TestNode n({});
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  for (uint32_t leg = 0; leg < 2; ++leg) {
    // Leg 0 dials at once; leg 1 waits 50 ms times a factor from 0.6 up to 1.4, so 30 to 70 ms.
    rt::spawn_detached(leg_connect_loop(leg, leg_config(n, m, sid, leg), LegConnectTimings{50ms, 100ms}));
  }
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 2; }));
  // The client registers its leg once the auth is written; the node reads it a moment later.
  ASSERT_TRUE(eventually([&] { return n.auths().size() == 2; }));
  auto auths = n.auths();
  for (const auto& a : auths) {
    EXPECT_EQ(a.session_id, sid);
    EXPECT_EQ(a.token, "secret-token");
  }

  StreamRegistry reg;
  auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
  auto [ev_tx, ev_rx] = rt::channel<EngineCommand>(16);
  auto loop = rt::spawn(client_runtime_loop(reg, std::move(cmd_rx), m, std::move(ev_tx), false));
  auto send = [&](CommandKind k, std::string p) {
    EngineCommand c;
    c.payload = Bytes::copy_from(p);
    c.connection_id = 5;
    c.kind = k;
    c.protocol = FlowProtocol::Tcp;
    rt::block_on([](rt::Sender<EngineCommand>& tx, EngineCommand c) -> asio::awaitable<void> {
      auto op = tx.send(std::move(c));
      co_await std::move(op);
    }(cmd_tx, std::move(c)));
  };
  auto next_event = [&]() {
    return rt::block_on([](rt::Receiver<EngineCommand>& rx) -> asio::awaitable<std::optional<EngineCommand>> {
      auto op = rx.recv();
      auto r = co_await rt::timeout(3s, std::move(op));
      // Two layers of absence end up as one: the outer result is empty when 3 s pass, the inner
      // one when the event channel has closed. Callers see nullopt for both.
      if (!r) co_return std::nullopt;
      co_return *r;
    }(ev_rx));
  };
  send(CommandKind::Connect, "echo");
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, CommandKind::ConnectOpened);
  // 2 is the value reached with a node that announces no acknowledgements; AcknowledgingPeerRows
  // waits for 1 from a node that does.
  EXPECT_EQ(m.acks_supported->load(), 2);
  std::string sent;
  // Chunks grow from 1000 to 1019 bytes and run through the letters a to t, 20,190 bytes in all.
  // Since neighbours differ in letter and length, a lost, repeated or swapped chunk shows up in
  // the final comparison.
  for (int i = 0; i < 20; ++i) {
    std::string chunk(1000 + i, static_cast<char>('a' + i));
    sent += chunk;
    send(CommandKind::Data, chunk);
  }
  std::string got;
  // Echoed data may be cut at other places than the chunks sent, so the loop counts bytes rather
  // than events.
  while (got.size() < sent.size()) {
    e = next_event();
    ASSERT_TRUE(e) << got.size();
    ASSERT_EQ(e->kind, CommandKind::Data);
    got += testing::text(e->payload);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(n.connects(), 1u);

  // Overwriting the sender drops it and closes the command channel, which is what ends the runtime
  // loop. Without this the unbounded join on the next line would not return.
  cmd_tx = rt::Sender<EngineCommand>();
  rt::block_on([](rt::JoinHandle<void>& h) -> asio::awaitable<void> { co_await h.join(); }(loop));
  mark_session_over(m);
}

// Covers the auth branch of leg_connect_loop: the leg that is refused sets the shared session
// flag, and the other loops must return because of it. The handles are kept so that each loop's
// end can be awaited.
TEST_F(Session, AuthRejectedEndsTheSessionAndEveryLoop) {
  node::NodeScript script;
  script.reject_auth = true;
  node::TestNode n(script);
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  std::vector<rt::JoinHandle<void>> loops;
  for (uint32_t leg = 0; leg < 3; ++leg) {
    // With a 100 ms unit, leg 2 starts after 120 to 280 ms, so it may find the session already
    // over and return without dialling.
    loops.push_back(rt::spawn(leg_connect_loop(leg, leg_config(n, m, sid, leg), LegConnectTimings{100ms, 100ms})));
  }
  ASSERT_TRUE(eventually([&] { return m.is_session_over(); }));
  for (auto& l : loops) {
    rt::block_on([](rt::JoinHandle<void>& h) -> asio::awaitable<void> {
      auto j = h.join();
      auto r = co_await rt::timeout(3s, std::move(j));
      EXPECT_TRUE(r.has_value()) << "loop still running";
    }(l));
  }
  // By now the loops should have returned. The sleep spans three 100 ms pauses, long enough for a
  // loop that was still alive to dial again and raise the count.
  const uint64_t seen = n.connections();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(n.connections(), seen) << "no connection after the session ended";
}

// Calls run_leg without the connect loop around it, because the loop consumes the returned error
// and the test needs to read it. In both cases the leg must also be gone from the muxer
// afterwards.
TEST_F(Session, RunLegReportsHandshakeFailureAndCleanEnd) {
  {
    node::NodeScript script;
    // The node leaves the handshake unanswered, so the run ends by the client's own handshake
    // limit from fast_run and not by anything the peer sends.
    script.handshake.mode = node::HandshakeMode::Silent;
    node::TestNode n(script);
    Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("s"); }());
    TunnelError e = rt::block_on(run_leg(leg_config(n, m, "s", 2)));
    EXPECT_EQ(e.detail, "Timeout waiting for ChangeCipherSpec");
    EXPECT_EQ(leg_count(m), 0u);
    mark_session_over(m);
  }
  {
    node::TestNode n({});
    Muxer m = rt::block_on([]() -> asio::awaitable<Muxer> { co_return create_muxer("s2"); }());
    auto task = rt::spawn(run_leg(leg_config(n, m, "s2", 3)));
    ASSERT_TRUE(eventually([&] { return leg_count(m) == 1; }));
    mark_session_over(m);
    auto r = rt::block_on([](rt::JoinHandle<TunnelError>& h) -> asio::awaitable<std::optional<TunnelError>> {
      auto j = h.join();
      auto r = co_await rt::timeout(3s, std::move(j));
      // r is empty when the join took over 3 s; *r is empty when the task ended without a value.
      // Only a real TunnelError passes both checks.
      if (!r || !*r) co_return std::nullopt;
      co_return **r;
    }(task));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Движок остановлен");
    EXPECT_EQ(r->detail, "TCP-Leg-3 Engine stopped");
    EXPECT_EQ(leg_count(m), 0u);
  }
}

// The configs hold the address as text taken before the stop, so the legs can return only if the
// restarted node listens on the same port.
TEST_F(Session, LegsComeBackAfterTheNodeRestarts) {
  node::TestNode n({});
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  for (uint32_t leg = 0; leg < 2; ++leg) {
    rt::spawn_detached(leg_connect_loop(leg, leg_config(n, m, sid, leg), LegConnectTimings{50ms, 100ms}));
  }
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 2; }));
  n.stop();
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 0; }));
  std::this_thread::sleep_for(300ms);  // a few failed reconnects
  n.restart();
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 2; }, 5000ms));
  // Detached loops leave no handle to join. Marking the session over is what lets them return;
  // otherwise they would go on dialling while later tests run.
  mark_session_over(m);
}

// What the session emitted to the diagnostics channel, with arrival times.
class DiagRecord {
 public:
  // The first call builds the recorder and installs its sender, so events emitted earlier are not
  // recorded. Tests call size() before they start their legs, which both creates the recorder and
  // marks where their own events begin.
  static DiagRecord& get() {
    static DiagRecord* r = new DiagRecord;  // runtime threads may push while the process exits
    return *r;
  }
  struct Entry {
    DiagnosticsEvent event;
    std::chrono::steady_clock::time_point at;
  };
  // Copies the tail under the lock so callers can walk it while events keep arriving. Entries are
  // only appended, so an index from size() stays valid, and one past the end is clamped: from = 5
  // with 3 entries gives an empty vector.
  std::vector<Entry> since(size_t from) const {
    std::lock_guard lk(mu_);
    return std::vector<Entry>(entries_.begin() + static_cast<long>(std::min(from, entries_.size())), entries_.end());
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  DiagRecord() {
    auto [tx, rx] = rt::unbounded_channel<DiagnosticsEvent>();
    installed_ = install_diagnostics_sender(tx);
    // `self` and the receiver are parameters, not captures. Parameters move into the coroutine's
    // frame, while captures would die with the temporary lambda as soon as this statement ends,
    // long before the detached coroutine does.
    rt::spawn_detached([](DiagRecord* self, rt::UnboundedReceiver<DiagnosticsEvent> rx) -> asio::awaitable<void> {
      for (;;) {
        auto e = co_await rx.recv();
        if (!e) co_return;
        // Taken after the await and released at the end of the pass, so the mutex is not held
        // while the coroutine is suspended. The time stored is that of recording, somewhat later
        // than the emission.
        std::lock_guard lk(self->mu_);
        self->entries_.push_back({std::move(*e), std::chrono::steady_clock::now()});
      }
    }(this, std::move(rx)));
  }
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  bool installed_ = false;
};

// Log lines written after `from` (an offset into the captured log) holding `text`.
std::vector<std::string> log_lines_since(size_t from, const std::string& text) {
  // Works on one copy of the log, so lines added meanwhile are left for the next call; callers
  // poll it.
  const std::string all = legpair::captured_log();
  std::vector<std::string> out;
  size_t pos = std::min(from, all.size());
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    // A last line without its newline is still searched. Its end becomes the text's size, pos then
    // moves one past that, and the loop stops.
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}
// Legs of different tests carry the same ids and log the same texts. Taking a mark first keeps an
// earlier test's lines from satisfying a later search.
size_t log_mark() { return legpair::captured_log().size(); }

// When a captured line was logged (its timestamp, taken as it was written):
// unlike DiagRecord's arrival times, never later than what followed it.
std::chrono::microseconds logged_at(const std::string& line) {
  // Returns -1 when the key is missing or the stamp does not parse, a value no real stamp here
  // gives, so callers can test for a negative count.
  const size_t at = line.find(R"("timestamp":")");
  if (at == std::string::npos) return std::chrono::microseconds{-1};
  std::tm t{};
  int micros = 0;
  // 13 is the length of the key with its colon and the value's opening quote. Seven fields must
  // convert. The fraction is read as a plain integer, which is right for six digits: .000123 gives
  // 123 microseconds.
  if (std::sscanf(line.c_str() + at + 13, "%d-%d-%dT%d:%d:%d.%6dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min, &t.tm_sec, &micros) != 7)
    return std::chrono::microseconds{-1};
  // tm counts years from 1900 and months from 0, so month 3 is stored as 2. timegm then reads the
  // fields as UTC, whatever the machine's time zone.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return std::chrono::seconds{::timegm(&t)} + std::chrono::microseconds{micros};
}

// A session against a node: legs by their connect loops, the runtime loop
// fed by the test as the engine would.
class Rig {
 public:
  Rig(const node::TestNode& n, uint32_t legs, ClientRuntimeTimings rt_timings = {},
      LegRunTimings run_timings = fast_run())
      : Rig(n.address(), legs, rt_timings, run_timings) {}
  // Starts the leg loops and the runtime loop and returns without waiting for a connection. Tests
  // wait on legs() before they send, or the first command could meet a session with no leg.
  Rig(std::string address, uint32_t legs, ClientRuntimeTimings rt_timings = {}, LegRunTimings run_timings = fast_run())
      : sid_(new_session_id()) {
    m_ = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid_));
    for (uint32_t leg = 0; leg < legs; ++leg) {
      auto cfg = leg_config_at(address, m_, sid_, leg);
      cfg.timings = run_timings;
      loops_.push_back(rt::spawn(leg_connect_loop(leg, std::move(cfg), LegConnectTimings{50ms, 100ms})));
    }
    auto [ctx, crx] = rt::channel<EngineCommand>(16);
    auto [etx, erx] = rt::channel<EngineCommand>(16);
    cmd_tx_ = std::move(ctx);
    ev_rx_ = std::move(erx);
    loop_ = rt::spawn(client_runtime_loop(reg_, std::move(crx), m_, std::move(etx), false, rt_timings));
  }
  // Gives both stop signals before any wait: dropping the sender ends the runtime loop, and the
  // session flag ends the leg loops. Each join is limited to 3 s, so a stuck task slows the
  // teardown but does not hang it.
  ~Rig() {
    cmd_tx_ = rt::Sender<EngineCommand>();
    mark_session_over(m_);
    rt::block_on([](Rig* self) -> asio::awaitable<void> {
      auto j = self->loop_.join();
      (void)co_await rt::timeout(3s, std::move(j));
      for (auto& l : self->loops_) {
        auto lj = l.join();
        (void)co_await rt::timeout(3s, std::move(lj));
      }
    }(this));
  }

  Muxer& muxer() { return m_; }
  size_t legs() const { return leg_count(m_); }

  // Blocks the calling thread until the runtime takes the command, and for Data also until the
  // flow has a free permit. The ASSERTs inside leave only this function when they fail; the
  // calling test carries on with a recorded failure.
  void send(CommandKind k, uint64_t conn, Bytes payload = {}) {
    EngineCommand c;
    c.payload = std::move(payload);
    c.connection_id = conn;
    c.dst_ip = {10, 0, 0, 5};
    c.dst_port = 8080;
    c.kind = k;
    c.protocol = FlowProtocol::Tcp;
    // As the engine's flow task does: a TCP flow's Connect carries its upload
    // budget, and each Data takes one of its permits first.
    if (k == CommandKind::Connect) {
      // One semaphore is shared by the map and the command. The test takes permits from it here,
      // and the runtime side holds the same object through upload_budget, so permits it returns
      // become available to later sends.
      auto budget = std::make_shared<const rt::Semaphore>(kMaxPendingPayloads);
      budgets_[conn] = budget;
      c.upload_budget = std::move(budget);
    } else if (k == CommandKind::Data) {
      // A Data for a connection that had no Connect through this rig finds no budget and is sent
      // without a permit.
      if (auto b = budgets_.find(conn); b != budgets_.end()) {
        ASSERT_TRUE(rt::block_on([](std::shared_ptr<const rt::Semaphore> budget) -> asio::awaitable<bool> {
          auto acquiring = budget->acquire();
          auto permit = co_await std::move(acquiring);
          if (!permit) co_return false;
          // Keeps the permit spent after the local object is gone. If it were handed back at the
          // end of this coroutine, the budget would never fill and would not bound the uploads.
          permit->forget();
          co_return true;
        }(b->second)));
      }
    }
    ASSERT_TRUE(rt::block_on([](rt::Sender<EngineCommand>& tx, EngineCommand c) -> asio::awaitable<bool> {
      auto op = tx.send(std::move(c));
      auto r = co_await std::move(op);
      co_return r.has_value();
    }(cmd_tx_, std::move(c))));
  }
  void send(CommandKind k, uint64_t conn, std::string_view text) { send(k, conn, Bytes::copy_from(text)); }

  // nullopt means either that the limit passed or that the runtime loop closed its event channel.
  std::optional<EngineCommand> event(std::chrono::milliseconds limit = 3000ms) {
    return rt::block_on([](rt::Receiver<EngineCommand>& rx,
                           std::chrono::milliseconds limit) -> asio::awaitable<std::optional<EngineCommand>> {
      auto op = rx.recv();
      auto r = co_await rt::timeout(limit, std::move(op));
      if (!r) co_return std::nullopt;
      co_return *r;
    }(ev_rx_, limit));
  }
  // Downloaded bytes of `conn` until `want` bytes came, or nothing more in time.
  std::string download(uint64_t conn, size_t want) {
    // Events of other kinds or connections read here are dropped, so a later event() will not see
    // them. The 3 s limit applies to each event, not to the whole download, and the result can
    // exceed `want` because payloads are appended whole.
    std::string got;
    while (got.size() < want) {
      auto e = event();
      if (!e) break;
      if (e->kind == CommandKind::Data && e->connection_id == conn) got += testing::text(e->payload);
    }
    return got;
  }

 private:
  std::string sid_;
  Muxer m_;
  std::vector<rt::JoinHandle<void>> loops_;
  StreamRegistry reg_;
  rt::Sender<EngineCommand> cmd_tx_;
  std::map<uint64_t, std::shared_ptr<const rt::Semaphore>> budgets_;
  rt::Receiver<EngineCommand> ev_rx_;
  rt::JoinHandle<void> loop_;
};

// With a retry every 300 ms and a deadline at 1200 ms, CONNECTs fall at about 0, 300, 600 and 900
// ms, with a fifth possible at the edge. The silent row below accepts 3 to 5 for that reason.
ClientRuntimeTimings ack_timings() {
  ClientRuntimeTimings t;
  t.ack_wait = 100ms;
  t.open_deadline = 1200ms;
  t.retry_interval = 300ms;
  return t;
}

size_t count_type(const std::vector<node::SeenFrame>& fs, quvo::FrameType t) {
  size_t n = 0;
  for (const auto& f : fs) n += f.type == t;
  return n;
}

// The first lookup answers; every later one is silent. The leg's reconnect
// gives up at the resolution deadline with "DNS Lookup Timeout" as a failed
// reconnect (counted, logged, backed off), and asks again after the pause.
TEST_F(Session, ReconnectResolutionIsBoundedBySilentResolver) {
  (void)legpair::captured_log();
  node::TestNode n({});
  auto resolver = std::make_shared<qv::testing::FakeResolver>();
  // The second answer takes an hour, which is silence on the test's scale, and it is reused for
  // the lookups after it.
  resolver->script("node.test", {{net::IpList{asio::ip::make_address("127.0.0.1")}, 0ms},
                                 {net::IpList{asio::ip::make_address("127.0.0.1")}, std::chrono::hours(1)}});
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  auto cfg = leg_config_at("node.test:" + std::to_string(n.port()), m, sid, 4);
  cfg.resolver = resolver;
  cfg.timings.first_resolve = 300ms;
  const size_t mark = log_mark();
  const size_t diag_mark = DiagRecord::get().size();
  // Runs the leg without leg_connect_loop, so the LegReconnecting events found below come from the
  // retry rounds inside run_leg and not from the outer loop.
  auto task = rt::spawn(run_leg(std::move(cfg)));
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 1; }));
  // The legs are reset, as on an address change: the leg reconnects.
  reset_muxer(m);
  // Lookup 1 serves the first dial, 2 and 3 the two failing reconnect rounds. Once the fourth
  // begins, both failures have been logged, while a third cannot have timed out long before.
  ASSERT_TRUE(eventually([&] { return resolver->lookups("node.test") >= 4; }, 10s));
  const auto failed = log_lines_since(mark, "Reconnect failed for leg 4 (attempt 1/10): [INFRA_TIMEOUT] DNS Lookup Timeout");
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_FALSE(log_lines_since(mark, "Reconnect failed for leg 4 (attempt 2/10): [INFRA_TIMEOUT] DNS Lookup Timeout").empty());
  bool reconnecting = false;
  for (const auto& e : DiagRecord::get().since(diag_mark)) {
    if (auto* r = std::get_if<diag::LegReconnecting>(&e.event)) reconnecting |= r->leg_id == 4 && r->attempt == 1;
  }
  EXPECT_TRUE(reconnecting);
  EXPECT_EQ(leg_count(m), 0u);
  mark_session_over(m);
  auto r = rt::block_on([](rt::JoinHandle<TunnelError>& h) -> asio::awaitable<std::optional<TunnelError>> {
    auto j = h.join();
    // The run must notice the stop within 5 s although the lookup it may be waiting for would
    // answer only after an hour.
    auto r = co_await rt::timeout(5s, std::move(j));
    if (!r || !*r) co_return std::nullopt;
    co_return **r;
  }(task));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->detail, "TCP-Leg-4 Engine stopped");
}

// After a reconnect the datagram leg's hook gets the leg's address resolved
// again, not the endpoint the TCP connection reached.
TEST_F(Session, ReconnectHandsTheHookTheAddressResolvedAgain) {
  node::TestNode n({});
  auto resolver = std::make_shared<qv::testing::FakeResolver>();
  const auto one = net::IpList{asio::ip::make_address("127.0.0.1")};
  // The different address appears in the third answer alone. The first two serve the first dial
  // and the reconnect, so a hook call that carries it must have used a separate, later lookup.
  resolver->script("node.test", {{one, 0ms}, {one, 0ms}, {net::IpList{asio::ip::make_address("127.0.0.9")}, 0ms}});
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  auto cfg = leg_config_at("node.test:" + std::to_string(n.port()), m, sid, 2);
  cfg.resolver = resolver;
  std::mutex mu;
  std::vector<std::pair<asio::ip::tcp::endpoint, bool>> hooked;
  cfg.post_handshake = [&](const Muxer&, const crypto::SessionPrk&, const asio::ip::tcp::endpoint& ep, bool first) {
    // The hook runs inside the spawned run while the test thread polls the vector, so both sides
    // take mu.
    std::lock_guard lock(mu);
    hooked.emplace_back(ep, first);
  };
  auto task = rt::spawn(run_leg(std::move(cfg)));
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 1; }));
  reset_muxer(m);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return hooked.size() == 2;
  }, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(hooked[0].second);
    EXPECT_EQ(hooked[0].first.address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_FALSE(hooked[1].second);
    EXPECT_EQ(hooked[1].first, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.9"), n.port()));
  }
  // Exactly three: the first hook call was given the dialled address with no lookup of its own,
  // and only the reconnect asked a second time.
  EXPECT_EQ(resolver->lookups("node.test"), 3);
  mark_session_over(m);
  (void)rt::block_on([](rt::JoinHandle<TunnelError>& h) -> asio::awaitable<void> {
    auto j = h.join();
    (void)co_await rt::timeout(5s, std::move(j));
  }(task));
}

// A loopback address that does not answer: nothing listens there (the
// connect is refused), or a listener whose one-entry accept queue is already
// full (the kernel drops the SYN: the connect hangs until its limit).
class DeadAddress {
 public:
  enum class Kind { Refuses, Blackholes };
  // `port` has to be the node's own port, since the client dials every resolved address with the
  // one port from its config. EXPECT is used here because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  DeadAddress(Kind kind, uint16_t port) {
    if (kind == Kind::Refuses) {
      address_ = asio::ip::make_address("127.0.0.2");  // the node listens on 127.0.0.1 only
      return;
    }
    address_ = asio::ip::make_address("127.0.0.3");
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(0x7f000003);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nothing calls accept on this socket, so the filler's connection below keeps the queue full
    // for as long as the object lives.
    EXPECT_EQ(::listen(listener_, 0), 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~DeadAddress() {
    // In the Refuses case both descriptors are still -1 and there is nothing to close.
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  asio::ip::address address() const { return address_; }

 private:
  asio::ip::address address_;
  int listener_ = -1;
  int filler_ = -1;
};

// The node's name resolves to a dead address and then the node's own: a
// reconnect moves on to the second address in the same round, without a
// failed round or its back-off, well within one connect limit and one
// handshake of the dead address's cost.
TEST_F(Session, ReconnectMovesOnToTheNextResolvedAddress) {
  (void)legpair::captured_log();
  // Both kinds of dead address must lead to the same result; they differ in cost, as a refusal
  // comes back at once while the blackhole uses up the connect limit.
  for (const auto kind : {DeadAddress::Kind::Refuses, DeadAddress::Kind::Blackholes}) {
    const char* name = kind == DeadAddress::Kind::Refuses ? "refuses" : "blackholes";
    SCOPED_TRACE(name);
    node::TestNode n({});
    DeadAddress dead(kind, n.port());
    auto resolver = std::make_shared<qv::testing::FakeResolver>();
    const auto live = asio::ip::make_address("127.0.0.1");
    // The first dial reaches the node; every later lookup puts the dead address first.
    resolver->script("node.test", {{net::IpList{live}, 0ms}, {net::IpList{dead.address(), live}, 0ms}});
    const std::string sid = new_session_id();
    Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
    auto cfg = leg_config_at("node.test:" + std::to_string(n.port()), m, sid, 6);
    cfg.resolver = resolver;
    cfg.post_handshake = [](const Muxer&, const crypto::SessionPrk&, const asio::ip::tcp::endpoint&, bool) {};
    // Copied out because cfg is moved into the run on the next line and the time bound below still
    // needs the limits.
    const LegRunTimings t = cfg.timings;
    auto task = rt::spawn(run_leg(std::move(cfg)));
    ASSERT_TRUE(eventually([&] { return leg_count(m) == 1; }));
    const size_t mark = log_mark();
    const size_t diag_mark = DiagRecord::get().size();
    const auto reset_at = std::chrono::steady_clock::now();
    reset_muxer(m);
    // The dead address costs at most the connect limit; the live one a
    // connect and a handshake.
    const auto bound = t.connect + t.handshake.overall_timeout + 1000ms;
    // Polls for 10 s, well past the bound, so that a leg that came back late fails the time check
    // and one that stayed away fails this one.
    const bool back = eventually([&] { return !log_lines_since(mark, "Leg 6 reconnected successfully").empty(); }, 10s);
    EXPECT_TRUE(back) << "the leg did not come back through the second address";
    if (back) {
      EXPECT_LT(std::chrono::steady_clock::now() - reset_at, bound);
    }
    EXPECT_TRUE(eventually([&] { return leg_count(m) == 1; }, 1000ms));
    // A round logs this line once however many addresses it tries. A count of one therefore shows
    // that the live address was reached in the same round as the dead one.
    EXPECT_EQ(log_lines_since(mark, "Attempting reconnect to").size(), 1u) << "one reconnect round";
    EXPECT_TRUE(log_lines_since(mark, "Reconnect failed for leg 6").empty());
    for (const auto& e : DiagRecord::get().since(diag_mark)) {
      if (auto* r = std::get_if<diag::LegReconnecting>(&e.event)) {
        EXPECT_NE(r->leg_id, 6u) << "a failed round";
      }
    }
    mark_session_over(m);
    (void)rt::block_on([](rt::JoinHandle<TunnelError>& h) -> asio::awaitable<void> {
      auto j = h.join();
      (void)co_await rt::timeout(5s, std::move(j));
    }(task));
  }
}

// Each row scripts how an acknowledging node answers CONNECT, then gives the event the engine
// should see, the range of CONNECT frames, whether the client sends a Close, and the warnings that
// must be logged exactly once. at_connect matters to the Late row, where it is the number of the
// CONNECT that gets its answer.
TEST_F(Session, AcknowledgingPeerRows) {
  struct Row {
    const char* name;
    node::ConnectAnswer answer;
    uint32_t at_connect;
    CommandKind want;
    size_t min_connects, max_connects;
    bool client_close;
    std::vector<std::string> warnings;
  } rows[] = {
      // Answered at the third CONNECT: attempts 1 to 3, retries 2.
      {"late", node::ConnectAnswer::Late, 3, CommandKind::ConnectOpened, 3, 3, false, {}},
      {"rejected", node::ConnectAnswer::Err, 0, CommandKind::ConnectFailed, 1, 1, false,
       {"Peer explicitly rejected CONNECT"}},
      // A CONNECT every 300 ms up to the 1200 ms open deadline, then a Close.
      {"silent", node::ConnectAnswer::Never, 0, CommandKind::ConnectFailed, 3, 5, true,
       {"CONNECT open failed without an explicit rejection", "Peer did not confirm CONNECT before the open deadline"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    node::NodeScript script;
    script.announce_acks = true;
    script.connect_answer = r.answer;
    script.answer_at_connect = r.at_connect;
    node::TestNode n(script);
    const size_t mark = log_mark();
    Rig rig(n, 2, ack_timings());
    // Waits for the node's announcement as well as the legs. A Connect sent before it could be
    // handled as for a peer that does not acknowledge, and the rows would measure the wrong path.
    ASSERT_TRUE(eventually([&] { return rig.legs() == 2 && rig.muxer().acks_supported->load() == 1; }));
    rig.send(CommandKind::Connect, 1, "echo");
    auto e = rig.event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, r.want);
    EXPECT_EQ(e->connection_id, 1u);
    if (r.client_close) {
      ASSERT_TRUE(eventually([&] { return count_type(n.frames(1), quvo::FrameType::Close) == 1; }));
    }
    std::this_thread::sleep_for(100ms);  // anything the client still sends arrives
    const auto fs = n.frames(1);
    const size_t connects = count_type(fs, quvo::FrameType::Connect);
    EXPECT_GE(connects, r.min_connects);
    EXPECT_LE(connects, r.max_connects);
    EXPECT_EQ(count_type(fs, quvo::FrameType::Close), r.client_close ? 1u : 0u);
    if (r.client_close) {
      // Close being last also shows that no CONNECT retry slipped out after the client had given
      // up.
      EXPECT_EQ(fs.back().type, quvo::FrameType::Close);
    }
    // Retries follow the retry interval (arrival jitter allowed for).
    for (size_t i = 1; i < fs.size(); ++i) {
      if (fs[i].type == quvo::FrameType::Connect) {
        // Half the 300 ms retry interval: loose enough for frames that arrive unevenly, tight
        // enough to catch retries sent back to back.
        EXPECT_GE(fs[i].at - fs[i - 1].at, 150ms) << i;
      }
    }
    for (const auto& w : r.warnings) EXPECT_EQ(log_lines_since(mark, w).size(), 1u) << w;
    if (r.want == CommandKind::ConnectOpened) {
      rig.send(CommandKind::Data, 1, "after the acknowledgement");
      // 25 is the length of the text sent above, so download returns as soon as the echo is
      // complete.
      EXPECT_EQ(rig.download(1, 25), "after the acknowledgement");
    }
  }
}

// The engine ends a flow (FIN, then close) whose uploads are backed up behind withheld
// credit (pump held, upload queue full, payloads pending in the loop): once
// credit comes, every byte reaches the node and the Close follows the last.
TEST_F(Session, CloseAfterBackedUpUploadsKeepsEveryByte) {
  node::NodeScript script;
  script.credit = node::CreditMode::Withheld;
  // The first grant covers about four of the 1000-byte chunks sent below. The rest must wait on
  // the client's side, which is why fewer than 10 Data frames are expected before the release.
  script.withheld_grant = 4096;
  node::TestNode n(script);
  Rig rig(n, 2);
  // Stored by hand, this is the value the legacy test ends up with, so the Connect below is
  // treated as going to a peer without acknowledgements.
  rig.muxer().acks_supported->store(2);
  ASSERT_TRUE(eventually([&] { return rig.legs() == 2; }));
  rig.send(CommandKind::Connect, 1, "sink");
  auto e = rig.event();
  ASSERT_TRUE(e && e->kind == CommandKind::ConnectOpened);
  // The node's first grant has arrived: the gate is armed (the record alone
  // may exist before, with no window).
  ASSERT_TRUE(eventually([&] {
    // A record whose window is negative has had no grant yet. Uploading before the first grant
    // could slip past the gate, and nothing would back up.
    auto c = rig.muxer().credits->get(1);
    return c && (*c)->window.load() >= 0;
  }));
  legpair::Sha256 want;
  // Chunk i starts at pattern offset i * 1000, so the 70 chunks form one continuous run of 70,000
  // bytes. The digest is updated in sending order and would change if a chunk were lost, repeated
  // or swapped.
  for (uint32_t i = 0; i < 70; ++i) {
    Bytes chunk = legpair::pattern_bytes(1, i * 1000ull, 1000);
    want.update(chunk.span());
    rig.send(CommandKind::Data, 1, std::move(chunk));
  }
  // The application's FIN, then its close: a finished flow, not a reset.
  rig.send(CommandKind::Shutdown, 1);
  rig.send(CommandKind::Close, 1);
  std::this_thread::sleep_for(300ms);
  auto held = n.frames(1);
  EXPECT_EQ(count_type(held, quvo::FrameType::Close), 0u) << "Close waits behind the data";
  EXPECT_LT(count_type(held, quvo::FrameType::Data), 10u) << "the credit gate holds the pump";
  n.release_credit();
  ASSERT_TRUE(eventually([&] { return n.result(1) && n.result(1)->finished; }, 5000ms));
  const auto res = *n.result(1);
  EXPECT_EQ(res.bytes, 70'000u);
  EXPECT_EQ(res.digest, want.finish());
  const auto fs = n.frames(1);
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(fs.back().type, quvo::FrameType::Close);
  // Since Close was just shown to be the last frame, this sum over the Data frames is what arrived
  // ahead of it.
  uint64_t before_close = 0;
  for (const auto& f : fs) {
    if (f.type == quvo::FrameType::Data) before_close += f.payload.size();
  }
  EXPECT_EQ(before_close, 70'000u);
}

TEST_F(Session, MuteLegIsEvictedAndComesBack) {
  node::NodeScript script;
  script.mute_legs = {1};
  node::TestNode n(script);
  const size_t mark = log_mark();
  Rig rig(n, 2);
  ASSERT_TRUE(eventually([&] { return rig.legs() == 2; }));
  // The check gets a weak handle, so this detached task does not keep the session's muxer alive
  // once the rig is gone.
  rt::spawn_detached(leg_health_check_task(WeakMuxer(rig.muxer()), HealthCheckTimings{200ms, 45'000ms, 400ms}));
  ASSERT_TRUE(eventually([&] { return !log_lines_since(mark, "health_check_timeout").empty(); }, 5000ms));
  // The node answers again before the evicted leg returns; a leg still mute would be evicted anew
  // and the count of two might not hold.
  n.set_mute(1, false);
  const auto evicted = log_lines_since(mark, "TCP Leg Health Check FAIL/Timeout - Evicting");
  ASSERT_FALSE(evicted.empty());
  for (const auto& l : evicted) EXPECT_NE(l.find('1'), std::string::npos) << l;
  EXPECT_TRUE(log_lines_since(mark, "Leg 0 reconnected").empty()) << "the answering leg stays";
  ASSERT_TRUE(eventually([&] { return !log_lines_since(mark, "Leg 1 reconnected successfully").empty(); }, 5000ms));
  ASSERT_TRUE(eventually([&] { return rig.legs() == 2; }));
}

TEST_F(Session, AddressChangeResetsEveryLegOnceAndStreamsGoOn) {
  node::TestNode n({});
  const size_t mark = log_mark();
  Rig rig(n, 3);
  rig.muxer().acks_supported->store(2);
  ASSERT_TRUE(eventually([&] { return rig.legs() == 3; }, 5000ms));
  rig.send(CommandKind::Connect, 1, "echo");
  auto e = rig.event();
  ASSERT_TRUE(e && e->kind == CommandKind::ConnectOpened);
  rig.send(CommandKind::Data, 1, "before");
  ASSERT_EQ(rig.download(1, 6), "before");

  // Shared ownership, because the detached watcher keeps its copy of the probe and may call it
  // after this test has returned.
  auto moved = std::make_shared<std::atomic<bool>>(false);
  AddressProbe probe = [moved]() -> std::expected<asio::ip::address, std::string> {
    return asio::ip::make_address(moved->load() ? "10.0.0.2" : "10.0.0.1");
  };
  // Taken before the watcher starts, this token belongs to the present legs. It is cancelled when
  // they are reset, which gives the test a signal independent of the log.
  const auto gen0 = rig.muxer().current_leg_generation();
  rt::spawn_detached(network_change_watcher(WeakMuxer(rig.muxer()), probe, NetworkWatchTimings{20ms, 3000ms}));
  // Gives the watcher time to record the first address. If the switch came before its first probe,
  // it would see just the new address and no change.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(gen0.is_cancelled());
  moved->store(true);
  ASSERT_TRUE(eventually([&] { return gen0.is_cancelled(); }));
  EXPECT_NE(rig.muxer().network_reset_ms->load(), 0u);
  for (uint32_t leg = 0; leg < 3; ++leg) {
    ASSERT_TRUE(eventually(
        [&] { return !log_lines_since(mark, "Leg " + std::to_string(leg) + " reconnected successfully").empty(); },
        5000ms))
        << leg;
  }
  ASSERT_TRUE(eventually([&] { return rig.legs() == 3; }, 5000ms));
  std::this_thread::sleep_for(200ms);  // more ticks with the same new address
  const auto warned = log_lines_since(mark, "Network Change Detected");
  ASSERT_EQ(warned.size(), 1u);
  // The log redacts the addresses themselves.
  EXPECT_NE(warned[0].find("Network Change Detected: Some("), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("(gap None)"), std::string::npos) << warned[0];
  // No new Connect is sent: the stream opened before the reset has to carry on over the replaced
  // legs.
  rig.send(CommandKind::Data, 1, "after");
  EXPECT_EQ(rig.download(1, 5), "after");
}

TEST_F(Session, QuickDeathsBackOffInDoublingSteps) {
  node::NodeScript script;
  // 100 ms is well under the 1000 ms quick_death set below, so each run counts as a quick death
  // and the streak grows without a reset.
  script.drop_after = 100ms;  // every connection ends 100 ms after its auth
  node::TestNode n(script);
  const size_t mark = log_mark();
  LegRunTimings t = fast_run();
  t.quick_death = 1000ms;
  t.backoff_unit = 200ms;
  t.backoff_cap = 1000ms;
  Rig rig(n, 1, {}, t);
  const std::regex re("died (\\d+) time\\(s\\) in a row right after reconnect — backing off (\\d+) ms");
  ASSERT_TRUE(eventually([&] { return log_lines_since(mark, "right after reconnect").size() >= 3; }, 8000ms));
  const auto lines = log_lines_since(mark, "right after reconnect");
  // 2000-2999, 4000-4999, 8000-8999 ms at a tenth of the scale.
  const std::pair<int, int> want[] = {{200, 299}, {400, 499}, {800, 899}};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch mm;
    ASSERT_TRUE(std::regex_search(lines[i], mm, re)) << lines[i];
    // Group 1 is the length of the streak, group 2 the delay. The match refers into lines[i],
    // which outlives it.
    EXPECT_EQ(std::stoi(mm[1]), static_cast<int>(i + 1));
    const int ms = std::stoi(mm[2]);
    EXPECT_GE(ms, want[i].first) << lines[i];
    EXPECT_LE(ms, want[i].second) << lines[i];
  }
}

// The node as a separate program, so it can die for real.
class NodeProgram {
 public:
  // Port 0 lets the system choose; start() then stores the port the program reports.
  explicit NodeProgram(uint16_t port, std::string script = {}) { start(port, std::move(script)); }
  ~NodeProgram() { kill(); }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void signal(int sig) {
    // pid_ is -1 while no program runs, and ::kill with -1 would signal every process this user
    // may signal.
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // SIGKILL also ends a program stopped by SIGSTOP. Waiting for it reaps the child and makes sure
  // its sockets are closed before restart() uses the port again. Resetting pid_ turns a second
  // call, such as the destructor's, into a no-op.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void restart() {
    kill();
    // Passes the port reported the first time rather than 0, so the address already stored in the
    // legs' configs stays valid.
    start(port_, script_);
  }

 private:
  void start(uint16_t port, std::string script) {
    script_ = std::move(script);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe's write end, which is how its port gets back to
    // this process.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string port_text = std::to_string(port);
    // The pointers refer to port_text and script_, which must stay unchanged until posix_spawn
    // returns; the child works on its own copy.
    std::vector<char*> argv = {const_cast<char*>(QV_TEST_NODE_PATH), const_cast<char*>(port_text.c_str()),
                               const_cast<char*>(script_.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, QV_TEST_NODE_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    unsigned p = 0;
    // Blocks until the program prints its port, so the node is listening when start() returns. The
    // parent's write end is already closed, so a child that dies first gives end of file and a
    // failed ASSERT instead of a hang.
    ASSERT_EQ(std::fscanf(out, "listening %u", &p), 1);
    std::fclose(out);
    port_ = static_cast<uint16_t>(p);
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string script_;
};

ClientLegConfig program_leg(const NodeProgram& p, Muxer m, std::string sid, uint32_t leg, LegRunTimings t) {
  ClientLegConfig c = leg_config_at(p.address(), std::move(m), std::move(sid), leg);
  c.timings = t;
  return c;
}

// `kind` is an index into the DiagnosticsEvent variant: 2 is LegDisconnected and 3
// LegReconnecting. Other values are not supported, as std::get<3> throws on a different
// alternative. Reordering the variant would break this helper and its callers.
std::vector<DiagRecord::Entry> leg_events(size_t from, uint32_t leg, size_t kind) {
  std::vector<DiagRecord::Entry> out;
  for (auto& e : DiagRecord::get().since(from)) {
    if (e.event.index() != kind) continue;
    const uint32_t id = kind == 2 ? std::get<2>(e.event).leg_id : std::get<3>(e.event).leg_id;
    if (id == leg) out.push_back(std::move(e));
  }
  return out;
}

// Killed with idle legs, the legs see a clean end and their runs reconnect
// with growing back-offs; started again on its port, the legs come back and
// new streams work.
TEST_F(Session, KilledNodeProgramIdleLegsBackOffAndReturn) {
  NodeProgram node(0);
  const size_t diag0 = DiagRecord::get().size();
  const std::string sid = new_session_id();
  Muxer m = rt::block_on([](std::string s) -> asio::awaitable<Muxer> { co_return create_muxer(s); }(sid));
  LegRunTimings t = fast_run();
  t.backoff_unit = 200ms;
  t.backoff_cap = 1000ms;
  for (uint32_t leg = 0; leg < 2; ++leg) {
    rt::spawn_detached(leg_connect_loop(leg, program_leg(node, m, sid, leg, t), LegConnectTimings{50ms, 100ms}));
  }
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 2; }));
  // Bytes the node has not read yet (its auth texts) would make the kill a reset.
  std::this_thread::sleep_for(300ms);
  node.kill();
  // Four events are needed to measure three gaps. LegReconnecting number c is emitted when round c
  // has failed, ahead of its back-off.
  ASSERT_TRUE(eventually([&] { return leg_events(diag0, 0, 3).size() >= 4; }, 8000ms));
  const auto ev = leg_events(diag0, 0, 3);
  // Failed reconnect c waits 2000 << (c - 1) ms and more (a tenth here) before attempt c + 1.
  const std::chrono::milliseconds floor[] = {200ms, 400ms, 800ms};
  for (size_t c = 1; c <= 3; ++c) {
    EXPECT_EQ(std::get<3>(ev[c - 1].event).attempt, c);
    // The floors double with the 200 ms unit: 200, 400, 800. All lie under the 1000 ms cap, and
    // jitter can only lengthen a gap.
    EXPECT_GE(ev[c].at - ev[c - 1].at, floor[c - 1]) << c;
  }
  // leg_connect_loop emits LegDisconnected each time run_leg returns. None here means the run
  // handled the lost connection and its retries itself.
  EXPECT_TRUE(leg_events(diag0, 0, 2).empty()) << "a clean end is the run's own business";
  node.restart();
  ASSERT_TRUE(eventually([&] { return leg_count(m) == 2; }, 5000ms));

  StreamRegistry reg;
  auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(16);
  auto [ev_tx, ev_rx] = rt::channel<EngineCommand>(16);
  m.acks_supported->store(2);
  auto loop = rt::spawn(client_runtime_loop(reg, std::move(cmd_rx), m, std::move(ev_tx), false));
  EngineCommand c;
  c.payload = Bytes::copy_from(std::string_view("echo"));
  c.connection_id = 9;
  c.kind = CommandKind::Connect;
  auto opened = rt::block_on([](rt::Sender<EngineCommand>& tx, rt::Receiver<EngineCommand>& rx,
                                EngineCommand c) -> asio::awaitable<bool> {
    auto op = tx.send(std::move(c));
    co_await std::move(op);
    auto next = rx.recv();
    auto r = co_await rt::timeout(3s, std::move(next));
    // True only if an event came in time, the channel was still open, and the event says the
    // stream opened.
    co_return r && *r && (*r)->kind == CommandKind::ConnectOpened;
  }(cmd_tx, ev_rx, std::move(c)));
  EXPECT_TRUE(opened);
  cmd_tx = rt::Sender<EngineCommand>();
  rt::block_on([](rt::JoinHandle<void>& h) -> asio::awaitable<void> { co_await h.join(); }(loop));
  mark_session_over(m);
}

// Killed while stopped under upload (its receive buffers hold unread bytes,
// so the legs see a reset): the runs end with errors and the connect loop
// starts the leg again after every pause while the node is gone.
TEST_F(Session, KilledNodeProgramUnderTrafficRetriesEveryPause) {
  NodeProgram node(0);
  const size_t diag0 = DiagRecord::get().size();
  const size_t mark = log_mark();
  Rig rig(node.address(), 1);
  rig.muxer().acks_supported->store(2);
  ASSERT_TRUE(eventually([&] { return rig.legs() == 1; }));
  rig.send(CommandKind::Connect, 1, "sink");
  auto e = rig.event();
  ASSERT_TRUE(e && e->kind == CommandKind::ConnectOpened);
  // The stopped process reads nothing more, but the kernel still accepts bytes into its receive
  // buffer, so unread data is there when it is killed.
  node.signal(SIGSTOP);
  // Fewer than the upload queue and the pending bound hold: the loop never blocks.
  for (uint32_t i = 0; i < 90; ++i) rig.send(CommandKind::Data, 1, legpair::pattern_bytes(1, i * 16384ull, 16384));
  std::this_thread::sleep_for(200ms);
  node.kill();
  ASSERT_TRUE(eventually([&] { return leg_events(diag0, 0, 2).size() >= 3; }, 5000ms));
  const auto ev = leg_events(diag0, 0, 2);
  // This text marks a run ended by a stopped session; the first end must come from the lost
  // connection.
  EXPECT_EQ(std::get<2>(ev[0].event).reason.find("Engine stopped"), std::string::npos) << std::get<2>(ev[0].event).reason;
  // The pause is timed from the loop's own log lines: the recorder's arrival
  // times carry its scheduling delay, which can shorten a gap.
  const auto ends = log_lines_since(mark, "Leg 0 disconnected: ");
  ASSERT_GE(ends.size(), 3u);
  for (size_t i = 1; i < ends.size(); ++i) {
    // An unreadable stamp counts as -1 and would make the gap to the next line look huge, so it is
    // ruled out first.
    ASSERT_GE(logged_at(ends[i - 1]).count(), 0) << ends[i - 1];
    // The loop logs the end before it pauses, so two such lines are at least one 100 ms pause
    // apart, plus the failed run between them.
    EXPECT_GE(logged_at(ends[i]) - logged_at(ends[i - 1]), 100ms) << i;
  }
  EXPECT_GE(log_lines_since(mark, "Reconnecting in 2s...").size(), 3u);
  for (const auto& l : ends) EXPECT_NE(l.find(R"("level":"ERROR")"), std::string::npos) << l;
}

// A stop ends the legs on purpose: their end is news, not an error.
TEST_F(Session, LegsEndedByAStopAreNoError) {
  node::TestNode n({});
  Rig rig(n, 2);
  ASSERT_TRUE(eventually([&] { return rig.legs() == 2; }));
  // Taken before the stop, since the legs may log their end at once. The flag is set before the
  // runs return, which is what makes the loop choose the Info level.
  const size_t mark = log_mark();
  mark_session_over(rig.muxer());
  ASSERT_TRUE(eventually([&] { return log_lines_since(mark, " disconnected: ").size() == 2; }));
  for (const auto& l : log_lines_since(mark, " disconnected: ")) {
    EXPECT_NE(l.find(R"("level":"INFO")"), std::string::npos) << l;
  }
}

// Both delays start at 2000 << (n - 1) ms and stop at 10,000. They differ in jitter: below 1000 ms
// for a quick death at n = 2, below 2000 ms for a failed reconnect. At n = 9 the doubling is far
// past the cap.
TEST(LegBackoff, QuickDeathAndFailedReconnectTables) {
  const LegRunTimings t;  // production values
  struct Row {
    uint32_t n;
    uint64_t lo_q, hi_q, lo_r, hi_r;
  } rows[] = {{1, 2000, 2999, 2000, 2999}, {2, 4000, 4999, 4000, 5999}, {3, 8000, 8999, 8000, 10000},
              {4, 10000, 10000, 10000, 10000}, {9, 10000, 10000, 10000, 10000}};
  for (const auto& r : rows) {
    // 0 gives the low end and 999 the largest quick-death jitter. The two huge values make sure
    // that high bits do not push a delay out of its range.
    for (uint64_t rnd : {uint64_t{0}, uint64_t{999}, uint64_t{1} << 63, ~uint64_t{0}}) {
      const auto q = quick_death_delay(r.n, rnd, t).count();
      const auto c = reconnect_delay(r.n, rnd, t).count();
      EXPECT_GE(q, int64_t(r.lo_q)) << r.n;
      EXPECT_LE(q, int64_t(r.hi_q)) << r.n;
      EXPECT_GE(c, int64_t(r.lo_r)) << r.n;
      EXPECT_LE(c, int64_t(r.hi_r)) << r.n;
    }
  }
  EXPECT_EQ(quick_death_delay(2, 999, t).count(), 4999);
  EXPECT_EQ(reconnect_delay(2, 1999, t).count(), 5999);
  EXPECT_GE(stagger_factor(0), 0.6);
  // All ones shift down to 2^52 - 1, so r stays just under 1 and the factor under 1.4.
  EXPECT_LT(stagger_factor(~uint64_t{0}), 1.4);
}

}  // namespace
}  // namespace qv::net
