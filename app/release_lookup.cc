/*
 * Finds the latest published release by asking the release server first and its mirror second.
 * latest_mobile_release fetches the two URLs in turn and gives each body to parse_mobile_release,
 * which checks it through the small strict readers before it. A failure is kept as text and the
 * next endpoint is tried, so the error returned is that of the last one. to_json turns a release
 * back into JSON with a fixed key order.
 */
#include "app/release_lookup.h"

#include <set>

#include <fmt/format.h>

#include "app/http_client.h"
#include "app/invoke.h"
#include "tools/log/log.h"

namespace qv::app {
namespace {

constexpr const char* kTarget = "quillvane_app";

// A missing key and a wrong type give different errors; null counts as a wrong type.
std::expected<std::string, std::string> req_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

std::expected<MobileReleaseAsset, std::string> read_asset(const Json& v) {
  MobileReleaseAsset a;
  if (v.is_array()) {
    // The array form is positional, name and then URL: ["a","u"] reads as name "a" and URL "u".
    if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected struct MobileReleaseAsset with 2 elements", v.size()));
    if (!v[0].is_string()) return std::unexpected(invalid_type(v[0], "a string"));
    if (!v[1].is_string()) return std::unexpected(invalid_type(v[1], "a string"));
    return MobileReleaseAsset{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct MobileReleaseAsset"));
  auto name = req_string(v, "name");
  if (!name) return std::unexpected(name.error());
  auto url = req_string(v, "browser_download_url");
  if (!url) return std::unexpected(url.error());
  return MobileReleaseAsset{*name, *url};
}

// One bad asset fails the whole list.
std::expected<std::vector<MobileReleaseAsset>, std::string> read_assets(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<MobileReleaseAsset> out;
  for (const auto& e : v) {
    auto a = read_asset(e);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

// The parsed object no longer shows that a key was repeated, so duplicates are caught in the
// parser callback. A syntax error takes precedence over a duplicate, and only the first duplicate
// is reported.
std::expected<MobileRelease, std::string> parse_mobile_release(const std::string& body) {
  static const std::set<std::string> kKnown{"tag_name", "assets", "name", "browser_download_url"};
  std::vector<std::vector<std::string>> stack;
  std::optional<std::string> dup;
  Json v;
  try {
    v = Json::parse(body, [&](int, Json::parse_event_t ev, Json& value) {
      // One key list per open object: two assets may both have a name, while
      // {"tag_name":"a","tag_name":"b"} finds its second key already in the list.
      if (ev == Json::parse_event_t::object_start) stack.emplace_back();
      if (ev == Json::parse_event_t::object_end && !stack.empty()) stack.pop_back();
      if (ev == Json::parse_event_t::key && !stack.empty()) {
        std::string k = value.get<std::string>();
        auto& keys = stack.back();
        if (kKnown.contains(k) && std::find(keys.begin(), keys.end(), k) != keys.end() && !dup) {
          dup = fmt::format("duplicate field `{}`", k);
        }
        keys.push_back(k);
      }
      // True keeps the value; the callback only watches.
      return true;
    });
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (dup) return std::unexpected(*dup);
  MobileRelease r;
  if (v.is_array()) {
    if (v.empty() || v.size() > 2) {
      return std::unexpected(fmt::format("invalid length {}, expected struct MobileRelease with 2 elements", v.size()));
    }
    if (!v[0].is_string()) return std::unexpected(invalid_type(v[0], "a string"));
    r.tag_name = v[0].get<std::string>();
    // ["v1"] is accepted and leaves assets empty, just as the object form may leave out the key. A
    // null in its place is an error in both.
    if (v.size() == 2) {
      auto a = read_assets(v[1]);
      if (!a) return std::unexpected(a.error());
      r.assets = std::move(*a);
    }
    return r;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct MobileRelease"));
  auto tag = req_string(v, "tag_name");
  if (!tag) return std::unexpected(tag.error());
  r.tag_name = *tag;
  if (auto it = v.find("assets"); it != v.end()) {
    auto a = read_assets(*it);
    if (!a) return std::unexpected(a.error());
    r.assets = std::move(*a);
  }
  return r;
}

nlohmann::ordered_json to_json(const MobileRelease& r) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const auto& a : r.assets) {
    nlohmann::ordered_json o;
    o["name"] = a.name;
    o["browser_download_url"] = a.browser_download_url;
    assets.push_back(std::move(o));
  }
  nlohmann::ordered_json o;
  o["tag_name"] = r.tag_name;
  o["assets"] = std::move(assets);
  return o;
}

ReleaseLookupOptions ReleaseLookupOptions::from(const AppSettings& s) {
  // Positional, so the order must follow the struct's fields; timeout is not given and keeps its
  // default of 8000 ms.
  return ReleaseLookupOptions{s.release_base(), s.mirror_base(), s.mirror_host(), s.owner, s.repository};
}

std::vector<std::string> release_endpoints(const ReleaseLookupOptions& o) {
  // No leading slash, because both bases end in one.
  std::string path = "api/v1/repos/" + o.owner + "/" + o.repository + "/releases/latest";
  return {o.release_base + path, o.mirror_base + path};
}

std::expected<MobileRelease, std::string> latest_mobile_release(const ReleaseLookupOptions& o) {
  HttpClient client(HttpOptions{"quillvane-vpn-update-check", o.timeout});
  if (!client.ok()) return std::unexpected(fmt::format("Не удалось создать HTTP-клиент: {}", client.error()));
  std::string last_error = "релиз не найден";
  for (const auto& url : release_endpoints(o)) {
    HttpResult res = client.get(url);
    if (!res.status) {
      last_error = res.error.value_or("request failed");
      qv::log::record(qv::log::Level::Warn, kTarget, fmt::format("Update endpoint {} недоступен: {}", url, last_error));
      continue;
    }
    if (*res.status < 200 || *res.status > 299) {
      last_error = "HTTP " + status_text(*res.status);
      qv::log::record(qv::log::Level::Warn, kTarget, fmt::format("Update endpoint {} ответил {}", url, last_error));
      continue;
    }
    // The status was good but the transfer failed, so the body is not parsed.
    if (res.error) {
      last_error = fmt::format("некорректный JSON: {}", *res.error);
      continue;
    }
    auto release = parse_mobile_release(res.body);
    if (!release) {
      last_error = fmt::format("некорректный JSON: {}", release.error());
      continue;
    }
    // The parser accepts an empty tag; refusing it here gives the next endpoint its turn.
    if (release->tag_name.empty()) {
      last_error = "в ответе нет tag_name";
      continue;
    }
    // Only the mirror's answer is rewritten, so that its downloads do not lead back to a release
    // server that has just failed. The base is swapped and the rest kept: release_base +
    // "files/a.apk" becomes mirror_base + "files/a.apk". Assets stored elsewhere keep their URL.
    if (!o.mirror_host.empty() && url_authority(url) == o.mirror_host) {
      for (auto& a : release->assets) {
        if (a.browser_download_url.starts_with(o.release_base)) {
          a.browser_download_url = o.mirror_base + a.browser_download_url.substr(o.release_base.size());
        }
      }
    }
    return *release;
  }
  return std::unexpected(fmt::format("Не удалось проверить обновление: {}", last_error));
}

}  // namespace qv::app
