/*
 * Turns the command line into one of the node's commands: checking a configuration, writing or
 * reading a key file, or running the node. A run loads the configuration, blocks the signals, sets
 * up logging and metrics and builds the node before it announces the address. The main thread then
 * alternates between waiting for a signal and feeding the service watchdog, until a stop signal
 * leads to the drain and an ordered teardown. The loop, the reload and the drain share one
 * NodeConfig, so a reloaded drain time is the one a later stop uses.
 */
#include "node/program.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "base/metrics_registry.h"
#include "node/keys.h"
#include "node/metrics_page.h"
#include "node/node_config.h"
#include "node/real_node.h"
#include "node/service.h"
#include "tools/log/log.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quillvane_node";
constexpr const char* kDefaultConfig = "/etc/quillvane/node.conf";
// Time for the Closes of a stop to leave before the legs shut.
constexpr std::chrono::milliseconds kCloseFlush{300};

// Goes to stdout with exit code 0 when asked for, and to stderr with 2 when node_main can't match
// the arguments.
constexpr const char* kHelp =
    "quillvane-node: a Quillvane node.\n"
    "\n"
    "usage:\n"
    "  quillvane-node [--config FILE]         run the node (default FILE: /etc/quillvane/node.conf)\n"
    "  quillvane-node --check-config FILE     check FILE and say what is wrong, then exit\n"
    "  quillvane-node keygen FILE [--force]   write a new static key to FILE (mode 0600) and\n"
    "                                         print its public key; --force replaces a file\n"
    "  quillvane-node pubkey FILE             print the public key of the key in FILE\n"
    "  quillvane-node --help                  this text\n"
    "\n"
    "Signals: SIGTERM or SIGINT stops taking legs, lets streams finish for drain_timeout_ms,\n"
    "then ends (a second one ends at once). SIGHUP reads the file again: the egress policy,\n"
    "the session and pre-auth limits, the log filter and the drain time apply to what starts\n"
    "afterwards; a file with an error is refused and the running settings are kept.\n"
    "\n"
    "Once ready it prints \"listening ADDR:PORT\" and, with a static key, \"static_public HEX\".\n"
    "Every key of the file: see the configuration reference (node.md) installed beside this program.\n";

// Returns 1 for a refused file, where run() returns 2 for the same error.
int check_config(const std::string& path) {
  auto c = node::load_node_config(path);
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), c.error().c_str());
    return 1;
  }
  std::printf("%s: ok\n", path.c_str());
  return 0;
}

int keygen(const std::string& path, bool force) {
  auto pub = node::write_new_static_key_file(path, force);
  if (!pub) {
    std::fprintf(stderr, "keygen: %s\n", pub.error().c_str());
    return 1;
  }
  std::printf("%s\n", node::lower_hex(*pub).c_str());
  return 0;
}

int pubkey(const std::string& path) {
  auto key = node::read_static_key_file(path);
  if (!key) {
    std::fprintf(stderr, "pubkey: %s\n", key.error().c_str());
    return 1;
  }
  std::printf("%s\n", node::lower_hex(crypto::x25519_public(*key)).c_str());
  return 0;
}

// Signals arrive on a descriptor the main thread waits on; they are blocked
// before the runtime's threads start, so those threads inherit the mask.
int block_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  // The descriptor only receives signals that stay blocked; an unblocked SIGTERM would take its
  // default action and end the process without a drain.
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The next signal, or 0 when `wait` passed first.
int next_signal(int sfd, std::chrono::milliseconds wait) {
  pollfd p{sfd, POLLIN, 0};
  // A failed or interrupted poll also gives 0, so callers must take 0 as nothing yet and keep
  // their own deadline.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
  signalfd_siginfo info{};
  // Standard signals don't queue: two SIGTERMs that arrive before this read are seen as one.
  if (::read(sfd, &info, sizeof info) != sizeof info) return 0;
  return static_cast<int>(info.ssi_signo);
}

