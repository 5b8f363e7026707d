// The onion relay facing a hostile mesh peer. A relay node (its own onion key,
// one known next hop) serves two upstream peer sessions through the product
// dispatch and CONNECT handlers; both sessions hold the relay credential and
// pass the real mesh key exchange ("QUVO-D-INIT" .. "QUVO-D-OK") first. The
// honest session opens one relayed stream; then every frame of the hostile
// session comes from the input: onion CONNECTs with capsules sealed to the
// relay (forward or exit, any lifetime, transport, privacy and next hop),
// replayed, damaged or raw capsules, data, closes and any other frame, on any
// stream, while this target plays the next hop (ready, exhausted, refused or
// silent, data and closes back). A frame that does not parse ends the hostile
// session, as a leg's reader does.
// Checks: a CONNECT on a fresh stream is forwarded (the next hop gets exactly
// the capsule's inner or fallback capsule) when the capsule is fresh, new,
// for this node and its transport and names a known next hop, and refused
// otherwise; nothing else reaches the next hop; the bytes each side receives
// on a relayed stream are, in order, payloads the other side addressed to its
// own end of that relay, all of them on a TCP relay nobody closed; the replay
// cache holds no more than the capsules that reached it; once the hostile
// session ends, every stream opened for it at the next hop is closed and
// unregistered and its relay tasks end, while the honest session's relay
// still carries data both ways.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "core/crypto/primitives.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/handler/connect_open.h"
#include "core/net/connection/handler/control.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/connection/handler/node_routes.h"
#include "core/net/connection/muxer/connect_ack.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/connection/runtime/peer_session.h"
#include "core/net/mesh/failover.h"
#include "core/net/mesh/onion.h"
#include "core/net/mesh/random.h"
#include "core/quvo/frame.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/mesh_onion_key.h"
#include "testing/resolver/fake_resolver.h"

using namespace qv;
using namespace qv::net;
using namespace std::chrono_literals;
using quvo::FrameType;

namespace {

constexpr int64_t kNow = 1'700'000'000;  // the relay's wall clock, seconds
constexpr auto kWait = 8s;               // for an answer the relay owes (a loaded machine is slow)

bool is_connect_type(FrameType t) {
  return t == FrameType::Connect || t == FrameType::UdpConnect || t == FrameType::SecureConnect ||
         t == FrameType::SecureUdpConnect || t == FrameType::MeshOnionConnect ||
         t == FrameType::MeshOnionUdpConnect;
}
bool is_data(FrameType t) { return t == FrameType::Data || t == FrameType::UdpData; }
std::string text_of(const Bytes& b) { return std::string(b.as_string_view()); }

mesh::MeshPeer x25519_peer(std::string name, uint8_t fill, uint16_t port) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  const auto kp = crypto::x25519_from_secret(seed);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : kp.public_key) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return mesh::MeshPeer{std::move(name), "127.0.0.1", "next.example", "00", hex, port};
}

const crypto::Ed25519KeyPair& peer_key(uint8_t fill) {
  static std::map<uint8_t, crypto::Ed25519KeyPair> keys;
  auto it = keys.find(fill);
  if (it == keys.end()) {
    std::array<uint8_t, 32> seed{};
    seed.fill(fill);
    it = keys.emplace(fill, crypto::ed25519_from_seed(seed)).first;
  }
  return it->second;
}

// Every frame a Muxer sent, in the order its leg queues hold them.
struct Wire {
  LegReceiver ctl, data;
  std::vector<quvo::OutboundFrame> log;
  void drain() {
    while (auto f = ctl.try_recv()) log.push_back(std::move(*f));
    while (auto f = data.try_recv()) log.push_back(std::move(*f));
  }
};

Muxer muxer_with_leg(Wire& w, std::string id) {
  Muxer m = create_muxer(std::move(id));
  m.acks_supported->store(1);
  auto [ctl_tx, ctl_rx] = leg_channel(4096);
  auto [data_tx, data_rx] = leg_channel(4096);
  register_tcp_leg(m, 0, ctl_tx, data_tx);
  w.ctl = std::move(ctl_rx);
  w.data = std::move(data_rx);
  return m;
}

