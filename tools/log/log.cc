/*
 * Builds the logging pipeline, installs it for the process and routes the public logging calls to
 * it. build_logging assembles filter, writer and Logger without touching global state;
 * setup_logging_with then publishes the results through atomics, which event, record and logger
 * read without a lock. Events logged before installation are dropped, while logger() before it
 * ends the process. In file mode a terminate handler is installed as well, so that an unhandled
 * failure is logged and the background writer flushed before the abort.
 */
#include "tools/log/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "tools/log/setup.h"
#include "tools/log/writers.h"

namespace qv::log {
namespace {

// Both live until the process ends once installed.
std::atomic<const Pipeline*> g_pipeline{nullptr};
std::atomic<const Logger*> g_logger{nullptr};
// Set in file mode only; log_panic_hook reads null as nothing to flush.
std::atomic<const BackgroundWriter*> g_file_writer{nullptr};

// Writes to standard error directly, since set-up errors occur when no usable pipeline may exist.
[[noreturn]] void fatal(std::string_view message) {
  write_stderr(fmt::format("fatal: {}\n", message));
  std::abort();
}

// Default clock for the rolling file, in milliseconds since the Unix epoch.
int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Describes the exception being handled, as text for the panic_info field. An exception_ptr can't
// be inspected directly, so it is rethrown and caught by type. With what() returning "disk full",
// the payload becomes "disk full" including the quotes; those are escaped again when the field
// itself is written as JSON.
std::string describe_failure() {
  // Kept when terminate was reached with no exception in flight.
  std::string payload = "\"terminate called without an active exception\"";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      payload.clear();
      append_json_string(payload, ex.what());
    } catch (...) {
      payload = "\"unknown exception\"";
    }
  }
  return fmt::format("TerminateInfo {{ payload: {}, location: unknown, can_unwind: false }}", payload);
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  return p != nullptr && p->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
           std::source_location where) {
  const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  // Checks the filter again because callers may come here without QV_LOG. Even then their message
  // and fields have already been evaluated; only the macro avoids that cost.
  if (p == nullptr || !p->enabled(level, target)) return;
  p->write_event(level, target, message, std::span<const Field>(fields.begin(), fields.size()), where.line());
}

bool span_enabled(Level level, std::string_view target) noexcept {
  const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  // Unlike enabled(), a null pipeline means yes here, so spans still work with a pipeline that was
  // built but not installed.
  return p == nullptr || p->enabled(level, target);
}

void record(Level level, std::string_view module_path, std::string_view message) {
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire)) p->record(level, module_path, message);
}

Logger::Logger(std::unique_ptr<WorkerGuard> worker_guard, std::weak_ptr<detail::ReloadableFilter> reload_handle,
               NoticeWriter notices)
    : worker_guard_(std::move(worker_guard)), reload_handle_(std::move(reload_handle)), notices_(std::move(notices)) {}

// Defined here, not in the header, because destroying the unique_ptr needs the complete
// WorkerGuard type.
Logger::~Logger() = default;

void Logger::set_log_level(std::string_view directives) const {
  std::optional<Filter> filter = Filter::parse(directives);
  if (!filter) return;
  // The lock keeps the filter alive during the swap, even if the pipeline goes away meanwhile.
  if (std::shared_ptr<detail::ReloadableFilter> layer = reload_handle_.lock()) layer->replace(std::move(*filter));
  notices_(level_change_notice(directives));
}

// An unset variable, invalid UTF-8 and directives that don't parse all fall back to info without
// an error.
Filter initial_filter(const std::optional<std::string>& env_value) {
  if (env_value && is_valid_utf8(*env_value)) {
    if (std::optional<Filter> f = Filter::parse(*env_value)) return std::move(*f);
  }
  return *Filter::parse("info");
}

std::string start_notice(bool production, bool has_directory) {
  return fmt::format("--- [DEBUG] Quillvane Logger initialized (Mode: {}, File: {}) ---\n",
                     production ? "PROD" : "DEBUG", has_directory);
}

std::string level_change_notice(std::string_view directives) {
  return fmt::format("--- [DEBUG] Log level changed to: {} ---\n", directives);
}

