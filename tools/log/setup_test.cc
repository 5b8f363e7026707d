/*
 * Builds complete pipelines with build_logging and checks what reaches their outputs in
 * production, debug and file mode. A Capture supplies writers that store lines and notices in
 * vectors, so nothing is installed for the process and each test reads its results directly.
 * Filter reloads go through the Logger, while events go through the Pipeline. The file tests use
 * real temporary directories and release the Logger before reading, because queued lines are
 * written at that point.
 */
#include "tools/log/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::log {
namespace {

namespace fs = std::filesystem;

// Captures what a pipeline writes to standard output and standard error.
struct Capture {
  // Guards both vectors while the writers append. The writers capture this object by pointer, so
  // each test declares its Capture before the pipeline that uses it.
  std::mutex mu;
  std::vector<std::string> out, notices;

  SetupOptions options(bool production, std::optional<std::string> env) {
    SetupOptions o;
    o.production = production;
    o.filter_env = std::move(env);
    o.out = [this](std::string_view s) {
      std::lock_guard l(mu);
      out.emplace_back(s);
    };
    o.notices = [this](std::string_view s) {
      std::lock_guard l(mu);
      notices.emplace_back(s);
    };
    return o;
  }
};

// Asks the filter before writing, as a caller of the pipeline does. The braces in the call form a
// view of the initializer list, whose elements live until the call is over.
void emit(const Pipeline& p, Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) {
  if (p.enabled(level, target)) p.write_event(level, target, message, {fields.begin(), fields.size()});
}

TEST(Setup, ProductionLinesAreRedactedJsonInTableOrder) {
  Capture cap;
  auto built = build_logging(cap.options(true, std::nullopt));
  ASSERT_TRUE(built) << built.error();
  // The notice is only returned here, not printed: the reload test later finds its own notice as
  // the single captured one.
  EXPECT_EQ(built->start_notice, "--- [DEBUG] Quillvane Logger initialized (Mode: PROD, File: false) ---\n");
  const Pipeline& p = *built->pipeline;
  {
    Span session("session", {{"generation", 3}, {"server", "10.9.8.7"}});
    Span flow("flow", {{"socket_id", uint64_t{12}}});
    emit(p, Level::Info, "quillvane_tunnel", "connect 10.1.2.3:443 failed", {{"attempt", 2}, {"fatal", false}});
  }
  // With no filter variable the level is "info", so this event is dropped and two lines remain.
  emit(p, Level::Debug, "quillvane_tunnel", "below info");
  emit(p, Level::Warn, "quillvane_tunnel", "outside spans");
  ASSERT_EQ(cap.out.size(), 2u);

  // An ordered_json keeps the keys as they appear in the line; a plain json object would sort them
  // and hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(cap.out[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "span", "spans"}));
  // The time changes from run to run, so only its shape is checked: six fractional digits and a
  // closing Z.
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["fields"].dump(), R"({"message":"connect [redacted]:443 failed","attempt":2,"fatal":false})");
  EXPECT_EQ(j["target"], "quillvane_tunnel");
  // The "span" key holds the innermost span alone, while "spans" lists them from the outermost
  // inwards. In both, the name follows the span's own fields.
  EXPECT_EQ(j["span"].dump(), R"({"socket_id":12,"name":"flow"})");
  EXPECT_EQ(j["spans"].dump(),
            R"([{"generation":3,"server":"[redacted]","name":"session"},{"socket_id":12,"name":"flow"}])");
  EXPECT_EQ(cap.out[0].back(), '\n');

  const auto k = nlohmann::ordered_json::parse(cap.out[1]);
  EXPECT_EQ(k.size(), 4u);  // no span keys outside spans
  EXPECT_FALSE(k.contains("span"));
}

TEST(Setup, PlainRecordsCarryOnlyTheirMessage) {
  Capture cap;
  auto built = build_logging(cap.options(true, "warn"));
  ASSERT_TRUE(built);
  // These calls have no enabled() check in front of them, so record itself must apply the "warn"
  // filter.
  built->pipeline->record(Level::Info, "quillvane::release", "not shown");
  built->pipeline->record(Level::Warn, "quillvane::release", "mirror failed");
  ASSERT_EQ(cap.out.size(), 1u);
  const auto j = nlohmann::ordered_json::parse(cap.out[0]);
  EXPECT_EQ(j["fields"].dump(), R"({"message":"mirror failed"})");
  EXPECT_EQ(j["target"], "quillvane::release");
}

TEST(Setup, NonUtf8LineIsStillRedacted) {
  Capture cap;
  auto built = build_logging(cap.options(true, std::nullopt));
  ASSERT_TRUE(built);
  emit(*built->pipeline, Level::Error, "t", "bad \xFF byte from 172.16.0.9");
  ASSERT_EQ(cap.out.size(), 1u);
  // The invalid byte becomes U+FFFD and the address after it is still replaced, so one bad byte
  // does not switch redaction off for the line.
  EXPECT_NE(cap.out[0].find("bad \uFFFD byte from [redacted]"), std::string::npos) << cap.out[0];
}

