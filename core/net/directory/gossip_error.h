#pragma once
// The gossip codec's error: its four kinds and their display texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::directory {

enum class GossipErrorKind : uint8_t { Empty, UnknownTag, Malformed, TooLarge };

struct GossipError {
  GossipErrorKind kind;
  std::string_view text{};  // Malformed only; always a static text
  uint8_t tag = 0;          // UnknownTag only

  static GossipError malformed(std::string_view t) { return {GossipErrorKind::Malformed, t, 0}; }
  static GossipError of(GossipErrorKind k) { return {k, {}, 0}; }
  static GossipError unknown_tag(uint8_t t) { return {GossipErrorKind::UnknownTag, {}, t}; }
  friend bool operator==(const GossipError&, const GossipError&) = default;
};

std::string gossip_error_to_string(const GossipError& e);

}  // namespace qv::directory
