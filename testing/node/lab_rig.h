#pragma once
// Lab set-up of the node tests: three namespaces (client, node, target)
// joined by veth pairs, and programs started inside them under
// `ip netns exec` whose output the test reads. Every wait has a deadline;
// a program is killed when its handle goes.
//
//   client c0 10.77.1.1/24 --- n0 10.77.1.2/24 node n1 10.77.2.1/24 --- t0 10.77.2.2/24 target

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/lab/netns.h"

extern char** environ;

namespace qv::node::lab_rig {

inline constexpr const char* kClientAddr = "10.77.1.1";
inline constexpr const char* kNodeAddr = "10.77.1.2";
inline constexpr const char* kNodeTargetSide = "10.77.2.1";
inline constexpr const char* kTargetAddr = "10.77.2.2";

// A program running in a namespace; its standard output is collected line by
// line.
class LabProcess {
 public:
  LabProcess(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "ip", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    fd_ = fds[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~LabProcess() {
    kill();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // SIGKILL by pid (`ip netns exec` runs the program in its own process),
  // then reaped.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The program's exit status once it ended by itself within `wait` (a
  // signal's number plus 128 when one ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Every line it wrote is read before its status is given.
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, until, [&] { return eof_; });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      // Its output ends as it exits.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return eof_; });
    }
    return std::nullopt;
  }

  // The first line from `from` on that contains `needle`, within `wait`.
  std::optional<std::string> wait_line(const std::string& needle, std::chrono::milliseconds wait,
                                       size_t from = 0) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, wait, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(needle) != std::string::npos) {
          found = lines_[i];
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  std::vector<std::string> lines_with(const std::string& needle) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t line_count() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }

 private:
  void read_lines() {
    std::string pending;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::lock_guard lk(mu_);
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// A file that is removed with its handle; written 0600 (it may hold secrets).
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/qvlab-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return;
    path_ = name;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The three namespaces. Made in the order node, target, client, so the
// calling thread ends inside the client namespace (threads it starts from
// then on, the runtime's workers among them, live there too); destroyed in
// the reverse order, which returns the thread to where it was.
struct ThreeNamespaces {
  std::optional<lab::NetNamespace> node;
  std::optional<lab::NetNamespace> target;
  std::optional<lab::NetNamespace> client;

  // `direct_route`: the client reaches the target subnet through the node
  // namespace's kernel forwarding (the baseline of the benches).
  static std::expected<std::unique_ptr<ThreeNamespaces>, std::string> create(bool direct_route) {
    remove_stale();
    auto t = std::make_unique<ThreeNamespaces>();
    auto n = lab::NetNamespace::create("qvnode");
    if (!n) return std::unexpected(n.error());
    t->node.emplace(std::move(*n));
    auto g = lab::NetNamespace::create("qvtarget");
    if (!g) return std::unexpected(g.error());
    t->target.emplace(std::move(*g));
    auto c = lab::NetNamespace::create("qvclient");
    if (!c) return std::unexpected(c.error());
    t->client.emplace(std::move(*c));
    const std::string& cn = t->client->name();
    const std::string& nn = t->node->name();
    const std::string& tn = t->target->name();
    auto steps = std::vector<std::function<std::expected<void, std::string>()>>{
        [&] { return t->client->ip({"link", "add", "c0", "type", "veth", "peer", "name", "n0", "netns", nn}); },
        [&] { return t->node->ip({"link", "add", "n1", "type", "veth", "peer", "name", "t0", "netns", tn}); },
        [&] { return t->client->ip({"addr", "add", std::string(kClientAddr) + "/24", "dev", "c0"}); },
        [&] { return t->node->ip({"addr", "add", std::string(kNodeAddr) + "/24", "dev", "n0"}); },
        [&] { return t->node->ip({"addr", "add", std::string(kNodeTargetSide) + "/24", "dev", "n1"}); },
        [&] { return t->target->ip({"addr", "add", std::string(kTargetAddr) + "/24", "dev", "t0"}); },
        [&] { return t->client->ip({"link", "set", "c0", "up"}); },
        [&] { return t->node->ip({"link", "set", "n0", "up"}); },
        [&] { return t->node->ip({"link", "set", "n1", "up"}); },
        [&] { return t->target->ip({"link", "set", "t0", "up"}); },
        [&] { return t->target->ip({"route", "add", "default", "via", kNodeTargetSide}); },
    };
    for (auto& s : steps) {
      if (auto r = s(); !r) return std::unexpected(r.error());
    }
    if (direct_route) {
      if (auto r = t->client->ip({"route", "add", "10.77.2.0/24", "via", kNodeAddr}); !r) return std::unexpected(r.error());
      if (lab::run_command({"ip", "netns", "exec", nn, "sysctl", "-qw", "net.ipv4.ip_forward=1"}) != 0) {
        return std::unexpected(std::string("ip_forward in the node namespace"));
      }
    }
    (void)cn;
    return t;
  }
  // Namespaces (and their /etc/netns folders) of lab runs whose process is
  // gone: a crash skips the destructors.
  static void remove_stale() { lab::remove_stale_namespaces({"qvnode-", "qvtarget-", "qvclient-"}); }

  ~ThreeNamespaces() {
    client.reset();
    target.reset();
    node.reset();
  }
};

}  // namespace qv::node::lab_rig
