#include "core/net/mesh/pumps.h"

#include <string>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/stream_end.h"
#include "core/net/mesh/mixing.h"

namespace qv::mesh {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

std::string flow_key(std::string_view prefix, const net::Muxer& m, uint32_t id) {
  return std::string(prefix) + (m.session_id ? *m.session_id : std::string()) + ":" + std::to_string(id);
}

Bytes credit_payload(uint32_t v) {
  std::vector<uint8_t> b{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v)};
  return Bytes(std::move(b));
}

// One direction between two tunnel streams.
asio::awaitable<void> relay_direction(MeshNodeState& s, rt::Receiver<Bytes>& from, net::Muxer to, uint32_t to_id,
                                      rt::CancellationToken upstream, bool datagram, bool mixing,
                                      StreamCreditTracker* credit, bool from_upstream) {
  rt::Semaphore quota(kMixFlowInFlight);
  for (;;) {
    auto next = from.recv();
    auto stop = upstream.cancelled();
    auto r = co_await rt::select(rt::Random, std::move(stop), std::move(next));
    if (r.index() == 0) co_return;
    auto& payload = std::get<1>(r);
    if (!payload) {
      if (from_upstream) upstream.cancel();
      co_return;
    }
    const size_t len = payload->size();
    auto relaying = relay_frame_to_stream(s, std::move(*payload), to, to_id, upstream, datagram, mixing, &quota);
    const bool keep = co_await std::move(relaying);
    if (!keep) co_return;
    if (credit) account_relayed_bytes(*credit, len);
  }
}

asio::awaitable<bool> submit_exit_upload(MeshNodeState& s, Bytes payload, const UpstreamStream& up,
                                         const rt::Sender<Bytes>& delivery, bool datagram,
                                         const rt::Semaphore& quota) {
  MixPacket p{flow_key("exit-up:", up.muxer, up.stream_id), std::move(payload), MixTarget(delivery), datagram,
              up.token};
  auto submitting = rt::drop_if_lost("the stream stopped: the mixer drops a packet whose token is cancelled",
                                     submit_to_mixer(s, std::move(p), &quota));
  auto stop = up.token.cancelled();
  auto r = co_await rt::select(rt::Random, std::move(stop), std::move(submitting));
  co_return r.index() == 1 && std::get<1>(r);
}

// Where the two directions of one exit meet: each direction's end is its
// own, and the exit ends once both have finished.
struct ExitEnds {
  std::atomic<int> finished{0};
  rt::CancellationToken both;
  void finish_one() {
    if (finished.fetch_add(1, std::memory_order_acq_rel) == 1) both.cancel();
  }
};

// What an exit direction waits for once it has finished: the other one, or
// the far end dropping the stream. True: both finished.
asio::awaitable<bool> wait_other_direction(ExitEnds& ends, const net::FarAbortWatch& far) {
  ends.finish_one();
  auto w = co_await rt::select(rt::Biased, ends.both.cancelled(), far.aborted().cancelled());
  co_return w.index() == 0;
}

