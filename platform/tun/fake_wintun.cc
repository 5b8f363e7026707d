/*
 * Keeps a whole packet layer in memory behind one mutex and one condition variable. Injected
 * packets queue in a ring, move to a table of lent buffers under a fresh id when received, and
 * leave it on release. A send goes the other way: a buffer is lent from the same table, filled by
 * the caller, then moved to the sent record. Handles and events hold a shared pointer to the fake,
 * so it outlives them, and state changes that can end a wait notify the condition variable.
 */
#include "platform/tun/fake_wintun.h"

#include <chrono>

namespace qv::platform::tun {

// Two kinds in one type: a read event has no flag of its own and its readiness is worked out
// during the wait, while a plain event stays signalled once set, as nothing clears it.
struct FakeWintun::Event final : WaitEvent {
  std::shared_ptr<FakeWintun> owner;
  bool is_read = false;
  bool signalled = false;  // guarded by owner->mu_
  std::shared_ptr<bool> session_ended;  // read events: their session's end, guarded by owner->mu_
  Event(std::shared_ptr<FakeWintun> o, bool read) : owner(std::move(o)), is_read(read) {}
  void set() override {
    // Setting a read event does nothing, since the wait would not look at its flag.
    if (is_read) return;
    std::lock_guard lk(owner->mu_);
    signalled = true;
    owner->cv_.notify_all();
  }
};

struct FakeWintun::Adapter final : AdapterHandle {
  std::shared_ptr<FakeWintun> owner;
  std::string name;
  bool created;
  Adapter(std::shared_ptr<FakeWintun> o, std::string n, bool c) : owner(std::move(o)), name(std::move(n)), created(c) {}
  // Takes the mutex, which is not recursive, so the last reference to an adapter must not be
  // dropped while mu_ is held. The same goes for sessions.
  ~Adapter() override {
    std::lock_guard lk(owner->mu_);
    --owner->adapters_;
    if (created) owner->existing_.erase(name);
  }
};

struct FakeWintun::Session final : SessionHandle {
  std::shared_ptr<FakeWintun> owner;
  std::shared_ptr<AdapterHandle> adapter;
  // Held by pointer so that a read event can still see the end after the session object is gone.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);  // guarded by owner->mu_
  Session(std::shared_ptr<FakeWintun> o, std::shared_ptr<AdapterHandle> a) : owner(std::move(o)), adapter(std::move(a)) {}
  ~Session() override {
    std::lock_guard lk(owner->mu_);
    --owner->sessions_;
  }
};

void FakeWintun::inject(std::vector<uint8_t> packet, bool checksum_verified) {
  std::lock_guard lk(mu_);
  ring_.emplace_back(std::move(packet), checksum_verified);
  cv_.notify_all();
}

std::vector<std::vector<uint8_t>> FakeWintun::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

bool FakeWintun::wait_sent(size_t n, int ms) const {
  std::unique_lock lk(mu_);
  // The predicate is tested before sleeping, so packets sent before the call count too; false
  // means the time ran out first.
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return sent_.size() >= n; });
}

void FakeWintun::set_failure(Op op, std::optional<WinError> error) {
  std::lock_guard lk(mu_);
  switch (op) {
    case Op::Create: fail_create = std::move(error); break;
    case Op::Receive: fail_receive = std::move(error); break;
    case Op::Allocate: fail_allocate = std::move(error); break;
    case Op::Send: fail_send = std::move(error); break;
  }
  // A receive failure makes read events ready, so a parked waiter has to look again.
  cv_.notify_all();
}

void FakeWintun::add_existing_adapter(std::string name) {
  std::lock_guard lk(mu_);
  // False marks a leftover that no handle here owns yet; the count of open adapters is not
  // touched.
  existing_[std::move(name)] = false;
}

bool FakeWintun::adapter_exists(std::string_view name) const {
  std::lock_guard lk(mu_);
  return existing_.find(name) != existing_.end();
}

int FakeWintun::open_adapters() const {
  std::lock_guard lk(mu_);
  return adapters_;
}
int FakeWintun::open_sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}
bool FakeWintun::logger_installed() const {
  std::lock_guard lk(mu_);
  return logger_;
}
std::vector<Guid> FakeWintun::created_guids() const {
  std::lock_guard lk(mu_);
  return guids_;
}

std::expected<std::shared_ptr<AdapterHandle>, WinError> FakeWintun::create_adapter(std::string_view name,
                                                                                    std::string_view,
                                                                                    const Guid& guid) {
  std::lock_guard lk(mu_);
  // Refused before anything is recorded, so a failed creation leaves no name, GUID or count
  // behind.
  if (fail_create) return std::unexpected(*fail_create);
  existing_[std::string(name)] = true;
  guids_.push_back(guid);
  ++adapters_;
  return std::make_shared<Adapter>(shared_from_this(), std::string(name), true);
}

// Drops only this reference; the name and the count go when the last holder lets go.
void FakeWintun::close_adapter(std::shared_ptr<AdapterHandle> adapter) { adapter.reset(); }

std::expected<std::shared_ptr<AdapterHandle>, WinError> FakeWintun::open_adapter(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = existing_.find(name);
  if (it == existing_.end()) return std::unexpected(WinError{kErrorFileNotFound, "The system cannot find the file specified."});
  ++adapters_;
  // Closing an adapter opened here removes it, as the stale removal expects.
  it->second = true;
  return std::make_shared<Adapter>(shared_from_this(), std::string(name), true);
}

