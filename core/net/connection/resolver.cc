/*
 * Decides whether a host text is an address, a name or neither, splits host:port targets, and
 * looks names up with getaddrinfo. The reading functions share read_host, and the system resolver
 * asks it too before touching getaddrinfo, so numeric spellings get one meaning throughout.
 * Results are canonical addresses: classic IPv4 forms are expanded, mapped IPv6 becomes IPv4, and
 * scopes stay only where they matter.
 */
#include "core/net/connection/resolver.h"

#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/rt/runtime.h"

namespace qv::net {

namespace {

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<std::expected<IpList, std::error_code>> lookup(std::string host) override {
    // getaddrinfo reads numeric texts itself, each in its own way: it never
    // sees one, so no lookup finds an address the gate did not judge.
    if (read_host(host).kind != HostReading::Kind::Name)
      co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The closure owns the host text and builds its own list, so it touches nothing of this
    // coroutine, which may be gone before an abandoned lookup ends.
    auto work = [h = std::move(host)]() -> std::expected<IpList, std::error_code> {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type getaddrinfo would list an address once per type; asking for streams
      // avoids those duplicates.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
      // Lookup failures become one error code, so callers cannot tell an unknown name from a
      // temporary failure.
      if (rc != 0) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
      IpList out;
      for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
          const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
          asio::ip::address_v4::bytes_type b;
          // sin_addr is already in network byte order, the order bytes_type expects, so the bytes
          // are copied without a swap.
          std::memcpy(b.data(), &sa->sin_addr, 4);
          out.emplace_back(asio::ip::address_v4(b));
        } else if (p->ai_family == AF_INET6) {
          const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
      }
      ::freeaddrinfo(res);
      return out;
    };
    co_return co_await rt::spawn_blocking(std::move(work));
  }
};

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  static const auto r = std::make_shared<SystemResolver>();
  return r;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool hex_prefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// A last label that makes the host numeric: digits, or 0x and hex digits.
bool numeric_label(std::string_view s) {
  // A bare "0x" passes, since all_of holds for an empty range. ipv4_part then refuses it for
  // having no digits, so such a host is invalid and never a name.
  if (hex_prefix(s)) return std::all_of(s.begin() + 2, s.end(), is_hex);
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// One part of a classic IPv4 text: 0x hex, 0-prefixed octal, or decimal.
std::optional<uint64_t> ipv4_part(std::string_view s) {
  // "010" is octal 8, "0x1F" is 31 and "08" fails because 8 is no octal digit. A single "0" stays
  // decimal.
  unsigned base = 10;
  if (hex_prefix(s)) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (base == 16 && is_hex(c)) d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Checking after each digit keeps v below 2^32 before the next multiplication, so a text of
    // any length cannot overflow the 64 bits.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return v;
}

std::optional<asio::ip::address_v4> parse_ipv4_classic(std::string_view s) {
  std::vector<uint64_t> parts;
  for (;;) {
    const auto dot = s.find('.');
    auto part = ipv4_part(s.substr(0, dot));
    // An empty label ("1..2") fails as a part, and a fifth part is refused.
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // The last part fills every byte the others left.
  const size_t n = parts.size();
  // "10.258" has n = 2, so the last part may use 24 bits: 258 is 0x000102, and with 10 in the top
  // byte the address is 10.0.1.2. With n = 1 the shift would be 32 bits; it is skipped, as
  // ipv4_part already caps the value.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - n);
  if (last_bits < 32 && parts.back() >> last_bits) return std::nullopt;
  uint32_t v = static_cast<uint32_t>(parts.back());
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    v |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  return asio::ip::address_v4(v);
}

bool link_local_v6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  // Covers fe80::/10 and multicast with link-local scope (ff02, whatever its flag bits are).
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] == 0xFF && (b[1] & 0x0F) == 0x02);
}

std::optional<asio::ip::address> parse_ipv6(std::string_view s) {
  const auto pct = s.find('%');
  std::error_code ec;
  auto a = asio::ip::make_address_v6(std::string(s.substr(0, pct)), ec);
  if (ec) return std::nullopt;
  a.scope_id(0);
  if (pct != std::string_view::npos) {
    const std::string scope(s.substr(pct + 1));
    if (scope.empty()) return std::nullopt;
    unsigned long id = 0;
    if (std::all_of(scope.begin(), scope.end(), is_digit)) {
      auto [end, err] = std::from_chars(scope.data(), scope.data() + scope.size(), id);
      if (err != std::errc() || id > 0xFFFFFFFFu) return std::nullopt;
    } else {
      // An interface name is resolved on this machine, so the same text can be an address on one
      // host and invalid on another.
      id = ::if_nametoindex(scope.c_str());
      if (id == 0) return std::nullopt;
    }
    // A scope means something only for a link-local address.
    if (link_local_v6(a)) a.scope_id(static_cast<uint32_t>(id));
  }
  if (a.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a);
  return a;
}

}  // namespace

HostReading read_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return {};
  if (host.find_first_of(":%") != std::string_view::npos) {
    auto a = parse_ipv6(host);
    if (!a) return {};
    return {HostReading::Kind::Address, *a};
  }
  const auto last_dot = host.rfind('.');
  const auto last = last_dot == std::string_view::npos ? host : host.substr(last_dot + 1);
  // The last label alone decides: "1.2.example" is a name, while "example.1" has to be an IPv4
  // address and is therefore invalid.
  if (!numeric_label(last)) return {HostReading::Kind::Name, {}};
  auto v4 = parse_ipv4_classic(host);
  if (!v4) return {};
  return {HostReading::Kind::Address, *v4};
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view host) {
  auto r = read_host(host);
  if (r.kind != HostReading::Kind::Address) return std::nullopt;
  return r.address;
}

std::optional<HostPort> parse_socket_target(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  const std::string_view port = target.substr(colon + 1);
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign for an unsigned value and stops at the first non-digit, so the end
  // check is what refuses "80x".
  if (err != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos || !parse_ip_literal(host)) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an unbracketed IPv6 text has no port
  }
  // "192.0.2.7." is the address 192.0.2.7, as the policy gate reads it: the
  // dial must reach what the gate judged, never a lookup of that text.
  std::string_view bare = host;
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  // Only an address loses its trailing dots; a name such as "example.com." keeps its own.
  if (bare.size() != host.size() && parse_ip_literal(bare)) host = bare;
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace qv::net
