// Any message from the page: the invocation reader with its duplicate-key
// notes, the command's permission check, every typed argument reader on every
// argument, the opener's URL scopes and the address the latency command builds
// from "ip" and "port".
// Round trips: a message written again from what was read reads the same; an
// accepted address prints and parses to itself.
#include <arpa/inet.h>

#include "app/commands.h"
#include "app/invoke.h"
#include "app/permissions.h"
#include "fuzz/fuzz_input.h"

using namespace qv;
using Json = nlohmann::json;

namespace {

void read_every_way(const app::Invocation& inv, const std::string& key) {
  (void)app::arg(inv, key, app::read_string);
  (void)app::arg(inv, key, app::read_bool);
  (void)app::arg(inv, key, app::read_string_list);
  (void)app::arg(inv, key, [](const Json& v) { return app::read_integer(v, INT32_MIN, INT32_MAX, "i32"); });
  (void)app::arg(inv, key, [](const Json& v) { return app::read_unsigned(v, 65535, "u16"); });
  auto u = app::arg(inv, key, [](const Json& v) { return app::read_unsigned(v, UINT64_MAX, "u64"); });
  auto i = app::arg(inv, key, [](const Json& v) { return app::read_integer(v, INT64_MIN, INT64_MAX, "i64"); });
  // A number both readers take is the same number.
  if (u && i) QV_FUZZ_CHECK(static_cast<int64_t>(*u) == *i && *i >= 0);
  (void)app::describe_json(inv.args[key]);
}

void latency_address(const app::Invocation& inv) {
  auto ip = app::arg(inv, "ip", app::read_string);
  auto port = app::arg(inv, "port", [](const Json& v) { return app::read_unsigned(v, 65535, "u16"); });
  if (!ip || !port) return;
  auto a = app::parse_socket_address(*ip + ":" + std::to_string(*port));
  if (!a) return;
  QV_FUZZ_CHECK(a->port == *port);
  char text[INET6_ADDRSTRLEN] = {};
  QV_FUZZ_CHECK(::inet_ntop(a->family, a->addr, text, sizeof text) != nullptr);
  const std::string host = a->family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
  auto again = app::parse_socket_address(host + ":" + std::to_string(a->port));
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->family == a->family && std::equal(a->addr, a->addr + 16, again->addr));
}

const app::ResolvedAcl& acl() {
  static const app::ResolvedAcl a = [] {
    std::string error;
    auto r = app::resolve_capabilities(app::builtin_manifests(), {app::main_capability()}, &error);
    QV_FUZZ_CHECK(r.has_value());
    return *r;
  }();
  return a;
}

void permissions(const app::Invocation& inv) {
  (void)app::check_command(acl(), inv.cmd, "main");
  auto url = app::arg(inv, "url", app::read_string);
  if (!url) return;
  if (auto it = acl().scopes.find("opener"); it != acl().scopes.end()) {
    for (const auto& scope : it->second) {
      if (scope.contains("url") && scope["url"].is_string()) {
        const std::string pattern = scope["url"].get<std::string>();
        const bool m = app::glob_match(pattern, *url);
        // A pattern without wildcards matches only itself.
        if (pattern.find_first_of("*?") == std::string::npos) QV_FUZZ_CHECK(m == (pattern == *url));
      }
    }
  }
  // Any text read as a pattern matches itself.
  QV_FUZZ_CHECK(app::glob_match(*url, *url));
  QV_FUZZ_CHECK(app::glob_match("*", *url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto inv = app::parse_invocation(std::string(reinterpret_cast<const char*>(data), size));
  if (!inv) return 0;
  QV_FUZZ_CHECK(inv->args.is_object());
  for (auto it = inv->args.begin(); it != inv->args.end(); ++it) read_every_way(*inv, it.key());
  (void)app::arg(*inv, "absent key", app::read_string);
  latency_address(*inv);
  permissions(*inv);

  // What was read, written again, reads the same (duplicates were removed by
  // the first reading, so none are left to note).
  const std::string written = Json{{"cmd", inv->cmd}, {"args", inv->args}}.dump();
  auto again = app::parse_invocation(written);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->cmd == inv->cmd && again->name == inv->name && again->args == inv->args);
  QV_FUZZ_CHECK(again->duplicates.empty());
  return 0;
}
