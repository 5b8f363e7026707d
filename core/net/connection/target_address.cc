/*
 * Answers whether a node may connect to a target address. may_dial_address first applies the fixed
 * range rules of is_permitted_target_address, then, without allow_local, looks the address up
 * among the host's own interface addresses. IPv4-mapped IPv6 input is unwrapped before either step
 * compares it, so both spellings of an address get the same answer. The interface addresses come
 * from a process-wide list behind a mutex, read again when a lookup finds it a second old.
 */
#include "core/net/connection/target_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::net {

asio::ip::address unmap_ipv4_mapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

namespace {

bool v4_in(const asio::ip::address_v4& a, uint32_t net, unsigned prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == (net & mask);
}

}  // namespace

bool address_in_network(const asio::ip::address& addr, const asio::ip::address& network, unsigned prefix) {
  const auto a = unmap_ipv4_mapped(addr);
  const auto n = unmap_ipv4_mapped(network);
  if (a.is_v4() != n.is_v4()) return false;
  if (a.is_v4()) return v4_in(a.to_v4(), n.to_v4().to_uint(), std::min(prefix, 32u));
  const auto ab = a.to_v6().to_bytes();
  const auto nb = n.to_v6().to_bytes();
  unsigned bits = std::min(prefix, 128u);
  // Compares eight bits at a time and the remainder under a partial mask: a prefix of 10 checks
  // byte 0 with 0xFF, then byte 1 with 0xC0. The clamp to 128 keeps i within the 16 bytes.
  for (size_t i = 0; bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((ab[i] & mask) != (nb[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool is_permitted_target_address(const asio::ip::address& addr, bool allow_local) {
  const auto a = unmap_ipv4_mapped(addr);
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    const uint32_t u = v4.to_uint();
    if (u == 0 || v4_in(v4, 0xE0000000u, 4)) return false;
    if (allow_local) return true;
    static constexpr std::pair<uint32_t, unsigned> kLocal[] = {
        {0x7F000000u, 8},  {0x0A000000u, 8},  {0xAC100000u, 12}, {0xC0A80000u, 16}, {0xFFFFFFFFu, 32},
        {0xA9FE0000u, 16}, {0x64400000u, 10}, {0x00000000u, 8},
    };
    return std::none_of(std::begin(kLocal), std::end(kLocal),
                        [&](const auto& n) { return v4_in(v4, n.first, n.second); });
  }
  const auto v6 = a.to_v6();
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || b[0] == 0xFF) return false;
  if (allow_local) return true;
  if ((b[0] & 0xFE) == 0xFC) return false;                     // fc00::/7
  if (v6.is_loopback()) return false;                          // ::1
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;     // fe80::/10
  return true;
}

// A /15 leaves the lowest bit of the second octet free, hence 18 and 19; a /10 fixes only its top
// two bits, hence 64 to 127.
bool is_dialler_filtered(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  const auto b = a.to_v4().to_bytes();
  return (b[0] == 198 && (b[1] == 18 || b[1] == 19)) || (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
}

namespace {

// Addresses compared without an IPv6 scope: a link-local address is the
// node's own on whichever interface it was asked for.
asio::ip::address unscoped(const asio::ip::address& a) {
  const auto u = unmap_ipv4_mapped(a);
  if (u.is_v4()) return u;
  return asio::ip::address_v6(u.to_v6().to_bytes());
}

std::vector<asio::ip::address> read_interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(in6->sin6_addr.s6_addr, 16, b.begin());
      // Built from the bytes alone, without the scope, to compare equal to what unscoped() makes
      // of the address asked for.
      out.push_back(asio::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

class SystemOwnAddresses final : public OwnAddresses {
 public:
  bool contains(const asio::ip::address& a) const override {
    // Taken before the lock: if another thread refreshes the list while this one waits, the
    // difference is at most zero and the list is not read twice.
    const auto now = std::chrono::steady_clock::now();
    const auto want = unscoped(a);
    std::lock_guard lk(mu_);
    if (!read_at_ || now - *read_at_ >= std::chrono::seconds(1)) {
      own_ = read_interface_addresses();
      read_at_ = now;
    }
    return std::find(own_.begin(), own_.end(), want) != own_.end();
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<asio::ip::address> own_;
  mutable std::optional<std::chrono::steady_clock::time_point> read_at_;
};

std::shared_ptr<const OwnAddresses> system_own_addresses() {
  // One instance for the process, so callers share one list and one refresh clock.
  static const auto own = std::make_shared<const SystemOwnAddresses>();
  return own;
}

bool may_dial_address(const asio::ip::address& a, bool allow_local, const OwnAddresses* own) {
  if (!is_permitted_target_address(a, allow_local)) return false;
  // With allow_local the host's own addresses are open too; a null `own` skips the lookup.
  return allow_local || !own || !own->contains(a);
}

}  // namespace qv::net
