// The process-wide pipeline. Each case relies on a fresh process: CTest runs
// them one per process, and the death tests re-execute the binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/log/log.h"
#include "tools/log/setup.h"

namespace qv::log {
namespace {

namespace fs = std::filesystem;

class LogGlobal : public ::testing::Test {
 protected:
  // The threadsafe style starts each death-test child as a new run of the binary instead of just
  // forking, so the child begins without an installed pipeline.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogGlobal, LoggerBeforeInitIsFatal) {
  EXPECT_DEATH(logger(), "Logger not initialized!");
}

TEST_F(LogGlobal, InitTwiceThenErrorLevelAsTheProgramRunsIt) {
  ::unsetenv(kLogFilterEnv);
  EXPECT_FALSE(enabled(Level::Error, "quillvane_tunnel"));  // nothing before set-up

  ::testing::internal::CaptureStderr();
  init_logging();
  // Has no effect: the captured text below must hold exactly one start notice.
  init_logging();
  const std::string start = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(start, "--- [DEBUG] Quillvane Logger initialized (Mode: PROD, File: false) ---\n");

  ::testing::internal::CaptureStdout();
  QV_INFO("quillvane_tunnel", "connect 10.1.2.3:443 failed", {"attempt", 1});
  QV_DEBUG("quillvane_tunnel", "hidden at info");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(R"("fields":{"message":"connect [redacted]:443 failed","attempt":1})"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // Doesn't parse, so it must leave the filter alone and print nothing; the single notice expected
  // below comes from the second call.
  logger().set_log_level("not a level");
  logger().set_log_level("error");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "--- [DEBUG] Log level changed to: error ---\n");

  ::testing::internal::CaptureStdout();
  int evaluated = 0;
  // ++evaluated sits inside the message expression, so the counter shows whether the macro
  // formatted a rejected event.
  QV_WARN("quillvane_app::release", fmt::format("mirror {}", ++evaluated));
  // record is a plain function that filters inside, so it must reject this warning by itself.
  record(Level::Warn, "quillvane_app::release", "plain warning");
  QV_ERROR("quillvane_tunnel", "engine failed");
  record(Level::Error, "quillvane_app::release", "plain error");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(evaluated, 0);  // rejected before formatting
  EXPECT_EQ(out.find("mirror"), std::string::npos);
  EXPECT_EQ(out.find("plain warning"), std::string::npos);
  EXPECT_NE(out.find(R"("message":"engine failed")"), std::string::npos);
  // The closing brace right after the message proves that a plain record carries no other field.
  EXPECT_NE(out.find(R"("fields":{"message":"plain error"},"target":"quillvane_app::release")"),
            std::string::npos);

  // Levelled spans below the filter are not entered; plain spans always are.
  ::testing::internal::CaptureStdout();
  {
    // The filter is at error by now. session has no level and is entered, flow at Info is skipped,
    // and dial at Error passes. The line must therefore list session and dial, with dial as the
    // innermost span.
    Span session("session", {{"generation", 2}});
    Span flow(Level::Info, "quillvane_client::flow", "flow", {{"socket_id", 9}});
    Span dial(Level::Error, "quillvane_client::dial", "dial");
    QV_ERROR("quillvane_client::dial", "dial failed");
  }
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(R"("span":{"name":"dial"},"spans":[{"generation":2,"name":"session"},{"name":"dial"}]})"),
            std::string::npos)
      << out;
}

TEST_F(LogGlobal, SecondInstallationIsFatal) {
  SetupOptions o;
  // Silences the start notice. The fatal message doesn't go through this callback, so the death
  // test can still match it.
  o.notices = [](std::string_view) {};
  EXPECT_DEATH(
      {
        setup_logging_with(o);
        setup_logging_with(o);
      },
      "already installed");
}

TEST_F(LogGlobal, FatalErrorHookWritesTheEventToTheFile) {
  // The death test's child runs this body again; it must use the parent's
  // directory.
  const char* inherited = std::getenv("QV_TEST_HOOK_DIR");
  // The child has another process id and would compute a different path, so it takes the directory
  // from the environment variable the parent sets below.
  const fs::path dir =
      inherited ? fs::path(inherited) : fs::path(::testing::TempDir()) / ("qv_hook_" + std::to_string(::getpid()));
  // Only the parent clears leftovers, before the child starts writing.
  if (!inherited) fs::remove_all(dir);
  ::setenv("QV_TEST_HOOK_DIR", dir.c_str(), 1);
  ::setenv(kLogFilterEnv, "error", 1);
  // The empty pattern accepts whatever the child prints; what matters is that it dies, and the
  // file is checked afterwards.
  EXPECT_DEATH(
      {
        setup_logging(true, std::string(std::getenv("QV_TEST_HOOK_DIR")));
        try {
          throw std::runtime_error("impossible state");
        } catch (...) {
          // Called inside the handler, so the exception is still current and the hook can read its
          // text.
          std::terminate();
        }
      },
      "");
  std::string all;
  // Reads every file in the directory, because the part of the name after the prefix is not fixed
  // here.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind("quillvane.json.", 0), 0u);
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  // In file form the message sits at the top level. The match stops before the panic_info value,
  // whose inner quotes are escaped; its text is checked separately.
  EXPECT_NE(all.find(R"("level":"ERROR","message":"FATAL: Unhandled panic occurred. System is going down.",)"
                     R"("error_code":"SYS_UNHANDLED_PANIC","panic_info":)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("impossible state"), std::string::npos);
  EXPECT_NE(all.find(R"("target":"quillvane_logger")"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::log