// The next hop's side of one stream the relay opened to it.
struct Downstream {
  uint32_t id = 0;
  int session = 0;       // which upstream session's relay opened it
  uint32_t up_id = 0;    // ... for which of its streams
  uint8_t transport = 0;
  std::string capsule;   // its CONNECT's payload
  bool ready = false;    // we answered "QUVO-MESH2-READY"
  bool closed_by_us = false;
  std::vector<std::string> sent;  // payloads we addressed to it, in order
};

// Streams to the next hop over one pooled session (ours); each open is
// logged with the upstream stream it serves.
class NextHopStreams : public mesh::MeshPeerStreams {
 public:
  struct Call {
    int session;
    uint32_t up_id;
    std::string capsule;
  };
  NextHopStreams(std::shared_ptr<mesh::MeshPeerSession> s, int tag, std::shared_ptr<std::vector<Call>> calls)
      : session_(std::move(s)), tag_(tag), calls_(std::move(calls)) {}
  asio::awaitable<std::expected<mesh::DownstreamStream, TunnelError>> open_mesh_peer_stream(
      uint32_t up_id, mesh::MeshNodeState&, mesh::OnionPeer, mesh::Capsule capsule, rt::CancellationToken token,
      uint8_t transport) override {
    calls_->push_back({tag_, up_id, std::string(capsule.begin(), capsule.end())});
    auto opening = open_stream_on_peer_session(
        session_, Bytes::copy_from(std::span<const uint8_t>(capsule)),
        transport == 1 ? FrameType::MeshOnionUdpConnect : FrameType::MeshOnionConnect, transport == 1, up_id, token);
    co_return co_await std::move(opening);
  }

 private:
  std::shared_ptr<mesh::MeshPeerSession> session_;
  int tag_;
  std::shared_ptr<std::vector<Call>> calls_;
};

// An upstream stream of one session as that peer sees it.
struct Upstream {
  uint8_t transport = 0;
  bool closed_by_peer = false;
  std::vector<std::string> sent;  // payloads the peer addressed to it since its CONNECT (and its Close)
  bool early_datagrams = false;   // UdpData before its CONNECT, held for it by the dispatch
};

struct UpSession {
  Wire wire;
  Muxer m;
  std::shared_ptr<FrameDispatchContext> ctx;
  std::map<uint32_t, Upstream> streams;  // the streams it sent an onion CONNECT on
  std::set<uint32_t> early_udp;          // stream ids that got UdpData before any CONNECT
  bool over = false;
};

// What we sealed into a capsule, to tell what the relay owes it.
struct Expect {
  bool sealed = false;       // else nobody can open it
  bool lifetime_ok = false;  // reaches the replay step
  uint8_t transport = 0;
  bool aim_ok = false;  // a known next hop (or fallback), no loop
  mesh::CapsuleId id{};
  std::string capsule;  // what the next hop must receive
};

struct Sealed {
  mesh::Capsule bytes;
  Expect expect;
};

struct Relay {
  mesh::MeshPeer self = fuzz::onion_node().peer;
  mesh::MeshPeer next = x25519_peer("next-hop", 0x4e, 4001);
  std::shared_ptr<testing::FakeResolver> resolver = std::make_shared<testing::FakeResolver>();
  std::shared_ptr<mesh::MeshNodeState> state;
  Wire down_wire;
  Muxer down;
  std::shared_ptr<FrameDispatchContext> down_ctx;
  std::shared_ptr<mesh::MeshPeerSession> down_session;
  std::shared_ptr<std::vector<NextHopStreams::Call>> calls = std::make_shared<std::vector<NextHopStreams::Call>>();
  std::map<uint32_t, Downstream> downs;  // by the next hop's stream id
  size_t down_seen = 0;                  // downstream frames looked at so far
  UpSession up[2];                       // 0 honest, 1 hostile
  std::set<mesh::CapsuleId> reached_replay;  // capsule ids that reached the replay step
  std::vector<Sealed> capsules;              // every capsule we sealed, for replays
  mesh::SeededRandom rng{7};
  int silent_answers = 0;
};

