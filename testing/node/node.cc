/*
 * A node for tests that accepts legs over TCP, answers handshake and auth, and then behaves as a
 * NodeScript tells it to, recording what arrives. An accepted socket runs through
 * serve_connection, which finds or creates the Muxer of its session id, so legs that name the same
 * session share one. The joined leg calls its LegServices, which pass frames, CONNECTs and control
 * texts to the one NodeStreams that all legs of all sessions share. Streams that are opened there
 * are served by tasks of their own, which hash the payload and store a result for the test to
 * read. State::mu guards the listener and the sessions, NodeStreams::mu_ the records.
 */
#include "testing/node/node.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/rt/select.h"
#include "base/rt/watch.h"
#include "core/crypto/primitives.h"
#include "core/net/connection/engine/lifecycle.h"
#include "core/net/connection/handler/control.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/send.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/muxer/window_tuner.h"
#include "core/net/connection/session_caps.h"
#include "core/quvo/codec.h"
#include "node/node_leg.h"

namespace qv::node {

using Tcp = asio::ip::tcp;
using quvo::FrameType;
using Clock = std::chrono::steady_clock;

// The node's streams and records, shared by every leg of every session.
class NodeStreams {
 public:
  // The watch pair is made here so that the private constructor can split one pair into the sender
  // and receiver members.
  explicit NodeStreams(NodeScript script) : NodeStreams(std::move(script), rt::watch<bool>(false)) {}

  // Each frame keeps its leg, stream, type and time, but a Data payload is dropped unless
  // record_data is set, so that a large transfer is not held in memory. Repeated CONNECTs count
  // again in connects_.
  void record(uint32_t leg, const quvo::Frame& f) {
    std::lock_guard lk(mu_);
    const bool keep = script_.record_data || f.frame_type != FrameType::Data;
    frames_.push_back(SeenFrame{leg, f.stream_id, f.frame_type, keep ? f.payload : Bytes(), Clock::now()});
    if (is_connect(f.frame_type)) ++connects_;
  }
  std::vector<SeenFrame> frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  uint64_t connects() const {
    std::lock_guard lk(mu_);
    return connects_;
  }
  // Asked anew for each control text, so a set_mute takes effect from the next text on.
  bool muted(uint32_t leg) const {
    std::lock_guard lk(mu_);
    return script_.mute_legs.contains(leg);
  }
  void set_mute(uint32_t leg, bool mute) {
    std::lock_guard lk(mu_);
    if (mute) {
      script_.mute_legs.insert(leg);
    } else {
      script_.mute_legs.erase(leg);
    }
  }
  // Nothing here sends false again, so the release is one way: streams opened later with withheld
  // credit share the same released watch.
  void release_credit() { release_tx_->send(true); }
  // Empty until serve_stream has finished the stream; there are no partial results.
  std::optional<StreamResult> result(uint32_t id) const {
    std::lock_guard lk(mu_);
    auto it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }

  // Read without the lock, which holds because only mute_legs changes in script_ after
  // construction.
  const std::optional<MeshScript>& mesh() const { return script_.mesh; }
  void record_verdict(std::string v) {
    std::lock_guard lk(mu_);
    verdicts_.push_back(std::move(v));
  }
  std::vector<std::string> verdicts() const {
    std::lock_guard lk(mu_);
    return verdicts_;
  }

