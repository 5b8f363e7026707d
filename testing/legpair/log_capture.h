#pragma once
// This test process's log lines (info and above), captured by a pipeline
// installed on first use.

#include <string>

namespace qv::legpair {

std::string captured_log();
// Lines holding `text`.
size_t count_log_lines(const std::string& text);
// The last line holding `text`, or empty.
std::string last_log_line(const std::string& text);

}  // namespace qv::legpair
