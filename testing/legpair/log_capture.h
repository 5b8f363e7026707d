#pragma once
// This test process's log lines (info and above unless told otherwise),
// captured by a pipeline installed on first use.

#include <string>

namespace qv::legpair {

std::string captured_log();
// The filter of the capture ("info" unless set); takes effect only before
// the first use.
void set_capture_filter(std::string directives);
// Lines holding `text`.
size_t count_log_lines(const std::string& text);
// The last line holding `text`, or empty.
std::string last_log_line(const std::string& text);

}  // namespace qv::legpair
