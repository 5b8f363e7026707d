/*
 * Checks that a full queue drops lines instead of making callers wait, and that lines reach the
 * sink in order. A lambda stands in for the file and collects lines in a vector, which is read
 * only after the guard has been released.
 */
#include "tools/log/background_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace qv::log {
namespace {

TEST(BackgroundWriter, DropsWhenFullAndWritesTheRestOnRelease) {
  std::mutex mu;
  std::vector<std::string> written;
  std::promise<void> first_taken, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  auto [writer, guard] = BackgroundWriter::start(2, [&](std::string_view line) {
    if (first) {
      first = false;
      first_taken.set_value();
      released.wait();  // the disk is slow
    }
    std::lock_guard lock(mu);
    written.emplace_back(line);
  });

  ASSERT_TRUE(writer.try_write("a"));
  // Waits until "a" has left the queue. Otherwise it could still hold one of the two places, and
  // "c" would be dropped.
  first_taken.get_future().wait();
  EXPECT_TRUE(writer.try_write("b"));
  EXPECT_TRUE(writer.try_write("c"));
  EXPECT_FALSE(writer.try_write("d"));  // queue of 2 is full: dropped, no wait
  EXPECT_EQ(writer.dropped(), 1u);

  // The sink must be let go before the guard is released, or the destructor would wait out its
  // time limits.
  release.set_value();
  guard.reset();  // stop request behind b and c
  std::lock_guard lock(mu);
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(BackgroundWriter, ManyThreadsInArrivalOrderPerThread) {
  std::vector<std::string> written;  // only the writer thread touches it
  auto [writer, guard] = BackgroundWriter::start(kFileQueueCapacity,
                                                 [&](std::string_view line) { written.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) writer.try_write(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(writer.flush(std::chrono::seconds(5)));
  guard.reset();
  ASSERT_EQ(written.size(), 2000u);
  // Lines of different threads may interleave, so each thread has its own counter: "2:17" must be
  // the line after "2:16" from thread 2.
  int next[4] = {0, 0, 0, 0};
  for (const std::string& line : written) {
    const int t = line[0] - '0';
    EXPECT_EQ(line.substr(2), std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace qv::log
