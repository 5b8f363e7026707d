/*
 * Turns an accepted event into one line and passes it to the writer, adding the spans open on the
 * calling thread. Each thread keeps its own stack of shared span entries: a Span constructor
 * pushes one with its fields already rendered, and the destructor marks it closed. Entries leave
 * the stack only from the top, so readers also skip closed ones further down. A process-wide count
 * of pipelines lets spans do nothing while no pipeline exists.
 */
#include "tools/log/pipeline.h"

#include <chrono>
#include <mutex>

namespace qv::log {
namespace {

// Counts pipelines that were built, installed or not, so spans also work for one used on its own.
std::atomic<int> g_live_pipelines{0};

thread_local std::vector<std::shared_ptr<detail::SpanEntry>> t_spans;

// Spans closed from another thread leave their entry here; drop them from
// the top so the stack stays short.
void prune_closed() {
  while (!t_spans.empty() && t_spans.back()->closed.load(std::memory_order_acquire)) t_spans.pop_back();
}

int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace detail {

ReloadableFilter::ReloadableFilter(Filter f)
    : filter_(std::move(f)), max_(static_cast<uint8_t>(filter_.max_level())) {}

void ReloadableFilter::replace(Filter f) {
  const uint8_t max = static_cast<uint8_t>(f.max_level());
  {
    std::unique_lock lock(mu_);
    // Swapping leaves the old filter in the parameter, so it is destroyed after the lock is
    // released and readers wait only for the swap.
    std::swap(filter_, f);
  }
  max_.store(max, std::memory_order_relaxed);
}

}  // namespace detail

bool spans_active() noexcept { return g_live_pipelines.load(std::memory_order_relaxed) > 0; }

std::vector<std::shared_ptr<detail::SpanEntry>> current_spans() {
  prune_closed();
  std::vector<std::shared_ptr<detail::SpanEntry>> out;
  out.reserve(t_spans.size());
  for (const auto& e : t_spans) {
    // Pruning stops at the first open entry from the top. With A open, B closed and C open, B is
    // still on the stack and is left out here, giving A, C.
    if (!e->closed.load(std::memory_order_acquire)) out.push_back(e);
  }
  return out;
}

Pipeline::Pipeline(Mode mode, std::shared_ptr<detail::ReloadableFilter> filter, LineWriter writer)
    : mode_(mode), filter_(std::move(filter)), writer_(std::move(writer)) {
  g_live_pipelines.fetch_add(1, std::memory_order_relaxed);
}

Pipeline::~Pipeline() { g_live_pipelines.fetch_sub(1, std::memory_order_relaxed); }

void Pipeline::write_event(Level level, std::string_view target, std::string_view message,
                           std::span<const Field> fields, uint32_t line) const {
  // Holds shared ownership until the line is written; the raw SpanRecord pointers below depend on
  // it.
  const auto entries = current_spans();
  std::vector<const SpanRecord*> spans;
  spans.reserve(entries.size());
  for (const auto& e : entries) spans.push_back(&e->record);
  const EventView ev{level, target, message, fields, line};
  const int64_t now = now_micros();
  switch (mode_) {
    case Mode::Debug: writer_(format_text_line(ev, spans, now)); break;
    case Mode::Prod: writer_(format_json_line(ev, spans, JsonForm::Stdout, now)); break;
    case Mode::ProdFile: writer_(format_json_line(ev, spans, JsonForm::File, now)); break;
  }
}

void Pipeline::record(Level level, std::string_view module_path, std::string_view message) const {
  if (enabled(level, module_path)) write_event(level, module_path, message, {});
}

namespace {

std::shared_ptr<detail::SpanEntry> enter_span(std::string_view name, std::initializer_list<Field> fields) {
  auto entry = std::make_shared<detail::SpanEntry>();
  entry->record.name = std::string(name);
  const std::span<const Field> fs(fields.begin(), fields.size());
  append_json_fields(entry->record.json_fields, fs);
  append_text_fields(entry->record.text_fields, fs);
  // Closed entries on top are dropped before the push, as the new entry would otherwise bury them
  // until it closes.
  prune_closed();
  t_spans.push_back(entry);
  return entry;
}

}  // namespace

// Span lives here because it shares the thread's stack with the pipeline.
Span::Span(std::string_view name, std::initializer_list<Field> fields) {
  if (spans_active()) entry_ = enter_span(name, fields);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  // When either check fails entry_ stays null, and the destructor then has nothing to do.
  if (spans_active() && span_enabled(level, target)) entry_ = enter_span(name, fields);
}

Span::~Span() {
  if (!entry_) return;
  // Marks instead of popping, because the destructor may run on another thread, whose stack does
  // not hold this entry, or while later spans are still open above it.
  entry_->closed.store(true, std::memory_order_release);
  prune_closed();
}

}  // namespace qv::log
