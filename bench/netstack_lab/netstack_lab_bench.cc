// Goodput of the user-space stack against the kernel over a TUN device,
// kernel->stack and stack->kernel, with 1 and 16 flows, each as a ratio to
// kernel-to-kernel TCP over a veth pair between two namespaces measured in the
// same run. Needs root; run by hand (see run.sh), not in CI.
//
//   netstack_lab_bench [--mib N] [--bbr]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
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

double run_stack(int flows, bool to_stack, std::size_t total, bool bbr) {
  auto ns = NetNamespace::create("qvbench");
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().c_str());
    return 0;
  }
  StackLabConfig cfg;
  cfg.tcp_rx_buffer = cfg.tcp_tx_buffer = 1 << 20;
  cfg.bbr = bbr;
  if (bbr) cfg.bbr_rtt_override_us = 20'000;
  auto lab = StackLab::start(*ns, cfg);
  if (!lab) {
    std::fprintf(stderr, "%s\n", lab.error().c_str());
    return 0;
  }
  const std::size_t per_flow = total / std::size_t(flows);
  std::vector<std::size_t> sent;
  (*lab)->set_app([&](StackLab::State& s) { stack_app(s, !to_stack, per_flow, sent); });
  std::vector<int> fds;
  for (int i = 0; i < flows; ++i) {
    auto fd = kernel_connect("198.18.0." + std::to_string(i + 1), kPort, std::chrono::seconds(5));
    if (!fd) return 0;
    fds.push_back(*fd);
  }
  const auto t0 = Clock::now();
  std::vector<std::future<std::size_t>> results;
  for (int fd : fds) results.push_back(std::async(std::launch::async, kernel_flow, fd, to_stack, per_flow));
  std::size_t moved = 0;
  for (auto& r : results) moved += r.get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) close(fd);
  return double(moved) / secs;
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  bool bbr = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::stoul(argv[++i]);
    if (std::strcmp(argv[i], "--bbr") == 0) bbr = true;
  }
  if (std::string why = lab_unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 2;
  }
  const std::size_t total = mib << 20;
  std::printf("%-16s %6s %12s %12s %8s\n", "direction", "flows", "stack MB/s", "veth MB/s", "ratio");
  for (int flows : {1, 16}) {
    const double veth = run_veth(flows, total);
    for (bool to_stack : {true, false}) {
      const double stack = run_stack(flows, to_stack, total, bbr);
      std::printf("%-16s %6d %12.1f %12.1f %8.3f\n", to_stack ? "kernel->stack" : "stack->kernel", flows, stack / 1e6,
                  veth / 1e6, veth > 0 ? stack / veth : 0.0);
      std::fflush(stdout);
    }
  }
  return 0;
}
