/*
 * Carries the engine's flows through the tunnel: one loop turns engine commands into streams and
 * frames, and anything that may wait on a single flow runs in a detached task. A CONNECT starts
 * two of them: one opens the stream and then pumps uploads, the other forwards downloads and
 * reports the flow's end. They meet in the shared registry, keyed by connection and stream id, and
 * order themselves through watches: CONNECT queued, open decided, pump finished. Closing depends
 * on that order, because a close task must know how the open ended before it drains or drops what
 * is queued.
 */
#include "core/net/connection/runtime/client.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/session_caps.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {

constexpr std::string_view kTarget = "quillvane_core::net::connection::runtime::client";
using Clock = std::chrono::steady_clock;
using quvo::FrameType;

bool is_connect(FrameType t) {
  return t == FrameType::Connect || t == FrameType::SecureConnect || t == FrameType::UdpConnect ||
         t == FrameType::SecureUdpConnect;
}

EngineCommand result_event(const StreamOpen& s, CommandKind kind) {
  EngineCommand e;
  e.connection_id = s.connection_id;
  e.dst_ip = s.dst_ip;
  e.dst_port = s.dst_port;
  e.kind = kind;
  e.protocol = FlowProtocol::Tcp;
  return e;
}

// TCP streams only; a closed event queue loses the event.
asio::awaitable<void> report(StreamOpen& s, CommandKind kind) {
  if (s.is_udp) co_return;
  // Named: g++ 12 destroys temporaries inside co_await twice.
  EngineCommand e = result_event(s, kind);
  auto sending = s.events.send(std::move(e));
  co_await std::move(sending);
}

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

enum class Outcome : uint8_t { Opened, Failed, Cancelled };

// 1 is an accepted open, and 2 and 3 are failures, 3 being the peer's explicit rejection. Anything
// else counts as cancelled, including 0 (no answer yet), which gets here only when the wait ended
// early.
Outcome outcome_of_result(uint8_t r) {
  if (r == 1) return Outcome::Opened;
  if (r == 2 || r == 3) return Outcome::Failed;
  return Outcome::Cancelled;
}

// Runs until the upload channel has no sender left and is drained, so close tasks end it by
// dropping their sender. It also ends when a TCP chunk cannot be sent within its budget or the
// stream is cancelled while it pauses.
asio::awaitable<void> upload_pump(StreamOpen& s, const ClientRuntimeTimings& t) {
  for (;;) {
    std::optional<Bytes> chunk = co_await s.uploads.recv();
    if (!chunk) co_return;
    if (s.is_udp) {
      // A datagram gets one attempt; its send result is not looked at and the next one follows.
      quvo::OutboundFrame f{s.stream_id, FrameType::UdpData, std::move(*chunk)};
      auto sending = send_to_network(s.muxer, std::move(f));
      co_await std::move(sending);
      continue;
    }
    // The budget starts afresh for each chunk. It is checked only after a failed send, so a chunk
    // gets at least one attempt even with a budget of zero.
    const auto deadline = Clock::now() + t.pause_budget;
    for (;;) {
      // The frame gets a copy of the chunk, because a failed send consumes the frame and the next
      // attempt needs the same bytes.
      quvo::OutboundFrame f{s.stream_id, FrameType::Data, *chunk};
      auto sending = send_to_network(s.muxer, std::move(f));
      auto sent = co_await std::move(sending);
      if (sent) break;
      bool give_up = Clock::now() >= deadline;
      if (!give_up) {
        auto cancelled = s.stream_token.cancelled();
      auto pause = rt::sleep_for(t.pause_retry);
      // The biased order makes a cancellation win over a pause that ends at the same moment, so a
      // closed stream is not retried.
      auto w = co_await rt::select(rt::Biased, std::move(cancelled), std::move(pause));
        give_up = w.index() == 0;
      }
      if (give_up) {
        QV_WARN(kTarget, "Upload stream pause budget exceeded — no leg recovered, dropping stream",
                {"global_stream_id", s.stream_id});
        close_stream(s.muxer, s.stream_id);
        co_return;
      }
    }
  }
}

}  // namespace