  // A mesh CONNECT (or any CONNECT on a mesh node), answered by the script
  // from a task of its own so the leg keeps reading.
  void on_mesh_connect(std::shared_ptr<NodeStreams> self, net::Muxer m, uint32_t stream_id) {
    // The lambda captures nothing and takes its state as arguments: the coroutine outlives the
    // lambda object, and only parameters are copied into its frame.
    rt::spawn_detached([](std::shared_ptr<NodeStreams> self, net::Muxer m, uint32_t id) -> asio::awaitable<void> {
      // Callers must have checked mesh() first. The reference stays valid because the task holds
      // self.
      const MeshScript& ms = *self->script_.mesh;
      switch (ms.connect) {
        case MeshConnectMode::Ready: {
          auto [tx, rx] = rt::channel<Bytes>(16);
          // The stream is opened before the ready text goes out, so data sent in answer to that
          // text finds its channel. It is served as an echo whatever the CONNECT asked for.
          net::open_stream(m, id, std::move(tx), net::kNodeBacklogBudget);
          auto ready = send_text(m, id, ms.ready_text, FrameType::Heartbeat);
          co_await std::move(ready);
          auto serving = serve_stream(self, m, id, "echo", std::move(rx));
          co_await std::move(serving);
          co_return;
        }
        case MeshConnectMode::ExhaustedThenErr: {
          // The exhaustion text must come before the error answer, as the mode promises; unlike
          // Err below, no Close follows.
          auto exhausted = send_text(m, id, "QUVO-MESH-EGRESS-EXHAUSTED", FrameType::Heartbeat);
          co_await std::move(exhausted);
          auto err = send_text(m, id, std::string(net::kConnectErrAck), FrameType::Heartbeat);
          co_await std::move(err);
          co_return;
        }
        case MeshConnectMode::Err: {
          auto err = send_text(m, id, std::string(net::kConnectErrAck), FrameType::Heartbeat);
          co_await std::move(err);
          auto closing = send_text(m, id, std::string(), FrameType::Close);
          co_await std::move(closing);
          co_return;
        }
        case MeshConnectMode::OpenOnly: {
          // Says open without opening a stream here, so nothing is served behind the answer.
          auto open = send_text(m, id, std::string(net::kConnectOpenAck), FrameType::Heartbeat);
          co_await std::move(open);
          co_return;
        }
        case MeshConnectMode::Silence:
          co_return;
      }
    }(std::move(self), std::move(m), stream_id));
  }

  // A CONNECT reached the node (first or repeated).
  asio::awaitable<void> on_connect(std::shared_ptr<NodeStreams> self, net::Muxer m, quvo::Frame frame,
                                   uint32_t stream_id) {
    // The count of CONNECTs for this stream, this one included. The lock ends before the first
    // co_await, because a std::mutex must not be held across a suspension.
    uint32_t seen = 0;
    {
      std::lock_guard lk(mu_);
      seen = ++connect_counts_[stream_id];
    }
    // The CONNECT payload doubles as the stream's script: "source:<bytes>" sends that many, "echo"
    // returns what arrives, and anything else only reads and hashes.
    std::string script(frame.payload.as_string_view());
    if (seen == 1) net::register_close_signal(*m.close_signals, stream_id, 0, frame.payload.span());
    // Repeated CONNECTs get no second answer; only Late with answer_at_connect looks past the
    // first one.
    switch (script_.connect_answer) {
      case ConnectAnswer::Open:
        if (seen == 1) co_await open(self, m, stream_id, script);
        co_return;
      case ConnectAnswer::Err:
        if (seen == 1) co_await net::refuse_connect(m, stream_id);
        co_return;
      case ConnectAnswer::Close:
        if (seen == 1) (void)co_await net::send_frame(m, Bytes(), stream_id, FrameType::Close);
        co_return;
      case ConnectAnswer::Never:
        co_return;
      case ConnectAnswer::Late:
        // A set answer_at_connect wins over answer_delay. With 3, the first two CONNECTs stay
        // unanswered, the third opens the stream and a fourth does nothing.
        if (script_.answer_at_connect != 0) {
          if (seen == script_.answer_at_connect) co_await open(self, m, stream_id, script);
          co_return;
        }
        if (seen == 1) {
          // Off the reader: the leg keeps reading while the answer waits.
          rt::spawn_detached([](std::shared_ptr<NodeStreams> self, net::Muxer m, uint32_t id, std::string script,
                                std::chrono::milliseconds d) -> asio::awaitable<void> {
            co_await rt::sleep_for(d);
            co_await self->open(self, m, id, script);
          }(self, m, stream_id, script, script_.answer_delay));
        }
        co_return;
    }
  }

 private:
  // A failed send is dropped, so the script goes on to its next step either way.
  static asio::awaitable<void> send_text(net::Muxer m, uint32_t id, std::string text, FrameType type) {
    Bytes p = Bytes::copy_from(std::string_view(text));
    auto sending = net::send_frame(std::move(m), std::move(p), id, type);
    (void)co_await std::move(sending);
  }

