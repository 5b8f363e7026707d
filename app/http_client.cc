/*
 * Performs blocking GET requests on one reusable libcurl handle and turns status codes into text.
 * get puts a Transfer on its stack and gives its address to the callbacks, which fill the result
 * while curl_easy_perform runs on the caller's thread. The headers are reported once, before the
 * first body chunk, and an optional progress callback ends a transfer that stops moving. Requests
 * share the handle, so a client can serve one get at a time.
 */
#include "app/http_client.h"

#include <curl/curl.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace qv::app {
namespace {

// curl_global_init is not thread-safe in every libcurl build, so call_once lets several threads
// create clients at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives for one request. Its pointers refer to locals and parameters of get, so it must not
// outlast that call.
struct Transfer {
  HttpResult* result;
  const std::function<void(long, std::optional<uint64_t>)>* on_headers;
  const std::function<void(size_t)>* on_data;
  CURL* curl;
  bool headers_done = false;
  // Stall watch: the byte count last seen and when it last changed.
  std::chrono::seconds stall_limit{0};
  std::chrono::steady_clock::time_point last_move{};
  curl_off_t last_bytes = 0;
  bool stalled = false;
};

// Bytes in either direction count as movement. With a limit of 30 s and the last change at second
// 100, a call at 129 returns 0, and one at 130 sets stalled and returns 1, which makes libcurl
// abort.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != t->last_bytes) {
    t->last_bytes = dlnow + ulnow;
    t->last_move = now;
    return 0;
  }
  if (now - t->last_move < t->stall_limit) return 0;
  t->stalled = true;
  return 1;
}

// Called from the blank header line, from the first chunk and after a successful transfer;
// headers_done lets the first caller win, so on_headers runs once. A length of -1 means libcurl
// does not know it, and content_length stays unset.
void finish_headers(Transfer& t) {
  if (t.headers_done) return;
  t.headers_done = true;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  t.result->status = code;
  curl_off_t len = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  if (len >= 0) t.result->content_length = static_cast<uint64_t>(len);
  if (*t.on_headers) (*t.on_headers)(code, t.result->content_length);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // The blank line ends the header block of the final answer.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer has its own blank line: with 103 followed by 200, the first is passed over
    // and the second reports the headers. A 302 is final here, as redirects are not followed.
    if (code >= 200 || code == 0) finish_headers(*t);
  }
  // A different count would make libcurl end the transfer with a write error; on_body keeps to the
  // same rule.
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  finish_headers(*t);
  t->result->body.append(data, size * n);
  if (*t->on_data) (*t->on_data)(size * n);
  return size * n;
}

}  // namespace

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)) {
  global_init();
  // A failed init does not throw: ok() turns false and get returns this error without sending
  // anything.
  handle_ = curl_easy_init();
  if (handle_ == nullptr) error_ = "libcurl could not create a handle";
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResult HttpClient::get(const std::string& url,
                           const std::function<void(long, std::optional<uint64_t>)>& on_headers,
                           const std::function<void(size_t)>& on_data) {
  HttpResult result;
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) {
    result.error = error_;
    return result;
  }
  Transfer t{.result = &result, .on_headers = &on_headers, .on_data = &on_data, .curl = curl};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Drops the options of the previous get, including pointers to its finished Transfer, but keeps
  // open connections and the DNS cache for reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  if (opts_.stall_limit.count() > 0) {
    // libcurl calls this at least once a second, also while nothing moves.
    t.stall_limit = opts_.stall_limit;
    // The watch starts now. Left at the clock's epoch, a first callback without any bytes could
    // already look like a stall.
    t.last_move = std::chrono::steady_clock::now();
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  // After a failure the result may still hold a status and part of the body, so a set status alone
  // does not mean a complete answer.
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
    result.error = fmt::format("the transfer stalled: nothing arrived for {} s", opts_.stall_limit.count());
  } else if (rc != CURLE_OK) {
    std::string detail = errbuf;
    result.error = detail.empty() ? std::string(curl_easy_strerror(rc))
                                  : fmt::format("{}: {}", curl_easy_strerror(rc), detail);
  } else {
    // Makes sure that status is set after a success even if no callback reported the headers;
    // otherwise it does nothing.
    finish_headers(t);
  }
  return result;
}

std::string status_text(long status) {
  static const std::map<long, const char*> kPhrases{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  return fmt::format("{} {}", status, it == kPhrases.end() ? "<unknown status code>" : it->second);
}

}  // namespace qv::app
