#pragma once
// Shared by the interface's source files only: trace targets and helpers.

#include <cstddef>

#include "netstack/iface/interface.h"

namespace vastrel::iface_detail {

constexpr const char* kTarget = "vastrel::iface::interface";
constexpr const char* kTargetTcp = "vastrel::iface::interface::tcp";
constexpr const char* kTargetUdp = "vastrel::iface::interface::udp";
constexpr const char* kTargetIcmp = "vastrel::iface::interface::icmp";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Transport bytes of an outgoing packet record (what follows the IP header).
std::size_t payload_len_of(const IpPacketOut& p);

}  // namespace vastrel::iface_detail
