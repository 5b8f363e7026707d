/*
 * Picks the hint or gossip context for a request, runs the exchange there and translates the
 * outcome for the dispatch. A failed exchange becomes Bad without its details, and a merge passes
 * on all its counts but the ignored ones.
 */
#include "core/net/directory/node_directory.h"

namespace qv::directory {

net::DirectoryOutcome to_dispatch_outcome(const ExchangeOutcome& o) {
  net::DirectoryOutcome out;
  switch (o.kind) {
    case ExchangeOutcome::Kind::Reply:
      out.kind = net::DirectoryOutcome::Kind::Reply;
      out.reply = o.reply;
      break;
    case ExchangeOutcome::Kind::Merged:
      out.kind = net::DirectoryOutcome::Kind::Merged;
      out.learned_new = o.counts.inserted;
      out.learned_replaced = o.counts.replaced;
      out.rejected = o.counts.rejected;
      break;
    case ExchangeOutcome::Kind::Failed:
      out.kind = net::DirectoryOutcome::Kind::Bad;
      break;
  }
  return out;
}

net::DirectoryOutcome NodeDirectory::handle(net::DirectoryKind kind, const Bytes& payload, uint64_t now) const {
  const auto& ctx = kind == net::DirectoryKind::Hint ? hint : gossip;
  // Without a context the payload is not read and a default outcome goes back.
  if (!ctx) return {};
  return to_dispatch_outcome(handle_directory_exchange(*ctx, payload.span(), now));
}

}  // namespace qv::directory
