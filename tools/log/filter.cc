/*
 * Turns filter text into target directives plus an optional bare level, then decides for each
 * event whether it passes. One bad item makes the whole text fail. Parsing sorts the targets and
 * works out the most verbose level once, so enabled can stop at its first prefix match.
 */
#include "tools/log/filter.h"

#include <algorithm>
#include <cctype>

namespace qv::log {
namespace {

// Only `a` is lowered, so `b` must already be lower case, as the names in parse_level_filter are.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (iequals(text, kNames[i])) return static_cast<LevelFilter>(i);
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<LevelFilter>(text[0] - '0');
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      // Splits at the first '=': "a=b=info" leaves "b=info" as the level, which does not parse.
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level_filter(item);
        if (!level) return std::nullopt;
        f.default_ = *level;  // a later bare level replaces an earlier one
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level_filter(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        auto same = std::find_if(f.targeted_.begin(), f.targeted_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != f.targeted_.end()) {
          same->level = *level;
        } else {
          f.targeted_.push_back({std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Longest first, so the first match is the most specific. Order among equal lengths does not
  // matter: two different targets of one length cannot both be prefixes of the same string, and
  // repeated targets were merged above.
  std::stable_sort(f.targeted_.begin(), f.targeted_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.max_ = f.default_.value_or(LevelFilter::Off);
  for (const Directive& d : f.targeted_) f.max_ = std::max(f.max_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const LevelFilter needed = verbosity(level);
  for (const Directive& d : targeted_) {
    // The first match decides even when it refuses: with "trace,a=off" an error from "a::b" is
    // stopped and the bare level is not asked.
    if (target.starts_with(d.target)) return needed <= d.level;
  }
  return default_ && needed <= *default_;
}

}  // namespace qv::log
