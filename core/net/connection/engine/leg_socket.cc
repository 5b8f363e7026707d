/*
 * Splits a connection into two socket objects with separate descriptors for one kernel socket, and
 * ends the write half by shutdown or by reset. Closing one descriptor leaves the connection up
 * while the other is open, so both endings act on the shared socket before they close.
 */
#include "core/net/connection/engine/leg_socket.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace qv::net {

std::expected<LegSocketHalves, std::string> split_leg_socket(TcpSocket socket) {
  std::error_code ec;
  const auto proto = socket.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec.message());
  const int fd = ::dup(socket.native_handle());
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  TcpSocket other(socket.get_executor());
  other.assign(proto, fd, ec);
  // A failed assign leaves the copy without an owner, so it is closed by hand.
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  return LegSocketHalves{std::move(socket), std::move(other)};
}

void release_write_half(TcpSocket& write_half) {
  std::error_code ec;
  if (!write_half.is_open()) return;
  write_half.shutdown(asio::socket_base::shutdown_send, ec);
  write_half.close(ec);
}

void abort_write_half(TcpSocket& write_half) {
  std::error_code ec;
  if (!write_half.is_open()) return;
  // Zero linger stays set on the shared socket, so it still applies when the read half closes
  // last.
  write_half.set_option(asio::socket_base::linger(true, 0), ec);
  write_half.close(ec);
}

void set_send_buffer(TcpSocket& s, uint64_t bytes) {
  std::error_code ec;
  s.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ec);
}

void set_receive_buffer(TcpSocket& s, uint64_t bytes) {
  std::error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(bytes)), ec);
}

}  // namespace qv::net
