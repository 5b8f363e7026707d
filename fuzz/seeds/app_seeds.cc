// Seeds of the desktop application's readers: the page's messages as its
// stores write them, the release servers' answers and signed update files.
#include <nlohmann/json.hpp>

#include "app/release_lookup.h"
#include "fuzz/minisign_signer.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

using Json = nlohmann::json;

// Json objects keep their keys sorted, so the text has "args" before "cmd", unlike the
// hand-written messages further down.
std::string message(std::string_view cmd, Json args) {
  return Json{{"cmd", cmd}, {"args", std::move(args)}}.dump();
}

// The start request the page's VPN store builds: a node, the settings and,
// for an organisation, its policy and resources.
Json start_args(bool corporate, bool v6_node, bool keys) {
  Json config = {{"address", "10.8.0.2"},     {"prefix", 24},
                 {"dns", "10.8.0.1"},         {"mtu", 1380},
                 {"killswitchEnabled", true}, {"excludedApps", {"telegram.exe"}},
                 {"strongPrivacy", false},    {"cipherPreference", "auto"},
                 {"clientProfile", "default"}, {"meshRoutePreference", "two-hop"},
                 {"tunnelLegs", 4},           {"tcpFlowIdleTimeoutSecs", 10},
                 {"authToken", "eyJhbGciOiJIUzI1NiJ9.e30.c2ln"}};
  // Each value is 64 hex digits, the text form of 32 bytes. The public key mixes upper and lower
  // case so that the corpus holds both.
  if (keys) {
    config["nodeSecret"] = std::string(64, 'a');
    config["nodePublicKey"] = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  }
  // Only the corporate form has tunnelMode and routedCidrs; otherwise the keys are absent, not
  // empty. The routes mix IPv4 and IPv6 prefixes.
  if (corporate) {
    config["tunnelMode"] = "resources";
    config["routedCidrs"] = {"10.20.0.0/16", "192.168.7.0/24", "fd00:1::/48", "2001:db8::/32"};
    config["excludedDomains"] = {"example.org", "intranet.example.test"};
  } else {
    config["excludedDomains"] = {"example.org"};
  }
  return {{"config", config},
          {"ip", v6_node ? "2001:db8::7" : "203.0.113.5"},
          {"port", 443},
          {"sni", "www.example.com"}};
}

// Writes nine seeds, each one flag byte followed by a start message. The first eight cover every
// mix of the three switches with the object form of the config.
RegisterSeeds tunnel("tunnel_config", [](Seeds& s) {
  uint8_t flags = 0;
  for (bool corporate : {false, true}) {
    for (bool v6 : {false, true}) {
      for (bool keys : {false, true}) {
        // The counter follows the loop nesting: keys is bit 0, v6 bit 1 and corporate bit 2, so
        // corporate with keys on an IPv4 node gets 5. Adding or reordering a loop changes what the
        // bits stand for. The braces make a one-byte vector holding the value, not a vector of
        // that length.
        s.push_back(Seed{flags++});
        append(s.back(), message("plugin:vpn|start_vpn", start_args(corporate, v6, keys)));
      }
    }
  }
  // The array form of the config, every key given.
  Json args = start_args(true, false, true);
  // An array has no key names, so position alone tells its 20 values apart: seven copied from the
  // object form, then thirteen literals. Inserting or dropping one shifts all that follow.
  Json arr = Json::array();
  for (const char* k : {"address", "prefix", "dns", "mtu", "killswitchEnabled", "excludedApps", "excludedDomains"}) {
    // On a non-const Json, [] adds a null for a key that does not exist, so a misspelt name would
    // put null in the array without an error.
    arr.push_back(args["config"][k]);
  }
  // The nulls hold the places of values left out, so the later ones keep their positions.
  for (Json v : {Json::array(), Json("tok"), Json(nullptr), Json(nullptr), Json("bypass_lan"), Json::array({"::/0"}),
                 Json(true), Json("aes-128-gcm"), Json("chrome_148"), Json(nullptr), Json("x-hop-5"), Json(6),
                 Json(30)}) {
    arr.push_back(v);
  }
  // Replaces the object only now, because the loop above still reads its values from
  // args["config"].
  args["config"] = arr;
  s.push_back(Seed{15});
  append(s.back(), message("plugin:vpn|start_vpn", args));
});