asio::awaitable<void> idle() { co_return; }

// g++ destroys some temporaries of a co_await expression twice: every
// awaited call is made in a statement of its own, then awaited.
#define AWAIT(...)                     \
  do {                                 \
    auto awaited_ = (__VA_ARGS__);     \
    co_await std::move(awaited_);      \
  } while (0)
#define QV_LINE_TEXT(n) #n
#define QV_AT_LINE(n) QV_LINE_TEXT(n)
#define AWAIT_TRUE(...)                                                                               \
  do {                                                                                                \
    auto awaited_ = (__VA_ARGS__);                                                                    \
    if (!(co_await std::move(awaited_))) ::qv::fuzz::round_trip_broken("wait at line " QV_AT_LINE(__LINE__)); \
  } while (0)

asio::awaitable<void> feed(std::shared_ptr<FrameDispatchContext> ctx, uint32_t s, FrameType t, Bytes payload) {
  quvo::Frame f{.stream_id = s, .frame_type = t, .payload = std::move(payload)};
  auto dispatching = dispatch_frames(std::move(ctx), std::move(f));
  co_await std::move(dispatching);
}

void make_relay(Relay& r) {
  mesh::MeshNodeConfig c;
  c.own_mesh_name = r.self.name;
  c.mesh_peers = {r.next};
  c.rng = std::make_shared<mesh::SeededRandom>(11);
  c.now_ms = [] { return uint64_t{10'000'000}; };
  c.unix_now_s = [] { return kNow; };
  c.timings = mesh::MeshTimings{.mix_window = 1ms,
                                .cover_min = 60s,
                                .cover_max = 60s,
                                .send_retry_pause = 10ms,
                                .send_give_up = 2s,
                                .flow_delivery_limit = 2s};
  mesh::OnionIdentity id;
  id.onion_secret = fuzz::onion_node().secret;
  c.onion_identity = std::move(id);
  r.state = std::make_shared<mesh::MeshNodeState>(std::move(c));

  r.down = muxer_with_leg(r.down_wire, "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0");
  r.down_ctx = share_dispatch_context(dispatch_context_new(r.down, nullptr));
  mesh::MeshPeerTimings t;
  t.onion_stream_open = 300ms;  // a silent next hop fails the open soon
  r.down_session = std::make_shared<mesh::MeshPeerSession>(r.down, rt::spawn(idle()), std::string(mesh::kMeshReadyText),
                                                           0, false, t, [] { return uint64_t{10'000'000}; });
  for (int i = 0; i < 2; ++i) {
    UpSession& u = r.up[i];
    u.m = muxer_with_leg(u.wire, i == 0 ? "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0" : "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1");
    NodeMeshParts parts;
    parts.state = r.state;
    parts.peers = std::make_shared<NextHopStreams>(r.down_session, i, r.calls);
    parts.dial = DialSettings{.resolver = r.resolver, .allow_local_targets = false};
    parts.relay.exit_dial = 1s;
    auto node = std::make_shared<NodeContext>();
    node->session_muxer = u.m;
    node->mesh_state = std::make_shared<NodeMeshRoutes>(std::move(parts));
    node->mesh_peer_stream = true;
    node->onion_relay_enabled = true;  // what its admission credential gave the session
    node->dial = DialSettings{.resolver = r.resolver, .allow_local_targets = false};
    u.ctx = share_dispatch_context(dispatch_context_new(u.m, std::make_shared<NodeContextServices>(node)));
    u.ctx->challenge_verification_key = peer_key(static_cast<uint8_t>(0x10 + i)).public_key;
  }
}

// Polls the wires until `done` holds or the wait runs out.
template <class Pred>
asio::awaitable<bool> wait_for(Relay& r, Pred done, std::chrono::milliseconds limit = kWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    r.down_wire.drain();
    r.up[0].wire.drain();
    r.up[1].wire.drain();
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await rt::sleep_for(1ms);
  }
}

