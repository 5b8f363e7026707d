/*
 * Four worker threads write events through one pipeline while another thread keeps switching its
 * filter between "info" and "error". The output writer collects the lines under a mutex, and once
 * all threads are joined the main thread parses each line and compares its span with its fields.
 * How many info lines get through depends on timing, so only the error lines are counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/log/setup.h"

namespace qv::log {
namespace {

// Threads log inside their own spans while another thread reloads the filter:
// every line is whole, and each carries only its own thread's span.
TEST(PipelineConcurrency, EventsSpansAndReloadsFromManyThreads) {
  // Declared before the pipeline, so the mutex and the vector outlive the writer that captures
  // them by reference.
  std::mutex mu;
  std::vector<std::string> lines;
  SetupOptions o;
  o.filter_env = "info";
  o.out = [&](std::string_view s) {
    std::lock_guard l(mu);
    lines.emplace_back(s);
  };
  o.notices = [](std::string_view) {};
  auto built = build_logging(std::move(o));
  ASSERT_TRUE(built);
  const Pipeline& p = *built->pipeline;

  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    for (int i = 0; !stop.load(); ++i) built->logger->set_log_level(i % 2 ? "error" : "info");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Span span("worker", {{"thread", t}});
      for (int i = 0; i < 300; ++i) {
        if (p.enabled(Level::Info, "quillvane_tunnel")) {
          const Field f[] = {{"thread", t}, {"i", i}, {"peer", "10.0.0.1"}};
          p.write_event(Level::Info, "quillvane_tunnel", "tick", f);
        }
        if (p.enabled(Level::Error, "quillvane_tunnel")) {
          const Field f[] = {{"thread", t}, {"i", i}};
          p.write_event(Level::Error, "quillvane_tunnel", "err", f);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set only after the workers are joined, so reloads can overlap the whole run of events.
  stop = true;
  reloader.join();

  size_t errors = 0;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.back(), '\n');
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["span"]["thread"], j["fields"]["thread"]);
    EXPECT_EQ(j["spans"].size(), 1u);
    if (j["level"] == "ERROR") ++errors;
    if (j["fields"].contains("peer")) {
      EXPECT_EQ(j["fields"]["peer"], "[redacted]");
    }
  }
  EXPECT_EQ(errors, 4u * 300u);  // error passes under both filters
}

}  // namespace
}  // namespace qv::log