std::expected<FrameType, std::string_view> command_frame(FlowProtocol protocol, CommandKind kind,
                                                        bool strong_privacy) {
  // These kinds travel only from this runtime to the engine; no frame stands for them.
  if (kind == CommandKind::ConnectOpened || kind == CommandKind::ConnectFailed || kind == CommandKind::Reset) {
    return std::unexpected(kLocalResultEvent);
  }
  switch (protocol) {
    case FlowProtocol::Tcp:
      switch (kind) {
        case CommandKind::Connect: return strong_privacy ? FrameType::SecureConnect : FrameType::Connect;
        case CommandKind::Data: return FrameType::Data;
        // The loop handles Shutdown itself before it asks for a frame, because a FIN must first
        // wait for the queued uploads.
        case CommandKind::Close:
        case CommandKind::Shutdown: return FrameType::Close;
        default: return FrameType::Credit;
      }
    case FlowProtocol::Udp:
      switch (kind) {
        case CommandKind::Connect: return strong_privacy ? FrameType::SecureUdpConnect : FrameType::UdpConnect;
        case CommandKind::Data: return FrameType::UdpData;
        case CommandKind::Close:
        case CommandKind::Shutdown: return FrameType::Close;
        default: return std::unexpected(kUdpNoCredit);
      }
    case FlowProtocol::Icmp:
      // An ICMP flow can be closed but neither opened nor fed, so its other commands yield an
      // error that the loop skips.
      if (kind == CommandKind::Close) return FrameType::Close;
      return std::unexpected(kIcmpUnsupported);
  }
  return std::unexpected(kIcmpUnsupported);
}

Bytes connect_target(const EngineCommand& cmd) {
  if (!cmd.payload.empty()) return cmd.payload;
  return Bytes::copy_from(fmt::format("{}.{}.{}.{}:{}", cmd.dst_ip[0], cmd.dst_ip[1], cmd.dst_ip[2], cmd.dst_ip[3],
                                      cmd.dst_port));
}

