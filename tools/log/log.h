#pragma once
// The small structured-logging API every subsystem calls: a level, a target
// (module path such as "quillvane_core::quvo::codec" or "quillvane_tunnel"),
// a message, and snake_case fields in call order.
//
//   QV_LOG(qv::log::Level::Warn, "quillvane_tunnel",
//          fmt::format("🏁 [Tunnel] Peer closed stream {}", id),
//          {"stream_id", id}, {"reason", reason});
//
// The message expression and the fields are evaluated only when the level
// filter lets the event through.

#include <concepts>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace qv::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Booleans and numbers are written as JSON booleans and numbers, text as JSON
// strings; anything else is handed in as its debug text.
using FieldValue = std::variant<bool, int64_t, uint64_t, double, std::string>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
};

// True when the current filter lets an event of this level and target through.
// Cheap: a cached decision, no formatting.
bool enabled(Level level, std::string_view target) noexcept;

// Emits one event (the caller has checked `enabled`, or does not care).
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {},
           std::source_location where = std::source_location::current());

// A record of the plain logging interface: written with its own module path as
// target and only "message" as field.
void record(Level level, std::string_view module_path, std::string_view message);

namespace detail {
struct SpanEntry;
class ReloadableFilter;
}  // namespace detail
class WorkerGuard;

// A span: events emitted on this thread while it lives carry it as "span" (the
// innermost) and in "spans" (outermost first). Spans belong to the thread that
// made them: do not keep one across a co_await, where the coroutine may resume
// on another thread (the span then simply ends for its first thread).
class Span {
 public:
  // Always entered while a pipeline exists.
  Span(std::string_view name, std::initializer_list<Field> fields = {});
  // Entered only when the filter lets `level` through for `target`, so that a
  // span in a hot path costs one check under a strict filter.
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::shared_ptr<detail::SpanEntry> entry_;
};

// The process-wide handle of the logging pipeline.
class Logger {
 public:
  using NoticeWriter = std::function<void(std::string_view)>;

  Logger(std::unique_ptr<WorkerGuard> worker_guard, std::weak_ptr<detail::ReloadableFilter> reload_handle,
         NoticeWriter notices);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces the level filter by the directive list `directives` (for example
  // "error" or "info,quillvane_core::quvo=debug"). Text that does not parse
  // changes nothing and prints nothing; otherwise the change notice goes to
  // standard error, even when the pipeline is gone.
  void set_log_level(std::string_view directives) const;

  // Non-owning: reloads through it do nothing once the pipeline is gone.
  const std::weak_ptr<detail::ReloadableFilter>& reload_handle() const { return reload_handle_; }

 private:
  std::unique_ptr<WorkerGuard> worker_guard_;  // file mode only
  std::weak_ptr<detail::ReloadableFilter> reload_handle_;
  NoticeWriter notices_;
};

// Name of the environment variable holding the initial filter directives.
inline constexpr const char* kLogFilterEnv = "QUILLVANE_LOG";

// Sets the pipeline up once per process in production mode on standard output
// (JSON lines, IPv4 addresses redacted); later calls return at once, callers
// racing the first one wait for it.
void init_logging();

// Builds and installs the pipeline: production=false gives coloured text on
// standard output; production=true JSON lines, on standard output or, with a
// directory, into daily files written by a background thread. Prints the start
// notice on standard error. A second installation is a fatal error.
void setup_logging(bool production, std::optional<std::string> directory);

// The Logger stored by setup; a fatal error before it.
const Logger& logger();

}  // namespace qv::log

#define QV_LOG(level, target, message, ...)                                  \
  do {                                                                       \
    if (::qv::log::enabled((level), (target))) {                             \
      ::qv::log::event((level), (target), (message), {__VA_ARGS__});         \
    }                                                                        \
  } while (0)

#define QV_TRACE(target, message, ...) QV_LOG(::qv::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_DEBUG(target, message, ...) QV_LOG(::qv::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_INFO(target, message, ...) QV_LOG(::qv::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_WARN(target, message, ...) QV_LOG(::qv::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_ERROR(target, message, ...) QV_LOG(::qv::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
