#pragma once
// The two halves of a leg's TCP connection: each is its own socket object
// over a duplicate of the descriptor, so the reader and the writer never share
// one object across threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <asio/ip/tcp.hpp>

namespace qv::net {

using TcpSocket = asio::ip::tcp::socket;

struct LegSocketHalves {
  TcpSocket read_half;
  TcpSocket write_half;
};

// Fails with the system's error text when the descriptor cannot be copied.
std::expected<LegSocketHalves, std::string> split_leg_socket(TcpSocket socket);
// Shuts the sending direction down and closes the half.
void release_write_half(TcpSocket& write_half);
// Closes the half without shutting the sending direction down: the
// connection is reset once its last half closes, so the peer never reads
// our end on it.
void abort_write_half(TcpSocket& write_half);
void set_send_buffer(TcpSocket& s, uint64_t bytes);
void set_receive_buffer(TcpSocket& s, uint64_t bytes);

}  // namespace qv::net