// Owns the stream's opening and afterwards its upload. Each way out settles open_done, since the
// collector and the close tasks wait on it. The engine is told the result first: the collector
// sends its Close only after open_done, so ConnectOpened or ConnectFailed always precedes that
// Close.
asio::awaitable<void> open_stream_connect(StreamOpen s, ClientRuntimeTimings t) {
  const char* protocol = s.is_udp ? "udp" : "tcp";
  // 1. Queue the CONNECT.
  {
    auto sending = send_frame_with_timeout(s.muxer, s.payload, s.stream_id, s.frame_type);
    auto cancelled = s.stream_token.cancelled();
    auto r = co_await rt::select(
        rt::Biased, std::move(cancelled),
        rt::drop_if_lost("the stream was closed: a CONNECT queued meanwhile is answered by its Close",
                         std::move(sending)));
    // Cancelled means the stream was already closed by someone else, so unlike the two failures
    // below this path does not close it again.
    if (r.index() == 0) {
      co_await report(s, CommandKind::ConnectFailed);
      s.open_done.send(OpenState::NotOpened);
      co_return;
    }
    const TimedSendOutcome& out = std::get<1>(r);
    if (std::holds_alternative<SendTimedOut>(out)) {
      QV_WARN(kTarget, "Timed out waiting to queue CONNECT on a tunnel leg", {"global_stream_id", s.stream_id},
              {"timeout_ms", 5000});
      co_await report(s, CommandKind::ConnectFailed);
      s.open_done.send(OpenState::NotOpened);
      close_stream(s.muxer, s.stream_id);
      co_return;
    }
    if (auto* err = std::get_if<TunnelError>(&out)) {
      QV_WARN(kTarget, "CONNECT could not be queued on a tunnel leg", {"global_stream_id", s.stream_id},
              {"error", err->display()});
      co_await report(s, CommandKind::ConnectFailed);
      s.open_done.send(OpenState::NotOpened);
      close_stream(s.muxer, s.stream_id);
      co_return;
    }
  }
  // 2.
  s.connect_queued.send(true);
  const auto queued_at = Clock::now();
  uint32_t attempt = 1;
  QV_DEBUG(kTarget, "CONNECT queued; waiting for remote open result", {"global_stream_id", s.stream_id},
           {"attempt", attempt}, {"protocol", protocol});

  // 3. Does the peer acknowledge CONNECTs?
  enum class Peer : uint8_t { Supported, Legacy, Closed } peer = Peer::Legacy;
  // The flag belongs to the muxer and is shared by its streams: 0 is undecided, 1 means the peer
  // acknowledges, 2 that it was found not to. Only an undecided flag costs a wait.
  const uint8_t flag = s.muxer.acks_supported->load();
  if (flag == 1) {
    peer = Peer::Supported;
  } else if (flag == 0) {
    const auto ack_deadline = Clock::now() + t.ack_wait;
    for (;;) {
      if (s.muxer.acks_supported->load() == 1) {
        peer = Peer::Supported;
        break;
      }
      if (Clock::now() >= ack_deadline) {
        uint8_t expected = 0;
        // Written only if the flag is still 0, so a support notice arriving at this moment is not
        // overwritten. Once it is 2, later streams skip the wait.
        s.muxer.acks_supported->compare_exchange_strong(expected, 2);
        peer = Peer::Legacy;
        break;
      }
      auto cancelled = s.stream_token.cancelled();
      // The flag is a plain atomic that wakes nobody, hence the polling.
      auto poll = rt::sleep_for(t.flag_poll);
      auto w = co_await rt::select(rt::Random, std::move(cancelled), std::move(poll));
      if (w.index() == 0) {
        peer = Peer::Closed;
        break;
      }
    }
  }

  // This start value is the result for a legacy peer: no answer is expected, so the open is
  // assumed to have worked after one CONNECT.
  Outcome outcome = Outcome::Opened;
  if (peer == Peer::Closed) {
    outcome = outcome_of_result(s.open_result.get());
  } else if (peer == Peer::Supported) {
    const auto open_deadline = Clock::now() + t.open_deadline;
    for (;;) {
      // The result is read before the deadline is checked, so an answer that arrives just in time
      // still counts.
      const uint8_t r = s.open_result.get();
      if (r != 0) {
        outcome = outcome_of_result(r);
        break;
      }
      const auto now = Clock::now();
      if (now >= open_deadline) {
        outcome = Outcome::Failed;
        break;
      }
      // The cast rounds down, so the extra millisecond makes the timer end past the deadline
      // instead of just before it: 300.7 ms left becomes 301. With less than 1 ms left it would
      // otherwise sleep for zero and spin.
      const auto left = std::chrono::duration_cast<rt::Millis>(open_deadline - now) + rt::Millis(1);
      auto cancelled = s.stream_token.cancelled();
      auto changed = s.open_result.changed();
      auto retry_timer = rt::sleep_for(std::min(t.retry_interval, left));
      auto w = co_await rt::select(rt::Biased, std::move(cancelled), std::move(changed), std::move(retry_timer));
      // A false from changed() means the result's sender is gone. As with a cancellation, the last
      // stored value decides, so an answer that came just before is still honoured.
      if (w.index() == 0 || (w.index() == 1 && !std::get<1>(w))) {
        outcome = outcome_of_result(s.open_result.get());
        break;
      }
      if (w.index() == 1) continue;
      if (Clock::now() >= open_deadline) continue;  // the deadline check above ends it
      ++attempt;
      QV_DEBUG(kTarget, "Retrying CONNECT while awaiting open result", {"global_stream_id", s.stream_id},
               {"attempt", attempt}, {"elapsed_ms", ms_since(queued_at)});
      // The same payload goes out again under the same stream id. How this send ends does not
      // settle the open: a failed retry is only logged, and the answer, the deadline or a
      // cancellation ends the loop.
      auto retrying = send_frame_with_timeout(s.muxer, s.payload, s.stream_id, s.frame_type);
      auto retry = co_await std::move(retrying);
      if (std::holds_alternative<std::monostate>(retry)) {
        QV_DEBUG(kTarget, "CONNECT retry accepted by muxer", {"global_stream_id", s.stream_id}, {"attempt", attempt});
      } else if (auto* err = std::get_if<TunnelError>(&retry)) {
        QV_WARN(kTarget, "CONNECT retry failed", {"global_stream_id", s.stream_id}, {"attempt", attempt},
                {"error", err->display()});
      } else {
        QV_WARN(kTarget, "CONNECT retry timed out before queue admission", {"global_stream_id", s.stream_id},
                {"attempt", attempt}, {"timeout_ms", 5000});
      }
    }
  }

  // 7. Log the outcome.
  const uint8_t last = s.open_result.get();
  const int64_t elapsed = ms_since(queued_at);
  const uint32_t retries = attempt > 0 ? attempt - 1 : 0;
  switch (outcome) {
    case Outcome::Opened:
      if (last == 1) {
        QV_DEBUG(kTarget, "Peer acknowledged CONNECT open", {"global_stream_id", s.stream_id}, {"elapsed_ms", elapsed},
                 {"retries", retries});
      } else {
        QV_DEBUG(kTarget, "Legacy peer has no CONNECT acknowledgement; preserving single-send behavior",
                 {"global_stream_id", s.stream_id}, {"elapsed_ms", elapsed});
      }
      break;
    case Outcome::Failed:
      if (last == 3) {
        QV_WARN(kTarget, "Peer explicitly rejected CONNECT", {"global_stream_id", s.stream_id},
                {"elapsed_ms", elapsed}, {"retries", retries});
      } else {
        QV_WARN(kTarget, "CONNECT open failed without an explicit rejection", {"global_stream_id", s.stream_id},
                {"elapsed_ms", elapsed}, {"retries", retries});
      }
      break;
    case Outcome::Cancelled:
      QV_DEBUG(kTarget, "CONNECT open wait cancelled", {"global_stream_id", s.stream_id}, {"elapsed_ms", elapsed},
               {"retries", retries});
      break;
  }

  // 8. Act on it.
  if (outcome == Outcome::Failed) {
    // After an explicit rejection the peer has nothing to close. In the other failures it may have
    // opened the stream, or may still do so, and the Close tells it to let go.
    if (last != 3) {
      QV_WARN(kTarget, "Peer did not confirm CONNECT before the open deadline", {"global_stream_id", s.stream_id});
      auto closing = send_frame_with_timeout(s.muxer, Bytes(), s.stream_id, FrameType::Close);
      co_await std::move(closing);
    }
    close_stream(s.muxer, s.stream_id);
    co_await report(s, CommandKind::ConnectFailed);
    s.open_done.send(OpenState::NotOpened);
    co_return;
  }
  if (outcome == Outcome::Cancelled) {
    co_await report(s, CommandKind::ConnectFailed);
    s.open_done.send(OpenState::NotOpened);
    co_return;
  }
  co_await report(s, CommandKind::ConnectOpened);
  // Must come before the pump starts. The close tasks wait for this state before they hand over
  // their bytes and drop their sender, while the pump waits for just that drop; in the other order
  // both would wait forever.
  s.open_done.send(OpenState::Opened);
  co_await upload_pump(s, t);
  // Sent however the pump ended, also after it gave up, so a task waiting for the drain is always
  // released.
  s.pump_done.send(true);
}

