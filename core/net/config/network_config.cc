/*
 * Derives buffer sizes from an MTU and holds process-wide state: one sizing record, the error
 * counters and the minimum round-trip cell. The record is published through an atomic pointer,
 * stored once under a mutex and read without a lock. global_network_config() aborts before that
 * store, while global_socket_buffer_size() answers 0.
 */
#include "core/net/config/network_config.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tools/log/log.h"

namespace qv::net {
namespace {

std::atomic<const NetworkConfig*> g_config{nullptr};
std::mutex g_config_mu;

}  // namespace

uint64_t socket_buffer_size_for_mtu(uint64_t mtu) {
  // The comparison keeps the unsigned subtraction from wrapping for an MTU below 40.
  const uint64_t raw = (mtu > 40 ? mtu - 40 : 0) * 128;
  return (raw + 4095) / 4096 * 4096;
}

NetworkConfig network_config_for_mtu(uint64_t mtu) {
  NetworkConfig c;
  c.mtu = mtu < kMinNetworkMtu ? kMinNetworkMtu : mtu;
  // Cannot wrap, since c.mtu is at least 576 here and mss therefore at least 536.
  const uint64_t mss = c.mtu - 40;
  auto pages = [](uint64_t n) { return (n + 4095) / 4096 * 4096; };
  const uint64_t big = pages(mss * 128);
  const uint64_t small = pages(mss * 32);
  c.handshake_buffer_size = big;
  c.large_buffer_size = big;
  c.udp_bridge_buffer_size = small;
  c.tcp_bulk_rx_buffer = big;
  c.tcp_bulk_tx_buffer = big;
  c.tcp_small_rx_buffer = small;
  c.tcp_small_tx_buffer = small;
  c.udp_bulk_payload_bytes = big;
  return c;
}

void init_global_from_mtu(uint64_t mtu) {
  if (!init_global(network_config_for_mtu(mtu))) {
    QV_WARN("quillvane_core::net::config", "Global network config was already initialized!");
  }
}

bool init_global(const NetworkConfig& config) {
  std::lock_guard lock(g_config_mu);
  // Check and store happen under one lock, so of two racing callers just one stores its record and
  // the other gets false.
  if (g_config.load(std::memory_order_acquire) != nullptr) return false;
  // Lives for the rest of the process: readers keep plain references.
  g_config.store(new NetworkConfig(config), std::memory_order_release);
  return true;
}

const NetworkConfig& global_network_config() {
  // Pairs with the release store in init_global: a reader that sees the pointer also sees the
  // filled record.
  const NetworkConfig* c = g_config.load(std::memory_order_acquire);
  if (c == nullptr) {
    std::fputs("Global NetworkConfig is not initialized! Call init_global() first.\n", stderr);
    std::abort();
  }
  return *c;
}

uint64_t global_socket_buffer_size() {
  const NetworkConfig* c = g_config.load(std::memory_order_acquire);
  return c == nullptr ? 0 : c->handshake_buffer_size;
}

ErrorCounters& error_counters() {
  static ErrorCounters counters;
  return counters;
}

ErrorTotals load_error_totals(const ErrorCounters& c) {
  // Each counter is loaded separately with relaxed order, so totals taken while others are
  // counting may mix slightly different moments.
  auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  // The values are positional and share one type: their order must follow the fields of
  // ErrorTotals, as a swap would still compile.
  return ErrorTotals{r(c.upload_fails),       r(c.download_backpressure_events), r(c.leg_disconnects),
                     r(c.control_channel_full_drops), r(c.tunnel_write_stalls), r(c.stream_errors),
                     r(c.leg_death_requeued), r(c.leg_death_lost)};
}

std::atomic<uint32_t>& global_min_rtt_cell() {
  static std::atomic<uint32_t> cell{kUnknownMinRttMs};
  return cell;
}

}  // namespace qv::net
