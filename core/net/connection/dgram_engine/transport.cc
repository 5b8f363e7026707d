/*
 * Runs the two halves of an established datagram leg over one shared socket. The transport task
 * owns the sealer and is the one place here that seals and sends; the reader task owns the opener
 * and receives. They meet in the control queue, through which the reader passes its PONGs to the
 * transport. The reader also refreshes the leg's liveness and clears the leg's slot in the muxer
 * when it ends.
 */
#include "core/net/connection/dgram_engine/transport.h"

#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/connection/dgram_engine/client.h"
#include "core/net/connection/dgram_engine/timings.h"
#include "tools/log/log.h"

namespace qv::net {

namespace {
constexpr std::string_view kTransportTarget = "quillvane_core::net::connection::dgram_engine::transport";
// The UDP length field cannot express more than this, so no datagram is cut short.
constexpr size_t kReceiveBuffer = 65535;

bool is_text(const quvo::Frame& f, std::string_view text) { return f.payload.as_string_view() == text; }
}  // namespace

asio::awaitable<std::error_code> send_datagram(DatagramSocket& socket, std::span<const uint8_t> bytes) {
  // as_tuple returns the error as a value; without it a failed send would throw out of the calling
  // task.
  auto [ec, n] = co_await socket.async_send(asio::buffer(bytes.data(), bytes.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

asio::awaitable<std::tuple<std::error_code, size_t>> receive_datagram(DatagramSocket& socket, std::span<uint8_t> room) {
  co_return co_await socket.async_receive(asio::buffer(room.data(), room.size()),
                                          asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> datagram_transport_task(quvo::ShapedSealer sealer, std::shared_ptr<DatagramSocket> socket,
                                              LegReceiver control, LegReceiver data, rt::CancellationToken token,
                                              DatagramTransportTimings timings) {
  for (;;) {
    // Armed afresh after every datagram: a PING goes out only after a quiet
    // spell from this side.
    const rt::Millis keepalive = keepalive_interval(timings, random_unit());
    auto ev = co_await rt::select(rt::Random, token.cancelled(), rt::sleep_for(keepalive), control.recv(), data.recv());
    std::expected<std::vector<uint8_t>, std::string> wrapped;
    switch (ev.index()) {
      case 0:
        co_return;
      case 1:
        wrapped = wrap_heartbeat(sealer, kDatagramPing);
        break;
      case 2:
      // Both queues share one path and one sealer, so their frames are sealed one after another.
      case 3: {
        auto& frame = ev.index() == 2 ? std::get<2>(ev) : std::get<3>(ev);
        if (!frame) co_return;  // every sender of that queue is gone
        wrapped = quvo::wrap_datagram_shape(sealer, frame->stream_id, frame->frame_type, frame->payload);
        break;
      }
    }
    if (!wrapped) continue;  // the seal failure is logged where it happened
    // Only a view: the bytes stay in `wrapped`, which must live until the send below completes.
    const std::span<const uint8_t> bytes(*wrapped);
    co_await send_datagram(*socket, bytes);  // a failed send is dropped
  }
}

asio::awaitable<void> datagram_leg_reader_task(quvo::ShapedOpener opener, std::shared_ptr<DatagramSocket> socket,
                                               Muxer m, std::shared_ptr<FrameDispatchContext> dispatch,
                                               LegSender control, rt::CancellationToken token) {
  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto receiving = receive_datagram(*socket, buf);
    auto ev = co_await rt::select(
        rt::Random, token.cancelled(),
        rt::drop_if_lost("the datagram leg is stopping: a datagram received meanwhile goes with it",
                         std::move(receiving)));
    // Leaves by break, not by return, so that the slot is cleared after the loop.
    if (ev.index() == 0) break;
    const auto [ec, n] = std::get<1>(ev);
    // On a connected UDP socket this reports an ICMP port-unreachable for something sent earlier,
    // not a broken socket. The leg goes on, but its liveness is not refreshed.
    if (ec == asio::error::connection_refused) {
      QV_TRACE(kTransportTarget, "Datagram leg reader: transient ECONNREFUSED, continuing");
      continue;
    }
    if (ec) {
      // `control` identifies this leg, so a newer leg that has taken the slot is left in place.
      const bool cleared = clear_udp_leg_if_own(m, control);
      QV_DEBUG(kTransportTarget, "Datagram leg reader: receive failed, the leg ends",
               {"error", ec.message()}, {"slot_cleared", cleared});
      co_return;
    }
    auto frame = quvo::open_shaped_datagram(opener, std::span<const uint8_t>(buf.data(), n));
    // A datagram that does not open is skipped before the touch below, so stray traffic cannot
    // keep a dead leg alive.
    if (!frame) continue;
    switch (frame->frame_type) {
      case quvo::FrameType::Heartbeat:
        // Other heartbeat texts, PONG among them, get no answer, which keeps two peers from
        // replying to each other for ever. They still count as a sign of life.
        if (is_text(*frame, kDatagramPing)) {
          quvo::OutboundFrame pong{.stream_id = 0, .frame_type = quvo::FrameType::Heartbeat,
                                   .payload = Bytes::copy_from(kDatagramPong)};
          (void)control.try_send(std::move(pong));  // full or closed: lost
        }
        break;
      case quvo::FrameType::UdpData: {
        quvo::Frame f = std::move(*frame);
        // The next receive waits for the dispatch to finish, so datagrams of this leg are
        // dispatched in the order they were read.
        co_await dispatch_frames(dispatch, std::move(f));
        break;
      }
      default:
        QV_TRACE(kTransportTarget, "Datagram leg: dropping frame type not carried over UDP",
                 {"frame", quvo::frame_type_name(frame->frame_type)});
        break;
    }
    // Reached by dropped frame types too: an authenticated datagram proves the peer is there,
    // whatever it carries.
    touch_udp_leg(*m.udp_leg);
  }
  clear_udp_leg_if_own(m, control);
}

}  // namespace qv::net
