/*
 * Checks the splitter against a table of texts and the two runners against real child processes.
 * The children are sh, cat, true and false, looked up in PATH, so the machine must have them.
 * Together the cases separate how a child ended, which is a result, from a failure to start it,
 * which is an error.
 */
#include "platform/route/command.h"

#include <gtest/gtest.h>

namespace qv::route {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandLine, ShellWordRules) {
  const std::vector<std::pair<std::string, Words>> cases{
      {"route add 1.1.1.1 mask 255.255.255.255 10.0.0.1", {"route", "add", "1.1.1.1", "mask", "255.255.255.255", "10.0.0.1"}},
      {"  a \t b\nc  ", {"a", "b", "c"}},
      {"", {}},
      {" \t\n", {}},
      {"# only a comment", {}},
      {"a # comment\nb", {"a", "b"}},
      {"a#b c", {"a#b", "c"}},
      {"'single \"quoted\" $x \\n'", {"single \"quoted\" $x \\n"}},
      {"\"a \\\" b \\$ c \\` d \\\\ e \\x\"", {"a \" b $ c ` d \\ e \\x"}},
      {"\"line\\\njoined\"", {"linejoined"}},
      {"out\\ side \\'q\\'", {"out side", "'q'"}},
      {"a\\\nb", {"ab"}},
      {"name=\"quil0\" source=dhcp", {"name=quil0", "source=dhcp"}},
      {"pre'mid'\"post\"", {"premidpost"}},
      {"'' \"\"", {"", ""}},
      {"-Command \"$_.InterfaceAlias -ne 'quil0'\"", {"-Command", "$_.InterfaceAlias -ne 'quil0'"}},
  };
  for (const auto& [text, want] : cases) {
    auto got = split_command_line(text);
    // Has to be an ASSERT, because *got below needs a value.
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // In the fourth text the ' inside double quotes is literal and the one before d stays open. In
  // the last one the final quote is escaped, so it closes nothing.
  for (const char* bad : {"\"open", "'open", "trailing\\", "a \"b 'c\" 'd", "\"esc\\\""}) {
    auto got = split_command_line(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "Invalid syntax");
  }
}

TEST(RunProgram, ExitCodesOutputAndInput) {
  // A non-zero exit still gives a result, and the two streams stay apart.
  auto ok = run_program({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, 3);
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");
  EXPECT_EQ(describe_status(*ok), "exit code: 3");

  // Input larger than a pipe's buffer is fed while output is drained.
  const std::string big(300000, 'x');
  auto cat = run_program({"cat"}, ProgramInput{big, true});
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->success());
  EXPECT_EQ(cat->out.size(), big.size());
  // A child that ignores its input does not take us down with SIGPIPE.
  auto early = run_program({"true"}, ProgramInput{big, true});
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->success());

  // The child shell expands $$ to its own pid, so it ends by a signal and code holds 9.
  auto sig = run_program({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->exited);
  EXPECT_EQ(describe_status(*sig), "signal: 9");
  // Built by hand, since an exit code taken from waitpid lies in 0 to 255.
  EXPECT_EQ(describe_status(ProgramResult{true, -1, {}, {}}), "exit code: 0xffffffff");

  auto missing = run_program({"/nonexistent/quillvane-tool"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot start /nonexistent/quillvane-tool"), std::string::npos);
}

TEST(RunCommandLine, ChecksTheExitStatusUnlessTold) {
  EXPECT_TRUE(run_command_line("true", false));
  // No words, so nothing runs and the call succeeds.
  EXPECT_TRUE(run_command_line("", false));
  EXPECT_TRUE(run_command_line("false", true));
  auto failed = run_command_line("sh -c 'exit 2'", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Command failed: sh -c 'exit 2' with status exit code: 2");
  // Bad syntax never starts a process, even with the status ignored.
  auto bad = run_command_line("touch \"/tmp/qv-never-made", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid syntax");
  // The ignored status covers how a child ends, not a failure to start it.
  auto missing = run_command_line("/nonexistent/quillvane-tool x", true);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace qv::route
