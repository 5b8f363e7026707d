/*
 * Drives RollingFile with a settable clock and reads the resulting files back from a temporary
 * directory. The times sit on both sides of one UTC midnight, so a few milliseconds decide which
 * file a line belongs to. Directory names carry the process id, which keeps simultaneous runs
 * apart.
 */
#include "tools/log/rolling_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace qv::log {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr int64_t kLastMsOfDec13 = 1797206399999;  // 2026-12-13T23:59:59.999Z

TEST(RollingFile, NamesByUtcDay) {
  EXPECT_EQ(RollingFile::file_name("quillvane.json", kLastMsOfDec13), "quillvane.json.2026-12-13");
  EXPECT_EQ(RollingFile::file_name("quillvane.json", kLastMsOfDec13 + 1), "quillvane.json.2026-12-14");
  EXPECT_EQ(RollingFile::file_name("quillvane.json", 0), "quillvane.json.1970-01-01");
}

TEST(RollingFile, CreatesDirectoryAppendsAndRollsAtMidnight) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("qv_roll_" + std::to_string(::getpid())) / "logs";
  fs::remove_all(dir.parent_path());
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Content already present under the day's name shows that opening appends instead of
    // truncating.
    std::ofstream(dir / "quillvane.json.2026-12-13") << "old\n";
  }
  std::atomic<int64_t> now{kLastMsOfDec13 - 5};
  auto file = RollingFile::open(dir.string(), "quillvane.json", [&] { return now.load(); });
  ASSERT_TRUE(file) << file.error();
  (*file)->write("one\n");
  // One millisecond past the last of December 13 is exactly midnight, the first instant of the new
  // day.
  now = kLastMsOfDec13 + 1;
  (*file)->write("two\n");
  (*file)->write("three\n");
  // Destroys the object, which closes its descriptor, before the files are read.
  file->reset();
  EXPECT_EQ(slurp(dir / "quillvane.json.2026-12-13"), "old\none\n");
  EXPECT_EQ(slurp(dir / "quillvane.json.2026-12-14"), "two\nthree\n");

  const fs::path fresh = dir.parent_path() / "new" / "deeper";
  auto made = RollingFile::open(fresh.string(), "quillvane.json", [] { return kLastMsOfDec13; });
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::exists(fresh / "quillvane.json.2026-12-13"));
  fs::remove_all(dir.parent_path());
}

TEST(RollingFile, UnusableDirectoryIsAnError) {
  const fs::path blocker = fs::path(::testing::TempDir()) / ("qv_roll_block_" + std::to_string(::getpid()));
  // A regular file where a parent directory is needed makes creating the directories fail.
  std::ofstream(blocker) << "a file, not a directory";
  auto file = RollingFile::open((blocker / "logs").string(), "quillvane.json", [] { return int64_t{0}; });
  EXPECT_FALSE(file);
  fs::remove(blocker);
}

}  // namespace
}  // namespace qv::log
