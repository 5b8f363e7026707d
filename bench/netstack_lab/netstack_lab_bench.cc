// Goodput of the user-space stack against the kernel over a TUN device,
// kernel->stack and stack->kernel, with 1 and 16 flows, each as a ratio to
// kernel-to-kernel TCP over a veth pair between two namespaces: the median of
// samples taken between the stack rows of the same run (the load average is
// printed at both ends). Each row also gives the kernel sockets' congestion
// control, the CPU the stack's loop thread spent per GB moved, and the TUN
// device's drop counters (the kernel drops at the TUN queue when the stack
// falls behind), with the TUN opened with segmentation offloads, without, or
// both in turn, and the packets per device read and write.
// Needs root; run by hand (see run.sh), not in CI.
//
//   netstack_lab_bench [--mib N] [--bbr] [--offload on|off|both] [--flows 1|16|both]
//                      [--direction to-stack|to-kernel|both]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/lab/stack_lab.h"

using namespace qv::lab;
using namespace vastrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kPort = 5201;

// Kernel side of one flow: sends `n` bytes (then shuts down) or reads to EOF.
std::size_t kernel_flow(int fd, bool send_side, std::size_t n) {
  std::vector<std::uint8_t> buf(256 * 1024, 0x5A);
  std::size_t done = 0;
  if (send_side) {
    while (done < n) {
      const std::size_t k = std::min(buf.size(), n - done);
      if (!kernel_send_all(fd, std::span(buf).first(k), std::chrono::seconds(120))) break;
      done += k;
    }
    shutdown(fd, SHUT_WR);
    kernel_wait_eof(fd, std::chrono::seconds(120));
    return done;
  }
  for (;;) {
    const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r > 0) {
      done += std::size_t(r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
  }
  return done;
}

// Stack side: every accepted socket sinks what it receives; when `source`,
// it also sends `per_flow` bytes and closes.
void stack_app(StackLab::State& s, bool source, std::size_t per_flow, std::vector<std::size_t>& sent) {
  static std::vector<std::uint8_t> chunk(64 * 1024, 0xA5);
  std::uint8_t buf[65536];
  for (std::size_t i = 0; i < s.accepted.size(); ++i) {
    if (sent.size() <= i) sent.push_back(0);
    Socket* sock = s.sockets.slot(s.accepted[i].index);
    auto* t = sock ? std::get_if<TcpSocket>(sock) : nullptr;
    if (!t) continue;
    while (t->can_recv() && t->recv_slice(buf).value_or(0) > 0) {
    }
    if (source) {
      while (t->may_send() && sent[i] < per_flow) {
        const std::size_t n = t->send_slice(std::span(chunk).first(std::min(chunk.size(), per_flow - sent[i]))).value_or(0);
        if (n == 0) break;
        sent[i] += n;
      }
    }
    if ((!source || sent[i] >= per_flow) && t->may_send() && (t->rx_fin_received() || source)) t->tcp_close();
  }
}

struct StackRun {
  double rate = 0;            // bytes per second
  std::string kernel_cc;      // the kernel sockets' congestion control
  double cpu_s_per_gb = 0;    // stack loop thread CPU per 10^9 bytes moved
  std::uint64_t tun_tx_dropped = 0, tun_rx_dropped = 0;
  double per_read = 0, per_write = 0;  // packets per device read and write
};

std::string congestion_control(int fd) {
  char name[16] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

StackRun run_stack(int flows, bool to_stack, std::size_t total, bool bbr, bool offload) {
  StackRun run;
  auto ns = NetNamespace::create("qvbench");
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().c_str());
    return run;
  }
  StackLabConfig cfg;
  cfg.tcp_rx_buffer = cfg.tcp_tx_buffer = 1 << 20;
  cfg.bbr = bbr;
  cfg.offload = offload;
  if (bbr) cfg.bbr_rtt_override_us = 20'000;
  auto lab = StackLab::start(*ns, cfg);
  if (!lab) {
    std::fprintf(stderr, "%s\n", lab.error().c_str());
    return run;
  }
  const std::size_t per_flow = total / std::size_t(flows);
  std::vector<std::size_t> sent;
  (*lab)->set_app([&](StackLab::State& s) { stack_app(s, !to_stack, per_flow, sent); });
  std::vector<int> fds;
  for (int i = 0; i < flows; ++i) {
    auto fd = kernel_connect("198.18.0." + std::to_string(i + 1), kPort, std::chrono::seconds(5));
    if (!fd) return run;
    fds.push_back(*fd);
  }
  run.kernel_cc = congestion_control(fds[0]);
  const auto t0 = Clock::now();
  const double cpu0 = (*lab)->loop_cpu_seconds();
  std::vector<std::future<std::size_t>> results;
  for (int fd : fds) results.push_back(std::async(std::launch::async, kernel_flow, fd, to_stack, per_flow));
  std::size_t moved = 0;
  for (auto& r : results) moved += r.get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = (*lab)->loop_cpu_seconds() - cpu0;
  for (int fd : fds) close(fd);
  (*lab)->with_stack([&](StackLab::State& s) {
    const auto& st = s.stats;
    run.per_read = st.tun_reads ? double(st.to_stack) / double(st.tun_reads) : 0;
    run.per_write = st.tun_writes ? double(st.to_kernel) / double(st.tun_writes) : 0;
  });
  run.rate = double(moved) / secs;
  run.cpu_s_per_gb = moved ? cpu / (double(moved) / 1e9) : 0;
  // Kernel to stack, the kernel drops at the TUN queue (tx); stack to kernel,
  // our writes may be dropped on the way in (rx).
  const std::string& dev = (*lab)->tun_name();
  if (auto n = ns->link_counter(dev, "tx_dropped")) run.tun_tx_dropped = *n;
  if (auto n = ns->link_counter(dev, "rx_dropped")) run.tun_rx_dropped = *n;
  return run;
}