  // The onion CONNECT types of the mesh are not in this list, so connects() does not count them.
  static bool is_connect(FrameType t) {
    return t == FrameType::Connect || t == FrameType::SecureConnect || t == FrameType::UdpConnect ||
           t == FrameType::SecureUdpConnect;
  }

  // Opens the stream before acknowledging it, so early data has a channel to go to, then serves it
  // in a detached task so that the caller can return.
  asio::awaitable<void> open(std::shared_ptr<NodeStreams> self, net::Muxer m, uint32_t id, std::string script) {
    auto [tx, rx] = rt::channel<Bytes>(16);
    net::open_stream(m, id, std::move(tx), net::kNodeBacklogBudget);
    co_await net::acknowledge_connect_open(m, id);
    rt::spawn_detached(serve_stream(std::move(self), m, id, std::move(script), std::move(rx)));
  }

  // Credit frames carry the low 32 bits of the limit. The limit is a total and not an increment:
  // callers pass the tuner's limit as it stands.
  asio::awaitable<bool> grant(const net::Muxer& m, uint32_t id, uint64_t limit) {
    Bytes payload = legpair::credit_payload(static_cast<uint32_t>(limit));
    auto sending = net::send_frame(m, std::move(payload), id, FrameType::Credit);
    auto r = co_await std::move(sending);
    co_return r.has_value();
  }

  // Serves one opened stream to its end. A source hashes what it sends and never reads rx; the
  // other scripts hash what they receive until the channel closes.
  static asio::awaitable<void> serve_stream(std::shared_ptr<NodeStreams> self, net::Muxer m, uint32_t id,
                                            std::string script, rt::Receiver<Bytes> rx) {
    const CreditMode mode = self->script_.credit;
    net::WindowTuner tuner;
    bool withheld = mode == CreditMode::Withheld;
    if (mode == CreditMode::Tuner) co_await self->grant(m, id, tuner.granted_limit);
    // The only credit the peer gets until release_credit().
    if (withheld) co_await self->grant(m, id, self->script_.withheld_grant);
    StreamResult res{.script = script};
    legpair::Sha256 h;
    if (script.starts_with("source:")) {
      const uint64_t total = std::stoull(script.substr(7));
      for (uint64_t off = 0; off < total; off += 65536) {
        // The last chunk may be short: "source:150000" sends 65536, 65536 and 18928 bytes. The
        // offset goes into the pattern, so chunks differ by position.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(65536, total - off));
        Bytes chunk = legpair::pattern_bytes(id, off, n);
        h.update(chunk.span());
        auto sending = net::send_frame(m, std::move(chunk), id, FrameType::Data);
        if (!co_await std::move(sending)) break;
        // Counted after the send, so bytes leaves out a chunk whose send failed.
        res.bytes += n;
      }
      auto closing = net::send_frame(m, Bytes(), id, FrameType::Close);
      (void)co_await std::move(closing);
      res.digest = h.finish();
      res.finished = true;
      self->store(id, std::move(res));
      co_return;
    }
    const bool echo = script == "echo";
    // A copy for this stream, since waiting on the watch needs a receiver of its own.
    rt::WatchReceiver<bool> release = self->release_rx_;
    for (;;) {
      std::optional<Bytes> chunk;
      // While credit is withheld the stream waits for data and for the release at once. The select
      // is biased with the release first, so it wins when both are ready.
      if (withheld) {
        auto next = rx.recv();
        auto freed = release.wait_for([](bool b) { return b; });
        auto w = co_await rt::select(rt::Biased, std::move(freed), std::move(next));
        if (w.index() == 0) {
          // From here on the tuner's window, counted from what arrived so far.
          withheld = false;
          tuner.granted_limit = 0;
          auto a = net::autotune_credit_window(tuner, 0, Clock::now(), net::tuner_rtt(0));
          // Sent without looking at a.announce: a peer that has used up the withheld grant sends
          // nothing more, so no later chunk would bring a grant.
          co_await self->grant(m, id, a.limit);
          continue;
        }
        chunk = std::move(std::get<1>(w));
      } else {
        chunk = co_await rx.recv();
      }
      // An empty result means the channel is closed and drained, which is the normal end of the
      // stream.
      if (!chunk) break;
      h.update(chunk->span());
      res.bytes += chunk->size();
      if (mode != CreditMode::None) {
        // The tuner is fed while credit is withheld too, so its count is right at the release;
        // only the announcement is held back.
        auto a = net::autotune_credit_window(tuner, chunk->size(), Clock::now(), net::tuner_rtt(0));
        if (a.announce && !withheld) co_await self->grant(m, id, a.limit);
      }
      if (echo) {
        // Moves the chunk away, so the hash, the byte count and the tuner must have used it by
        // now.
        auto sending = net::send_frame(m, std::move(*chunk), id, FrameType::Data);
        (void)co_await std::move(sending);
      }
    }
    res.digest = h.finish();
    res.finished = true;
    self->store(id, std::move(res));
    net::close_stream(m, id);
  }