// Chooses mode and writer from production, directory and out. Failing to open the file or start
// its thread comes back as an error string; nothing global has changed by then.
std::expected<BuiltLogging, std::string> build_logging(SetupOptions opts) {
  auto filter = std::make_shared<detail::ReloadableFilter>(initial_filter(opts.filter_env));
  LineWriter out = opts.out ? opts.out : LineWriter([](std::string_view s) { write_stdout(s); });
  Logger::NoticeWriter notices =
      opts.notices ? std::move(opts.notices) : Logger::NoticeWriter([](std::string_view s) { write_stderr(s); });
  const bool has_directory = opts.directory.has_value();

  BuiltLogging built;
  std::unique_ptr<WorkerGuard> guard;
  if (!opts.production) {
    built.pipeline = std::make_unique<Pipeline>(Mode::Debug, filter, std::move(out));
  } else if (!has_directory && !opts.out) {
    built.pipeline = std::make_unique<Pipeline>(Mode::Prod, filter, write_redacted_stdout);
  } else if (!has_directory) {
    // Redaction also applies to a caller's own writer. scratch must outlive the out call, because
    // the view may point into it.
    built.pipeline = std::make_unique<Pipeline>(Mode::Prod, filter, [out = std::move(out)](std::string_view line) {
      std::string scratch;
      out(redact_line(line, scratch).view());
    });
  } else {
    RollingFile::WallClock clock = opts.file_clock ? std::move(opts.file_clock) : RollingFile::WallClock(system_wall_ms);
    auto file = RollingFile::open(*opts.directory, std::string(kLogFilePrefix), std::move(clock));
    if (!file) return std::unexpected(file.error());
    // Shared so that the copy in the writer callback keeps the file alive after this function
    // returns.
    std::shared_ptr<RollingFile> shared_file = std::move(*file);
    try {
      auto started = BackgroundWriter::start(opts.queue_capacity,
                                             [shared_file](std::string_view line) { shared_file->write(line); });
      built.file_writer = started.first;
      guard = std::move(started.second);
    } catch (const std::system_error& e) {
      return std::unexpected(fmt::format("cannot start the log writer thread: {}", e.what()));
    }
    // write_redacted: redaction on the logging thread, then the queue.
    built.pipeline = std::make_unique<Pipeline>(Mode::ProdFile, filter,
                                                [writer = *built.file_writer](std::string_view line) {
                                                  std::string scratch;
                                                  // The queue gets a string of its own, since the view
                                                  // is not valid beyond this call.
                                                  writer.try_write(std::string(redact_line(line, scratch).view()));
                                                });
  }
  // Copied first: the next line moves notices into the Logger, and set-up still needs one for the
  // start notice.
  built.notices = notices;
  // The Logger takes the filter as a weak_ptr, so after this function returns the pipeline holds
  // the lasting strong reference.
  built.logger = std::make_unique<Logger>(std::move(guard), filter, std::move(notices));
  built.start_notice = start_notice(opts.production, has_directory);
  return built;
}

void setup_logging_with(SetupOptions opts) {
  auto built = build_logging(std::move(opts));
  if (!built) fatal(built.error());
  const Pipeline* none = nullptr;
  // The exchange succeeds only while the pointer is null, so of two racing installations exactly
  // one wins and the other aborts.
  if (!g_pipeline.compare_exchange_strong(none, built->pipeline.get(), std::memory_order_acq_rel)) {
    fatal("a logging pipeline is already installed");
  }
  // Ownership passes to g_pipeline, which is never freed; loggers on other threads can therefore
  // use the pointer without counting references.
  built->pipeline.release();
  if (built->file_writer) {
    // Stored before the terminate handler goes in, so the hook finds the writer. The heap copy is
    // never deleted, as the hook may run at any later moment.
    g_file_writer.store(new BackgroundWriter(*built->file_writer), std::memory_order_release);
    std::set_terminate(log_panic_hook);
  }
  // A Logger stored first stays; the new one is released.
  const Logger* no_logger = nullptr;
  if (g_logger.compare_exchange_strong(no_logger, built->logger.get(), std::memory_order_acq_rel)) {
    built->logger.release();
  }
  // Comes last, so the notice appears only once installation has succeeded.
  built->notices(built->start_notice);
}

void setup_logging(bool production, std::optional<std::string> directory) {
  SetupOptions opts;
  opts.production = production;
  opts.directory = std::move(directory);
  if (const char* v = std::getenv(kLogFilterEnv)) opts.filter_env = std::string(v);
  setup_logging_with(std::move(opts));
}

void init_logging() {
  static std::once_flag once;
  // The flag covers only calls made through here. If setup_logging has already installed a
  // pipeline, the first call ends in the second-installation error.
  std::call_once(once, [] { setup_logging(true, std::nullopt); });
}

const Logger& logger() {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr) fatal("Logger not initialized!");
  return *l;
}

// Terminate handler: it must not return, so it aborts whether or not the event passes the filter.
void log_panic_hook() {
  // Checked first so that describe_failure runs only when its text will be used.
  if (enabled(Level::Error, kLoggerTarget)) {
    event(Level::Error, kLoggerTarget, "FATAL: Unhandled panic occurred. System is going down.",
          {{"error_code", "SYS_UNHANDLED_PANIC"}, {"panic_info", describe_failure()}});
    // Give the file writer the chance to put the line on disk before abort.
    if (const BackgroundWriter* w = g_file_writer.load(std::memory_order_acquire)) {
      w->flush(std::chrono::seconds(1));
    }
  }
  std::abort();
}

}  // namespace qv::log
