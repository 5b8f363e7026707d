#pragma once
// The application's configuration, carried inside the program: identity,
// window, content-security policy, plugin settings and permissions.

#include <array>
#include <expected>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "app/permissions.h"
#include "platform/webview/webview.h"

namespace qv::app {

// Host values and keys the program is built with. Tests point them at their
// own servers.
struct AppSettings {
  // The shell's asset scheme; the page is served as scheme://localhost/.
  std::string asset_scheme = "quil";
  std::string asset_origin_http = "http://quil.localhost";

  std::string service_site = "https://quillvane.net";
  std::string service_domain_wildcard = "https://*.quillvane.net";
  std::string second_site = "https://quillvane.app";
  std::string messaging_web = "https://web.telegram.org";
  std::string messaging_domain_wildcard = "https://*.telegram.org";
  std::string messaging_web_wss = "wss://*.web.telegram.org";
  std::string messaging_library_wss = "wss://*.tdlib.telegram.org";

  // Release server and its mirror: origins without a trailing slash.
  std::string release_server = "https://git.quillvane.net";
  std::string mirror_site = "https://mirror.quillvane.org";
  std::string mirror_segment = "gitea";
  std::string owner = "quillvane";
  std::string repository = "quillvane-vpn";

  // Minisign public key of update packages: base64 of the two-line key file.
  std::string updater_pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzEyQkY4MEM4RkQ0NkIwMgpSV1FDYTlTUERQZ3J3VTlIYTR3"
      "Y1F3SDYxa25IWHAzV0xSNUhVTEp2Sk83cnRMc2JmMjV5bC9pMAo=";

  // Account API bases the page uses instead of the ones it was built with:
  // primary first, then up to two mirrors; each an http(s) origin with an
  // optional path, no trailing "/". Empty: the page's own.
  std::vector<std::string> account_api_bases;
  // The page's own bases, from the build record beside it
  // ("/build-settings.json"); build_app_context fills them in.
  std::vector<std::string> page_api_bases;

  // Where the DNS blocklist is fetched from: unset, the public list; empty,
  // nowhere (labs and offline machines); else an http(s) URL.
  std::optional<std::string> blocklist_url;

  // The folder of the file that keeps what undoes the routing while a
  // session has it changed (absolute). Unset: the user's state folder.
  std::optional<std::string> state_dir;

  // The release lookup's bases, each ending in "/".
  std::string release_base() const { return release_server + "/"; }
  std::string mirror_base() const { return mirror_site + "/" + mirror_segment + "/"; }
  // The mirror's host (with its port when it names one).
  std::string mirror_host() const;
  std::vector<std::string> updater_endpoints() const;
};

struct Identity {
  std::string product_name = "Quillvane VPN";
  std::string executable_name = "quillvane-vpn";
  std::string version = "0.5.9";
  std::string identifier = "com.quillvane.vpn";
  std::string package_name = "quillvane-app";
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  auto operator<=>(const SemVer&) const = default;
};
// "1.2.3" with an optional "-pre" and "+build" part (a leading "v" allowed).
std::optional<SemVer> parse_semver(std::string_view text);
// Newer by semantic-version precedence (a pre-release sorts before its release).
bool semver_newer(const SemVer& a, const SemVer& b);

struct AppConfig {
  Identity identity;
  SemVer package_version;
  std::string dev_url = "http://192.168.1.2:1420/";
  std::vector<webview::WindowSpec> windows;
  std::string csp;
  nlohmann::ordered_json plugins;  // plugin settings by name
  std::map<std::string, Manifest> manifests;
  ResolvedAcl acl;
  AssetTable assets;
  AppSettings settings;
};

// Reads a settings object into `s`, all or nothing. Keys: "account_api" (a list of one to
// three bases), "blocklist_url" (a URL or ""). An unknown key or a malformed base is an error, so a typo
// never falls back to the built-in service silently.
std::expected<void, std::string> apply_settings(AppSettings& s, const nlohmann::json& v);

// The built-in settings, overridden by the JSON file QUILLVANE_SETTINGS names
// when it is set.
std::expected<AppSettings, std::string> settings_from_environment();

// The document-start script that hands the page its settings
// (window.__quilSettings); empty when nothing overrides the page's own.
std::string page_settings_script(const AppSettings& s);

// host[:port] of a URL; empty when it has none.
std::string url_authority(std::string_view url);

// The content-security policy text for these settings; it admits the
// account API bases the page will use (account_api_bases, else
// page_api_bases) for fetches and the human-check frame.
std::string content_security_policy(const AppSettings& s);

// The account API bases the page was built with, from its build record in
// the asset table; none when the table has no record (a placeholder page).
// Throws std::runtime_error when the record is there but unusable.
std::vector<std::string> page_build_api_bases(const AssetTable& assets);

// The 32 × 32 RGBA window icon.
std::vector<uint8_t> default_window_icon();

// Builds the configuration; throws std::runtime_error when a built-in value
// does not parse.
AppConfig build_app_context(AssetTable assets, AppSettings settings = {});

}  // namespace qv::app
