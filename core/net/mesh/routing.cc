/*
 * Candidate peers are filtered, joined with their fresh RTTs and ordered, and exits are taken from
 * a queue shared by the whole node. Where a route begins, select_mesh_route keeps the measured
 * candidates as a pool, settles the length and lets next_exit_from_rotation name the exit. The
 * resulting request carries that exit as required_name, which the ordering then reads to decide
 * who may be the next hop. The queue, its keys and the last host live in MeshNodeState and are
 * used here under route_rotation_lock.
 */
#include "core/net/mesh/routing.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/metrics.h"
#include "base/text.h"

namespace qv::mesh {

namespace {

bool name_in(std::string_view name, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return names_equal(n, name); });
}


// Draws without replacement, each step with chance proportional to weight.
template <class T>
std::vector<T> weighted_draw(MeshRandom& rng, std::vector<T> items, std::vector<uint32_t> weights) {
  // items and weights run in parallel: they must start with equal lengths, and both lose the same
  // index at each step. The weights left must not sum to 0; those from rtt_weight are at least
  // 250.
  std::vector<T> out;
  out.reserve(items.size());
  while (!items.empty()) {
    uint64_t sum = 0;
    for (uint32_t w : weights) sum += w;
    // b is a point on a line made of the weights laid end to end. With weights 1000 and 500, b =
    // 1200 passes the first, becomes 200 and falls in the second.
    uint64_t b = rng.below(sum);
    size_t pick = 0;
    bool found = false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (b < weights[i]) {
        pick = i;
        found = true;
        break;
      }
      b -= weights[i];
    }
    if (!found) pick = 0;
    out.push_back(std::move(items[pick]));
    items.erase(items.begin() + static_cast<ptrdiff_t>(pick));
    weights.erase(weights.begin() + static_cast<ptrdiff_t>(pick));
  }
  return out;
}

}  // namespace

