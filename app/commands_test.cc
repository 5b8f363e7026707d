/*
 * Tests the latency measurement and the application's commands against real loopback sockets. The
 * measurement tests call the functions directly, while the command tests go through AppFixture and
 * compare the answer text, so argument errors are checked word for word. The last test repeats a
 * task command many times and compares thread count and address space before and after.
 */
#include "app/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/app/app_fixture.h"
#include "testing/app/blackhole.h"
#include "testing/app/process_size.h"

namespace qv::app {
namespace {

using qv::testing::AppFixture;

// A listening loopback socket of the given family; port() is its port.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind and
  // getsockname reads it back. Tests therefore need no fixed port number.
  explicit Listener(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // If the family is not available, socket() gives -1, bind fails on it and ok_ stays false, so
    // the constructor itself reports nothing. A test that needs the listener must look at ok()
    // first.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 16) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// Binding first yields a port number the kernel had free; once the listener is gone, a connect to
// it is refused.
uint16_t closed_port() {
  Listener l(AF_INET);
  return l.port();  // closed again when l goes
}

TEST(MeasureNodeLatency, ConnectsAndAnswersWholeMilliseconds) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok());
  auto ms = measure_node_latency("127.0.0.1", l.port());
  ASSERT_TRUE(ms) << ms.error();
  // A loose limit: it catches a wait for the timeout or a wrong unit without depending on the
  // machine's speed.
  EXPECT_LT(*ms, 1000u);
}

TEST(MeasureNodeLatency, BracketedIpv6IsMeasuredOverIpv6) {
  Listener l(AF_INET6);
  // A machine without IPv6 loopback cannot run this case, so it is skipped and not counted as a
  // failure.
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_TRUE(measure_node_latency("[::1]", l.port()));
}

TEST(MeasureNodeLatency, RefusalAndTimeout) {
  // The refusal may come from connect itself or from the pending socket error after poll; both
  // paths must give the same text. 111 is Linux's ECONNREFUSED.
  auto refused = measure_node_latency("127.0.0.1", closed_port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");

  qv::testing::Blackhole hole;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = measure_node_latency("127.0.0.1", hole.port());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "connection timed out");
  // No timeout is passed, so the default of 2500 ms applies. The lower bound shows that the full
  // wait took place, the upper one leaves 1.5 seconds for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST(MeasureNodeLatency, AddressSyntax) {
  for (const char* ip : {"example.com", "::1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "[::1", "", "1.2.3.4:5"}) {
    auto r = measure_node_latency(ip, 443);
    ASSERT_FALSE(r) << ip;
    EXPECT_EQ(r.error(), "invalid socket address syntax") << ip;
  }
  EXPECT_TRUE(parse_socket_address("[2001:db8::1]:443"));
  // The parser accepts port 0; it is the connect that fails on it, as the command test below
  // shows.
  EXPECT_TRUE(parse_socket_address("10.0.0.1:0"));
}

TEST(AppCommands, ArgumentsAndFixedAnswers) {
  AppFixture f;
  Listener l(AF_INET);
  auto ok = f.call("measure_node_latency", {{"ip", "127.0.0.1"}, {"port", l.port()}});
  ASSERT_TRUE(ok.ok) << ok.text;
  // The answer must be a bare JSON number, not a string or an object.
  EXPECT_TRUE(nlohmann::json::parse(ok.text).is_number_unsigned());

  // One value just above the 16-bit range, one below zero, and two of the wrong JSON type. The
  // type errors name the type found, the range errors the integer.
  const std::pair<nlohmann::json, const char*> bad_ports[] = {
      {65536, "invalid value: integer `65536`, expected u16"},
      {-1, "invalid value: integer `-1`, expected u16"},
      {443.5, "invalid type: floating point `443.5`, expected u16"},
      {"443", "invalid type: string \"443\", expected u16"},
  };
  for (const auto& [port, reason] : bad_ports) {
    auto out = f.call("measure_node_latency", {{"ip", "127.0.0.1"}, {"port", port}});
    EXPECT_EQ(out.text, std::string("invalid args `port` for command `measure_node_latency`: ") + reason);
  }
  // Port 0 is a valid argument; the connect fails.
  auto zero = f.call("measure_node_latency", {{"ip", "127.0.0.1"}, {"port", 0}});
  EXPECT_FALSE(zero.ok);
  EXPECT_THAT(zero.text, ::testing::HasSubstr("(os error"));

  // An argument the command does not use must not lead to a rejection.
  EXPECT_EQ(f.call("is_updatable_linux_bundle", {{"ignored", 1}}).text, "true");
  EXPECT_EQ(f.call("linux_install_type").text, "\"other\"");
  EXPECT_EQ(f.call("android_apk_arch").text, "\"x86_64\"");
  EXPECT_EQ(f.call("open_external_url_linux", {{"url", "https://a.example"}}).text, "null");
  EXPECT_EQ(f.call("open_external_url_linux").text, "command open_external_url_linux missing required key url");
  auto install = f.call("install_linux_update", {{"packageType", "deb"}, {"url", "u"}, {"signature", "s"}, {"version", "1"}});
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.text, "Linux package updates are only available on Linux");
  // packageType is present, so the error names url, the next key in the order in which the handler
  // reads them.
  EXPECT_EQ(f.call("install_linux_update", {{"packageType", "deb"}}).text,
            "command install_linux_update missing required key url");
  // Checked last, after both calls of open_external_url_linux: even the one answered with null
  // must have opened nothing.
  EXPECT_TRUE(f.opened.empty());
}

TEST(AppCommands, TaskCommandsLeaveThreadsAndAddressSpaceFlat) {
  // Under glibc, threads can get malloc arenas of their own, each reserving address space, which
  // would blur the figure for thread stacks below. It is called before the fixture exists.
  qv::testing::single_malloc_arena();
  AppFixture f;
  auto calls = [&](int n) {
    // A failed ASSERT_EQ leaves only this lambda, so the rest of the test still runs.
    for (int i = 0; i < n; ++i) ASSERT_EQ(f.call("open_external_url_linux", {{"url", "https://a.example"}}).text, "null");
  };
  // The first calls may start things that stay for good; running ten before the baseline keeps
  // those out of the difference.
  calls(10);
  const auto before = qv::testing::process_size();
  calls(200);
  // A call answers before its thread has ended, and a finished thread is
  // joined only at the next spawn: on a loaded machine the last two may
  // still be there for a moment. Kept threads would stay 200 more.
  auto after = qv::testing::process_size();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       after.threads > before.threads + 1 && std::chrono::steady_clock::now() < until;
       after = qv::testing::process_size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One thread of slack is allowed. The 64 MiB limit for memory equals eight stacks, far below
  // what 200 kept threads would take.
  EXPECT_LE(after.threads, before.threads + 1);
  // Each task thread has a stack of 8 MiB: keeping them would add 1.6 GiB.
  EXPECT_LT(after.vm_kib - before.vm_kib, 64 * 1024) << before.vm_kib << " KiB before, " << after.vm_kib << " after";
}

}  // namespace
}  // namespace qv::app
