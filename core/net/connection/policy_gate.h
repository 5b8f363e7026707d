#pragma once
// The egress policy gate: may a CONNECT's target be reached, and how.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/rt/timings.h"
#include "core/net/connection/muxer/muxer.h"
#include "core/net/connection/resolver.h"

namespace qv::net {

struct RuleTarget {
  struct Domain {
    std::string pattern;
  };
  struct Network {
    asio::ip::address address;
    uint8_t prefix = 0;
  };
  std::variant<Domain, Network> value;

  static RuleTarget domain(std::string pattern) { return {Domain{std::move(pattern)}}; }
  static RuleTarget network(asio::ip::address a, uint8_t prefix) { return {Network{a, prefix}}; }
};

inline constexpr uint8_t kProtoTcp = 0;
inline constexpr uint8_t kProtoUdp = 1;
inline constexpr uint8_t kProtoAny = 2;

struct EgressRule {
  std::vector<uint16_t> ports;           // empty: every port
  std::optional<std::string> connector;  // read for allow rules only
  RuleTarget rule_target;
  uint8_t protocol = kProtoAny;
};

struct EgressPolicy {
  std::vector<EgressRule> rules;
  std::vector<EgressRule> deny_rules;
  bool default_deny = false;
  bool deny_all = false;
};

struct EgressVerdict {
  enum class Kind : uint8_t { AllowDirect, AllowVia, Deny };
  Kind kind = Kind::AllowDirect;
  std::string connector;  // AllowVia
  // The addresses the gate judged: a literal target's own address, or those
  // it looked a name target up to. Every dial after the verdict dials these
  // and no others, so a second lookup cannot bring in an address the rules
  // never saw.
  std::optional<IpList> vetted;

  static EgressVerdict allow_direct() { return {}; }
  static EgressVerdict deny() { return {Kind::Deny, {}, {}}; }
};

struct PolicyTarget {
  bool is_name = false;
  std::string host;  // lower case
  std::optional<asio::ip::address> address;
  uint16_t port = 0;
  IpList addresses;
};

struct PolicyGateTimings {
  rt::Millis resolve_limit{3'000};
};

// The process-wide cache of resolved Domain patterns.
class PatternCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PatternCache(std::chrono::seconds max_age = std::chrono::seconds(30), size_t capacity = 512)
      : max_age_(max_age), capacity_(capacity) {}

  std::optional<IpList> get(const std::string& pattern, Clock::time_point now) const;
  void store(const std::string& pattern, IpList addresses, Clock::time_point now);
  size_t size() const;
  void clear();

 private:
  bool fresh(Clock::time_point stored, Clock::time_point now) const;
  const std::chrono::seconds max_age_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<Clock::time_point, IpList>> entries_;
};
PatternCache& pattern_cache();

// Publishing replaces the policy; an empty pointer means none is in force.
void publish_egress_policy(const Muxer& m, std::shared_ptr<const EgressPolicy> policy);
std::shared_ptr<const EgressPolicy> egress_policy_snapshot(const Muxer& m);

// Literals without a lookup; an error, an empty answer or the limit all give
// an empty list.
asio::awaitable<IpList> resolve_with_timeout(std::string host, Resolver& resolver, rt::Millis limit);

// host:port or [v6]:port as the gate reads it; nullopt for a malformed text.
std::optional<PolicyTarget> parse_policy_target(std::string_view target);

// `protocol` 0 TCP, 1 UDP.
asio::awaitable<EgressVerdict> policy_gate_check(std::string target, uint8_t protocol, Muxer m,
                                                 std::shared_ptr<Resolver> resolver, PolicyGateTimings timings = {});

}  // namespace qv::net