// Collects what the collector needs to judge the stream's end, taken while the stream is still
// registered because its entry may be gone by then. The session is held weakly, so a long-lived
// flow does not keep it alive. If the stream is not found, inbound stays empty and the end does
// not count as a finished download.
StreamEndWatch watch_stream_end(const Muxer& m, uint32_t stream_id) {
  StreamEndWatch w;
  w.session = m.state;
  w.session_stop = m.session_stop;
  if (auto b = m.streams->with_shared(stream_id, [](const StreamEntry& e) { return e.backlog; })) w.inbound = *b;
  w.far_abort = std::make_unique<FarAbortWatch>(m, stream_id);
  return w;
}

asio::awaitable<void> stream_registry_gc(rt::WatchReceiver<OpenState> open_done, rt::Receiver<Bytes> downloads,
                                         StreamRegistry reg, rt::Sender<EngineCommand> events, uint32_t stream_id,
                                         rt::CancellationToken stream_token, StreamEndWatch end) {
  for (;;) {
    std::optional<Bytes> chunk = co_await downloads.recv();
    if (!chunk) break;
    auto flow = reg.stream_flows->get(stream_id);
    // The flow is gone once the engine has closed it. Its remaining downloads are still drained,
    // but dropped, until the channel ends.
    if (!flow) continue;
    EngineCommand e;
    e.payload = std::move(*chunk);
    e.connection_id = flow->connection_id;
    e.dst_ip = flow->dst_ip;
    e.dst_port = flow->dst_port;
    e.kind = CommandKind::Data;
    e.protocol = flow->protocol == FlowProtocol::Udp ? FlowProtocol::Udp : FlowProtocol::Tcp;
    auto sending = events.send(std::move(e));
    co_await std::move(sending);
  }
  // The peer's Close ends the downloads with the stream still registered;
  // a stream cut here (its legs died, its upload gave up, the session
  // ended) was cancelled first, and what it carried upward may be lost.
  bool cut = stream_token.is_cancelled() || end.session_stop.is_cancelled();
  const auto opened = co_await open_done.wait_for([](OpenState s) { return s != OpenState::Pending; });
  // An opener that vanished without a result gives no value here, which counts as not opened.
  const bool was_opened = opened && *opened == OpenState::Opened;
  if (auto flow = reg.stream_flows->get(stream_id); flow && flow->protocol == FlowProtocol::Tcp && was_opened &&
                                                    !cut && end.inbound && inbound_finished(*end.inbound)) {
    // The peer finished sending, nothing more: the application gets its FIN
    // after the downloaded bytes, and what it uploads still goes out until
    // its own end (the engine's Close), or until the stream is dropped: by
    // the peer, or cut here (a positioned cut, a requeue that lost its bytes,
    // an upload that gave up).
    EngineCommand fin;
    fin.connection_id = flow->connection_id;
    fin.dst_ip = flow->dst_ip;
    fin.dst_port = flow->dst_port;
    fin.protocol = flow->protocol;
    fin.kind = CommandKind::Shutdown;
    auto telling = events.send(std::move(fin));
    co_await std::move(telling);
    auto released = flow->released.cancelled();
    auto aborted = end.far_abort->aborted().cancelled();
    auto stopped = end.session_stop.cancelled();
    auto w = co_await rt::select(rt::Biased, std::move(released), std::move(aborted), std::move(stopped));
    // The engine's own close won: close_flow has already taken the registry entries and started
    // the closing task, so nothing is left to do.
    if (w.index() == 0) co_return;
    cut = true;
    if (auto state = end.session.lock()) close_stream(muxer_handle(std::move(state), nullptr), stream_id);
  }
  // Taking the entry out decides who cleans up. If close_flow was first, nothing comes back and
  // the engine hears no second end from here.
  auto flow = reg.stream_flows->remove(stream_id);
  if (!flow) co_return;
  // Over in both directions: no close path of the engine's will release it
  // (a UDP flow, or one whose open never finished).
  if (auto state = end.session.lock()) close_stream(muxer_handle(std::move(state), nullptr), stream_id);
  reg.stream_ids->remove(flow->connection_id);
  // A flow that was half-closed has no handle here, as the Shutdown moved it to its task; then
  // only the cut can show that uploads were lost.
  auto up = reg.upload_senders->remove(flow->connection_id);
  reg.queued_signals->remove(flow->connection_id);
  EngineCommand e;
  e.connection_id = flow->connection_id;
  e.dst_ip = flow->dst_ip;
  e.dst_port = flow->dst_port;
  e.protocol = flow->protocol;
  // Upload bytes still queued for a stream that is gone will never be sent;
  // the application must not take its connection's end for a clean one.
  if (flow->protocol == FlowProtocol::Tcp && ((up && up->tx.len() > 0) || (cut && was_opened))) {
    // The Reset goes out ahead of the Close. For instance, a TCP stream that dies with three
    // chunks still queued yields Reset and then Close, while one with an empty queue and no cut
    // yields Close only.
    EngineCommand lost = e;
    lost.kind = CommandKind::Reset;
    auto telling = events.send(std::move(lost));
    co_await std::move(telling);
  }
  e.kind = CommandKind::Close;
  auto sending = events.send(std::move(e));
  co_await std::move(sending);
  QV_DEBUG(kTarget, "🧹 Garbage Collector: Cleaned up dead registry stream", {"global_stream_id", stream_id});
}

