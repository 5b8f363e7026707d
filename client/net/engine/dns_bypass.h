#pragma once
// The excluded domains' real addresses and their host routes past the
// tunnel: one domain after another, each resolved at the public resolver,
// stored for the DNS answers, then routed via the physical gateway.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/net/dns/dns_answer.h"
#include "client/net/dns/public_dns.h"
#include "platform/route/route_step.h"

namespace qv::client {

struct DnsBypassArgs {
  std::vector<std::string> domains;  // as listed
  std::shared_ptr<ExcludedAddressMap> addresses;
  std::optional<std::string> physical_gateway;  // none: addresses stored, no routes
  uint64_t generation = 0;                       // the session that owns the routing
  std::shared_ptr<route::RouteSystem> routes;
  std::string resolver = std::string(kPublicResolver);
  PublicDnsTimings timings;
};

// Not tied to the session: runs to the end of the list. Routes are added
// through the routing ledger, which refuses them once the session stopped.
asio::awaitable<void> dns_bypass_routes_task(DnsBypassArgs args);

}  // namespace qv::client