void reload(node::RealNode& n, const std::string& path, node::NodeConfig& running) {
  auto fresh = node::load_node_config(path);
  if (!fresh) {
    log::event(log::Level::Error, kTarget, "Reload refused: the running settings are kept", {{"error", fresh.error()}});
    return;
  }
  const std::vector<std::string> kept = node::restart_only_changes(running, *fresh);
  n.reload(*fresh);
  log::logger().set_log_level(fresh->log);
  // Only the settings a reload applies are copied. The others keep their running values, so the
  // next reload is compared with what is in use and not with a file that was only partly applied.
  running.deny = fresh->deny;
  running.pre_auth = fresh->pre_auth;
  running.session_stream_limit = fresh->session_stream_limit;
  running.log = fresh->log;
  running.drain_timeout = fresh->drain_timeout;
  std::string names;
  for (const auto& k : kept) names += (names.empty() ? "" : ",") + k;
  log::event(log::Level::Info, kTarget, "Configuration reloaded", {{"kept_until_restart", names.empty() ? "-" : names}});
}

// Stops taking legs, then waits for the open streams up to the drain time
// (or a second stop signal).
void drain(node::RealNode& n, int sfd, const node::NodeConfig& c, node::Service& service) {
  service.stopping();
  n.stop_accepting();
  log::event(log::Level::Info, kTarget, "Stopping: no new legs, open streams may finish",
             {{"streams", static_cast<uint64_t>(n.open_streams())}, {"sessions", static_cast<uint64_t>(n.session_count())},
              {"drain_timeout_ms", static_cast<uint64_t>(c.drain_timeout.count())}});
  // Clients that know the word move at once instead of taking the legs'
  // end for a dead network.
  const size_t told = n.say_going_away();
  if (told > 0) log::event(log::Level::Info, kTarget, "Sessions told the node is going", {{"sessions", static_cast<uint64_t>(told)}});
  // Fixed once on the steady clock, so neither the loop's passes nor a change of the system time
  // can stretch the drain.
  const auto until = std::chrono::steady_clock::now() + c.drain_timeout;
  // The comma runs end_sessions_gone() before every count, the first included; with no stream open
  // the loop body is skipped.
  while (n.end_sessions_gone(), n.open_streams() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    // Waits at most 100 ms so that finished streams are noticed soon and the watchdog is fed: with
    // 5 s left it waits 100 ms, with 30 ms left it waits 30.
    const int sig = next_signal(sfd, std::min<std::chrono::milliseconds>(left, 100ms));
    // A SIGHUP that arrives during the drain is read and dropped.
    if (sig == SIGTERM || sig == SIGINT) break;
    service.watchdog();
  }
  // Streams still open are ended with a Close each, so their peers never
  // wait on them; the legs close once those had time to go out.
  const size_t ended = n.end_all_streams();
  // Skipped when no stream had to be ended, so a stop without open streams has no added delay.
  if (ended > 0) std::this_thread::sleep_for(kCloseFlush);
  log::event(log::Level::Info, kTarget, "Stopped", {{"streams_ended", static_cast<uint64_t>(ended)}});
  n.stop();
}

// The node's own figures after every series the code recorded.
std::string metrics_text(const metrics::Registry& registry, const node::RealNode& n) {
  const auto f = n.figures();
  std::string out = registry.render();
  // Adds a type line and a sample: process_open_fds with 12 gives "# TYPE process_open_fds gauge"
  // and then "process_open_fds 12".
  auto put = [&](const char* name, const char* type, uint64_t v) {
    out += std::string("# TYPE ") + name + " " + type + "\n" + name + " " + std::to_string(v) + "\n";
  };
  put("quillvane_node_sessions", "gauge", f.sessions);
  put("quillvane_node_legs", "gauge", f.legs);
  put("quillvane_node_streams_open", "gauge", f.streams);
  put("quillvane_node_received_bytes_total", "counter", f.bytes_received);
  put("quillvane_node_sent_bytes_total", "counter", f.bytes_sent);
  put("quillvane_node_legs_joined_total", "counter", f.legs_joined);
  put("quillvane_node_pre_auth_connections", "gauge", f.pre_auth);
  put("quillvane_node_pre_auth_shed_total", "counter", f.pre_auth_shed);
  put("process_resident_memory_bytes", "gauge", node::process_resident_bytes());
  put("process_open_fds", "gauge", node::process_open_fds());
  return out;
}

