#pragma once
// Building the logging pipeline, apart from installing it, so that each mode
// can be built with its outputs captured.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tools/log/background_writer.h"
#include "tools/log/log.h"
#include "tools/log/pipeline.h"
#include "tools/log/rolling_file.h"

namespace qv::log {

inline constexpr std::string_view kLogFilePrefix = "quillvane.json";
inline constexpr std::string_view kLoggerTarget = "quillvane_logger";

struct SetupOptions {
  bool production = true;
  std::optional<std::string> directory;
  // The log-filter variable's raw bytes; nullopt when unset.
  std::optional<std::string> filter_env;
  LineWriter out;              // standard output; empty: the process's
  Logger::NoticeWriter notices;  // standard error; empty: the process's
  size_t queue_capacity = kFileQueueCapacity;
  RollingFile::WallClock file_clock;  // empty: the system clock
};

struct BuiltLogging {
  std::unique_ptr<Pipeline> pipeline;
  std::unique_ptr<Logger> logger;  // released before the pipeline
  std::optional<BackgroundWriter> file_writer;
  Logger::NoticeWriter notices;
  std::string start_notice;
};

// The filter a variable value gives: its directives when it is set, valid
// UTF-8 and parses; otherwise "info".
Filter initial_filter(const std::optional<std::string>& env_value);

std::string start_notice(bool production, bool has_directory);
std::string level_change_notice(std::string_view directives);

// Errors: the log file cannot be created, or the writer thread cannot start.
std::expected<BuiltLogging, std::string> build_logging(SetupOptions opts);

// Builds and installs as the process's pipeline (fatal error when one is
// already installed or building fails), installs the fatal-error hook in file
// mode, stores the Logger and prints the start notice.
void setup_logging_with(SetupOptions opts);

// The fatal-error hook of file mode (a terminate handler).
[[noreturn]] void log_panic_hook();

}  // namespace qv::log
