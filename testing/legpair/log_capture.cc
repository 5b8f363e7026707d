/*
 * Gathers this process's log lines into one string and searches it. The readers all go through
 * captured_log, which installs the pipeline on the first call, so the first query also starts the
 * capture. Searches work on a copy, so lines logged meanwhile are not seen.
 */
#include "testing/legpair/log_capture.h"

#include <mutex>
#include <sstream>

#include "tools/log/setup.h"

namespace qv::legpair {
namespace {

// Never destroyed: runtime threads may still log while the process exits.
std::mutex& g_mu = *new std::mutex;
std::string& g_log = *new std::string;
std::string& g_filter = *new std::string("info");

void install() {
  static const bool installed = [] {
    log::SetupOptions o;
    o.production = true;
    // Read once, inside the static's initializer; a filter set after that has no effect.
    o.filter_env = g_filter;
    o.out = [](std::string_view line) {
      std::lock_guard lk(g_mu);
      g_log.append(line);
      g_log.push_back('\n');
    };
    o.notices = [](std::string_view) {};
    log::setup_logging_with(std::move(o));
    return true;
  }();
  (void)installed;
}

}  // namespace

void set_capture_filter(std::string directives) { g_filter = std::move(directives); }

std::string captured_log() {
  install();
  std::lock_guard lk(g_mu);
  return g_log;
}

size_t count_log_lines(const std::string& text) {
  std::istringstream in(captured_log());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::string last_log_line(const std::string& text) {
  std::istringstream in(captured_log());
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) last = line;
  }
  return last;
}

}  // namespace qv::legpair
