/*
 * Prepares a TUN device and moves packets between it and the engine loop. One replaceable loader,
 * kept in a mutex-guarded slot, supplies the Wintun binding to both the stale-adapter removal and
 * the device creation. The created device's two halves go to two coroutines: the reader turns
 * reads into packets for a channel, the writer drains another channel into batched writes. Neither
 * restarts itself; each returns when its half fails or its channel's far end goes away.
 */
#include "client/tun/adapter.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "tools/log/log.h"

namespace qv::client::tun {

namespace ptun = platform::tun;

namespace {

std::mutex g_loader_mu;
WintunLoader& loader_slot() {
  static WintunLoader l = [](std::string_view library) { return ptun::load_wintun(library); };
  return l;
}

// The library with its logger installed (once per process).
std::expected<std::shared_ptr<ptun::Wintun>, std::string> binding(std::string_view library) {
  WintunLoader load;
  {
    // The lock covers just the copy, so a slow library load does not hold up set_wintun_loader.
    std::lock_guard lk(g_loader_mu);
    load = loader_slot();
  }
  auto api = load(library);
  if (!api) return api;
  static std::atomic<bool> logger_installed{false};
  // exchange() returns the old value, so of several threads arriving together one installs the
  // logger. A failed load has returned above and leaves the flag unset for a later call.
  if (!logger_installed.exchange(true)) {
    (*api)->set_logger([](ptun::LoggerLevel level, std::string_view msg) {
      const auto l = level == ptun::LoggerLevel::Error  ? log::Level::Error
                     : level == ptun::LoggerLevel::Warn ? log::Level::Warn
                                                        : log::Level::Info;
      QV_LOG(l, "quillvane_client::tun::wintun", std::string(msg));
    });
  }
  return api;
}

// The error text, and whether it only says that no adapter was left over.
struct StaleError {
  std::string text;
  bool nothing_left = false;
};

std::expected<void, StaleError> release_stale() {
  auto api = binding("wintun");
  if (!api) return std::unexpected(StaleError{api.error()});
  auto adapter = (*api)->open_adapter(kAdapterName);
  if (!adapter)
    return std::unexpected(StaleError{fmt::format("WintunOpenAdapter failed: {}", adapter.error().message),
                                      adapter.error().code == ptun::kErrorFileNotFound});
  // close_adapter takes the handle over, so this must be its last reference; a count of 2 would
  // mean another holder still uses the adapter.
  if (adapter->use_count() != 1) return std::unexpected(StaleError{"adapter handle still referenced"});
  (*api)->close_adapter(std::move(*adapter));
  return {};
}

}  // namespace

void set_wintun_loader(WintunLoader loader) {
  std::lock_guard lk(g_loader_mu);
  loader_slot() = std::move(loader);
}

void remove_stale_adapter() {
  if (auto r = release_stale(); !r) {
    // No adapter of that name is the usual start (always so on Linux): nothing failed.
    QV_LOG(r.error().nothing_left ? log::Level::Debug : log::Level::Error, kTunTarget,
           fmt::format("Не удалось очистить старый Wintun-адаптер {}: {} (не критично, пробуем создать заново)",
                       kAdapterName, r.error().text));
  }
}

std::expected<TunDevicePtr, std::string> create_tun_device(const EngineConfig& config) {
  auto made = [&]() -> std::expected<TunDevicePtr, std::string> {
    auto api = binding("wintun.dll");
    if (!api) return std::unexpected(api.error());
    ptun::DeviceSettings s;
    s.name = std::string(kAdapterName);
    s.tunnel_type = std::string(kAdapterName);
    s.address = kAdapterAddress;
    s.netmask = kAdapterNetmask;
    s.destination = kAdapterGateway;
    s.mtu = static_cast<uint16_t>(config.mtu);
    s.up = true;
    return ptun::TunDevice::create(*api, s);
  }();
  if (!made) QV_ERROR(kTunTarget, fmt::format("Failed to create TUN device: {}", made.error()));
  return made;
}

asio::awaitable<void> tun_reader_task(ptun::TunReadHalf reader, rt::Sender<TunInPacket> to_engine,
                                      BufferPoolPtr pool) {
  QV_DEBUG(kTunIoTarget, "TUN Reader task started");
  // Reserving first sets the capacity in one step, so the resize does not allocate again. The
  // resize clears only bytes past the old size: a pooled buffer of 32768 bytes has its upper 32768
  // cleared, an empty one all 65536.
  auto ready = [](TunPacket b) {
    b.reserve(kReaderBufferRoom);
    b.resize(kReaderBufferSize);
    return b;
  };
  TunPacket buf = ready({});
  for (;;) {
    bool verified = false;
    auto n = co_await reader.read(buf, kHandOverMin, &verified);
    if (!n) {
      QV_ERROR(kTunIoTarget, fmt::format("FATAL: TUN Reader task died: {}", n.error()));
      co_return;
    }
    // Zero bytes means the device closed, an ordinary end that is not logged as an error.
    if (*n == 0) co_return;
    TunInPacket packet;
    packet.checksum_verified = verified;
    if (*n >= kHandOverMin) {
      // The read buffer (or the layer's own, swapped for it) becomes the
      // packet; a pooled one still holds at least kHandOverMin bytes, so
      // growing it clears less than a copy moves.
      buf.resize(*n);
      packet.bytes = std::move(buf);
      // The move emptied buf, so it needs a full-size buffer again before the next read.
      buf = ready(pool ? pool->take() : TunPacket{});
    } else {
      packet.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // Waits while the channel is full, and no read happens meanwhile, so a slow engine holds the
    // reader back and no packet is dropped here.
    auto sent = co_await to_engine.send(std::move(packet));
    if (!sent) co_return;  // the engine loop is gone
  }
}

asio::awaitable<void> tun_writer_task(ptun::TunWriteHalf writer, rt::Receiver<TunPacket> from_engine,
                                      rt::OneshotSender<std::string> failure) {
  QV_DEBUG(kTunIoTarget, "TUN Writer task started");
  std::vector<TunPacket> batch;
  std::vector<std::span<const uint8_t>> spans;
  for (;;) {
    std::optional<TunPacket> packet = co_await from_engine.recv();
    if (!packet) break;
    // Whatever else is queued goes in the same write, so that the device can
    // merge a flow's segments.
    batch.clear();
    batch.push_back(std::move(*packet));
    // try_recv does not wait, so a lone packet is written at once rather than held for company.
    while (batch.size() < kWriterBatch) {
      auto more = from_engine.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // The spans point into batch, which must stay unchanged until write_batch returns.
    spans.assign(batch.begin(), batch.end());
    if (auto w = writer.write_batch(spans); !w) {
      QV_ERROR(kTunIoTarget, "TUN Writer failed to write packet; stopping", {"error", w.error()},
               {"packet_len", batch.front().size()});
      (void)std::move(failure).send(w.error());
      break;
    }
  }
  QV_WARN(kTunIoTarget, "TUN Writer task stopped");
}

}  // namespace qv::client::tun
