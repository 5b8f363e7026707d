/*
 * Builds the node's shared mesh state from its configuration, falling back to the system's random
 * source and clocks where none are given. The peer list and the onion identity sit behind separate
 * locks and are handed out as copies, so a caller keeps a consistent snapshot while another task
 * replaces the original. The name helpers fold case for peer lookups.
 */
#include "core/net/mesh/node_state.h"

#include <chrono>
#include <cstring>

#include "base/clock.h"

namespace qv::mesh {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds only A to Z, as ascii_lower does; the two must agree, since NameMap keys its entries by
// ascii_lower.
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// Half a second before 1970 gives -1, which unix_clock_s reports as no time; truncation would give
// 0, a valid time.
int64_t system_unix_s() {
  // Whole seconds, rounded towards the past also before 1970.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

MeshNodeState::MeshNodeState(MeshNodeConfig c)
    : own_mesh_name(std::move(c.own_mesh_name)),
      mesh_secret(std::move(c.mesh_secret)),
      max_onion_hops(c.max_onion_hops),
      ipv4_exit(c.ipv4_exit),
      ipv6_exit(c.ipv6_exit),
      directory(std::move(c.directory)),
      rng(c.rng ? std::move(c.rng) : os_random()),
      timings(c.timings),
      peers_(std::move(c.mesh_peers)),
      identity_(std::move(c.onion_identity)),
      now_ms_(c.now_ms ? std::move(c.now_ms) : [] { return monotonic_ms(); }),
      unix_now_s_(c.unix_now_s ? std::move(c.unix_now_s) : [] { return system_unix_s(); }) {}

MeshNodeState::~MeshNodeState() = default;

asio::awaitable<std::vector<MeshPeer>> MeshNodeState::copy_mesh_peers() const {
  auto guard = co_await peers_lock_.read();
  std::vector<MeshPeer> copy = peers_;
  co_return copy;
}

asio::awaitable<void> MeshNodeState::set_mesh_peers(std::vector<MeshPeer> peers) {
  auto guard = co_await peers_lock_.write();
  peers_ = std::move(peers);
}

// The copy is made under the shared lock, so it can't mix an old key with a new one.
std::optional<OnionIdentity> MeshNodeState::onion_identity() const {
  std::shared_lock lk(identity_mu_);
  return identity_;
}

void MeshNodeState::install_onion_identity(OnionIdentity id) {
  std::unique_lock lk(identity_mu_);
  identity_ = std::move(id);
}

}  // namespace qv::mesh