// Exit codes: 2 when the configuration or its file limit can't be applied, 1 when a later step of
// the start fails, 0 after a drain.
int run(const std::string& path) {
  auto config = node::load_node_config(path);
  if (!config) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), config.error().c_str());
    return 2;
  }
  if (config->open_files_limit) {
    // Sets the soft and the hard limit alike. Raising the hard limit needs privilege on Linux, so
    // a value above the inherited one can fail here; without the setting both limits stay as
    // inherited.
    const rlimit lim{*config->open_files_limit, *config->open_files_limit};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      std::fprintf(stderr, "cannot set open_files_limit: %s\n", std::strerror(errno));
      return 2;
    }
  }
  const int sfd = block_signals();
  if (sfd < 0) {
    std::fprintf(stderr, "cannot take signals: %s\n", std::strerror(errno));
    return 1;
  }
  net::init_global_from_mtu(1500);
  log::init_logging();
  log::logger().set_log_level(config->log);
  // Counts from the first event on; lives until the process ends.
  static metrics::Registry registry;
  metrics::install_recorder(&registry);
  // Declared in this order so that an early return destroys them in reverse: the page, the
  // service, then the node, as the resets at the end do.
  std::unique_ptr<node::RealNode> n;
  std::unique_ptr<node::Service> service;
  std::unique_ptr<node::MetricsPage> page;
  try {
    n = std::make_unique<node::RealNode>(*config);
    service = std::make_unique<node::Service>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start: %s\n", e.what());
    return 1;
  }
  if (config->metrics_listen) {
    // The callback holds a reference to the local pointer n, so it must not run once n is reset;
    // registry is static and needs no capture.
    auto started = node::MetricsPage::start(*config->metrics_listen, [&n] { return metrics_text(registry, *n); });
    if (!started) {
      std::fprintf(stderr, "cannot start: %s\n", started.error().c_str());
      return 1;
    }
    page = std::move(*started);
  }
  if (config->static_secret) {
    std::printf("static_public %s\n", node::lower_hex(crypto::x25519_public(*config->static_secret)).c_str());
  }
  std::printf("listening %s\n", n->address().c_str());
  // Stdout is buffered in blocks when it goes to a pipe or file, so without the flush a program
  // waiting for these lines would not see them.
  std::fflush(stdout);
  service->ready();
  for (;;) {
    // The wait is bounded by the watchdog interval, so the watchdog is fed even when no signal
    // comes.
    const int sig = next_signal(sfd, service->watchdog_interval());
    if (sig == SIGHUP) {
      reload(*n, path, *config);
    } else if (sig == SIGTERM || sig == SIGINT) {
      drain(*n, sfd, *config, *service);
      break;
    }
    service->watchdog();
  }
  page.reset();  // before the node it reads
  service.reset();
  n.reset();
  rt::shutdown();
  ::close(sfd);
  return 0;
}

}  // namespace

namespace qv::node {

int node_main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && (a[0] == "--help" || a[0] == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (a.size() == 2 && a[0] == "--check-config") return check_config(a[1]);
  if ((a.size() == 2 || a.size() == 3) && a[0] == "keygen") {
    // The order is fixed: "keygen FILE --force" is taken, while "keygen --force FILE" ends here
    // with the help text and 2.
    if (a.size() == 3 && a[2] != "--force") {
      std::fputs(kHelp, stderr);
      return 2;
    }
    return keygen(a[1], a.size() == 3);
  }
  if (a.size() == 2 && a[0] == "pubkey") return pubkey(a[1]);
  if (a.empty()) return run(kDefaultConfig);
  // The counts are exact: --config without a file, or with a word too many, falls through to the
  // help text and 2.
  if (a.size() == 2 && a[0] == "--config") return run(a[1]);
  std::fputs(kHelp, stderr);
  return 2;
}

}  // namespace qv::node
