#pragma once
// A fixed table of names and their addresses, for a node whose targets are
// known by names no resolver serves (a lab's). A name outside the table does
// not resolve.

#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/net/connection/resolver.h"

namespace qv::node {

class HostTable final : public net::Resolver {
 public:
  explicit HostTable(const std::map<std::string, std::vector<std::string>>& hosts) {
    for (const auto& [name, addrs] : hosts) {
      net::IpList& list = table_[name];
      for (const auto& a : addrs) list.push_back(asio::ip::make_address(a));
    }
  }

  asio::awaitable<std::expected<net::IpList, std::error_code>> lookup(std::string host) override {
    auto it = table_.find(host);
    if (it == table_.end()) co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    co_return it->second;
  }

 private:
  std::map<std::string, net::IpList> table_;
};

}  // namespace qv::node
