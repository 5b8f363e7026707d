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
#include <cstdint>
#include <initializer_list>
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
           std::initializer_list<Field> fields = {});

// A record of the plain logging interface: written with its own module path as
// target and only "message" as field.
void record(Level level, std::string_view module_path, std::string_view message);

// A span: events emitted on this thread while it lives carry it as "span" (the
// innermost) and in "spans" (outermost first).
class Span {
 public:
  Span(std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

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