asio::awaitable<void> credit_send_task(Bytes payload, std::optional<rt::WatchReceiver<bool>> connect_queued, Muxer m,
                                       uint32_t stream_id) {
  // No signal in the registry means the flow has already ended, so its credit is dropped.
  if (!connect_queued) co_return;
  auto v = co_await connect_queued->wait_for([](bool b) { return b; });
  if (!v) co_return;
  quvo::OutboundFrame f{stream_id, FrameType::Credit, std::move(payload)};
  auto sending = send_to_network(std::move(m), std::move(f));
  co_await std::move(sending);
}

// Ends a stream toward the peer in the way its state calls for. After a FIN it waits for the
// half-close; an open still pending is cut short; an opened flow that was not reset is drained
// first; a reset one drops its queue and says so. All paths finish with an empty Close. A FIN has
// already moved the upload handle away, so half_closed and upload are normally not both set.
asio::awaitable<void> close_stream_task(Muxer m, uint32_t stream_id, std::deque<Bytes> pending,
                                        std::optional<UploadHandle> upload,
                                        std::optional<rt::WatchReceiver<bool>> half_closed, bool aborted,
                                        std::optional<rt::WatchReceiver<OpenState>> half_open) {
  if (half_closed && half_open && half_open->get() == OpenState::Pending) {
    // The application's FIN and then its close, both while the CONNECT
    // waits: the open ends now (its half-close then sends nothing), and one
    // Close is all the peer needs, unless the node's answer won the race.
    close_stream(m, stream_id);
    auto ended = co_await half_open->wait_for([](OpenState s) { return s != OpenState::Pending; });
    // With the open failed, the half-close sends no Close of its own, so there is nothing to wait
    // for.
    if (!ended || *ended != OpenState::Opened) half_closed.reset();
  }
  if (half_closed) {
    // The first Close (end of the upload) goes out before this one.
    co_await half_closed->wait_for([](bool b) { return b; });
  } else if (upload) {
    if (upload->open_state.get() == OpenState::Pending) {
      // Closed while the CONNECT waits: the open ends now instead of running
      // its retries to the deadline, and nothing queued for it is sent.
      pending.clear();
      upload->tx = rt::Sender<Bytes>();
      close_stream(m, stream_id);
      auto ended = co_await upload->open_state.wait_for([](OpenState s) { return s != OpenState::Pending; });
      // Unless the node's answer won the race, the one Close is all it needs.
      if (!ended || *ended != OpenState::Opened) aborted = false;
    } else if (upload->open_state.get() == OpenState::Opened && !aborted) {
      for (auto& p : pending) {
        auto op = upload->tx.send(std::move(p));
        auto sent = co_await std::move(op);
        // A failed send means the pump has ended and takes no more; the rest is dropped.
        if (!sent) break;
      }
      pending.clear();
      upload->tx = rt::Sender<Bytes>();  // the pump ends once it has sent what is queued
      co_await upload->pump_done.wait_for([](bool b) { return b; });
    } else if (upload->open_state.get() != OpenState::Opened) {
      aborted = false;  // never opened: the one Close is all the peer needs
    }
  }
  if (aborted) {
    // The application's connection was reset: the target must not take what
    // it got for the whole upload. Nothing more is sent for the stream.
    pending.clear();
    if (upload) upload->tx = rt::Sender<Bytes>();
    close_stream(m, stream_id);
    // The reset is a Close frame with a text in its payload, and the empty Close below still
    // follows it. The stream is closed locally first, so the pump stops before the reset goes out.
    quvo::OutboundFrame reset{stream_id, FrameType::Close, Bytes::copy_from(kStreamResetText)};
    auto resetting = send_to_network(m, std::move(reset));
    co_await std::move(resetting);
  }
  quvo::OutboundFrame close{stream_id, FrameType::Close, Bytes()};
  auto sending = send_to_network(m, std::move(close));
  co_await std::move(sending);
  // Several paths above have already closed the stream, so this relies on close_stream accepting
  // an id that is gone.
  close_stream(m, stream_id);
}

