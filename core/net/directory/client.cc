/*
 * Runs hint requests in a repeating cycle. The session coroutine upgrades a weak muxer, runs a
 * peer exchange and, if a token is configured, a bridge exchange, then saves the store when either
 * one taught it something. Each exchange takes a stream, sends one request, waits for one reply,
 * merges it and closes the stream whatever the outcome. The descriptor store is shared state: its
 * mutex is held for merging, counting and encoding, and released before any suspension or file
 * access. A failed exchange is logged and returned as an error, so the cycle carries on.
 */
#include "core/net/directory/client.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "base/random.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "core/net/config/network_config.h"
#include "core/net/connection/muxer/streams.h"
#include "core/net/directory/exchange.h"
#include "tools/log/log.h"

namespace qv::directory {
namespace {

constexpr uint64_t kHintRequestCount = 32;
constexpr uint64_t kHintQueueCap = 8;
constexpr std::string_view kMagic = "QUVODIR1";

// The top 53 bits fit a double exactly, so the largest result is (2^53 - 1) / 2^53 and 1.0 is
// never reached.
double unit_random(const HintTaskConfig& cfg) {
  if (cfg.random_unit) return cfg.random_unit();
  return static_cast<double>(qv::random_u64() >> 11) / 9007199254740992.0;  // 2^53
}

net::TunnelError rejected(bool bridge, const GossipError& e) {
  auto text = gossip_error_to_string(e);
  return bridge ? net::bridge_hint_rejected(std::move(text)) : net::peer_hint_rejected(std::move(text));
}

net::TunnelError timed_out(bool bridge) {
  return bridge ? net::bridge_hint_timeout("The node did not answer the bridge hint request")
                : net::peer_hint_timeout("The node did not answer the hint request");
}

// Merges one answer; bridges only take records flagged exactly listed + bridge.
HintAnswer merge_answer(SharedDescriptorStore& shared, const std::vector<NodeDescriptor>& records, bool bridge,
                        uint64_t now) {
  // Held for the whole answer, so other users of this mutex see none or all of its records.
  std::lock_guard lk(shared.mu);
  HintAnswer a;
  if (!bridge) {
    MergeCounts c = merge_descriptor_batch(shared.store, records, now);
    a.learned = c.inserted + c.replaced;
    a.rejected = c.rejected;
    return a;
  }
  for (const auto& d : records) {
    // Compares for equality instead of testing bits: a record with either flag missing, or with a
    // further flag set, never reaches the store.
    if (d.flags != (kFlagListed | kFlagBridge)) {
      ++a.rejected;
      continue;
    }
    switch (merge_descriptor(shared.store, d, now).kind) {
      case MergeKind::Inserted:
      case MergeKind::Replaced: ++a.learned; break;
      // Counts on neither side, so an answer of nothing but ignored records does not lead to a
      // cache write.
      case MergeKind::Ignored: break;
      default: ++a.rejected; break;
    }
  }
  return a;
}

// The outer result is empty when the wait runs out, the inner one when the channel yields no
// message; both become the same timeout error. The receiver is taken by reference and must outlive
// the await.
asio::awaitable<std::expected<qv::Bytes, net::TunnelError>> await_reply(rt::Receiver<Bytes>& rx, rt::Millis wait,
                                                                         bool bridge) {
  auto op = rt::timeout(wait, rx.recv());
  auto got = co_await std::move(op);
  if (!got || !*got) co_return std::unexpected(timed_out(bridge));
  co_return std::move(**got);
}

}  // namespace

std::expected<qv::Bytes, GossipError> build_hint_request(const std::optional<std::string>& bridge_token) {
  GossipMessage m;
  if (bridge_token) {
    if (bridge_token->empty() || bridge_token->size() > kMaxBridgeToken) {
      return std::unexpected(GossipError::malformed("invalid bridge token size"));
    }
    m = gossip::BridgeHintRequest{static_cast<uint8_t>(kHintRequestCount), *bridge_token};
  } else {
    m = gossip::PeerHintRequest{static_cast<uint8_t>(kHintRequestCount)};
  }
  qv::Bytes out = encode_gossip_message(m);
  // The limit applies to the encoded size, so it can only be tested on the finished bytes.
  if (out.size() > kMaxGossipMessage) return std::unexpected(GossipError::of(GossipErrorKind::TooLarge));
  return out;
}

// The stream is opened before the request goes out, so the receiver is in place when the answer
// arrives. Branches only set `result` and fall through to the single close at the end.
asio::awaitable<std::expected<HintAnswer, net::TunnelError>> hint_exchange(net::Muxer m, HintTaskConfig cfg,
                                                                           bool bridge) {
  // Steps of two keep the parity the counter started with, and the atomic add gives concurrent
  // exchanges different ids.
  const uint32_t id = m.next_stream_id->fetch_add(2);
  const uint64_t cap = std::min<uint64_t>(net::global_network_config().upload_chunk_size, kHintQueueCap);
  auto [tx, rx] = rt::channel<Bytes>(static_cast<size_t>(cap));
  net::open_stream(m, id, std::move(tx), net::kNodeBacklogBudget, net::StreamKind::Directory);

  std::expected<HintAnswer, net::TunnelError> result = std::unexpected(timed_out(bridge));
  // Without `bridge` the token is withheld, which makes this a peer request even when one is
  // configured.
  auto request = build_hint_request(bridge ? cfg.bridge_token : std::nullopt);
  if (!request) {
    result = std::unexpected(rejected(bridge, request.error()));
  } else {
    Bytes payload = std::move(*request);
    auto send_op = net::send_frame(m, std::move(payload), id, quvo::FrameType::PeerGossip);
    auto sent = co_await std::move(send_op);
    if (!sent) {
      result = std::unexpected(sent.error());
    } else {
      auto reply_op = await_reply(rx, cfg.timings.reply_wait, bridge);
      auto reply = co_await std::move(reply_op);
      if (!reply) {
        result = std::unexpected(reply.error());
      } else {
        auto msg = decode_gossip_message(reply->span());
        if (!msg) {
          result = std::unexpected(rejected(bridge, msg.error()));
        } else if (!std::holds_alternative<gossip::HintReply>(*msg)) {
          result = std::unexpected(rejected(
              bridge, GossipError::malformed(bridge ? "expected a bridge hint reply" : "expected a hint reply")));
        } else {
          result = merge_answer(*cfg.store, std::get<gossip::HintReply>(*msg).records, bridge, unix_now_secs());
        }
      }
    }
  }
  // Timeouts and rejected requests come through here too; returning earlier would leave the stream
  // registered in the muxer.
  net::close_stream(m, id);
  rx = rt::Receiver<Bytes>();

  if (result) {
    size_t known;
    {
      std::lock_guard lk(cfg.store->mu);
      known = cfg.store->store.descriptors.size();
    }
    QV_DEBUG(kHintLogTarget, bridge ? "Bridge hint answered" : "PeerHint answered", {"learned", result->learned},
             {"rejected", result->rejected}, {"known", known});
  } else {
    QV_DEBUG(kHintLogTarget, bridge ? "Bridge hint failed" : "PeerHint failed", {"error", result.error().display()});
  }
  co_return result;
}

std::filesystem::path cache_tmp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  // Caches in one directory whose names differ only in extension share this path, so they must not
  // be written at the same time.
  tmp.replace_extension("tmp");
  return tmp;
}

