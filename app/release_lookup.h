#pragma once
// The latest published release of the application's repository, from the
// release server or, failing that, its mirror.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.h"

namespace qv::app {

struct MobileReleaseAsset {
  std::string name;
  std::string browser_download_url;
};

struct MobileRelease {
  std::string tag_name;
  std::vector<MobileReleaseAsset> assets;
};

// Strict: required keys, no duplicates of known keys, exact JSON types; each
// record may also be an array of its values in field order.
std::expected<MobileRelease, std::string> parse_mobile_release(const std::string& body);
nlohmann::ordered_json to_json(const MobileRelease& r);

struct ReleaseLookupOptions {
  std::string release_base;  // ends in "/"
  std::string mirror_base;   // ends in "/"
  std::string mirror_host;
  std::string owner;
  std::string repository;
  std::chrono::milliseconds timeout{8000};
  static ReleaseLookupOptions from(const AppSettings& s);
};

std::vector<std::string> release_endpoints(const ReleaseLookupOptions& o);

std::expected<MobileRelease, std::string> latest_mobile_release(const ReleaseLookupOptions& o);

}  // namespace qv::app
