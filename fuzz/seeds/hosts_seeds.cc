// Seeds of the blocklist cache reader: hosts files as public lists write them.
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

RegisterSeeds hosts("hosts_cache", [](Seeds& s) {
  const char* files[] = {
      "# Title: a hosts list\n#\n127.0.0.1 localhost\n::1 localhost\n0.0.0.0 0.0.0.0\n\n"
      "0.0.0.0 Ads.Example.COM\n0.0.0.0 ads.example.com\r\n127.0.0.1\n",
      "0.0.0.0\tads.example 1.2.3.4 # trailing words\n  0.0.0.0   tracker.test  \n",
      "0.0.0.0 first.example\n0.0.0.0 bad\xff.example\n0.0.0.0 after.example\n",
      "0.0.0.0 \xc3\xa9xample.test\n",
  };
  for (const char* f : files) {
    s.emplace_back();
    append(s.back(), std::string_view(f));
  }
});

}  // namespace
}  // namespace qv::fuzz
