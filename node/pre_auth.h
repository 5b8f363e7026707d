#pragma once
// Connections a node has accepted that have not authenticated yet. Each one
// has a deadline for its handshake, and the node keeps at most `per_source`
// of them from one address and `total` overall: a new connection over a
// limit sheds the oldest one it competes with (that source's, or the
// oldest of all), so silent or slow connections cannot fill the node, and
// the newest (a client that just connected) always gets its chance. When the
// process runs out of descriptors the accept loop sheds the oldest too.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include <asio/ip/address.hpp>

#include "base/rt/cancel.h"
#include "base/rt/timings.h"

namespace qv::node {

struct PreAuthLimits {
  rt::Millis deadline{10'000};  // accept to authentication text, whole
  size_t per_source = 64;
  size_t total = 1024;
};

class PreAuthConnections {
 public:
  explicit PreAuthConnections(PreAuthLimits limits = {}) : limits_(limits) {}
  PreAuthConnections(const PreAuthConnections&) = delete;
  PreAuthConnections& operator=(const PreAuthConnections&) = delete;

  // One admitted connection: cancelled when it is shed; leaves the set when
  // released or dropped.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : set_(std::exchange(o.set_, nullptr)), id_(o.id_), token_(std::move(o.token_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() { release(); }
    const rt::CancellationToken& shed() const { return token_; }
    void release();

   private:
    friend class PreAuthConnections;
    Ticket(PreAuthConnections* set, uint64_t id, rt::CancellationToken token)
        : set_(set), id_(id), token_(std::move(token)) {}
    PreAuthConnections* set_ = nullptr;
    uint64_t id_ = 0;
    rt::CancellationToken token_;
  };

  // Admits a connection from `source`, shedding what the limits require.
  Ticket admit(const asio::ip::address& source);
  // Sheds the oldest connection; false when there is none.
  bool shed_oldest();

  PreAuthLimits limits() const;
  // New limits for connections admitted from now on (a reload).
  void set_limits(const PreAuthLimits& limits);
  size_t size() const;
  uint64_t shed_count() const;

 private:
  struct Entry {
    uint64_t id;
    asio::ip::address source;
    rt::CancellationToken token;
  };
  using List = std::list<Entry>;
  // Takes the entry out (under mu_); the caller cancels its token outside.
  rt::CancellationToken take_locked(List::iterator it);
  void remove(uint64_t id);

  mutable std::mutex mu_;
  PreAuthLimits limits_;
  List order_;  // oldest first
  std::map<uint64_t, List::iterator> by_id_;
  std::map<asio::ip::address, size_t> per_source_;
  uint64_t next_id_ = 0;
  uint64_t shed_ = 0;
};

}  // namespace qv::node
