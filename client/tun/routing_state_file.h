#pragma once
// What it takes to undo the routing a process changed, kept in a small file
// for as long as the changes stand, so that a process that dies before its
// reset (SIGKILL, a crash, power loss) leaves behind enough to undo them.
//
// The file is read back as outside input: strictly, every value checked,
// and only ever turned into the undo steps it describes (route deletions of
// one shape, the saved default routes, the kill-switch chain's removal and
// the resolver's restore).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/route/route_step.h"
#include "platform/route/system_dns.h"

namespace qv::client::tun {

inline constexpr size_t kRoutingStateFileMax = 512 * 1024;
inline constexpr size_t kRoutingStateUndoMax = 4096;

// Which process wrote the file, on which boot, in which network namespace.
struct ProcessIdentity {
  uint64_t pid = 0;
  uint64_t start_ticks = 0;  // the process's start time since boot
  std::string boot_id;
  uint64_t netns = 0;  // the namespace's cookie (its inode where there is none)
  bool operator==(const ProcessIdentity&) const = default;
};

ProcessIdentity current_process_identity();

enum class OwnerStatus { Running, Ended, OtherBoot, OtherNamespace };
// Whether the owner still runs; another boot or namespace comes first, as
// neither the process nor its routes can be seen from here.
OwnerStatus owner_status(const ProcessIdentity& owner, const ProcessIdentity& self);

struct RoutingStateRecord {
  ProcessIdentity owner;
  // Ipv4RouteDelete with a mask and a gateway, or Ipv6RouteDelete: what
  // removes each route the owner added.
  std::vector<route::RouteStep> undo;
  std::optional<route::DefaultRoute> saved_ipv4_default;
  std::vector<route::Ipv6DefaultRoute> saved_ipv6_default_routes;
  std::optional<route::DnsChange> dns;
  bool operator==(const RoutingStateRecord&) const = default;
};

std::string encode_routing_state(const RoutingStateRecord& record);
std::expected<RoutingStateRecord, std::string> decode_routing_state(std::string_view text);

// Written to a temporary file beside it, synced and renamed over it; the
// folder is made (owner only) when missing.
std::expected<void, std::string> write_routing_state(const std::string& path, const RoutingStateRecord& record);
// Nothing when there is no file. A file that is not a regular file owned by
// this user and writable only by it is refused unread.
std::expected<std::optional<RoutingStateRecord>, std::string> read_routing_state(const std::string& path);
std::expected<void, std::string> remove_routing_state(const std::string& path);

// $XDG_STATE_HOME/quillvane, else $HOME/.local/state/quillvane, else /var/lib/quillvane.
std::string default_routing_state_dir();
inline constexpr std::string_view kRoutingStateFileName = "routing-state.json";

}  // namespace qv::client::tun
