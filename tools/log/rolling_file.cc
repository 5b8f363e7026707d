/*
 * Appends lines to a file named after the current UTC day. Each write asks the clock for the day
 * and, when it differs from the open file's day, closes that file and opens the next before
 * writing. No lock is taken, so calls to write must not overlap.
 */
#include "tools/log/rolling_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace qv::log {
namespace {

constexpr int64_t kDayMs = 86'400'000;

// Rounds down for times before 1970 too: -1 ms gives day -1, where plain division would give 0.
int64_t day_of(int64_t wall_ms) { return wall_ms >= 0 ? wall_ms / kDayMs : (wall_ms - kDayMs + 1) / kDayMs; }

}  // namespace

std::string RollingFile::file_name(std::string_view prefix, int64_t wall_ms) {
  const std::time_t t = static_cast<std::time_t>(day_of(wall_ms) * (kDayMs / 1000));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::expected<std::unique_ptr<RollingFile>, std::string> RollingFile::open(std::string directory,
                                                                           std::string prefix, WallClock clock) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(fmt::format("cannot create log directory {}: {}", directory, ec.message()));
  std::unique_ptr<RollingFile> f(new RollingFile(std::move(directory), std::move(prefix), std::move(clock)));
  const int64_t now = f->clock_();
  std::string error;
  if (!f->open_day(day_of(now), now, &error)) return std::unexpected(std::move(error));
  return f;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RollingFile::open_day(int64_t day, int64_t wall_ms, std::string* error) {
  if (fd_ >= 0) ::close(fd_);
  // Recorded before the open is tried, so a failed open is not repeated for every line of that
  // day.
  day_ = day;
  const std::string path = (std::filesystem::path(dir_) / file_name(prefix_, wall_ms)).string();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0 && error) *error = fmt::format("cannot open log file {}: {}", path, std::strerror(errno));
  return fd_ >= 0;
}

void RollingFile::write(std::string_view line) {
  const int64_t now = clock_();
  // Any change of day counts, so a clock set back across midnight returns to the earlier file.
  if (day_of(now) != day_) open_day(day_of(now), now, nullptr);
  if (fd_ < 0) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the line; the loop continues with the rest.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace qv::log
