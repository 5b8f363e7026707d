#pragma once
// An in-memory Wintun for unit tests: adapters by name, a receive ring the test
// fills, a record of every packet sent, and switches for the failures the
// engine must handle (creation refused, send ring full, write error).

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/tun/async_wait.h"
#include "platform/tun/wintun.h"

namespace qv::platform::tun {

class FakeWintun final : public Wintun, public std::enable_shared_from_this<FakeWintun> {
 public:
  // --- test controls ---
  // Queues a packet for the session's receive ring and signals its read event;
  // `checksum_verified` is the mark it is received with.
  void inject(std::vector<uint8_t> packet, bool checksum_verified = false);
  // Packets sent so far, in order.
  std::vector<std::vector<uint8_t>> sent() const;
  // The packet count of every send_packets call, in order.
  std::vector<size_t> send_batches() const;
  // Waits up to `ms` for at least `n` sent packets.
  bool wait_sent(size_t n, int ms) const;
  // An adapter of that name exists (left over from an earlier run).
  void add_existing_adapter(std::string name);
  bool adapter_exists(std::string_view name) const;
  // Makes every later call of that operation fail with `error` (none: heal).
  enum class Op { Create, Receive, Allocate, Send };
  void set_failure(Op op, std::optional<WinError> error);
  // Live adapter and session handles.
  int open_adapters() const;
  int open_sessions() const;
  bool logger_installed() const;
  std::vector<Guid> created_guids() const;

  // --- Wintun ---
  std::expected<std::shared_ptr<AdapterHandle>, WinError> create_adapter(std::string_view name, std::string_view,
                                                                          const Guid& guid) override;
  void close_adapter(std::shared_ptr<AdapterHandle> adapter) override;
  std::expected<std::shared_ptr<AdapterHandle>, WinError> open_adapter(std::string_view name) override;
  uint64_t get_adapter_luid(const AdapterHandle&) override { return 1; }
  std::expected<uint32_t, WinError> get_running_driver_version() override { return 0x000E0000; }
  std::expected<void, WinError> delete_driver() override { return {}; }
  void set_logger(LoggerCallback logger) override;
  std::expected<std::shared_ptr<SessionHandle>, WinError> start_session(AdapterHandle& adapter,
                                                                         uint32_t capacity) override;
  void end_session(std::shared_ptr<SessionHandle> session) override;
  std::shared_ptr<WaitEvent> get_read_wait_event(SessionHandle& session) override;
  std::expected<ReceivedPacket, WinError> receive_packet(SessionHandle& session) override;
  void release_receive_packet(SessionHandle& session, const ReceivedPacket& packet) override;
  std::expected<SendPacket, WinError> allocate_send_packet(SessionHandle& session, uint32_t size) override;
  std::expected<void, WinError> send_packet(SessionHandle& session, const SendPacket& packet) override;
  std::expected<void, WinError> send_packets(SessionHandle& session,
                                             std::span<const std::span<const uint8_t>> packets) override;
  std::expected<void, WinError> configure_ipv4(AdapterHandle&, uint32_t, uint32_t, uint32_t, uint16_t) override {
    return {};
  }
  std::shared_ptr<WaitEvent> create_event() override;
  std::expected<size_t, WinError> wait_for_multiple_objects(std::span<WaitEvent* const> events) override;
  // None: readers wait on a thread, as with a layer that has no such wait.
  std::unique_ptr<AsyncEventWait> make_async_wait(asio::io_context&,
                                                  std::vector<std::shared_ptr<WaitEvent>>) override {
    return nullptr;
  }

 private:
  struct Event;
  struct Adapter;
  struct Session;
  void signal_all();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, bool, std::less<>> existing_;  // name -> created by this process
  std::deque<std::pair<std::vector<uint8_t>, bool>> ring_;
  std::map<uint64_t, std::vector<uint8_t>> out_;
  uint64_t next_id_ = 1;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<size_t> batches_;
  std::vector<Guid> guids_;
  int adapters_ = 0, sessions_ = 0;
  bool logger_ = false;
  std::optional<WinError> fail_create, fail_receive, fail_allocate, fail_send;
};

}  // namespace qv::platform::tun
