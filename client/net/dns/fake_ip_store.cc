/*
 * Hands out fake addresses in rising order and maps them back to names, separately for IPv4 and
 * IPv6. Each family has two LRU maps, one per direction, written together on assignment; a hit in
 * one also reads the other, so that paired entries age alike. A counter holds the next address and
 * returns to the first one after the end of the range.
 */
#include "client/net/dns/fake_ip_store.h"

#include <fmt/format.h>

#include "tools/log/log.h"

namespace qv::client {

using vastrel::IpAddress;
using vastrel::Ipv4Address;
using vastrel::Ipv6Address;

namespace {
// 2001:db8::/32
constexpr u128 kFakeV6Net = u128(0x20010db8) << 96;
constexpr u128 kFakeV6Mask = ~u128(0) << 96;
constexpr u128 kFakeV6First = kFakeV6Net | 1;
}  // namespace

bool is_fake_v4(const Ipv4Address& a) { return (a.to_u32() & kFakeV4Mask) == kFakeV4Net; }
bool is_fake_v6(const Ipv6Address& a) { return (v6_to_u128(a) & kFakeV6Mask) == kFakeV6Net; }

u128 v6_to_u128(const Ipv6Address& a) {
  u128 v = 0;
  // The first octet ends up highest, so adding 1 to the number moves to the next address.
  for (uint8_t b : a.octets) v = v << 8 | b;
  return v;
}

Ipv6Address u128_to_v6(u128 v) {
  Ipv6Address a;
  for (int i = 15; i >= 0; --i) {
    a.octets[size_t(i)] = uint8_t(v);
    v >>= 8;
  }
  return a;
}

FakeIpStore::FakeIpStore() : next_v6(kFakeV6First) {
  QV_INFO(kDnsTarget, fmt::format("Initializing FakeIpStore starting at {}", Ipv4Address::from_u32(kFakeV4First).to_string()));
}

Ipv4Address FakeIpStore::assign_v4(const std::string& name, bool* hit) {
  if (const Ipv4Address* known = name_to_v4.get(name)) {
    if (hit) *hit = true;
    const Ipv4Address a = *known;
    // Called for its effect on the LRU order: a name that is still being asked for keeps its
    // reverse entry.
    v4_to_name.get(a);
    return a;
  }
  if (hit) *hit = false;
  const Ipv4Address a = Ipv4Address::from_u32(next_v4);
  next_v4 += 1;
  if ((next_v4 & kFakeV4Mask) != kFakeV4Net) next_v4 = kFakeV4First;
  name_to_v4.put(name, a);
  v4_to_name.put(a, name);
  return a;
}

Ipv6Address FakeIpStore::assign_v6(const std::string& name) {
  if (const Ipv6Address* known = name_to_v6.get(name)) {
    const Ipv6Address a = *known;
    v6_to_name.get(a);
    return a;
  }
  const Ipv6Address a = u128_to_v6(next_v6);
  next_v6 += 1;
  if ((next_v6 & kFakeV6Mask) != kFakeV6Net) next_v6 = kFakeV6First;
  name_to_v6.put(name, a);
  v6_to_name.put(a, name);
  return a;
}

std::optional<FlowTarget> reverse_lookup_fake_ip(FakeIpStore& store, const IpAddress& dst, uint16_t port) {
  if (dst.is_v4()) {
    const Ipv4Address a = dst.v4();
    if (const std::string* name = store.v4_to_name.get(a)) {
      std::string host = *name;
      store.name_to_v4.get(host);
      QV_DEBUG(kDnsTarget, "Reverse lookup successful", {"ip", a.to_string()}, {"host", host});
      return FlowTarget{a.to_u32(), fmt::format("{}:{}", host, port)};
    }
    QV_DEBUG(kDnsTarget, "Reverse lookup miss", {"ip", a.to_string()});
    if (is_fake_v4(a)) return std::nullopt;
    return FlowTarget{a.to_u32(), fmt::format("{}:{}", a.to_string(), port)};
  }
  const Ipv6Address a = dst.v6();
  if (const std::string* name = store.v6_to_name.get(a)) {
    std::string host = *name;
    store.name_to_v6.get(host);
    return FlowTarget{0, fmt::format("{}:{}", host, port)};
  }
  if (is_fake_v6(a)) return std::nullopt;
  // The brackets keep the address's colons apart from the port.
  return FlowTarget{0, fmt::format("[{}]:{}", a.to_string(), port)};
}

}  // namespace qv::client
