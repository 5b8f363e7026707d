#include "testing/legpair/legpair.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/ip/tcp.hpp>
#include <openssl/evp.h>

#include "base/clock.h"
#include "core/net/config/network_config.h"
#include "base/rt/placement.h"
#include "base/rt/select.h"
#include "base/rt/watch.h"
#include "core/net/connection/engine/leg_socket.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/moving.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/telemetry.h"
#include "testing/responder/loopback.h"

namespace qv::legpair {

using namespace std::chrono_literals;
using net::Muxer;
using quvo::FrameType;

// --- hashing and patterns ---

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const uint8_t> b) {
  // An empty span may carry a null pointer, and hashing nothing changes nothing, so it is skipped.
  if (!b.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size());
}
// Finalises the context, so no update or second finish may follow on the same object.
Digest Sha256::finish() {
  Digest d{};
  unsigned n = 0;
  // SHA-256 writes 32 bytes, so Digest must hold at least that many.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

namespace {

// One 64-bit value is mixed for each block of eight bytes and the byte is cut out of it, so a byte
// can be found from its offset alone. For i = 17 the block is 17 / 8 = 2 and the byte 17 % 8 = 1,
// giving x >> 8. Both ends must use the same seed, which for streams is the stream id.
uint8_t pattern_at(uint32_t seed, uint64_t i) {
  uint64_t x = (i / 8) * 0x9E3779B97F4A7C15ull ^ (uint64_t{seed} << 32 | seed);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> ((i % 8) * 8));
}

// Where `chunk`, received at `offset`, first differs from the pattern.
std::optional<uint64_t> first_difference(uint32_t seed, uint64_t offset, std::span<const uint8_t> chunk) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    // The result is a position in the whole stream, not in the chunk: a mismatch at index 5 of a
    // chunk received at 65536 gives 65541.
    if (chunk[i] != pattern_at(seed, offset + i)) return offset + i;
  }
  return std::nullopt;
}

}  // namespace

// The offset counts from the start of the stream, so the bytes are the same however the stream is
// cut into chunks.
Bytes pattern_bytes(uint32_t seed, uint64_t offset, size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = pattern_at(seed, offset + i);
  return Bytes(std::move(v));
}

// Hashes in pieces of at most 64 KiB to keep memory flat for long streams. A len of 100000 takes
// two rounds, of 65536 and 34464 bytes.
Digest pattern_digest(uint32_t seed, uint64_t len) {
  Sha256 h;
  for (uint64_t off = 0; off < len; off += 65536) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(65536, len - off));
    h.update(pattern_bytes(seed, off, n).span());
  }
  return h.finish();
}

// Credit is an absolute offset up to which the peer may send, not an increment. A new limit goes
// out only once it is a quarter window ahead of the last, which keeps Credit frames few. With
// window and granted at 65536, consuming 16383 bytes returns nothing; one byte more returns 81920.
std::optional<uint32_t> CreditGranter::on_consumed(uint64_t n) {
  consumed += n;
  // A window of zero means no flow control: bytes are still counted, but nothing is granted.
  if (window == 0) return std::nullopt;
  const uint64_t want = consumed + window;
  if (want - granted >= window / 4) {
    granted = want;
    return static_cast<uint32_t>(want);  // offsets wrap at 2^32
  }
  return std::nullopt;
}

// The limit travels as four bytes, highest first: 65536 becomes 00 01 00 00.
Bytes credit_payload(uint32_t limit) {
  const uint8_t b[4] = {static_cast<uint8_t>(limit >> 24), static_cast<uint8_t>(limit >> 16),
                        static_cast<uint8_t>(limit >> 8), static_cast<uint8_t>(limit)};
  return Bytes::copy_from(std::span<const uint8_t>(b, 4));
}

// --- scripted node ---

