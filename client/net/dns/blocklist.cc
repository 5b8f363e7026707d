/*
 * Reads blocked names from a hosts-format file on disk and renews that file with libcurl when it
 * is missing or old. load_blocklist_with_refresh parses the file first and only then may start a
 * detached download, so the caller gets the old names and a fetched list counts from a later load.
 * The download gathers the whole body in memory and swaps it in by a rename, so a failed transfer
 * leaves the old file as it was. The source settings are shared under a mutex and must be set
 * before a load that is to fetch.
 */
#include "client/net/dns/blocklist.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/random.h"
#include "base/rt/rt.h"
#include "tools/log/log.h"
#include "tools/log/redact.h"

namespace qv::client {

namespace {

std::mutex g_source_mu;
// Built on first use, so a read before any set_blocklist_source sees the default with its empty
// URL. The reference is to shared state: use it only while holding g_source_mu.
BlocklistSource& source_slot() {
  static BlocklistSource s;
  return s;
}

// A fixed set that does not depend on the locale. With '\r' in it, files with CRLF line ends parse
// like the others.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// curl_global_init has to come before the first easy handle. Downloads may run on several threads,
// and call_once makes the late ones wait until the first has finished.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Carries the handle along with the body, so that on_body can ask for the status of the response
// it is being fed.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
};

bool success_status(long code) { return code >= 200 && code <= 299; }

// libcurl calls this once per piece of the body, so the pieces are appended. Any return value
// other than size * n makes curl_easy_perform end with a write error; the 0 for a failed status
// uses that to stop early.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // A failed status ends the transfer here: its body is of no use.
  if (!success_status(code)) return 0;
  t->body.append(data, size * n);
  return size * n;
}

// The body beside the cache file first, then renamed over it: a failed write
// or two downloads at once never leave a partial file behind.
std::expected<void, std::string> replace_file(const std::string& file, const std::string& body) {
  // In the same directory as the target, because rename cannot cross file systems. The random
  // part, 16 hex digits, gives each download a file of its own.
  const std::string tmp = fmt::format("{}.{:016x}.tmp", file, random_u64());
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return std::unexpected(fmt::format("cannot create {}: {}", tmp, std::strerror(errno)));
  const bool written = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // Saved before fclose, which may set errno itself and hide why fwrite failed.
  const int write_errno = errno;
  // fwrite may only have filled the buffer, so a full disk can first show when fclose flushes it.
  // Both results have to be good before the rename.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::remove(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", tmp, std::strerror(written ? errno : write_errno)));
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    // Saved because the remove below may overwrite errno before the message is built.
    const int e = errno;
    std::remove(tmp.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", file, std::strerror(e)));
  }
  return {};
}

}  // namespace

void set_blocklist_source(BlocklistSource source) {
  std::lock_guard lk(g_source_mu);
  source_slot() = std::move(source);
}

// Returns a copy made under the lock, so a download goes on with its own settings if the source is
// changed meanwhile.
BlocklistSource blocklist_source() {
  std::lock_guard lk(g_source_mu);
  return source_slot();
}

std::string blocklist_cache_file(const std::string& cache_path) {
  return cache_path + "/" + std::string(kBlocklistFileName);
}

