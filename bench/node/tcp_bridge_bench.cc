// Goodput of the node's TCP bridge: a kernel source on loopback, opened by
// the node's target open, carried to a peer Muxer over loopback legs and read
// there. Reported beside a plain read/write copy loop between two loopback
// sockets run in the same iteration, as a ratio (bridge / copy).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/rt/runtime.h"
#include "core/net/connection/handler/open.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/streams.h"
#include "testing/legpair/legpair.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each iteration moves the same number of bytes twice, first through the bridge and then through
// the plain copy loop, so the two sides never compete for the machine. On the bridge side, fetch
// tasks open streams on the client muxer, BridgeNode dials the address named in each CONNECT
// payload, and Source answers with a fixed amount of data and a FIN. The bytes that arrive are
// summed over the run and checked against the expected total, so a failed open or a cut stream
// shows up as an error rather than as a speed.
constexpr uint64_t kPerStream = 64ull << 20;
constexpr uint64_t kWindow = 8ull << 20;

// Serves CONNECTs with the product's TCP target open.
class BridgeNode : public net::NodeServices {
 public:
  asio::awaitable<void> open_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame frame,
                                     uint32_t id, quvo::FrameType, bool, bool) override {
    net::Muxer m = ctx->muxer;
    net::register_close_signal(*m.close_signals, id, 0, frame.payload.span());
    // The muxer gets the sending half and the dial task the receiving half, so the two are joined
    // by this queue of 16 chunks.
    auto [tx, rx] = rt::channel<Bytes>(16);
    net::TargetOpen o;
    o.token = net::open_stream(m, id, std::move(tx), net::kNodeBacklogBudget);
    o.muxer = m;
    o.stream_id = id;
    // Copied into a string because the frame belongs to this coroutine, which returns while the
    // detached task still needs the target.
    o.target = std::string(frame.payload.as_string_view());
    o.inbound = std::move(rx);
    o.dial = net::DialSettings{net::system_resolver(), true};
    rt::spawn_detached(net::open_tcp_target(std::move(o)));
    co_return;
  }
  asio::awaitable<void> open_mesh_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame, uint32_t id,
                                          bool) override {
    co_await net::refuse_connect(ctx->muxer, id);
  }
  std::optional<Bytes> peer_control(net::FrameDispatchContext&, uint32_t, std::span<const uint8_t>) override {
    return Bytes();
  }
  bool has_hint_directory() const override { return false; }
  bool gossip_directory_ready() const override { return false; }
  net::DirectoryOutcome handle_directory_exchange(net::DirectoryKind, Bytes, uint64_t) override { return {}; }
};

// The port in the address stays 0, so the kernel picks a free one; getsockname then reads it back
// into the caller's variable.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

void write_all(int fd, uint64_t n) {
  std::vector<uint8_t> buf(1 << 16, 0x5a);
  while (n > 0) {
    // The last chunk is cut to what remains. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that would end the process.
    const ssize_t w = ::send(fd, buf.data(), std::min<uint64_t>(n, buf.size()), MSG_NOSIGNAL);
    if (w <= 0) return;
    n -= static_cast<uint64_t>(w);
  }
}

// Ends on FIN and on an error alike, returning the bytes received up to then.
uint64_t read_all(int fd) {
  std::vector<uint8_t> buf(1 << 16);
  uint64_t got = 0;
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) return got;
    got += static_cast<uint64_t>(r);
  }
}

// Kernel source: every accepted connection gets kPerStream bytes, then FIN.
class Source {
 public:
  // port_ must stay declared before fd_: members are initialized in declaration order, and in the
  // other order the `= 0` would wipe the port that listen_loopback had just stored.
  Source() : fd_(listen_loopback(port_)) {
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Captures the descriptor by value and nothing of Source, since the detached thread may
        // still be writing when Source is destroyed.
        std::thread([c] {
          write_all(c, kPerStream);
          ::close(c);
        }).detach();
      }
    });
  }
  // The shutdown makes the blocked accept4 fail, which ends the accept loop; without it the join
  // could wait forever.
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread th_;
};

// Seconds for `streams` copy loops of kPerStream bytes each, in parallel.
double copy_loop_seconds(int streams) {
  const auto t0 = Clock::now();
  std::vector<std::thread> ths;
  for (int i = 0; i < streams; ++i) {
    ths.emplace_back([] {
      // Bytes travel src to a, through the copy loop, then b to dst. One thread can connect and
      // then accept because the kernel completes the handshake from the listen backlog.
      uint16_t pa = 0, pb = 0;
      int la = listen_loopback(pa), lb = listen_loopback(pb);
      int src = connect_loopback(pa), a = ::accept(la, nullptr, nullptr);
      int b = connect_loopback(pb), dst = ::accept(lb, nullptr, nullptr);
      std::thread writer([src] {
        write_all(src, kPerStream);
        ::shutdown(src, SHUT_WR);
      });
      std::thread reader([dst] { read_all(dst); });
      std::vector<uint8_t> buf(65440);
      for (;;) {
        const ssize_t r = ::recv(a, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        ssize_t off = 0;
        // send may take only part of the buffer, so the rest is offered again from off.
        while (off < r) {
          const ssize_t w = ::send(b, buf.data() + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
      ::shutdown(b, SHUT_WR);
      // Both threads are joined before the descriptors are closed, so neither can use a number
      // that has been closed or reused.
      writer.join();
      reader.join();
      for (int fd : {la, lb, src, a, b, dst}) ::close(fd);
    });
  }
  for (auto& t : ths) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Returns the bytes read, or 0 if the stream did not open.
asio::awaitable<uint64_t> fetch(net::Muxer client, std::string target) {
  auto opened = co_await legpair::open_client_stream(client, target, kWindow);
  if (!opened) co_return 0;
  auto got = co_await legpair::read_to_end(client, opened->id, std::move(opened->rx), kWindow, kPerStream);
  net::close_stream(client, opened->id);
  co_return got.first;
}

void BM_TcpBridge(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  Source source;
  legpair::LegPair pair(legpair::LegPairOptions{
      .legs = 4, .relayed = false, .credit_window = kWindow, .server_node = std::make_shared<BridgeNode>()});
  const std::string target = "127.0.0.1:" + std::to_string(source.port());
  double bridge_s = 0, copy_s = 0;
  uint64_t moved = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<rt::JoinHandle<uint64_t>> hs;
    // All streams are spawned before the first join, so they run in parallel.
    for (int i = 0; i < streams; ++i) hs.push_back(rt::spawn(fetch(pair.client, target)));
    for (auto& h : hs) moved += rt::block_on(h.join()).value_or(0);
    bridge_s += std::chrono::duration<double>(Clock::now() - t0).count();
    copy_s += copy_loop_seconds(streams);
  }
  // With 16 streams and 2 iterations this is 64 MiB * 32 = 2 GiB, which a double holds exactly, so
  // the comparison below is exact.
  const double total = static_cast<double>(kPerStream) * streams * static_cast<double>(state.iterations());
  if (moved != static_cast<uint64_t>(total)) state.SkipWithError("a stream ended short");
  state.counters["bridge_MiBps"] = total / bridge_s / (1 << 20);
  state.counters["copy_MiBps"] = total / copy_s / (1 << 20);
  // The byte total cancels out: 1 s of copying against 2 s of bridging gives 0.5.
  state.counters["ratio"] = copy_s / bridge_s;
}
// Wall time is reported because the transfers run on other threads while this one mostly waits.
BENCHMARK(BM_TcpBridge)->Arg(1)->Arg(16)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
