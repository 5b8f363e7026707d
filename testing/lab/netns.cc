/*
 * Runs the `ip` tool and other programs as child processes and moves the calling thread into a
 * fresh network namespace with setns. Because setns affects just that thread, the namespace has to
 * be created first, and TUN devices and sysctl files then opened from the same thread. Each
 * fixture holds its kernel resource through a descriptor or a name that its destructor gives back.
 * Failures come back as text, with the output of a failed command included.
 */
#include "testing/lab/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace qv::lab {

int run_command(const std::vector<std::string>& argv, std::string* output) {
  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copies that dup2 makes as descriptors 1
  // and 2 lose the flag and survive the exec.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before the read loop, or the loop would never see end of
  // file. Reading to the end before waitpid also keeps a talkative child from blocking on a full
  // pipe.
  close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out.append(buf, size_t(n));
  }
  close(pipefd[0]);
  if (output) *output = out;
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and yields -1, the same as one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void remove_stale_namespaces(std::initializer_list<std::string_view> prefixes) {
  std::string list;
  if (run_command({"ip", "netns", "list"}, &list) != 0) return;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(at, end - at);
    at = end + 1;
    name = name.substr(0, name.find(' '));  // "name (id: N)"
    for (const std::string_view prefix : prefixes) {
      if (!name.starts_with(prefix)) continue;
      // The prefix must include its dash: with "qvlab-", the name "qvlab-4321-0" leaves "4321-0"
      // and so pid "4321". With "qvlab" the part before the first dash would be empty and the name
      // skipped.
      const std::string rest = name.substr(prefix.size());
      const std::string pid = rest.substr(0, rest.find('-'));
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A /proc entry means some process has this pid, so the namespace stays, even if the pid was
      // reused by an unrelated process.
      if (::access(("/proc/" + pid).c_str(), F_OK) == 0) continue;
      run_command({"ip", "netns", "del", name});
      run_command({"rm", "-rf", "/etc/netns/" + name});
    }
  }
}

std::string lab_unavailable_reason() {
  if (geteuid() != 0) return "lab tests need root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (run_command({"ip", "-V"}) != 0) return "no ip command";
  return {};
}

namespace {
std::expected<void, std::string> run_or_error(const std::vector<std::string>& argv) {
  std::string out;
  if (run_command(argv, &out) == 0) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return std::unexpected(cmd + ": " + out);
}
}  // namespace

std::expected<NetNamespace, std::string> NetNamespace::create(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  // For example "qvlab-4321-0": the pid separates concurrent test processes, the atomic counter
  // separates namespaces made by threads of one process.
  std::string name = std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (auto r = run_or_error({"ip", "netns", "add", name}); !r) return std::unexpected(r.error());
  // thread-self and not self, which would name the main thread's namespace instead of the
  // caller's.
  int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (saved < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    std::string err = std::string("entering namespace: ") + std::strerror(errno);
    if (saved >= 0) close(saved);
    if (target >= 0) close(target);
    run_command({"ip", "netns", "del", name});
    return std::unexpected(err);
  }
  close(target);
  // From here `ns` owns the saved descriptor and the name, so the error return below also restores
  // the thread and deletes the namespace.
  NetNamespace ns(name, saved);
  // Loopback up, as every real namespace has it.
  if (auto r = ns.ip({"link", "set", "lo", "up"}); !r) return std::unexpected(r.error());
  return ns;
}

// Resets both values the destructor tests, so the moved-from object neither switches the thread
// nor deletes the namespace.
NetNamespace::NetNamespace(NetNamespace&& o) noexcept : name_(std::move(o.name_)), saved_ns_(o.saved_ns_) {
  o.saved_ns_ = -1;
  o.name_.clear();
}

// Has to run on the thread that called create(), since setns moves the calling thread. The thread
// leaves before the name is deleted.
NetNamespace::~NetNamespace() {
  if (saved_ns_ >= 0) {
    setns(saved_ns_, CLONE_NEWNET);
    close(saved_ns_);
  }
  if (!name_.empty()) run_command({"ip", "netns", "del", name_});
}

std::expected<void, std::string> NetNamespace::ip(std::initializer_list<std::string_view> args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  for (auto a : args) argv.emplace_back(a);
  return run_or_error(argv);
}

std::expected<std::uint64_t, std::string> NetNamespace::link_counter(std::string_view dev,
                                                                     std::string_view counter) const {
  // sysfs shows the devices of the namespace it was mounted in; `ip netns
  // exec` mounts one for this namespace.
  std::string out;
  const std::string path = "/sys/class/net/" + std::string(dev) + "/statistics/" + std::string(counter);
  if (run_command({"ip", "netns", "exec", name_, "cat", path}, &out) != 0) return std::unexpected(path + ": " + out);
  try {
    // stoull stops at the newline that cat passes on, and throws when the text has no leading
    // number.
    return std::stoull(out);
  } catch (const std::exception&) {
    return std::unexpected(path + ": not a number: " + out);
  }
}

std::expected<void, std::string> NetNamespace::sysctl(std::string_view key, std::string_view value) const {
  std::string path = "/proc/sys/" + std::string(key);
  // Index 10 is the first character after "/proc/sys/", so just the key's dots become slashes:
  // "net.ipv4.ping_group_range" gives /proc/sys/net/ipv4/ping_group_range.
  for (size_t i = 10; i < path.size(); ++i)
    if (path[i] == '.') path[i] = '/';
  // Opened from this thread, which is inside the namespace.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, value.data(), value.size());
  // Kept before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (n != ssize_t(value.size())) return std::unexpected(path + ": " + std::strerror(err));
  return {};
}

std::expected<TunDevice, std::string> TunDevice::open(std::string_view name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string("/dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // At most IFNAMSIZ - 1 bytes are copied into the zeroed struct, so the name stays terminated; a
  // longer one is cut.
  std::strncpy(ifr.ifr_name, std::string(name).c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::string err = std::string("TUNSETIFF: ") + std::strerror(errno);
    close(fd);
    return std::unexpected(err);
  }
  // TUNSETIFF writes the final name back into `ifr`, so a pattern such as "tun%d" ends up as the
  // real device name.
  return TunDevice(fd, ifr.ifr_name);
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::vector<uint8_t>> TunDevice::read(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, int(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (rc <= 0) return std::nullopt;
  // One read returns one packet, and a larger one would be cut, so the buffer exceeds the
  // 65535-byte limit of an IPv4 packet.
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  buf.resize(size_t(n));
  return buf;
}

std::optional<std::vector<uint8_t>> TunDevice::read_matching(
    const std::function<bool(std::span<const uint8_t>)>& match, std::chrono::milliseconds timeout) const {
  // One deadline covers the whole search, so skipped packets do not extend the wait. A remainder
  // under a millisecond truncates to 0 and ends it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto p = read(left);
    if (!p) return std::nullopt;
    if (match(*p)) return p;
  }
}

bool TunDevice::write(std::span<const uint8_t> packet) const {
  return ::write(fd_, packet.data(), packet.size()) == ssize_t(packet.size());
}

}  // namespace qv::lab
