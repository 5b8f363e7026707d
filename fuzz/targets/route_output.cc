// Readers of the routing tools' output (`route print`, PowerShell lines,
// `ip -j`, ip6tables-save) and the command-line splitter. The first byte
// picks the reader; what they hand back ends up in later command lines.
#include <cctype>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/route/command.h"
#include "platform/route/linux_backend.h"
#include "platform/route/windows_dialect.h"

using namespace qv;

namespace {

bool no_blank(const std::string& s) {
  for (unsigned char c : s)
    if (std::isspace(c)) return false;
  return true;
}
bool one_word(const std::string& s) { return !s.empty() && no_blank(s); }

// Single quotes keep every byte but the quote itself, which closes, escapes
// and reopens.
std::string quoted(const std::string& w) {
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  switch (mode % 5) {
    case 0: {
      auto words = route::split_command_line(fuzz::as_text(in.rest()));
      if (!words) return 0;
      std::string line;
      for (const auto& w : *words) line += quoted(w) + " ";
      auto again = route::split_command_line(line);
      QV_FUZZ_CHECK(again.has_value());
      QV_FUZZ_CHECK(*again == *words);
      break;
    }
    case 1: {
      const std::string address(fuzz::as_text(in.run(64)));
      const auto out = fuzz::as_text(in.rest());
      if (auto r = route::parse_route_print_default(out)) {
        // The interface is the fourth word, absent on a three-word line.
        QV_FUZZ_CHECK(one_word(r->gateway) && no_blank(r->device));
      }
      if (auto g = route::parse_route_print_toward(out, address)) QV_FUZZ_CHECK(one_word(*g) && *g != "On-link");
      break;
    }
    case 2: {
      const auto out = fuzz::as_text(in.rest());
      (void)route::parse_interface_index(out);
      for (const auto& r : route::parse_ipv6_default_routes(out)) QV_FUZZ_CHECK(r.next_hop.find('\n') == std::string::npos);
      break;
    }
    case 3: {
      const auto json = fuzz::as_text(in.rest());
      (void)route::parse_ip_default_route(json);
      (void)route::parse_ip_route_get_gateway(json);
      (void)route::parse_ip6_default_routes(json, [](const std::string& dev) { return static_cast<uint32_t>(dev.size()); });
      break;
    }
    default: {
      // Chains found in the saved table are removed by name: a name can never
      // carry a rule line of its own.
      const auto saved = fuzz::as_text(in.rest());
      const std::string out = route::kill_switch_restore_input(saved, std::nullopt, {});
      QV_FUZZ_CHECK(out.empty() || (out.starts_with("*filter\n") && out.ends_with("COMMIT\n")));
      for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const std::string_view line(out.data() + at, end - at);
        QV_FUZZ_CHECK(line == "*filter" || line == "COMMIT" || line.starts_with("-D OUTPUT ") || line.starts_with("-F ") ||
                      line.starts_with("-X "));
        at = end + 1;
      }
      break;
    }
  }
  return 0;
}
