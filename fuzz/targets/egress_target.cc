// CONNECT targets on the node: the policy gate's reader and the dialler's
// reader of the same text, and the address rules the gate applies.
// Checks: where both readers take a target they agree on its port, its host
// (the gate's is lower case without trailing dots) and whether it is an
// address or a name, so the gate judges what the dial connects to; a target
// the gate read, written again, reads the same; an address lies in every
// network of itself.
#include <algorithm>
#include <string>

#include "core/net/connection/policy_gate.h"
#include "core/net/connection/resolver.h"
#include "core/net/connection/target_address.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using namespace qv::net;

namespace {

std::string gate_form(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t prefix = in.byte();
  const std::string_view text = fuzz::as_text(in.rest());
  auto gate = parse_policy_target(text);
  auto dial = parse_socket_target(text);
  if (dial) (void)parse_ip_literal(dial->host);
  if (!gate) return 0;

  QV_FUZZ_CHECK(!gate->host.empty() && gate->host == gate_form(gate->host));
  QV_FUZZ_CHECK(gate->is_name != gate->address.has_value());
  if (gate->address) {
    const auto a = *gate->address;
    (void)is_dialler_filtered(a);
    QV_FUZZ_CHECK(is_permitted_target_address(a, false) == is_permitted_target_address(unmap_ipv4_mapped(a), false));
    QV_FUZZ_CHECK(!is_permitted_target_address(a, false) || is_permitted_target_address(a, true));
    QV_FUZZ_CHECK(address_in_network(a, a, prefix));
  }

  // A name that reads as an address without its trailing dot keeps one.
  const std::string host = gate->is_name && parse_ip_literal(gate->host) ? gate->host + "." : gate->host;
  const bool bracket = host.find(':') != std::string::npos || host.starts_with('[');
  const std::string written = (bracket ? "[" + host + "]:" : host + ":") + std::to_string(gate->port);
  auto again = parse_policy_target(written);
  QV_FUZZ_CHECK(again && again->host == gate->host && again->port == gate->port && again->is_name == gate->is_name);

  if (dial) {
    QV_FUZZ_CHECK(dial->port == gate->port);
    QV_FUZZ_CHECK(gate_form(dial->host) == gate->host);
    QV_FUZZ_CHECK(parse_ip_literal(dial->host).has_value() == gate->address.has_value());
  }
  return 0;
}