  // A second stream with the same id replaces the earlier result.
  void store(uint32_t id, StreamResult r) {
    std::lock_guard lk(mu_);
    results_[id] = std::move(r);
  }

  NodeStreams(NodeScript script, std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> release)
      : script_(std::move(script)),
        release_tx_(std::make_shared<rt::WatchSender<bool>>(std::move(release.first))),
        release_rx_(std::move(release.second)) {}

  // Guards the records, the counts and script_.mute_legs. The other script fields are read without
  // it.
  mutable std::mutex mu_;
  NodeScript script_;
  std::vector<SeenFrame> frames_;
  uint64_t connects_ = 0;
  // Keyed by stream id alone, not by session, as results_ is too.
  std::map<uint32_t, uint32_t> connect_counts_;
  std::map<uint32_t, StreamResult> results_;
  std::vector<std::string> verdicts_;
  std::shared_ptr<rt::WatchSender<bool>> release_tx_;
  rt::WatchReceiver<bool> release_rx_;
};

namespace {

// One leg's view of the node: records what arrives with the leg's id and
// answers PINGs unless the leg is muted.
class LegServices final : public net::NodeServices {
 public:
  LegServices(std::shared_ptr<NodeStreams> streams, uint32_t leg) : streams_(std::move(streams)), leg_(leg) {}

  void observe_frame(const quvo::Frame& f) override { streams_->record(leg_, f); }
  // Frame type and flags are ignored, so plain, secure and UDP CONNECTs are answered alike. With a
  // mesh script the connect_answer settings play no part.
  asio::awaitable<void> open_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame frame,
                                     uint32_t stream_id, quvo::FrameType, bool, bool) override {
    if (streams_->mesh()) {
      streams_->on_mesh_connect(streams_, ctx->muxer, stream_id);
      co_return;
    }
    co_await streams_->on_connect(streams_, ctx->muxer, std::move(frame), stream_id);
  }
  asio::awaitable<void> open_mesh_connect(std::shared_ptr<net::FrameDispatchContext> ctx, quvo::Frame,
                                          uint32_t stream_id, bool) override {
    if (streams_->mesh()) {
      streams_->on_mesh_connect(streams_, ctx->muxer, stream_id);
      co_return;
    }
    // Without a mesh script a mesh CONNECT is refused, whatever connect_answer says.
    co_await net::refuse_connect(ctx->muxer, stream_id);
  }
  // No value means no reply at all, while empty Bytes are a reply without content. The mute check
  // comes first, so a muted leg also leaves mesh challenges unanswered.
  std::optional<Bytes> peer_control(net::FrameDispatchContext& ctx, uint32_t stream_id,
                                    std::span<const uint8_t> text) override {
    const bool ping = net::is_text(text, "PING");
    // A mute leg answers nothing: no PONG, no reply to any other text.
    if (streams_->muted(leg_)) return std::nullopt;
    // Texts that none of these cases take fall through to the rules of a plain node below.
    if (const auto& mesh = streams_->mesh()) {
      if (ping) return Bytes::copy_from(mesh->ping_answer);
      if (net::is_text(text, net::kMeshChallengeInit)) return challenge(ctx, stream_id, *mesh);
      // Compared as a prefix, because the challenge body and the signature follow it.
      if (text.size() >= net::kMeshChallengeResponse.size() &&
          std::memcmp(text.data(), net::kMeshChallengeResponse.data(), net::kMeshChallengeResponse.size()) == 0) {
        std::string verdict(check_response(ctx, stream_id, *mesh, text));
        // Recorded before the reply is handed back, so a test that has seen the reply can already
        // read the verdict.
        streams_->record_verdict(verdict);
        return Bytes::copy_from(verdict);
      }
    }
    if (ping) return Bytes::copy_from(std::string_view("PONG"));
    // Answers to this node's own probes and texts get no reply.
    for (std::string_view t : {"PONG", "QUVO-MESH2-READY", "QUVO-MESH-ONION1-READY", "QUVO-MESH-EGRESS-EXHAUSTED"}) {
      if (net::is_text(text, t)) return std::nullopt;
    }
    if (text.size() >= 5 && std::memcmp(text.data(), "CAPS:", 5) == 0) return std::nullopt;
    return Bytes();  // a node answers anything else with an empty reply
  }
  bool has_hint_directory() const override { return false; }
  bool gossip_directory_ready() const override { return false; }
  net::DirectoryOutcome handle_directory_exchange(net::DirectoryKind, Bytes, uint64_t) override { return {}; }