// Kernel to kernel over a veth pair between two namespaces.
double run_veth(int flows, std::size_t total) {
  std::promise<std::string> b_name;
  std::promise<void> b_ready;
  std::atomic<bool> stop{false};
  std::size_t received = 0;
  std::thread b([&] {
    auto ns = NetNamespace::create("qvbenchb");
    if (!ns) {
      b_name.set_value("");
      return;
    }
    b_name.set_value(ns->name());
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 64);
    b_ready.set_value();
    std::vector<std::future<std::size_t>> sinks;
    for (int i = 0; i < flows; ++i) {
      const int c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      sinks.push_back(std::async(std::launch::async, [c] {
        const std::size_t n = kernel_flow(c, false, 0);
        close(c);
        return n;
      }));
    }
    for (auto& s : sinks) received += s.get();
    close(ls);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const std::string peer = b_name.get_future().get();
  double rate = 0;
  if (!peer.empty()) {
    auto ns = NetNamespace::create("qvbencha");
    if (ns && ns->ip({"link", "add", "qva", "type", "veth", "peer", "name", "qvb", "netns", peer}) &&
        ns->ip({"addr", "add", "10.77.0.1/24", "dev", "qva"}) && ns->ip({"link", "set", "qva", "up"})) {
      run_command({"ip", "-n", peer, "addr", "add", "10.77.0.2/24", "dev", "qvb"});
      run_command({"ip", "-n", peer, "link", "set", "qvb", "up"});
      run_command({"ip", "-n", peer, "link", "set", "lo", "up"});
      b_ready.get_future().wait();
      const std::size_t per_flow = total / std::size_t(flows);
      std::vector<int> fds;
      for (int i = 0; i < flows; ++i) {
        auto fd = kernel_connect("10.77.0.2", kPort, std::chrono::seconds(5));
        if (fd) fds.push_back(*fd);
      }
      const auto t0 = Clock::now();
      std::vector<std::future<std::size_t>> results;
      for (int fd : fds) results.push_back(std::async(std::launch::async, kernel_flow, fd, true, per_flow));
      std::size_t moved = 0;
      for (auto& r : results) moved += r.get();
      rate = double(moved) / std::chrono::duration<double>(Clock::now() - t0).count();
      for (int fd : fds) close(fd);
    }
  }
  stop = true;
  b.join();
  return rate;
}

std::string load_average() {
  char buf[128] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?\n";
  const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  return got ? std::string(buf) : std::string("?\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  bool bbr = false;
  std::vector<bool> offloads = {true, false};
  std::vector<int> flow_counts = {1, 16};
  std::vector<bool> directions = {true, false};  // kernel->stack, stack->kernel
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--mib" && has_value) {
      mib = std::stoul(argv[++i]);
    } else if (a == "--bbr") {
      bbr = true;
    } else if (a == "--offload" && has_value) {
      const std::string_view v = argv[++i];
      offloads = v == "on" ? std::vector<bool>{true} : v == "off" ? std::vector<bool>{false} : offloads;
    } else if (a == "--flows" && has_value) {
      const std::string_view v = argv[++i];
      flow_counts = v == "both" ? flow_counts : std::vector<int>{std::stoi(std::string(v))};
    } else if (a == "--direction" && has_value) {
      const std::string_view v = argv[++i];
      directions = v == "to-stack" ? std::vector<bool>{true} : v == "to-kernel" ? std::vector<bool>{false} : directions;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--mib N] [--bbr] [--offload on|off|both] [--flows N|both] "
                   "[--direction to-stack|to-kernel|both]\n",
                   argv[0]);
      return 2;
    }
  }
  if (std::string why = lab_unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 2;
  }
  const std::size_t total = mib << 20;
  std::printf("stack congestion control: %s\n", bbr ? "bbr" : "cubic");
  std::printf("%-14s %5s %7s %11s %10s %7s %9s %10s %11s %11s %8s %8s\n", "direction", "flows", "offload",
              "stack MB/s", "veth MB/s", "ratio", "kernel cc", "cpu s/GB", "tun tx drop", "tun rx drop", "pkt/rd",
              "pkt/wr");
  std::printf("load average at the start: %s", load_average().c_str());
  for (int flows : flow_counts) {
    // The machine's load drifts and one veth transfer can be far off: veth
    // is measured before and after every stack row, and the rows of this
    // flow count are compared with the median of those samples.
    struct Row {
      bool to_stack, offload;
      StackRun run;
    };
    std::vector<Row> rows;
    std::vector<double> veth{run_veth(flows, total)};
    for (bool to_stack : directions) {
      for (bool offload : offloads) {
        rows.push_back({to_stack, offload, run_stack(flows, to_stack, total, bbr, offload)});
        veth.push_back(run_veth(flows, total));
      }
    }
    std::sort(veth.begin(), veth.end());
    const double ref = veth[veth.size() / 2];
    for (const Row& row : rows) {
      const StackRun& r = row.run;
      std::printf("%-14s %5d %7s %11.1f %10.1f %7.3f %9s %10.2f %11llu %11llu %8.1f %8.1f\n",
                  row.to_stack ? "kernel->stack" : "stack->kernel", flows, row.offload ? "on" : "off", r.rate / 1e6,
                  ref / 1e6, ref > 0 ? r.rate / ref : 0.0, r.kernel_cc.c_str(), r.cpu_s_per_gb,
                  (unsigned long long)r.tun_tx_dropped, (unsigned long long)r.tun_rx_dropped, r.per_read,
                  r.per_write);
    }
    std::printf("veth MB/s over %zu samples with %d flows: min %.1f, median %.1f, max %.1f\n", veth.size(), flows,
                veth.front() / 1e6, ref / 1e6, veth.back() / 1e6);
    std::fflush(stdout);
  }
  std::printf("load average at the end: %s", load_average().c_str());
  return 0;
}
