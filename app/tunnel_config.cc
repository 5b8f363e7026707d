/*
 * Turns the page's JSON connection request into a TunnelConfig, driven by one table of fields.
 * Each table row pairs a key with a reader that checks the value and stores it in its member. The
 * object form looks the rows up by key and the array form by position, so both share the same
 * checks. The first error ends the reading, and the partly filled configuration is dropped. A
 * separate lookup turns a client profile name into its built-in text.
 */
#include "app/tunnel_config.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "app/invoke.h"
#include "core/tlseng/builtin_profiles.h"

namespace qv::app {
namespace {

using Reader = std::function<std::optional<std::string>(const Json&, TunnelConfig&)>;

struct Field {
  const char* key;
  bool required;
  Reader read;
};

// Builds a reader for a plain member. The member changes only after the value passed its check,
// and null gets no special treatment, so it goes to the reader like any other value.
template <typename T, typename R>
Reader set(T TunnelConfig::*member, R reader) {
  return [member, reader](const Json& v, TunnelConfig& c) -> std::optional<std::string> {
    auto r = reader(v);
    if (!r) return r.error();
    c.*member = std::move(*r);
    return std::nullopt;
  };
}

// A value that may be null (null means absent).
template <typename T, typename R>
Reader set_opt(std::optional<T> TunnelConfig::*member, R reader) {
  return [member, reader](const Json& v, TunnelConfig& c) -> std::optional<std::string> {
    if (v.is_null()) {
      c.*member = std::nullopt;
      return std::nullopt;
    }
    auto r = reader(v);
    if (!r) return r.error();
    c.*member = static_cast<T>(*r);
    return std::nullopt;
  };
}

// The range check comes before the cast, so 2147483648 is refused and does not wrap to a negative
// number.
auto i32 = [](const Json& v) -> std::expected<int32_t, std::string> {
  auto r = read_integer(v, INT32_MIN, INT32_MAX, "i32");
  if (!r) return std::unexpected(r.error());
  return static_cast<int32_t>(*r);
};
auto u32 = [](const Json& v) { return read_unsigned(v, UINT32_MAX, "u32"); };
auto str = [](const Json& v) { return read_string(v); };
auto boolean = [](const Json& v) { return read_bool(v); };
auto list = [](const Json& v) { return read_string_list(v); };

// The row order is the element order of the array form, so moving a row changes what existing
// arrays mean. Required rows must stay in front, since an array can only leave out its tail. A new
// row also needs the 20 raised here, in the table below and in the text of read_tunnel_config.
const std::array<Field, 20>& fields() {
  static const std::array<Field, 20> kFields{{
      {"address", true, set(&TunnelConfig::address, str)},
      {"prefix", true, set(&TunnelConfig::prefix, i32)},
      {"dns", true, set(&TunnelConfig::dns, str)},
      {"mtu", true, set(&TunnelConfig::mtu, i32)},
      {"killswitchEnabled", true, set(&TunnelConfig::killswitch_enabled, boolean)},
      {"excludedApps", true, set(&TunnelConfig::excluded_apps, list)},
      {"excludedDomains", true, set(&TunnelConfig::excluded_domains, list)},
      {"allowedApps", false, set(&TunnelConfig::allowed_apps, list)},
      {"authToken", false, set_opt(&TunnelConfig::auth_token, str)},
      {"nodeSecret", false, set_opt(&TunnelConfig::node_secret, str)},
      {"nodePublicKey", false, set_opt(&TunnelConfig::node_public_key, str)},
      {"tunnelMode", false, set_opt(&TunnelConfig::tunnel_mode, str)},
      {"routedCidrs", false, set(&TunnelConfig::routed_cidrs, list)},
      {"strongPrivacy", false, set(&TunnelConfig::strong_privacy, boolean)},
      {"cipherPreference", false, set_opt(&TunnelConfig::cipher_preference, str)},
      {"clientProfile", false, set_opt(&TunnelConfig::client_profile, str)},
      {"browserProfileJson", false, set_opt(&TunnelConfig::browser_profile_json, str)},
      {"meshRoutePreference", false, set_opt(&TunnelConfig::mesh_route_preference, str)},
      {"tunnelLegs", false, set_opt(&TunnelConfig::tunnel_legs, u32)},
      {"tcpFlowIdleTimeoutSecs", false, set_opt(&TunnelConfig::tcp_flow_idle_timeout_secs, u32)},
  }};
  return kFields;
}

}  // namespace

std::expected<TunnelConfig, std::string> read_tunnel_config(const Json& v) {
  TunnelConfig c;
  const auto& f = fields();
  if (v.is_array()) {
    constexpr const char* kExpect = "struct TunnelConfig with 20 elements";
    if (v.size() > f.size()) return std::unexpected(fmt::format("invalid length {}, expected {}", v.size(), kExpect));
    for (size_t i = 0; i < f.size(); ++i) {
      // Elements are read in order, so a wrong type in an early element is reported before a
      // missing later one. With six elements, index 6 is still required and fails; with seven, the
      // rest keep their defaults.
      if (i >= v.size()) {
        if (f[i].required) return std::unexpected(fmt::format("invalid length {}, expected {}", v.size(), kExpect));
        continue;
      }
      if (auto err = f[i].read(v[i], c)) return std::unexpected(*err);
    }
    return c;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct TunnelConfig"));
  // Walks the table and not the input, so errors come in table order: an empty object reports
  // `address`. Unknown keys are never looked at.
  for (const auto& field : f) {
    auto it = v.find(field.key);
    if (it == v.end()) {
      if (field.required) return std::unexpected(fmt::format("missing field `{}`", field.key));
      continue;
    }
    if (auto err = field.read(*it, c)) return std::unexpected(*err);
  }
  return c;
}

// Success has two forms: an empty optional when no particular profile is chosen, and a copy of the
// profile text otherwise. Callers must check for the error before looking at the optional.
std::expected<std::optional<std::string>, std::string> resolve_client_profile(const std::optional<std::string>& name) {
  if (!name || *name == "default") return std::optional<std::string>{};
  if (auto text = qv::tls::builtin_profile_text(*name)) return std::optional<std::string>(std::string(*text));
  return std::unexpected(std::string("unknown client profile"));
}

}  // namespace qv::app
