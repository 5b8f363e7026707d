#pragma once
// A RouteSystem that records every lookup and step in the Windows dialect and
// answers lookups from a script, for plan tests.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/route/route_step.h"
#include "platform/route/windows_dialect.h"

namespace qv::client::tun::testing {

class FakeRouteSystem : public route::RouteSystem {
 public:
  std::optional<route::DefaultRoute> default_answer;
  std::optional<std::string> toward_answer;
  std::optional<uint32_t> tun_index = 42;
  std::vector<route::Ipv6DefaultRoute> ipv6_routes;
  std::vector<route::Ipv6DefaultRoute> ipv6_routes_after_renew;
  // Commands starting with one of these exit with status 1.
  std::vector<std::string> exit_failures;
  // Commands starting with one of these cannot be started at all.
  std::vector<std::string> start_failures;
  // Called before each step is recorded (tests block a step with it).
  std::function<void(const std::string&)> before_step;

  std::expected<void, std::string> run(const route::RouteStep& step, bool ignore_exit_status) override {
    const std::string text = route::windows_command(step);
    if (before_step) before_step(text);
    std::lock_guard lk(mu_);
    plan_.push_back(text);
    if (std::holds_alternative<route::Ipv6Renew>(step)) renewed_ = true;
    for (const auto& p : start_failures) {
      if (text.starts_with(p)) return std::unexpected(fmt::format("cannot start {}", text.substr(0, text.find(' '))));
    }
    if (ignore_exit_status) return {};
    for (const auto& p : exit_failures) {
      if (text.starts_with(p)) return std::unexpected(fmt::format("Command failed: {} with status exit code: 1", text));
    }
    return {};
  }
  std::optional<route::DefaultRoute> default_route() override {
    note(route::windows_route_print_argv("0.0.0.0"));
    return default_answer;
  }
  std::optional<std::string> gateway_toward(const std::string& ipv4) override {
    note(route::windows_route_print_argv(ipv4));
    return toward_answer;
  }
  std::optional<uint32_t> tun_interface_index() override {
    note(route::windows_interface_index_argv());
    return tun_index;
  }
  std::vector<route::Ipv6DefaultRoute> physical_ipv6_default_routes() override {
    note(route::windows_ipv6_default_routes_argv());
    std::lock_guard lk(mu_);
    return renewed_ && ipv6_routes.empty() ? ipv6_routes_after_renew : ipv6_routes;
  }

  // Steps as command lines; lookups as "? " and their argv joined by blanks.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(plan_, {});
  }

 private:
  void note(const std::vector<std::string>& argv) {
    std::string s = "?";
    for (const auto& a : argv) s += " " + a;
    std::lock_guard lk(mu_);
    plan_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> plan_;
  bool renewed_ = false;
};

}  // namespace qv::client::tun::testing
