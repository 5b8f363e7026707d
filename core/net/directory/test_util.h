/*
 * Builds repeatable descriptors for tests, in which one number n selects both the static key and
 * the signing seed. draft fills in the fields, signed_descriptor signs them at once, and resign
 * signs again after a test has changed something.
 */
#pragma once
// Test-only builders of signed descriptors from fixed seeds.

#include <array>
#include <cstdint>
#include <string>

#include "base/testing/hex.h"
#include "core/net/directory/descriptor.h"

namespace qv::directory::testing {

// Writes n big-endian over the first four bytes, so n = 1 gives 00 00 00 01 followed by 5A bytes.
inline std::array<uint8_t, 32> seed_of(uint32_t n) {
  std::array<uint8_t, 32> s;
  s.fill(0x5A);
  s[0] = static_cast<uint8_t>(n >> 24);
  s[1] = static_cast<uint8_t>(n >> 16);
  s[2] = static_cast<uint8_t>(n >> 8);
  s[3] = static_cast<uint8_t>(n);
  return s;
}

// Unsigned descriptor fields; call sign_descriptor afterwards.
inline NodeDescriptor draft(uint32_t n, uint64_t now, std::string host = "a") {
  NodeDescriptor d;
  d.static_key.fill(0xC3);
  d.static_key[0] = static_cast<uint8_t>(n >> 24);
  d.static_key[1] = static_cast<uint8_t>(n >> 16);
  d.static_key[2] = static_cast<uint8_t>(n >> 8);
  d.static_key[3] = static_cast<uint8_t>(n);
  d.flags = kFlagListed;
  d.capabilities = 0x1F;
  d.proto_min = 1;
  d.proto_max = 1;
  d.sequence = now;
  d.issued_at = now;
  d.expires_at = now + 3600;
  d.endpoints.push_back({std::move(host), 443, 0});
  return d;
}

inline NodeDescriptor signed_descriptor(uint32_t n, uint64_t now, std::string host = "a") {
  NodeDescriptor d = draft(n, now, std::move(host));
  sign_descriptor(d, seed_of(n));
  return d;
}

// Takes a copy, so the caller must use the returned descriptor.
inline NodeDescriptor resign(NodeDescriptor d, uint32_t n) {
  sign_descriptor(d, seed_of(n));
  return d;
}

}  // namespace qv::directory::testing
