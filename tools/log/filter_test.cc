/*
 * Runs tables of filter texts against single events and checks which ones pass. Further tests feed
 * text that must be refused, read the most verbose level, and check the filter that initial_filter
 * builds from an optional variable.
 */
#include "tools/log/filter.h"

#include <gtest/gtest.h>

#include "tools/log/setup.h"

namespace qv::log {
namespace {

// One question to the filter: does an event of this level and target pass under these directives?
struct Case {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(Filter, DirectivesDecideWhatPasses) {
  const Case cases[] = {
      {"info", Level::Info, "quillvane_tunnel", true},
      {"info", Level::Debug, "quillvane_tunnel", false},
      {"INFO", Level::Warn, "x", true},
      {"warn,quillvane_core::quvo=debug", Level::Debug, "quillvane_core::quvo::codec", true},
      {"warn,quillvane_core::quvo=debug", Level::Debug, "quillvane_core::mux", false},
      {"warn,quillvane_core::quvo=debug", Level::Warn, "other", true},
      {"warn,quillvane_core::quvo=debug", Level::Info, "other", false},
      // The longest matching target wins, whatever the order.
      {"quillvane_core::quvo=trace,quillvane_core=error", Level::Trace, "quillvane_core::quvo::frame", true},
      {"quillvane_core::quvo=trace,quillvane_core=error", Level::Warn, "quillvane_core::mux", false},
      {"quillvane_core::quvo=trace,quillvane_core=error", Level::Error, "quillvane_core::mux", true},
      {"trace,quillvane_core=off", Level::Error, "quillvane_core::mux", false},
      // Targets are plain prefixes.
      {"quillvane_core::quvo=debug", Level::Debug, "quillvane_core::quvo_x", true},
      // Without a bare level, unmatched targets get nothing.
      {"quillvane_core=trace", Level::Error, "quillvane_tunnel", false},
      // Numbers 0 to 5: off, error, warn, info, debug, trace.
      {"0", Level::Error, "x", false},
      {"1", Level::Error, "x", true},
      {"1", Level::Warn, "x", false},
      {"3", Level::Info, "x", true},
      {"3", Level::Debug, "x", false},
      {"5", Level::Trace, "x", true},
      {"quillvane=4", Level::Debug, "quillvane_tunnel", true},
      {"off", Level::Error, "x", false},
      // The later of two directives for the same target wins.
      {"a=error,a=debug", Level::Debug, "a::b", true},
      {"debug,error", Level::Warn, "x", false},
      // Empty list, or only empty items: nothing passes.
      {"", Level::Error, "x", false},
      {",,", Level::Error, "x", false},
      {" error , quillvane_tunnel = debug ", Level::Debug, "quillvane_tunnel", true},
  };
  for (const Case& c : cases) {
    auto f = Filter::parse(c.directives);
    // Fatal, because the filter is dereferenced next. The check after it is not, so one wrong row
    // still lets the others run, and the printed text tells which row it was.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes)
        << c.directives << " / " << level_name(c.level) << " " << c.target;
  }
}

TEST(Filter, BadTextDoesNotParse) {
  // Each text breaks one rule: "6" is out of range, "-1" has two characters, "=info" has no
  // target, "foo=" has no level, "a b" and "foo[span]" hold characters a target may not have. In
  // "info,foo=loud" the good first item does not save the rest.
  for (std::string_view bad : {"verbose", "6", "-1", "foo=bar", "=info", "foo=", "a b=info", "info,foo=loud",
                               "foo[span]=info", "a=b=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(Filter, MaxLevelIsMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("error")->max_level(), LevelFilter::Error);
  // The maximum runs over all directives, so it is Debug although most targets get only errors. It
  // is an upper bound, not a promise that a given target passes.
  EXPECT_EQ(Filter::parse("error,quillvane_core::quvo=debug")->max_level(), LevelFilter::Debug);
  EXPECT_EQ(Filter::parse("")->max_level(), LevelFilter::Off);
}

TEST(Filter, InitialFilterFromVariable) {
  struct Env {
    // nullopt stands for an unset variable, which is not the same as one set to an empty string.
    std::optional<std::string> value;
    Level level;
    bool passes;
  };
  // Info and Debug rows come in pairs to pin the level: Info passing alone would also fit a more
  // verbose filter, and Debug failing alone would also fit one that passes nothing.
  const Env cases[] = {
      {std::nullopt, Level::Info, true},          // unset: info
      {std::nullopt, Level::Debug, false},
      {"debug", Level::Debug, true},
      {"", Level::Error, false},                  // set but empty: nothing
      {"nonsense=", Level::Info, true},           // bad text: info
      {"nonsense=", Level::Debug, false},
      {std::string("debug\xff"), Level::Info, true},  // not UTF-8: info
      {std::string("debug\xff"), Level::Debug, false},
  };
  for (const Env& c : cases) {
    EXPECT_EQ(initial_filter(c.value).enabled(c.level, "quillvane_tunnel"), c.passes)
        << c.value.value_or("<unset>") << " " << level_name(c.level);
  }
}

}  // namespace
}  // namespace qv::log
