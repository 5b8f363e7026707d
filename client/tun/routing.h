#pragma once
// Pointing the machine's routes into the adapter and back: the decisions of
// the routing set-up and reset, over a RouteSystem that runs them.
//
// One process-wide routing state, under a mutex held for a whole set-up or
// reset: the saved default routes, a ledger of every route the owning session
// added (removed again at its reset) and that owner. A reset marks its session
// stopped: a later set-up for it changes nothing and fails, and a reset that
// arrives during a set-up waits for it and then undoes it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/engine_config.h"
#include "platform/route/route_step.h"
#include "platform/route/system_dns.h"

namespace qv::client::tun {

inline constexpr std::string_view kRoutingTarget = "quillvane_client::tun::routing";

// The process's backend (Linux here); tests install their own.
std::shared_ptr<route::RouteSystem> process_route_system();
void set_process_route_system(std::shared_ptr<route::RouteSystem> system);

// Where the undo state of the routing is kept while it stands, and the
// system resolver to point into the tunnel; both off until the program sets
// them, so that tests and labs never touch either.
struct RoutingPersistence {
  std::string state_file;                       // empty: nothing is kept
  std::shared_ptr<route::SystemDns> system_dns;  // null: the resolver stays as it is
};
void configure_routing_persistence(RoutingPersistence persistence);

enum class LeftoverKind { None, Undone, OwnerRunning, OtherNamespace, Unreadable };
struct LeftoverOutcome {
  LeftoverKind kind = LeftoverKind::None;
  std::string detail;
};
// At start: undoes what the state file of a process that ended without its
// reset describes (the first set-up of a process does the same), then
// removes the file. A file whose owner still runs, or that belongs to another
// network namespace, is left alone.
LeftoverOutcome undo_leftover_routing(route::RouteSystem& sys);
// The program's --reset: the same, and the kill-switch chain of an older
// crash goes even without a file.
LeftoverOutcome reset_leftover_routing(route::RouteSystem& sys);

// The set-up's error for a session whose routing was already reset.
inline constexpr std::string_view kRoutingSessionStopped = "the session was stopped";

struct RoutingApplied {
  std::optional<std::string> physical_gateway;  // for the excluded-domain host routes
};

// `generation` names the owning session.
std::expected<RoutingApplied, std::string> apply_windows_routing(route::RouteSystem& sys, const EngineConfig& config,
                                                                 uint64_t generation);
// Best effort; changes nothing when another session owns the routing.
void reset_windows_routing(route::RouteSystem& sys, const std::string& remote_address, bool killswitch,
                           uint64_t generation);

// The excluded-domain host route "route add IP mask 255.255.255.255 GW",
// recorded for the owner's reset. Exit status ignored.
std::expected<void, std::string> add_bypass_host_route(route::RouteSystem& sys, const std::string& ipv4,
                                                       const std::string& gateway, uint64_t generation);

// Whole text if it is an IP address; "[...]" content; else before the last ':'.
std::string remote_host_part(std::string_view remote);
std::optional<std::string> parse_remote_ipv4(std::string_view remote);  // dotted, normalised
std::optional<std::string> parse_remote_ipv6(std::string_view remote);  // compressed

// The prefix minus one address: for 2000::/3 and an address inside, 125 prefixes.
std::vector<std::string> prefix_without_address(std::string_view prefix, std::string_view address);

struct Ipv4Subnet {
  std::string network;  // text before the "/"
  std::string mask;     // dotted
  uint8_t length = 0;
};
// Valid IPv4 entries in order; others warn "Отброшена некорректная подсеть ресурса: {}".
std::vector<Ipv4Subnet> ipv4_resource_subnets(const std::vector<std::string>& cidrs);
// Valid IPv6 entries as given; invalid ones with a ':' warn
// "Отброшена некорректная IPv6-подсеть ресурса: {}".
std::vector<std::string> ipv6_resource_subnets(const std::vector<std::string>& cidrs);

// For tests: what the process-wide state holds.
struct RoutingStateView {
  std::optional<uint64_t> owner;
  std::vector<route::RouteStep> ledger;  // the deletions a reset would run
  std::optional<route::DefaultRoute> saved_ipv4_default;
  std::optional<std::vector<route::Ipv6DefaultRoute>> saved_ipv6_default_routes;
  std::optional<route::DnsChange> dns;
};
RoutingStateView routing_state_view();
void clear_routing_state_for_test();

}  // namespace qv::client::tun
