// The local-address probe against a real kernel, inside a namespace of the
// test's own with one interface (a dummy where the kernel has them, else one
// end of a veth pair whose other end stays in the namespace).
#include <gtest/gtest.h>

#include "core/net/connection/runtime/network_watch.h"
#include "testing/lab/netns.h"

namespace qv::net {
namespace {

TEST(ProbeLocalAddressLab, FollowsAddressChangesAndFailsWithoutARoute) {
  if (auto why = lab::lab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = lab::NetNamespace::create("qvprobe");
  ASSERT_TRUE(ns) << ns.error();
  EXPECT_FALSE(probe_local_address().has_value()) << "a fresh namespace has no route";

  auto ok = [&](std::initializer_list<std::string_view> args) {
    auto r = ns->ip(args);
    EXPECT_TRUE(r) << (r ? std::string() : r.error());
  };
  if (!ns->ip({"link", "add", "qvd0", "type", "dummy"})) {
    ok({"link", "add", "qvd0", "type", "veth", "peer", "name", "qvd1"});
    ok({"link", "set", "qvd1", "up"});
  }
  ok({"addr", "add", "10.77.0.2/24", "dev", "qvd0"});
  ok({"link", "set", "qvd0", "up"});
  ok({"route", "add", "default", "via", "10.77.0.1", "dev", "qvd0"});
  auto a = probe_local_address();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->to_string(), "10.77.0.2");

  // The address moves to another network; the old default route leaves with it.
  ok({"addr", "add", "10.88.0.5/24", "dev", "qvd0"});
  ok({"addr", "del", "10.77.0.2/24", "dev", "qvd0"});
  ok({"route", "replace", "default", "via", "10.88.0.1", "dev", "qvd0"});
  a = probe_local_address();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->to_string(), "10.88.0.5");

  ok({"route", "del", "default"});
  EXPECT_FALSE(probe_local_address().has_value());
}

}  // namespace
}  // namespace qv::net
