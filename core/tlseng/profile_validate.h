#pragma once
// Whole-profile checks. Every problem becomes one text: errors refuse the
// profile, warnings describe one that works but will not look exactly like
// the captured browser.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/tlseng/profile_spec.h"

namespace qv::tls {

// Failure of loading a profile text.
struct ProfileError {
  enum class Kind : uint8_t { InvalidJson, Rejected };
  Kind kind = Kind::Rejected;
  std::string message;              // InvalidJson: the reader's message
  std::vector<std::string> errors;  // Rejected: error texts in the order found

  static ProfileError invalid_json(std::string msg) { return {Kind::InvalidJson, std::move(msg), {}}; }
  static ProfileError rejected(std::vector<std::string> errs) { return {Kind::Rejected, {}, std::move(errs)}; }
  // "invalid profile JSON: {}" or "profile rejected: {}" (errors joined by "; ").
  std::string display() const;
};

// Accepted: the warnings in order. Rejected: all errors in order.
using ValidationOutcome = std::expected<std::vector<std::string>, ProfileError>;

// The eighteen codes the ClientHello builder writes itself.
bool is_natively_built(uint16_t code);
// 0x0a0a, 0x1a1a, ... 0xfafa.
bool is_grease_value(uint16_t code);

// extra_codes: extensions the caller supplies itself (0x0039 in a QUIC hello).
ValidationOutcome validate_profile(const ProfileSpec& profile, std::span<const uint16_t> extra_codes);
ValidationOutcome validate_quic_spec(const QuicSpec& quic);

}  // namespace qv::tls
