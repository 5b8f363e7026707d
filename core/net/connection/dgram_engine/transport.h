#pragma once
// An established datagram leg runs as two tasks over its connected UDP
// socket: the transport seals and sends the frames of the leg's two queues
// (and a keep-alive PING after a quiet spell from this side), the reader
// opens what arrives, answers PINGs, hands UdpData to the frame dispatch and
// counts every authenticated datagram as a heartbeat of the leg.

#include <memory>
#include <span>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/rt/cancel.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/datagram_timings.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/quvo/datagram.h"

namespace qv::net {

using DatagramSocket = asio::ip::udp::socket;

// One datagram on the connected socket; its error, if any.
asio::awaitable<std::error_code> send_datagram(DatagramSocket& socket, std::span<const uint8_t> bytes);
// One datagram from the connected socket into `room`.
asio::awaitable<std::tuple<std::error_code, size_t>> receive_datagram(DatagramSocket& socket, std::span<uint8_t> room);

// Until cancelled or until either queue closes.
asio::awaitable<void> datagram_transport_task(quvo::ShapedSealer sealer, std::shared_ptr<DatagramSocket> socket,
                                              LegReceiver control, LegReceiver data, rt::CancellationToken token,
                                              DatagramTransportTimings timings);

// Until cancelled or until a receive error other than connection refused;
// then empties the datagram leg slot if it still holds this leg.
asio::awaitable<void> datagram_leg_reader_task(quvo::ShapedOpener opener, std::shared_ptr<DatagramSocket> socket,
                                               Muxer m, std::shared_ptr<FrameDispatchContext> dispatch,
                                               LegSender control, rt::CancellationToken token);

}  // namespace qv::net