// Carries the application's FIN: first the bytes the loop still held, then whatever the pump has
// queued, then one Close, while downloads go on. If the open failed, no Close is sent.
asio::awaitable<void> half_close_task(Muxer m, uint32_t stream_id, std::deque<Bytes> pending,
                                      std::optional<UploadHandle> upload, rt::WatchSender<bool> done) {
  if (upload) {
    auto opened = co_await upload->open_state.wait_for([](OpenState s) { return s != OpenState::Pending; });
    if (opened && *opened == OpenState::Opened) {
      for (auto& p : pending) {
        auto op = upload->tx.send(std::move(p));
        auto sent = co_await std::move(op);
        if (!sent) break;
      }
      pending.clear();
      // Dropping the sender is what lets the pump finish; without it the wait below would not end
      // while the stream lives.
      upload->tx = rt::Sender<Bytes>();
      co_await upload->pump_done.wait_for([](bool b) { return b; });
      quvo::OutboundFrame close{stream_id, FrameType::Close, Bytes()};
      auto sending = send_to_network(m, std::move(close));
      co_await std::move(sending);
    }
  }
  // Reached on all paths, with or without a Close, because the flow's final close may be waiting
  // for it.
  done.send(true);
}

namespace {

// One event toward the engine without holding the runtime loop.
asio::awaitable<void> send_event(rt::Sender<EngineCommand> events, EngineCommand e) {
  auto sending = events.send(std::move(e));
  co_await std::move(sending);
}

}  // namespace

