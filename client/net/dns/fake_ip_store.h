#pragma once
// Fake addresses for names: every name the machine resolves through the
// tunnel gets a private address (100.64.0.0/10, 2001:db8::/32), and a flow to
// such an address is mapped back to the name, so that the name travels to the
// server as the stream's target. Owned by the engine loop's task; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/lru.h"
#include "netstack/wire/ip.h"

namespace qv::client {

inline constexpr std::string_view kDnsTarget = "quillvane_client::net::dns";
inline constexpr size_t kFakeMapCapacity = 16'384;
inline constexpr uint32_t kFakeV4First = 0x64400001;  // 100.64.0.1
inline constexpr uint32_t kFakeV4Net = 0x64400000;    // 100.64.0.0/10
inline constexpr uint32_t kFakeV4Mask = 0xFFC00000;

using u128 = unsigned __int128;

struct Ipv4Hash {
  size_t operator()(const vastrel::Ipv4Address& a) const noexcept { return std::hash<uint32_t>{}(a.to_u32()); }
};
struct Ipv6Hash {
  size_t operator()(const vastrel::Ipv6Address& a) const noexcept {
    size_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : a.octets) h = (h ^ b) * 0x100000001B3ull;
    return h;
  }
};

bool is_fake_v4(const vastrel::Ipv4Address& a);
bool is_fake_v6(const vastrel::Ipv6Address& a);
u128 v6_to_u128(const vastrel::Ipv6Address& a);
vastrel::Ipv6Address u128_to_v6(u128 v);

// What a flow to an address sends as its CONNECT target.
struct FlowTarget {
  uint32_t dst_ip = 0;  // the IPv4 destination; 0 for IPv6
  std::string target;   // "name:port", "a.b.c.d:port" or "[v6]:port"
  friend bool operator==(const FlowTarget&, const FlowTarget&) = default;
};

class FakeIpStore {
 public:
  FakeIpStore();

  // The name's address, handed out on first use; `hit` tells a repeat.
  vastrel::Ipv4Address assign_v4(const std::string& name, bool* hit = nullptr);
  vastrel::Ipv6Address assign_v6(const std::string& name);

  LruMap<std::string, vastrel::Ipv4Address> name_to_v4{kFakeMapCapacity};
  LruMap<vastrel::Ipv4Address, std::string, Ipv4Hash> v4_to_name{kFakeMapCapacity};
  LruMap<std::string, vastrel::Ipv6Address> name_to_v6{kFakeMapCapacity};
  LruMap<vastrel::Ipv6Address, std::string, Ipv6Hash> v6_to_name{kFakeMapCapacity};
  u128 next_v6;
  uint32_t next_v4 = kFakeV4First;
};

// Nothing for a fake address whose name is no longer known.
std::optional<FlowTarget> reverse_lookup_fake_ip(FakeIpStore& store, const vastrel::IpAddress& dst, uint16_t port);

}  // namespace qv::client
