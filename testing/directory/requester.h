#pragma once
// The requesting side of node-to-node gossip, for tests: sends one request to
// a node's handler, opens the reply, and applies it to the requester's own
// node through its own handler, so two states converge by the handler alone.

#include <cstdint>
#include <optional>

#include "core/net/directory/exchange.h"
#include "core/net/directory/gossip.h"

namespace qv::directory::testing {

// The request as bytes, sealed under the requester's swarm secret when asked.
qv::Bytes request_bytes(const DirectoryExchange& from, const GossipMessage& m, bool sealed);
// Decodes reply bytes, opening a sealed reply.
std::optional<GossipMessage> open_reply(const DirectoryExchange& from, std::span<const uint8_t> bytes);

// Sends `m` from `from` to `to`; the opened reply, or nothing (no reply or a
// failure, kept in `failure` when given).
std::optional<GossipMessage> ask(const DirectoryExchange& from, DirectoryExchange& to, const GossipMessage& m,
                                 bool sealed, uint64_t now, ExchangeOutcome* outcome = nullptr);

struct RoundResult {
  bool answered = false;
  bool reconcile_failed = false;
  uint64_t learned = 0;  // inserted + replaced on the requester
  uint64_t sent = 0;     // inserted + replaced on the answerer by the wanted push
};

// Digest -> PushWithWants -> Push (the wanted records, in batches).
RoundResult digest_round(DirectoryExchange& a, DirectoryExchange& b, uint64_t now, bool sealed);
// IbltTable -> PushWithWants or ReconcileFailed -> Push.
RoundResult iblt_round(DirectoryExchange& a, DirectoryExchange& b, uint64_t now, bool sealed);
// Asks b whether a's catalogue matches b's; nothing when b did not answer.
std::optional<bool> merkle_matches(DirectoryExchange& a, DirectoryExchange& b, uint64_t now, bool sealed);

// The requester's live listing (own included), copied under its lock.
std::vector<NodeDescriptor> live_listing(DirectoryExchange& ex, uint64_t now);

}  // namespace qv::directory::testing
