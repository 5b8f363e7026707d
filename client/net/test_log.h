#pragma once
// Captures this process's log lines (one pipeline per process, installed on
// first use) for tests that check what was logged.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/log/setup.h"

namespace qv::client::testing {

class LogCapture {
 public:
  // `filter`: the directives of the installed pipeline (first call wins).
  static LogCapture& get(std::string_view filter = "trace") {
    static LogCapture* c = [&] {
      auto* cap = new LogCapture;
      log::SetupOptions o;
      o.production = true;
      o.filter_env = std::string(filter);
      o.out = [cap](std::string_view line) {
        std::lock_guard lk(cap->mu_);
        cap->lines_.emplace_back(line);
      };
      o.notices = [](std::string_view) {};
      log::setup_logging_with(std::move(o));
      return cap;
    }();
    return *c;
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  // Lines so far that contain `text`.
  size_t count(std::string_view text) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::client::testing
