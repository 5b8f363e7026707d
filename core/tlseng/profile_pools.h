#pragma once
// Process-wide hello-template pools, filled from the session's profile text
// at session start and read by every leg that connects afterwards. Each
// value sits behind its own reader-writer lock; readers hold it only for the
// lookup.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tlseng/hello_template.h"
#include "core/tlseng/profile_validate.h"
#include "core/tlseng/record_shape.h"

namespace qv::tls {

using TlsProfilePool = std::vector<std::shared_ptr<const HelloTemplate>>;
using QuicProfilePool = std::vector<std::shared_ptr<const QuicTemplate>>;

// Compiles the profile text (none: empty pools, no shape) and installs the
// TLS pool, the traffic shape and the QUIC pool, in this order. On success
// returns the loading's warnings ("{profile name}: {warning}"); on failure
// nothing is installed and the previous values stay in force.
std::expected<std::vector<std::string>, ProfileError> load_profile_pools(std::optional<std::string_view> profile_text);

void set_tls_profile_pool(TlsProfilePool pool);
void set_quic_profile_pool(QuicProfilePool pool);

// Snapshots of the installed pools.
TlsProfilePool tls_profile_pool();
QuicProfilePool quic_profile_pool();

// The template for a TCP leg: the pool entry at SipHash-1-3 (zero keys) of
// the key text's bytes and 0xFF, modulo the pool size; the default template
// when the pool is empty. Same key, same template while the pool stands.
std::shared_ptr<const HelloTemplate> select_tls_profile(std::string_view key);

// The QUIC profile for a datagram leg's token: SipHash-1-3 (zero keys) over
// the little-endian u64 16 and the token, modulo the pool size; null when
// the pool is empty.
std::shared_ptr<const QuicTemplate> select_quic_profile(std::span<const uint8_t, 16> leg_token);

// The hash select_tls_profile uses.
uint64_t tls_profile_hash(std::string_view key);

}  // namespace qv::tls