bool has_frame(const Wire& w, uint32_t id, FrameType t, std::optional<std::string_view> text = std::nullopt) {
  return std::any_of(w.log.begin(), w.log.end(), [&](const quvo::OutboundFrame& f) {
    return f.stream_id == id && f.frame_type == t && (!text || f.payload.as_string_view() == *text);
  });
}

// The mesh key exchange, peer side by the product's own signer.
asio::awaitable<void> admit(Relay& r, int i) {
  UpSession& u = r.up[i];
  auto signer_ctx = dispatch_context_new(u.m, nullptr);
  auto signer = install_mesh_challenge_signer(signer_ctx, peer_key(static_cast<uint8_t>(0x10 + i)));
  signer->awaiting_challenge.store(true);
  AWAIT(feed(u.ctx, 0, FrameType::Heartbeat, Bytes::copy_from(kMeshChallengeInit)));
  std::optional<Bytes> challenge;
  AWAIT_TRUE(wait_for(r, [&] {
    for (auto& f : u.wire.log) {
      if (f.stream_id == 0 && f.payload.as_string_view().starts_with(kMeshChallenge)) challenge = f.payload;
    }
    return challenge.has_value();
  }));
  auto answer = answer_mesh_challenge(signer_ctx, 0, challenge->span());
  QV_FUZZ_CHECK(answer.has_value());
  AWAIT(feed(u.ctx, 0, FrameType::Heartbeat, std::move(*answer)));
  QV_FUZZ_CHECK(u.ctx->challenge_confirmed->load());
  AWAIT_TRUE(wait_for(r, [&] { return has_frame(u.wire, 0, FrameType::Heartbeat, kMeshChallengeOk); }));
  u.wire.log.clear();
}


// Looks at the next hop's new frames: each CONNECT must come from a relay
// call and carry that call's capsule; data only on streams the relay opened.
void take_downstream(Relay& r) {
  auto& log = r.down_wire.log;
  for (; r.down_seen < log.size(); ++r.down_seen) {
    const auto& f = log[r.down_seen];
    if (is_connect_type(f.frame_type)) {
      QV_FUZZ_CHECK(f.frame_type == FrameType::MeshOnionConnect || f.frame_type == FrameType::MeshOnionUdpConnect);
      QV_FUZZ_CHECK(!r.downs.contains(f.stream_id));
      const std::string payload = text_of(f.payload);
      auto call = std::find_if(r.calls->begin(), r.calls->end(), [&](auto& c) { return c.capsule == payload; });
      QV_FUZZ_CHECK(call != r.calls->end());
      Downstream d;
      d.id = f.stream_id;
      d.session = call->session;
      d.up_id = call->up_id;
      d.transport = static_cast<uint8_t>(f.frame_type == FrameType::MeshOnionUdpConnect);
      d.capsule = payload;
      r.downs[f.stream_id] = std::move(d);
      r.calls->erase(call);
    } else if (is_data(f.frame_type)) {
      QV_FUZZ_CHECK(r.downs.contains(f.stream_id));
    }
  }
}

// `got` is `sent` with some payloads left out (datagrams may be lost), in order.
bool subsequence(const std::vector<std::string>& got, const std::vector<std::string>& sent) {
  size_t j = 0;
  for (const auto& g : got) {
    while (j < sent.size() && sent[j] != g) ++j;
    if (j == sent.size()) return false;
    ++j;
  }
  return true;
}

std::vector<std::string> payloads(const Wire& w, uint32_t id) {
  std::vector<std::string> out;
  for (const auto& f : w.log) {
    if (f.stream_id == id && is_data(f.frame_type)) out.push_back(text_of(f.payload));
  }
  return out;
}