// These seeds have no leading flag byte; the message text starts at byte 0.
RegisterSeeds invoke("page_invoke", [](Seeds& s) {
  // The arguments vary in shape as well as in command: IPv4 and bracketed IPv6 hosts, web and
  // telephone links, nested objects, and fractional and negative numbers.
  const std::pair<const char*, Json> calls[] = {
      {"plugin:vpn|start_vpn", start_args(true, false, true)},
      {"plugin:vpn|stop_vpn", Json::object()},
      {"plugin:vpn|check_actual_vpn_status", Json::object()},
      {"measure_node_latency", {{"ip", "203.0.113.5"}, {"port", 443}}},
      {"measure_node_latency", {{"ip", "[2001:db8::7]"}, {"port", 8443}}},
      {"plugin:opener|open_url", {{"url", "https://quillvane.net/help"}}},
      {"open_external_url_linux", {{"url", "tel:+100"}}},
      {"plugin:updater|download_and_install", {{"onEvent", 3}}},
      {"plugin:event|listen", {{"event", "status-change"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}},
      {"plugin:event|emit", {{"event", "traffic-stats"}, {"payload", {{"rx", 1.5}, {"tx", -2}}}}},
      {"plugin:window|inner_size", {{"label", "main"}}},
      {"install_linux_update", {{"packageType", "deb"}, {"url", "https://x"}, {"signature", "s"}, {"version", "1.0.0"}}},
  };
  for (const auto& [cmd, args] : calls) {
    s.emplace_back();
    append(s.back(), message(cmd, args));
  }
  // Written by hand because a Json object holds a key once, so message() could not produce the
  // repeated "mtu".
  s.emplace_back();
  append(s.back(), R"({"cmd":"plugin:vpn|start_vpn","args":{"config":{"mtu":1,"mtu":2},"ip":"1.2.3.4"}})");
});

// Whole page calls to the assembled application, with a side effect and
// without: starts and stops, an opened link, a restart, and calls that are
// almost well-formed.
RegisterSeeds bridge("page_bridge", [](Seeds& s) {
  // As in page_invoke, a seed is the bare message. The links cover the https, file and tel
  // schemes, and the install call has a one-part version.
  const std::pair<const char*, Json> calls[] = {
      {"plugin:vpn|start_vpn", start_args(false, false, true)},
      {"plugin:vpn|start_vpn", start_args(true, true, false)},
      {"plugin:vpn|stop_vpn", Json::object()},
      {"plugin:vpn|check_actual_vpn_status", Json::object()},
      {"plugin:opener|open_url", {{"url", "https://quillvane.net/help"}}},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}},
      {"plugin:process|restart", Json::object()},
      {"open_external_url_linux", {{"url", "tel:+100"}}},
      {"install_linux_update", {{"packageType", "deb"}, {"url", "https://x"}, {"signature", "s"}, {"version", "1"}}},
      {"plugin:event|emit", {{"event", "traffic-stats"}, {"payload", {{"rx", 1.5}}}}},
      {"plugin:window|inner_size", {{"label", "main"}}},
  };
  for (const auto& [cmd, args] : calls) {
    s.emplace_back();
    append(s.back(), message(cmd, args));
  }
  // message() writes both "cmd" and "args" and cannot repeat a key, so these cases are raw text:
  // repeated keys at two places, args as an array, missing or null, and deeply nested arrays.
  for (const char* raw : {R"({"cmd":"plugin:vpn|start_vpn","args":{"config":{"mtu":1,"mtu":2},"ip":"1.2.3.4"}})",
                          R"({"cmd":"plugin:opener|open_url","args":{"url":"https://a","url":"https://b"}})",
                          R"({"cmd":"plugin:process|restart","args":[]})",
                          R"({"cmd":"plugin:process|restart"})",
                          R"({"cmd":"plugin:vpn|stop_vpn","args":null})",
                          R"({"cmd":"plugin:vpn|stop_vpn","args":{"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}})"}) {
    s.emplace_back();
    append(s.back(), raw);
  }
});

// The first byte of a seed tells the kind of text after it: 0 for a mobile release, 1 for the
// update feed, 2 for a bare version string.
RegisterSeeds releases("release_feed", [](Seeds& s) {
  app::MobileRelease r{"v0.6.1", {{"quillvane.apk", "https://git.quillvane.net/quillvane/quillvane-vpn/releases/download/v0.6.1/quillvane.apk"},
                                  {"quillvane-arm64.apk", "https://mirror.quillvane.org/gitea/a.apk"}}};
  s.push_back(Seed{0});
  append(s.back(), app::to_json(r).dump());
  // The same kind of release as an array, with the version first and then name and link pairs.
  s.push_back(Seed{0});
  append(s.back(), R"(["v1.0.0",[["a.apk","https://x/a.apk"]]])");
  // The signature is a real one over the bytes "pkg" under the fixed key, so the field has the
  // full layout of a signature file.
  const Json feed = {{"version", "0.6.0"},
                     {"notes", "fixes"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", "https://git.quillvane.net/pkg/quillvane-vpn"},
                                                      {"signature", FixedMinisignKey().sign("pkg", "t", false)}}}}}};
  s.push_back(Seed{1});
  append(s.back(), feed.dump());
  // Covers a pre-release with build data, a leading "v", and a major number of 2^64 - 1, the
  // largest that 64 bits hold.
  for (std::string_view v : {"1.2.3-beta.1+build.5", "v0.5.10", "18446744073709551615.0.1-rc"}) {
    s.push_back(Seed{2});
    append(s.back(), v);
  }
});

// Makes two seeds for each signature form. Key and signing are deterministic, so every run writes
// the same bytes.
RegisterSeeds signatures("minisign", [](Seeds& s) {
  const FixedMinisignKey key;
  for (bool legacy : {false, true}) {
    const std::string data = "package bytes";
    const std::string pub = key.public_b64();
    const std::string sig = key.sign(data, "timestamp:1765000000\tfile:quillvane-vpn", legacy);
    s.push_back(Seed{0});
    // A two-byte count, high byte first, is what Input::run reads when its maximum is above 255.
    // The public key text is 128 characters long, so its count is 00 80.
    put16(s.back(), pub.size());
    append(s.back(), pub);
    put16(s.back(), sig.size());
    append(s.back(), sig);
    append(s.back(), data);
    // The second byte is the length of "note", in the one-byte count form of Input::run, and must
    // change with that text. Legacy adds 2 to the first byte, giving 3 instead of 1. The data has
    // no count because it runs to the end of the seed.
    s.push_back(Seed{static_cast<uint8_t>(legacy ? 3 : 1), 4});
    append(s.back(), "note");
    append(s.back(), data);
  }
});

}  // namespace
}  // namespace qv::fuzz
