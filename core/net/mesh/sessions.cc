#include "core/net/mesh/sessions.h"

#include <vector>

#include "base/metrics.h"
#include "base/rt/select.h"
#include "core/crypto/primitives.h"
#include "core/net/connection/muxer/legs.h"
#include "core/net/connection/runtime/peer_connect_task.h"
#include "tools/log/log.h"

namespace qv::mesh {

namespace {

constexpr std::string_view kTarget = "quillvane_core::net::mesh::sessions";

void append_field(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

std::array<uint8_t, 32> digest_of(std::span<const uint8_t> data) {
  auto d = crypto::sha256(data);
  std::array<uint8_t, 32> out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

std::array<uint8_t, 16> random_sip_key() {
  std::array<uint8_t, 16> k{};
  crypto::random_bytes(k);
  return k;
}

}  // namespace

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

MeshPeerKey make_mesh_peer_key(const OnionPeer& peer, std::string_view credential) {
  std::vector<uint8_t> id;
  append_field(id, peer.name);
  // The lowered host, so that peers differing only in the host's case share.
  append_field(id, ascii_lowercase(peer.host));
  append_field(id, peer.server_name);
  append_field(id, peer.node_secret);
  append_field(id, peer.node_public_key);
  id.push_back(static_cast<uint8_t>(peer.port >> 8));
  id.push_back(static_cast<uint8_t>(peer.port));
  MeshPeerKey k;
  k.host = ascii_lowercase(peer.host);
  k.peer_digest = digest_of(id);
  k.credential_digest =
      digest_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(credential.data()), credential.size()));
  return k;
}

uint64_t hash_peer_key(const MeshPeerKey& k, const std::array<uint8_t, 16>& sip_key) {
  std::vector<uint8_t> buf;
  buf.reserve(k.host.size() + 8 + 64);
  // The host's length first, so field boundaries cannot shift.
  const uint64_t n = k.host.size();
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<uint8_t>(n >> (8 * i)));
  buf.insert(buf.end(), k.host.begin(), k.host.end());
  buf.insert(buf.end(), k.peer_digest.begin(), k.peer_digest.end());
  buf.insert(buf.end(), k.credential_digest.begin(), k.credential_digest.end());
  return crypto::siphash13(sip_key, buf);
}

MeshPeerSession::MeshPeerSession(net::Muxer muxer, rt::JoinHandle<void> leg_task, std::string ready_text,
                                 uint64_t last_used_ms, bool owner, MeshPeerTimings timings,
                                 std::function<uint64_t()> now_ms)
    : muxer_(std::move(muxer)),
      leg_task_(std::move(leg_task)),
      ready_text_(std::move(ready_text)),
      last_used_ms_(last_used_ms),
      owner_(owner),
      timings_(timings),
      now_ms_(now_ms ? std::move(now_ms) : std::function<uint64_t()>([] { return process_monotonic_ms(); })) {}

MeshPeerSession::~MeshPeerSession() {
  if (!owner_) return;
  net::close_all_streams(muxer_);
  net::mark_session_over(muxer_);
  leg_task_.abort();
}

bool MeshPeerSession::usable() const {
  if (muxer_.is_session_over()) return false;
  return !muxer_.legs->empty();
}

MeshSessionPool::MeshSessionPool() : entries(0, KeyHash{random_sip_key()}) {}

asio::awaitable<size_t> MeshSessionPool::size() {
  auto locking = mu.lock();
  auto g = co_await std::move(locking);
  co_return entries.size();
}

