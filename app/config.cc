/*
 * Builds the program's configuration from built-in values, an optional settings file and the
 * page's own build record. Outside values are checked on the way in, because account API bases end
 * up in the content-security policy and in a script the page runs. settings_from_environment reads
 * the file through apply_settings, and build_app_context then combines settings and assets into
 * windows, policy, plugin settings and permissions. Bad settings come back as error text, while
 * bad built-in values or a bad build record throw.
 */
#include "app/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sodium.h>

namespace qv::app {
namespace {

// Accepts "0" but not "01", as semantic versioning demands. Signs, trailing characters and values
// beyond 64 bits also give nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string host_of(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return {};
  url.remove_prefix(p + 3);
  size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host keeps its brackets. If the closing one is missing, npos + 1 wraps to 0 and the
  // host comes out empty.
  if (!authority.empty() && authority.front() == '[') return std::string(authority.substr(0, authority.find(']') + 1));
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace

std::string url_authority(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return {};
  url.remove_prefix(p + 3);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

namespace {

// http(s)://host[:port][/path]: letters, digits and ".-_~" only, so a base
// can never add a source or a directive to the policy it is written into.
bool valid_api_base(std::string_view b) {
  // From here each step removes what it accepted from the front of b, so the base is valid only if
  // nothing remains at the end. The scheme must be in lower case.
  if (b.size() > 512) return false;
  if (b.starts_with("https://")) {
    b.remove_prefix(8);
  } else if (b.starts_with("http://")) {
    b.remove_prefix(7);
  } else {
    return false;
  }
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Takes the longest run of `ok` characters from the front of `b`.
  auto run = [&b](auto ok) {
    size_t n = 0;
    while (n < b.size() && ok(b[n])) ++n;
    b.remove_prefix(n);
    return n;
  };
  if (run([&](char c) { return alnum(c) || c == '.' || c == '-'; }) == 0) return false;
  if (b.starts_with(':')) {
    b.remove_prefix(1);
    const size_t digits = run([](char c) { return c >= '0' && c <= '9'; });
    if (digits == 0 || digits > 5) return false;
  }
  // Each slash needs at least one character after it. "/v1/x" passes in two rounds, while a
  // trailing slash or a double one fails.
  while (b.starts_with('/')) {
    b.remove_prefix(1);
    if (run([&](char c) { return alnum(c) || c == '.' || c == '_' || c == '~' || c == '-'; }) == 0) return false;
  }
  // Anything the runs did not take, such as a blank, a quote, a semicolon or a query, is still in
  // b and makes the base invalid.
  return b.empty();
}

// The browser hashes the script's exact bytes, so the text given here must be the very text that
// is run; one extra blank would block it. The 32-byte digest becomes 44 base64 characters and a
// terminator, which fit the buffer.
std::string script_hash_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Empty, or an http(s) URL of printable characters without blanks.
bool valid_blocklist_url(const std::string& u) {
  // Empty is a valid choice, meaning that no list is fetched, and differs from leaving the key
  // out.
  if (u.empty()) return true;
  if (!u.starts_with("https://") && !u.starts_with("http://")) return false;
  // Read as unsigned, bytes of 0x80 and up fall under the upper limit and are refused; as signed
  // values they would be negative.
  for (unsigned char c : u)
    if (c <= 0x20 || c >= 0x7f) return false;
  return u.find("://") + 3 < u.size();
}

// An absolute path of printable characters.
bool valid_state_dir(const std::string& d) {
  // The minimum of two characters rules out the root folder itself.
  if (d.size() < 2 || d.size() > 1024 || d.front() != '/') return false;
  for (unsigned char c : d)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string origin_of(std::string_view base) {
  size_t p = base.find("://");
  size_t end = base.find('/', p + 3);
  return std::string(base.substr(0, end));
}

}  // namespace

namespace {

// May leave s partly changed when it fails, so apply_settings hands it a copy. Unknown keys are
// refused before any value is read.
std::expected<void, std::string> read_settings_into(AppSettings& s, const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected("settings: expected an object");
  for (const auto& [key, value] : v.items()) {
    if (key != "account_api" && key != "blocklist_url" && key != "state_dir") {
      return std::unexpected("settings: unknown key `" + key + "`");
    }
  }
  // The contains check must come first: operator[] on a const JSON object has no defined result
  // for a missing key.
  if (v.contains("blocklist_url")) {
    const auto& u = v["blocklist_url"];
    if (!u.is_string() || !valid_blocklist_url(u.get<std::string>())) {
      return std::unexpected("settings: bad blocklist URL " + u.dump());
    }
    s.blocklist_url = u.get<std::string>();
  }
  if (v.contains("account_api")) {
    const auto& list = v["account_api"];
    if (!list.is_array() || list.empty() || list.size() > 3) {
      return std::unexpected("settings: `account_api` is a list of one to three bases");
    }
    std::vector<std::string> bases;
    for (const auto& b : list) {
      if (!b.is_string() || !valid_api_base(b.get<std::string>())) {
        return std::unexpected("settings: bad account API base " + b.dump());
      }
      bases.push_back(b.get<std::string>());
    }
    // The list replaces the earlier one as a whole; bases are not appended to it.
    s.account_api_bases = std::move(bases);
  }
  if (v.contains("state_dir")) {
    const auto& d = v["state_dir"];
    if (!d.is_string() || !valid_state_dir(d.get<std::string>())) return std::unexpected("settings: bad state_dir " + d.dump());
    s.state_dir = d.get<std::string>();
  }
  return {};
}

}  // namespace

std::expected<void, std::string> apply_settings(AppSettings& s, const nlohmann::json& v) {
  // All or nothing: a file with one bad key changes no setting.
  AppSettings next = s;
  if (auto ok = read_settings_into(next, v); !ok) return ok;
  // The copy began with the current values, so keys absent from the file keep what they had.
  s = std::move(next);
  return {};
}

std::expected<AppSettings, std::string> settings_from_environment() {
  AppSettings s;
  const char* path = std::getenv("QUILLVANE_SETTINGS");
  // An unset or empty variable means the built-in settings. A named file that cannot be read is an
  // error, so an intended override is not silently dropped.
  if (path == nullptr || *path == '\0') return s;
  std::ifstream in(path);
  if (!in) return std::unexpected(std::string("settings: cannot read ") + path);
  // With exceptions turned off, malformed JSON yields a discarded value, which the next line turns
  // into error text.
  auto v = nlohmann::json::parse(in, nullptr, false);
  if (v.is_discarded()) return std::unexpected(std::string("settings: ") + path + " is not JSON");
  if (auto ok = apply_settings(s, v); !ok) return std::unexpected(ok.error());
  return s;
}

// JSON text is used directly as a JavaScript literal. build_app_context hashes this exact string
// for the policy, so the page must be given the same text, unaltered.
std::string page_settings_script(const AppSettings& s) {
  if (s.account_api_bases.empty()) return {};
  nlohmann::json page = {{"accountApi", s.account_api_bases}};
  return "window.__quilSettings = Object.freeze(" + page.dump() + ");";
}

std::string AppSettings::mirror_host() const { return url_authority(mirror_site); }

// The release server comes first, then the mirror. Both end in the same path, but the mirror has
// its segment, "gitea" by default, in front of the owner.
std::vector<std::string> AppSettings::updater_endpoints() const {
  std::string path = "/" + owner + "/" + repository + "/releases/download/latest/latest.json";
  return {release_server + path, mirror_site + "/" + mirror_segment + path};
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // The build part is cut before the search for a dash, since it may hold one itself:
  // "v1.2.3-rc.1+b-7" becomes "1.2.3-rc.1", then "rc.1" and "1.2.3".
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::array<uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_u64(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

// The defaulted comparison of SemVer would not do here: it sorts an empty pre below any text and
// so puts 1.0.0 before 1.0.0-rc. Equal versions are not newer, and build parts were already
// dropped in parsing.
bool semver_newer(const SemVer& a, const SemVer& b) {
  auto key = [](const SemVer& v) { return std::tie(v.major, v.minor, v.patch); };
  if (key(a) != key(b)) return key(a) > key(b);
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
  return a.pre > b.pre;
}

std::vector<std::string> page_build_api_bases(const AssetTable& assets) {
  auto it = assets.entries.find("/build-settings.json");
  if (it == assets.entries.end()) return {};
  std::string text, error;
  // The table holds the record brotli-compressed, so it must be unpacked before parsing.
  if (!brotli_decompress(it->second, text, error)) throw std::runtime_error("the page's build record: " + error);
  auto v = nlohmann::json::parse(text, nullptr, false);
  // A record that is not JSON parses to a discarded value, which is not an object, so it ends in
  // this same error.
  if (!v.is_object() || !v.contains("accountApi") || !v["accountApi"].is_array() || v["accountApi"].empty() ||
      v["accountApi"].size() > 3) {
    throw std::runtime_error("the page's build record has no list of account API bases");
  }
  std::vector<std::string> bases;
  for (const auto& b : v["accountApi"]) {
    // The same check as for the settings file, because these bases go into the policy as well.
    if (!b.is_string() || !valid_api_base(b.get<std::string>())) {
      throw std::runtime_error("the page's build record names a bad account API base " + b.dump());
    }
    bases.push_back(b.get<std::string>());
  }
  return bases;
}

std::string content_security_policy(const AppSettings& s) {
  std::string scheme_source = s.asset_scheme + ":";
  // The account API answers fetches and serves the human-check frame.
  std::vector<std::string> api;
  for (const auto& b : s.account_api_bases.empty() ? s.page_api_bases : s.account_api_bases) {
    // Only the origin goes in: a source with a path would limit the page to that path, while
    // requests go to addresses below the base. Bases that share an origin yield one source.
    std::string o = origin_of(b);
    if (std::find(api.begin(), api.end(), o) == api.end()) api.push_back(o);
  }
  auto with_api = [&api](std::vector<std::string> v) {
    v.insert(v.end(), api.begin(), api.end());
    return v;
  };
  // A vector keeps the directives in this order in the text. The API origins are added to
  // connect-src and frame-src only, so they gain no right to supply scripts.
  const std::vector<std::pair<std::string, std::vector<std::string>>> directives{
      {"default-src", {"'self'", scheme_source, "localhost"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'", s.messaging_web, s.messaging_domain_wildcard}},
      {"worker-src", {"'self'", "blob:"}},
      {"connect-src",
       with_api({"'self'", scheme_source, s.asset_origin_http, s.service_site, s.service_domain_wildcard,
                 s.release_server, s.second_site, s.mirror_site, s.messaging_web, s.messaging_domain_wildcard,
                 s.messaging_web_wss, s.messaging_library_wss})},
      {"img-src", {"'self'", "data:", s.messaging_web, s.messaging_domain_wildcard}},
      {"style-src", {"'self'", "'unsafe-inline'", s.messaging_web, s.messaging_domain_wildcard}},
      {"frame-src",
       with_api({s.service_site, s.service_domain_wildcard, s.mirror_site, s.messaging_web,
                 s.messaging_domain_wildcard})},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += " ";
    out += name;
    for (const auto& src : sources) out += " " + src;
    out += ";";
  }
  return out;
}

std::vector<uint8_t> default_window_icon() {
  // A shield in the brand's teal on the window colour, drawn at start-up
  // rather than carried as pixel data.
  std::vector<uint8_t> px(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = &px[(y * 32 + x) * 4];
      // Distance from the vertical centre line between columns 15 and 16: both give 0, and columns
      // 0 and 31 give 15, which makes the shield symmetrical.
      int dx = x < 16 ? 15 - x : x - 16;
      // Full width down to row 18, then one less on each side per row, reaching 1 at row 29, the
      // last one drawn.
      int half_width = y < 18 ? 12 : 12 - (y - 18);
      bool inside = y >= 3 && y <= 29 && dx <= half_width;
      // The border is two pixels wide at the sides and covers rows 3 and 4 at the top. Pixels
      // outside the shield stay fully transparent.
      bool edge = inside && (dx >= half_width - 1 || y <= 4);
      p[0] = inside ? (edge ? 0x1D : 0x0A) : 0;
      p[1] = inside ? (edge ? 0xD3 : 0x8C) : 0;
      p[2] = inside ? (edge ? 0xB0 : 0x7A) : 0;
      p[3] = inside ? 255 : 0;
    }
  }
  return px;
}

AppConfig build_app_context(AssetTable assets, AppSettings settings) {
  AppConfig c;
  auto version = parse_semver(c.identity.version);
  if (!version) throw std::runtime_error("invalid version: " + c.identity.version);
  c.package_version = *version;
  // The development URL is only checked here; the window itself loads the page through the asset
  // scheme.
  if (host_of(c.dev_url).empty()) throw std::runtime_error("invalid development URL: " + c.dev_url);

  webview::WindowSpec main;
  main.label = "main";
  main.title = c.identity.product_name;
  main.width = 540;
  main.height = 900;
  main.resizable = true;
  main.background = {10, 10, 12, 255};
  main.icon_rgba = default_window_icon();
  main.icon_size = 32;
  main.url = settings.asset_scheme + "://localhost/index.html";
  c.windows.push_back(std::move(main));

  // Must run before the policy is built, which falls back to these bases when the settings name
  // none, and before assets is moved away below.
  settings.page_api_bases = page_build_api_bases(assets);
  c.csp = content_security_policy(settings);
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {"quillvane"}}}},
                            {"mobile", nlohmann::ordered_json::array({{{"appLink", false}, {"scheme", {"quillvane"}}}})}};
  c.plugins["updater"] = {{"endpoints", settings.updater_endpoints()}, {"pubkey", settings.updater_pubkey}};

  c.manifests = builtin_manifests();
  std::string error;
  // Capabilities are resolved against the manifests just stored, so c.manifests has to be filled
  // first. A failure stops start-up with the resolver's text.
  auto acl = resolve_capabilities(c.manifests, {main_capability()}, &error);
  if (!acl) throw std::runtime_error(error);
  c.acl = std::move(*acl);
  c.assets = std::move(assets);
  // The page's policy lets the shell's scripts run by their hashes; the
  // settings script is one of them.
  if (std::string page = page_settings_script(settings); !page.empty()) {
    // Added to the table in c, since assets has been moved from by now. Without an account API
    // override there is no script and no hash.
    c.assets.shared_hashes.push_back(script_hash_source(page));
  }
  // Moved last, because the policy, the updater endpoints and the page script all read settings
  // above.
  c.settings = std::move(settings);
  return c;
}

}  // namespace qv::app
