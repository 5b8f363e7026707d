#include "core/net/mesh/trace_tag_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qv::mesh {
namespace {

std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

TEST(TraceTagKey, SourcesOfTheKey) {
  EXPECT_EQ(text(make_trace_tag_key("abc")), "abc");
  EXPECT_EQ(text(make_trace_tag_key(" 00ff== ")), " 00ff== ");  // used as given
  for (const char* fallback : {static_cast<const char*>(nullptr), "", "bad\xff"}) {
    auto a = make_trace_tag_key(fallback);
    auto b = make_trace_tag_key(fallback);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);  // fresh random bytes each time
  }
}

// Each check runs in a fresh process of its own, where the key is not made yet.
TEST(TraceTagKeyDeathTest, ProcessWideKeyComesFromTheEnvironmentOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PROXY_QUVO_SECRET", "abc", 1);
        auto first = text(trace_tag_key());
        setenv("PROXY_QUVO_SECRET", "changed", 1);
        auto later = text(trace_tag_key());
        std::exit(first == "abc" && later == "abc" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("PROXY_QUVO_SECRET", "", 1);
        auto k = trace_tag_key();
        std::exit(k.size() == 32 && trace_tag_key().data() == k.data() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::mesh
