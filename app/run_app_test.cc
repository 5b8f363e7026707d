/*
 * Checks that the configuration builder really runs with the large stack, and that an exception
 * thrown there comes back as error text.
 */
#include "app/run_app.h"

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::app {
namespace {

TEST(ConfigThread, RunsOnAnEightMebibyteStackAndReportsFailures) {
  size_t stack = 0;
  auto ok = build_on_config_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context({});
  });
  ASSERT_TRUE(ok);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(ok->identity.product_name, "Quillvane VPN");

  // The return type is spelled out because a lambda that only throws would deduce void.
  auto bad = build_on_config_thread([]() -> AppConfig { throw std::runtime_error("invalid version: x"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid version: x");
}

}  // namespace
}  // namespace qv::app
