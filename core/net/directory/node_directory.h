#pragma once
// What a node's leg dispatch needs of its directory: hint requests go to the
// context that sessions carry for hints, every other request only to the
// gossip context of mesh peer sessions; the outcome in the dispatch's terms.

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "core/net/connection/handler/dispatch.h"
#include "core/net/directory/exchange.h"

namespace qv::directory {

net::DirectoryOutcome to_dispatch_outcome(const ExchangeOutcome& o);

struct NodeDirectory {
  std::shared_ptr<DirectoryExchange> hint;    // absent: hint requests are dropped
  std::shared_ptr<DirectoryExchange> gossip;  // absent: other requests are dropped

  bool has_hint_directory() const { return hint != nullptr; }
  bool gossip_directory_ready() const { return gossip != nullptr; }
  net::DirectoryOutcome handle(net::DirectoryKind kind, const Bytes& payload, uint64_t now) const;
};

}  // namespace qv::directory
