/*
 * Lets a test decide what callers of net::Resolver see, with no real DNS query. script() and
 * answer() replace a host's queue, lookup() works through it as a coroutine, and the two counters
 * report what was asked. One mutex guards the queues, counts and order.
 */
#pragma once
// A scripted resolver: per host a sequence of answers (addresses or an error,
// each after a delay); the last answer repeats. Counts the lookups per host.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/rt/runtime.h"
#include "core/net/connection/resolver.h"

namespace qv::testing {

class FakeResolver final : public net::Resolver {
 public:
  struct Answer {
    std::expected<net::IpList, std::error_code> result;
    std::chrono::milliseconds delay{0};
  };

  void script(const std::string& host, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    scripts_[host] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // An empty address list gives a successful but empty result, not an error; make_address throws
  // on text that is no IP literal.
  void answer(const std::string& host, std::vector<std::string> addresses, std::chrono::milliseconds delay = {}) {
    net::IpList list;
    for (const auto& a : addresses) list.push_back(asio::ip::make_address(a));
    script(host, {Answer{std::move(list), delay}});
  }
  // Every host looked up, in order.
  std::vector<std::string> looked_up() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  int lookups(const std::string& host) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(host);
    return it == counts_.end() ? 0 : it->second;
  }

  asio::awaitable<std::expected<net::IpList, std::error_code>> lookup(std::string host) override {
    // Stays in force for a host with no script or an empty one: an immediate host_unreachable,
    // still counted.
    Answer a{std::unexpected(std::make_error_code(std::errc::host_unreachable)), {}};
    {
      std::lock_guard lock(mu_);
      ++counts_[host];
      order_.push_back(host);
      auto it = scripts_.find(host);
      if (it != scripts_.end() && !it->second.empty()) {
        a = it->second.front();
        // With answers A and B, the first lookup returns A and drops it; B then stays for every
        // later one.
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    // The lock is released before this suspension, so a delayed answer doesn't block other
    // lookups.
    if (a.delay.count() > 0) co_await rt::sleep_for(a.delay);
    co_return a.result;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, int> counts_;
  std::vector<std::string> order_;
};

}  // namespace qv::testing
