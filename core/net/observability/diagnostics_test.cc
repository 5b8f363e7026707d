/*
 * Pins the exact JSON text of events and snapshots, the one-second rule of both limiters, and the
 * life of the process-wide event channel. The JSON tests compare whole strings, so a renamed key,
 * a changed order or added whitespace fails them. The limiter tests pass in their own times and
 * storage and therefore need no real clock. The channel test changes state that lasts for the rest
 * of the process and relies on finding the slot empty.
 */
#include <gtest/gtest.h>

#include "base/rt/test_util.h"
#include "core/net/observability/diagnostics.h"

namespace qv::net {
namespace {

// One row for each alternative of the variant, which checks the kind table and the field branches
// together. The quotes inside the "eof" reason show that free text is escaped.
TEST(DiagnosticsJsonTest, EventForms) {
  struct Case {
    DiagnosticsEvent e;
    std::string_view json;
  } cases[] = {
      {diag::UploadFailed{3, "data channel closed"}, R"({"kind":"upload_failed","stream_id":3,"reason":"data channel closed"})"},
      {diag::DownloadBackpressure{5, 9}, R"({"kind":"download_backpressure","stream_id":5,"queued_tasks":9})"},
      {diag::LegDisconnected{1, 40, "eof \"x\""}, R"({"kind":"leg_disconnected","leg_id":1,"rtt_ms":40,"reason":"eof \"x\""})"},
      {diag::LegReconnecting{2, 7}, R"({"kind":"leg_reconnecting","leg_id":2,"attempt":7})"},
      {diag::StreamClosedWithError{9, 10, 20, "boom"},
       R"({"kind":"stream_closed_with_error","stream_id":9,"up_bytes":10,"down_bytes":20,"error":"boom"})"},
      {diag::ControlChannelFull{11, "Cover"}, R"({"kind":"control_channel_full","stream_id":11,"frame_type":"Cover"})"},
      {diag::TunnelWriteStuck{4, 13}, R"({"kind":"tunnel_write_stuck","leg_id":4,"stream_id":13})"},
      {diag::Heartbeat{}, R"({"kind":"heartbeat"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.e), c.json);
}

// The numbers within a struct print differently from each other, so two swapped fields would show
// up. The fractions are exact in binary, which keeps their printed form short: 0.0625 is 1/16.
TEST(DiagnosticsJsonTest, SnapshotForm) {
  DiagnosticsSnapshot s;
  s.timestamp_ms = 1700000000123;
  s.trigger = diag::LegReconnecting{0, 1};
  // These initialisers are positional, so reordering the struct's fields changes which value lands
  // where.
  s.engine = EngineMetrics{1.5, 0.25, 0.0, 2.0, 10, 20, 1, 2, 3, 4};
  s.tunnel.global_min_rtt_ms = 250;
  s.tunnel.active_legs.push_back(LegMetrics{0, 42, 0.5, 1.0, 0.0625, 15, 16, "sess-1"});
  s.tunnel.total_streams = 3;
  s.tunnel.session_count = 1;
  s.sockets.push_back(SocketMetrics{7, "established", 1, 2, 3, 4, 5, true, 6, 8});
  s.error_totals = ErrorTotals{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(
      to_json(s),
      R"({"timestamp_ms":1700000000123,"trigger":{"kind":"leg_reconnecting","leg_id":0,"attempt":1},)"
      R"("engine":{"rx_total_mb":1.5,"tx_total_mb":0.25,"rx_speed_mb_s":0.0,"tx_speed_mb_s":2.0,"rx_packets":10,)"
      R"("tx_packets":20,"device_rx_queue_depth":1,"device_tx_queue_depth":2,"tun_tx_channel_free":3,"tun_rx_channel_free":4},)"
      R"("tunnel":{"global_min_rtt_ms":250,"active_legs":[{"leg_id":0,"rtt_ms":42,"tx_mb":0.5,"rx_mb":1.0,)"
      R"("congestion_factor":0.0625,"data_channel_free":15,"data_channel_capacity":16,"session_id":"sess-1"}],)"
      R"("total_streams":3,"session_count":1},)"
      R"("sockets":[{"stream_id":7,"state":"established","send_queue_bytes":1,"send_capacity_bytes":2,)"
      R"("recv_queue_bytes":3,"recv_capacity_bytes":4,"pending_chunk_bytes":5,"tx_congested":true,)"
      R"("total_up_bytes":6,"total_down_bytes":8}],)"
      R"("error_totals":{"upload_fails":1,"download_backpressure_events":2,"leg_disconnects":3,)"
      R"("control_channel_full_drops":4,"tunnel_write_stalls":5,"stream_errors":6,"leg_death_requeued":7,"leg_death_lost":8}})");
}

TEST(DiagnosticsJsonTest, EmptyArrays) {
  DiagnosticsSnapshot s;
  EXPECT_EQ(to_json(s.tunnel), R"({"global_min_rtt_ms":0,"active_legs":[],"total_streams":0,"session_count":0})");
  EXPECT_NE(to_json(s).find(R"("sockets":[])"), std::string::npos);
}

// Times are picked on both sides of the 1000 ms limit.
TEST(DiagnosticsLimiterTest, OncePerSecond) {
  std::atomic<uint64_t> last{0};
  EXPECT_TRUE(full_report_due_at(5000, last));
  EXPECT_FALSE(full_report_due_at(5999, last));  // 999 ms later
  // The refused call at 5999 left 5000 stored; had it moved the time, this call would be only 1 ms
  // later and fail.
  EXPECT_TRUE(full_report_due_at(6000, last));   // 1000 ms after the first
  // The call before stored 6000, so the difference is 0 and the same millisecond cannot report
  // twice.
  EXPECT_FALSE(full_report_due_at(6000, last));
  std::atomic<uint64_t> fresh{0};
  EXPECT_TRUE(full_report_due_at(0, fresh));  // stored as 1, not as "never"
  EXPECT_EQ(fresh.load(), 1u);

  SnapshotLimiter per_kind;
  EXPECT_TRUE(per_kind.allow(diag::Heartbeat{}, 10'000));
  EXPECT_FALSE(per_kind.allow(diag::Heartbeat{}, 10'999));
  EXPECT_TRUE(per_kind.allow(diag::LegReconnecting{}, 10'999));  // other kinds have their own clock
  // Counted from the accepted call at 10'000, not from the refused one at 10'999.
  EXPECT_TRUE(per_kind.allow(diag::Heartbeat{}, 11'000));
}

// The slot is process-wide and set once, so its whole life is one test.
TEST(DiagnosticsChannelTest, DropsBeforeInstallDeliversAfter) {
  // No channel exists yet, so this event must be lost and not kept for later; the empty second
  // try_recv below confirms it.
  emit_diagnostics_event(diag::UploadFailed{1, "before"});
  auto [tx, rx] = rt::unbounded_channel<DiagnosticsEvent>();
  // Succeeds only if nothing else in this process has installed a sender before.
  ASSERT_TRUE(install_diagnostics_sender(tx));
  auto [tx2, rx2] = rt::unbounded_channel<DiagnosticsEvent>();
  EXPECT_FALSE(install_diagnostics_sender(tx2));  // a later session's sender is not taken
  // Drops the local sender, so the delivery below depends on the one held in the slot.
  tx = {};
  emit_diagnostics_event(diag::UploadFailed{2, "after"});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(to_json(*got), R"({"kind":"upload_failed","stream_id":2,"reason":"after"})");
  EXPECT_FALSE(rx.try_recv());
  // The refused sender's queue got nothing, so events still go to the first channel.
  EXPECT_FALSE(rx2.try_recv());

  // With the receiver gone, events are dropped without a wait or a failure.
  rx = {};
  emit_diagnostics_event(diag::LegDisconnected{1, 2, std::string(64, 'x')});
  // The slot stays filled after its receiver is gone, so this reports an installed sender and not
  // a live listener.
  EXPECT_TRUE(diagnostics_channel_installed());
}

}  // namespace
}  // namespace qv::net
