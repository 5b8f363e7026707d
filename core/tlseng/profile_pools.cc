#include "core/tlseng/profile_pools.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/crypto/primitives.h"
#include "core/tlseng/builtin_profiles.h"
#include "tools/log/log.h"

namespace qv::tls {
namespace {

constexpr std::string_view kPoolsLogTarget = "quillvane_core::tlseng::pools";
constexpr std::array<uint8_t, 16> kZeroKey{};

template <typename T>
struct Guarded {
  std::shared_mutex mu;
  T value;
};

Guarded<TlsProfilePool>& tls_store() {
  static Guarded<TlsProfilePool> s;
  return s;
}

Guarded<QuicProfilePool>& quic_store() {
  static Guarded<QuicProfilePool> s;
  return s;
}

template <typename T>
void replace(Guarded<T>& g, T next) {
  {
    std::unique_lock lock(g.mu);
    g.value.swap(next);
  }
  // The old pool is released here, outside the lock.
}

bool is_quic_pool_container(const ProfileSpec& p) {
  if (!p.meta || !p.meta->is_object()) return false;
  auto it = p.meta->find("quic_pool_container");
  return it != p.meta->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void set_tls_profile_pool(TlsProfilePool pool) { replace(tls_store(), std::move(pool)); }
void set_quic_profile_pool(QuicProfilePool pool) { replace(quic_store(), std::move(pool)); }

TlsProfilePool tls_profile_pool() {
  std::shared_lock lock(tls_store().mu);
  return tls_store().value;
}

QuicProfilePool quic_profile_pool() {
  std::shared_lock lock(quic_store().mu);
  return quic_store().value;
}

uint64_t tls_profile_hash(std::string_view key) {
  std::vector<uint8_t> bytes(key.begin(), key.end());
  bytes.push_back(0xff);
  return crypto::siphash13(kZeroKey, bytes);
}

std::shared_ptr<const HelloTemplate> select_tls_profile(std::string_view key) {
  const uint64_t h = tls_profile_hash(key);
  {
    std::shared_lock lock(tls_store().mu);
    const auto& pool = tls_store().value;
    if (!pool.empty()) return pool[h % pool.size()];
  }
  return default_hello_template();
}

std::shared_ptr<const QuicTemplate> select_quic_profile(std::span<const uint8_t, 16> leg_token) {
  std::array<uint8_t, 24> msg{};
  msg[0] = 16;  // u64 16, little-endian
  std::copy(leg_token.begin(), leg_token.end(), msg.begin() + 8);
  const uint64_t h = crypto::siphash13(kZeroKey, msg);
  std::shared_lock lock(quic_store().mu);
  const auto& pool = quic_store().value;
  if (pool.empty()) return nullptr;
  return pool[h % pool.size()];
}

std::expected<std::vector<std::string>, ProfileError> load_profile_pools(std::optional<std::string_view> profile_text) {
  if (!profile_text) {
    set_tls_profile_pool({});
    set_traffic_shape(std::nullopt);
    set_quic_profile_pool({});
    return std::vector<std::string>{};
  }

  auto parsed = parse_profile_text(*profile_text);
  if (!parsed) return std::unexpected(ProfileError::invalid_json(std::move(parsed.error())));
  const Json& doc = *parsed;

  std::vector<ProfileSpec> profiles;
  if (doc.is_array()) {
    PoolReader reader(doc);
    while (auto p = reader.next_pool_profile()) profiles.push_back(std::move(*p));
    if (reader.failure()) return std::unexpected(ProfileError::invalid_json(*reader.failure()));
    if (profiles.empty()) return std::unexpected(ProfileError::rejected({"the profile list is empty"}));
  } else {
    auto p = parse_profile_json(doc);
    if (!p) return std::unexpected(ProfileError::invalid_json(std::move(p.error())));
    profiles.push_back(std::move(*p));
  }

  std::vector<std::string> warnings;
  TlsProfilePool tls_pool;
  QuicProfilePool quic_pool;
  for (const ProfileSpec& p : profiles) {
    auto verdict = validate_profile(p, {});
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    for (const auto& w : *verdict) warnings.push_back(fmt::format("{}: {}", p.name, w));
    if (!is_quic_pool_container(p)) {
      auto t = compile_hello_template(p, {});
      if (!t) return std::unexpected(std::move(t.error()));
      tls_pool.push_back(std::make_shared<const HelloTemplate>(std::move(*t)));
    }
    if (p.quic) {
      auto q = compile_quic_template(*p.quic);
      if (!q) return std::unexpected(std::move(q.error()));
      quic_pool.push_back(std::make_shared<const QuicTemplate>(std::move(*q)));
    }
  }
  if (tls_pool.empty()) {
    return std::unexpected(ProfileError::rejected({"the profile pool contains QUIC-only containers but no TLS profiles"}));
  }

  std::vector<uint16_t> up;
  std::vector<uint16_t> down;
  for (const ProfileSpec& p : profiles) {
    if (!p.shape) continue;
    up.insert(up.end(), p.shape->up.begin(), p.shape->up.end());
    down.insert(down.end(), p.shape->down.begin(), p.shape->down.end());
  }
  TrafficShape shape{normalize_shape_sizes(up), normalize_shape_sizes(down)};
  std::optional<TrafficShape> installed;
  if (!shape.up.empty() || !shape.down.empty()) installed = std::move(shape);

  for (const auto& w : warnings) QV_DEBUG(kPoolsLogTarget, "Profile warning", {"warning", w});

  set_tls_profile_pool(std::move(tls_pool));
  set_traffic_shape(std::move(installed));
  set_quic_profile_pool(std::move(quic_pool));
  return warnings;
}

}  // namespace qv::tls
