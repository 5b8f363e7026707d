/*
 * Stores sockets of three kinds in numbered slots and hands out the slot index as the handle.
 * Removal empties a slot without shifting the others, so the remaining handles stay valid, and add
 * fills the lowest gap before it lengthens the array.
 */
#include "netstack/iface/socket_set.h"

#include <fmt/format.h>

#include "tools/log/log.h"

namespace vastrel {
namespace {
constexpr const char* kSocketSetTarget = "vastrel::iface::socket_set";
}

PollAt socket_poll_at(const Socket& socket, const SocketContext& cx) {
  if (const auto* t = std::get_if<TcpSocket>(&socket)) return t->socket_poll_at(cx);
  if (const auto* u = std::get_if<UdpSocket>(&socket)) return u->socket_poll_at();
  return std::get<IcmpSocket>(socket).socket_poll_at();
}

SocketSet::SocketSet(std::size_t capacity) : SocketSet(capacity, true) {}

SocketSet::SocketSet(std::size_t capacity, bool growable) : capacity_(capacity), growable_(growable) {
  // This reserves memory only; slot_count() stays 0 until sockets are added.
  slots_.reserve(capacity);
}

SocketSet SocketSet::fixed(std::size_t capacity) { return SocketSet(capacity, false); }

SocketHandle SocketSet::add(Socket socket) {
  std::size_t index = 0;
  while (index < slots_.size() && slots_[index]) ++index;
  // The limit applies only when no gap was found, so a full fixed set accepts a socket again after
  // a removal.
  if (index == slots_.size()) {
    if (!growable_ && slots_.size() >= capacity_) panic("adding a socket to a full SocketSet");
    slots_.emplace_back();
  }
  const SocketHandle h{index};
  QV_TRACE(kSocketSetTarget, fmt::format("[{}]: adding", h.to_string()));
  slots_[index] = std::make_unique<Socket>(std::move(socket));
  ++occupied_;
  return h;
}

Socket& SocketSet::get(SocketHandle h) {
  // A handle holds nothing but an index. Once its slot has been reused, an old handle passes this
  // test and reaches the new socket.
  if (h.index >= slots_.size() || !slots_[h.index]) panic("handle does not refer to a valid socket");
  return *slots_[h.index];
}

const Socket& SocketSet::get(SocketHandle h) const {
  if (h.index >= slots_.size() || !slots_[h.index]) panic("handle does not refer to a valid socket");
  return *slots_[h.index];
}

Socket SocketSet::remove(SocketHandle h) {
  if (h.index >= slots_.size() || !slots_[h.index]) panic("handle does not refer to a valid socket");
  QV_TRACE(kSocketSetTarget, fmt::format("[{}]: removing", h.to_string()));
  // The socket has to be moved out before reset() destroys the object that held it.
  Socket s = std::move(*slots_[h.index]);
  slots_[h.index].reset();
  --occupied_;
  return s;
}

}  // namespace vastrel
