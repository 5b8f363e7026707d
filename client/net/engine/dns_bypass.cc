/*
 * Resolves each listed domain in turn through a blocking public lookup, records the address under
 * the lowercased name, then tries to add a host route if a gateway and a route system are given.
 */
#include "client/net/engine/dns_bypass.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/rt/rt.h"
#include "client/net/engine/engine_task.h"
#include "client/tun/routing.h"
#include "tools/log/log.h"

namespace qv::client {

asio::awaitable<void> dns_bypass_routes_task(DnsBypassArgs a) {
  for (const std::string& domain : a.domains) {
    // The query waits up to its time-out on a kernel socket.
    auto resolve = [d = domain, resolver = a.resolver, t = a.timings] {
      return resolve_via_public_dns(d, resolver, t);
    };
    // The lookup blocks its thread in poll, so it is awaited as a blocking job and not called
    // directly in the coroutine.
    auto resolving = rt::spawn_blocking(std::move(resolve));
    const std::optional<vastrel::Ipv4Address> address = co_await std::move(resolving);
    if (!address) {
      QV_WARN(kEngineBuilderTarget,
              fmt::format("Failed to resolve excluded domain {} via public DNS, bypass route not added", domain));
      continue;
    }
    const std::string ip = address->to_string();
    QV_DEBUG(kEngineBuilderTarget, fmt::format("Adding exception route for domain {} -> IP {}", domain, ip));
    std::string key = domain;
    // tolower is undefined for negative char values, hence the unsigned char parameter.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Stored before the gateway check, so the address is kept even when no route can be added.
    a.addresses->insert_or_assign(key, *address);
    if (!a.physical_gateway || !a.routes) continue;
    // The route command runs a child process; a failure is not reported.
    auto add = [routes = a.routes, ip, gw = *a.physical_gateway, gen = a.generation] {
      (void)tun::add_bypass_host_route(*routes, ip, gw, gen);
    };
    auto adding = rt::spawn_blocking(std::move(add));
    co_await std::move(adding);
  }
}

}  // namespace qv::client