 private:
  // Wall-clock time, because the value travels in the challenge body; the steady clock used for
  // frames has no meaning outside the host.
  static uint64_t unix_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }

  // Only Check issues a real challenge and remembers it; the other modes give a fixed answer and
  // store nothing to check a response against.
  std::optional<Bytes> challenge(net::FrameDispatchContext& ctx, uint32_t stream_id, const MeshScript& ms) {
    switch (ms.challenge) {
      case MeshChallengeMode::Empty: return Bytes();
      case MeshChallengeMode::Silent: return std::nullopt;
      case MeshChallengeMode::Text: return Bytes::copy_from(ms.challenge_text);
      case MeshChallengeMode::Close:
        // This method is no coroutine and cannot await the send, so a task of its own sends the
        // Close.
        rt::spawn_detached([](net::Muxer m, uint32_t id) -> asio::awaitable<void> {
          auto closing = net::send_frame(m, Bytes(), id, FrameType::Close);
          (void)co_await std::move(closing);
        }(ctx.muxer, stream_id));
        return std::nullopt;
      case MeshChallengeMode::Check: break;
    }
    std::array<uint8_t, 32> nonce{};
    crypto::random_bytes(nonce);
    const auto body = net::encode_mesh_challenge_body(unix_ms(), nonce);
    {
      std::lock_guard lk(ctx.challenges.mu);
      // Stored before the challenge goes out. A second init on the same stream replaces the
      // pending body, and a response to the older one then fails.
      ctx.challenges.pending.insert_or_assign(stream_id, Bytes::copy_from(std::span<const uint8_t>(body)));
    }
    std::vector<uint8_t> out(net::kMeshChallenge.begin(), net::kMeshChallenge.end());
    out.insert(out.end(), body.begin(), body.end());
    return Bytes(std::move(out));
  }