std::optional<std::string> hosts_line_name(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  size_t i = 0;
  while (i < line.size() && !is_space(line[i])) ++i;  // the address
  while (i < line.size() && is_space(line[i])) ++i;
  // The right end is already trimmed, so getting here means the line had one word, not a word and
  // trailing blanks.
  if (i == line.size()) return std::nullopt;
  size_t end = i;
  while (end < line.size() && !is_space(line[end])) ++end;
  std::string name(line.substr(i, end - i));
  // The cast to unsigned char matters: tolower is undefined for negative values, which the bytes
  // of non-ASCII names can be where char is signed.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

BlocklistLoad read_hosts_lines(std::istream& in) {
  BlocklistLoad r;
  std::string line;
  while (std::getline(in, line)) {
    // Returns with complete still false, so the caller can tell a list cut short from a whole one.
    if (!log::is_valid_utf8(line)) return r;
    if (auto name = hosts_line_name(line)) {
      r.names.insert(std::move(*name));
      // Counts lines, not distinct names: two lines for the same name give counted 2 and one entry
      // in names.
      ++r.counted;
    }
  }
  // A normal end of file sets the fail bit as well, so only bad() tells an I/O error from the end.
  r.complete = !in.bad();
  return r;
}

BlocklistLoad load_blocklist_cache(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return {};
  BlocklistLoad r = read_hosts_lines(in);
  if (r.complete) QV_INFO(kDnsTarget, fmt::format("DNS: Loaded {} domains from blocklist.", r.counted));
  return r;
}

bool blocklist_stale_at(std::optional<std::chrono::system_clock::time_point> modified,
                        std::chrono::system_clock::time_point now) {
  if (!modified) return true;
  // Clamped at zero, so a file dated 30 days ahead has age 0 and is fresh. The comparison below is
  // strict: exactly 604800 seconds is still fresh.
  const auto age = now > *modified ? now - *modified : std::chrono::system_clock::duration::zero();
  return age > kBlocklistMaxAge;
}

// Any stat failure gives nothing, not just a missing file, and blocklist_stale_at takes that as
// stale. Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// system clock can hold it.
std::optional<std::chrono::system_clock::time_point> file_modified_time(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

bool blocklist_is_stale(const std::string& file) {
  return blocklist_stale_at(file_modified_time(file), std::chrono::system_clock::now());
}

void download_blocklist(const std::string& file, const BlocklistSource& source) {
  QV_INFO(kDnsTarget, fmt::format("DNS: Starting background download to {}", file));
  auto failed = [](std::string_view why) { QV_ERROR(kDnsTarget, fmt::format("DNS: Background update failed: {}", why)); };
  curl_init_once();
  Transfer t;
  t.curl = curl_easy_init();
  if (!t.curl) return failed("cannot create an HTTP client");
  curl_easy_setopt(t.curl, CURLOPT_URL, source.url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_HTTPGET, 1L);
  // Limits the whole transfer, redirects included. curl_easy_setopt is variadic and reads a long
  // here, hence the cast and the L suffixes around it.
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(source.timings.total.count()));
  // This runs on a pool thread, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first URL may be plain http, but a redirect is followed only to https.
  curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!source.ca_bundle.empty()) curl_easy_setopt(t.curl, CURLOPT_CAINFO, source.ca_bundle.c_str());
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(t.curl);
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(t.curl);

  // Checked before rc: when on_body refuses the body of a 404, curl reports a write error, and the
  // status is the more useful message. A code of 0 means no HTTP response came, so rc explains the
  // failure.
  if (code != 0 && !success_status(code)) {
    QV_ERROR(kDnsTarget, fmt::format("DNS: Download failed with status {}", http_status_text(code)));
    return;
  }
  // Also catches a 200 whose body was cut off or timed out; the part received is dropped and never
  // reaches the file.
  if (rc != CURLE_OK) return failed(curl_easy_strerror(rc));
  if (auto w = replace_file(file, t.body); !w) return failed(w.error());
  QV_INFO(kDnsTarget, "DNS: Blocklist downloaded successfully.");
}

// Takes its arguments by value because it is spawned detached and outlives the caller's variables.
// The transfer blocks its thread, so it is handed to the blocking pool and only awaited here.
asio::awaitable<void> blocklist_download_task(std::string file, BlocklistSource source) {
  auto work = [file = std::move(file), source = std::move(source)] { download_blocklist(file, source); };
  auto running = rt::spawn_blocking(std::move(work));
  co_await std::move(running);
}

std::shared_ptr<const Blocklist> load_blocklist_with_refresh(const std::string& cache_path) {
  const std::string file = blocklist_cache_file(cache_path);
  BlocklistLoad loaded = load_blocklist_cache(file);
  BlocklistSource source = blocklist_source();
  if (source.url.empty()) {
    QV_DEBUG(kDnsTarget, "DNS: No blocklist source set; the cache is not refreshed.");
  } else if (blocklist_is_stale(file)) {
    // Nobody waits for this task; its outcome shows only in the log and in the file.
    auto task = blocklist_download_task(file, std::move(source));
    rt::spawn_detached(std::move(task));
  }
  return std::make_shared<const Blocklist>(std::move(loaded.names));
}

std::string http_status_text(long status) {
  static const std::map<long, const char*> kPhrases{
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {410, "Gone"}, {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  // A status outside the table is given as the bare number, so 418 becomes "418".
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? fmt::format("{}", status) : fmt::format("{} {}", status, it->second);
}

}  // namespace qv::client
