/*
 * Supplies mesh links with time and with a lock-guarded identity; an injected clock takes
 * precedence over the process's own.
 */
#include "core/net/mesh/mesh_context.h"

#include <chrono>

#include "core/net/mesh/sessions.h"

namespace qv::mesh {

uint64_t process_monotonic_ms() {
  // Initialised once, even when first calls race, so readings count up from about 0.
  static const auto first = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count());
}

// make_shared needs the complete pool type, which the header only forward-declares.
MeshContext::MeshContext() : pool(std::make_shared<MeshSessionPool>()) {}
MeshContext::~MeshContext() = default;

// The caller shares ownership, so an identity in use outlives a swap by set_identity.
std::shared_ptr<const MeshIdentity> MeshContext::identity() const {
  std::lock_guard lk(identity_mu_);
  return identity_;
}

void MeshContext::set_identity(std::shared_ptr<const MeshIdentity> id) {
  std::lock_guard lk(identity_mu_);
  identity_ = std::move(id);
}

uint64_t MeshContext::monotonic_ms() const { return now_ms ? now_ms() : process_monotonic_ms(); }

uint64_t MeshContext::unix_seconds() const {
  if (unix_now_s) return unix_now_s();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace qv::mesh