asio::awaitable<void> ScriptedNode::open_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame frame,
                                                 uint32_t stream_id, quvo::FrameType, bool, bool) {
  connects_.fetch_add(1);
  {
    // Recorded before the script is looked at, so connected() is true for refused streams too. The
    // lock is released before the first co_await.
    std::lock_guard lock(mu_);
    connected_.insert(stream_id);
  }
  Muxer m = ctx->muxer;
  std::string script(frame.payload.as_string_view());
  net::register_close_signal(*m.close_signals, stream_id, 0, frame.payload.span());
  if (script == "refuse") {
    co_await net::refuse_connect(m, stream_id);
    // A refused stream never reaches serve_stream, so its finished result is stored here, with no
    // bytes counted.
    store(stream_id, ServerStreamResult{.script = script, .first_wrong = {}, .finished = true});
    co_return;
  }
  // The stream is opened before the acknowledgement goes out, so data sent in answer to it finds a
  // receiver. The channel holds 16 chunks.
  auto [tx, rx] = rt::channel<Bytes>(16);
  rt::CancellationToken token = net::open_stream(m, stream_id, std::move(tx), net::kNodeBacklogBudget);
  co_await net::acknowledge_connect_open(m, stream_id);
  // The cast is unchecked: the node in the context must be a ScriptedNode. The shared pointer
  // keeps it alive for the detached task, which nothing joins.
  auto self = std::static_pointer_cast<ScriptedNode>(ctx->node);
  rt::spawn_detached(serve_stream(std::move(self), m, stream_id, std::move(script), std::move(rx), std::move(token)));
}

asio::awaitable<void> ScriptedNode::open_mesh_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame,
                                                      uint32_t stream_id, bool) {
  co_await net::refuse_connect(ctx->muxer, stream_id);
}

std::optional<Bytes> ScriptedNode::peer_control(net::FrameDispatchContext&, uint32_t, std::span<const uint8_t> text) {
  // Only the exact four bytes match; a longer text that starts with PING takes the empty reply
  // below.
  if (text.size() == 4 && std::memcmp(text.data(), "PING", 4) == 0) return Bytes::copy_from(std::string_view("PONG"));
  return Bytes();  // a node answers anything else with an empty reply
}

void ScriptedNode::store(uint32_t id, ServerStreamResult r) {
  std::lock_guard lock(mu_);
  results_[id] = std::move(r);
}

// Leaves an error from an earlier echo_failed in place; phase() prints it only in the EchoFailed
// state.
void ScriptedNode::set_phase(uint32_t id, Phase::Kind kind, uint64_t at) {
  std::lock_guard lock(mu_);
  Phase& p = phases_[id];
  p.kind = kind;
  p.at = at;
}

// Keeps p.at as the last set_phase left it, so the report names the offset of the chunk that could
// not be echoed.
void ScriptedNode::echo_failed(uint32_t id, std::string error) {
  std::lock_guard lock(mu_);
  Phase& p = phases_[id];
  p.kind = Phase::EchoFailed;
  p.error = std::move(error);
}

// A line of text for a test's failure message. Refused and source streams set no phase, so they
// read as "not served".
std::string ScriptedNode::phase(uint32_t stream_id) const {
  std::lock_guard lock(mu_);
  auto it = phases_.find(stream_id);
  if (it == phases_.end()) return "not served";
  const Phase& p = it->second;
  switch (p.kind) {
    case Phase::Waiting: return fmt::format("waiting for data after {} bytes", p.at);
    case Phase::Echoing: return fmt::format("echoing from {}", p.at);
    case Phase::EchoFailed: return fmt::format("echo from {} failed: {}", p.at, p.error);
    case Phase::Ended: return "ended";
  }
  return "?";
}

bool ScriptedNode::connected(uint32_t stream_id) const {
  std::lock_guard lock(mu_);
  return connected_.contains(stream_id);
}