TEST(Setup, ReloadChangesWhatPasses) {
  Capture cap;
  auto built = build_logging(cap.options(true, std::nullopt));
  ASSERT_TRUE(built);
  const Pipeline& p = *built->pipeline;
  const Logger& logger = *built->logger;
  EXPECT_TRUE(p.enabled(Level::Info, "quillvane_tunnel"));

  logger.set_log_level("error");
  EXPECT_EQ(cap.notices, (std::vector<std::string>{"--- [DEBUG] Log level changed to: error ---\n"}));
  emit(p, Level::Warn, "quillvane_app::release", "mirror failed");
  emit(p, Level::Error, "quillvane_tunnel", "engine failed");
  ASSERT_EQ(cap.out.size(), 1u);
  EXPECT_NE(cap.out[0].find("engine failed"), std::string::npos);

  // Text that does not parse changes nothing and prints nothing.
  logger.set_log_level("trace,quillvane=loud");
  // The count stays at one and Warn stays off, so the "error" filter from before the refused text
  // is still in force.
  EXPECT_EQ(cap.notices.size(), 1u);
  EXPECT_FALSE(p.enabled(Level::Warn, "x"));

  logger.set_log_level("warn,quillvane_core::quvo=debug");
  EXPECT_EQ(cap.notices.back(), "--- [DEBUG] Log level changed to: warn,quillvane_core::quvo=debug ---\n");
  // The longer directive covers modules below its path, so codec passes at Debug. The mux target
  // does not match it and falls back to the bare "warn", which stops Info.
  EXPECT_TRUE(p.enabled(Level::Debug, "quillvane_core::quvo::codec"));
  EXPECT_FALSE(p.enabled(Level::Info, "quillvane_core::mux"));
}

TEST(Setup, ReloadHandleDoesNotKeepThePipelineAlive) {
  Capture cap;
  auto built = build_logging(cap.options(true, std::nullopt));
  ASSERT_TRUE(built);
  // Destroys the pipeline while the Logger still exists. The handle expires at once, which shows
  // that the Logger holds only a weak reference.
  built->pipeline.reset();
  EXPECT_TRUE(built->logger->reload_handle().expired());
  built->logger->set_log_level("debug");  // nothing to reload, still announced
  EXPECT_EQ(cap.notices, (std::vector<std::string>{"--- [DEBUG] Log level changed to: debug ---\n"}));
}

TEST(Setup, EmptyVariableLetsNothingThrough) {
  Capture cap;
  auto built = build_logging(cap.options(true, ""));
  ASSERT_TRUE(built);
  emit(*built->pipeline, Level::Error, "quillvane_tunnel", "dropped");
  EXPECT_TRUE(cap.out.empty());
}

TEST(Setup, DebugModeIsColouredTextWithoutRedaction) {
  Capture cap;
  SetupOptions o = cap.options(false, "debug");
  const fs::path dir = fs::path(::testing::TempDir()) / ("qv_dbg_" + std::to_string(::getpid()));
  o.directory = dir.string();
  auto built = build_logging(std::move(o));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->start_notice, "--- [DEBUG] Quillvane Logger initialized (Mode: DEBUG, File: true) ---\n");
  // Calls write_event directly because the optional last argument is wanted; the 77 must show up
  // in the text.
  built->pipeline->write_event(Level::Debug, "quillvane_tunnel", "dial 10.0.0.5", {}, 77);
  ASSERT_EQ(cap.out.size(), 1u);
  EXPECT_NE(cap.out[0].find("dial 10.0.0.5"), std::string::npos);
  // Escape followed by a bracket opens an ANSI colour sequence.
  EXPECT_NE(cap.out[0].find("\x1b["), std::string::npos);
  EXPECT_NE(cap.out[0].find("77"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir));  // the directory is ignored in debug mode
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Setup, FileModeWritesFlatRedactedJsonIntoDailyFiles) {
  Capture cap;
  SetupOptions o = cap.options(true, "info");
  // The log directory is nested one level down, so creating it covers a missing parent and
  // removing the parent cleans up everything.
  const fs::path dir = fs::path(::testing::TempDir()) / ("qv_file_" + std::to_string(::getpid())) / "logs";
  fs::remove_all(dir.parent_path());
  o.directory = dir.string();
  o.file_clock = [] { return int64_t{1797182405123}; };  // 2026-12-13
  auto built = build_logging(std::move(o));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->start_notice, "--- [DEBUG] Quillvane Logger initialized (Mode: PROD, File: true) ---\n");
  {
    Span s("session", {{"generation", 1}});
    emit(*built->pipeline, Level::Info, "quillvane_tunnel", "up via 10.2.3.4", {{"legs", 4}});
  }
  built->logger.reset();  // releasing the worker guard writes what is queued
  // In file mode the standard-output writer receives nothing.
  EXPECT_TRUE(cap.out.empty());
  const std::string text = slurp(dir / "quillvane.json.2026-12-13");
  ASSERT_FALSE(text.empty());
  // Parsing the whole text succeeds only if the file holds exactly one JSON value, so this also
  // shows that one line was written.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // File lines are flat: the message and the event's fields stand at the top level instead of
  // inside a "fields" object.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "legs", "target", "span", "spans"}));
  EXPECT_EQ(j["message"], "up via [redacted]");
  EXPECT_EQ(j["legs"], 4);
  fs::remove_all(dir.parent_path());
}

TEST(Setup, FileModeFailsWhenTheFileCannotBeCreated) {
  Capture cap;
  SetupOptions o = cap.options(true, std::nullopt);
  const fs::path blocker = fs::path(::testing::TempDir()) / ("qv_block_" + std::to_string(::getpid()));
  std::ofstream(blocker) << "x";
  o.directory = (blocker / "logs").string();
  // An unusable directory makes the build fail as a whole; it does not fall back to standard
  // output.
  EXPECT_FALSE(build_logging(std::move(o)));
  fs::remove(blocker);
}

}  // namespace
}  // namespace qv::log