asio::awaitable<void> client_runtime_loop(StreamRegistry reg, rt::Receiver<EngineCommand> commands, Muxer m,
                                          rt::Sender<EngineCommand> events, bool strong_privacy,
                                          ClientRuntimeTimings t) {
  // The session's legs offer what this client knows from their next
  // handshake on (the legs start beside this loop, each offers on connecting).
  m.caps->offered.fetch_or(kClientSessionCaps, std::memory_order_relaxed);
  // Payloads that found their upload channel full, oldest first. While a flow has an entry here,
  // new payloads go behind it, which keeps its bytes in order.
  std::unordered_map<uint64_t, std::deque<Bytes>> pending_uploads;
  // Flows whose upload direction is closed; their Close waits for that one,
  // unless their CONNECT still waits.
  struct HalfClosing {
    rt::WatchReceiver<bool> done;
    std::optional<rt::WatchReceiver<OpenState>> open_state;
  };
  std::unordered_map<uint64_t, HalfClosing> half_closing;
  // Flows already told that their upload bytes were dropped.
  std::unordered_set<uint64_t> lost_reported;
  // TCP flows' upload budgets (see EngineCommand::upload_budget).
  std::unordered_map<uint64_t, rt::Semaphore> budgets;
  const size_t stream_cap = global_network_config().stream_queue_capacity;
  // The flow handed over bytes that cannot be sent: its application must hear
  // of it (once).
  auto report_lost = [&](uint64_t conn) {
    // The insert doubles as the check: a connection already in the set has been told and gets no
    // second Reset.
    if (!lost_reported.insert(conn).second) return;
    EngineCommand e;
    e.connection_id = conn;
    e.kind = CommandKind::Reset;
    e.protocol = FlowProtocol::Tcp;
    // Spawned, since a full event queue would otherwise stall the loop and with it all other
    // flows.
    rt::spawn_detached(send_event(events, std::move(e)));
  };
  // `n` of the flow's payloads left the loop's hands.
  auto give_back = [&](uint64_t conn, size_t n) {
    if (n == 0) return;
    // One permit stands for one payload. Flows without a budget are skipped, and so are those
    // already closed, so permits must be given back before close_flow erases the entry.
    if (auto b = budgets.find(conn); b != budgets.end()) b->second.add_permits(n);
  };
  // The flow's end as the engine tells it (Close), or a TCP flow the loop
  // refuses (`refused`: reset, its upload is cut).
  auto close_flow = [&](uint64_t conn, FlowProtocol protocol, bool refused) {
    // The engine's Close ends the connection id's use, so a later flow with that id can be
    // reported again. A refused flow keeps its mark: the engine may still send data for it, which
    // must not cause another Reset.
    if (!refused) lost_reported.erase(conn);
    if (auto b = budgets.find(conn); b != budgets.end()) {
      b->second.close();  // a task waiting for room hears that the flow is gone
      budgets.erase(b);
    }
    std::optional<HalfClosing> half;
    if (auto hit = half_closing.find(conn); hit != half_closing.end()) {
      half = std::move(hit->second);
      half_closing.erase(hit);
    }
    std::deque<Bytes> pending;
    if (auto pit = pending_uploads.find(conn); pit != pending_uploads.end()) {
      pending = std::move(pit->second);
      pending_uploads.erase(pit);
    }
    // Gone already when the far side closed the stream first.
    auto id = reg.stream_ids->remove(conn);
    // The collector removed the id first and reports the end itself, so no close task is needed.
    if (!id) return;
    // Wakes a collector that is waiting after the peer's FIN, so it leaves without reporting an
    // end the engine asked for.
    if (auto flow = reg.stream_flows->remove(*id)) flow->released.cancel();
    auto up = reg.upload_senders->remove(conn);
    reg.queued_signals->remove(conn);
    // A TCP flow that ends without its application's FIN carried first is
    // gone in both directions, cut.
    const bool aborted = protocol == FlowProtocol::Tcp && (!half || refused);
    std::optional<rt::WatchReceiver<bool>> half_done;
    std::optional<rt::WatchReceiver<OpenState>> half_open;
    // A refused flow passes no half-close on, so its task sends the reset at once instead of
    // waiting for the upload to finish.
    if (half && !refused) {
      half_done = std::move(half->done);
      half_open = std::move(half->open_state);
    }
    rt::spawn_detached(close_stream_task(m, *id, std::move(pending), std::move(up), std::move(half_done), aborted,
                                         std::move(half_open)));
  };
  for (;;) {
    // 1. Flush.
    for (auto it = pending_uploads.begin(); it != pending_uploads.end();) {
      auto up = reg.upload_senders->get(it->first);
      auto& q = it->second;
      // The collector has removed the handle, so the stream is gone and these payloads have
      // nowhere to go.
      if (!up) {
        report_lost(it->first);
        give_back(it->first, q.size());
        it = pending_uploads.erase(it);
        continue;
      }
      while (!q.empty()) {
        auto r = up->tx.try_send(std::move(q.front()));
        if (r) {
          q.pop_front();
          give_back(it->first, 1);
          continue;
        }
        if (r.error().kind == rt::TrySendError::Full) {
          // A refused send hands the payload back inside the error. Putting it back at the front
          // keeps the order for the next round.
          q.front() = std::move(r.error().value);
        } else {
          // The channel is closed, so the whole queue is given up. The count still includes the
          // front element, whose payload was just moved out.
          give_back(it->first, q.size());
          q.clear();
          report_lost(it->first);
        }
        break;
      }
      it = q.empty() ? pending_uploads.erase(it) : std::next(it);
    }
    // 2. Wait.
    std::optional<EngineCommand> cmd;
    // A channel that gains room does not wake the loop, so while payloads are held back it looks
    // again at least every flush_tick. With none held back it just waits for commands.
    if (!pending_uploads.empty()) {
      auto next = commands.recv();
      auto tick = rt::sleep_for(t.flush_tick);
      auto w = co_await rt::select(rt::Random, std::move(next), std::move(tick));
      if (w.index() == 1) continue;
      cmd = std::move(std::get<0>(w));
    } else {
      cmd = co_await commands.recv();
    }
    // 3.
    if (!cmd) co_return;
    const uint64_t conn = cmd->connection_id;
    if (cmd->kind == CommandKind::Shutdown) {
      // The application's FIN: the upload direction ends after its bytes.
      if (cmd->protocol != FlowProtocol::Tcp || half_closing.count(conn)) continue;
      auto id = reg.stream_ids->get(conn);
      if (!id) continue;
      std::deque<Bytes> pending;
      if (auto pit = pending_uploads.find(conn); pit != pending_uploads.end()) {
        pending = std::move(pit->second);
        pending_uploads.erase(pit);
        // The payloads move to the half-close task, so the loop no longer counts them against the
        // flow's budget.
        give_back(conn, pending.size());
      }
      // With the handle removed, data arriving after the FIN finds no sender and is reported as
      // lost instead of being sent behind the Close.
      auto up = reg.upload_senders->remove(conn);
      auto [done_tx, done_rx] = rt::watch<bool>(false);
      std::optional<rt::WatchReceiver<OpenState>> open_state;
      if (up) open_state = up->open_state;
      half_closing.emplace(conn, HalfClosing{std::move(done_rx), std::move(open_state)});
      rt::spawn_detached(half_close_task(m, *id, std::move(pending), std::move(up), std::move(done_tx)));
      continue;
    }
    // 4.
    auto ft = command_frame(cmd->protocol, cmd->kind, strong_privacy);
    // A command with no frame, such as credit for a UDP flow, is skipped without an answer to the
    // engine.
    if (!ft) continue;

    if (is_connect(*ft)) {
      if (cmd->upload_budget) {
        // The connection id is being used again: closing the old budget releases tasks still
        // waiting on it before the new one replaces it.
        if (auto old = budgets.find(conn); old != budgets.end()) old->second.close();
        budgets.insert_or_assign(conn, *cmd->upload_budget);
      }
      const uint32_t id = allocate_stream_id(m);
      // The registry entries, the channels and the result slot are all in place before the opener
      // is spawned, so an early answer or download finds where it belongs.
      reg.stream_ids->insert_or_assign(conn, id);
      reg.stream_flows->insert_or_assign(id, FlowInfo{conn, cmd->dst_ip, cmd->dst_port, cmd->protocol, {}});
      auto [down_tx, down_rx] = rt::channel<Bytes>(stream_cap);
      rt::CancellationToken token = register_stream(m, id, std::move(down_tx));
      auto [done_tx, done_rx] = rt::watch<OpenState>(OpenState::Pending);
      rt::spawn_detached(
          stream_registry_gc(done_rx, std::move(down_rx), reg, events, id, token, watch_stream_end(m, id)));
      // The upload queue holds at least 32 payloads: a configured 8 becomes 32, while 256 stays
      // 256.
      auto [up_tx, up_rx] = rt::channel<Bytes>(std::max<size_t>(stream_cap, 32));
      auto [pump_tx, pump_rx] = rt::watch<bool>(false);
      reg.upload_senders->insert_or_assign(conn, UploadHandle{up_tx, done_rx, pump_rx});
      auto [queued_tx, queued_rx] = rt::watch<bool>(false);
      reg.queued_signals->insert_or_assign(conn, queued_rx);
      auto [result_tx, result_rx] = rt::watch<uint8_t>(0);
      // The muxer's table holds the sending end under the stream id, and the opener waits on the
      // receiving end for the peer's answer.
      m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(result_tx)));
      StreamOpen so{connect_target(*cmd),
                    *ft,
                    std::move(result_rx),
                    conn,
                    std::move(token),
                    m,
                    events,
                    std::move(done_tx),
                    std::move(queued_tx),
                    std::move(pump_tx),
                    std::move(up_rx),
                    id,
                    cmd->dst_ip,
                    cmd->dst_port,
                    cmd->protocol == FlowProtocol::Udp};
      rt::spawn_detached(open_stream_connect(std::move(so), t));
      continue;
    }
    if (*ft == FrameType::Data || *ft == FrameType::UdpData) {
      auto up = reg.upload_senders->get(conn);
      if (!up) {
        // The payload is dropped here, yet its permit has to return, or the flow's budget would
        // shrink with each loss.
        give_back(conn, 1);
        // The stream is gone: a TCP flow's bytes would vanish after the
        // application was told they arrived.
        if (cmd->protocol == FlowProtocol::Tcp) report_lost(conn);
        continue;
      }
      auto pit = pending_uploads.find(conn);
      // Sending straight to the channel while older payloads wait would let this one overtake
      // them.
      if (pit != pending_uploads.end()) {
        pit->second.push_back(std::move(cmd->payload));
      } else {
        auto r = up->tx.try_send(std::move(cmd->payload));
        if (r) {
          give_back(conn, 1);
        } else if (r.error().kind == rt::TrySendError::Full) {
          pit = pending_uploads.emplace(conn, std::deque<Bytes>{}).first;
          pit->second.push_back(std::move(r.error().value));
        } else {
          give_back(conn, 1);
        }
      }
      // Never a wait here: one flow's full stream must not hold the others'
      // commands, nor this flow's own Close.
      if (pit != pending_uploads.end() && pit->second.size() > kMaxPendingPayloads) {
        if (cmd->protocol == FlowProtocol::Udp) {
          // A datagram may be lost; the newest ones are kept.
          pit->second.pop_front();
          give_back(conn, 1);
        } else {
          QV_WARN(kTarget, "Upload backlog over its bound without an upload budget; resetting the flow",
                  {"connection_id", conn}, {"pending", static_cast<uint64_t>(pit->second.size())});
          // Has to come before close_flow, which erases both the budget and the queue that pit
          // points to.
          give_back(conn, pit->second.size());
          report_lost(conn);
          close_flow(conn, cmd->protocol, true);
        }
      }
      continue;
    }
    if (*ft == FrameType::Close) {
      close_flow(conn, cmd->protocol, false);
      continue;
    }
    // Credit.
    auto id = reg.stream_ids->get(conn);
    if (!id) continue;
    // Spawned because the CONNECT may still be waiting for a place on a leg, and the credit must
    // not go out before it.
    rt::spawn_detached(credit_send_task(std::move(cmd->payload), reg.queued_signals->get(conn), m, *id));
  }
}

}  // namespace qv::net
