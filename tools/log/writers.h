#pragma once
// The writers at the end of the pipeline. Each takes one complete formatted
// line.

#include <string_view>

#include "tools/log/pipeline.h"
#include "tools/log/redact.h"

namespace qv::log {

// Writes all bytes to the descriptor, retrying interrupted writes. Failures
// (no console, a closed descriptor, a write of zero bytes) lose the bytes and
// count as written: logging never fails its caller.
void write_all_fd(int fd, std::string_view bytes) noexcept;

// Whole lines under the process's standard-output lock, so lines from
// different threads never interleave.
void write_stdout(std::string_view bytes) noexcept;
void write_stderr(std::string_view bytes) noexcept;

// The line with IPv4 addresses redacted; `scratch` holds the lossy decoding of
// a line that is not valid UTF-8, so the result may borrow from it.
RedactedText redact_line(std::string_view line, std::string& scratch);

// Redacts IPv4 addresses in a line and hands the result to `sink`. A line that
// is not valid UTF-8 is decoded lossily first (invalid sequences become
// U+FFFD) so that it cannot carry an address past the redaction.
void write_redacted_to(std::string_view line, const LineWriter& sink);

// The writer of production mode on standard output.
void write_redacted_stdout(std::string_view line);

}  // namespace qv::log
