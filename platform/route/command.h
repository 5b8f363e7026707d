#pragma once
// Child processes for the routing backends: shell-rule word splitting and a
// runner over posix_spawn, without a shell.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::route {

// POSIX shell words: blanks separate, "#" at a word's start comments to the
// line's end, single quotes are literal, double quotes let a backslash escape
// only " $ ` \ and newline. An open quote or a trailing backslash: "Invalid syntax".
std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view text);

struct ProgramResult {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code, or the signal number
  std::string out;
  std::string err;
  bool success() const { return exited && code == 0; }
};

// "exit code: N" (negative codes as 0x... hex), or "signal: N".
std::string describe_status(const ProgramResult& r);

struct ProgramInput {
  std::string stdin_data;  // empty: /dev/null
  bool capture = true;     // false: output to /dev/null
};

// Runs argv[0] (looked up in PATH) with the other words as its arguments and
// waits for it. An error only when it cannot be started or waited for.
std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv,
                                                      const ProgramInput& input = {});

// Splits and runs one command line; an empty word list runs nothing. A
// non-zero exit is an error (logged "Command failed: {} with status {}")
// unless ignore_exit_status is set.
std::expected<void, std::string> run_command_line(std::string_view command, bool ignore_exit_status);

}  // namespace qv::route
