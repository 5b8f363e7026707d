#pragma once
// All sockets of the stack, in slots addressed by SocketHandle. Adding takes
// the first empty slot, so handles of removed sockets come back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "netstack/dgram/icmp_socket.h"
#include "netstack/dgram/udp_socket.h"
#include "netstack/socket/tcp.h"

namespace vastrel {

using Socket = std::variant<TcpSocket, UdpSocket, IcmpSocket>;

struct SocketHandle {
  std::size_t index = 0;

  // "#3"
  std::string to_string() const { return "#" + std::to_string(index); }
  // "SocketHandle(3)"
  std::string debug_string() const { return "SocketHandle(" + std::to_string(index) + ")"; }
  friend bool operator==(const SocketHandle&, const SocketHandle&) = default;
};

// When the socket next needs the interface, whatever its kind.
PollAt socket_poll_at(const Socket& socket, const SocketContext& cx);

class SocketSet {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  // A growable set with room for `capacity` sockets before it first grows.
  explicit SocketSet(std::size_t capacity = kDefaultCapacity);
  // A set that never holds more than `capacity` sockets; adding beyond that
  // stops the program.
  static SocketSet fixed(std::size_t capacity);

  SocketSet(SocketSet&&) = default;
  SocketSet& operator=(SocketSet&&) = default;

  SocketHandle add(Socket socket);
  // The socket in the slot; an empty or out-of-range handle stops the program.
  Socket& get(SocketHandle h);
  const Socket& get(SocketHandle h) const;
  template <class T>
  T& get(SocketHandle h) {
    T* s = std::get_if<T>(&get(h));
    if (!s) panic("handle does not refer to a socket of that kind");
    return *s;
  }
  Socket remove(SocketHandle h);

  // Occupied slots.
  std::size_t size() const { return occupied_; }
  bool empty() const { return occupied_ == 0; }
  // Slots, empty ones included (the range of valid indices).
  std::size_t slot_count() const { return slots_.size(); }
  // The socket at a slot index, or null when the slot is empty.
  Socket* slot(std::size_t index) { return index < slots_.size() ? slots_[index].get() : nullptr; }
  const Socket* slot(std::size_t index) const { return index < slots_.size() ? slots_[index].get() : nullptr; }

  // (handle, socket) for every occupied slot in slot order.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i]) f(SocketHandle{i}, *slots_[i]);
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i]) f(SocketHandle{i}, static_cast<const Socket&>(*slots_[i]));
  }

 private:
  SocketSet(std::size_t capacity, bool growable);

  // Boxed so that a socket stays put while the slot array grows.
  std::vector<std::unique_ptr<Socket>> slots_;
  std::size_t capacity_;
  bool growable_;
  std::size_t occupied_ = 0;
};

}  // namespace vastrel