// Bytes only ever reach the end of the relay the other side addressed.
void check_routing(Relay& r) {
  take_downstream(r);
  for (auto& [id, d] : r.downs) {
    const auto& up = r.up[d.session].streams;
    auto it = up.find(d.up_id);
    QV_FUZZ_CHECK(it != up.end());
    auto got = payloads(r.down_wire, id);
    if (!it->second.early_datagrams) QV_FUZZ_CHECK(subsequence(got, it->second.sent));
  }
  for (int i = 0; i < 2; ++i) {
    for (const auto& f : r.up[i].wire.log) {
      if (!is_data(f.frame_type)) continue;
      // Data towards a peer only on a stream its relay opened at the next hop.
      auto d = std::find_if(r.downs.begin(), r.downs.end(),
                            [&](auto& e) { return e.second.session == i && e.second.up_id == f.stream_id; });
      QV_FUZZ_CHECK(d != r.downs.end());
    }
    for (auto& [up_id, s] : r.up[i].streams) {
      std::vector<std::string> sent;
      for (auto& [id, d] : r.downs) {
        if (d.session == i && d.up_id == up_id) sent.insert(sent.end(), d.sent.begin(), d.sent.end());
      }
      QV_FUZZ_CHECK(subsequence(payloads(r.up[i].wire, up_id), sent));
    }
  }
}

asio::awaitable<void> next_hop_answer(Relay& r, Downstream& d, uint8_t how) {
  quvo::Frame f{.stream_id = d.id, .frame_type = FrameType::Heartbeat, .payload = {}};
  switch (how % 5) {
    case 0:
    case 1:
      f.payload = Bytes::copy_from(mesh::kMeshReadyText);
      d.ready = true;
      break;
    case 2:
      f.payload = Bytes::copy_from(mesh::kMeshEgressExhausted);
      break;
    case 3:
      f.frame_type = FrameType::Close;
      d.closed_by_us = true;
      break;
    default:
      // Silent: the open gives up after its wait. A few per input, so that
      // one input stays well inside the engine's time limit.
      if (++r.silent_answers <= 3) co_return;
      f.frame_type = FrameType::Close;
      d.closed_by_us = true;
      break;
  }
  AWAIT(dispatch_frames(r.down_ctx, std::move(f)));
}

// One onion CONNECT from session `i` on stream `s`; on a fresh stream the
// relay must either forward exactly `want` to the next hop or refuse.
asio::awaitable<void> onion_connect(Relay& r, int i, uint32_t s, FrameType type, Bytes capsule, Expect want,
                                    uint8_t answer) {
  UpSession& u = r.up[i];
  const bool fresh = s != 0 && !u.streams.contains(s) && !u.over;
  const uint8_t transport = type == FrameType::MeshOnionUdpConnect ? 1 : 0;
  if (s != 0 && !u.streams.contains(s)) {
    Upstream up;
    up.transport = transport;
    up.early_datagrams = u.early_udp.contains(s);
    u.streams[s] = std::move(up);
  }
  const size_t downs_before = r.downs.size();
  bool forwarded = false;
  if (fresh && want.sealed && want.lifetime_ok) {
    const bool replayed = !r.reached_replay.insert(want.id).second;
    forwarded = !replayed && want.transport == transport && want.aim_ok;
  }
  AWAIT(feed(u.ctx, s, type, std::move(capsule)));
  if (!fresh) co_return;
  if (forwarded) {
    Downstream* d = nullptr;
    AWAIT_TRUE(wait_for(r, [&] {
      take_downstream(r);
      for (auto& [id, e] : r.downs) {
        if (e.session == i && e.up_id == s && !e.ready && !e.closed_by_us) d = &e;
      }
      return d != nullptr;
    }));
    QV_FUZZ_CHECK(d->capsule == want.capsule);  // the inner (or fallback) capsule, nothing else
    AWAIT(next_hop_answer(r, *d, answer));
    if (d->ready) {
      AWAIT_TRUE(wait_for(r, [&] { return has_frame(u.wire, s, FrameType::Heartbeat, mesh::kMeshReadyText); }));
    } else {
      AWAIT_TRUE(wait_for(r, [&] { return has_frame(u.wire, s, FrameType::Close); }, 10s));
    }
  } else {
    AWAIT_TRUE(wait_for(r, [&] { return has_frame(u.wire, s, FrameType::Close); }));
    take_downstream(r);
    QV_FUZZ_CHECK(r.downs.size() == downs_before);
  }
}