void FakeWintun::set_logger(LoggerCallback logger) {
  std::lock_guard lk(mu_);
  logger_ = static_cast<bool>(logger);
}

std::expected<std::shared_ptr<SessionHandle>, WinError> FakeWintun::start_session(AdapterHandle& adapter,
                                                                                   uint32_t capacity) {
  // A power of two shares no bit with the number below it: 0x20000 & 0x1FFFF is 0, but 0x30000 &
  // 0x2FFFF is 0x20000 and is refused.
  if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)) != 0)
    return std::unexpected(WinError{kErrorInvalidParameter, "bad ring capacity"});
  // The cast is unchecked, so the adapter must be one that this fake made.
  auto& a = static_cast<Adapter&>(adapter);
  std::lock_guard lk(mu_);
  ++sessions_;
  // The session keeps its adapter alive through an aliasing handle.
  return std::make_shared<Session>(shared_from_this(), std::shared_ptr<AdapterHandle>(std::shared_ptr<void>(), &a));
}

// Ending twice is harmless, as the flag is just set again. The parameter outlives the lock guard,
// so if it is the last reference, the session's destructor can take mu_ without deadlock.
void FakeWintun::end_session(std::shared_ptr<SessionHandle> session) {
  if (!session) return;
  std::lock_guard lk(mu_);
  *static_cast<Session&>(*session).ended = true;
  // Wakes a parked reader, whose next receive then gets kErrorHandleEof.
  cv_.notify_all();
}

std::shared_ptr<WaitEvent> FakeWintun::get_read_wait_event(SessionHandle& session) {
  auto e = std::make_shared<Event>(shared_from_this(), true);
  e->session_ended = static_cast<Session&>(session).ended;
  return e;
}

std::expected<ReceivedPacket, WinError> FakeWintun::receive_packet(SessionHandle& session) {
  std::lock_guard lk(mu_);
  // The end is tested first, so packets still queued are not delivered after it. An injected
  // failure comes before the ring, which keeps its packets until the failure is lifted.
  if (*static_cast<Session&>(session).ended) return std::unexpected(WinError{kErrorHandleEof, "session ended"});
  if (fail_receive) return std::unexpected(*fail_receive);
  if (ring_.empty()) return std::unexpected(WinError{kErrorNoMoreItems, "no more items"});
  const uint64_t id = next_id_++;
  // The returned span points into this map entry. Map nodes do not move, so other packets can come
  // and go while it is lent; it is valid until the release erases the id.
  auto& slot = out_[id] = std::move(ring_.front().first);
  // Read before pop_front destroys the pair it sits in.
  const bool verified = ring_.front().second;
  ring_.pop_front();
  return ReceivedPacket{std::span<const uint8_t>(slot), id, verified};
}

void FakeWintun::release_receive_packet(SessionHandle&, const ReceivedPacket& packet) {
  std::lock_guard lk(mu_);
  out_.erase(packet.id);
}

std::vector<size_t> FakeWintun::send_batches() const {
  std::lock_guard lk(mu_);
  return batches_;
}

std::expected<void, WinError> FakeWintun::send_packets(SessionHandle& session,
                                                       std::span<const std::span<const uint8_t>> packets) {
  {
    std::lock_guard lk(mu_);
    // Recorded before sending, so a batch that then fails still counts. The scope ends here
    // because the allocate and send methods lock mu_ themselves and the base call must find it
    // free.
    batches_.push_back(packets.size());
  }
  return Wintun::send_packets(session, packets);
}

std::expected<SendPacket, WinError> FakeWintun::allocate_send_packet(SessionHandle&, uint32_t size) {
  std::lock_guard lk(mu_);
  if (fail_allocate) return std::unexpected(*fail_allocate);
  const uint64_t id = next_id_++;
  auto& slot = out_[id] = std::vector<uint8_t>(size);
  return SendPacket{std::span<uint8_t>(slot), id};
}

std::expected<void, WinError> FakeWintun::send_packet(SessionHandle&, const SendPacket& packet) {
  std::lock_guard lk(mu_);
  auto it = out_.find(packet.id);
  // A refused packet gives up its buffer as well, so the caller has nothing to return. On success
  // the id must be one that was allocated and not yet sent.
  if (fail_send) {
    if (it != out_.end()) out_.erase(it);
    return std::unexpected(*fail_send);
  }
  sent_.push_back(std::move(it->second));
  out_.erase(it);
  cv_.notify_all();
  return {};
}

std::shared_ptr<WaitEvent> FakeWintun::create_event() { return std::make_shared<Event>(shared_from_this(), false); }

std::expected<size_t, WinError> FakeWintun::wait_for_multiple_objects(std::span<WaitEvent* const> events) {
  std::unique_lock lk(mu_);
  for (;;) {
    // The lowest ready index wins: with a read event at 0 and a shutdown event at 1, a queued
    // packet is reported even when shutdown is set too.
    for (size_t i = 0; i < events.size(); ++i) {
      auto* e = static_cast<Event*>(events[i]);
      // Ready in just the cases where receive_packet gives something other than kErrorNoMoreItems,
      // so a woken reader does not spin.
      const bool read_ready = !ring_.empty() || fail_receive.has_value() || (e->session_ended && *e->session_ended);
      if (e->is_read ? read_ready : e->signalled) return i;
    }
    // Gives up mu_ while asleep, and the loop then tests every event afresh, because the condition
    // variable is also notified for sends. There is no time limit.
    cv_.wait(lk);
  }
}

}  // namespace qv::platform::tun
