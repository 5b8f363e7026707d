#pragma once
// The node's metrics page: GET /metrics in the Prometheus text format, on the
// address of `metrics_listen`, served by libmicrohttpd's own thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace qv::node {

class MetricsPage {
 public:
  // `body` writes the page; it runs on the server's thread.
  static std::expected<std::unique_ptr<MetricsPage>, std::string> start(const std::string& address,
                                                                        std::function<std::string()> body);
  ~MetricsPage();
  MetricsPage(const MetricsPage&) = delete;
  MetricsPage& operator=(const MetricsPage&) = delete;

  struct Impl;

 private:
  explicit MetricsPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's resident memory in bytes and its open descriptors, read from /proc.
uint64_t process_resident_bytes();
uint64_t process_open_fds();

}  // namespace qv::node