// A capsule sealed to the relay from the input's choices.
Sealed sealed_capsule(Relay& r, fuzz::Input& in, uint8_t frame_transport) {
  const uint8_t shape = in.byte();
  Expect e;
  e.sealed = true;
  e.transport = (shape & 1) ? static_cast<uint8_t>(frame_transport ^ 1) : frame_transport;
  const uint8_t privacy = (shape >> 1) & 1;
  static const int64_t lifetimes[] = {60, 120, 1, 0, 121, -5};
  const int64_t life = lifetimes[(shape >> 2) % 6];
  e.lifetime_ok = life > 0 && life <= 120;
  const uint64_t expiry = static_cast<uint64_t>(kNow + life);
  e.id[0] = in.byte();  // few ids: the fuzzer meets replays
  const bool exit = (shape >> 5) & 1;
  const uint8_t aim = (shape >> 6) & 3;  // the next hop (or the exit's fallback)
  mesh::MeshPeer next = r.next;
  if (aim == 1) {
    next = r.self;
    std::transform(next.name.begin(), next.name.end(), next.name.begin(), ::toupper);  // a loop in other case
  } else if (aim == 2) {
    next = x25519_peer("stranger", 0x55, 4002);  // not a known peer
  }
  const auto inner = mesh::seal_onion_capsule(r.next, privacy, e.transport, 1, expiry, mesh::CapsuleId{0xee},
                                              mesh::OnionExit{"127.0.0.1:9", 0, std::nullopt}, r.rng)
                         .value();
  e.capsule.assign(inner.begin(), inner.end());
  mesh::OnionAction action;
  if (!exit) {
    action = mesh::OnionForward{next, inner};
    e.aim_ok = aim == 0 || aim == 3;
  } else {
    // Loopback targets: this node may not dial them, so the exit fails over
    // to its fallback, or reports exhaustion without one.
    mesh::OnionExit x{(shape & 16) ? "[::1]:9" : "127.0.0.1:9", 0, std::nullopt};
    if (aim != 3) {
      x.failover_budget = 1;
      x.fallback = mesh::OnionFallback{next, inner};
    }
    action = std::move(x);
    e.aim_ok = aim == 0;
  }
  auto c = mesh::seal_onion_capsule(r.self, privacy, e.transport, exit ? 1 : 2, expiry, e.id, std::move(action), r.rng);
  QV_FUZZ_CHECK(c.has_value());
  r.capsules.push_back(Sealed{*c, e});
  return r.capsules.back();
}

uint32_t pick_stream(const UpSession& u, uint8_t sel) {
  if (sel < 16) return sel == 0 ? 0 : sel * 2 + 1;  // fresh ids and the control stream
  if (!u.streams.empty() && sel < 200) {
    auto it = u.streams.begin();
    std::advance(it, sel % u.streams.size());
    return it->first;
  }
  return sel;
}

// Ends a peer's session as the node does once its legs are gone.
void end_session(UpSession& u) {
  close_all_streams(u.m);
  mark_session_over(u.m);
  u.over = true;
}