  // Strict Ed25519 verification under the script's test key.
  static std::string_view check_response(net::FrameDispatchContext& ctx, uint32_t stream_id, const MeshScript& ms,
                                         std::span<const uint8_t> text) {
    constexpr std::string_view kFail = net::kMeshChallengeFail;
    const auto rest = text.subspan(net::kMeshChallengeResponse.size());
    // The exact length, body plus a 64-byte Ed25519 signature, is checked first, so the slices
    // below stay in range. A response of another length leaves the challenge pending.
    if (rest.size() != net::kMeshChallengeBodyLen + 64) return kFail;
    std::optional<Bytes> issued;
    {
      std::lock_guard lk(ctx.challenges.mu);
      auto it = ctx.challenges.pending.find(stream_id);
      if (it != ctx.challenges.pending.end()) {
        issued = it->second;
        // A challenge is used up by its first response of the right length, whatever the verdict,
        // so a replay finds nothing pending.
        ctx.challenges.pending.erase(it);
      }
    }
    if (!issued || !ms.verification_key) return kFail;
    const auto body = rest.first(net::kMeshChallengeBodyLen);
    if (!std::equal(body.begin(), body.end(), issued->span().begin(), issued->span().end())) return kFail;
    uint64_t issued_ms = 0;
    // Bytes 1 to 8 hold the issue time in milliseconds, high byte first: six zero bytes, then 03
    // E8, give 1000. The nonce starts at byte 9.
    for (size_t i = 1; i < 9; ++i) issued_ms = (issued_ms << 8) | body[i];
    std::array<uint8_t, 32> nonce{};
    std::copy(body.begin() + 9, body.end(), nonce.begin());
    const uint64_t now = unix_ms();
    // The first test keeps the unsigned subtraction from wrapping when the clock has gone back. An
    // age of 10000 ms still passes, 10001 ms does not.
    if (now < issued_ms || now - issued_ms > 10'000) return kFail;
    const auto msg = net::mesh_challenge_message(issued_ms, nonce);
    if (!crypto::ed25519_verify(*ms.verification_key, msg, rest.subspan(net::kMeshChallengeBodyLen))) return kFail;
    return net::kMeshChallengeOk;
  }

  std::shared_ptr<NodeStreams> streams_;
  uint32_t leg_;
};

}  // namespace

// Held by shared_ptr, so connection tasks that outlive the TestNode still have valid state.
struct TestNode::State {
  std::mutex mu;
  std::optional<Tcp::acceptor> acceptor;
  std::vector<int> fds;  // every accepted connection, for stop()
  std::map<std::string, net::Muxer> sessions;
  std::vector<AuthSeen> auths;
  rt::CancellationToken stop;
  NodeScript script;
  std::shared_ptr<NodeStreams> streams;
  // Counts accepted sockets, including those whose handshake or auth fails later; live is kept by
  // serve_joined_leg.
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> live{0};
  // A restart puts a fresh token in `stop` while tasks of the last listening
  // may still read it.
  rt::CancellationToken stop_token() {
    std::lock_guard lk(mu);
    return stop;
  }
};

// Runs one connection from handshake to hang-up. Each early return drops the socket, and the leg
// joins the Muxer only after auth has been accepted.
asio::awaitable<void> serve_connection(std::shared_ptr<TestNode::State> st, Tcp::socket s) {
  responder::ResponderConfig rc;
  // rc is moved into the handshake, so each connection needs its own clone while the script keeps
  // the key.
  if (st->script.static_key) rc.static_key = crypto::clone_static_key(*st->script.static_key);
  auto answering = answer_handshake(std::move(s), std::move(rc), st->script.handshake);
  auto acc = co_await std::move(answering);
  if (!acc) co_return;
  auto auth = parse_auth_text(acc->auth_text);
  if (!auth) co_return;
  // Called before the reject check, so tests get the key of a refused session too.
  if (st->script.on_session_key) st->script.on_session_key(*auth, acc->prk);
  net::Muxer m;
  {
    std::lock_guard lk(st->mu);
    st->auths.push_back(*auth);
    auto it = st->sessions.find(auth->session_id);
    // The first leg of a session creates the Muxer; later legs, also after a restart, find it
    // here.
    if (it == st->sessions.end()) it = st->sessions.emplace(auth->session_id, net::create_muxer(auth->session_id)).first;
    m = it->second;
  }
  // The auth is already recorded at this point, so auths() also shows refused legs.
  if (st->script.reject_auth) {
    auto refusing = refuse_auth(*acc);
    co_await std::move(refusing);
    co_return;
  }
  if (st->script.announce_acks) m.acks_supported->store(1);
  if (st->script.session_caps) net::answer_session_caps(m, *st->script.session_caps);
  auto halves = net::split_leg_socket(std::move(acc->socket));
  if (!halves) co_return;
  {
    // A stop that came during the handshake must end this connection too.
    std::lock_guard lk(st->mu);
    if (!st->acceptor) co_return;
    // Must share one lock with the check above: a stop that fell between the two would miss this
    // descriptor.
    st->fds.push_back(halves->read_half.native_handle());
  }
  auto services = std::make_shared<LegServices>(st->streams, auth->leg_id);
  JoinedLeg leg = join_leg(m, *acc, std::move(*halves), services, auth->leg_id, st->script.announce_acks);
  if (st->script.drop_after) {
    // Leaving the Muxer ends the leg's writer, which hangs up.
    auto drop = [](net::Muxer m, uint32_t leg, net::LegSender ctl, std::chrono::milliseconds d,
                   rt::CancellationToken stop) -> asio::awaitable<void> {
      auto c = stop.cancelled();
      auto sleep = rt::sleep_for(d);
      // Whichever comes first, the stop or the delay, the leg is removed; the stop only cuts the
      // wait short.
      co_await rt::select(rt::Biased, std::move(c), std::move(sleep));
      net::remove_tcp_leg(m, leg, ctl, "removed");
    };
    // Takes leg.control before leg is moved into serve_joined_leg below.
    auto task = drop(m, auth->leg_id, leg.control, *st->script.drop_after, st->stop_token());
    rt::spawn_detached(std::move(task));
  }
  auto serving = serve_joined_leg(std::move(leg), st->live);
  co_await std::move(serving);
  net::remove_tcp_leg(m, auth->leg_id, net::LegSender(), "removed");
}

