#pragma once
// Which target addresses a node may connect to.

#include <memory>

#include <asio/ip/address.hpp>

namespace qv::net {

// ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned unchanged.
asio::ip::address unmap_ipv4_mapped(const asio::ip::address& a);

// Unspecified and multicast addresses never; loopback, private, link-local,
// shared and broadcast ones only with allow_local.
bool is_permitted_target_address(const asio::ip::address& a, bool allow_local);

// The addresses of this host's own interfaces (any family, any interface).
class OwnAddresses {
 public:
  virtual ~OwnAddresses() = default;
  virtual bool contains(const asio::ip::address& a) const = 0;
};
// This process's view (its network namespace): the interface list is read
// again at most once a second, so addresses that come and go are seen.
std::shared_ptr<const OwnAddresses> system_own_addresses();

// What a node may dial: is_permitted_target_address, and without
// allow_local none of `own` either (they reach services of the node's host,
// as loopback does).
bool may_dial_address(const asio::ip::address& a, bool allow_local, const OwnAddresses* own);

// Benchmarking (198.18/15) and shared (100.64/10) IPv4 space, which the
// dialler never connects to.
bool is_dialler_filtered(const asio::ip::address& a);

// The address lies in address/prefix (after unmapping, same family only).
bool address_in_network(const asio::ip::address& a, const asio::ip::address& network, unsigned prefix);

}  // namespace qv::net