asio::awaitable<void> run(fuzz::Input& in) {
  Relay r;
  make_relay(r);
  AWAIT(admit(r, 0));
  AWAIT(admit(r, 1));

  // The honest session's relay, answered ready.
  constexpr uint32_t kHonest = 1;
  {
    fuzz::Input fixed(nullptr, 0);  // a fresh capsule aimed at the next hop
    Sealed c = sealed_capsule(r, fixed, 0);
    AWAIT(onion_connect(r, 0, kHonest, FrameType::MeshOnionConnect, Bytes::copy_from(std::span<const uint8_t>(c.bytes)),
                        c.expect, 0));
  }

  UpSession& h = r.up[1];
  for (int steps = 0; !in.empty() && steps < 48 && !h.over; ++steps) {
    const uint8_t op = in.byte();
    const uint32_t s = pick_stream(h, in.byte());
    switch (op % 8) {
      case 0:
      case 1: {  // an onion CONNECT
        const FrameType type = (op & 8) ? FrameType::MeshOnionUdpConnect : FrameType::MeshOnionConnect;
        const uint8_t kind = in.byte();
        Expect want;  // raw bytes and damaged capsules: nobody can open them
        Bytes capsule;
        if (kind % 4 == 0 || r.capsules.empty()) {
          Sealed c = sealed_capsule(r, in, type == FrameType::MeshOnionUdpConnect);
          capsule = Bytes::copy_from(std::span<const uint8_t>(c.bytes));
          want = c.expect;
        } else if (kind % 4 == 1) {  // one sent before, again
          const Sealed& c = r.capsules[in.byte() % r.capsules.size()];
          capsule = Bytes::copy_from(std::span<const uint8_t>(c.bytes));
          want = c.expect;
        } else if (kind % 4 == 2) {  // damaged in one byte
          auto c = r.capsules[in.byte() % r.capsules.size()].bytes;
          c[in.u16() % c.size()] ^= static_cast<uint8_t>(1 + (kind >> 2));
          capsule = Bytes::copy_from(std::span<const uint8_t>(c));
        } else {  // whatever the peer likes
          capsule = Bytes::copy_from(in.run(400));
        }
        AWAIT(onion_connect(r, 1, s, type, std::move(capsule), want, in.byte()));
        break;
      }
      case 2: {  // data on a stream
        const auto payload = in.run(200);
        const FrameType type = (op & 8) ? FrameType::UdpData : FrameType::Data;
        if (auto it = h.streams.find(s); it != h.streams.end()) {
          // Still the stream's own bytes after the peer's Close: the stream
          // may take them while it drains.
          it->second.sent.emplace_back(fuzz::as_text(payload));
        } else if (type == FrameType::UdpData) {
          h.early_udp.insert(s);
        }
        AWAIT(feed(h.ctx, s, type, Bytes::copy_from(payload)));
        break;
      }
      case 3: {  // a close, with whatever payload
        if (auto it = h.streams.find(s); it != h.streams.end()) it->second.closed_by_peer = true;
        AWAIT(feed(h.ctx, s, FrameType::Close, Bytes::copy_from(in.run(8))));
        break;
      }
      case 4: {  // any other frame the dispatch takes; CONNECTs to targets stay out (they would dial)
        auto type = static_cast<FrameType>(in.byte() % 14);
        if (is_connect_type(type) || is_data(type) || type == FrameType::Close) type = FrameType::Heartbeat;
        auto payload = Bytes::copy_from(in.run(120));
        if (type == FrameType::Heartbeat && (op & 0x80)) {
          static const std::string_view texts[] = {"PING", "CAPS?", kMeshChallengeInit, mesh::kMeshReadyText,
                                                   mesh::kMeshEgressExhausted, kConnectOpenAck};
          payload = Bytes::copy_from(texts[(op >> 4) % 6]);
        }
        AWAIT(feed(h.ctx, s, type, std::move(payload)));
        break;
      }
      case 5:
      case 6: {  // the next hop, on a stream the relay opened to it
        take_downstream(r);
        const auto payload = in.run(200);
        if (r.downs.empty()) break;
        auto it = r.downs.begin();
        std::advance(it, s % r.downs.size());
        Downstream& d = it->second;
        if (d.session == 0) break;  // the honest relay is checked at the end
        quvo::Frame f{.stream_id = d.id, .frame_type = (op & 8) ? FrameType::UdpData : FrameType::Data,
                      .payload = Bytes::copy_from(payload)};
        if (op % 8 == 6) {
          if (op & 16) {
            f.frame_type = FrameType::Close;
            d.closed_by_us = true;
          } else {
            f.frame_type = FrameType::Credit;
          }
        } else {
          d.sent.emplace_back(fuzz::as_text(payload));
        }
        AWAIT(dispatch_frames(r.down_ctx, std::move(f)));
        break;
      }
      default: {  // a record's frame bytes as the peer wrote them
        Bytes plain = Bytes::copy_from(in.run(64));
        auto parsed = quvo::parse_frame(plain);
        if (!parsed) {
          end_session(h);  // the leg's reader gives up on the whole leg
        } else if (*parsed && !is_connect_type((*parsed)->frame_type) && !is_data((*parsed)->frame_type)) {
          AWAIT(dispatch_frames(h.ctx, std::move(**parsed)));
        }
        break;
      }
    }
    AWAIT(wait_for(r, [] { return true; }));
    check_routing(r);
  }
  QV_FUZZ_CHECK(r.state->capsule_replay_cache.size() <= r.reached_replay.size());

  // Every TCP relay that nobody closed carries all that its peer sent.
  for (auto& [id, d] : r.downs) {
    if (d.session != 1 || d.transport != 0 || !d.ready || d.closed_by_us || h.over) continue;
    const Upstream& up = h.streams.at(d.up_id);
    if (up.closed_by_peer || up.early_datagrams) continue;
    const auto ended = [&] { return has_frame(r.down_wire, id, FrameType::Close) || has_frame(h.wire, d.up_id, FrameType::Close); };
    AWAIT(wait_for(r, [&] { return payloads(r.down_wire, id).size() >= up.sent.size() || ended(); }));
    if (!ended()) QV_FUZZ_CHECK(payloads(r.down_wire, id) == up.sent);
    AWAIT(wait_for(r, [&] { return payloads(h.wire, d.up_id).size() >= d.sent.size() || ended(); }));
    if (!ended()) QV_FUZZ_CHECK(payloads(h.wire, d.up_id) == d.sent);
  }
  check_routing(r);

  // The hostile session ends: everything opened for it closes at the next hop.
  if (!h.over) end_session(h);
  take_downstream(r);
  AWAIT_TRUE(wait_for(r, [&] {
    take_downstream(r);
    for (auto& [id, d] : r.downs) {
      if (d.session == 1 && !d.closed_by_us && !has_frame(r.down_wire, id, FrameType::Close)) return false;
    }
    // ... and none of them stays registered: the honest relay's is all.
    return r.down.streams->size() == 1;
  }, 10s));

  // The honest relay still carries data both ways, and only to its own ends.
  {
    auto honest = std::find_if(r.downs.begin(), r.downs.end(), [](auto& e) { return e.second.session == 0; });
    QV_FUZZ_CHECK(honest != r.downs.end() && honest->second.ready);
    Downstream& d = honest->second;
    const std::string up_probe = "from the honest peer";
    const std::string down_probe = "from the next hop";
    r.up[0].streams[kHonest].sent.push_back(up_probe);
    AWAIT(feed(r.up[0].ctx, kHonest, FrameType::Data, Bytes::copy_from(up_probe)));
    d.sent.push_back(down_probe);
    AWAIT(feed(r.down_ctx, d.id, FrameType::Data, Bytes::copy_from(down_probe)));
    AWAIT_TRUE(wait_for(r, [&] {
      check_routing(r);
      return payloads(r.down_wire, d.id) == std::vector{up_probe} &&
             payloads(r.up[0].wire, kHonest) == std::vector{down_probe};
    }));
    QV_FUZZ_CHECK(!has_frame(r.down_wire, d.id, FrameType::Close) && !has_frame(r.up[0].wire, kHonest, FrameType::Close));
  }
  check_routing(r);

  // Every session over: no relay task outlives its sessions.
  end_session(r.up[0]);
  mark_session_over(r.down);
  std::weak_ptr<mesh::MeshNodeState> state = r.state;
  r.state.reset();
  for (auto& u : r.up) u.ctx.reset();
  r.down_session.reset();
  AWAIT_TRUE(wait_for(r, [&] { return state.expired(); }, 10s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    init_global_from_mtu(1500);
    return true;
  }();
  (void)init;
  fuzz::Input in(data, size);
  rt::block_on(run(in));
  return 0;
}
