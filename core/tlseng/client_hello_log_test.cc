#include <cstdlib>

#include <gtest/gtest.h>

#include "core/tlseng/client_hello.h"
#include "tools/log/log.h"

namespace qv::tls {
namespace {

TEST(ClientHelloLog, SkippedExtensionIsTracedWithItsCode) {
  ::setenv(log::kLogFilterEnv, "trace", 1);
  log::init_logging();
  HelloTemplate t;
  t.extension_order = {0x1234, 0x0017};
  std::array<uint8_t, 32> key{};
  HelloExtensionBuilder builder(GreaseSet{});
  ::testing::internal::CaptureStdout();
  auto block = builder.build_hello_extensions(t, "", key, 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(block, (std::vector<uint8_t>{0x00, 0x17, 0x00, 0x00}));
  EXPECT_NE(out.find("Skipping extension with no builder and no raw body"), std::string::npos) << out;
  EXPECT_NE(out.find("\"etype\":4660"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::tls