asio::awaitable<MeshSessionResult> get_or_create_mesh_session(std::shared_ptr<MeshContext> ctx, OnionPeer peer,
                                                              std::string credential,
                                                              std::optional<rt::CancellationToken> cancel) {
  MeshPeerKey key = make_mesh_peer_key(peer, credential);
  const uint64_t now = ctx->monotonic_ms();
  MeshSessionPool& pool = *ctx->pool;
  // The session's clock is the context's, without holding the context: the
  // context owns the pool that owns the session, and a session that kept its
  // context alive would never be released.
  std::function<uint64_t()> clock = ctx->now_ms ? ctx->now_ms : std::function<uint64_t()>(process_monotonic_ms);
  std::shared_ptr<MeshPoolEntry> entry;
  // Released outside the pool's lock: an owning handle shuts its session down.
  std::vector<std::shared_ptr<MeshPeerSession>> released;
  {
    auto locking = pool.mu.lock();
    auto g = co_await std::move(locking);
    for (auto it = pool.entries.begin(); it != pool.entries.end();) {
      // A set-up in progress holds the entry's lock; its slot is left alone.
      auto held = it->second->setup.try_lock();
      std::shared_ptr<MeshPeerSession> s = held ? it->second->slot : nullptr;
      bool remove = false;
      if (s) {
        const bool idle = s->muxer().streams->empty() && now > s->last_used_ms() &&
                          now - s->last_used_ms() > kPeerSessionIdleMs;
        remove = !s->usable() || idle;
      } else if (held) {
        // An empty slot that no request holds: its set-up failed or never
        // began. Kept, such entries would fill the pool for good and leave
        // no room to pool working peers. (New holders come only through the
        // map, under this lock, so a count of one is final.)
        remove = it->second.use_count() == 1;
      }
      if (remove) {
        released.push_back(std::move(it->second->slot));
        it = pool.entries.erase(it);
      } else {
        ++it;
      }
    }
    auto found = pool.entries.find(key);
    if (found != pool.entries.end()) {
      entry = found->second;
    } else {
      entry = std::make_shared<MeshPoolEntry>();
      if (pool.entries.size() < kMaxPooledPeers) pool.entries.emplace(std::move(key), entry);
    }
  }
  released.clear();

  auto locking = entry->setup.lock();
  auto setup_guard = co_await std::move(locking);
  if (entry->slot && entry->slot->usable()) {
    metrics::counter("quillvane_mesh_peer_sessions_reused_total");
    co_return entry->slot;
  }
  net::MeshConnectInputs in;
  in.peer = peer;
  in.credential = credential;
  in.identity = ctx->identity();
  in.timings = ctx->timings;
  in.resolver = ctx->resolver;
  in.now_ms = clock;
  auto connecting = net::connect_mesh_peer(std::move(in));
  std::expected<net::MeshPeerSetup, net::TunnelError> setup = std::unexpected(net::mesh_session_cancelled());
  bool flow_gone = false;
  if (cancel) {
    if (cancel->is_cancelled()) co_return std::unexpected(net::mesh_session_cancelled());
    // The set-up runs as a task whose join keeps its value: one that
    // completes just as the flow goes away still reaches the pool instead of
    // being dropped with its legs running.
    auto task = rt::spawn(std::move(connecting));
    auto gone = cancel->cancelled();
    auto joined = task.join();
    auto raced = co_await rt::select(rt::Biased, std::move(gone), std::move(joined));
    std::expected<std::expected<net::MeshPeerSetup, net::TunnelError>, rt::JoinError> done =
        std::unexpected(rt::JoinError{rt::JoinError::Kind::Cancelled, {}});
    if (raced.index() == 0) {
      flow_gone = true;
      task.abort();
      auto late = task.join();
      done = co_await std::move(late);
    } else {
      done = std::move(std::get<1>(raced));
    }
    if (done) setup = std::move(*done);
    if (flow_gone && !setup) {
      QV_DEBUG(kTarget, "Mesh peer set-up dropped: the flow went away", {"peer", peer.name});
      co_return std::unexpected(net::mesh_session_cancelled());
    }
  } else {
    setup = co_await std::move(connecting);
  }
  if (!setup) co_return std::unexpected(std::move(setup.error()));
  auto session = std::make_shared<MeshPeerSession>(setup->muxer, std::move(setup->leg_task), setup->ready_text,
                                                   setup->last_used_ms, setup->owner, ctx->timings, clock);
  std::shared_ptr<MeshPeerSession> old = std::exchange(entry->slot, session);
  setup_guard.unlock();
  if (flow_gone) co_return std::unexpected(net::mesh_session_cancelled());
  co_return session;
}

}  // namespace qv::mesh
