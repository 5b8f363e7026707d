#include "tools/log/log.h"

#include <cstdio>

namespace qv::log {

// Minimal sink until the logging pipeline is set up.
bool enabled(Level level, std::string_view) noexcept { return level >= Level::Error; }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field>) {
  if (!enabled(level, target)) return;
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

void record(Level level, std::string_view module_path, std::string_view message) {
  event(level, module_path, message, {});
}

Span::Span(std::string_view, std::initializer_list<Field>) {}
Span::~Span() = default;

}  // namespace qv::log