// The collected pointers refer into the map, so the store must not change during the call.
// Gathering comes first because the count is written ahead of the records.
qv::Bytes encode_directory_cache(const DescriptorStore& store, uint64_t now) {
  std::vector<const NodeDescriptor*> live;
  for (const auto& [id, d] : store.descriptors) {
    if (is_live(store, d, now)) live.push_back(&d);
  }
  // 12 is the 8 magic bytes plus the 4-byte count; 512 is an allowance for each record, not its
  // real size.
  BytesMut out(12 + 512 * live.size());
  for (char c : kMagic) out.put_u8(static_cast<uint8_t>(c));
  out.put_u32(static_cast<uint32_t>(live.size()));
  for (const auto* d : live) {
    // Within the decoder's limits a record has at most 1675 bytes, so the length fits 16 bits.
    out.put_u16(static_cast<uint16_t>(descriptor_record_size(*d)));
    append_descriptor_record(out, *d);
  }
  return out.freeze();
}

bool write_directory_cache(const std::filesystem::path& path, SharedDescriptorStore& store, uint64_t now) {
  const auto tmp = cache_tmp_path(path);
  qv::Bytes file;
  {
    std::lock_guard lk(store.mu);
    file = encode_directory_cache(store.store, now);
  }
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  // Closing comes even after a short write, to release the handle. Its result matters because
  // buffered bytes may fail to reach the file only now.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return false;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

asio::awaitable<void> directory_hint_session(HintTaskConfig cfg) {
  bool first = true;
  for (;;) {
    // A strong handle is taken afresh in each cycle and dropped before the no-leg and interval
    // sleeps, so those waits do not keep the session alive.
    std::optional<net::Muxer> m = cfg.muxer.upgrade();
    if (!m || m->is_session_over()) co_return;
    if (m->legs->empty()) {
      m.reset();
      co_await rt::sleep_for(cfg.timings.no_leg_wait);
      continue;
    }
    // Reached only once a leg exists, so time spent waiting for one is not part of the first
    // delay.
    if (first) {
      first = false;
      co_await rt::sleep_for(cfg.timings.first_delay);
    }
    uint64_t learned = 0;
    auto peer_op = hint_exchange(*m, cfg, false);
    auto peer = co_await std::move(peer_op);
    if (peer) learned += peer->learned;
    if (cfg.bridge_token) {
      auto bridge_op = hint_exchange(*m, cfg, true);
      auto bridge = co_await std::move(bridge_op);
      if (bridge) learned += bridge->learned;
    }
    if (learned > 0 && cfg.cache_path) (void)write_directory_cache(*cfg.cache_path, *cfg.store, unix_now_secs());
    m.reset();
    // Spreads the wait over 0.7 to 1.3 times the interval: ten minutes becomes 7 to 13.
    const double factor = 0.7 + 0.6 * unit_random(cfg);
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.interval * factor);
    co_await rt::sleep_for(wait);
  }
}

// Both entry points run the same session; the token decides whether bridge requests are made, not
// the task that was started.
asio::awaitable<void> peer_hint_task(HintTaskConfig cfg) {
  auto op = directory_hint_session(std::move(cfg));
  co_await std::move(op);
}
asio::awaitable<void> bridge_hint_task(HintTaskConfig cfg) {
  auto op = directory_hint_session(std::move(cfg));
  co_await std::move(op);
}

}  // namespace qv::directory
