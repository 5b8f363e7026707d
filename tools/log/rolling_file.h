#pragma once
// A log file in one directory that rolls over daily at midnight UTC: lines go
// to "<prefix>.YYYY-MM-DD" of the current day. Files are opened for
// appending and never deleted.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv::log {

class RollingFile {
 public:
  using WallClock = std::function<int64_t()>;  // milliseconds since 1970

  // Creates the directory when missing and opens today's file.
  static std::expected<std::unique_ptr<RollingFile>, std::string> open(std::string directory, std::string prefix,
                                                                       WallClock clock);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Writes a whole line to the file of the current day. A day whose file
  // cannot be opened loses its lines.
  void write(std::string_view line);

  // "<prefix>.YYYY-MM-DD" for the UTC day of `wall_ms`.
  static std::string file_name(std::string_view prefix, int64_t wall_ms);

 private:
  RollingFile(std::string directory, std::string prefix, WallClock clock)
      : dir_(std::move(directory)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}
  bool open_day(int64_t day, int64_t wall_ms, std::string* error);

  std::string dir_;
  std::string prefix_;
  WallClock clock_;
  int fd_ = -1;
  int64_t day_ = INT64_MIN;
};

}  // namespace qv::log
