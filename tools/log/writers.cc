/*
 * Writes finished lines to file descriptors or a given sink, with redaction in front where
 * production output needs it. Lines that are not valid UTF-8 are decoded first, since the address
 * search works on code points.
 */
#include "tools/log/writers.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tools/log/redact.h"

namespace qv::log {

void write_all_fd(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
// Separate locks, so a blocked standard output does not hold up standard error.
std::mutex g_stdout_mu;
std::mutex g_stderr_mu;
}  // namespace

void write_stdout(std::string_view bytes) noexcept {
  std::lock_guard lock(g_stdout_mu);
  write_all_fd(STDOUT_FILENO, bytes);
}

void write_stderr(std::string_view bytes) noexcept {
  std::lock_guard lock(g_stderr_mu);
  write_all_fd(STDERR_FILENO, bytes);
}

RedactedText redact_line(std::string_view line, std::string& scratch) {
  if (is_valid_utf8(line)) return redact_ipv4(line);
  scratch = utf8_lossy(line);
  return redact_ipv4(scratch);
}

void write_redacted_to(std::string_view line, const LineWriter& sink) {
  // Lives until the sink returns, because the redacted view may point into it.
  std::string scratch;
  sink(redact_line(line, scratch).view());
}

void write_redacted_stdout(std::string_view line) {
  std::string scratch;
  write_stdout(redact_line(line, scratch).view());
}

}  // namespace qv::log
