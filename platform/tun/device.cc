#include "platform/tun/device.h"

#include <algorithm>
#include <cstring>

#include <functional>
#include <mutex>
#include <optional>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <fmt/format.h>

#include "base/rt/runtime.h"

namespace qv::platform::tun {
namespace detail {

struct DeviceCore {
  std::shared_ptr<Wintun> api;
  std::string name;
  std::shared_ptr<AdapterHandle> adapter;
  std::shared_ptr<SessionHandle> session;
  std::shared_ptr<WaitEvent> read_event;
  std::shared_ptr<WaitEvent> shutdown;
  // The read wait's own thread, for a layer that cannot wait on the reader's
  // loop: on the runtime's shared blocking pool, a few long lookups or
  // downloads would stop every read from the adapter. Made by the reader when
  // first needed. Last member, so it is joined first, after stop() has woken
  // its wait.
  std::unique_ptr<asio::thread_pool> read_waiter;

  // Ends the session and wakes a parked read; the handles stay until the core goes.
  void stop() {
    if (shutdown) shutdown->set();
    if (session) api->end_session(session);
  }

  ~DeviceCore() {
    stop();
    if (session) api->end_session(std::move(session));
    if (adapter) api->close_adapter(std::move(adapter));
  }
};

}  // namespace detail

namespace {

// The read wait on the device's own thread; the calling coroutine resumes on
// its executor with the result. Abandoned (the reader cancelled), the wait
// runs to its end on that thread.
asio::awaitable<std::expected<size_t, WinError>> wait_on(asio::thread_pool& pool,
                                                         std::function<std::expected<size_t, WinError>()> wait) {
  struct Shared {
    std::mutex mu;
    std::optional<std::expected<size_t, WinError>> value;
  };
  auto sh = std::make_shared<Shared>();
  auto waiter = std::make_shared<rt::detail::Waiter>();
  asio::post(pool, [wait = std::move(wait), sh, waiter]() mutable {
    auto r = wait();
    {
      std::lock_guard lk(sh->mu);
      sh->value = std::move(r);
    }
    waiter->wake();
  });
  co_await waiter->wait();
  std::lock_guard lk(sh->mu);
  co_return std::move(*sh->value);
}

}  // namespace

std::expected<std::shared_ptr<TunDevice>, std::string> TunDevice::create(std::shared_ptr<Wintun> api,
                                                                         const DeviceSettings& s) {
  auto core = std::make_shared<detail::DeviceCore>();
  core->api = api;
  core->name = s.name;
  auto adapter = api->create_adapter_with(s.name, s.tunnel_type, s.guid ? *s.guid : new_guid(), AdapterOptions{s.offload});
  if (!adapter) return std::unexpected(fmt::format("Failed to create adapter {}: {}", s.name, adapter.error().message));
  core->adapter = *adapter;
  if (s.up) {
    if (auto r = api->configure_ipv4(*core->adapter, s.address, s.netmask, s.destination, s.mtu); !r)
      return std::unexpected(fmt::format("Failed to configure adapter {}: {}", s.name, r.error().message));
  }
  auto session = api->start_session(*core->adapter, s.ring_capacity);
  if (!session) return std::unexpected(fmt::format("Failed to start session: {}", session.error().message));
  core->session = *session;
  core->read_event = api->get_read_wait_event(*core->session);
  core->shutdown = api->create_event();
  if (!core->read_event || !core->shutdown) return std::unexpected(std::string("Failed to create the read events"));
  return std::make_shared<TunDevice>(std::move(core));
}

std::expected<std::pair<TunReadHalf, TunWriteHalf>, std::string> TunDevice::split() {
  if (split_) return std::unexpected(std::string("device already split"));
  split_ = true;
  return std::pair<TunReadHalf, TunWriteHalf>(TunReadHalf(core_), TunWriteHalf(core_));
}

const std::string& TunDevice::name() const { return core_->name; }

bool TunDevice::completes_tcp_checksums() const {
  return core_->session && core_->api->completes_tcp_checksums(*core_->session);
}

TunDevice::~TunDevice() {
  // A reader parked on the ring would otherwise hold the adapter until its
  // next packet, and a new adapter of the same name could not be made.
  if (core_) core_->stop();
}

asio::awaitable<std::expected<size_t, std::string>> TunReadHalf::read(std::span<uint8_t> buf,
                                                                      bool* checksum_verified) {
  co_return co_await read_packet(buf, nullptr, 0, checksum_verified);
}

asio::awaitable<std::expected<size_t, std::string>> TunReadHalf::read(std::vector<uint8_t>& buf,
                                                                      size_t hand_over_min,
                                                                      bool* checksum_verified) {
  co_return co_await read_packet(buf, &buf, hand_over_min, checksum_verified);
}

asio::awaitable<std::expected<size_t, std::string>> TunReadHalf::read_packet(std::span<uint8_t> buf,
                                                                             std::vector<uint8_t>* own,
                                                                             size_t hand_over_min,
                                                                             bool* checksum_verified) {
  if (checksum_verified) *checksum_verified = false;
  for (;;) {
    auto& c = *core_;
    auto p = c.api->receive_packet(*c.session);
    if (p) {
      const size_t n = p->bytes.size();
      if (own && n >= hand_over_min && c.api->swap_received(*c.session, *p, *own)) {
        if (checksum_verified) *checksum_verified = p->checksum_verified;
        c.api->release_receive_packet(*c.session, *p);
        co_return n;
      }
      if (n > buf.size()) {
        c.api->release_receive_packet(*c.session, *p);
        co_return std::unexpected(fmt::format("packet of {} bytes does not fit the {}-byte buffer", n, buf.size()));
      }
      std::copy(p->bytes.begin(), p->bytes.end(), buf.begin());
      if (checksum_verified) *checksum_verified = p->checksum_verified;
      c.api->release_receive_packet(*c.session, *p);
      co_return n;
    }
    if (p.error().code == kErrorHandleEof) co_return 0;
    if (p.error().code != kErrorNoMoreItems) co_return std::unexpected(p.error().message);
    // On this worker's own loop where the layer can watch the events there:
    // no thread to wake per wait.
    if (!wait_ && !thread_wait_) {
      wait_ = c.api->make_async_wait(rt::io_context(), {c.read_event, c.shutdown});
      thread_wait_ = !wait_;
    }
    std::expected<size_t, WinError> waited;
    if (wait_) {
      auto job = wait_->wait();
      waited = co_await std::move(job);
    } else {
      if (!c.read_waiter) c.read_waiter = std::make_unique<asio::thread_pool>(1);
      // Holds the events, never the device: releasing the device sets `shutdown`.
      // A named local: g++ 12 destroys a capturing lambda made inside co_await twice.
      auto wait = [api = c.api, rd = c.read_event, sd = c.shutdown]() -> std::expected<size_t, WinError> {
        WaitEvent* events[2] = {rd.get(), sd.get()};
        return api->wait_for_multiple_objects(events);
      };
      // Also outside co_await: wait_on's by-value parameter would be such a temporary.
      auto job = wait_on(*c.read_waiter, std::move(wait));
      waited = co_await std::move(job);
    }
    if (!waited) co_return std::unexpected(waited.error().message);
    if (*waited == 1) co_return 0;
  }
}

std::expected<void, std::string> TunWriteHalf::write(std::span<const uint8_t> packet) {
  auto& c = *core_;
  auto slot = c.api->allocate_send_packet(*c.session, static_cast<uint32_t>(packet.size()));
  if (!slot) return std::unexpected(slot.error().message);
  std::memcpy(slot->bytes.data(), packet.data(), packet.size());
  if (auto r = c.api->send_packet(*c.session, *slot); !r) return std::unexpected(r.error().message);
  return {};
}

std::expected<void, std::string> TunWriteHalf::write_batch(std::span<const std::span<const uint8_t>> packets) {
  auto& c = *core_;
  if (auto r = c.api->send_packets(*c.session, packets); !r) return std::unexpected(r.error().message);
  return {};
}

}  // namespace qv::platform::tun