std::optional<directory::NodeId> node_id_from_name(std::string_view name) {
  name = trim_whitespace(name);
  if (name.size() != 32) return std::nullopt;
  directory::NodeId id{};
  // Two digits make one byte, the high half first, so a name starting with "1f" gives 0x1f as byte
  // 0.
  for (size_t i = 0; i < id.size(); ++i) {
    const int hi = hex_digit_value(name[2 * i]);
    const int lo = hex_digit_value(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string host_key(const MeshPeer& p) { return ascii_lower(trim_whitespace(p.host)); }

// A change in one of these fields gives a new key and so makes next_exit_from_rotation draw again;
// a change of letter case alone does not.
std::string rotation_key(const MeshPeer& p) {
  return host_key(p) + ":" + std::to_string(p.port) + ":" + ascii_lower(p.name) + ":" +
         ascii_lower(p.node_public_key) + "=" + ascii_lower(p.server_name);
}

// With w = 50, an RTT of 200 gives sqrt(0.25) * 1000 = 500, and 5000 gives 100, raised to 250. The
// floor keeps a distant peer at no less than a quarter of the top weight.
uint32_t rtt_weight(uint32_t w, uint32_t rtt_ms) {
  const double ratio = static_cast<double>(w) / static_cast<double>(std::max<uint32_t>(rtt_ms, 1));
  const double v = std::round(std::sqrt(ratio) * 1000.0);
  return static_cast<uint32_t>(std::clamp(v, 250.0, 1000.0));
}

std::optional<uint32_t> lookup_fresh_rtt(const MeshNodeState& s, std::string_view name) {
  auto e = s.peer_rtts.get(name);
  if (!e) return std::nullopt;
  const uint64_t now = s.now_ms();
  // A measurement stamped later than now counts as age 0 instead of wrapping to a huge age.
  const uint64_t age = now > e->measured_ms ? now - e->measured_ms : 0;
  if (age > kRttFreshMs) return std::nullopt;
  return e->rtt_ms;
}

// Without a directory each peer passes. With one, the name must parse as a node id and have a
// descriptor that the lookup returns for the current Unix time.
bool peer_can_exit(const MeshNodeState& s, std::string_view name) {
  if (!s.directory) return true;
  auto id = node_id_from_name(name);
  if (!id) return false;
  auto d = s.directory->find_descriptor_by_node_id(*id, s.unix_now_s());
  // Both flags are masked but only the exit flag may remain, so a descriptor that is exit and
  // bridge at once is refused.
  return d && (d->flags & (directory::kFlagExit | directory::kFlagBridge)) == directory::kFlagExit;
}

asio::awaitable<std::vector<RouteCandidate>> order_route_candidates_with_rtt(const MeshNodeState& s,
                                                                             const RouteRequest& req) {
  std::vector<MeshPeer> peers = co_await s.copy_mesh_peers();
  std::vector<RouteCandidate> cands;
  for (auto& p : peers) {
    if (name_in(p.name, req.excluded_names)) continue;
    if (req.required_name) {
      const bool same = names_equal(p.name, *req.required_name);
      // With two hops left the next peer is itself the exit, so only the required name stays. On
      // longer routes that name is dropped here, as it must be saved for the end.
      if (req.hops == 2 ? !same : same) continue;
    }
    RouteCandidate c{std::move(p), false, 0};
    if (auto rtt = lookup_fresh_rtt(s, c.peer.name)) {
      c.has_rtt = true;
      c.rtt_ms = *rtt;
    }
    cands.push_back(std::move(c));
  }
  if (!req.weighted_random) {
    // Measured peers come first by RTT, and the stable sort leaves equal RTTs in peer-list order.
    // Unmeasured peers follow by lower-cased name.
    std::stable_sort(cands.begin(), cands.end(), [](const RouteCandidate& a, const RouteCandidate& b) {
      if (a.has_rtt != b.has_rtt) return a.has_rtt;
      if (a.has_rtt) return a.rtt_ms < b.rtt_ms;
      return ascii_lower(a.peer.name) < ascii_lower(b.peer.name);
    });
    co_return cands;
  }
  std::vector<RouteCandidate> measured, unmeasured;
  for (auto& c : cands) (c.has_rtt ? measured : unmeasured).push_back(std::move(c));
  uint32_t min_rtt = 1;
  if (!measured.empty()) {
    min_rtt = std::min_element(measured.begin(), measured.end(), [](auto& a, auto& b) {
                return a.rtt_ms < b.rtt_ms;
              })->rtt_ms;
  }
  // The lowest RTT is the yardstick, so the nearest peer weighs 1000. Raising it to 1 keeps an RTT
  // of 0 from making every ratio 0.
  const uint32_t w = std::max<uint32_t>(min_rtt, 1);
  std::vector<uint32_t> weights;
  for (const auto& c : measured) weights.push_back(rtt_weight(w, c.rtt_ms));
  std::vector<RouteCandidate> out = weighted_draw(*s.rng, std::move(measured), std::move(weights));
  // Unmeasured peers are drawn with equal chance and appended, so they never come before a
  // measured one.
  while (!unmeasured.empty()) {
    const size_t i = s.rng->below(unmeasured.size());
    out.push_back(std::move(unmeasured[i]));
    unmeasured.erase(unmeasured.begin() + static_cast<ptrdiff_t>(i));
  }
  co_return out;
}

asio::awaitable<std::vector<MeshPeer>> order_route_candidates(const MeshNodeState& s, const RouteRequest& req) {
  std::vector<RouteCandidate> cands = co_await order_route_candidates_with_rtt(s, req);
  std::vector<MeshPeer> out;
  out.reserve(cands.size());
  for (auto& c : cands) out.push_back(std::move(c.peer));
  co_return out;
}

// Serves one queue of hosts to its end before drawing the next, so each eligible host gets a turn
// per round whatever its weight. A changed set of candidate keys discards the rest of the queue;
// changed RTTs alone do not.
asio::awaitable<std::optional<MeshPeer>> next_exit_from_rotation(MeshNodeState& s,
                                                                 const std::vector<MeshPeer>& candidates,
                                                                 const std::vector<std::string>& excluded,
                                                                 bool allow_unmeasured) {
  struct Kept {
    RotationEntry entry;
    uint32_t rtt;
  };
  std::vector<Kept> per_host;
  std::unordered_map<std::string, size_t> host_index;
  std::vector<std::string> keys;
  for (const auto& p : candidates) {
    if (!peer_can_exit(s, p.name)) continue;
    auto rtt = lookup_fresh_rtt(s, p.name);
    if (!rtt && !allow_unmeasured) continue;
    const uint32_t r = rtt.value_or(kUnmeasuredRtt);
    // The key is added before peers are merged by host, so a second peer on a known host still
    // forces a new draw.
    keys.push_back(rotation_key(p));
    std::string hk = host_key(p);
    auto it = host_index.find(hk);
    if (it == host_index.end()) {
      host_index.emplace(hk, per_host.size());
      per_host.push_back(Kept{RotationEntry{p, std::move(hk)}, r});
    } else if (r < per_host[it->second].rtt) {
      per_host[it->second] = Kept{RotationEntry{p, std::move(hk)}, r};
    }
  }
  // Sorted, the keys compare equal for the same peers in another order, as weighted-random pools
  // often have.
  std::sort(keys.begin(), keys.end());

  // The lock is held from the comparison to the pop, so that concurrent callers cannot both refill
  // the queue or take the same entry.
  auto guard = co_await s.route_rotation_lock.lock();
  RouteRotation& rot = s.route_rotation;
  if (keys != rot.keys || rot.queue.empty()) {
    uint32_t min_rtt = kUnmeasuredRtt;
    for (const auto& k : per_host) min_rtt = std::min(min_rtt, k.rtt);
    const uint32_t w = std::max<uint32_t>(min_rtt, 1);
    std::vector<RotationEntry> entries;
    std::vector<uint32_t> weights;
    for (auto& k : per_host) {
      weights.push_back(rtt_weight(w, k.rtt));
      entries.push_back(std::move(k.entry));
    }
    auto drawn = weighted_draw(*s.rng, std::move(entries), std::move(weights));
    // A new draw may begin with the host that ended the last queue. Swapping in the first other
    // host avoids using it twice running, unless it is the only one.
    if (drawn.size() > 1 && rot.last_host && drawn.front().host_key == *rot.last_host) {
      auto other = std::find_if(drawn.begin(), drawn.end(),
                                [&](const RotationEntry& e) { return e.host_key != *rot.last_host; });
      if (other != drawn.end()) std::iter_swap(drawn.begin(), other);
    }
    rot.keys = std::move(keys);
    rot.queue.assign(std::make_move_iterator(drawn.begin()), std::make_move_iterator(drawn.end()));
  }
  std::optional<MeshPeer> result;
  while (!rot.queue.empty()) {
    RotationEntry e = std::move(rot.queue.front());
    rot.queue.pop_front();
    // An entry skipped as excluded is still consumed and still counts as the last host. If the
    // queue runs out on such entries, the result is empty.
    rot.last_host = e.host_key;
    if (name_in(e.peer.name, excluded)) continue;
    result = std::move(e.peer);
    break;
  }
  co_return result;
}

asio::awaitable<std::optional<RouteRequest>> choose_two_hop_route(MeshNodeState& s, const RouteRequest& req,
                                                                  const std::vector<MeshPeer>& pool) {
  const std::vector<std::string> none;
  std::optional<MeshPeer> p = co_await next_exit_from_rotation(s, pool, none, false);
  if (p) {
    RouteRequest out = req;
    out.required_name = p->name;
    out.hops = 2;
    co_return out;
  }
  // No measured peer could serve as exit, so the draw is repeated over all peers not excluded,
  // unmeasured ones included.
  std::vector<MeshPeer> all = co_await s.copy_mesh_peers();
  std::vector<MeshPeer> allowed;
  for (auto& peer : all) {
    if (!name_in(peer.name, req.excluded_names)) allowed.push_back(std::move(peer));
  }
  std::optional<MeshPeer> q = co_await next_exit_from_rotation(s, allowed, none, true);
  if (!q) co_return std::nullopt;
  RouteRequest out = req;
  out.required_name = q->name;
  out.hops = 2;
  out.weighted_random = false;
  co_return out;
}

void record_selected_route_hops(MeshNodeState& s, const RouteRequest& req) {
  // The list holds this node's own name plus those already passed, so one name means 0 hops
  // passed. Two names and hops = 3 give a total of 4.
  const size_t passed = req.excluded_names.empty() ? 0 : req.excluded_names.size() - 1;
  const uint32_t total = std::min<uint32_t>(static_cast<uint32_t>(std::min<size_t>(passed, 255)) + req.hops, 255);
  s.counters.last_selected_route_hops.store(total);
  metrics::histogram("quillvane_mesh_selected_route_hops", total);
}

asio::awaitable<std::optional<RouteRequest>> select_mesh_route(MeshNodeState& s, const RouteRequest& req) {
  // Only a weighted-random request with one excluded name and no exit yet is decided here; others
  // go on unchanged and unrecorded.
  if (!req.weighted_random || req.excluded_names.size() != 1 || req.required_name) co_return req;
  std::vector<RouteCandidate> ordered = co_await order_route_candidates_with_rtt(s, req);
  std::vector<MeshPeer> pool;
  for (auto& c : ordered) {
    if (c.has_rtt) pool.push_back(std::move(c.peer));
  }
  std::optional<RouteRequest> out;
  // A route can use each measured peer once, plus one more hop. Three measured peers and hops = 8
  // give k = 4, so the length is 3 or 4; one measured peer gives k = 2 and the two-hop choice.
  const size_t k = std::min<size_t>(pool.size() + 1, req.hops);
  if (req.hops == 2 || k <= 2) {
    out = co_await choose_two_hop_route(s, req, pool);
  } else {
    const uint8_t len = static_cast<uint8_t>(s.rng->between(3, k));
    const std::vector<std::string> none;
    std::optional<MeshPeer> p = co_await next_exit_from_rotation(s, pool, none, false);
    if (p) {
      out = req;
      out->required_name = p->name;
      out->hops = len;
    }
  }
  // Without an eligible exit the result stays empty and no hop count is recorded.
  if (out) record_selected_route_hops(s, *out);
  co_return out;
}

}  // namespace qv::mesh