// Returns a copy taken under the lock, or nothing while the stream is still being served.
std::optional<ServerStreamResult> ScriptedNode::result(uint32_t stream_id) const {
  std::lock_guard lock(mu_);
  auto it = results_.find(stream_id);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

// As the product's bridge does: a chunk whose send finds no leg (a reset
// took them all) goes again once one is back. Skipped, it would leave a hole
// that the peer reads past. A stream cut meanwhile, or still without a leg
// after the budget, is not echoed further (and cut at both ends).
asio::awaitable<bool> ScriptedNode::echo_chunk(std::shared_ptr<ScriptedNode> self, Muxer m, uint32_t id, Bytes chunk,
                                               rt::CancellationToken token) {
  // The budget covers all the tries for one chunk and starts afresh with the next.
  const auto until = rt::Clock::now() + std::chrono::seconds(30);
  for (;;) {
    // The chunk is passed by copy, not moved, because a failed try needs it again.
    auto sent = co_await net::send_frame(m, chunk, id, FrameType::Data);
    if (sent) co_return true;
    self->echo_retries_.fetch_add(1);
    self->echo_failed(id, fmt::format("{}", sent.error()));
    // Checked after the failure and before the pause, so a stream that has been cut does not use
    // up the rest of the budget.
    if (token.is_cancelled() || net::is_stream_cut(m, id)) co_return false;
    if (rt::Clock::now() >= until) {
      net::cut_unordered_stream(m, id);
      co_return false;
    }
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs one accepted stream to its end. "source:N" sends N bytes of pattern and closes, "echo"
// returns what it reads, and other scripts only read and check. The shared pointer keeps the node
// alive across the suspensions.
asio::awaitable<void> ScriptedNode::serve_stream(std::shared_ptr<ScriptedNode> self, Muxer m, uint32_t id,
                                                 std::string script, rt::Receiver<Bytes> rx,
                                                 rt::CancellationToken token) {
  CreditGranter credit{self->credit_window_};
  if (self->credit_window_ != 0) {
    (void)co_await net::send_frame(m, credit_payload(credit.initial()), id, FrameType::Credit);
  }
  ServerStreamResult res;
  res.script = script;
  Sha256 h;
  if (script.starts_with("source:")) {
    // The text after the colon must start with a decimal number, as stoull throws otherwise.
    // "source:100000" sends chunks of 65536 and 34464 bytes.
    const uint64_t total = std::stoull(script.substr(7));
    for (uint64_t off = 0; off < total; off += 65536) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(65536, total - off));
      Bytes chunk = pattern_bytes(id, off, n);
      h.update(chunk.span());
      if (!co_await net::send_frame(m, std::move(chunk), id, FrameType::Data)) break;
      res.bytes += n;
    }
    (void)co_await net::send_frame(m, Bytes(), id, FrameType::Close);
    res.digest = h.finish();
    res.finished = true;
    self->store(id, std::move(res));
    co_return;
  }
  const bool echo = script == "echo";
  for (;;) {
    self->set_phase(id, Phase::Waiting, res.bytes);
    auto chunk = co_await rx.recv();
    if (!chunk) break;
    self->set_phase(id, Phase::Echoing, res.bytes);
    h.update(chunk->span());
    // res.bytes still excludes this chunk here, so it is the chunk's offset. The first mismatch is
    // kept, and later chunks are no longer compared.
    if (!res.first_wrong) res.first_wrong = first_difference(id, res.bytes, chunk->span());
    res.bytes += chunk->size();
    // Credit is granted on receipt, before the echo, so the client's window can move on even while
    // the echo waits for a leg.
    if (auto limit = credit.on_consumed(chunk->size())) {
      (void)co_await net::send_frame(m, credit_payload(*limit), id, FrameType::Credit);
    }
    if (echo && !co_await echo_chunk(self, m, id, std::move(*chunk), token)) break;
  }
  self->set_phase(id, Phase::Ended, res.bytes);
  res.digest = h.finish();
  // The channel ends the same way for a close and a cut; the token tells them apart.
  res.cut = token.is_cancelled();
  res.finished = true;
  // Stored before the stream is closed, so the result does not depend on what closing sets off.
  self->store(id, std::move(res));
  net::close_stream(m, id);
}

// --- sockets ---

bool destroy_tcp_socket(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) {
  // Asks the kernel over netlink to kill one TCP connection, found by its two endpoints. Only IPv4
  // is handled. The kernel must support SOCK_DESTROY and the process needs CAP_NET_ADMIN; a
  // refusal comes back as false, so callers should check the result.
  if (!local.address().is_v4() || !remote.address().is_v4()) return false;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DESTROY;
  // Without the ACK flag a success would bring no reply, and the recv below would wait for one.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // Ports are converted to network order; the address bytes from to_bytes() are in that order
  // already and are copied as they are.
  msg.req.id.idiag_sport = htons(local.port());
  msg.req.id.idiag_dport = htons(remote.port());
  const auto src = local.address().to_v4().to_bytes();
  const auto dst = remote.address().to_v4().to_bytes();
  std::memcpy(msg.req.id.idiag_src, src.data(), 4);
  std::memcpy(msg.req.id.idiag_dst, dst.data(), 4);
  // The cookie would pin one particular socket; this value matches whichever socket has these
  // endpoints.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = false;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
      const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // Netlink reports success as an error message too, with error set to 0, so both fields are
      // tested.
      ok = h->nlmsg_type == NLMSG_ERROR && e->error == 0;
    }
  }
  ::close(fd);
  return ok;
}

