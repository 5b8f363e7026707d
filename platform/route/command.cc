/*
 * Turns a command line into words by shell quoting rules and runs the result as a child process.
 * run_command_line splits the text, hands the words to run_program with the output discarded, and
 * turns a bad exit into a logged error. run_program sets up the pipes, spawns the child, then
 * feeds input and drains both outputs in one poll loop before it waits for the exit. No state is
 * kept between calls, but run_program blocks its thread until that wait returns.
 */
#include "platform/route/command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tools/log/log.h"

extern char** environ;

namespace qv::route {
namespace {

constexpr std::string_view kRoutingTarget = "quillvane_client::tun::routing";

std::unexpected<std::string> invalid() { return std::unexpected(std::string("Invalid syntax")); }

// Sole owner of one descriptor, with -1 meaning none. A move empties the source, so a descriptor
// is closed once, and the early returns in run_program rely on the destructor to close the pipes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps the pipe ends themselves out of the child, which gets just the dup2 copies
  // on 0 to 2. A child that inherited in_w would hold its own input open and never see its end.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

std::string errno_text(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

}  // namespace

std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (true) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) break;
    // Tested just at a word's start, so a#b stays one word.
    if (text[i] == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    // Quoted and plain pieces append to the same word until an unquoted blank: pre'mid'"post"
    // gives premidpost.
    std::string word;
    while (i < n && !blank(text[i])) {
      const char c = text[i++];
      if (c == '\'') {
        const size_t close = text.find('\'', i);
        if (close == std::string_view::npos) return invalid();
        word.append(text.substr(i, close - i));
        i = close + 1;
      } else if (c == '"') {
        bool closed = false;
        while (i < n) {
          const char d = text[i++];
          if (d == '"') {
            closed = true;
            break;
          }
          if (d == '\\') {
            if (i >= n) return invalid();
            const char e = text[i++];
            if (e == '"' || e == '$' || e == '`' || e == '\\') {
              word.push_back(e);
            } else if (e != '\n') {  // an escaped newline joins the lines
              word.push_back('\\');
              word.push_back(e);
            }
          } else {
            word.push_back(d);
          }
        }
        if (!closed) return invalid();
      } else if (c == '\\') {
        if (i >= n) return invalid();
        const char e = text[i++];
        if (e != '\n') word.push_back(e);
      } else {
        word.push_back(c);
      }
    }
    // Pushed even when empty, so '' yields an empty argument.
    words.push_back(std::move(word));
  }
  return words;
}

std::string describe_status(const ProgramResult& r) {
  if (!r.exited) return fmt::format("signal: {}", r.code);
  // The cast shows the 32-bit pattern: -1 prints as 0xffffffff.
  if (r.code < 0) return fmt::format("exit code: {:#x}", static_cast<uint32_t>(r.code));
  return fmt::format("exit code: {}", r.code);
}

std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv, const ProgramInput& input) {
  if (argv.empty()) return std::unexpected(std::string("no program to run"));
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  const bool feed = !input.stdin_data.empty();
  if ((feed && !make_pipe(in_r, in_w)) || (input.capture && (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)))) {
    return std::unexpected(errno_text("pipe", errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (input.capture) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence rc is what goes into the
  // message.
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(errno_text(fmt::format("cannot start {}", argv[0]), rc));
  // The parent drops its copies of the child's ends. With in_r open, a write after the child's
  // exit would not fail with EPIPE; with out_w or err_w open, the reads would never reach end of
  // file.
  in_r.reset();
  // Partial writes only: a blocking write of more than the pipe holds would
  // stall while the child waits for us to drain its output.
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  out_w.reset();
  err_w.reset();

  // A child that exits before reading its input must not kill us with SIGPIPE:
  // block it on this thread while feeding and drop a pending one afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (feed) pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ProgramResult result;
  size_t written = 0;
  if (!feed) in_w.reset();
  char buf[4096];
  // Runs until all three ends are closed, so input and output advance together. Without input and
  // capture they are all -1 and the loop is skipped.
  while (in_w.fd >= 0 || out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int nfds = 0;
    auto add = [&](const Fd& f, short ev) {
      if (f.fd >= 0) fds[nfds++] = pollfd{f.fd, ev, 0};
    };
    add(in_w, POLLOUT);
    add(out_r, POLLIN);
    add(err_r, POLLIN);
    if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < nfds; ++k) {
      // Hang-up and error bits count too: poll reports them unasked, and the read or write below
      // then finds the end or the error.
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in_w.fd) {
        const ssize_t w = ::write(in_w.fd, input.stdin_data.data() + written, input.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A hard error, such as EPIPE from a child that stopped reading, counts as all written, so
        // the next line closes the pipe while the output is still collected.
        if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.stdin_data.size();
        if (written >= input.stdin_data.size()) in_w.reset();
      } else {
        Fd& f = fds[k].fd == out_r.fd ? out_r : err_r;
        std::string& sink = fds[k].fd == out_r.fd ? result.out : result.err;
        const ssize_t r = ::read(f.fd, buf, sizeof buf);
        if (r > 0) {
          sink.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          f.reset();
        }
      }
    }
  }
  if (feed) {
    const timespec zero{0, 0};
    // Must come before the old mask returns: unblocking with a SIGPIPE still pending would deliver
    // it.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text(fmt::format("cannot wait for {}", argv[0]), errno));
  }
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else {
    result.exited = false;
    result.code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  return result;
}

std::expected<void, std::string> run_command_line(std::string_view command, bool ignore_exit_status) {
  auto words = split_command_line(command);
  if (!words) return std::unexpected(words.error());
  if (words->empty()) return {};
  auto r = run_program(*words, ProgramInput{{}, false});
  if (!r) return std::unexpected(r.error());
  // ignore_exit_status excuses a bad exit or a signal; syntax and start errors have already
  // returned above.
  if (ignore_exit_status || r->success()) return {};
  std::string text = fmt::format("Command failed: {} with status {}", command, describe_status(*r));
  QV_ERROR(kRoutingTarget, text);
  return std::unexpected(std::move(text));
}

}  // namespace qv::route
