// Writes each fuzz target's seed corpus, OUT/<target>/seed-<n>, from the
// project's own emitters, so the corpora follow the wire formats as they move.
// Usage: fuzz_seeds OUT
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fuzz/seeds.h"

namespace qv::fuzz {

std::map<std::string, SeedFn>& seed_registry() {
  static std::map<std::string, SeedFn> r;
  return r;
}

}  // namespace qv::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  for (auto& [name, fn] : qv::fuzz::seed_registry()) {
    const fs::path dir = fs::path(argv[1]) / name;
    fs::create_directories(dir);
    qv::fuzz::Seeds seeds;
    fn(seeds);
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream f(dir / ("seed-" + std::to_string(i)), std::ios::binary);
      f.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    }
    std::printf("%s: %zu seeds\n", name.c_str(), seeds.size());
  }
  return 0;
}
