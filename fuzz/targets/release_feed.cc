// What the release servers answer: the release record reader (object and
// array forms, duplicate keys), the update feed reader and version texts.
// Round trips: a release written again reads the same; a version printed
// again parses to itself. Input: [selector] then the answer body.
#include <fmt/format.h>

#include "app/config.h"
#include "app/plugins.h"
#include "app/release_lookup.h"
#include "fuzz/fuzz_input.h"

using namespace qv;

namespace {

void release(const std::string& body) {
  auto r = app::parse_mobile_release(body);
  if (!r) return;
  auto again = app::parse_mobile_release(app::to_json(*r).dump());
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->tag_name == r->tag_name && again->assets.size() == r->assets.size());
  for (size_t i = 0; i < r->assets.size(); ++i) {
    QV_FUZZ_CHECK(again->assets[i].name == r->assets[i].name);
    QV_FUZZ_CHECK(again->assets[i].browser_download_url == r->assets[i].browser_download_url);
  }
}

void version(std::string_view text) {
  auto v = app::parse_semver(text);
  if (!v) return;
  const std::string printed = fmt::format("{}.{}.{}{}{}", v->major, v->minor, v->patch, v->pre.empty() ? "" : "-", v->pre);
  auto again = app::parse_semver(printed);
  QV_FUZZ_CHECK(again.has_value() && *again == *v);
  QV_FUZZ_CHECK(!app::semver_newer(*v, *again));
}

void feed(const std::string& body) {
  const app::SemVer current{0, 5, 9, ""};
  auto u = app::read_update_feed(body, current, "linux-x86_64");
  if (!u || !*u) return;
  auto v = app::parse_semver((*u)->version);
  QV_FUZZ_CHECK(v && app::semver_newer(*v, current));
  version((*u)->version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.byte();
  const std::string body(fuzz::as_text(in.rest()));
  switch (which % 3) {
    case 0: release(body); break;
    case 1: feed(body); break;
    default: version(body); break;
  }
  return 0;
}