// Where uploads come from: the upstream queue, or the mixer's delivery
// queue. nullopt: the queue ended, or `stop` went (`stopped`).
asio::awaitable<std::optional<Bytes>> next_upload(rt::Receiver<Bytes>& from, const rt::CancellationToken& stop,
                                                  bool& stopped) {
  auto next = from.recv();
  auto stopping = stop.cancelled();
  auto r = co_await rt::select(rt::Biased, std::move(next), std::move(stopping));
  stopped = r.index() == 1;
  if (stopped) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Upload writers: true once their queue has ended, false when stopped or
// when the target's side failed.
asio::awaitable<bool> tcp_upload(tcp::socket& sock, rt::Receiver<Bytes>& from, rt::CancellationToken stop) {
  for (;;) {
    bool stopped = false;
    auto taking = next_upload(from, stop, stopped);
    std::optional<Bytes> payload = co_await std::move(taking);
    if (!payload) co_return !stopped;
    std::error_code ec;
    co_await asio::async_write(sock, asio::buffer(payload->data(), payload->size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
}

asio::awaitable<bool> udp_upload(udp::socket& sock, rt::Receiver<Bytes>& from, rt::CancellationToken stop) {
  for (;;) {
    bool stopped = false;
    auto taking = next_upload(from, stop, stopped);
    std::optional<Bytes> payload = co_await std::move(taking);
    if (!payload) co_return !stopped;
    std::error_code ec;
    co_await sock.async_send(asio::buffer(payload->data(), payload->size()),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
}

// b1 of the privacy upload: upstream payloads into the mixer. True once the
// upstream finished sending and both directions have finished; the
// delivery queue ends for the writer when the mixer has handed over the last
// of them.
asio::awaitable<bool> exit_upload_to_mixer(MeshNodeState& s, UpstreamStream& up, rt::Sender<Bytes> delivery,
                                           bool datagram, rt::CancellationToken stream_token,
                                           const net::InboundEnd& inbound_end, const net::FarAbortWatch& far,
                                           ExitEnds& ends) {
  rt::Semaphore quota(kMixFlowInFlight);
  for (;;) {
    bool stopped = false;
    auto taking = next_upload(up.inbound, stream_token, stopped);
    std::optional<Bytes> payload = co_await std::move(taking);
    if (!payload) {
      if (stopped || !inbound_end.finished()) co_return false;
      delivery = rt::Sender<Bytes>();
      auto w = co_await rt::select(rt::Biased, ends.both.cancelled(), far.aborted().cancelled());
      co_return w.index() == 0;
    }
    auto submitting = submit_exit_upload(s, std::move(*payload), up, delivery, datagram, quota);
    if (!co_await std::move(submitting)) co_return false;
  }
}

// Tunnel to target. The upstream's finished end reaches a TCP target as a
// FIN while its answer goes on; a UDP flow has no half-close and ends with
// it. `inbound_end` is none when the uploads come through the mixer, whose
// feeder judges the upstream's end.
template <typename Socket>
asio::awaitable<bool> exit_upload_side(Socket& sock, rt::Receiver<Bytes>& from, rt::CancellationToken stop,
                                       asio::awaitable<bool> (*upload)(Socket&, rt::Receiver<Bytes>&,
                                                                       rt::CancellationToken),
                                       const net::InboundEnd* inbound_end, const net::FarAbortWatch& far,
                                       ExitEnds& ends, bool datagram) {
  auto uploading = upload(sock, from, stop);
  if (!co_await std::move(uploading)) co_return false;
  if (inbound_end && !inbound_end->finished()) co_return false;
  if (datagram) co_return true;
  std::error_code ignored;
  sock.shutdown(Socket::shutdown_send, ignored);
  auto waiting = wait_other_direction(ends, far);
  co_return co_await std::move(waiting);
}

// Target to tunnel. The target's FIN goes upstream as the stream's finished
// Close at once, while the upload goes on.
asio::awaitable<bool> exit_tcp_download_pump(MeshNodeState& s, tcp::socket& sock, UpstreamStream& up, bool mixing,
                                             const net::FarAbortWatch& far, ExitEnds& ends) {
  std::vector<uint8_t> buf(kExitTcpReadSize);
  rt::Semaphore quota(kMixFlowInFlight);
  for (;;) {
    std::error_code ec;
    const size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (up.token.is_cancelled()) co_return false;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      auto closing = net::send_frame(up.muxer, Bytes(), up.stream_id, quvo::FrameType::Close);
      (void)co_await std::move(closing);
      auto waiting = wait_other_direction(ends, far);
      co_return co_await std::move(waiting);
    }
    if (ec) co_return false;
    Bytes chunk = Bytes::copy_from(std::span<const uint8_t>(buf.data(), n));
    auto relaying =
        relay_frame_to_stream(s, std::move(chunk), up.muxer, up.stream_id, up.token, false, mixing, &quota);
    if (!co_await std::move(relaying)) co_return false;
  }
}

asio::awaitable<bool> exit_udp_download_pump(MeshNodeState& s, udp::socket& sock, UpstreamStream& up, bool mixing,
                                             const net::FarAbortWatch&, ExitEnds&) {
  std::vector<uint8_t> buf(kExitUdpBuffer);
  rt::Semaphore quota(kMixFlowInFlight);
  for (;;) {
    std::error_code ec;
    const size_t n = co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || up.token.is_cancelled()) co_return false;
    Bytes datagram = Bytes::copy_from(std::span<const uint8_t>(buf.data(), n));
    auto relaying =
        relay_frame_to_stream(s, std::move(datagram), up.muxer, up.stream_id, up.token, true, mixing, &quota);
    if (!co_await std::move(relaying)) co_return false;
  }
}

void reset_socket(tcp::socket& sock) {
  std::error_code ignored;
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
}
void reset_socket(udp::socket&) {}

// The TCP and UDP exits differ only in how they read and write the socket.
// Each direction carries its own end: the exit ends when both have finished,
// or at the first abort, which reaches a TCP target as a reset and, when it
// came from the target's side, the upstream as a reset Close.
template <typename Socket>
asio::awaitable<void> exit_pump(
    MeshNodeState& s, UpstreamStream& up, Socket sock, uint8_t privacy_mode, bool datagram,
    asio::awaitable<bool> (*upload)(Socket&, rt::Receiver<Bytes>&, rt::CancellationToken),
    asio::awaitable<bool> (*download_pump)(MeshNodeState&, Socket&, UpstreamStream&, bool, const net::FarAbortWatch&,
                                           ExitEnds&)) {
  // The stream's own token goes with a cut, and also when the closing grace
  // after the upstream's finished end runs out; only the first is an end of
  // the exit. The exit's own token stops what it relays.
  const rt::CancellationToken stream_token = up.token;
  up.token = rt::CancellationToken();
  const net::InboundEnd inbound_end(up.muxer, up.stream_id);
  const net::FarAbortWatch far(up.muxer, up.stream_id);
  ExitEnds ends;
  const bool mixing = privacy_mode == 1;
  std::optional<MixRegistrationHandle> reg;
  if (mixing) {
    auto r = register_mix_flow(s, up.muxer);
    reg.emplace(co_await std::move(r));
  }
  bool finished = false;
  constexpr rt::LossReason kEnds = "the other direction aborted: the exit ends with it";
  auto download = download_pump(s, sock, up, mixing, far, ends);
  if (mixing) {
    auto [tx, rx] = rt::channel<Bytes>(kExitUploadQueue);
    auto to_mixer = exit_upload_to_mixer(s, up, std::move(tx), datagram, stream_token, inbound_end, far, ends);
    auto writing = exit_upload_side(sock, rx, up.token, upload, nullptr, far, ends, datagram);
    auto all = rt::select(rt::Random, rt::drop_if_lost(kEnds, std::move(to_mixer)),
                          rt::drop_if_lost(kEnds, std::move(writing)), rt::drop_if_lost(kEnds, std::move(download)));
    auto r = co_await std::move(all);
    finished = std::visit([](bool b) { return b; }, r);
  } else {
    auto writing = exit_upload_side(sock, up.inbound, stream_token, upload, &inbound_end, far, ends, datagram);
    auto all = rt::select(rt::Random, rt::drop_if_lost(kEnds, std::move(writing)),
                          rt::drop_if_lost(kEnds, std::move(download)));
    auto r = co_await std::move(all);
    finished = std::visit([](bool b) { return b; }, r);
  }
  up.token.cancel();
  if (!finished) {
    reset_socket(sock);
    if (!datagram && !stream_token.is_cancelled() && !far.aborted().is_cancelled()) {
      auto resetting = net::send_frame(up.muxer, Bytes::copy_from(net::kStreamResetText), up.stream_id,
                                       quvo::FrameType::Close);
      (void)co_await std::move(resetting);
    }
  }
  std::error_code ignored;
  sock.close(ignored);
}

}  // namespace

StreamCreditTracker reserve_stream_window(const net::Muxer& m, uint32_t stream_id) {
  // The tuner counts the stream and its first megabyte in the window budget.
  StreamCreditTracker t{net::WindowTuner(), m, stream_id};
  grant_stream_credit(m, stream_id, kInitialDownstreamCredit);
  return t;
}

void account_relayed_bytes(StreamCreditTracker& t, uint64_t n) {
  const auto rtt = net::tuner_rtt(net::global_min_rtt());
  const auto grant = net::autotune_credit_window(t.tuner, n, net::WindowTuner::Clock::now(), rtt);
  if (grant.announce) grant_stream_credit(t.muxer, t.stream_id, grant.limit);
}

void grant_stream_credit(const net::Muxer& m, uint32_t stream_id, uint32_t credit) {
  rt::spawn_detached(
      [](net::Muxer mx, uint32_t id, uint32_t v) -> asio::awaitable<void> {
        Bytes payload = credit_payload(v);
        auto sending = net::send_frame(std::move(mx), std::move(payload), id, quvo::FrameType::Credit);
        (void)co_await std::move(sending);
      }(m, stream_id, credit),
      rt::CancellationToken());
}

asio::awaitable<bool> relay_frame_to_stream(MeshNodeState& s, Bytes payload, const net::Muxer& target,
                                            uint32_t target_id, const rt::CancellationToken& upstream,
                                            bool datagram, bool mixing, const rt::Semaphore* flow_quota) {
  if (upstream.is_cancelled()) co_return false;
  if (mixing) {
    MixPacket p{flow_key("tunnel:", target, target_id), std::move(payload), MixTarget(MixStreamTarget{target, target_id}),
                datagram, upstream};
    auto submitting = rt::drop_if_lost("the stream stopped: the mixer drops a packet whose token is cancelled",
                                       submit_to_mixer(s, std::move(p), flow_quota));
    auto stop = upstream.cancelled();
    auto r = co_await rt::select(rt::Random, std::move(stop), std::move(submitting));
    co_return r.index() == 1 && std::get<1>(r);
  }
  if (datagram) {
    quvo::OutboundFrame f{target_id, quvo::FrameType::UdpData, std::move(payload)};
    auto sending = net::send_to_network(target, std::move(f));
    (void)co_await std::move(sending);
    co_return !upstream.is_cancelled();
  }
  const auto deadline = rt::Clock::now() + s.timings.send_give_up;
  for (;;) {
    quvo::OutboundFrame f{target_id, quvo::FrameType::Data, payload};
    auto sending = net::send_to_network(target, std::move(f));
    auto sent = co_await std::move(sending);
    if (sent) co_return true;
    if (upstream.is_cancelled() || rt::Clock::now() >= deadline) co_return false;
    auto pause = rt::sleep_for(s.timings.send_retry_pause);
    auto stop = upstream.cancelled();
    auto r = co_await rt::select(rt::Biased, std::move(stop), std::move(pause));
    if (r.index() == 0) co_return false;
  }
}

asio::awaitable<void> relay_stream_pump(MeshNodeState& s, UpstreamStream up, DownstreamStream down,
                                        uint8_t transport, uint8_t privacy_mode) {
  const bool mixing = privacy_mode == 1;
  const bool datagram = transport == 1;
  std::optional<MixRegistrationHandle> up_reg, down_reg;
  if (mixing) {
    auto r1 = register_mix_flow(s, up.muxer);
    up_reg.emplace(co_await std::move(r1));
    auto r2 = register_mix_flow(s, down.muxer);
    down_reg.emplace(co_await std::move(r2));
  }
  std::optional<StreamCreditTracker> credit;
  if (!datagram) credit.emplace(reserve_stream_window(down.muxer, down.stream_id));
  // The upstream's own token goes with a cut, and also when the closing grace
  // after its finished end runs out; the relay's own token stops what it
  // relays.
  const rt::CancellationToken up_token = up.token;
  up.token = rt::CancellationToken();
  const net::InboundEnd up_end(up.muxer, up.stream_id);
  const net::InboundEnd down_end(down.muxer, down.stream_id);
  const net::FarAbortWatch up_far(up.muxer, up.stream_id);
  const net::FarAbortWatch down_far(down.muxer, down.stream_id);
  ExitEnds ends;
  bool finished = false;
  if (datagram) {
    // Datagram streams have no half-close: the first end ends both.
    auto stop = up.token.cancelled();
    auto to_down = relay_direction(s, up.inbound, down.muxer, down.stream_id, up.token, datagram, mixing, nullptr, true);
    auto to_up = relay_direction(s, down.inbound, up.muxer, up.stream_id, up.token, datagram, mixing, nullptr, false);
    constexpr rt::LossReason kEnds = "the first direction to end ends the relay";
    auto relaying = rt::select(rt::Random, std::move(stop), rt::drop_if_lost(kEnds, std::move(to_down)),
                               rt::drop_if_lost(kEnds, std::move(to_up)));
    (void)co_await std::move(relaying);
    finished = true;
  } else {
    // Each direction carries its own end: a finished source is told on as a
    // plain Close while the other direction goes on; the relay ends once
    // both finished, or at the first abort.
    auto one_way = [](MeshNodeState& s, rt::Receiver<Bytes>& from, const net::InboundEnd& from_end,
                      rt::CancellationToken source_cut, net::Muxer to, uint32_t to_id, rt::CancellationToken stop,
                      bool mixing, StreamCreditTracker* credit, const net::FarAbortWatch& far_a,
                      const net::FarAbortWatch& far_b, ExitEnds& ends, rt::CancellationToken up_session,
                      rt::CancellationToken down_session) -> asio::awaitable<bool> {
      rt::Semaphore quota(kMixFlowInFlight);
      for (;;) {
        auto next = from.recv();
        auto cut = source_cut.cancelled();
        auto r = co_await rt::select(rt::Biased, std::move(next), std::move(cut));
        if (r.index() == 1) co_return false;
        auto& payload = std::get<0>(r);
        if (!payload) break;
        const size_t len = payload->size();
        auto relaying = relay_frame_to_stream(s, std::move(*payload), to, to_id, stop, false, mixing, &quota);
        if (!co_await std::move(relaying)) co_return false;
        if (credit) account_relayed_bytes(*credit, len);
      }
      if (!from_end.finished()) co_return false;
      auto closing = net::send_frame(to, Bytes(), to_id, quvo::FrameType::Close);
      if (!(co_await std::move(closing))) co_return false;
      ends.finish_one();
      // A session that ends meanwhile takes the other direction with it: a
      // finished stream is out of its tables, so only the session says so.
      auto w = co_await rt::select(rt::Biased, ends.both.cancelled(), far_a.aborted().cancelled(),
                                   far_b.aborted().cancelled(), up_session.cancelled(), down_session.cancelled());
      co_return w.index() == 0;
    };
    // The downstream's cut shows as its queue ending unfinished; only the
    // upstream has a token of its own.
    constexpr rt::LossReason kEnds = "the other direction aborted: the relay ends with it";
    auto to_down = one_way(s, up.inbound, up_end, up_token, down.muxer, down.stream_id, up.token, mixing, nullptr,
                           up_far, down_far, ends, up.muxer.session_stop, down.muxer.session_stop);
    auto to_up = one_way(s, down.inbound, down_end, rt::CancellationToken(), up.muxer, up.stream_id, up.token, mixing,
                         credit ? &*credit : nullptr, up_far, down_far, ends, up.muxer.session_stop,
                         down.muxer.session_stop);
    auto relaying = rt::select(rt::Random, rt::drop_if_lost(kEnds, std::move(to_down)),
                               rt::drop_if_lost(kEnds, std::move(to_up)));
    auto r = co_await std::move(relaying);
    finished = std::visit([](bool b) { return b; }, r);
  }
  up.token.cancel();
  if (datagram) {
    auto closing = net::send_frame(down.muxer, Bytes(), down.stream_id, quvo::FrameType::Close);
    (void)co_await std::move(closing);
    if (!up_token.is_cancelled()) {
      auto closing_up = net::send_frame(up.muxer, Bytes(), up.stream_id, quvo::FrameType::Close);
      (void)co_await std::move(closing_up);
    }
  } else if (!finished) {
    // An abort on either side reaches the other as a reset Close.
    if (!down_far.aborted().is_cancelled()) {
      auto resetting = net::send_frame(down.muxer, Bytes::copy_from(net::kStreamResetText), down.stream_id,
                                       quvo::FrameType::Close);
      (void)co_await std::move(resetting);
    }
    if (!up_token.is_cancelled() && !up_far.aborted().is_cancelled()) {
      auto resetting = net::send_frame(up.muxer, Bytes::copy_from(net::kStreamResetText), up.stream_id,
                                       quvo::FrameType::Close);
      (void)co_await std::move(resetting);
    }
  }
  net::close_stream(down.muxer, down.stream_id);
  net::close_stream(up.muxer, up.stream_id);
  credit.reset();
}

asio::awaitable<void> exit_tcp_pump(MeshNodeState& s, UpstreamStream& up, tcp::socket sock, uint8_t privacy_mode) {
  return exit_pump(s, up, std::move(sock), privacy_mode, false, tcp_upload, exit_tcp_download_pump);
}

asio::awaitable<void> exit_udp_pump(MeshNodeState& s, UpstreamStream& up, udp::socket sock, uint8_t privacy_mode) {
  return exit_pump(s, up, std::move(sock), privacy_mode, true, udp_upload, exit_udp_download_pump);
}

}  // namespace qv::mesh
