#pragma once
// Which target addresses a node may connect to.

#include <asio/ip/address.hpp>

namespace qv::net {

// ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned unchanged.
asio::ip::address unmap_ipv4_mapped(const asio::ip::address& a);

// Unspecified and multicast addresses never; loopback, private, link-local,
// shared and broadcast ones only with allow_local.
bool is_permitted_target_address(const asio::ip::address& a, bool allow_local);

// Benchmarking (198.18/15) and shared (100.64/10) IPv4 space, which the
// dialler never connects to.
bool is_dialler_filtered(const asio::ip::address& a);

// The address lies in address/prefix (after unmapping, same family only).
bool address_in_network(const asio::ip::address& a, const asio::ip::address& network, unsigned prefix);

}  // namespace qv::net