// State and NodeStreams each get their own copy of the script; set_mute changes only the one in
// NodeStreams. listen() comes last because connections use both at once.
TestNode::TestNode(NodeScript script, uint16_t port, std::string host)
    : script_(std::move(script)),
      port_(port),
      host_(std::move(host)),
      streams_(std::make_shared<NodeStreams>(script_)),
      state_(std::make_shared<State>()) {
  state_->script = script_;
  state_->streams = streams_;
  listen();
}

// Stops accepting first, then ends the sessions, which a plain stop() leaves in place.
TestNode::~TestNode() {
  stop();
  std::lock_guard lk(state_->mu);
  for (auto& [id, m] : state_->sessions) net::mark_session_over(m);
  state_->sessions.clear();
}

void TestNode::listen() {
  // Blocks until the socket listens, so port_ is valid when listen() returns. The lock is held
  // inside a coroutine, which works only because nothing in it suspends.
  rt::block_on([](TestNode* self) -> asio::awaitable<void> {
    std::lock_guard lk(self->state_->mu);
    Tcp::acceptor acc(rt::executor());
    Tcp::endpoint ep(asio::ip::make_address(self->host_), self->port_);
    acc.open(ep.protocol());
    // Lets a restart bind the same port while connections of the last listening are still in
    // TIME_WAIT.
    acc.set_option(Tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    // With port 0 the system picks one; keeping it here makes a restart come back on the same
    // port.
    self->port_ = acc.local_endpoint().port();
    self->state_->acceptor.emplace(std::move(acc));
    // A cancelled token stays cancelled, so each listening needs a fresh one.
    self->state_->stop = rt::CancellationToken();
    co_return;
  }(this));
  auto accepting = accept_connections(state_, [](const std::shared_ptr<State>& st, Tcp::socket s) {
    st->connections.fetch_add(1);
    rt::spawn_detached(serve_connection(st, std::move(s)), st->stop_token());
  });
  rt::spawn_detached(std::move(accepting), state_->stop);
}

void TestNode::stop() { close_listener(*state_); }

// Sessions, records and CONNECT counts carry over, so a client can rejoin its old session.
void TestNode::restart() { listen(); }

uint64_t TestNode::connections() const { return state_->connections.load(); }
uint64_t TestNode::live_legs() const { return state_->live.load(); }

std::vector<AuthSeen> TestNode::auths() const {
  std::lock_guard lk(state_->mu);
  return state_->auths;
}

// Empty until a leg with this session id has passed the handshake.
std::optional<net::Muxer> TestNode::session(const std::string& id) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->sessions.find(id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

std::vector<SeenFrame> TestNode::frames() const { return streams_->frames(); }
std::vector<std::string> TestNode::challenge_verdicts() const { return streams_->verdicts(); }

// Matches by stream id only, so frames from all legs and sessions come back in the order they were
// recorded.
std::vector<SeenFrame> TestNode::frames(uint32_t stream_id) const {
  std::vector<SeenFrame> out;
  for (auto& f : streams_->frames()) {
    if (f.stream_id == stream_id) out.push_back(std::move(f));
  }
  return out;
}

uint64_t TestNode::connects() const { return streams_->connects(); }
std::optional<StreamResult> TestNode::result(uint32_t stream_id) const { return streams_->result(stream_id); }
void TestNode::release_credit() { streams_->release_credit(); }
void TestNode::set_mute(uint32_t leg_id, bool mute) { streams_->set_mute(leg_id, mute); }

namespace {

// Takes the whole text or nothing: "", "-1", "12a" and values beyond 64 bits all give no value.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Reads comma-separated items such as "acks,connect=late:200,mute=1". Empty items are skipped, so
// an empty text gives the default script, and one item that is unknown or malformed rejects the
// whole text.
std::optional<NodeScript> parse_node_script(const std::string& text) {
  NodeScript s;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    const auto colon = value.find(':');
    const std::string head = value.substr(0, colon);
    // Splits values like "late:200" into head "late" and argument 200. For "late" or "late:x" arg
    // stays null, and the branches that need it do not match.
    const bool has_arg = colon != std::string::npos && number(std::string_view(value).substr(colon + 1)).has_value();
    const uint64_t arg_value = has_arg ? number(std::string_view(value).substr(colon + 1)).value_or(0) : 0;
    const uint64_t* arg = has_arg ? &arg_value : nullptr;
    // A switch takes no value: "acks=1" matches no branch and is rejected.
    if (key == "acks" && value.empty()) {
      s.announce_acks = true;
    } else if (key == "reject" && value.empty()) {
      s.reject_auth = true;
    } else if (key == "drop" && number(value)) {
      s.drop_after = std::chrono::milliseconds(*number(value));
    } else if (key == "connect" && value == "open") {
      s.connect_answer = ConnectAnswer::Open;
    } else if (key == "connect" && value == "err") {
      s.connect_answer = ConnectAnswer::Err;
    } else if (key == "connect" && value == "close") {
      s.connect_answer = ConnectAnswer::Close;
    } else if (key == "connect" && value == "never") {
      s.connect_answer = ConnectAnswer::Never;
    } else if (key == "connect" && head == "late" && arg) {
      s.connect_answer = ConnectAnswer::Late;
      s.answer_delay = std::chrono::milliseconds(*arg);
    } else if (key == "connect" && head == "at" && arg && *arg > 0) {
      // Zero is refused because answer_at_connect == 0 means that the delay decides.
      s.connect_answer = ConnectAnswer::Late;
      s.answer_at_connect = static_cast<uint32_t>(*arg);
    } else if (key == "credit" && value == "none") {
      s.credit = CreditMode::None;
    } else if (key == "credit" && value == "tuner") {
      s.credit = CreditMode::Tuner;
    } else if (key == "credit" && head == "withheld" && arg) {
      s.credit = CreditMode::Withheld;
      s.withheld_grant = static_cast<uint32_t>(*arg);
    } else if (key == "mute" && number(value)) {
      // Each mute item adds a leg, so "mute=0,mute=2" silences both.
      s.mute_legs.insert(static_cast<uint32_t>(*number(value)));
    } else if (key == "handshake" && value == "silent") {
      s.handshake.mode = HandshakeMode::Silent;
    } else if (key == "handshake" && value == "close") {
      s.handshake.mode = HandshakeMode::CloseAtAccept;
    } else if (key == "handshake" && value == "garbage") {
      s.handshake.mode = HandshakeMode::Garbage;
    } else if (key == "handshake" && head == "trickle" && arg) {
      s.handshake.mode = HandshakeMode::Trickle;
      s.handshake.trickle_interval = std::chrono::milliseconds(*arg);
    } else {
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace qv::node
