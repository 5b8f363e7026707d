#pragma once
// A small HTTPS client on libcurl for the release lookup and the updater.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace qv::app {

struct HttpResult {
  // Set once the status line and headers arrived.
  std::optional<long> status;
  std::string body;
  // The transfer's failure, when it failed: before the answer (status unset)
  // or while reading the body.
  std::optional<std::string> error;
  std::optional<uint64_t> content_length;
};

struct HttpOptions {
  std::string user_agent;
  // Limit on the whole request, body included; none when zero.
  std::chrono::milliseconds timeout{8000};
  // Limit on name resolution, TCP connect and TLS handshake; libcurl's own
  // (300 s) when zero.
  std::chrono::milliseconds connect_timeout{0};
  // Fails the request once no byte has moved for this long (checked about
  // once a second); none when zero. A slow but moving download goes on.
  std::chrono::seconds stall_limit{0};
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // nullopt when the client could not be built (the reason in error()).
  bool ok() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

  // GET without following redirects. `on_data` (optional) sees each chunk
  // as it arrives, after `on_headers` (optional) saw the status and length.
  HttpResult get(const std::string& url,
                 const std::function<void(long status, std::optional<uint64_t> length)>& on_headers = {},
                 const std::function<void(size_t chunk)>& on_data = {});

 private:
  HttpOptions opts_;
  void* handle_ = nullptr;
  std::string error_;
};

// "404 Not Found"; "599 <unknown status code>" for codes without a phrase.
std::string status_text(long status);

}  // namespace qv::app