// --- relay ---

class Relay {
 public:
  // Takes ownership of both descriptors, which stop() closes. front faces the client and back the
  // server, with one thread for each direction.
  Relay(int front, int back) : front_(front), back_(back) {
    up_ = std::thread([this] {
      pump(front_, back_, &stop_up_, &up_paused_);
      up_ended_.store(true);
    });
    down_ = std::thread([this] { pump(back_, front_, &stop_down_, nullptr); });
  }
  ~Relay() { stop(false); }
  // Returns once the pump has stopped: nothing the client writes from now
  // on passes, nor anything a recv already under way took.
  void stop_reading() {
    // Lowered before the stop is raised, so that a mark left from an earlier pause cannot end the
    // wait below. A pump that has already returned never sets the mark, which is why up_ended_
    // counts as well.
    up_paused_.store(false);
    stop_up_.store(true);
    while (!up_paused_.load() && !up_ended_.load()) std::this_thread::sleep_for(1ms);
  }
  // What the client wrote that the relay has not read.
  size_t unread_from_client() {
    std::lock_guard io(io_mu_);
    int n = 0;
    if (::ioctl(front_, FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
  }
  void resume_reading() { stop_up_.store(false); }
  // Unlike stop_reading this does not wait, so a chunk the down pump already holds can still reach
  // the client.
  void mute() { stop_down_.store(true); }
  void unmute() { stop_down_.store(false); }
  // Both ends see a reset.
  void abort() { stop(true); }

 private:
  void stop(bool reset) {
    std::lock_guard lock(stop_mu_);
    // Makes a second stop harmless, so the destructor may run after abort(). The first caller
    // decides whether the ends see a reset.
    if (stopped_) return;
    stopped_ = true;
    // Set before done_, so a pump that reads an end of stream during an abort does not pass it on
    // as an orderly shutdown.
    aborted_.store(reset);
    done_.store(true);
    // Both pumps are joined before the descriptors are closed; otherwise a pump could use a number
    // the system had already given to another file.
    up_.join();
    down_.join();
    if (reset) {
      // Linger on with zero seconds makes close() send a reset instead of an orderly end.
      linger lg{1, 0};
      ::setsockopt(front_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::setsockopt(back_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(front_);
    ::close(back_);
  }

  // Copies one direction until its source ends, a side fails or done_ is set. It reads nothing new
  // until the current chunk is written, so a slow receiver pushes back on the sender through the
  // kernel buffers.
  void pump(int from, int to, std::atomic<bool>* paused, std::atomic<bool>* paused_seen) {
    std::vector<uint8_t> buf(65536);
    while (!done_.load()) {
      if (paused && paused->load()) {
        // Reached only between chunks: what the last recv took has been sent on by now, so a pause
        // does not tear a chunk.
        if (paused_seen) paused_seen->store(true);
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{from, POLLIN, 0};
      // The 10 ms limit lets an idle pump notice a pause or done_ without being woken.
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n;
      {
        // The lock is not held during poll, and the recv does not block, so the other pump waits
        // only briefly.
        std::lock_guard io(io_mu_);
        n = ::recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) {
        // A reset on one side is passed on as a reset, not as an end.
        reset_connection(to);
        return;
      }
      // An end of stream is passed on as a half close, and the other direction goes on.
      if (n == 0) {
        if (!aborted_.load()) {
          std::lock_guard io(io_mu_);
          ::shutdown(to, SHUT_WR);
        }
        return;
      }
      size_t off = 0;
      // A send may take only part of the chunk: if 40000 of 65536 bytes go, the next round sends
      // the other 25536 from off. Setting done_ drops the rest.
      while (off < static_cast<size_t>(n) && !done_.load()) {
        pollfd q{to, POLLOUT, 0};
        if (::poll(&q, 1, 10) <= 0) continue;
        ssize_t w;
        {
          std::lock_guard io(io_mu_);
          w = ::send(to, buf.data() + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) {
          reset_connection(from);
          return;
        }
        off += static_cast<size_t>(w);
      }
    }
  }

  // Disconnecting a TCP socket (connect to AF_UNSPEC) sends the peer a
  // reset and leaves the descriptor to its owner. Under the lock the other
  // direction's pump uses for its (non-blocking) calls on the same sockets.
  void reset_connection(int fd) {
    std::lock_guard io(io_mu_);
    sockaddr sa{};
    sa.sa_family = AF_UNSPEC;
    (void)::connect(fd, &sa, sizeof sa);
  }

  int front_;
  int back_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_up_{false};
  std::atomic<bool> stop_down_{false};
  std::atomic<bool> up_paused_{false};  // the up pump has seen stop_up_
  std::atomic<bool> up_ended_{false};
  std::atomic<bool> aborted_{false};
  std::mutex stop_mu_;
  // Guards the calls both pumps make on the two sockets, so a reset from one thread does not fall
  // into the other's recv or send.
  std::mutex io_mu_;
  bool stopped_ = false;
  std::thread up_;
  std::thread down_;
};

namespace {

// A connected pair: `a` made on worker `wa`, `b` on worker `wb`.
std::pair<net::TcpSocket, net::TcpSocket> tcp_pair(int buffer, unsigned wa, unsigned wb) {
  // Port 0 lets the kernel pick a free one. The kernel completes the connect from the listen
  // queue, so connect and accept can follow each other on one thread.
  asio::ip::tcp::acceptor acc(rt::io_context(wb), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  net::TcpSocket a(rt::io_context(wa));
  // Small buffers make a paused relay push back after few bytes. On `a` they are set before the
  // connect, because the TCP window scale is settled then; 0 keeps the system defaults.
  if (buffer > 0) {
    a.open(asio::ip::tcp::v4());
    a.set_option(asio::socket_base::receive_buffer_size(buffer));
    a.set_option(asio::socket_base::send_buffer_size(buffer));
  }
  a.connect(acc.local_endpoint());
  net::TcpSocket b(rt::io_context(wb));
  acc.accept(b);
  if (buffer > 0) {
    b.set_option(asio::socket_base::receive_buffer_size(buffer));
    b.set_option(asio::socket_base::send_buffer_size(buffer));
  }
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

asio::awaitable<void> serve_side(net::LegServeState st, std::shared_ptr<ServeRecord> rec) {
  auto out = co_await net::serve_phase(st);
  {
    std::lock_guard lock(rec->mu);
    rec->outcome = std::move(out);
  }
  // Raised after the outcome is stored, so whoever sees ended set will find the outcome there.
  rec->ended.store(true);
}

net::LegServeState make_side(Muxer m, uint32_t leg_id, std::shared_ptr<net::NodeServices> node,
                             crypto::SessionCodecs codecs, net::TcpSocket sock, uint64_t cap,
                             const net::LegTimings& timings) {
  // The senders go to the muxer's registration and the receivers to the serve state, which drains
  // them. The capacity applies to control and data separately.
  auto [ctl_tx, ctl_rx] = net::leg_channel(cap);
  auto [data_tx, data_rx] = net::leg_channel(cap);
  auto registered = net::register_served_tcp_leg(m, leg_id, std::move(ctl_tx), std::move(data_tx));
  auto halves = net::split_leg_socket(std::move(sock));
  if (!halves) std::abort();
  net::LegServeState st;
  st.registered = std::move(registered);
  st.rx.emplace(std::move(codecs.rx));
  st.tx.emplace(std::move(codecs.tx));
  st.read_half.emplace(std::move(halves->read_half));
  st.write_half.emplace(std::move(halves->write_half));
  st.leftover = quvo::RecvBuffer(4096);
  st.ctx = net::share_dispatch_context(net::dispatch_context_new(m, std::move(node)));
  st.muxer = m;
  st.control_rx = std::move(ctl_rx);
  st.data_rx = std::move(data_rx);
  st.leg_id = leg_id;
  st.timings = timings;
  return st;
}

}  // namespace

// The global config and the agreed caps are set before the legs start, so their serve tasks do not
// begin with other values. The announcement comes last because it needs a leg to travel on.
LegPair::LegPair(LegPairOptions opts)
    : client(net::create_muxer("legpair-client", opts.client_muxer)),
      server(net::create_muxer(opts.server_session_id, opts.server_muxer)),
      node(std::make_shared<ScriptedNode>(opts.credit_window)),
      opts_(opts) {
  net::NetworkConfig cfg;
  cfg.leg_queue_capacity = opts.leg_queue_capacity;
  net::init_global(cfg);
  client.caps->agreed.store(opts_.session_caps);
  server.caps->agreed.store(opts_.session_caps);
  for (size_t i = 0; i < opts_.legs; ++i) add_leg();
  if (opts_.client_health_check) {
    rt::spawn_detached(net::leg_health_check_task(net::WeakMuxer(client), *opts_.client_health_check),
                       health_stop_);
  }
  if (opts_.announce_acks) {
    rt::block_on(net::send_frame(client, Bytes::copy_from(net::kConnectAckAnnounce), 0, FrameType::Heartbeat));
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Waits at most five seconds for the server to note the announcement, then carries on either
    // way.
    while (server.acks_supported->load() != 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
  }
}

// Returns the new leg's index, which the other methods take; legs keep their index after removal,
// as entries are not erased. Each leg runs its own handshake, so the codecs of its two sides match
// only each other.
size_t LegPair::add_leg() {
  const size_t i = legs_.size();
  responder::LoopbackClient lc;
  auto hs = responder::run_loopback_handshake(lc);
  if (!hs) std::abort();
  Leg leg;
  // Each side's socket and serve task on one worker, as a leg runs in the
  // client and in the node; the two sides on workers in turn.
  const unsigned client_worker = rt::next_worker();
  const unsigned server_worker = rt::next_worker();
  net::TcpSocket client_sock(rt::io_context(client_worker));
  net::TcpSocket server_sock(rt::io_context(server_worker));
  // A relayed leg is two TCP connections, client to front and back to server, with the Relay
  // copying between them. release() hands over the bare descriptors, so asio no longer closes
  // them.
  if (opts_.relayed) {
    auto [c, front] = tcp_pair(opts_.relay_buffer, client_worker, server_worker);
    auto [back, s] = tcp_pair(opts_.relay_buffer, client_worker, server_worker);
    client_sock = std::move(c);
    server_sock = std::move(s);
    leg.relay = std::make_unique<Relay>(front.release(), back.release());
  } else {
    auto [c, s] = tcp_pair(0, client_worker, server_worker);
    client_sock = std::move(c);
    server_sock = std::move(s);
  }
  // Noted now because the socket is moved into the serve state below. On a relayed leg they
  // describe the connection to the relay, not to the server.
  leg.client_local = client_sock.local_endpoint();
  leg.client_remote = client_sock.remote_endpoint();
  const uint32_t id = leg_id(i);
  leg.client_rec = std::make_shared<ServeRecord>();
  leg.server_rec = std::make_shared<ServeRecord>();
  auto own = opts_.client_leg_timings.find(i);
  auto cst = make_side(client, id, opts_.client_node, std::move(*hs->client_codecs), std::move(client_sock),
                       opts_.leg_queue_capacity,
                       own != opts_.client_leg_timings.end() ? own->second : opts_.client_timings);
  auto sst = make_side(server, id, opts_.server_node ? opts_.server_node : node, std::move(*hs->server_codecs), std::move(server_sock),
                       opts_.leg_queue_capacity, opts_.server_timings);
  {
    rt::PlaceOn on(client_worker);
    leg.client_task = rt::spawn(serve_side(std::move(cst), leg.client_rec));
  }
  {
    rt::PlaceOn on(server_worker);
    leg.server_task = rt::spawn(serve_side(std::move(sst), leg.server_rec));
  }
  legs_.push_back(std::move(leg));
  return i;
}

LegPair::~LegPair() {
  health_stop_.cancel();
  net::close_all_streams(client);
  net::close_all_streams(server);
  net::mark_session_over(client);
  net::mark_session_over(server);
  // All relays are aborted before any task is joined: a relay left paused could keep a serve task
  // waiting on its socket.
  for (auto& leg : legs_) {
    if (leg.relay) leg.relay->abort();
  }
  for (auto& leg : legs_) {
    (void)rt::block_on([](const rt::JoinHandle<void>& a, const rt::JoinHandle<void>& b) -> asio::awaitable<void> {
      (void)co_await a.join();
      (void)co_await b.join();
    }(leg.client_task, leg.server_task));
    leg.relay.reset();
  }
}

namespace {

// As the send path does when it finds a leg's queue closed.
void remove_registered(const Muxer& m, uint32_t id) {
  std::optional<net::LegSender> control;
  // The sender is copied out so that the lookup's result is gone before the removal. A leg that is
  // no longer registered is left alone.
  if (auto e = net::lookup_leg(*m.legs, id)) control = e->control;
  if (control) net::remove_tcp_leg(m, id, *control, "removed");
}

}  // namespace

void LegPair::remove_leg(size_t i) { remove_registered(client, leg_id(i)); }
void LegPair::remove_leg_on_server(size_t i) { remove_registered(server, leg_id(i)); }
// This and the other relay controls need a pair built with relayed set, as a direct leg has no
// relay. An index that was never added makes at() throw.
void LegPair::abort_leg(size_t i) { legs_.at(i).relay->abort(); }
bool LegPair::destroy_client_socket(size_t i) {
  return destroy_tcp_socket(legs_.at(i).client_local, legs_.at(i).client_remote);
}
void LegPair::stop_reading(size_t i) { legs_.at(i).relay->stop_reading(); }
void LegPair::resume_reading(size_t i) { legs_.at(i).relay->resume_reading(); }
size_t LegPair::unread_from_client(size_t i) { return legs_.at(i).relay->unread_from_client(); }
void LegPair::mute(size_t i) { legs_.at(i).relay->mute(); }
void LegPair::unmute(size_t i) { legs_.at(i).relay->unmute(); }
bool LegPair::client_leg_ended(size_t i) const { return legs_.at(i).client_rec->ended.load(); }
bool LegPair::server_leg_ended(size_t i) const { return legs_.at(i).server_rec->ended.load(); }

std::optional<net::ServeOutcome> LegPair::client_outcome(size_t i) const {
  // Empty until the serve task has ended; the copy is made under the lock that serve_side writes
  // under.
  std::lock_guard lock(legs_.at(i).client_rec->mu);
  return legs_.at(i).client_rec->outcome;
}

// --- client streams ---

asio::awaitable<std::expected<ClientStream, net::TunnelError>> open_client_stream(Muxer m, std::string script,
                                                                                   uint64_t credit_window) {
  const uint32_t id = net::allocate_stream_id(m);
  auto [tx, rx] = rt::channel<Bytes>(16);
  auto [wtx, wrx] = rt::watch<uint8_t>(0);
  // The open result and the receiver are both registered before Connect is sent, so a fast answer
  // finds them in place.
  m.open_results->insert_or_assign(id, std::make_shared<rt::WatchSender<uint8_t>>(std::move(wtx)));
  rt::CancellationToken token = net::register_stream(m, id, std::move(tx));
  auto sent = co_await net::send_frame(m, Bytes::copy_from(script), id, FrameType::Connect);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (credit_window != 0) {
    (void)co_await net::send_frame(m, credit_payload(static_cast<uint32_t>(credit_window)), id, FrameType::Credit);
  }
  co_return ClientStream{.id = id, .rx = std::move(rx), .open_result = std::move(wrx), .token = std::move(token)};
}

asio::awaitable<std::pair<uint64_t, Digest>> read_to_end(Muxer m, uint32_t id, rt::Receiver<Bytes> rx,
                                                         uint64_t credit_window, uint64_t limit) {
  CreditGranter credit{credit_window};
  // open_client_stream has already sent the first window, so counting starts from it. Left lower,
  // the first chunk could trigger a grant that tells the peer nothing new.
  credit.granted = credit_window;
  Sha256 h;
  uint64_t total = 0;
  for (;;) {
    auto chunk = co_await rx.recv();
    if (!chunk) break;
    h.update(chunk->span());
    total += chunk->size();
    // Chunks count whole, so the total can pass the limit: with a limit of 100000 and chunks of
    // 65536 it ends at 131072. Stopping here also saves a grant that is no longer needed.
    if (total >= limit) break;
    if (auto grant = credit.on_consumed(chunk->size())) {
      (void)co_await net::send_frame(m, credit_payload(*grant), id, FrameType::Credit);
    }
  }
  co_return std::pair{total, h.finish()};
}

namespace {

struct CheckedRead {
  uint64_t total = 0;
  Digest digest{};
  std::optional<uint64_t> first_wrong;
};

// read_to_end that also finds the first byte off the stream's pattern.
asio::awaitable<CheckedRead> read_checked(Muxer m, uint32_t id, rt::Receiver<Bytes> rx, uint64_t credit_window,
                                          uint64_t limit) {
  CreditGranter credit{credit_window};
  credit.granted = credit_window;
  Sha256 h;
  CheckedRead out;
  for (;;) {
    auto chunk = co_await rx.recv();
    if (!chunk) break;
    h.update(chunk->span());
    // out.total has not been advanced yet, so it is this chunk's offset in the stream.
    if (!out.first_wrong) out.first_wrong = first_difference(id, out.total, chunk->span());
    out.total += chunk->size();
    if (out.total >= limit) break;
    if (auto grant = credit.on_consumed(chunk->size())) {
      (void)co_await net::send_frame(m, credit_payload(*grant), id, FrameType::Credit);
    }
  }
  out.digest = h.finish();
  co_return out;
}

}  // namespace

asio::awaitable<EchoResult> run_echo_stream(Muxer m, uint64_t bytes, uint64_t credit_window, size_t chunk) {
  EchoResult res;
  auto opened = co_await open_client_stream(m, "echo", credit_window);
  if (!opened) {
    res.send_failed = true;
    co_return res;
  }
  ClientStream s = std::move(*opened);
  res.stream_id = s.id;
  // A Close ends the whole stream, so the echo is read before closing.
  auto reading = rt::spawn(read_checked(m, s.id, std::move(s.rx), credit_window, bytes));
  Sha256 h;
  // The reader started above runs alongside this loop; without it the echo would back up and could
  // stall the sending. chunk must not be 0, or off would never advance. For 150000 bytes in chunks
  // of 65536 the last one is 18928.
  for (uint64_t off = 0; off < bytes; off += chunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - off));
    Bytes data = pattern_bytes(s.id, off, n);
    h.update(data.span());
    if (!co_await net::send_frame(m, std::move(data), s.id, FrameType::Data)) {
      res.send_failed = true;
      break;
    }
    res.sent += n;
  }
  res.sent_digest = h.finish();
  // Without a way to send, the echo will not come: end the stream.
  if (res.send_failed) net::close_stream(m, s.id);
  auto got = co_await reading.join();
  // Nothing comes back if the reading task failed; the received fields then keep their defaults.
  if (got) {
    res.received = got->total;
    res.received_digest = got->digest;
    res.first_wrong = got->first_wrong;
  }
  // A short echo alone is not a cut; the token must be cancelled as well. It is read before the
  // Close and close_stream below, so this normal ending does not count as one.
  res.cut = res.received < bytes && s.token.is_cancelled();
  if (!co_await net::send_frame(m, Bytes(), s.id, FrameType::Close)) res.send_failed = true;
  net::close_stream(m, s.id);
  co_return res;
}

}  // namespace qv::legpair
